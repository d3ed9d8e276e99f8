// Which NumPy number type keeps every one of a set of values exactly, for the ways out that
// refusals of object columns name: a way out that rounds 2.5 to 2, or fails on text, is none.
#pragma once

#include "quillmore3/glue.hpp"

#include <cstdint>
#include <string>

namespace qm::value_hints {

inline bool is_flag(py::handle value) {
    return PyBool_Check(value.ptr()) || py::isinstance(value, import_from("numpy", "bool_"));
}

inline bool is_whole(py::handle value) {
    return !is_flag(value) &&
           (PyLong_Check(value.ptr()) || py::isinstance(value, import_from("numpy", "integer")));
}

inline bool is_real(py::handle value) {
    return PyFloat_Check(value.ptr()) || py::isinstance(value, import_from("numpy", "floating"));
}

// Whether a whole number lies within int64.
inline bool fits_int64(py::handle value) {
    py::int_ whole(py::reinterpret_borrow<py::object>(value));
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(whole.ptr(), &overflow);
    if (PyErr_Occurred()) throw py::error_already_set();
    return overflow == 0;
}

// Whether a whole number or a float of any width is a double exactly (2**53 + 1 is not, nor is a
// long double that carries more digits).
inline bool exact_double(py::handle value) {
    py::object number = py::reinterpret_borrow<py::object>(value);
    if (is_whole(value)) number = py::int_(number);
    double as_double = PyFloat_AsDouble(number.ptr());
    if (as_double == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();  // beyond the double range
        return false;
    }
    if (PyFloat_Check(number.ptr())) return true;
    int same = PyObject_RichCompareBool(number.ptr(), py::float_(as_double).ptr(), Py_EQ);
    if (same < 0) throw py::error_already_set();
    return same == 1;
}

// The NumPy dtype that holds every present value exactly ("bool", "int64" or "float64"), or ""
// when only text does: values that are not all numbers, booleans beside numbers, whole numbers
// beyond int64 that no double spells. `missing`: the column has missing cells, which only a
// float64 column holds (as NaN).
inline std::string exact_number_dtype(py::handle values, bool missing) {
    bool flags = false, wholes = false, reals = false, beyond_int64 = false;
    for (py::handle value : values) {
        if (is_flag(value))
            flags = true;
        else if (is_whole(value))
            wholes = true, beyond_int64 = beyond_int64 || !fits_int64(value);
        else if (is_real(value))
            reals = true;
        else
            return "";
    }
    if (flags) return wholes || reals ? "" : missing ? "float64" : "bool";
    if (!wholes && !reals) return "";
    if (!reals && !missing && !beyond_int64) return "int64";
    for (py::handle value : values)
        if (!exact_double(value)) return "";
    return "float64";
}

}  // namespace qm::value_hints
