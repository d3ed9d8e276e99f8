// quillmore3.layer.intakeheads.intakehead: the base of the input layers. Each input layer stands
// for one encoded feature and owns the symbolic Keras input of that feature.
#include "quillmore3/glue.hpp"
#include "quillmore3/names.hpp"

namespace {

const qm::Uses uses{};

qm::ClassRef Intakehead;

inline py::handle tuple_type() { return reinterpret_cast<PyObject*>(&PyTuple_Type); }

void intakehead_init(py::object self, py::object shape, py::object input_name, py::kwargs) {
    qm::require_type(shape, tuple_type(), "shape");
    qm::require_str(input_name, "input_name");
    // The Keras name goes into TensorFlow scopes, which refuse many column names; the symbolic
    // input and every dictionary keep the feature's own name.
    Intakehead.super(self).attr("__init__")(
        "name"_a = qm::column_layer_name(py::str(input_name), "_Intakehead"));
    self.attr("shape") = shape;
    self.attr("_input_tensor") =
        qm::import_from("tensorflow", "keras").attr("Input")("shape"_a = shape, "name"_a = input_name);
    self.attr("input_name") = input_name;
}

py::object intakehead_input_tensor(py::object self) { return self.attr("_input_tensor"); }

py::object not_implemented(py::args, py::kwargs) { qm::raise_not_implemented(); }

py::dict intakehead_get_config(py::object self) {
    py::dict config = Intakehead.super(self).attr("get_config")();
    config["input_name"] = self.attr("input_name");
    config["shape"] = py::tuple(self.attr("shape"));
    return config;
}

}  // namespace

PYBIND11_MODULE(intakehead, m) {
    uses.fill(m);
    m.doc() = "The base of the input layers.";
    py::object Layer = qm::import_from("tensorflow", "keras").attr("layers").attr("Layer");
    qm::ClassDef intakehead(m, "Intakehead", py::make_tuple(Layer));
    intakehead
        .doc("Input layer of one feature, owning the feature's symbolic Keras input.\n\n"
             "Args:\n    shape: the shape of one row of the feature, without the batch axis.\n"
             "    input_name: the feature's name, also the name of its symbolic input.")
        .def("__init__", "self, shape, input_name, **kwargs", py::cpp_function(&intakehead_init))
        .def("input_tensor", "self", py::cpp_function(&intakehead_input_tensor), qm::Kind::property)
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&not_implemented))
        .def("from_meta", "cls, meta", py::cpp_function(&not_implemented), qm::Kind::classmethod)
        .def("get_config", "self", py::cpp_function(&intakehead_get_config));
    intakehead.create(Intakehead);
}
