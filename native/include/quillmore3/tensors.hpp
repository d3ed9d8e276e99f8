// Small helpers for C++ bodies that compose TensorFlow operations. Bodies run while TensorFlow
// traces (Dataset.map, Keras calls), so they only build ops: never read a tensor's value here.
#pragma once

#include "quillmore3/glue.hpp"

namespace qm::tensors {

// The `tensorflow` module (the interpreter caches it after the first import).
inline py::module_ tf() { return py::module_::import("tensorflow"); }

// `tf.keras`, the Keras every class of the package builds on.
inline py::object keras() { return tf().attr("keras"); }

// `tf.as_dtype(d)`: accepts a dtype object or its name ("int32").
inline py::object as_dtype(py::handle dtype) { return tf().attr("as_dtype")(dtype); }

inline bool is_integer_dtype(py::handle dtype) {
    return as_dtype(dtype).attr("is_integer").cast<bool>();
}

inline py::object cast(py::handle x, py::handle dtype) { return tf().attr("cast")(x, dtype); }

// Floor division and floor remainder by a Python integer, in the tensor's own dtype.
inline py::object floordiv(py::handle x, long long divisor) {
    return tf().attr("math").attr("floordiv")(x, py::int_(divisor));
}
inline py::object floormod(py::handle x, long long divisor) {
    return tf().attr("math").attr("floormod")(x, py::int_(divisor));
}

// Number of rows of a tensor, read when the graph runs.
inline py::object num_rows(py::handle x) {
    return tf().attr("shape")(x)[py::int_(0)];
}

// A new plain list of a sequence's items. Keras wraps the lists a layer holds in list subclasses
// whose items live elsewhere, so `py::list(wrapper)` would borrow an empty list.
inline py::list new_list(py::handle sequence) {
    PyObject* items = PySequence_List(sequence.ptr());
    if (!items) throw py::error_already_set();
    return py::reinterpret_steal<py::list>(items);
}

// Writes every entry of `source` into `target`, in `source`'s order.
inline void update(py::dict target, py::handle source) {
    for (auto item : py::dict(py::reinterpret_borrow<py::object>(source))) target[item.first] = item.second;
}

}  // namespace qm::tensors
