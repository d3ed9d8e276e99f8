// quillmore3.layer.emitheads.emitset: the output heads of one deep model, a read-only mapping
// from output name to head in the order of the profile's columns, each column's head followed
// by its companion's.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/tensors.hpp"

#include <map>
#include <utility>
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

// The width a categorical head's logits take in the fused loss: its own up to 8, above that
// rounded up to a multiple of an eighth of its power of two. Heads of one width share one
// softmax, so a table of many category counts still has few groups, each padded by under an
// eighth.
long softmax_width(long width) {
    long step = 1;
    while (width > 8 * step) step *= 2;
    return (width + step - 1) / step * step;
}

// A head computed in the fused loss: its inner Dense, its target, its collection position and
// its number of units.
struct FusedHead {
    py::object dense, target;
    long position, width;
};

// The inner Dense layers of many heads as one: their kernels and biases side by side, with
// padding columns whose logit lies far below any real one, so that a padded softmax gives the
// padding no weight and no gradient. The pads of one width are one constant each.
class JoinedDense {
public:
    explicit JoinedDense(py::object inputs) : inputs_(std::move(inputs)) {}

    void add(const FusedHead& head) {
        kernels_.append(head.dense.attr("kernel"));
        biases_.append(py::bool_(head.dense.attr("use_bias")) ? py::object(head.dense.attr("bias"))
                                                              : constant(0.0, py::make_tuple(head.width)));
    }

    void pad(long columns) {
        if (columns == 0) return;
        auto found = pads_.find(columns);
        if (found == pads_.end()) {
            py::object units = py::object(kernels_[0].attr("shape"))[py::int_(0)];
            found = pads_.emplace(columns, std::make_pair(constant(0.0, py::make_tuple(units, columns)),
                                                          constant(-1e9, py::make_tuple(columns))))
                        .first;
        }
        kernels_.append(found->second.first);
        biases_.append(found->second.second);
    }

    // One product and one bias for everything added, split into blocks of `widths` columns.
    py::list logits(const std::vector<long>& widths) {
        py::module_ t = tf();
        py::object joined = t.attr("nn").attr("bias_add")(
            t.attr("matmul")(inputs_, t.attr("concat")(kernels_, "axis"_a = 1)),
            t.attr("concat")(biases_, "axis"_a = 0));
        if (widths.size() == 1) return py::make_tuple(joined);
        return t.attr("split")(joined, py::cast(widths), "axis"_a = 1);
    }

private:
    py::object constant(double value, py::tuple shape) {
        return tf().attr("constant")(value, "dtype"_a = inputs_.attr("dtype"), "shape"_a = shape);
    }

    py::object inputs_;
    py::list kernels_, biases_;
    std::map<long, std::pair<py::object, py::object>> pads_;
};

// The one-column targets of heads as the columns of one tensor: one stack when every target
// is a vector of rows.
py::object target_columns(const std::vector<FusedHead>& heads, py::handle dtype) {
    py::module_ t = tf();
    py::list columns;
    bool vectors = true;
    for (const FusedHead& head : heads) {
        py::object target = t.attr("cast")(head.target, dtype);
        vectors = vectors && py::int_(target.attr("shape").attr("rank")).cast<long>() == 1;
        columns.append(target);
    }
    if (vectors) return t.attr("stack")(columns, "axis"_a = 1);
    for (size_t i = 0; i < columns.size(); ++i)
        columns[i] = t.attr("reshape")(columns[i], py::make_tuple(-1, 1));
    return t.attr("concat")(columns, "axis"_a = 1);
}

// The targets of a softmax group as (rows, heads, width), a narrower head's one-hot padded
// with zeros.
py::object softmax_labels(const std::vector<FusedHead>& heads, long width, py::handle dtype) {
    py::module_ t = tf();
    py::list targets;
    long columns = 0;
    for (const FusedHead& head : heads) {
        targets.append(t.attr("cast")(head.target, dtype));
        columns += head.width;
    }
    // Each head's columns then zeros up to the width, from the targets side by side and one
    // zero column after them.
    std::vector<long> source;
    bool padded = false;
    long offset = 0;
    for (const FusedHead& head : heads) {
        for (long i = 0; i < width; ++i) source.push_back(i < head.width ? offset + i : columns);
        offset += head.width;
        padded = padded || head.width < width;
    }
    if (padded)
        targets.append(t.attr("zeros_like")(
            targets[0][py::make_tuple(qm::heads::python_slice(py::none()), py::slice(0, 1, 1))]));
    py::object labels = t.attr("concat")(targets, "axis"_a = 1);
    if (padded) labels = t.attr("gather")(labels, py::cast(source), "axis"_a = 1);
    return t.attr("reshape")(labels, py::make_tuple(-1, static_cast<long>(heads.size()), width));
}

