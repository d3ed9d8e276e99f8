// quillmore3.utils.docs: what the documentation examples need in order to run.
#include "quillmore3/glue.hpp"

namespace {

py::object load_example_table() {
    return py::module_::import("quillmore3.utils.docs").attr("quillmore_datasets").attr("load_people")();
}

py::object get_example_spark_session() {
    py::object builder = qm::import_from("pyspark.sql", "SparkSession").attr("builder");
    return builder.attr("master")("local[2]").attr("appName")("SparkExample").attr("getOrCreate")();
}

py::object get_example_spark_df(py::object /*spark*/) {
    py::object spark = get_example_spark_session();
    return spark.attr("createDataFrame")(load_example_table());
}

py::object get_example_pandas_df() { return load_example_table(); }

py::object get_example_clusterfeed(py::object spark, py::object /*df*/) {
    py::object df = get_example_spark_df(spark);
    return py::module_::import("quillmore3.utils.docs").attr("Clusterfeed")(df);
}

}  // namespace

PYBIND11_MODULE(docs, m) {
    m.doc() = "Module with util methods to make running doctests examples cleaner";
    m.attr("quillmore_datasets") = py::module_::import("quillmore_datasets");
    m.attr("SparkSession") = qm::import_from("pyspark.sql", "SparkSession");
    m.attr("Clusterfeed") = qm::import_from("quillmore3.tablefeed.tablefeeds", "Clusterfeed");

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
