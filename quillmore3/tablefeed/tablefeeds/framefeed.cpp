// quillmore3.tablefeed.tablefeeds.framefeed: the data interface over a pandas dataframe held in
// memory. Column statistics are whole-column pandas operations or C++ loops over the column's
// NumPy buffer; the row stream walks the column buffers in C++, a block of rows at a time, and
// TensorFlow splits the blocks into rows.
#include "quillmore3/blockrows.hpp"
#include "quillmore3/checks.hpp"
#include "quillmore3/coded_columns.hpp"
#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"
#include "quillmore3/value_hints.hpp"
#include "quillmore3/value_range.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <optional>

namespace {

const qm::Uses uses{
    {"quillmore3", {"Fieldkind"}},
    {"quillmore3.tablefeed.tablefeed", {"Tablefeed"}},
    {"quillmore3.utils.voidtools", {"isnan"}},
};

namespace coding = qm::coding;

qm::ClassRef Tablefeed;

// Rows per block handed to TensorFlow: large enough that the per-block interpreter work vanishes
// beside the copy, small enough that a pass never holds more than a sliver of the table twice.
constexpr Py_ssize_t kBlockRows = 16384;
constexpr int64_t kNaT = coding::kNaT;

py::object np() { return py::module_::import("numpy"); }
py::object pd() { return py::module_::import("pandas"); }

// ---------------------------------------------------------------------------------------------
// One column prepared for coding: its buffer, its layout and how its cells map to codes

enum class Layout { numeric, float32, float64, instants, objects };

struct MissingRule {
    py::list possible;           // the storage type's possible missing values, in code order
    coding::MissingCodes codes;  // with `others`, a cell that is neither None nor NaN is looked up
};

struct Column {
    py::str name;                       // the row key, str of the frame's label
    py::object companion = py::none();  // the Gapprofile's name, or None
    Layout layout = Layout::objects;
    bool text = false;                  // streamed as tf.string: kept cells must be text
    py::array data;                     // C-contiguous; int64 nanoseconds for instants
    MissingRule rule;
    py::object replacement = py::none();
    double float_replacement = 0.0;
};

Layout layout_of(py::handle dtype) {
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    if (kind == "f") {
        int size = dtype.attr("itemsize").cast<int>();
        if (size == 4) return Layout::float32;
        if (size == 8) return Layout::float64;
        return Layout::objects;
    }
    if (kind == "M") return dtype.equal(np().attr("dtype")("<M8[ns]")) ? Layout::instants
                                                                        : Layout::objects;
    if (kind == "i" || kind == "u" || kind == "b") return Layout::numeric;
    return Layout::objects;
}

// The column's cells as a C-contiguous array in the buffer type its layout walks.
void load_buffer(Column& column, py::object series) {
    py::object values = series.attr("to_numpy")();
    if (column.layout == Layout::instants)
        values = values.attr("view")("int64");
    else if (column.layout == Layout::objects)
        values = values.attr("astype")(np().attr("object_"), "copy"_a = false);
    column.data = np().attr("ascontiguousarray")(values);
}

Column prepare_column(py::object series, py::object label, py::object dtype,
                      std::optional<py::list> possible) {
    Column column;
    column.name = py::str(label);
    column.layout = layout_of(dtype);
    std::string kind = py::str(dtype.attr("kind")).cast<std::string>();
    column.text = kind == "O" || kind == "U" || kind == "S";
    if (possible) {
        column.rule = {*possible, qm::missing_codes_of(*possible)};
        if (column.rule.codes.others) column.layout = Layout::objects;
    }
    load_buffer(column, series);
    return column;
}

std::string text_message(const Column& column, py::handle value) {
    return qm::format("Column {!r} holds {!r} of type {}, but a text column streams only text",
                      column.name, value, qm::type_name(value));
}

// The code of one object cell under the column's rule.
int32_t object_code(const Column& column, PyObject* cell) {
    int32_t code = qm::none_or_nan_code(cell, column.rule.codes);
    if (code != 0 || !column.rule.codes.others) return code;
    return Tablefeed.obj()
        .attr("_get_missing_value_repr")(column.rule.possible, py::handle(cell))
        .cast<int32_t>();
}

template <typename T>
py::object code_float_block(const Column& column, Py_ssize_t start, Py_ssize_t count,
                            int32_t* code_out) {
    py::array_t<T> values(count);
    const T* cells = static_cast<const T*>(column.data.data());
    T* out = values.mutable_data();
    {
        py::gil_scoped_release released;
        coding::code_fixed<T>(cells, nullptr, start, count, column.rule.codes,
                              static_cast<T>(column.float_replacement), out, code_out);
    }
    return values;
}

// Values and, when `with_codes`, codes of rows [start, stop) of a column. With codes, missing
// cells hold the replacement; without, every cell keeps its value.
std::pair<py::object, py::object> code_block(const Column& column, Py_ssize_t start,
                                             Py_ssize_t stop, bool with_codes,
                                             bool check_text) {
    Py_ssize_t count = stop - start;
    auto [codes, code_out] = qm::block_codes(count, with_codes);
    switch (column.layout) {
        case Layout::numeric: {
            if (code_out) std::fill(code_out, code_out + count, 0);
            return {column.data[py::slice(start, stop, 1)], codes};
        }
        case Layout::float32:
            if (!with_codes) return {column.data[py::slice(start, stop, 1)], codes};
            return {code_float_block<float>(column, start, count, code_out), codes};
        case Layout::float64:
            if (!with_codes) return {column.data[py::slice(start, stop, 1)], codes};
            return {code_float_block<double>(column, start, count, code_out), codes};
        case Layout::instants: {
            py::array_t<double> values(count);
            const int64_t* cells = static_cast<const int64_t*>(column.data.data());
            double* out = values.mutable_data();
            {
                py::gil_scoped_release released;
                coding::code_instants(cells, start, count, column.rule.codes,
                                      column.float_replacement, out, code_out);
            }
            return {values, codes};
        }
        case Layout::objects: {
            PyObject* const* cells = static_cast<PyObject* const*>(column.data.data()) + start;
            if (!with_codes) {
                // Every cell is kept: only a text column's cells need a look.
                for (Py_ssize_t i = 0; check_text && i < count; ++i)
                    if (!PyUnicode_Check(cells[i]) && !PyBytes_Check(cells[i]))
                        qm::raise_type_error(text_message(column, cells[i]));
                return {column.data[py::slice(start, stop, 1)], codes};
            }
            py::array values = np().attr("empty")(count, "dtype"_a = np().attr("object_"));
            PyObject** out = static_cast<PyObject**>(values.mutable_data());
            for (Py_ssize_t i = 0; i < count; ++i) {
                PyObject* cell = cells[i];
                int32_t code = object_code(column, cell);
                PyObject* kept = code != 0 ? column.replacement.ptr() : cell;
                if (check_text && kept == cell && !PyUnicode_Check(cell) && !PyBytes_Check(cell))
                    qm::raise_type_error(text_message(column, cell));
                Py_INCREF(kept);
                Py_XSETREF(out[i], kept);
                code_out[i] = code;
            }
            return {values, codes};
        }
    }
    return {py::none(), py::none()};
}

// ---------------------------------------------------------------------------------------------
// Row stream

// Blocks of rows of a frame as dictionaries of one-dimensional arrays, keyed like the row
// signature. The frame is read when the first block is asked for.
class BlockStream {
public:
    BlockStream(py::object framefeed, py::object profileset, Py_ssize_t block_rows)
        : framefeed_(std::move(framefeed)), profileset_(std::move(profileset)),
          block_rows_(block_rows) {}

