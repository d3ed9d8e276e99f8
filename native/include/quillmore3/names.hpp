// Names derived from column names: Keras layer and scope names, and the missing-value
// companion's.
#pragma once

#include "quillmore3/glue.hpp"

#include <cstdio>
#include <string>

namespace qm {

inline bool is_plain_name_char(Py_UCS4 c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Layer and scope names must satisfy TensorFlow's scope-name rules, which column names need not
// (spaces, dots, commas, letters outside ASCII). Every other character becomes "-<hex>-"; "-"
// itself is escaped too, so distinct column names keep distinct layer names. Dictionary keys and
// `Input` names stay the column names; only Keras layer names go through here.
inline std::string layer_safe_name(const py::str& text) {
    std::string out;
    PyObject* s = text.ptr();
    Py_ssize_t length = PyUnicode_GET_LENGTH(s);
    for (Py_ssize_t i = 0; i < length; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(s, i);
        if (is_plain_name_char(c)) {
            out.push_back(static_cast<char>(c));
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "-%x-", static_cast<unsigned>(c));
            out += escaped;
        }
    }
    return out;
}

// The Keras name of a layer made for one column: the column's safe name followed by `suffix`.
// A scope at the top of a graph must begin with a letter, a digit or "."; a safe name that begins
// with "_" or "-" (a column such as "_id", or one whose first character was escaped) gets a
// leading ".", which no safe name holds, so distinct columns keep distinct layer names.
inline std::string column_layer_name(const py::str& column, const char* suffix) {
    std::string name = layer_safe_name(column);
    if (!name.empty() && (name[0] == '_' || name[0] == '-')) name.insert(0, ".");
    return name + suffix;
}

// The name of the meta's missing-value companion column, or None when the column has none.
inline py::object companion_name(py::handle meta) {
    py::object gap = meta.attr("gapprofile");
    return gap.is_none() ? py::object(py::none()) : py::object(gap.attr("name"));
}

}  // namespace qm
