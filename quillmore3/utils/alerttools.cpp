// quillmore3.utils.alerttools: quietens TensorFlow, Keras and absl for the whole process unless
// QUILLMORE_THIRD_PARTY_WARNINGS asks to keep their output.
#include "quillmore3/glue.hpp"


namespace {

const qm::Uses uses{};

constexpr const char* kSwitch = "QUILLMORE_THIRD_PARTY_WARNINGS";

void apply_third_party_warnings_env_var() {
    py::module_ os = py::module_::import("os");
    py::object setting = os.attr("environ").attr("get")(kSwitch, "off");
    if (setting.attr("lower")().equal(py::str("on"))) return;

    // Must be in the environment before TensorFlow's native logging starts.
    os.attr("environ")["TF_CPP_MIN_LOG_LEVEL"] = "3";
    py::module_ tf = py::module_::import("tensorflow");
    tf.attr("get_logger")().attr("setLevel")("ERROR");
    tf.attr("autograph").attr("set_verbosity")(0);
    py::object v1_logging = tf.attr("compat").attr("v1").attr("logging");
    v1_logging.attr("set_verbosity")(v1_logging.attr("ERROR"));

    py::module_ warnings = py::module_::import("warnings");
    // Appended, so filters the user installed earlier keep precedence.
    for (const char* library : {"tensorflow", "keras"})
        warnings.attr("filterwarnings")("ignore", "module"_a = library, "append"_a = true);
    warnings.attr("filterwarnings")("ignore", "category"_a = py::module_::import("builtins")
                                                              .attr("FutureWarning"));

    py::module_ absl_logging = py::module_::import("absl.logging");
    absl_logging.attr("set_verbosity")(absl_logging.attr("ERROR"));
}

}  // namespace

PYBIND11_MODULE(alerttools, m) {
    uses.fill(m);
    m.doc() = "Process-wide quietening of third-party warnings and logs.";
    m.attr("os") = py::module_::import("os");
    m.attr("warnings") = py::module_::import("warnings");
    qm::def_function(m, "apply_third_party_warnings_env_var", "",
                     py::cpp_function(&apply_third_party_warnings_env_var));
}
