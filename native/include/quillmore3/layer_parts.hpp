// Pieces shared by the composite network layers (quillmore3.layer.common and the engine): the
// Keras namespace, seeded kernel initialisers, and building and applying a chain of sub-layers.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"
#include "quillmore3/seeds.hpp"
#include "quillmore3/tensors.hpp"

#include <initializer_list>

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

// The chain applied to `x`, each layer called with the running tensor alone: batch normalisation
// and dropout take their training mode from the Keras call context of the enclosing call.
inline py::object apply_chain(py::handle layers, py::object x) {
    for (py::handle layer : layers) x = layer(x);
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
