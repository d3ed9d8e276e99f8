// quillmore3.layer.emitheads.realemit: the output head of a continuous column (and of a datetime
// column's timestamp), one linear unit predicting the column's score.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

// Defines a Python output head of fixed width one, so its constructor takes no size. It passes the
// names to the base class, then has the shared heads helper make the linear layer that inner_call
// serves. Construction from a meta is also left to a shared helper, and the loss is a property.
const qm::Uses uses{{"quillmore3.layer.emitheads.emithead", {"Emithead"}}};

qm::ClassRef Realemit;

void realemit_init(py::object self, py::object output_name, py::object missing_value_col,
                   py::kwargs kwargs) {
    Realemit.super(self).attr("__init__")("output_name"_a = output_name,
                                          "missing_value_col"_a = missing_value_col, **kwargs);
    // Linear leaves the output unbounded, so negative scores and scores above 1 can be predicted.
    qm::heads::make_inner_dense(self, py::int_(1), "linear");
}

// Squared error grows with the square of the miss: predicting 1.5 for a target of 1.0 costs 0.25.
py::object realemit_loss(py::object) { return qm::heads::per_row_loss("MeanSquaredError"); }

}  // namespace

PYBIND11_MODULE(realemit, m) {
    uses.fill(m);
    m.doc() = "The continuous output head.";
    py::object Emithead = qm::used("Emithead");
    qm::ClassDef realemit(m, "Realemit", py::make_tuple(Emithead));
    realemit
        .doc("One linear unit: the predicted score of a continuous column, trained with mean "
             "squared error.\n\n"
             "Args:\n"
             "    output_name: the name of the output.\n"
             "    missing_value_col: the name of the output's missing-value companion, or None.")
        .def("__init__", "self, output_name, missing_value_col, **kwargs",
             py::cpp_function(&realemit_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&qm::heads::inner_call))
        .def("from_meta", "cls, meta", py::cpp_function(&qm::heads::from_named_meta),
             qm::Kind::classmethod)
        .def("loss", "self", py::cpp_function(&realemit_loss), qm::Kind::property);
    realemit.create(Realemit);
}
