// quillmore3.layer.intakeheads.intakeset: the input layers of a table, a read-only mapping from
// input name to input layer whose order fixes each feature's place in the engine's input.
#include "quillmore3/glue.hpp"

namespace {

// Keeps the input layers in one dictionary, filled by the constructor, and answers lookups,
// iteration, length and calls from it. from_profileset builds the flat list of layers by passing
// the metas of a profile set and their companions to Intakemint, then hands that list to the
// constructor. Calling the set runs each layer on the entry of the inputs under its own name. The
// outputs and input_dict follow the same dictionary order, so a change to the order in which
// layers are gathered moves features in the result.
const qm::Uses uses{
    {"quillmore3.layer.intakeheads.intakehead", {"Intakehead"}},
    {"quillmore3.layer.intakeheads.intakemint", {"Intakemint"}},
    {"quillmore3.meta"},
};

qm::ClassRef Intakeset, Intakemint;

// Hands back the stored dictionary itself, not a copy, so a caller that changed it would change
// the set.
py::dict intakeheads_of(py::object self) { return self.attr("_intakeheads"); }

// A repeated input name keeps the place of its first layer and holds the last one given.
void intakeset_init(py::object self, py::object intakeheads) {
    qm::require_list(intakeheads, "intakeheads");
    py::dict by_name;
    // Three layers named a, b and a leave two entries, so the set can be shorter than the list it
    // was given.
    for (py::handle intakehead : intakeheads) by_name[intakehead.attr("input_name")] = intakehead;
    self.attr("_intakeheads") = by_name;
}

py::object intakeset_getitem(py::object self, py::object key) {
    qm::require_str(key, "key");
    // This call returns a borrowed pointer, and null both for an absent key and for a failed
    // lookup; only the pending Python error tells the two apart.
    PyObject* intakehead = PyDict_GetItemWithError(intakeheads_of(self).ptr(), key.ptr());
    if (intakehead == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        // Mapping's own get() and `in` take a KeyError to mean absence, so a missing name has to
        // end in that exception.
        qm::raise_key_error(key);
    }
    // The dictionary keeps its own reference, so a new one is taken here; stealing it would leave
    // the count one too low.
    return py::reinterpret_borrow<py::object>(intakehead);
}

py::object intakeset_iter(py::object self) { return intakeheads_of(self).attr("__iter__")(); }

py::ssize_t intakeset_len(py::object self) { return py::len(intakeheads_of(self)); }

py::list intakeset_call(py::object self, py::object inputs, py::args, py::kwargs) {
    py::list outputs;
    // Inputs are matched by name, not by position, so their order does not matter and entries
    // without a layer are ignored.
    for (auto item : intakeheads_of(self)) outputs.append(item.second(inputs[item.first]));
    return outputs;
}

py::list intakeset_intakeheads(py::object self) {
    // The list is new, so changing it leaves the set as it was.
    return py::list(intakeheads_of(self).attr("values")());
}

// Each meta's input layers, then those of its companion.
py::object intakeset_from_profileset(py::object cls, py::object profileset) {
    py::list intakeheads;
    // One meta can yield several layers: a datetime meta gives its timestamp and up to five
    // calendar parts.
    auto extend = [&intakeheads](py::handle meta) {
        for (py::handle layer : Intakemint.obj()().attr("get_intakehead")(meta)) intakeheads.append(layer);
    };
    for (py::handle meta : profileset.attr("metas")) {
        extend(meta);
        // Only the meta's own companion is read. The calendar parts of a datetime meta can carry
        // the same companion, but they are not asked for it, so it enters once.
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none()) extend(gap);
    }
    return cls("intakeheads"_a = intakeheads);
}

py::dict intakeset_input_dict(py::object self) {
    py::dict inputs;
    for (auto item : intakeheads_of(self)) inputs[item.first] = item.second.attr("input_tensor");
    return inputs;
}

}  // namespace

PYBIND11_MODULE(intakeset, m) {
    uses.fill(m);
    m.doc() = "The input layer collection.";
    py::object Intakehead = qm::used("Intakehead");
    Intakemint.set(qm::used("Intakemint"));
    py::object text = py::module_::import("builtins").attr("str");
    py::object base = qm::import_from("typing", "Mapping")[py::make_tuple(text, Intakehead)];
    qm::ClassDef intakeset(m, "Intakeset", py::make_tuple(base));
    intakeset
        .doc("Read-only mapping from input name to input layer, in the order in which the "
             "features enter the engine.\n\n"
             "Args:\n    intakeheads: the input layers, in order; a repeated input name keeps its "
             "first place and its last layer.")
        .def("__init__", "self, intakeheads", py::cpp_function(&intakeset_init))
        .def("__getitem__", "self, key", py::cpp_function(&intakeset_getitem))
        .def("__iter__", "self", py::cpp_function(&intakeset_iter))
        .def("__len__", "self", py::cpp_function(&intakeset_len))
        .def("__call__", "self, inputs, *args, **kwargs", py::cpp_function(&intakeset_call))
        .def("intakeheads", "self", py::cpp_function(&intakeset_intakeheads), qm::Kind::property)
        .def("from_profileset", "cls, profileset", py::cpp_function(&intakeset_from_profileset),
             qm::Kind::classmethod)
        .def("input_dict", "self", py::cpp_function(&intakeset_input_dict), qm::Kind::property);
    intakeset.create(Intakeset);
}
