// quillmore3.layer.drawheads.drawset: the sampling heads of one deep model, a read-only mapping
// from sampling name to head in the order of the profile's columns, each column's head followed
// by its companion's. Applied to the output heads' results it gives the sampled values.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/seeds.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.layer.drawheads.drawhead", {"Drawhead"}},
    {"quillmore3.layer.drawheads.drawmint", {"Drawmint"}},
};

using qm::tensors::tf;

py::dict heads(py::object self) { return self.attr("_drawheads"); }

void drawset_init(py::object self, py::object drawheads) {
    self.attr("_drawheads") = qm::heads::keyed_heads(drawheads, "drawheads", "sampling_name");
}

py::object drawset_getitem(py::object self, py::object key) {
    return qm::heads::head_under(heads(self), key);
}

py::object drawset_iter(py::object self) { return heads(self).attr("__iter__")(); }

py::int_ drawset_len(py::object self) { return py::int_(py::len(heads(self))); }

// Each head draws with the sampling seed folded with its own name: the draws of a seeded
// sampling repeat, and no two columns share random numbers.
py::dict drawset_call(py::object self, py::object inputs, py::object seed, py::args, py::kwargs) {
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    py::object base = seed.is_none() ? py::object(py::none()) : qm::seeds::halves_of(seed);
    py::object fold_in = tf().attr("random").attr("experimental").attr("stateless_fold_in");
    py::dict sampled;
    for (auto [name, head] : heads(self)) {
        py::object values = inputs[name];
        if (base.is_none()) {
            sampled[name] = head(values);
            continue;
        }
        py::object stream = fold_in(base, py::int_(qm::seeds::name_hash(name)));
        sampled[name] = head(values, "seed"_a = stream);
    }
    return sampled;
}

py::object drawset_from_profileset(py::object cls, py::object profileset) {
    py::object mint = qm::used("Drawmint");
    return cls("drawheads"_a =
                   qm::heads::heads_of_profileset(profileset, mint.attr("get_drawhead")));
}

}  // namespace

PYBIND11_MODULE(drawset, m) {
    uses.fill(m);
    m.doc() = "The sampling-head collection of a deep model.";
    py::object Drawhead = qm::used("Drawhead");
    m.attr("Drawhead") = Drawhead;
    m.attr("Drawmint") = qm::used("Drawmint");

    py::object base = qm::import_from("typing", "Mapping")[py::make_tuple(qm::str_type(), Drawhead)];
    qm::ClassDef drawset(m, "Drawset", py::make_tuple(base));
    drawset
        .doc("Read-only mapping from sampling name to sampling head; calling it on the output "
             "heads' results, keyed by the same names, gives each column's sampled values.\n\n"
             "Args:\n"
             "    drawheads: the heads, in collection order; a repeated name keeps the place of "
             "its first head and the last head given for it.\n\n"
             "Calling it with `seed` (an int, 0 included) makes every head draw statelessly "
             "from a stream of its own derived from that seed and the head's name, so the same "
             "seed gives the same draws; without it the heads draw as they were built.")
        .def("__init__", "self, drawheads", py::cpp_function(&drawset_init))
        .def("__getitem__", "self, key", py::cpp_function(&drawset_getitem))
        .def("__iter__", "self", py::cpp_function(&drawset_iter))
        .def("__len__", "self", py::cpp_function(&drawset_len))
        .def("__call__", "self, inputs, *args, seed=None, **kwargs",
             py::cpp_function(&drawset_call))
        .def("from_profileset", "cls, profileset", py::cpp_function(&drawset_from_profileset),
             qm::Kind::classmethod);
    drawset.create();
}