    py::object next() {
        if (!ranges_) prepare();
        int64_t start = 0, stop = 0;
        if (!ranges_->next(start, stop)) throw py::stop_iteration();
        py::dict block;
        for (const Column& column : columns_) {
            bool with_codes = !column.companion.is_none();
            auto [values, codes] = code_block(column, start, stop, with_codes, column.text);
            block[column.name] = values;
            if (with_codes) block[column.companion] = codes;
        }
        return block;
    }

private:
    void prepare() {
        py::object frame = framefeed_.attr("_df_raw");
        py::dict schema = framefeed_.attr("_schema_raw");
        py::object missing_values = framefeed_.attr("_missing_values_type_map");
        py::object replacements = framefeed_.attr("_missing_value_type_replacement");
        py::list labels(frame.attr("columns"));
        py::list dtypes(schema.attr("values")());
        for (size_t i = 0; i < py::len(labels); ++i) {
            py::object label = labels[i], dtype = dtypes[i];
            py::object gapprofile = profileset_[label].attr("gapprofile");
            std::optional<py::list> possible;
            py::object replacement = py::none();
            if (!gapprofile.is_none()) {
                possible = py::list(missing_values[dtype]);
                replacement = replacements[dtype];
            }
            Column column = prepare_column(frame[label], label, dtype, possible);
            if (!gapprofile.is_none()) {
                column.companion = gapprofile.attr("name");
                column.replacement = replacement;
                if (column.layout != Layout::objects && column.layout != Layout::numeric)
                    column.float_replacement = replacement.cast<double>();
            }
            columns_.push_back(std::move(column));
        }
        ranges_.emplace(static_cast<int64_t>(py::len(frame)), block_rows_);
    }

    py::object framefeed_, profileset_;
    Py_ssize_t block_rows_;
    std::vector<Column> columns_;
    std::optional<coding::BlockRanges> ranges_;  // set once the frame is read
};

// The same stream one row dictionary at a time, with built-in values.
class RowStream {
public:
    RowStream(py::object framefeed, py::object profileset)
        : blocks_(std::move(framefeed), std::move(profileset), kBlockRows) {}

    py::object next() {
        size_t row = cursor_.next([this] { return load_block(); });
        py::dict result;
        for (size_t i = 0; i < keys_.size(); ++i)
            result[keys_[i]] = lists_[i][row];
        return result;
    }

private:
    size_t load_block() {
        py::dict block = blocks_.next();  // ends the stream with StopIteration
        keys_.clear();
        lists_.clear();
        for (auto [key, values] : block) {
            keys_.push_back(py::reinterpret_borrow<py::object>(key));
            lists_.push_back(values.attr("tolist")());
        }
        return lists_.empty() ? 0 : py::len(lists_.front());
    }

    BlockStream blocks_;
    coding::RowCursor cursor_;
    std::vector<py::object> keys_;
    std::vector<py::list> lists_;
};

py::object generate_data(py::object self, py::object profileset) {
    return py::cast(RowStream(self, profileset));
}

py::object column_blocks(py::object framefeed, py::object profileset) {
    return py::cast(BlockStream(framefeed, profileset, kBlockRows));
}

py::object get_tf_dataset(py::object self, py::object profileset) {
    py::object blocks = qm::import_from("functools", "partial")(
        qm::this_module().attr("_column_blocks"), self, "profileset"_a = profileset);
    return qm::block_row_dataset(self, profileset, blocks);
}

// ---------------------------------------------------------------------------------------------
// Statistics

py::object column_of(py::object self, py::object col) {
    qm::require_str(col, "col");
    return self.attr("_df_raw")[col];
}

// ---------------------------------------------------------------------------------------------
// Cells of object columns
//
// An object column is read as text with None or NaN in its missing cells. Cells that cannot be
// read so are refused where a statistic first meets them, naming the column and the cell's type:
// pandas's own missing markers (they count as missing, but no missing-value code stands for
// them), unhashable cells (lists, dictionaries), bytes (streamed as text, they would come back
// decoded, or fail to decode, never as the bytes they were) and text with a lone surrogate (no
// UTF-8 spells it). Each refusal names one line of pandas that mends the whole column.

bool has_lone_surrogate(PyObject* text) {
    if (PyUnicode_MAX_CHAR_VALUE(text) < 0xD800) return false;
    int kind = PyUnicode_KIND(text);
    const void* data = PyUnicode_DATA(text);
    for (Py_ssize_t i = 0, n = PyUnicode_GET_LENGTH(text); i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ(kind, data, i);
        if (c >= 0xD800 && c <= 0xDFFF) return true;
    }
    return false;
}

// What an object column holds, read cell by cell for the way out of a refusal.
struct ObjectContents {
    bool text = false, surrogates = false, bytes = false, non_utf8 = false;
    bool markers = false, missing = false, others = false;
    py::list numbers;  // numbers and booleans, for the number type that keeps them
};

bool is_missing_marker(PyObject* cell) {
    py::object missing = pd().attr("isna")(py::handle(cell));
    return (PyBool_Check(missing.ptr()) || py::isinstance(missing, np().attr("bool_"))) &&
           missing.cast<bool>();
}

ObjectContents object_contents(py::object series) {
    py::array cells_array = np().attr("ascontiguousarray")(
        series.attr("to_numpy")("dtype"_a = np().attr("object_")));
    PyObject* const* cells = static_cast<PyObject* const*>(cells_array.data());
    ObjectContents contents;
    py::object number = np().attr("number"), flag = np().attr("bool_");
    for (Py_ssize_t i = 0, n = cells_array.size(); i < n; ++i) {
        PyObject* cell = cells[i];
        if (cell == Py_None) {
            contents.missing = true;
        } else if (PyUnicode_Check(cell)) {
            contents.text = true;
            if (has_lone_surrogate(cell)) contents.surrogates = true;
        } else if (PyBytes_Check(cell)) {
            contents.bytes = true;
            PyObject* decoded = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(cell), PyBytes_GET_SIZE(cell),
                                                     "strict");
            if (decoded == nullptr) {
                PyErr_Clear();
                contents.non_utf8 = true;
            }
            Py_XDECREF(decoded);
        } else if (PyFloat_Check(cell) && std::isnan(PyFloat_AS_DOUBLE(cell))) {
            contents.missing = true;
        } else if (PyObject_Hash(cell) == -1) {
            PyErr_Clear();
            contents.others = true;
        } else if (is_missing_marker(cell)) {
            contents.missing = true;
            if (!py::isinstance(py::handle(cell), np().attr("floating"))) contents.markers = true;
        } else if (PyLong_Check(cell) || PyFloat_Check(cell) ||
                   py::isinstance(py::handle(cell), number) ||
                   py::isinstance(py::handle(cell), flag)) {
            contents.numbers.append(py::handle(cell));
        } else {
            contents.others = true;
        }
    }
    return contents;
}

