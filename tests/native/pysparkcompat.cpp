// A test-only module over the PySpark section of the compatibility header: the lookups and calls
// the Spark interface's row streams make, and the refusals they give when a symbol is gone.
#include "quillmore3/compat.hpp"
#include "quillmore3/glue.hpp"

#include <string>

namespace {

py::object pyspark_symbol(std::string module, std::string name) {
    return qm::compat::pyspark_symbol(module.c_str(), name.c_str());
}

// Calls the JVM member `name` of `target` with no arguments, as the streams call theirs.
py::object call_jvm_member(py::object target, std::string name) {
    return qm::compat::call_jvm(name,
                                [&] { return target.attr(name.c_str())(); });
}

}  // namespace

PYBIND11_MODULE(pysparkcompat, m) {
    m.doc() = "PySpark's private symbols as the compatibility header reaches them, for its tests.";
    m.def("pyspark_symbol", &pyspark_symbol);
    m.def("call_jvm_member", &call_jvm_member);
    m.def("arrow_schema_of", [](py::object df) { return qm::compat::arrow_schema_of(df); });
    m.def("arrow_batch_blobs", [](py::object df) { return qm::compat::arrow_batch_blobs(df); });
    m.def("approx_quantiles", [](py::object df, py::list names, py::list probabilities, double error) {
        return qm::compat::approx_quantiles(df, names, probabilities, error);
    });
}
