// The private symbols of the libraries the package builds on, each behind one accessor. Private
// names move between releases without notice; reached only from here, a version that lacks one
// fails in one place, with an ImportError that names the symbol and the installed version.
#pragma once

#include "quillmore3/glue.hpp"

#include <string>

namespace qm::compat {

// `package.__version__`, or "of unknown version" when the package cannot tell.
inline std::string installed_version(const char* package) {
    try {
        return py::str(py::module_::import(package).attr("__version__")).cast<std::string>();
    } catch (py::error_already_set&) {
        return "of unknown version";
    }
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
            format("quillmore3 needs `{}.{}`, which the installed {} {} does not provide; install "
                   "the version quillmore3's requirements name",
                   module, name, library, installed_version(package));
        py::raise_from(error, PyExc_ImportError, message.c_str());
        throw py::error_already_set();
    }
}

// ---------------------------------------------------------------------------------------------
// Keras

// The class of Keras models built from a graph of layers, the base of the deep model: Keras 2
// keeps it out of its public namespace.
inline py::object keras_functional() {
    return private_symbol("keras.src.engine.functional", "Functional", "Keras", "keras");
}

// ---------------------------------------------------------------------------------------------
// TensorFlow

// Resets TensorFlow's eager context, so that a collective strategy created afterwards sees the
// cluster set in TF_CONFIG rather than the context a reused worker process kept.
inline py::object tensorflow_reset_context() {
    return private_symbol("tensorflow.python.eager.context", "_reset_context", "TensorFlow",
                          "tensorflow");
}

}  // namespace qm::compat