// One line of pandas that turns an object column into one that profiling reads, every present
// value kept as written (or, for bytes that are not UTF-8, as their hex digits): pandas's missing
// markers become None, bytes are decoded, numbers alone go to the number type that holds them all
// exactly, and whatever else the column mixes becomes its text.
std::string object_column_chain(py::handle col, py::object series) {
    ObjectContents contents = object_contents(series);
    std::string column = qm::format("df[{!r}]", col);
    std::string chain = contents.markers ? qm::format(".where({}.notna(), None)", column) : "";
    bool numbers = py::len(contents.numbers) > 0;
    bool mixed = contents.others || (contents.text && numbers);
    if (contents.bytes) {
        if (!contents.text && !contents.others && !numbers)
            chain += contents.non_utf8 ? ".map(bytes.hex, na_action='ignore')" : ".str.decode('utf-8')";
        else
            chain += qm::format(".map(lambda v: {} if isinstance(v, bytes) else {}, "
                                "na_action='ignore')",
                                contents.non_utf8 ? "v.hex()" : "v.decode('utf-8')",
                                contents.others || numbers ? "str(v)" : "v");
    } else if (contents.surrogates) {
        // No UTF-8 spells a lone surrogate: it is kept as its escape, so values stay apart.
        chain += qm::format(".map(lambda v: {}.encode('utf-8', 'backslashreplace').decode('utf-8'), "
                            "na_action='ignore')",
                            mixed ? "str(v)" : "v");
    } else if (!contents.text && !contents.others && numbers) {
        std::string target = qm::value_hints::exact_number_dtype(contents.numbers, contents.missing);
        chain += target.empty() ? ".map(str, na_action='ignore')" : qm::format(".astype({!r})", target);
    } else if (mixed) {
        chain += ".map(str, na_action='ignore')";
    }
    return chain;
}

std::string object_column_hint(py::handle col, py::object series) {
    std::string chain = object_column_chain(col, series);
    if (chain.empty()) chain = ".map(str, na_action='ignore')";
    return qm::format("df[{0!r}] = df[{0!r}]{1}", col, chain);
}

[[noreturn]] void refuse_cell(py::handle col, py::object series, py::handle cell,
                              const std::string& what) {
    qm::raise_type_error(qm::format(
        "Column {!r} holds {!r} of type {}, {}; an object column is read as text, with None or "
        "NaN in its missing cells. Convert the column before profiling it, e.g. {}",
        col, cell, qm::type_name(cell), what, object_column_hint(col, series)));
}

// A cell that is neither text, bytes, a number nor None: a missing cell when it is a NumPy
// floating NaN (as in the categories), refused when it is another of pandas's missing markers
// or cannot be hashed. Returns whether the cell is missing.
bool exotic_cell_is_missing(py::handle col, py::object series, PyObject* cell) {
    if (PyObject_Hash(cell) == -1) {
        PyErr_Clear();
        refuse_cell(col, series, cell, "which cannot be a category (it is unhashable)");
    }
    if (!is_missing_marker(cell)) return false;
    if (py::isinstance(py::handle(cell), np().attr("floating"))) return true;
    refuse_cell(col, series, cell, "a missing marker that no missing-value code stands for");
}

// The present values of an object column in order of first appearance, with their counts,
// compared as Python compares them (pandas's own unique-value routine cuts text at a NUL
// character, merging values that differ after it). Every cell is checked on the way.
struct ObjectCensus {
    py::list values;
    std::vector<Py_ssize_t> counts;
    Py_ssize_t present = 0;
};

ObjectCensus object_census(py::handle col, py::object series, bool count) {
    py::array cells_array = np().attr("ascontiguousarray")(
        series.attr("to_numpy")("dtype"_a = np().attr("object_")));
    PyObject* const* cells = static_cast<PyObject* const*>(cells_array.data());
    ObjectCensus census;
    py::dict position;
    PyObject* first_text = nullptr;
    for (Py_ssize_t i = 0, n = cells_array.size(); i < n; ++i) {
        PyObject* cell = cells[i];
        if (cell == Py_None) continue;
        if (PyUnicode_Check(cell)) {
            if (has_lone_surrogate(cell))
                refuse_cell(col, series, cell, "text with a lone surrogate, which no UTF-8 spells");
            if (!first_text) first_text = cell;
        } else if (PyBytes_Check(cell)) {
            // Bytes would be streamed as text and come back decoded (or fail to decode), never
            // as the bytes they were: the column is decoded by its owner, who knows what it holds.
            if (!first_text)
                for (Py_ssize_t j = i + 1; j < n && !first_text; ++j)
                    if (PyUnicode_Check(cells[j])) first_text = cells[j];
            refuse_cell(col, series, cell,
                        first_text ? qm::format("beside text such as {!r} (the two cannot be told "
                                                "apart once streamed)",
                                                py::handle(first_text))
                                   : std::string("which is not text (bytes come back as text, "
                                                 "or fail to decode)"));
        } else if (PyFloat_Check(cell)) {
            if (std::isnan(PyFloat_AS_DOUBLE(cell))) continue;
        } else if (!PyLong_Check(cell) && exotic_cell_is_missing(col, series, cell)) {
            continue;
        }
        ++census.present;
        if (!count) continue;
        PyObject* found = PyDict_GetItemWithError(position.ptr(), cell);
        if (found) {
            ++census.counts[PyLong_AsSsize_t(found)];
            continue;
        }
        if (PyErr_Occurred()) throw py::error_already_set();
        position[py::handle(cell)] = py::int_(census.counts.size());
        census.values.append(py::handle(cell));
        census.counts.push_back(1);
    }
    return census;
}

bool is_object_column(py::object series) {
    return py::str(series.attr("dtype").attr("kind")).cast<std::string>() == "O";
}

// The column, its object cells checked when it has any.
py::object checked_column_of(py::object self, py::object col) {
    py::object series = column_of(self, col);
    if (is_object_column(series)) object_census(col, series, false);
    return series;
}

