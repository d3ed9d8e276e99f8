// quillmore3.utils.voidtools: membership, position and de-duplication in which NaN equals NaN.
// The lists of possible missing values hold NaN beside None, and NaN is unequal to itself, so the
// interpreter's own `in`, `index` and `set` cannot find it.
#include "quillmore3/glue.hpp"

#include <cmath>

namespace {

const qm::Uses uses{};

// The truth of a Python object, raising what the object raises (an array's ambiguity error).
bool truth(py::handle value) {
    int result = PyObject_IsTrue(value.ptr());
    if (result < 0) throw py::error_already_set();
    return result == 1;
}

bool equals(py::handle left, py::handle right) {
    PyObject* result = PyObject_RichCompare(left.ptr(), right.ptr(), Py_EQ);
    if (result == nullptr) throw py::error_already_set();
    return truth(py::reinterpret_steal<py::object>(result));
}

// NumPy's own truth values, bound once at load: `isnan` answers a number with one of them.
PyObject* numpy_true = nullptr;
PyObject* numpy_false = nullptr;

py::object numpy_truth(bool value) {
    return py::reinterpret_borrow<py::object>(value ? numpy_true : numpy_false);
}

// Whether NumPy takes an int as a number: anything that fits 64 bits, signed or not.
bool numpy_takes_int(PyObject* raw) {
    int overflow = 0;
    PyLong_AsLongLongAndOverflow(raw, &overflow);
    if (overflow == 0) return true;
    if (overflow < 0) return false;
    PyLong_AsUnsignedLongLong(raw);
    if (!PyErr_Occurred()) return true;
    PyErr_Clear();
    return false;
}

// NumPy's answer, or False for what NumPy cannot test. Text, None, ints, booleans and floats are
// answered here without a round trip through NumPy, with the value NumPy would give.
py::object numpy_isnan(py::object value) {
    PyObject* raw = value.ptr();
    if (raw == Py_None || PyUnicode_Check(raw) || PyBytes_Check(raw)) return py::bool_(false);
    if (PyFloat_Check(raw)) return numpy_truth(std::isnan(PyFloat_AS_DOUBLE(raw)));
    if (PyBool_Check(raw) || (PyLong_CheckExact(raw) && numpy_takes_int(raw)))
        return numpy_truth(false);
    try {
        return py::module_::import("numpy").attr("isnan")(value);
    } catch (py::error_already_set& error) {
        if (error.matches(PyExc_TypeError)) return py::bool_(false);
        throw;
    }
}

bool is_nan(py::handle value) {
    return truth(numpy_isnan(py::reinterpret_borrow<py::object>(value)));
}

py::object get_index(py::object value, py::object sequence) {
    Py_ssize_t position = 0;
    bool value_tested = false, value_is_nan = false;
    for (py::handle item : sequence) {
        if (equals(value, item)) return py::int_(position);
        if (is_nan(item)) {
            if (!value_tested) {
                value_is_nan = is_nan(value);
                value_tested = true;
            }
            if (value_is_nan) return py::int_(position);
        }
        ++position;
    }
    qm::raise(PyExc_KeyError, qm::format("{} is not in {}", value, sequence));
}

py::object isin(py::object value, py::object sequence) {
    int contained = PySequence_Contains(sequence.ptr(), value.ptr());
    if (contained < 0) throw py::error_already_set();
    if (contained == 1) return py::bool_(true);
    py::object nan = numpy_isnan(value);
    if (!truth(nan)) return nan;
    for (py::handle item : sequence)
        if (is_nan(item)) return py::bool_(true);
    return py::bool_(false);
}

py::object remove_nan_duplicates(py::object values) {
    py::set seen;
    py::list kept;
    for (py::handle item : values) {
        if (truth(isin(py::reinterpret_borrow<py::object>(item), seen))) continue;
        kept.append(item);
        seen.add(item);
    }
    return py::type::handle_of(values)(kept);
}

}  // namespace

PYBIND11_MODULE(voidtools, m) {
    uses.fill(m);
    m.doc() = "Sequence functions in which NaN equals NaN.";
    py::module_ numpy = py::module_::import("numpy");
    m.attr("np") = numpy;
    numpy_true = py::object(numpy.attr("True_")).release().ptr();
    numpy_false = py::object(numpy.attr("False_")).release().ptr();
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Collection", "Sequence"}) m.attr(name) = typing.attr(name);

    qm::def_function(m, "get_index", "value, sequence", py::cpp_function(&get_index));
    qm::def_function(m, "isin", "value, sequence", py::cpp_function(&isin));
    qm::def_function(m, "isnan", "value", py::cpp_function(&numpy_isnan));
    qm::def_function(m, "remove_nan_duplicates", "values",
                     py::cpp_function(&remove_nan_duplicates));
}
