// quillmore3.utils.lineagetools: finding classes by bare name, and checking that a configuration
// dictionary was written by the class about to rebuild itself from it.
#include "quillmore3/glue.hpp"


namespace {

const qm::Uses uses{};

// Every class derived from `cls` at any depth, each once, `cls` itself excluded.
py::set all_subclasses(py::handle cls) {
    py::set found;
    for (py::handle sub : cls.attr("__subclasses__")()) found.add(sub);
    py::list direct(found);
    for (py::handle sub : direct)
        for (py::handle deeper : all_subclasses(sub)) found.add(deeper);
    return found;
}

py::dict get_registry(py::object cls) {
    py::dict registry;
    for (py::handle sub : all_subclasses(cls)) registry[sub.attr("__name__")] = sub;
    // The base goes in last, so it wins over a derived class bearing the same bare name.
    registry[cls.attr("__name__")] = cls;
    return registry;
}

void assert_dict_is_config_for_class(py::object d, py::object cls) {
    qm::require_dict(d, "d");
    if (!qm::assertions_enabled()) return;
    py::object stored = d[py::str("__class__")];
    py::object name = cls.attr("__name__");
    if (stored.equal(name)) return;
    qm::raise(PyExc_AssertionError,
              qm::format("The supplied dictionary is a config for the {} class, not this class "
                         "which is a {}. Please supply a config for the correct class in order "
                         "to instantiate it using from_dict.",
                         stored, name));
}

}  // namespace

PYBIND11_MODULE(lineagetools, m) {
    uses.fill(m);
    m.doc() = "Class registry and configuration-dictionary check.";
    m.attr("C") = qm::import_from("typing", "TypeVar")("C");
    qm::def_function(m, "get_registry", "cls", py::cpp_function(&get_registry));
    qm::def_function(m, "assert_dict_is_config_for_class", "d, cls",
                     py::cpp_function(&assert_dict_is_config_for_class));
}
