// Pieces shared by the per-column output heads (quillmore3.layer.emitheads) and sampling heads
// (quillmore3.layer.drawheads): Keras names derived from a column, the inner `Dense` of an output
// head, the meta class tests of both factories, and the seed of a sampling head.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/names.hpp"
#include "quillmore3/tensors.hpp"

#include <string>
#include <utility>
#include <vector>

namespace qm::heads {

// The Keras name of a head: its column's name made safe for TensorFlow scopes, then the family's
// suffix. Dictionary keys stay the column names; only the Keras name goes through here.
inline std::string layer_name(py::handle column, const char* suffix) {
    return column_layer_name(py::str(column), suffix);
}

// `x[:, start:]` and `x[:, index]` of a tensor of rows.
inline py::object python_slice(py::object start) {
    return py::module_::import("builtins").attr("slice")(start, py::none());
}
inline py::object columns_from(py::handle x, long start) {
    return x[py::make_tuple(python_slice(py::none()), python_slice(py::int_(start)))];
}
inline py::object column_at(py::handle x, long index) {
    return x[py::make_tuple(python_slice(py::none()), py::int_(index))];
}

// The inner layer of an output head: a `Dense` of `units` units under the head's own Keras name.
inline void make_inner_dense(py::object self, py::object units, const char* activation) {
    py::object dense = tensors::keras().attr("layers").attr("Dense");
    self.attr("emithead") = dense(units, "name"_a = self.attr("name"), "activation"_a = activation);
}

// `call` of every output head: the inner layer on the engine output alone.
inline py::object inner_call(py::object self, py::object inputs, py::args, py::kwargs) {
    return self.attr("emithead")(inputs);
}

// Whether calling `layer.call` on `inputs` computes what the layer's Keras call would, only
// without the wrapper's bookkeeping, which costs far more than a head's few operations: true for
// a value already computed (not traced or symbolic) when the layer's compute and variable dtypes
// are the value's own, so that Keras would cast neither inputs nor weights. A layer with weights
// must be built as well.
inline bool calls_directly(py::handle layer, py::handle inputs) {
    static const py::handle eager =
        py::object(py::module_::import("tensorflow.python.framework.ops").attr("EagerTensor")).release();
    if (!py::isinstance(inputs, eager)) return false;
    py::object dtype = inputs.attr("dtype").attr("name");
    return dtype.equal(layer.attr("compute_dtype")) && dtype.equal(layer.attr("dtype"));
}

// `from_meta` of the heads made from a meta's name and its companion's name alone.
inline py::object from_named_meta(py::object cls, py::object meta) {
    return cls("output_name"_a = meta.attr("name"),
               "missing_value_col"_a = qm::companion_name(meta));
}

// A new loss object of `tf.keras.losses` with one loss value per row, for the model to weigh.
inline py::object per_row_loss(const char* loss_class) {
    py::object losses = tensors::keras().attr("losses");
    return losses.attr(loss_class)("reduction"_a = losses.attr("Reduction").attr("NONE"));
}

// ---------------------------------------------------------------------------------------------
// The head factories

// Which head a meta gets, by the first of the factories' class tests it passes.
enum class HeadKind { categorical, continuous_of_timestamp, continuous, none };

// The meta's branch; NotImplementedError names the value when it passes no test.
inline HeadKind head_kind(py::handle meta) {
    static const std::pair<const char*, HeadKind> chain[] = {
        {"Flagprofile", HeadKind::categorical},
        {"Labelprofile", HeadKind::categorical},
        {"Clockprofile", HeadKind::continuous_of_timestamp},
        {"Narrowrealprofile", HeadKind::continuous},
        {"Widerealprofile", HeadKind::continuous},
        {"Wholeprofile", HeadKind::continuous},
        {"Widewholeprofile", HeadKind::continuous},
        {"Gapprofile", HeadKind::categorical},
        {"Fixedprofile", HeadKind::none},
    };
    for (const auto& [meta_class, kind] : chain)
        if (py::isinstance(meta, used(meta_class))) return kind;
    raise(PyExc_NotImplementedError,
          "Unrecognized meta type " +
              py::str(py::module_::import("builtins").attr("format")(meta, "")).cast<std::string>());
}

// The list a factory returns for `meta`: one head of `categorical` or `continuous` made by its
// `from_meta` (from the timestamp meta for a datetime column), or none for a constant column.
inline py::list heads_of(py::handle meta, py::handle categorical, py::handle continuous) {
    py::list heads;
    switch (head_kind(meta)) {
        case HeadKind::categorical: heads.append(categorical.attr("from_meta")(meta)); break;
        case HeadKind::continuous_of_timestamp:
            heads.append(continuous.attr("from_meta")(meta.attr("unix_meta")));
            break;
        case HeadKind::continuous: heads.append(continuous.attr("from_meta")(meta)); break;
        case HeadKind::none: break;
    }
    return heads;
}

// The heads of a profile in collection order: each column's head, then its companion's.
inline py::list heads_of_profileset(py::handle profileset, py::handle factory_method) {
    py::list heads;
    for (py::handle meta : profileset.attr("metas")) {
        for (py::handle head : factory_method(meta)) heads.append(head);
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none())
            for (py::handle head : factory_method(gap)) heads.append(head);
    }
    return heads;
}

