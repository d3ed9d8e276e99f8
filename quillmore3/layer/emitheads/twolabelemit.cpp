// quillmore3.layer.emitheads.twolabelemit: the output head of a two-category column, one sigmoid
// unit giving the probability of one of the two.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

// Defines a Python output head that describes two categories with a single number instead of one
// position each. The constructor sets up the base class before the shared heads helper makes the
// sigmoid layer; calls and construction from a meta use shared helpers too. The loss property
// supplies the matching binary cross-entropy.
const qm::Uses uses{{"quillmore3.layer.emitheads.emithead", {"Emithead"}}};

qm::ClassRef Twolabelemit;

void twolabelemit_init(py::object self, py::object output_name, py::object missing_value_col,
                       py::kwargs kwargs) {
    Twolabelemit.super(self).attr("__init__")("output_name"_a = output_name,
                                              "missing_value_col"_a = missing_value_col,
                                              **kwargs);
    // One unit is enough because the other category's probability is the remainder: an output of
    // 0.8 leaves 0.2.
    qm::heads::make_inner_dense(self, py::int_(1), "sigmoid");
}

py::object twolabelemit_loss(py::object) {
    // The target is a single number per row, not a one-hot pair; for target 1, a prediction of 0.5
    // costs about 0.693.
    return qm::heads::per_row_loss("BinaryCrossentropy");
}

}  // namespace

PYBIND11_MODULE(twolabelemit, m) {
    uses.fill(m);
    m.doc() = "The two-category output head.";
    py::object Emithead = qm::used("Emithead");
    qm::ClassDef twolabelemit(m, "Twolabelemit", py::make_tuple(Emithead));
    twolabelemit
        .doc("One sigmoid unit: a probability in [0, 1] per row, trained with binary "
             "cross-entropy on targets in [0, 1].\n\n"
             "Args:\n"
             "    output_name: the name of the output.\n"
             "    missing_value_col: the name of the output's missing-value companion, or None.")
        .def("__init__", "self, output_name, missing_value_col, **kwargs",
             py::cpp_function(&twolabelemit_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&qm::heads::inner_call))
        .def("from_meta", "cls, meta", py::cpp_function(&qm::heads::from_named_meta),
             qm::Kind::classmethod)
        .def("loss", "self", py::cpp_function(&twolabelemit_loss), qm::Kind::property);
    twolabelemit.create(Twolabelemit);
}
