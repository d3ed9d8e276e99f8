// The private symbols of the libraries the package builds on, each behind one accessor. Private
// names move between releases without notice; reached only from here, a version that lacks one
// fails in one place, with an ImportError that names the symbol and the installed version.
// tests/test_compat.py checks every one of them.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace qm::compat {

// `package.__version__`, or "of unknown version" when the package cannot tell.
inline std::string installed_version(const char* package) {
    try {
        return py::str(py::module_::import(package).attr("__version__")).cast<std::string>();
    } catch (py::error_already_set&) {
        return "of unknown version";
    }
}

// The message of a private symbol the installed library lacks; `detail`, when given, is what the
// lookup itself said.
inline std::string missing_symbol_message(const std::string& symbol, const char* library,
                                          const char* package, const std::string& detail = "") {
    return format("quillmore3 needs `{}`, which the installed {} {} does not provide{}; install "
                  "the version quillmore3's requirements name",
                  symbol, library, installed_version(package),
                  detail.empty() ? std::string() : " (" + detail + ")");
}

// `from module import name` for a private symbol of `library` (imported as `package`). Its
// absence is reported as the version mismatch it is, with the lookup's own error as the cause.
inline py::object private_symbol(const char* module, const char* name, const char* library,
                                 const char* package) {
    try {
        return import_from(module, name);
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ImportError) && !error.matches(PyExc_AttributeError)) throw;
        std::string message =
            missing_symbol_message(std::string(module) + "." + name, library, package);
        py::raise_from(error, PyExc_ImportError, message.c_str());
        throw py::error_already_set();
    }
}

// The attributes `names` of `owner`, described as `where` (e.g. "keras.optimizers.Adam"), read
// as the private interface they are: the first one missing fails like a missing symbol.
inline std::vector<py::object> private_attributes(py::handle owner, const char* where,
                                                  std::initializer_list<const char*> names,
                                                  const char* library, const char* package) {
    std::vector<py::object> found;
    for (const char* name : names) {
        if (!py::hasattr(owner, name))
            raise(PyExc_ImportError,
                  missing_symbol_message(std::string(where) + "." + name, library, package));
        found.push_back(owner.attr(name));
    }
    return found;
}

// ---------------------------------------------------------------------------------------------
// Keras

// The class of Keras models built from a graph of layers, the base of the deep model: Keras 2
// keeps it out of its public namespace.
inline py::object keras_functional() {
    return private_symbol("keras.src.engine.functional", "Functional", "Keras", "keras");
}

// Keras' Adam, once the private hooks the fused Adam overrides are known to exist: a release
// that renamed `_clip_gradients` or `_internal_apply_gradients` would leave the overrides
// silently unused; `_update_step` is the per-variable update they call.
inline py::object keras_adam() {
    py::object adam = tensors::keras().attr("optimizers").attr("Adam");
    private_attributes(adam, "keras.optimizers.Adam",
                       {"_clip_gradients", "_internal_apply_gradients", "_update_step"}, "Keras", "keras");
    return adam;
}

// Adam's first and second moments of `variable`, the slots Keras keeps privately by variable key.
inline std::pair<py::object, py::object> keras_adam_moments(py::handle optimizer,
                                                            py::handle variable) {
    std::vector<py::object> slots = private_attributes(
        optimizer, "keras.optimizers.Adam",
        {"_index_dict", "_var_key", "_momentums", "_velocities"}, "Keras", "keras");
    py::object index = slots[0][slots[1](variable)];
    return {slots[2][index], slots[3][index]};
}

// ---------------------------------------------------------------------------------------------
// TensorFlow

// Resets TensorFlow's eager context, so that a collective strategy created afterwards sees the
// cluster set in TF_CONFIG rather than the context a reused worker process kept.
inline py::object tensorflow_reset_context() {
    return private_symbol("tensorflow.python.eager.context", "_reset_context", "TensorFlow",
                          "tensorflow");
}

// ---------------------------------------------------------------------------------------------
// PySpark: a frame's rows as Arrow record batches, one partition at a time
//
// PySpark's public ways to Arrow (toPandas, mapInArrow) either hold every batch at once on the
// driver or run Python per partition on the executors; the row streams read batch by batch on the
// driver through the internals PySpark's own toPandas uses: the JVM frame's toArrowBatchRdd,
// served by PythonRDD.toLocalIteratorAndServe and read with pyspark.rdd's
// _local_iterator_from_socket and a NoOpSerializer, under the schema of
// pyspark.sql.pandas.types.to_arrow_schema.

inline py::object pyspark_symbol(const char* module, const char* name) {
    return private_symbol(module, name, "PySpark", "pyspark");
}

