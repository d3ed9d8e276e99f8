// quillmore3.layer.emitheads.manylabelemit: the output head of categorical and boolean columns
// and of missing-value companions, a softmax over the one-hot positions of the column.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

// Defines a Python output head whose width depends on the column. The class method derives that
// width from the column's meta and calls the constructor, which passes names to the base class and
// then has the shared heads helper make a softmax layer. Calls go straight to the helper's
// inner_call, and the loss is offered as a property.
const qm::Uses uses{
    {"quillmore3.layer.emitheads.emithead", {"Emithead"}},
    {"quillmore3.meta", {"Flagprofile"}},
};

// Handed to create at the end of module set-up; the constructor needs it to reach the base class,
// starting from this class even when self is a subclass.
qm::ClassRef Manylabelemit;

void manylabelemit_init(py::object self, py::object nodes, py::object output_name,
                        py::object missing_value_col, py::kwargs kwargs) {
    // Checked before the base constructor runs, so a bad width stops construction early.
    qm::require_int(nodes, "nodes");
    Manylabelemit.super(self).attr("__init__")("output_name"_a = output_name,
                                               "missing_value_col"_a = missing_value_col,
                                               **kwargs);
    qm::heads::make_inner_dense(self, nodes, "softmax");
}

py::object manylabelemit_loss(py::object) {
    // Keras' categorical cross-entropy takes one-hot targets, not integer class indices, so
    // targets need as many positions as nodes.
    return qm::heads::per_row_loss("CategoricalCrossentropy");
}

// Position 0 is the slot of a missing value, positions 1..N the categories in the meta's order;
// a boolean column always has its two values.
py::object manylabelemit_from_meta(py::object cls, py::object meta) {
    py::object flagprofile = qm::used("Flagprofile");
    // A Flagprofile gets 1 + 2 = 3 positions without num_categories being read; another meta with
    // 4 categories gets 4 + 1 = 5.
    py::object nodes = py::isinstance(meta, flagprofile)
                           ? py::object(py::int_(3))
                           : py::object(py::object(meta.attr("num_categories")) + py::int_(1));
    // Building through cls lets a subclass create its own type.
    return cls("nodes"_a = nodes, "output_name"_a = meta.attr("name"),
               "missing_value_col"_a = qm::companion_name(meta));
}

}  // namespace

PYBIND11_MODULE(manylabelemit, m) {
    uses.fill(m);
    m.doc() = "The categorical output head.";
    m.attr("Optional") = qm::import_from("typing", "Optional");
    m.attr("Flagprofile") = qm::used("Flagprofile");
    py::object Emithead = qm::used("Emithead");
    qm::ClassDef manylabelemit(m, "Manylabelemit", py::make_tuple(Emithead));
    manylabelemit
        .doc("Softmax probabilities over the one-hot positions of a categorical column: slot 0 "
             "for a missing value, then one per category.\n\n"
             "Args:\n"
             "    nodes: the number of positions, the number of categories + 1.\n"
             "    output_name: the name of the output.\n"
             "    missing_value_col: the name of the output's missing-value companion, or None.")
        .def("__init__", "self, nodes, output_name, missing_value_col, **kwargs",
             py::cpp_function(&manylabelemit_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&qm::heads::inner_call))
        .def("loss", "self", py::cpp_function(&manylabelemit_loss), qm::Kind::property)
        .def("from_meta", "cls, meta", py::cpp_function(&manylabelemit_from_meta),
             qm::Kind::classmethod);
    manylabelemit.create(Manylabelemit);
}
