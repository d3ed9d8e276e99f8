// quillmore3.layer.engines.latentcore: the engine of the deep model and the dtype it computes in.
#include "quillmore3/glue.hpp"

PYBIND11_MODULE(latentcore, m) {
    m.doc() = "The variational engine and its dtype.";
    // The one floating-point dtype of the engine side: model features, latent draws and the
    // binary sampling head's constants are all in it.
    m.attr("DEFAULT_TF_DTYPE") = py::module_::import("tensorflow").attr("float32");
}
