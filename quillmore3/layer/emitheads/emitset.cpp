// quillmore3.layer.emitheads.emitset: the output heads of one deep model, a read-only mapping
// from output name to head in the order of the profile's columns, each column's head followed
// by its companion's.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/tensors.hpp"

#include <vector>

namespace {

const qm::Uses uses{
    {"quillmore3.layer.emitheads.emithead", {"Emithead"}},
    {"quillmore3.layer.emitheads.emitmint", {"Emitmint"}},
    {"quillmore3.layer.emitheads.manylabelemit", {"Manylabelemit"}},
    {"quillmore3.layer.emitheads.realemit", {"Realemit"}},
    {"quillmore3.layer.emitheads.twolabelemit", {"Twolabelemit"}},
    {"quillmore3.meta", {"Profileset"}},
};

using qm::tensors::tf;

py::dict heads(py::object self) { return self.attr("_emitheads"); }

void emitset_init(py::object self, py::object emitheads) {
    self.attr("_emitheads") = qm::heads::keyed_heads(emitheads, "emitheads", "output_name");
}

py::object emitset_getitem(py::object self, py::object key) {
    return qm::heads::head_under(heads(self), key);
}

py::object emitset_iter(py::object self) { return heads(self).attr("__iter__")(); }

py::int_ emitset_len(py::object self) { return py::int_(py::len(heads(self))); }

// Every head reads the same whole engine output. On a computed value (sampling), a head of the
// package's own kinds runs its inner layer's `call` directly: the same operations, without two
// Keras call wrappers per head.
py::dict emitset_call(py::object self, py::object inputs, py::args, py::kwargs) {
    py::object many = qm::used("Manylabelemit");
    py::object real = qm::used("Realemit");
    py::object two = qm::used("Twolabelemit");
    py::dict outputs;
    for (auto [name, head] : heads(self)) {
        py::handle kind = py::type::handle_of(head);
        bool own = kind.is(many) || kind.is(real) || kind.is(two);
        py::object inner = own ? py::object(head.attr("emithead")) : py::object();
        if (own && qm::heads::calls_directly(head, inputs) && qm::heads::calls_directly(inner, inputs) &&
            py::bool_(inner.attr("built")))
            outputs[name] = inner.attr("call")(inputs);
        else
            outputs[name] = head(inputs);
    }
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

// Every head's per-row loss on the engine output `inputs` against its target in `data`, times
// its loss mask, as one (rows, heads) tensor with the heads in collection order. The heads of one
// kind are computed together: a softmax cross-entropy from each categorical head's logits, the
// squared errors of all linear heads at once, the sigmoid cross-entropies of all binary heads at
// once; a head of any other kind uses its own loss. The values are those of each head's `loss`
// on its output, weighted by `get_loss_mask`, in a few operations instead of dozens per head.
py::object emitset_weighted_losses(py::object self, py::object inputs, py::object data) {
    qm::require_dict(data, "data");
    py::module_ t = tf();
    py::object nn = t.attr("nn");
    py::object dtype = inputs.attr("dtype");
    py::object many = qm::used("Manylabelemit");
    py::object real = qm::used("Realemit");
    py::object two = qm::used("Twolabelemit");
    auto column = [&](py::handle target) {
        return t.attr("reshape")(t.attr("cast")(target, dtype), py::make_tuple(-1, 1));
    };

    // Loss columns grouped by kind; `place` holds each group's collection positions in turn.
    py::list softmax_losses, real_outputs, real_targets, sigmoid_logits, sigmoid_targets, other_losses;
    std::vector<long> softmax_at, real_at, sigmoid_at, other_at;
    // Loss masks: the companions in first-use order and each head's index among them.
    py::list companions;
    std::vector<long> companion_of;
    long position = 0;
    for (auto [name, head] : heads(self)) {
        py::object target = data[name];
        if (py::isinstance(head, many)) {
            softmax_losses.append(nn.attr("softmax_cross_entropy_with_logits")(
                "labels"_a = t.attr("cast")(target, dtype), "logits"_a = qm::heads::inner_logits(head, inputs)));
            softmax_at.push_back(position);
        } else if (py::isinstance(head, real)) {
            real_outputs.append(qm::heads::inner_logits(head, inputs));
            real_targets.append(column(target));
            real_at.push_back(position);
        } else if (py::isinstance(head, two)) {
            sigmoid_logits.append(qm::heads::inner_logits(head, inputs));
            sigmoid_targets.append(column(target));
            sigmoid_at.push_back(position);
        } else {
            other_losses.append(head.attr("loss")(target, head(inputs)));
            other_at.push_back(position);
        }
        py::object companion = head.attr("missing_value_col");
        long index = -1;
        if (!companion.is_none()) {
            index = static_cast<long>(py::len(companions));
            for (size_t i = 0; i < companions.size(); ++i)
                if (companion.equal(companions[i])) index = static_cast<long>(i);
            if (index == static_cast<long>(py::len(companions))) companions.append(companion);
        }
        companion_of.push_back(index);
        ++position;
    }

    py::list blocks;
    std::vector<long> order;
    auto add_block = [&](py::object block, const std::vector<long>& at) {
        blocks.append(block);
        order.insert(order.end(), at.begin(), at.end());
    };
    if (!softmax_at.empty()) add_block(t.attr("stack")(softmax_losses, "axis"_a = 1), softmax_at);
    if (!real_at.empty())
        add_block(t.attr("math").attr("squared_difference")(t.attr("concat")(real_outputs, "axis"_a = 1),
                                                            t.attr("concat")(real_targets, "axis"_a = 1)),
                  real_at);
    if (!sigmoid_at.empty())
        add_block(nn.attr("sigmoid_cross_entropy_with_logits")(
                      "labels"_a = t.attr("concat")(sigmoid_targets, "axis"_a = 1),
                      "logits"_a = t.attr("concat")(sigmoid_logits, "axis"_a = 1)),
                  sigmoid_at);
    if (!other_at.empty()) add_block(t.attr("stack")(other_losses, "axis"_a = 1), other_at);
    py::object losses = py::len(blocks) == 1 ? py::object(blocks[0]) : t.attr("concat")(blocks, "axis"_a = 1);

    // Back to collection order: the column at collection position p is block column order^-1(p).
    std::vector<long> source(order.size());
    bool in_order = true;
    for (size_t i = 0; i < order.size(); ++i) {
        source[order[i]] = static_cast<long>(i);
        in_order = in_order && order[i] == static_cast<long>(i);
    }
    if (!in_order) losses = t.attr("gather")(losses, py::cast(source), "axis"_a = 1);
    if (py::len(companions) == 0) return losses;

    // 1.0 where the companion's present-value slot is hot; an always-on column for the heads
    // without a companion.
    py::list present;
    for (py::handle companion : companions) present.append(qm::heads::column_at(data[companion], 1));
    py::object flags = t.attr("cast")(t.attr("greater")(t.attr("stack")(present, "axis"_a = 1), py::int_(0)), dtype);
    long always = static_cast<long>(py::len(companions));
    bool all_masked = true;
    for (long& index : companion_of) {
        if (index < 0) index = always;
        all_masked = all_masked && index != always;
    }
    if (!all_masked) {
        py::object first = flags[py::make_tuple(qm::heads::python_slice(py::none()), py::slice(0, 1, 1))];
        flags = t.attr("concat")(py::make_tuple(flags, t.attr("ones_like")(first)), "axis"_a = 1);
    }
    return losses * t.attr("gather")(flags, py::cast(companion_of), "axis"_a = 1);
}

// The heads themselves, keyed by output name, as a new plain dictionary.
py::dict emitset_output_dict(py::object self) { return py::dict(heads(self)); }

py::object emitset_from_profileset(py::object cls, py::object profileset) {
    py::object mint = qm::used("Emitmint");
    return cls("emitheads"_a =
                   qm::heads::heads_of_profileset(profileset, mint.attr("get_emithead")));
}

}  // namespace

PYBIND11_MODULE(emitset, m) {
    uses.fill(m);
    m.doc() = "The output-head collection of a deep model.";
    py::module_ typing = py::module_::import("typing");
    for (const char* name : {"Dict", "Iterator", "List", "Mapping"})
        m.attr(name) = typing.attr(name);
    m.attr("Profileset") = qm::used("Profileset");
    py::object Emithead = qm::used("Emithead");
    m.attr("Emithead") = Emithead;
    m.attr("Emitmint") = qm::used("Emitmint");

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
        .def("weighted_losses", "self, inputs, data", py::cpp_function(&emitset_weighted_losses))
        .def("output_dict", "self", py::cpp_function(&emitset_output_dict), qm::Kind::property)
        .def("from_profileset", "cls, profileset", py::cpp_function(&emitset_from_profileset),
             qm::Kind::classmethod);
    emitset.create();
}
