// quillmore3.layer.drawheads.drawhead: the base of every sampling head. A sampling head turns
// what one output head produced into the sampled values of that column.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

const qm::Uses uses{};

qm::ClassRef Drawhead;

void drawhead_init(py::object self, py::object sampling_name, py::kwargs) {
    qm::require_str(sampling_name, "sampling_name");
    Drawhead.super(self).attr("__init__")(
        "name"_a = qm::heads::layer_name(sampling_name, "_Drawhead"));
    self.attr("sampling_name") = sampling_name;
}

py::object drawhead_from_meta(py::object, py::object) { qm::raise_not_implemented(); }

// The layer's own Keras configuration (name, trainability, dtype). Without this, Keras would
// report the constructor's arguments as they were given, keywords it dropped included.
py::dict drawhead_get_config(py::object self) { return Drawhead.super(self).attr("get_config")(); }

}  // namespace

PYBIND11_MODULE(drawhead, m) {
    uses.fill(m);
    m.doc() = "The base class of sampling heads.";
    py::object Layer = qm::import_from("tensorflow", "keras").attr("layers").attr("Layer");
    qm::ClassDef drawhead(m, "Drawhead", py::make_tuple(Layer));
    drawhead
        .doc("Turns the output-head result of one column into that column's sampled values.\n\n"
             "Args:\n"
             "    sampling_name: the name of the column (or of its missing-value companion, or of "
             "a datetime column's timestamp); the head's Keras name is made from it.")
        .def("__init__", "self, sampling_name, **kwargs", py::cpp_function(&drawhead_init))
        .def_abstract("call", "self, inputs, *args, **kwargs")
        .def("from_meta", "cls, meta", py::cpp_function(&drawhead_from_meta),
             qm::Kind::classmethod)
        .def("get_config", "self", py::cpp_function(&drawhead_get_config));
    drawhead.create(Drawhead);
}
