// Argument checks shared by the model layer and the data interfaces.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

#include <initializer_list>
#include <utility>

namespace qm {

// Each value must be exactly an int; the TypeError names the first that is not.
inline void require_ints(std::initializer_list<std::pair<py::handle, const char*>> arguments) {
    for (const auto& [value, name] : arguments) require_int(value, name);
}

// A training setting that counts something (rows of a batch, epochs, steps, workers) must be at
// least 1. Compared as Python ints, so a value of any size gets this message, not a cast error.
inline void require_positive(py::handle value, const char* argument) {
    require_int(value, argument);
    if (py::reinterpret_borrow<py::object>(value) < py::int_(1))
        raise_value_error(format("`{}` must be a positive integer; got {}", argument, value));
}

// The most rows one sample may ask for: TensorFlow and the dataframes index rows with 32-bit
// dimensions in places, and no machine holds more rows of a table in memory at once.
inline constexpr long long kMaxSampleRows = 2147483647LL;

// The fewest rows of a batch one worker may train on when training is spread over several:
// every batch is split evenly between the workers.
inline constexpr long long kMinBatchPerWorker = 8;

// The most bytes one batch of encoded features may take (4 bytes a feature): TensorFlow cannot
// pass a larger tensor between its ops in one message, nor would most machines hold it.
inline constexpr long long kMaxBatchBytes = 1LL << 31;

// A number of rows to sample: exactly an int, from 0 to kMaxSampleRows. Every model and the
// synthesizer refuse other counts alike, before TensorFlow sees them.
inline void require_count(py::handle value, const char* argument) {
    require_int(value, argument);
    py::object count = py::reinterpret_borrow<py::object>(value);
    if (count < py::int_(0) || count > py::int_(kMaxSampleRows))
        raise_value_error(format("{} must be a number of rows to sample, not {} (a count from 0 "
                                 "to {})",
                                 argument, value, kMaxSampleRows));
}

// Training callbacks: None or a list of Keras callbacks. An item of another kind is named by
// its position and type before training starts, not when Keras first calls it.
inline void require_callbacks(py::handle callbacks) {
    require_type_or_none(callbacks, list_type(), "callbacks");
    if (callbacks.is_none()) return;
    py::object Callback = tensors::keras().attr("callbacks").attr("Callback");
    Py_ssize_t index = 0;
    for (py::handle item : callbacks) {
        if (!py::isinstance(item, Callback))
            raise_type_error(format("callbacks[{}] must be a Keras Callback; got {} of type {}",
                                    index, py::repr(item), type_name(item)));
        ++index;
    }
}

// Every column a model override names (a key is one column name or a tuple of them) must be one
// of `columns`; the KeyError names the key, the column and the table's columns.
inline void require_override_columns(py::handle genrules, py::handle columns) {
    if (genrules.is_none()) return;
    py::list known(py::reinterpret_borrow<py::object>(columns));
    for (py::handle key : genrules) {
        py::object k = py::reinterpret_borrow<py::object>(key);
        py::tuple names = py::isinstance<py::str>(k) ? py::make_tuple(k) : py::tuple(k);
        for (py::handle name : names)
            if (!known.contains(name))
                raise(PyExc_KeyError,
                      format("genrules key {!r} names the column {!r}, which the table lacks; "
                             "its columns are {}",
                             key, name, known));
    }
}

// A frame with more than one column of a name: the ValueError names the repeats and how to
// rename them, which differs by the kind of frame (`way_out` follows "first").
[[noreturn]] inline void refuse_repeated_columns(py::handle repeated, const std::string& way_out) {
    py::module_ builtins = py::module_::import("builtins");
    raise_value_error(format(
        "The frame has more than one column named {}; each column needs a name of its own. "
        "Rename or drop the repeats first{}",
        py::str(", ").attr("join")(builtins.attr("map")(builtins.attr("repr"), repeated)), way_out));
}

}  // namespace qm
