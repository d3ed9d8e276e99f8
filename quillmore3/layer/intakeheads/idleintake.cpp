// quillmore3.layer.intakeheads.idleintake: the input layer that passes its feature through
// unchanged, as wide as the encoding of its meta's kind.
#include "quillmore3/glue.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.layer.intakeheads.intakehead", {"Intakehead"}},
    {"quillmore3.meta.metas", {"Labelprofile", "Gapprofile", "Flagprofile"}},
};

qm::ClassRef Idleintake;
qm::ClassRef Labelprofile, Gapprofile, Flagprofile;

void idleintake_init(py::object self, py::object input_name, py::object nodes, py::kwargs kwargs) {
    qm::require_str(input_name, "input_name");
    qm::require_int(nodes, "nodes");
    if (kwargs.contains("shape"))
        qm::raise_type_error("Idleintake takes its shape from nodes; got a keyword argument 'shape'");
    Idleintake.super(self).attr("__init__")("shape"_a = py::make_tuple(nodes),
                                            "input_name"_a = input_name, **kwargs);
}

py::object idleintake_call(py::object, py::object inputs, py::args, py::kwargs) { return inputs; }

// One-hot features are one wider than their categories (position 0 stands for a missing value);
// a boolean has two values and that position; every other feature is one value per row.
py::object idleintake_from_meta(py::object cls, py::object meta) {
    py::object nodes;
    if (py::isinstance(meta, Labelprofile.get()) || py::isinstance(meta, Gapprofile.get()))
        nodes = py::object(meta.attr("num_categories")) + py::int_(1);
    else if (py::isinstance(meta, Flagprofile.get()))
        nodes = py::int_(3);
    else
        nodes = py::int_(1);
    return cls("input_name"_a = meta.attr("name"), "nodes"_a = nodes);
}

// The configuration holds the shape, from which the width is read back.
py::object idleintake_from_config(py::object cls, py::object config) {
    py::object shape = config[py::str("shape")];
    if (py::len(shape) != 1)
        qm::raise_value_error(qm::format("An Idleintake has a shape of one axis; got {!r}", shape));
    return cls("input_name"_a = config[py::str("input_name")], "nodes"_a = shape[py::int_(0)]);
}

}  // namespace

PYBIND11_MODULE(idleintake, m) {
    uses.fill(m);
    m.doc() = "The pass-through input layer.";
    Labelprofile.set(qm::used("Labelprofile"));
    Gapprofile.set(qm::used("Gapprofile"));
    Flagprofile.set(qm::used("Flagprofile"));
    py::object Intakehead = qm::used("Intakehead");
    qm::ClassDef idleintake(m, "Idleintake", py::make_tuple(Intakehead));
    idleintake
        .doc("Input layer that passes its feature through unchanged.\n\n"
             "Args:\n    input_name: the feature's name.\n"
             "    nodes: the number of values per row of the feature.")
        .def("__init__", "self, input_name, nodes, **kwargs", py::cpp_function(&idleintake_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&idleintake_call))
        .def("from_meta", "cls, meta", py::cpp_function(&idleintake_from_meta), qm::Kind::classmethod)
        .def("from_config", "cls, config", py::cpp_function(&idleintake_from_config),
             qm::Kind::classmethod);
    idleintake.create(Idleintake);
}