py::object get_column_dtype(py::object self, py::object col) {
    py::object series = column_of(self, col);
    py::object Fieldkind = qm::used("Fieldkind");
    std::string name = py::str(series.attr("dtype").attr("name")).cast<std::string>();
    if (name == "datetime64[ns]") return Fieldkind(py::str("datetime"));
    try {
        return Fieldkind(py::str(name));
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError)) throw;
        return Fieldkind.attr("STRING");
    }
}

bool all_finite(const py::list& values) {
    for (py::handle value : values)
        if (!std::isfinite(value.cast<double>())) return false;
    return true;
}

// Whether every present value of a numeric column is finite.
bool only_finite_values(py::object series) {
    py::object values = series.attr("to_numpy")("dtype"_a = "float64");
    return !np().attr("isinf")(values).attr("any")().cast<bool>();
}

py::object get_quantiles(py::object self, py::object col, py::object num_quantiles) {
    qm::require_str(col, "col");
    qm::require_int(num_quantiles, "num_quantiles");
    if (num_quantiles.cast<long long>() <= 0)
        qm::raise_value_error("num_quantiles must be greater than 0");
    py::object series = column_of(self, col);
    py::object probabilities = np().attr("linspace")(0, 1, num_quantiles);
    py::object dtype = series.attr("dtype");
    if (dtype.equal(py::str("datetime64[ns]"))) {
        py::object instants = series.attr("dropna")().attr("astype")("int64");
        py::object seconds = instants.attr("__truediv__")(1e9);
        return seconds.attr("quantile")(probabilities).attr("tolist")();
    }
    if (np().attr("issubdtype")(dtype, np().attr("number")).cast<bool>()) {
        // NumPy's floating-point warnings are held back: an interpolation that overflows or meets
        // an infinity is dealt with here, or refused by profiling, and needs no warning printed.
        py::list quantiles;
        qm::within(np().attr("errstate")("all"_a = "ignore"), [&] {
            quantiles = py::list(series.attr("quantile")(probabilities).attr("tolist")());
            if (all_finite(quantiles) || !only_finite_values(series)) return;
            // Finite neighbours more than the double range apart: pandas's interpolation
            // overflows in their difference. Halved values interpolate exactly the same without it.
            py::object halves = series.attr("astype")("float64").attr("__mul__")(0.5);
            py::object doubled = halves.attr("quantile")(probabilities).attr("__mul__")(2.0);
            quantiles = py::list(doubled.attr("tolist")());
        });
        return quantiles;
    }
    qm::raise_value_error("Column must be numerical or interpretable as a datetime/timestamp.");
}

// The possible missing values of a column's dtype, or nothing when the dtype has no row.
std::optional<py::list> possible_missing_values(py::object self, py::object series) {
    py::dict table = self.attr("_missing_values_type_map");
    py::object dtype = series.attr("dtype");
    if (!table.contains(dtype)) return std::nullopt;
    return py::list(table[dtype]);
}

// A value that counts as missing among the categories: None, a NaN of any floating width, or one
// of the dtype's possible missing values.
bool is_missing_category(py::handle value, const py::list& possible) {
    if (value.is_none()) return true;
    if (PyFloat_Check(value.ptr())) {
        if (std::isnan(PyFloat_AS_DOUBLE(value.ptr()))) return true;
    } else if (py::isinstance(value, np().attr("floating"))) {
        if (std::isnan(value.cast<double>())) return true;
    }
    int found = PySequence_Contains(possible.ptr(), value.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

py::list categories_of(py::object self, py::object series) {
    py::list possible = possible_missing_values(self, series).value_or(py::list());
    py::object unique = series.attr("unique")();
    if (py::isinstance(unique, np().attr("ndarray"))) unique = unique.attr("tolist")();
    py::list categories;
    for (py::handle value : unique)
        if (!is_missing_category(value, possible)) categories.append(value);
    return categories;
}

py::object get_categories(py::object self, py::object col) {
    py::object series = column_of(self, col);
    if (is_object_column(series)) return object_census(col, series, true).values;
    return categories_of(self, series);
}

py::object get_frequencies(py::object self, py::object col) {
    py::object series = column_of(self, col);
    if (is_object_column(series)) {
        ObjectCensus census = object_census(col, series, true);
        py::list frequencies;
        for (Py_ssize_t count : census.counts)
            frequencies.append(py::float_(static_cast<double>(count) / census.present));
        return frequencies;
    }
    py::dict shares = series.attr("value_counts")("normalize"_a = true).attr("to_dict")();
    py::list frequencies;
    for (py::handle category : categories_of(self, series)) {
        if (!shares.contains(category)) qm::raise_key_error(category);
        frequencies.append(py::float_(shares[category]));
    }
    return frequencies;
}

// How many cells of the column carry each code 1..n of its dtype's list (index 0: present cells).
std::vector<Py_ssize_t> code_counts(py::object self, py::object series, const py::list& possible) {
    Column column = prepare_column(series, series.attr("name"),
                                   np().attr("dtype")(series.attr("dtype")), possible);
    std::vector<Py_ssize_t> counts(py::len(possible) + 1, 0);
    Py_ssize_t rows = py::len(series);
    auto [values, codes] = code_block(column, 0, rows, true, false);
    py::array_t<int32_t> code_array = codes;
    const int32_t* code = code_array.data();
    for (Py_ssize_t i = 0; i < rows; ++i)
        if (code[i] >= 0 && static_cast<size_t>(code[i]) < counts.size()) ++counts[code[i]];
    return counts;
}

py::object get_unique_missing_values(py::object self, py::object col) {
    py::object series = checked_column_of(self, col);
    py::list present;
    auto possible = possible_missing_values(self, series);
    if (!possible) return present;
    std::vector<Py_ssize_t> counts = code_counts(self, series, *possible);
    for (size_t code = 1; code < counts.size(); ++code)
        if (counts[code] > 0) present.append((*possible)[code - 1]);
    return present;
}

py::object get_missing_value_frequencies(py::object self, py::object col) {
    py::object series = checked_column_of(self, col);
    py::list frequencies;
    auto possible = possible_missing_values(self, series);
    if (!possible) return frequencies;
    std::vector<Py_ssize_t> counts = code_counts(self, series, *possible);
    Py_ssize_t missing = 0;
    for (size_t code = 1; code < counts.size(); ++code) missing += counts[code];
    for (size_t code = 1; code < counts.size(); ++code)
        if (counts[code] > 0)
            frequencies.append(py::float_(static_cast<double>(counts[code]) / missing));
    return frequencies;
}

py::object get_missing_value_count(py::object self, py::object col) {
    return py::int_(checked_column_of(self, col).attr("isna")().attr("sum")().cast<long long>());
}

py::object get_nunique(py::object self, py::object col) {
    py::object series = column_of(self, col);
    if (is_object_column(series)) return py::int_(py::len(object_census(col, series, true).values));
    return py::int_(series.attr("nunique")().cast<long long>());
}

// The parts are named by `get_safe_name`, as on the Spark interface: a frame that already holds
// a column named like a part ("created_year" beside "created") keeps it, and the part takes the
// next free name, so neither overwrites the other among the features.
py::object expand_datetime(py::object self, py::object col) {
    py::object series = column_of(self, col);
    py::object parts = series.attr("dt");
    py::object safe_name = self.attr("get_safe_name");
    const std::pair<const char*, const char*> kParts[] = {
        {"hour", "hour"}, {"dow", "dayofweek"}, {"day", "day"}, {"month", "month"}, {"year", "year"}};
    py::dict expanded;
    for (const auto& [suffix, attribute] : kParts)
        expanded[safe_name(col, suffix)] = parts.attr(attribute);
    return pd().attr("DataFrame")(expanded);
}

// Whether a conversion of the column runs: an instant beyond datetime64[ns]'s span, in 1677 or
// 2262, raises pandas's OutOfBoundsDatetime (a ValueError), a duration beyond it an overflow.
template <typename Convert>
bool converts(Convert&& convert) {
    try {
        convert();
        return true;
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_ValueError) && !error.matches(PyExc_OverflowError)) throw;
        return false;
    }
}

