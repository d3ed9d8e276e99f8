// quillmore3.layer.emitheads.emithead: the base of every output head. A head maps the engine's
// decoded tensor to the prediction of one model output, supplies that output's per-row loss and
// tells which training rows count in it (the loss mask).
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{};

using qm::tensors::tf;

qm::ClassRef Emithead;

void emithead_init(py::object self, py::object output_name, py::object missing_value_col,
                   py::kwargs) {
    qm::require_str(output_name, "output_name");
    qm::require_type_or_none(missing_value_col, qm::str_type(), "missing_value_col");
    self.attr("output_name") = output_name;
    self.attr("missing_value_col") = missing_value_col;
    Emithead.super(self).attr("__init__")(
        "name"_a = qm::heads::layer_name(output_name, "_Emithead"));
}

// 1.0 for the rows whose companion one-hot has its present-value slot (position 1) hot, else
// 0.0: a row whose value is missing adds nothing to the output's loss.
py::object emithead_get_loss_mask(py::object self, py::object inputs) {
    qm::require_dict(inputs, "inputs");
    py::object companion = self.attr("missing_value_col");
    if (companion.is_none())
        qm::raise_value_error(
            "Missing value column not set. Cannot get loss mask of output layer " +
            py::str(self.attr("output_name")).cast<std::string>() + ".");
    py::object one_hot = py::reinterpret_borrow<py::dict>(inputs)[companion];
    py::module_ t = tf();
    py::object present = qm::heads::column_at(one_hot, 1);
    return t.attr("where")(t.attr("greater")(present, py::int_(0)), py::float_(1.0),
                           py::float_(0.0));
}

py::dict emithead_get_config(py::object self) {
    py::dict config = Emithead.super(self).attr("get_config")();
    config["output_name"] = self.attr("output_name");
    config["missing_value_col"] = self.attr("missing_value_col");
    return config;
}

}  // namespace

PYBIND11_MODULE(emithead, m) {
    uses.fill(m);
    m.doc() = "The base class of output heads.";
    py::object typing = py::module_::import("typing");
    m.attr("EmitheadT") = typing.attr("TypeVar")("EmitheadT", "bound"_a = "Emithead");

    py::object Layer = qm::tensors::keras().attr("layers").attr("Layer");
    qm::ClassDef emithead(m, "Emithead", py::make_tuple(Layer));
    emithead
        .doc("Maps the engine output to the prediction of one model output, with that output's "
             "per-row loss and its loss mask.\n\n"
             "Args:\n"
             "    output_name: the name of the output (a column, a datetime column's timestamp "
             "or a missing-value companion); the head's Keras name is made from it.\n"
             "    missing_value_col: the name of the output's missing-value companion, or None.")
        .def("__init__", "self, output_name, missing_value_col, **kwargs",
             py::cpp_function(&emithead_init))
        .def_abstract("call", "self, inputs, *args, **kwargs")
        .def("get_loss_mask", "self, inputs", py::cpp_function(&emithead_get_loss_mask))
        .def_abstract("from_meta", "cls, meta", qm::Kind::classmethod)
        .def_abstract("loss", "self", qm::Kind::property)
        .def("get_config", "self", py::cpp_function(&emithead_get_config));
    emithead.create(Emithead);
}
