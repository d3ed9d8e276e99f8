// quillmore3.layer.drawheads.drawset: the sampling heads of one deep model, a read-only mapping
// from sampling name to head in the order of the profile's columns, each column's head followed
// by its companion's. Applied to the output heads' results it gives the sampled values.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/seeds.hpp"
#include "quillmore3/tensors.hpp"

#include <pybind11/numpy.h>

#include <cstdint>
#include <limits>
#include <vector>

namespace {

const qm::Uses uses{
    {"quillmore3.layer.drawheads.drawhead", {"Drawhead"}},
    {"quillmore3.layer.drawheads.drawmint", {"Drawmint"}},
    {"quillmore3.layer.drawheads.manylabeldraw", {"Manylabeldraw"}},
    {"quillmore3.layer.drawheads.realdraw", {"Realdraw"}},
    {"quillmore3.layer.drawheads.twolabeldraw", {"Twolabeldraw"}},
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

// Whether a head is of one of the package's own kinds, which hold no weights to build.
bool own_kind(py::handle head) {
    py::handle kind = py::type::handle_of(head);
    return kind.is(qm::used("Manylabeldraw")) || kind.is(qm::used("Realdraw")) ||
           kind.is(qm::used("Twolabeldraw"));
}

// One head's draw under `stream` (None: the head's own seed or the global random state): a head
// of the package's own kinds runs its `call` directly where Keras' wrapper would change nothing,
// any other through Keras.
py::object draw_one(py::handle head, py::handle values, py::handle stream) {
    bool direct = own_kind(head) && qm::heads::calls_directly(head, values);
    py::object call = direct ? py::object(head.attr("call")) : py::reinterpret_borrow<py::object>(head);
    return stream.is_none() ? call(values) : call(values, "seed"_a = stream);
}

// A head's stream: the sampling seed's halves folded with the hash of the head's name.
py::object stream_of_hash(py::handle base, std::int64_t hash) {
    return tf().attr("random").attr("experimental").attr("stateless_fold_in")(base, py::int_(hash));
}
py::object stream_of(py::handle base, py::handle name) {
    return stream_of_hash(base, qm::seeds::name_hash(name));
}

// A stream is the base's first draw (in the dtype TensorFlow gives the hash: int64 unless it fits
// int32) beside the hash. For the int64 hashes that draw is one and the same, so their streams
// are made at once from one fold.
bool shares_the_first_draw(std::int64_t hash) {
    return hash < std::numeric_limits<std::int32_t>::min() || hash > std::numeric_limits<std::int32_t>::max();
}

py::list streams_of(py::handle base, const std::vector<std::int64_t>& hashes) {
    py::array_t<std::int64_t> first = stream_of_hash(base, hashes.front()).attr("numpy")();
    py::array_t<std::int64_t> streams({static_cast<py::ssize_t>(hashes.size()), py::ssize_t(2)});
    auto cells = streams.mutable_unchecked<2>();
    for (size_t i = 0; i < hashes.size(); ++i) {
        cells(i, 0) = first.at(0);
        cells(i, 1) = hashes[i];
    }
    return tf().attr("unstack")(tf().attr("constant")(streams));
}

// Static width of a row-major (rows, width) value, or -1.
long width_of(py::handle values) {
    py::object shape = values.attr("shape");
    if (py::len(shape) != 2 || shape[py::int_(1)].is_none()) return -1;
    return shape[py::int_(1)].cast<long>();
}

// Each head draws with the sampling seed folded with its own name: the draws of a seeded
// sampling repeat, and no two columns share random numbers. Computed values of the package's
// own heads are drawn by kind: the continuous heads' scores split off one joined tensor, and the
// seeded categorical heads each draw their ids with their own stream (so every id is the one
// that head would draw alone), checked for ids outside the categories all at once; a head with
// such an id (a row without usable weights) draws again on its own, which settles those rows.
// Unseeded categorical draws keep the collection order, since they share the global state.
py::dict drawset_call(py::object self, py::object inputs, py::object seed, py::args, py::kwargs) {
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    py::object base = seed.is_none() ? py::object(py::none()) : qm::seeds::halves_of(seed);
    py::module_ t = tf();
    py::object many = qm::used("Manylabeldraw");
    py::object real = qm::used("Realdraw");
    py::dict sampled;
    struct Pending {
        py::object name, head, values;
        long width;
    };
    std::vector<Pending> categorical, continuous;
    std::vector<std::int64_t> hashes;
    for (auto [name, head] : heads(self)) {
        py::object values = inputs[name];
        sampled[name] = py::none();  // the collection's order
        py::handle kind = py::type::handle_of(head);
        bool direct = qm::heads::calls_directly(head, values);
        long width = direct ? width_of(values) : -1;
        std::int64_t hash = qm::seeds::name_hash(name);
        Pending pending{py::reinterpret_borrow<py::object>(name), py::reinterpret_borrow<py::object>(head),
                        values, width};
        if (kind.is(many) && width > 1 && !base.is_none() && shares_the_first_draw(hash)) {
            categorical.push_back(pending);
            hashes.push_back(hash);
        } else if (kind.is(real) && width == 1 &&
                   (continuous.empty() || values.attr("dtype").equal(continuous.front().values.attr("dtype")))) {
            continuous.push_back(pending);
        } else {
            sampled[name] = draw_one(head, values, base.is_none() ? py::object(py::none()) : stream_of(base, name));
        }
    }
    if (!continuous.empty()) {
        py::list scores;
        for (const Pending& head : continuous) scores.append(head.values);
        py::list columns = t.attr("unstack")(t.attr("concat")(scores, "axis"_a = 1), "axis"_a = 1);
        for (size_t i = 0; i < continuous.size(); ++i) sampled[continuous[i].name] = columns[i];
    }
    if (categorical.empty()) return sampled;

    py::list streams = streams_of(base, hashes);
    py::tuple slots = qm::heads::after_slot_0();
    py::list draws;
    for (size_t i = 0; i < categorical.size(); ++i)
        draws.append(qm::heads::categorical_draw(qm::heads::category_logits(categorical[i].values, slots), streams[i]));
    py::object ids = t.attr("concat")(draws, "axis"_a = 1);
    py::array_t<std::int32_t> host = ids.attr("numpy")();
    auto cell = host.unchecked<2>();
    py::list columns = t.attr("unstack")(ids + py::int_(1), "axis"_a = 1);
    for (size_t i = 0; i < categorical.size(); ++i) {
        const Pending& head = categorical[i];
        // Ids lie in 0..width-2: slot 0 is not drawn.
        bool outside = false;
        for (py::ssize_t row = 0; row < cell.shape(0) && !outside; ++row)
            outside = cell(row, i) < 0 || cell(row, i) >= head.width - 1;
        sampled[head.name] = outside ? draw_one(head.head, head.values, streams[i]) : py::object(columns[i]);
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