// Whether a duration column's seconds (a double each) give back every duration exactly: so they
// do while the counts of the column's own unit stay within 2**52.
bool exact_in_seconds(py::object series) {
    bool exact = false;
    converts([&] {
        py::object counts = series.attr("dropna")().attr("to_numpy")().attr("astype")("int64");
        if (py::len(counts) == 0) {
            exact = true;
            return;
        }
        long long limit = int64_t{1} << 52;
        exact = counts.attr("max")().cast<long long>() <= limit &&
                counts.attr("min")().cast<long long>() >= -limit;
    });
    return exact;
}

// How to turn a column whose dtype the class tables lack into one they hold, as a line of pandas
// the caller can run, fitted to what the column holds and keeping every value: instants of
// another unit or with a time zone become naive nanosecond instants (in UTC), periods their
// starting instants, when datetime64[ns] spans them; durations become seconds when a double
// keeps each exactly; small or unsigned integers and small floats widen; nullable numbers and
// booleans become their NumPy type, or float64 when cells are missing (no NumPy integer or
// boolean holds one) and a double holds every value; pandas text and categories become object
// columns with None in each missing cell, and then what their values need; categories of anything
// else take the type of their categories. What has no counterpart that keeps it, instants beyond
// datetime64[ns] among them, is modelled as text, as pandas writes each value.
struct Hint {
    std::string why;   // empty, or "; " and the reason the way out is not the plain one
    std::string code;  // the line of pandas
};

Hint conversion_hint(py::handle label, py::object series, py::dict readable) {
    py::object dtype = series.attr("dtype");
    py::object numpy_dtype = np().attr("dtype");
    bool missing = py::bool_(series.attr("isna")().attr("any")());
    std::string column = qm::format("df[{!r}]", label);
    auto astype = [&](const std::string& target) {
        return qm::format("df.astype({{{!r}: {!r}}})", label, target);
    };
    auto assign = [&](const std::string& chain) { return qm::format("{0} = {0}{1}", column, chain); };
    // Text as pandas writes each value, None in each missing cell. Instants are written by
    // pandas's own text form (zoned ones beyond 2262 crash pandas as objects); other values one by
    // one, since pandas writes Arrow integers through a double.
    bool instants = py::hasattr(dtype, "tz") || py::isinstance(dtype, pd().attr("PeriodDtype")) ||
                    pd().attr("api").attr("types").attr("is_datetime64_any_dtype")(dtype).cast<bool>();
    std::string text_code =
        instants ? assign(qm::format(".astype(str).where({}.notna(), None)", column))
                 : assign(qm::format(".astype(object).where({}.notna(), None)"
                                     ".map(str, na_action='ignore')",
                                     column));
    auto as_text = [&](const std::string& why) { return Hint{"; " + why + ", so make it text", text_code}; };
    const char* beyond_span =
        "datetime64[ns] spans the years 1677 to 2262 only, and its instants reach beyond them";
    if (py::hasattr(dtype, "tz")) {
        bool nanoseconds = py::str(dtype.attr("unit")).cast<std::string>() == "ns";
        bool spanned = nanoseconds || converts([&] {
                           series.attr("dt").attr("tz_convert")(py::none()).attr("astype")(
                               "datetime64[ns]");
                       });
        if (!spanned) return as_text(beyond_span);
        return {"", assign(std::string(".dt.tz_convert(None)") +
                           (nanoseconds ? "" : ".astype('datetime64[ns]')"))};
    }
    if (py::isinstance(dtype, pd().attr("PeriodDtype"))) {
        bool spanned = converts([&] { series.attr("dt").attr("to_timestamp")(); });
        return spanned ? Hint{"", assign(".dt.to_timestamp()")} : as_text(beyond_span);
    }
    if (py::isinstance(dtype, pd().attr("SparseDtype"))) {
        // The dense column may need a conversion of its own (sparse int8 is int8 once dense).
        std::string densify = assign(".sparse.to_dense()");
        py::object dense = series.attr("sparse").attr("to_dense")();
        py::object dense_dtype = dense.attr("dtype");
        if (py::isinstance(dense_dtype, numpy_dtype) && readable.contains(dense_dtype)) {
            bool objects = py::str(dense_dtype.attr("kind")).cast<std::string>() == "O";
            std::string then = objects ? object_column_chain(label, dense) : "";
            return {"", then.empty() ? densify : densify + "; " + assign(then)};
        }
        Hint then = conversion_hint(label, dense, readable);
        if (then.code.rfind("df.astype(", 0) == 0) then.code = "df = " + then.code;
        return {then.why, densify + "; " + then.code};
    }
    py::object target = py::none();
    if (py::isinstance(dtype, numpy_dtype))
        target = dtype;
    else if (py::hasattr(dtype, "numpy_dtype"))
        target = dtype.attr("numpy_dtype");
    else if (py::hasattr(dtype, "categories"))
        target = dtype.attr("categories").attr("dtype");
    bool text = py::isinstance(dtype, pd().attr("StringDtype")) ||
                (!target.is(dtype) && py::isinstance(target, numpy_dtype) &&
                 py::str(target.attr("kind")).cast<std::string>() == "O") ||
                (!target.is_none() && py::isinstance(target, pd().attr("StringDtype")));
    if (text) {
        // As objects with None in the missing cells, then what those objects need in turn
        // (categories of numbers or bytes are no text).
        py::object objects = series.attr("astype")(py::module_::import("builtins").attr("object"));
        objects = objects.attr("where")(series.attr("notna")(), py::none());
        std::string then = object_column_chain(label, objects);
        if (then.empty())
            return {"", missing ? assign(qm::format(".astype(object).where({}.notna(), None)", column))
                                : qm::format("df.astype({{{!r}: object}})", label)};
        return {"", assign(qm::format(".astype(object).where({}.notna(), None)", column) + then)};
    }
    if (!py::isinstance(target, numpy_dtype)) return {"", text_code};
    std::string kind = py::str(target.attr("kind")).cast<std::string>();
    int size = target.attr("itemsize").cast<int>();
    if (kind == "M") {
        bool spanned = converts([&] { series.attr("astype")("datetime64[ns]"); });
        return spanned ? Hint{"", astype("datetime64[ns]")} : as_text(beyond_span);
    }
    if (kind == "m") {
        if (exact_in_seconds(series)) return {"", assign(".dt.total_seconds()")};
        // Whole counts of the column's own unit keep what a double's seconds would round.
        const char* rounded = "seconds as doubles would round its durations";
        if (missing) return as_text(rounded);
        return {qm::format("; {}, so make it whole counts of its unit, {}", rounded,
                           py::str(np().attr("datetime_data")(target)[py::int_(0)])),
                qm::format("{} = {}.to_numpy().astype('int64')", column, column)};
    }
    if ((kind == "i" || kind == "u" || kind == "b") && missing) {
        py::object present = series.attr("dropna")();
        if (kind == "b" || py::len(present) == 0) return {"", astype("float64")};
        // A double holds every whole number up to 2**53 exactly, and not all beyond.
        py::int_ limit(int64_t{1} << 53);
        py::object wholes = present.attr("astype")(target);  // categories have no order to compare
        py::int_ low(wholes.attr("min")()), high(wholes.attr("max")());
        bool exact = low.attr("__ge__")(-limit).cast<bool>() && high.attr("__le__")(limit).cast<bool>();
        if (exact) return {"", astype("float64")};
        return as_text("no NumPy integer holds a missing cell, and float64 would round its whole "
                       "numbers beyond 2**53");
    }
    // Unsigned 64-bit values above int64's largest have no number column that holds them exactly.
    if (kind == "u" && size == 8 && py::len(series) > 0 &&
        py::int_(series.attr("max")()) > py::int_(std::numeric_limits<int64_t>::max()))
        return {"", qm::format("{} (its largest value, {}, is beyond int64, whose largest is {})",
                               assign(".map(str, na_action='ignore')"),
                               py::int_(series.attr("max")()), std::numeric_limits<int64_t>::max())};
    if (kind == "i" || kind == "u")
        return {"", astype(size < 4 || (kind == "i" && size == 4) ? "int32" : "int64")};
    if (kind == "b") return {"", astype("bool")};
    if (kind == "f" && size <= 4) return {"", astype("float32")};
    if (kind == "f") {
        // A long double carries digits a double does not: float64 only when it keeps them all.
        bool exact = size == 8 || series.attr("astype")("float64")
                                      .attr("astype")(dtype)
                                      .attr("equals")(series)
                                      .cast<bool>();
        if (exact) return {"", astype("float64")};
        return as_text("float64 would round its values");
    }
    return {"", text_code};
}