// The heads of a list keyed by a name attribute; a repeated name keeps the place of its first
// head and the last head given for it.
inline py::dict keyed_heads(py::handle heads, const char* argument, const char* key) {
    require_list(heads, argument);
    py::dict keyed;
    for (py::handle head : heads) keyed[head.attr(key)] = head;
    return keyed;
}

// `__getitem__` of both collections: text keys only.
inline py::object head_under(py::dict heads, py::object key) {
    require_str(key, "key");
    PyObject* head = PyDict_GetItemWithError(heads.ptr(), key.ptr());
    if (head == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        raise_key_error(key);
    }
    return py::reinterpret_borrow<py::object>(head);
}

// ---------------------------------------------------------------------------------------------
// Sampling heads with a seed

// A head's own seed: a list of two integers for the stateless draws, or None.
inline void require_seed(py::handle seed) { require_type_or_none(seed, list_type(), "seed"); }

// Constructor of the seeded heads: both arguments are checked before anything is stored, then
// the seed is kept and the base names the layer. `defining` is the class whose body this is.
inline void seeded_init(const ClassRef& defining, py::object self, py::object sampling_name,
                        py::object seed, py::kwargs kwargs) {
    require_str(sampling_name, "sampling_name");
    require_seed(seed);
    self.attr("seed") = seed;
    defining.super(self).attr("__init__")("sampling_name"_a = sampling_name, **kwargs);
}

// The arguments part of a seeded head's class documentation.
inline const char* const seeded_head_arguments =
    "Args:\n"
    "    sampling_name: the name of the column.\n"
    "    seed: None to draw from TensorFlow's global random state, or two integers for "
    "stateless draws that repeat for the same input.\n\n"
    "Called with `seed` (a stateless seed), the draw takes that seed instead of the head's own.";

inline py::object seeded_from_meta(py::object cls, py::object meta, py::object seed) {
    require_seed(seed);
    return cls("sampling_name"_a = meta.attr("name"), "seed"_a = seed);
}

// The categorical draw of one sampling head: the softmax probabilities of slots 1.. as logits
// (slot 0, a missing value, is never drawn), one id in 0..N-1 per row as an (rows, 1) int32
// tensor, stateless under `stream`, else from TensorFlow's global random state. A row without
// any usable weight gives an id outside 0..N-1.
//
// The slots are cut by one Slice op from `after_slot_0` (its begin and size tensors): a caller
// that draws many heads makes them once, where indexing would build both for every head.
inline py::tuple after_slot_0() {
    py::object constant = tensors::tf().attr("constant");
    return py::make_tuple(constant(py::make_tuple(0, 1)), constant(py::make_tuple(-1, -1)));
}
inline py::object category_logits(py::handle probabilities, py::tuple slots) {
    py::module_ t = tensors::tf();
    py::object cut = t.attr("raw_ops").attr("Slice")("input"_a = probabilities, "begin"_a = slots[0],
                                                     "size"_a = slots[1]);
    return t.attr("math").attr("log")(cut);
}
inline py::object categorical_draw(py::handle logits, py::handle stream) {
    py::module_ t = tensors::tf();
    py::object int32 = t.attr("int32");
    if (stream.is_none())
        return t.attr("random").attr("categorical")(logits, "num_samples"_a = 1, "dtype"_a = int32);
    // The operation `stateless_categorical` runs, without its argument conversions.
    return t.attr("raw_ops").attr("StatelessMultinomial")("logits"_a = logits, "num_samples"_a = 1,
                                                          "seed"_a = stream, "output_dtype"_a = int32);
}

// The seed a draw uses: the one given to this call (the collection's seeded sampling), else the
// head's own, else None for TensorFlow's global random state. Keras keeps a layer's lists in
// wrappers of its own, so the head's seed goes to TensorFlow as a plain list.
inline py::object draw_seed(py::object self, py::object call_seed) {
    if (!call_seed.is_none()) return call_seed;
    py::object own = self.attr("seed");
    return own.is_none() ? own : py::object(tensors::new_list(own));
}

}  // namespace qm::heads