// 1.0 where each companion's present-value slot (position 1) is hot, one column per companion:
// the companions side by side and their slots taken at once when their widths are known.
py::object present_flags(py::list companions, py::handle data, py::handle dtype) {
    py::module_ t = tf();
    py::list targets;
    std::vector<long> slots;
    long offset = 0;
    for (py::handle companion : companions) {
        py::object target = data[companion];
        targets.append(target);
        slots.push_back(offset + 1);
        py::object shape = target.attr("shape");
        py::object width = py::int_(shape.attr("rank")).cast<long>() == 2 ? py::object(shape[py::int_(1)]) : py::none();
        offset = width.is_none() ? -1 : offset + width.cast<long>();
        if (offset < 0) break;
    }
    py::object present;
    if (offset >= 0) {
        present = t.attr("gather")(py::len(targets) == 1 ? py::object(targets[0]) : t.attr("concat")(targets, "axis"_a = 1),
                                   py::cast(slots), "axis"_a = 1);
    } else {
        py::list columns;
        for (py::handle companion : companions) columns.append(qm::heads::column_at(data[companion], 1));
        present = t.attr("stack")(columns, "axis"_a = 1);
    }
    return t.attr("cast")(t.attr("greater")(present, py::int_(0)), dtype);
}

// Every head's per-row loss on the engine output `inputs` against its target in `data`, times
// its loss mask, as one (rows, heads) tensor with the heads in collection order. All categorical,
// linear and binary heads' logits come from one product with their kernels joined; then the
// softmax cross-entropies of each group of categorical heads of one width at once, the squared
// errors of all linear heads at once, the sigmoid cross-entropies of all binary heads at once; a
// head of any other kind uses its own loss. The values are those of each head's `loss` on its
// output, weighted by `get_loss_mask`, in a number of operations that hardly grows with the heads.
py::object emitset_weighted_losses(py::object self, py::object inputs, py::object data) {
    qm::require_dict(data, "data");
    py::module_ t = tf();
    py::object nn = t.attr("nn");
    py::object dtype = inputs.attr("dtype");
    py::object many = qm::used("Manylabelemit");
    py::object real = qm::used("Realemit");
    py::object two = qm::used("Twolabelemit");

    // Heads grouped by kind, categorical ones by the width they are computed at.
    std::vector<FusedHead> linear, binary;
    std::map<long, std::vector<FusedHead>> softmax;
    py::list other_losses;
    std::vector<long> other_at;
    // Loss masks: the companions in first-use order and each head's index among them.
    py::list companions;
    std::vector<long> companion_of;
    long position = 0;
    for (auto [name, head] : heads(self)) {
        py::object target = data[name];
        auto fused = [&](long width) {
            return FusedHead{head.attr("emithead"), target, position, width};
        };
        if (py::isinstance(head, many)) {
            long width = py::int_(head.attr("emithead").attr("units")).cast<long>();
            softmax[softmax_width(width)].push_back(fused(width));
        } else if (py::isinstance(head, real)) {
            linear.push_back(fused(1));
        } else if (py::isinstance(head, two)) {
            binary.push_back(fused(1));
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

    // The joined logits: the linear heads, the binary heads, then each softmax group.
    JoinedDense joined(inputs);
    std::vector<long> widths;
    for (const auto* kind : {&linear, &binary}) {
        for (const FusedHead& head : *kind) joined.add(head);
        if (!kind->empty()) widths.push_back(static_cast<long>(kind->size()));
    }
    for (const auto& [width, group] : softmax) {
        for (const FusedHead& head : group) {
            joined.add(head);
            joined.pad(width - head.width);
        }
        widths.push_back(width * static_cast<long>(group.size()));
    }

    // Each block's losses with the collection positions of its columns.
    py::list blocks, places;
    auto add_block = [&](py::object block, const std::vector<FusedHead>& group) {
        std::vector<long> at;
        for (const FusedHead& head : group) at.push_back(head.position);
        blocks.append(block);
        places.append(py::cast(at));
    };
    if (!widths.empty()) {
        py::list logits = joined.logits(widths);
        size_t next = 0;
        if (!linear.empty())
            add_block(t.attr("math").attr("squared_difference")(logits[next++], target_columns(linear, dtype)),
                      linear);
        if (!binary.empty())
            add_block(nn.attr("sigmoid_cross_entropy_with_logits")("labels"_a = target_columns(binary, dtype),
                                                                   "logits"_a = logits[next++]),
                      binary);
        for (const auto& [width, group] : softmax) {
            py::object shape = py::make_tuple(-1, static_cast<long>(group.size()), width);
            add_block(nn.attr("softmax_cross_entropy_with_logits")(
                          "labels"_a = softmax_labels(group, width, dtype),
                          "logits"_a = t.attr("reshape")(logits[next++], shape)),
                      group);
        }
    }
    if (!other_at.empty()) {
        blocks.append(t.attr("stack")(other_losses, "axis"_a = 1));
        places.append(py::cast(other_at));
    }
    // The blocks' columns put in collection order by one stitch of their rows' transposes, whose
    // gradient is a plain gather (a gather's own gradient is a slower segment sum).
    py::object losses = blocks[0];
    if (py::len(blocks) > 1) {
        for (size_t i = 0; i < blocks.size(); ++i) blocks[i] = t.attr("transpose")(blocks[i]);
        losses = t.attr("transpose")(t.attr("dynamic_stitch")(places, blocks));
    }
    if (py::len(companions) == 0) return losses;

    // The companions' flags, and an always-on column for the heads without a companion.
    py::object flags = present_flags(companions, data, dtype);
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
