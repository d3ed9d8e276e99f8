// quillmore3.model.clustercoach: training of a model over the tasks of one Spark barrier stage.
#include "quillmore3/glue.hpp"

namespace {

py::object fit_model_on_spark(py::args, py::kwargs) { qm::raise_not_implemented(); }

}  // namespace

PYBIND11_MODULE(clustercoach, m) {
    m.doc() = "Distributed training over Spark barrier tasks.";
    qm::def_function(m, "fit_model_on_spark", "*args, **kwargs", py::cpp_function(&fit_model_on_spark));
}