// Labels name the columns that every operation looks up: a repeated label would give a frame
// where a column is expected.
void require_unique_labels(py::object frame) {
    py::object labels = frame.attr("columns");
    if (labels.attr("is_unique").cast<bool>()) return;
    py::list repeated = labels[labels.attr("duplicated")()].attr("unique")().attr("tolist")();
    qm::refuse_repeated_columns(
        repeated, "; to keep the first of each, e.g. df = df.loc[:, ~df.columns.duplicated()]");
}

// The NumPy dtype of every column. A column of any other dtype (pandas's extension dtypes,
// instants of another unit, durations, small integers) is refused here, where the dtypes are
// first read, with the way out.
py::object schema(py::object self) {
    py::object frame = self.attr("_df_raw");
    require_unique_labels(frame);
    py::dict readable = self.attr("_type_map");
    py::object numpy_dtype = np().attr("dtype");
    py::dict mapping;
    // The frame's dtypes in one call: profiling reads the schema once per column with missing
    // cells, and a column lookup per label made that grow with the square of the columns.
    py::object dtypes = frame.attr("dtypes");
    py::list labels = dtypes.attr("index").attr("tolist")();
    py::list raws = dtypes.attr("tolist")();
    for (size_t i = 0; i < labels.size(); ++i) {
        py::handle label = labels[i];
        py::handle raw = raws[i];
        if (!py::isinstance(raw, numpy_dtype) || !readable.contains(raw)) {
            Hint hint = conversion_hint(label, frame[label], readable);
            qm::raise_type_error(qm::format(
                "Column {!r} has the pandas dtype {}, which Framefeed cannot read; convert it to "
                "a NumPy dtype (int32, int64, float32, float64, bool, datetime64[ns] or object "
                "holding text) first{}, e.g. {}",
                label, py::str(raw), hint.why, hint.code));
        }
        mapping[py::str(label)] = raw;
    }
    return mapping;
}

// ---------------------------------------------------------------------------------------------
// Dataframe assembly

// How a datetime dtype counts its instants: units per second, or 0 for a unit the guard does not
// count in (days, the generic unit), whose values go through nanoseconds.
int64_t units_per_second(py::handle dtype) {
    std::string unit = py::str(np().attr("datetime_data")(dtype)[py::int_(0)]);
    if (unit == "s") return 1;
    if (unit == "ms") return 1000;
    if (unit == "us") return 1000000;
    if (unit == "ns") return 1000000000;
    return 0;
}

// How the guard counts a column of the frame's dtype; false for dtypes it leaves alone.
bool unit_of(py::handle dtype, qm::ranges::Unit& unit) {
    std::string kind = py::str(dtype.attr("kind"));
    int itemsize = dtype.attr("itemsize").cast<int>();
    if (kind == "i" && (itemsize == 4 || itemsize == 8)) {
        unit = qm::ranges::integer_unit(itemsize * 8);
        return true;
    }
    if (kind == "f" && (itemsize == 4 || itemsize == 8)) {
        unit = qm::ranges::floating_unit();
        return true;
    }
    if (kind == "M") {
        int64_t per_second = units_per_second(dtype);
        unit = qm::ranges::instant_unit(per_second);
        return per_second != 0;
    }
    return false;
}

// Seconds since the epoch back into instants of the column's own datetime dtype, held within
// the range (counted in that dtype's unit, or in nanoseconds for a unit it does not count in).
py::object instants_from_seconds(py::handle column, py::object values, py::object dtype,
                                 const qm::ranges::Range& range) {
    int64_t per_second = units_per_second(dtype);
    std::string unit = per_second == 1 ? "s" : per_second == 1000 ? "ms" : per_second == 1000000 ? "us" : "ns";
    py::array_t<int64_t> instants = qm::ranges::instants_from_seconds(
        column, values, qm::ranges::instant_unit(per_second ? per_second : 1000000000), range);
    return instants.attr("view")("datetime64[" + unit + "]").attr("astype")(dtype);
}

