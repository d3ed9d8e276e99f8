// Pieces shared by the composite network layers (quillmore3.layer.common and the engine): the
// Keras namespace, seeded kernel initialisers, and building and applying a chain of sub-layers.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"
#include "quillmore3/seeds.hpp"
#include "quillmore3/tensors.hpp"

#include <initializer_list>
#include <utility>

namespace qm::layer_parts {

using tensors::keras;
inline py::object keras_layer(const char* name) { return keras().attr("layers").attr(name); }

using seeds::fresh_seed;

// A Glorot-normal kernel initialiser seeded by one fresh seed.
inline py::object seeded_glorot_normal() {
    return keras().attr("initializers").attr("GlorotNormal")("seed"_a = fresh_seed());
}

// Builds `layer` on `shape` and returns its output shape. The build runs inside the layer's own
// name scope, as it would had Keras built the layer on its first call, so every weight of a
// composite carries a distinct name (HDF5 weight files refuse repeated names).
inline py::object build_sublayer(py::handle layer, py::object shape) {
    within(tensors::tf().attr("name_scope")(layer.attr("name")),
           [&] { layer.attr("build")("input_shape"_a = shape); });
    return layer.attr("compute_output_shape")("input_shape"_a = shape);
}

// Builds each layer of a chain on the output shape of the one before it; returns the last shape.
inline py::object build_chain(py::handle layers, py::object shape) {
    for (py::handle layer : layers) shape = build_sublayer(layer, shape);
    return shape;
}

// True when a composite's `call` was given `training=True`: Keras hands the enclosing call's
// training mode to every layer whose `call` takes keywords.
inline bool training_call(const py::kwargs& kwargs) {
    if (!kwargs.contains("training")) return false;
    py::object training = kwargs["training"];
    return PyBool_Check(training.ptr()) && training.ptr() == Py_True;
}

// A plain `BatchNormalization` over the last axis of a batch of rows, the only kind the
// composites make.
inline bool is_plain_batch_norm(py::handle layer) {
    if (!py::isinstance(layer, keras_layer("BatchNormalization"))) return false;
    py::list axis = tensors::new_list(layer.attr("axis"));
    return py::len(axis) == 1 && py::bool_(layer.attr("center")) && py::bool_(layer.attr("scale")) &&
           !py::bool_(layer.attr("renorm")) && layer.attr("virtual_batch_size").is_none() &&
           layer.attr("adjustment").is_none() && !py::bool_(layer.attr("synchronized")) &&
           py::bool_(layer.attr("built")) &&
           py::int_(layer.attr("moving_mean").attr("shape").attr("rank")).cast<long>() == 1;
}

// A batch normalisation layer in training mode on rows `x` (batch, features), computed by the
// fused kernel: the rows viewed as a batch of 1x1 images, normalised by the batch mean and the
// (biased) batch variance, then the layer's moving averages moved towards them with its momentum,
// as the layer itself does. One kernel forward and one backward instead of some twenty small
// operations in a chain.
inline py::object batch_norm_training(py::handle layer, py::object x) {
    py::module_ t = tensors::tf();
    py::object dtype = layer.attr("compute_dtype");
    x = t.attr("cast")(x, dtype);
    py::object shape = t.attr("shape")(x);
    py::object images = t.attr("reshape")(x, py::make_tuple(-1, 1, 1, x.attr("shape")[py::int_(-1)]));
    py::tuple normed = t.attr("compat").attr("v1").attr("nn").attr("fused_batch_norm")(
        images, layer.attr("gamma"), layer.attr("beta"), "epsilon"_a = layer.attr("epsilon"),
        "is_training"_a = true, "data_format"_a = "NHWC");
    // The kernel's variance carries Bessel's correction; the layer's statistics do not.
    py::object rows = t.attr("cast")(shape[py::int_(0)], dtype);
    py::object variance = py::object(normed[2]) * ((rows - py::float_(1.0)) / rows);
    py::object decay = t.attr("cast")(py::float_(1.0) - layer.attr("momentum"), dtype);
    for (auto [statistic, value] : {std::pair<const char*, py::object>{"moving_mean", py::object(normed[1])},
                                    std::pair<const char*, py::object>{"moving_variance", variance}}) {
        py::object moving = layer.attr(statistic);
        moving.attr("assign_sub")((moving - value) * decay);
    }
    return t.attr("reshape")(normed[0], shape);
}

// One layer of a chain: batch normalisation in training mode by the fused kernel, every other
// layer (and batch normalisation at inference) by its own call.
inline py::object apply_layer(py::handle layer, py::object x, bool training) {
    if (training && is_plain_batch_norm(layer)) return batch_norm_training(layer, x);
    return layer(x);
}

// The chain applied to `x`, each layer called with the running tensor alone: batch normalisation
// and dropout take their training mode from the Keras call context of the enclosing call.
inline py::object apply_chain(py::handle layers, py::object x, bool training = false) {
    for (py::handle layer : layers) x = apply_layer(layer, x, training);
    return x;
}

// A composite's `build` builds its sub-layers itself; marking it built keeps Keras from building
// it a second time when it is first called.
inline void mark_built(py::object self) { self.attr("built") = true; }

// `shape` with its last axis replaced by `width`.
inline py::object with_last_axis(py::object shape, py::object width) {
    py::object full = tensors::tf().attr("TensorShape")(shape);
    py::list dims = full.attr("as_list")();
    dims[py::len(dims) - 1] = width;
    return tensors::tf().attr("TensorShape")(dims);
}

// `config` extended by the named settings of `self`, one key per setting, in the order given.
inline py::dict with_settings(py::dict config, py::handle self,
                              std::initializer_list<const char*> keys) {
    for (const char* key : keys) config[key] = self.attr(key);
    return config;
}

// A plain copy of a list that Keras holds in its own wrapper, for configurations; other values
// are returned as they are.
inline py::object plain(py::handle value) {
    if (PyList_Check(value.ptr())) return tensors::new_list(value);
    return py::reinterpret_borrow<py::object>(value);
}

}  // namespace qm::layer_parts
