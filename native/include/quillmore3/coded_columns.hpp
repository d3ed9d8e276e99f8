// The Python side of column coding that the pandas and the Spark interface share: their type
// tables' lists of possible missing values and replacements, the codes of a list, the code of a
// single cell, the companion's code arrays, and putting generated missing values back. The loops
// themselves are in column_coding.hpp.
#pragma once

#include "quillmore3/column_coding.hpp"
#include "quillmore3/glue.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <vector>

namespace qm {

// Whether a value is a NaN of any floating type. Python's own scalars are answered here; others
// (NumPy's float32 and float16, exotic scalars) by the system's NaN-aware test.
inline bool is_nan_value(py::handle value) {
    PyObject* raw = value.ptr();
    if (PyFloat_Check(raw)) return std::isnan(PyFloat_AS_DOUBLE(raw));
    if (raw == Py_None || PyUnicode_Check(raw) || PyBytes_Check(raw) || PyLong_Check(raw))
        return false;
    static PyObject* isnan = used("isnan").release().ptr();
    return py::bool_(py::handle(isnan)(value)).cast<bool>();
}

// The list of possible missing values of a row of a type table, in code order.
inline py::list possible_missing_values(coding::MissingOrder order) {
    py::object nan = py::module_::import("numpy").attr("nan");
    switch (order) {
        case coding::MissingOrder::nan_none: return py::list(py::make_tuple(nan, py::none()));
        case coding::MissingOrder::none_nan: return py::list(py::make_tuple(py::none(), nan));
        case coding::MissingOrder::none: break;
    }
    return py::list(py::make_tuple(py::none()));
}

// The value a missing cell of a row of a type table holds in the stream.
inline py::object replacement_value(coding::Replacement replacement) {
    switch (replacement) {
        case coding::Replacement::zero: return py::int_(0);
        case coding::Replacement::zero_float: return py::float_(0.0);
        case coding::Replacement::text: return py::str("\xEF\xBF\xBD");  // U+FFFD
        case coding::Replacement::false_: break;
    }
    return py::bool_(false);
}

// The codes of None and NaN in a list of possible missing values.
inline coding::MissingCodes missing_codes_of(py::handle possible) {
    std::vector<coding::MissingKind> kinds;
    for (py::handle value : possible)
        kinds.push_back(value.is_none()     ? coding::MissingKind::none
                        : is_nan_value(value) ? coding::MissingKind::nan
                                              : coding::MissingKind::other);
    return coding::missing_codes(kinds);
}

// The code of a cell that is None or a NaN of any floating type under the list's codes; 0 for
// any other cell, which only a list with other values must look at again.
inline int32_t none_or_nan_code(PyObject* cell, const coding::MissingCodes& codes) {
    if (cell == Py_None) return codes.none;
    // Only a list that holds a NaN needs the NaN test, which is slow for cells of other types.
    return codes.nan != 0 && is_nan_value(cell) ? codes.nan : 0;
}

// The companion's codes of a block of `count` cells, and where to write them: None and nowhere
// for a column without a companion.
struct BlockCodes {
    py::object array = py::none();
    int32_t* out = nullptr;
};

inline BlockCodes block_codes(Py_ssize_t count, bool with_codes) {
    BlockCodes codes;
    if (!with_codes) return codes;
    py::array_t<int32_t> array(count);
    codes.out = array.mutable_data();
    codes.array = array;
    return codes;
}

// Generated values with their missing values put back: a cell whose companion's code is one of
// the list's takes that missing value, any other keeps its generated value; as long as the
// shorter of the two. Integer codes are read from their buffer; anything else takes the base
// class's checked path, which names what it refuses.
inline py::object put_back_missing_values(py::object values, py::object codes,
                                          py::object possible) {
    py::object numpy = py::module_::import("numpy");
    bool integer_codes = py::isinstance(codes, numpy.attr("ndarray")) &&
                         codes.attr("ndim").cast<int>() == 1 &&
                         py::str(codes.attr("dtype").attr("kind")).cast<std::string>().find_first_of(
                             "iu") != std::string::npos;
    if (!integer_codes || !PyList_CheckExact(values.ptr()) || !PyList_CheckExact(possible.ptr())) {
        py::object listed = py::isinstance(codes, numpy.attr("ndarray")) ? codes.attr("tolist")()
                                                                         : codes;
        return used("Tablefeed")
            .attr("impute_missing_values")("values"_a = values, "missing_value_reprs"_a = listed,
                                           "possible_missing_values"_a = possible);
    }
    py::array_t<int64_t, py::array::c_style | py::array::forcecast> code_array(codes);
    py::list generated(values), candidates(possible);
    size_t count = std::min(py::len(generated), static_cast<size_t>(code_array.size()));
    const int64_t* code = code_array.data();
    py::list restored(count);
    for (size_t i = 0; i < count; ++i) {
        int64_t index = coding::missing_index(code[i], py::len(candidates));
        restored[i] = index < 0 ? generated[i] : candidates[index];
    }
    return restored;
}

}  // namespace qm
