// The private parts of other libraries that quillmore3 relies on, each reached in one place, so
// that a version that changes one fails here with a message naming it and the version.
// tests/test_compat.py checks every one of them.
#pragma once

#include "quillmore3/glue.hpp"

#include <string>

namespace qm::compat {

// ---------------------------------------------------------------------------------------------
// PySpark: a frame's rows as Arrow record batches, one partition at a time
//
// PySpark's public ways to Arrow (toPandas, mapInArrow) either hold every batch at once on the
// driver or run Python per partition on the executors; the row streams read batch by batch on the
// driver through the internals PySpark's own toPandas uses: the JVM frame's toArrowBatchRdd,
// served by PythonRDD.toLocalIteratorAndServe and read with pyspark.rdd's
// _local_iterator_from_socket and a NoOpSerializer, under the schema of
// pyspark.sql.pandas.types.to_arrow_schema.

inline std::string pyspark_version() {
    return py::str(py::module_::import("pyspark").attr("__version__")).cast<std::string>();
}

[[noreturn]] inline void refuse_pyspark_symbol(const std::string& symbol,
                                               const std::string& detail) {
    raise(PyExc_RuntimeError,
          format("quillmore3 streams Spark frames through {}, which pyspark {} does not offer as "
                 "it expects ({}); use the pyspark version of requirements.txt",
                 symbol, pyspark_version(), detail));
}

// A Python attribute of pyspark (a module member, or a private attribute of one of its objects).
inline py::object pyspark_attribute(py::handle owner, const char* name, const std::string& symbol) {
    PyObject* found = PyObject_GetAttrString(owner.ptr(), name);
    if (found == nullptr) {
        py::error_already_set error;
        refuse_pyspark_symbol(symbol, py::str(error.value()).cast<std::string>());
    }
    return py::reinterpret_steal<py::object>(found);
}

inline py::object pyspark_symbol(const char* module, const char* name) {
    std::string symbol = std::string(module) + "." + name;
    py::object owner;
    try {
        owner = py::module_::import(module);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError)) throw;
        refuse_pyspark_symbol(symbol, py::str(error.value()).cast<std::string>());
    }
    return pyspark_attribute(owner, name, symbol);
}

// A call of a JVM member through py4j: a member or class that is gone is named with the
// version; any other failure (a failing job, a lost connection) is raised as it stands.
template <typename Call>
py::object call_jvm(const std::string& symbol, Call&& call) {
    try {
        return call();
    } catch (py::error_already_set& error) {
        py::object protocol = py::module_::import("py4j.protocol");
        if (!error.matches(protocol.attr("Py4JError")) ||
            error.matches(protocol.attr("Py4JJavaError")) ||
            error.matches(protocol.attr("Py4JNetworkError")))
            throw;
        std::string text = py::str(error.value()).cast<std::string>();
        if (text.find("does not exist") == std::string::npos &&
            text.find("Trying to call a package") == std::string::npos)
            throw;
        refuse_pyspark_symbol(symbol, text);
    }
}

// The Arrow schema of a frame's rows, as the JVM writes its batches.
inline py::object arrow_schema_of(py::handle df) {
    return pyspark_symbol("pyspark.sql.pandas.types", "to_arrow_schema")(df.attr("schema"));
}

// The frame's Arrow record batches, serialized, as an iterator of bytes: the JVM serves the next
// partition only once the previous one has been read.
inline py::object arrow_batch_blobs(py::handle df) {
    py::object jdf = pyspark_attribute(df, "_jdf", "pyspark.sql.DataFrame._jdf");
    py::object context = df.attr("sparkSession").attr("sparkContext");
    py::object jvm = pyspark_attribute(context, "_jvm", "pyspark.SparkContext._jvm");
    py::object batches = call_jvm("the JVM Dataset.toArrowBatchRdd",
                                  [&] { return jdf.attr("toArrowBatchRdd")(); });
    py::object served = call_jvm("the JVM PythonRDD.toLocalIteratorAndServe", [&] {
        return jvm.attr("PythonRDD").attr("toLocalIteratorAndServe")(batches, false);
    });
    py::object serializer = pyspark_symbol("pyspark.serializers", "NoOpSerializer")();
    return py::iter(
        pyspark_symbol("pyspark.rdd", "_local_iterator_from_socket")(served, serializer));
}

}  // namespace qm::compat