// The exact (low, high) of every number and datetime column of a frame with a present value,
// by label, in the column's unit (datetimes counted in their dtype's unit): one vectorised pass
// a column.
py::dict frame_value_bounds(py::object frame) {
    py::dict bounds;
    py::object numpy = np();
    py::object columns = frame.attr("columns");
    if (!columns.attr("is_unique").cast<bool>()) return bounds;
    for (py::handle label : columns) {
        py::object series = frame[label];
        py::object dtype = series.attr("dtype");
        if (!py::isinstance(dtype, numpy.attr("dtype"))) continue;
        qm::ranges::Unit unit;
        if (!unit_of(dtype, unit)) continue;
        py::object values = series.attr("to_numpy")();
        if (unit.kind == qm::ranges::Unit::instant) {
            py::object counts = values.attr("view")("int64");
            values = counts[counts.attr("__ne__")(py::int_(qm::ranges::kNaT))];
        } else if (unit.kind == qm::ranges::Unit::floating) {
            values = values[numpy.attr("isnan")(values).attr("__invert__")()];
        }
        if (py::len(values) == 0) continue;
        py::object low = values.attr("min")(), high = values.attr("max")();
        if (unit.kind == qm::ranges::Unit::floating)
            bounds[label] = py::make_tuple(py::float_(low), py::float_(high));
        else
            bounds[label] = py::make_tuple(py::int_(low), py::int_(high));
    }
    return bounds;
}

// The bounds that sampling holds generated values within: those kept from the fitted frame by
// a row-free interface, or else those of the wrapped frame.
py::dict value_bounds(py::object self) {
    py::dict own = self.attr("__dict__");
    if (own.contains("_kept_value_bounds")) return own["_kept_value_bounds"];
    return frame_value_bounds(self.attr("_df_raw"));
}

// A tensor's values as an array; generated values already held as an array stay one.
py::object as_array(py::handle values) {
    if (py::hasattr(values, "numpy")) return values.attr("numpy")();
    return py::reinterpret_borrow<py::object>(values);
}

py::object tensor_array(py::dict tensors, py::handle name) {
    if (!tensors.contains(name)) qm::raise_key_error(name);
    return as_array(tensors[name]);
}

py::list tensor_values(py::dict tensors, py::handle name) {
    return tensor_array(tensors, name).attr("tolist")();
}

// A companion's codes: their array, read as it stands, when it is one-dimensional.
py::object tensor_codes(py::dict tensors, py::handle name) {
    py::object codes = tensor_array(tensors, name);
    if (codes.attr("ndim").cast<int>() == 1) return codes;
    return py::list(codes.attr("tolist")());
}

// A number column goes to pandas as one array, of the dtype pandas infers from the values
// (float64, int64 or bool), with NaN where a float column's companion codes a missing value; a
// datetime column's seconds likewise as one float64 array. None when the column takes the
// cell-by-cell path (text, other companions).
py::object numeric_column(py::dict tensors, py::handle column, py::handle meta, py::handle dtype) {
    if (!tensors.contains(column)) return py::none();
    std::string kind = py::str(dtype.attr("kind"));
    py::object gapprofile = meta.attr("gapprofile");
    static const char* inferred[][2] = {
        {"f", "float64"}, {"M", "float64"}, {"i", "int64"}, {"u", "int64"}, {"b", "bool"}};
    const char* target = nullptr;
    for (const auto& [k, t] : inferred)
        if (kind == k) target = t;
    bool takes_nan = kind == "f" || kind == "M";  // both missing values of these kinds read as NaN
    if (target == nullptr || (!gapprofile.is_none() && !takes_nan)) return py::none();
    py::object values = as_array(tensors[column]);
    if (py::len(values) == 0 || py::str(values.attr("dtype").attr("kind")).cast<std::string>() == "O")
        return py::none();
    py::object array = values.attr("astype")(target);
    if (!gapprofile.is_none()) {
        py::object companion = gapprofile.attr("name");
        if (!tensors.contains(companion)) qm::raise_key_error(companion);
        py::object codes = as_array(tensors[companion]);
        if (py::len(codes) != py::len(array)) return py::none();  // the generic path names both
        py::module_ np = py::module_::import("numpy");
        array = np.attr("where")(codes.attr("__ne__")(0), np.attr("nan"), array);
    }
    return array;
}

py::object from_tensors(py::object self, py::object tensors_arg, py::object profileset,
                        py::kwargs) {
    qm::require_dict(tensors_arg, "tensors");
    py::dict tensors = tensors_arg;
    py::object frame = self.attr("_df_raw");
    py::dict missing_values = self.attr("_missing_values_type_map");
    py::object string = qm::import_from("tensorflow", "string");
    py::dict bounds = value_bounds(self);
    // Rowforge marks the interface it samples through with the whole-number columns a Tallygen
    // numbers, which run past the fitted range by design. Without the mark (tensors decoded by
    // hand, a model saved before it) those cannot be told apart: no whole-number column is held.
    py::object marked = self.attr("__dict__").attr("get")("_row_numbered_columns");
    py::list numbered = marked.is_none() ? py::list() : py::list(marked);
    // Generated numbers are held within their column's range (and whole numbers asked of a float
    // column rounded) before anything else reads them; datetimes once they are instants again.
    py::dict source(tensors.attr("copy")());
    std::map<std::string, qm::ranges::Range> instant_ranges;
    for (py::handle item : profileset.attr("items")()) {
        py::object column = item[py::int_(0)], meta = item[py::int_(1)];
        qm::ranges::Unit unit;
        py::object dtype = frame[column].attr("dtype");
        if (!source.contains(column) || !py::isinstance(dtype, np().attr("dtype")) ||
            !unit_of(dtype, unit))
            continue;
        bool unheld = unit.kind == qm::ranges::Unit::integer &&
                      (marked.is_none() || numbered.contains(column));
        qm::ranges::Range range = unheld
            ? qm::ranges::Range{}
            : qm::ranges::column_range(meta, bounds.attr("get")(column), unit);
        if (unit.kind == qm::ranges::Unit::instant) {
            instant_ranges[py::str(column)] = range;
            continue;
        }
        if (py::object(tensors[column].attr("dtype")).equal(string)) continue;
        bool whole = unit.kind == qm::ranges::Unit::floating && qm::ranges::wants_whole_numbers(meta);
        source[column] = qm::ranges::clamped(as_array(tensors[column]), range, whole);
    }
    auto instant_range = [&](py::handle column) {
        auto found = instant_ranges.find(py::str(column));
        return found == instant_ranges.end() ? qm::ranges::Range{} : found->second;
    };

    py::dict generated;
    py::object first_name = py::none();
    Py_ssize_t length = 0;
    auto check_length = [&](py::handle name, py::handle values) {
        Py_ssize_t count = py::len(values);
        if (first_name.is_none()) {
            first_name = py::reinterpret_borrow<py::object>(name);
            length = count;
        } else if (count != length) {
            qm::raise_value_error(qm::format(
                "Generated values differ in length: {!r} has {} values but {!r} has {}",
                first_name, length, name, count));
        }
    };
    for (py::handle item : profileset.attr("items")()) {
        py::object column = item[py::int_(0)], meta = item[py::int_(1)];
        py::object dtype = frame[column].attr("dtype");
        if (py::object array = numeric_column(source, column, meta, dtype); !array.is_none()) {
            check_length(column, array);
            bool datetime = py::str(dtype.attr("kind")).cast<std::string>() == "M";
            generated[column] =
                datetime ? instants_from_seconds(column, array, dtype, instant_range(column)) : array;
            continue;
        }
        py::list values = tensor_values(source, column);
        check_length(column, values);
        py::object gapprofile = meta.attr("gapprofile");
        if (!gapprofile.is_none()) {
            py::object companion = gapprofile.attr("name");
            py::object codes = tensor_codes(tensors, companion);
            check_length(companion, codes);
            values = qm::put_back_missing_values(values, codes, missing_values[dtype]);
        }
        if (py::object(tensors[column].attr("dtype")).equal(string))
            values = Tablefeed.obj().attr("decode_byte_strings")("values"_a = values);
        if (py::str(dtype.attr("kind")).cast<std::string>() == "M")
            generated[column] = instants_from_seconds(
                column, np().attr("array")(values, "dtype"_a = "float64"), dtype,
                instant_range(column));
        else
            generated[column] = values;
    }
    py::list labels(frame.attr("columns"));
    for (py::handle label : labels)
        if (!generated.contains(label))
            qm::raise_value_error(qm::format(
                "Column {!r} of the frame is not in the profileset, so no values were generated "
                "for it",
                label));
    // The profile's column order, each column under its own label, whatever the order of the
    // wrapped frame.
    return pd().attr("DataFrame")(generated, "columns"_a = py::list(generated.attr("keys")()));
}

