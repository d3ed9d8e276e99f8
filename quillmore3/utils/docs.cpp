// quillmore3.utils.docs: what the documentation examples need in order to run.
#include "quillmore3/glue.hpp"

namespace {

// The examples build a data interface, a layer above these helpers: it loads on first use.
const qm::Uses uses{qm::Use("quillmore3.tablefeed.tablefeeds", {"Clusterfeed"}).on_first_use()};

// The dataset package is looked up on the module at each call, so the attribute set at module load
// must exist, and rebinding it changes what the examples load.
py::object load_example_table() {
    return qm::this_module().attr("quillmore_datasets").attr("load_people")();
}

// The first call starts Spark locally with two worker threads. If a session is already running,
// getOrCreate returns that one and the master given here does not move it.
py::object get_example_spark_session() {
    py::object builder = qm::import_from("pyspark.sql", "SparkSession").attr("builder");
    return builder.attr("master")("local[2]").attr("appName")("SparkExample").attr("getOrCreate")();
}

// The frame belongs to the session that getOrCreate returns, not to the argument, so a call with
// None gives the same result.
py::object get_example_spark_df(py::object /*spark*/) {
    py::object spark = get_example_spark_session();
    return spark.attr("createDataFrame")(load_example_table());
}

py::object get_example_pandas_df() { return load_example_table(); }

// Wraps a freshly loaded example table; the contents of the frame passed in do not affect the
// result.
py::object get_example_clusterfeed(py::object spark, py::object /*df*/) {
    py::object df = get_example_spark_df(spark);
    return qm::used("Clusterfeed")(df);
}

}  // namespace

PYBIND11_MODULE(docs, m) {
    uses.fill(m);
    m.doc() = "Module with util methods to make running doctests examples cleaner";
    m.attr("quillmore_datasets") = py::module_::import("quillmore_datasets");
    m.attr("SparkSession") = qm::import_from("pyspark.sql", "SparkSession");

    qm::def_function(m, "get_example_spark_session", "",
                     py::cpp_function(&get_example_spark_session))
        .attr("__doc__") = "Returns a SparkSession for running doctests";
    qm::def_function(m, "get_example_spark_df", "spark", py::cpp_function(&get_example_spark_df))
        .attr("__doc__") = "Returns a spark DataFrame for running doctests";
    qm::def_function(m, "get_example_pandas_df", "", py::cpp_function(&get_example_pandas_df))
        .attr("__doc__") = "Returns a pandas DataFrame for running doctests";
    qm::def_function(m, "get_example_clusterfeed", "spark, df",
                     py::cpp_function(&get_example_clusterfeed))
        .attr("__doc__") = "Returns a Tablefeed for running doctests";
}