// A private attribute of one of pyspark's objects, described as `where` (its class).
inline py::object pyspark_attribute(py::handle owner, const char* where, const char* name) {
    return private_attributes(owner, where, {name}, "PySpark", "pyspark")[0];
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
        raise(PyExc_ImportError, missing_symbol_message(symbol, "PySpark", "pyspark", text));
    }
}

// The Arrow schema of a frame's rows, as the JVM writes its batches.
inline py::object arrow_schema_of(py::handle df) {
    return pyspark_symbol("pyspark.sql.pandas.types", "to_arrow_schema")(df.attr("schema"));
}

// The frame's Arrow record batches, serialized, as an iterator of bytes: the JVM serves the next
// partition only once the previous one has been read.
inline py::object arrow_batch_blobs(py::handle df) {
    py::object jdf = pyspark_attribute(df, "pyspark.sql.DataFrame", "_jdf");
    py::object context = df.attr("sparkSession").attr("sparkContext");
    py::object jvm = pyspark_attribute(context, "pyspark.SparkContext", "_jvm");
    py::object batches = call_jvm("org.apache.spark.sql.Dataset.toArrowBatchRdd",
                                  [&] { return jdf.attr("toArrowBatchRdd")(); });
    py::object served =
        call_jvm("org.apache.spark.api.python.PythonRDD.toLocalIteratorAndServe", [&] {
            return jvm.attr("PythonRDD").attr("toLocalIteratorAndServe")(batches, false);
        });
    py::object serializer = pyspark_symbol("pyspark.serializers", "NoOpSerializer")();
    return py::iter(
        pyspark_symbol("pyspark.rdd", "_local_iterator_from_socket")(served, serializer));
}

// The approximate quantiles of the columns `names` of a frame at `probabilities`, as
// DataFrame.approxQuantile computes them: one list of floats per column. PySpark's own method
// reads the JVM's lists back one number per call; here they come back as their one text, whose
// numbers (Java's round-trip form of a double) parse back to the same doubles.
inline py::list approx_quantiles(py::handle df, py::list names, py::list probabilities,
                                 double relative_error) {
    py::object jdf = pyspark_attribute(df, "pyspark.sql.DataFrame", "_jdf");
    py::object context = df.attr("sparkSession").attr("sparkContext");
    py::object jvm = pyspark_attribute(context, "pyspark.SparkContext", "_jvm");
    py::object to_list = call_jvm("org.apache.spark.api.python.PythonUtils.toList",
                                  [&]() -> py::object { return jvm.attr("PythonUtils").attr("toList"); });
    py::object result =
        call_jvm("org.apache.spark.sql.DataFrameStatFunctions.approxQuantile", [&] {
            return jdf.attr("stat")().attr("approxQuantile")(
                to_list(names), to_list(probabilities), py::float_(relative_error));
        });
    std::string text = py::str(result.attr("toString")()).cast<std::string>();
    py::list columns;
    py::list column;
    std::string number;
    int depth = 0;
    for (char c : text) {
        if (c == '[') {
            if (++depth == 2) column = py::list();
        } else if (c == ',' || c == ']') {
            if (depth == 2 && !number.empty()) {
                column.append(py::float_(py::str(number)));
                number.clear();
            }
            if (c == ']' && depth-- == 2) columns.append(column);
        } else if (c != ' ') {
            number += c;
        }
    }
    if (py::len(columns) != py::len(names))
        raise(PyExc_ImportError,
              missing_symbol_message("org.apache.spark.sql.DataFrameStatFunctions.approxQuantile",
                                     "PySpark", "pyspark",
                                     "its result reads as " + text.substr(0, 200)));
    return columns;
}

// ---------------------------------------------------------------------------------------------
// PySpark: a driver JVM in a session of its own
//
// PySpark starts its JVM in the caller's process group, so a signal sent to the whole group
// reaches the JVM and the Python workers it starts. Its launcher takes keywords for the JVM's
// Popen; SparkContext._ensure_initialized then adopts the gateway, and the context that
// `getOrCreate` builds with the same configuration uses it. The JVM still ends with this
// process, when its standard input closes. Nothing happens when the process has a JVM already.
inline void start_spark_gateway_apart(py::handle conf) {
    py::object SparkContext = py::module_::import("pyspark").attr("SparkContext");
    if (!pyspark_attribute(SparkContext, "pyspark.SparkContext", "_gateway").is_none()) return;
    py::object gateway = pyspark_symbol("pyspark.java_gateway", "launch_gateway")(
        conf, "popen_kwargs"_a = py::dict("start_new_session"_a = true));
    pyspark_attribute(SparkContext, "pyspark.SparkContext", "_ensure_initialized")(
        "gateway"_a = gateway, "conf"_a = conf);
}

}  // namespace qm::compat