// ---------------------------------------------------------------------------------------------
// Construction and the plain properties

void init(py::object self, py::object df) { self.attr("_df_raw") = df; }
py::object raw_dataframe(py::object self) { return self.attr("_df_raw"); }
py::object columns(py::object self) { return py::list(self.attr("_df_raw").attr("columns")); }
py::object num_rows(py::object self) { return py::int_(py::len(self.attr("_df_raw"))); }

// The three class tables, one row per storage dtype.
using Missing = coding::MissingOrder;
using Replacement = coding::Replacement;

struct DtypeRow {
    const char* dtype;  // NumPy dtype spelling; "datetime64" is the generic, unit-less one
    const char* tf_dtype;
    Missing missing;
    Replacement replacement;
};

// Object columns count NaN as missing beside None: pandas reads an empty text cell as NaN. None
// keeps code 1, so the codes of None-only text columns stay what they were.
constexpr DtypeRow kDtypes[] = {
    {"int32", "int32", Missing::none, Replacement::zero},
    {"int64", "int64", Missing::none, Replacement::zero},
    {"float32", "float32", Missing::nan_none, Replacement::zero_float},
    {"float64", "float64", Missing::nan_none, Replacement::zero_float},
    {"datetime64", "float64", Missing::nan_none, Replacement::zero_float},
    {"<M8[ns]", "float64", Missing::nan_none, Replacement::zero_float},
    {"U", "string", Missing::none, Replacement::text},
    {"bool", "bool", Missing::none, Replacement::false_},
    {"O", "string", Missing::none_nan, Replacement::text},
};

}  // namespace

PYBIND11_MODULE(framefeed, m) {
    uses.fill(m);
    m.doc() = "The data interface over a pandas dataframe.";
    m.attr("ty") = py::module_::import("typing");
    m.attr("np") = np();
    m.attr("pd") = pd();
    py::object tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    m.attr("Fieldkind") = qm::used("Fieldkind");
    m.attr("Tablefeed") = qm::used("Tablefeed");
    Tablefeed.set(m.attr("Tablefeed"));

    qm::def_stream<BlockStream>(m, "_BlockStream");
    qm::def_stream<RowStream>(m, "_RowStream");
    qm::def_function(m, "_column_blocks", "framefeed, profileset",
                     py::cpp_function(&column_blocks));

    py::dict type_map, missing_values, replacements;
    for (const auto& row : kDtypes) {
        std::string spelling = row.dtype;
        py::object dtype = spelling == "datetime64" ? np().attr("dtype")(np().attr("datetime64"))
                           : spelling == "U"        ? np().attr("dtype")(np().attr("str_"))
                                                    : np().attr("dtype")(row.dtype);
        type_map[dtype] = tf.attr(row.tf_dtype);
        missing_values[dtype] = qm::possible_missing_values(row.missing);
        replacements[dtype] = qm::replacement_value(row.replacement);
    }

    qm::ClassDef framefeed(m, "Framefeed", py::make_tuple(m.attr("Tablefeed")));
    framefeed.doc("Data interface over a pandas dataframe held in memory.")
        .attr("_type_map", type_map)
        .attr("_missing_values_type_map", missing_values)
        .attr("_missing_value_type_replacement", replacements)
        .def("__init__", "self, df", py::cpp_function(&init))
        .def("raw_dataframe", "self", py::cpp_function(&raw_dataframe), qm::Kind::property)
        .def("columns", "self", py::cpp_function(&columns), qm::Kind::property)
        .def("num_rows", "self", py::cpp_function(&num_rows), qm::Kind::property)
        .def("expand_datetime", "self, col", py::cpp_function(&expand_datetime))
        .def("get_tf_dataset", "self, profileset", py::cpp_function(&get_tf_dataset))
        .def("get_column_dtype", "self, col", py::cpp_function(&get_column_dtype))
        .def("get_quantiles", "self, col, num_quantiles", py::cpp_function(&get_quantiles))
        .def("get_categories", "self, col", py::cpp_function(&get_categories))
        .def("get_frequencies", "self, col", py::cpp_function(&get_frequencies))
        .def("get_unique_missing_values", "self, col",
             py::cpp_function(&get_unique_missing_values))
        .def("get_missing_value_frequencies", "self, col",
             py::cpp_function(&get_missing_value_frequencies))
        .def("get_missing_value_count", "self, col", py::cpp_function(&get_missing_value_count))
        .def("get_nunique", "self, col", py::cpp_function(&get_nunique))
        .def("_generate_data", "self, profileset", py::cpp_function(&generate_data))
        .def("_schema", "self", py::cpp_function(&schema), qm::Kind::property)
        .def("_schema_raw", "self", py::cpp_function(&schema), qm::Kind::property)
        .def("from_tensors", "self, tensors, profileset, **kwargs",
             py::cpp_function(&from_tensors))
        .def("_value_bounds", "self", py::cpp_function(&value_bounds), qm::Kind::property);
    framefeed.create();
}
