// quillmore3.tablefeed.feedmint: picks the data interface for a dataframe.
#include "quillmore3/glue.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.tablefeed.tablefeed", {"Tablefeed"}},
    {"quillmore3.tablefeed.tablefeeds", {"Framefeed", "Clusterfeed"}},
};

py::object get_tablefeed_from_df(py::object df) {
    py::module_ module = qm::this_module();
    // The dataframe classes are read from the bound modules at call time; Spark is tested first.
    if (py::isinstance(df, module.attr("ps").attr("DataFrame")))
        return module.attr("Clusterfeed")(df);
    if (py::isinstance(df, module.attr("pd").attr("DataFrame")))
        return module.attr("Framefeed")(df);
    qm::raise(PyExc_NotImplementedError,
              "Tablefeed for dataframe type " +
                  py::str(py::module_::import("builtins").attr("format")(py::type::of(df), ""))
                      .cast<std::string>() +
                  " is not supported.");
}

}  // namespace

PYBIND11_MODULE(feedmint, m) {
    uses.fill(m);
    m.doc() = "Factory of the data interface that fits a dataframe.";
    py::object Union = qm::import_from("typing", "Union");
    m.attr("Union") = Union;
    py::object pd = py::module_::import("pandas");
    py::object ps = py::module_::import("pyspark.sql");
    m.attr("pd") = pd;
    m.attr("ps") = ps;
    py::object Tablefeed = qm::used("Tablefeed");
    uses.bind(m);
    py::object DataFrameType = Union[py::make_tuple(ps.attr("DataFrame"), pd.attr("DataFrame"))];
    m.attr("DataFrameType") = DataFrameType;

    qm::ClassDef feedmint(m, "Feedmint", py::tuple());
    feedmint.doc("Factory class for creating Tablefeed objects")
        .def("get_tablefeed_from_df", "df", py::cpp_function(&get_tablefeed_from_df),
             qm::Kind::staticmethod);
    py::object cls = feedmint.create();
    // Annotations as the class statement declares them; they are not checked.
    cls.attr("get_tablefeed_from_df").attr("__annotations__") =
        py::dict("df"_a = DataFrameType, "return"_a = Tablefeed);
}
