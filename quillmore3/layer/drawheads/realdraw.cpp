// quillmore3.layer.drawheads.realdraw: the sampling head of a continuous column and of a
// datetime column's timestamp; it hands on the output head's score, one value per row.
#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{{"quillmore3.layer.drawheads.drawhead", {"Drawhead"}}};

qm::ClassRef Realdraw;

void realdraw_init(py::object self, py::object sampling_name, py::kwargs kwargs) {
    Realdraw.super(self).attr("__init__")("sampling_name"_a = sampling_name, **kwargs);
}

// Scores as the output head gave them, without their unit last axis; nothing is drawn.
py::object realdraw_call(py::object, py::object inputs, py::args, py::kwargs) {
    return qm::tensors::tf().attr("squeeze")(inputs, "axis"_a = -1);
}

py::object realdraw_from_meta(py::object cls, py::object meta) {
    return cls("sampling_name"_a = meta.attr("name"));
}

}  // namespace

PYBIND11_MODULE(realdraw, m) {
    uses.fill(m);
    m.doc() = "The continuous sampling head.";
    py::object Drawhead = qm::used("Drawhead");
    qm::ClassDef realdraw(m, "Realdraw", py::make_tuple(Drawhead));
    realdraw
        .doc("Passes a continuous output head's scores on as one value per row.\n\n"
             "Args:\n    sampling_name: the name of the column.")
        .def("__init__", "self, sampling_name, **kwargs", py::cpp_function(&realdraw_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&realdraw_call))
        .def("from_meta", "cls, meta", py::cpp_function(&realdraw_from_meta),
             qm::Kind::classmethod);
    realdraw.create(Realdraw);
}
