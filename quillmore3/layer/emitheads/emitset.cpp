// quillmore3.layer.emitheads.emitset: the output heads of one deep model, a read-only mapping
// from output name to head in the order of the profile's columns, each column's head followed
// by its companion's.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

py::dict heads(py::object self) { return self.attr("_emitheads"); }

void emitset_init(py::object self, py::object emitheads) {
    self.attr("_emitheads") = qm::heads::keyed_heads(emitheads, "emitheads", "output_name");
}

py::object emitset_getitem(py::object self, py::object key) {
    return qm::heads::head_under(heads(self), key);
}

py::object emitset_iter(py::object self) { return heads(self).attr("__iter__")(); }

py::int_ emitset_len(py::object self) { return py::int_(py::len(heads(self))); }

// Every head reads the same whole engine output.
py::dict emitset_call(py::object self, py::object inputs, py::args, py::kwargs) {
    py::dict outputs;
    for (auto [name, head] : heads(self)) outputs[name] = head(inputs);
    return outputs;
}

py::dict emitset_losses(py::object self) {
    py::dict losses;
    for (auto [name, head] : heads(self)) losses[name] = head.attr("loss");
    return losses;
}

// Only the heads of outputs with a companion have a mask; every other output weighs all rows.
py::dict emitset_get_loss_masks(py::object self, py::object inputs) {
    qm::require_dict(inputs, "inputs");
    py::dict masks;
    for (auto [name, head] : heads(self))
        if (!head.attr("missing_value_col").is_none())
            masks[name] = head.attr("get_loss_mask")(inputs);
    return masks;
}

// The heads themselves, keyed by output name, as a new plain dictionary.
py::dict emitset_output_dict(py::object self) { return py::dict(heads(self)); }

py::object emitset_from_profileset(py::object cls, py::object profileset) {
    py::object mint = qm::import_from("quillmore3.layer.emitheads.emitmint", "Emitmint");
    return cls("emitheads"_a =
                   qm::heads::heads_of_profileset(profileset, mint.attr("get_emithead")));
}

}  // namespace

PYBIND11_MODULE(emitset, m) {
    m.doc() = "The output-head collection of a deep model.";
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Dict", "Iterator", "List", "Mapping"})
        m.attr(name) = typing.attr(name);
    m.attr("Profileset") = qm::import_from("quillmore3.meta", "Profileset");
    py::object Emithead = qm::import_from("quillmore3.layer.emitheads.emithead", "Emithead");
    m.attr("Emithead") = Emithead;
    m.attr("Emitmint") = qm::import_from("quillmore3.layer.emitheads.emitmint", "Emitmint");

    py::object base = typing.attr("Mapping")[py::make_tuple(qm::str_type(), Emithead)];
    qm::ClassDef emitset(m, "Emitset", py::make_tuple(base));
    emitset
        .doc("Read-only mapping from output name to output head; calling it applies every head "
             "to the same engine output.\n\n"
             "Args:\n"
             "    emitheads: the heads, in collection order; a repeated output name keeps the "
             "place of its first head and the last head given for it.")
        .def("__init__", "self, emitheads", py::cpp_function(&emitset_init))
        .def("__getitem__", "self, key", py::cpp_function(&emitset_getitem))
        .def("__iter__", "self", py::cpp_function(&emitset_iter))
        .def("__len__", "self", py::cpp_function(&emitset_len))
        .def("__call__", "self, inputs, *args, **kwargs", py::cpp_function(&emitset_call))
        .def("losses", "self", py::cpp_function(&emitset_losses), qm::Kind::property)
        .def("get_loss_masks", "self, inputs", py::cpp_function(&emitset_get_loss_masks))
        .def("output_dict", "self", py::cpp_function(&emitset_output_dict), qm::Kind::property)
        .def("from_profileset", "cls, profileset", py::cpp_function(&emitset_from_profileset),
             qm::Kind::classmethod);
    emitset.create();
}
