// quillmore3.tablefeed.tablefeeds.clusterfeed: the data interface over a Spark dataframe.
//
// Statistics are Spark queries over the working frame, in which date and time columns are
// doubles of seconds since the epoch and day-time intervals longs of microseconds. A Spark frame
// does not change, so the first statistic that needs data gathers what profiling asks of every
// column in a few batched passes, and the per-column operations read from there; only small
// results (per-value counts, quantiles, single numbers) reach the driver. Rows stream one
// partition at a time as Arrow record batches, which C++ turns into column blocks that
// TensorFlow splits into rows.
#include "quillmore3/blockrows.hpp"
#include "quillmore3/checks.hpp"
#include "quillmore3/coded_columns.hpp"
#include "quillmore3/compat.hpp"
#include "quillmore3/glue.hpp"
#include "quillmore3/value_range.hpp"

#include <pybind11/numpy.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

namespace {

const qm::Uses uses{
    {"quillmore3.fieldkind", {"Fieldkind"}},
    {"quillmore3.tablefeed.tablefeed", {"pass_through", "Tablefeed"}},
    {"quillmore3.utils.voidtools", {"isnan", "isin"}},
};

namespace coding = qm::coding;

qm::ClassRef Clusterfeed;
qm::ClassRef Tablefeed;


// Objects a per-cell or per-row body needs, looked up once and kept for the process.
py::handle voidtools_isin() {
    static PyObject* isin = qm::used("isin").release().ptr();
    return isin;
}

py::object functions() { return py::module_::import("pyspark.sql.functions"); }
py::object dataframe_class() { return qm::import_from("pyspark.sql", "DataFrame"); }
py::object types() { return py::module_::import("pyspark.sql.types"); }
py::object spark_type(const char* name) { return types().attr(name)(); }

// Every Spark expression names a column between backticks, so dots and blanks stay inside it.
py::str quoted(py::handle col) { return py::str("`" + col.cast<std::string>() + "`"); }
py::object column_of(py::handle col) { return functions().attr("col")(quoted(col)); }

bool is_instance_of_any(py::handle value, std::initializer_list<const char*> type_names) {
    for (const char* name : type_names)
        if (py::isinstance(value, types().attr(name))) return true;
    return false;
}

// ---------------------------------------------------------------------------------------------
// Class tables

using Missing = coding::MissingOrder;
using Replacement = coding::Replacement;

struct TypeRow {
    const char* spark_type;
    const char* tf_dtype;  // nullptr: not streamed under this type
    const char* fieldkind;
    Missing missing;  // floating-point types count NaN as missing beside None
    Replacement replacement;
};

// The most cells (entries of the row signature times rows) of a table whose pass the row
// dataset keeps in memory: about 8 MiB of numbers.
constexpr long long kMaxKeptPassCells = 1 << 20;

constexpr TypeRow kTypeRows[] = {
    {"IntegerType", "int32", "INTEGER", Missing::none, Replacement::zero},
    {"LongType", "int64", "LONG", Missing::none, Replacement::zero},
    {"FloatType", "float32", "FLOAT", Missing::nan_none, Replacement::zero_float},
    {"DoubleType", "float64", "DOUBLE", Missing::nan_none, Replacement::zero_float},
    {"StringType", "string", "STRING", Missing::none, Replacement::text},
    {"BooleanType", "bool", "BOOLEAN", Missing::none, Replacement::false_},
    {"TimestampType", "float64", "DATETIME", Missing::none, Replacement::zero_float},
    {"TimestampNTZType", "float64", "DATETIME", Missing::none, Replacement::zero_float},
    {"DateType", "float64", "DATETIME", Missing::none, Replacement::zero_float},
    {"DayTimeIntervalType", nullptr, "LONG", Missing::none, Replacement::zero},
};

// ---------------------------------------------------------------------------------------------
// The body of the per-type filter functions and the row processing: both travel to Spark's
// Python workers by name (user-defined functions, distributed training).

py::object not_in_missing_values(py::object col, py::object missing_values) {
    qm::require_list(missing_values, "missing_values");
    py::object found = voidtools_isin()(col, missing_values);
    return py::bool_(!found.cast<bool>());
}

// How one column's cells enter a stream row. A column with a companion holds the replacement
// where its cell is one of its raw type's missing values, and the companion holds the code.
struct CellRule {
    py::object companion;  // the companion's name; empty for a column without one
    py::object missing_values, replacement;
    // The class tables list only None and NaN as missing values, which C++ tells apart without
    // calling back into the interpreter; a list with others is matched cell by cell.
    coding::MissingCodes codes;
};

CellRule rule_for(py::handle column, py::handle schema, py::handle profileset) {
    CellRule rule;
    py::object gapprofile = profileset[column].attr("gapprofile");
    if (gapprofile.is_none()) return rule;
    py::object cls = Clusterfeed.obj();
    py::object type = schema[column];
    rule.companion = gapprofile.attr("name");
    rule.missing_values = cls.attr("_missing_values_type_map")[type];
    rule.replacement = cls.attr("_missing_value_type_replacement")[type];
    rule.codes = qm::missing_codes_of(rule.missing_values);
    return rule;
}

void put_cell(py::dict& out, py::handle column, py::handle value, const CellRule& rule) {
    if (!rule.companion) {
        out[column] = value;
        return;
    }
    if (rule.codes.others) {
        py::dict cell = Clusterfeed.obj().attr("_process_missing_value_row")(
            "col"_a = column, "missing_value_col"_a = rule.companion, "value"_a = value,
            "possible_missing_values"_a = rule.missing_values,
            "missing_value_replacement"_a = rule.replacement);
        for (auto [key, entry] : cell) out[key] = entry;
        return;
    }
    int32_t code = qm::none_or_nan_code(value.ptr(), rule.codes);
    out[column] = code == 0 ? value : py::handle(rule.replacement);
    out[rule.companion] = py::int_(code);
}

py::object process_data_row(py::object row, py::object schema, py::object profileset) {
    qm::require_dict(row, "row");
    qm::require_dict(schema, "schema");
    py::dict result;
    for (auto [column, value] : row.cast<py::dict>())
        put_cell(result, column, value, rule_for(column, schema, profileset));
    return result;
}

// The working frame as Arrow record batches, one partition at a time: Spark turns a partition
// into Arrow batches in the JVM and serves the next partition only once the previous one has
// been read, so the driver holds one partition, as a local iterator over rows would.
class ArrowBatches {
public:
    explicit ArrowBatches(py::object df) : df_(std::move(df)) {}

    // The next record batch, or None after the last one.
    py::object next() {
        if (!blobs_) start();
        PyObject* blob = PyIter_Next(blobs_.ptr());
        if (blob == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            return py::none();
        }
        py::object bytes = py::reinterpret_steal<py::object>(blob);
        return read_batch_(py_buffer_(bytes), schema_);
    }

private:
    void start() {
        py::object pyarrow = py::module_::import("pyarrow");
        py_buffer_ = pyarrow.attr("py_buffer");
        read_batch_ = py::module_::import("pyarrow.ipc").attr("read_record_batch");
        schema_ = qm::compat::arrow_schema_of(df_);
        blobs_ = qm::compat::arrow_batch_blobs(df_);
    }

    py::object df_, blobs_, schema_, py_buffer_, read_batch_;
};

// ---------------------------------------------------------------------------------------------
// Column blocks for TensorFlow: one block per Arrow batch, a one-dimensional array per column
// and per companion, coded in C++ loops over the Arrow buffers.

enum class ArrowKind { int32, int64, float32, float64, boolean, text, large_text };

ArrowKind arrow_kind(py::handle field) {
    std::string type = py::str(field.attr("type")).cast<std::string>();
    if (type == "int32") return ArrowKind::int32;
    if (type == "int64") return ArrowKind::int64;
    if (type == "float") return ArrowKind::float32;
    if (type == "double") return ArrowKind::float64;
    if (type == "bool") return ArrowKind::boolean;
    if (type == "string") return ArrowKind::text;
    if (type == "large_string") return ArrowKind::large_text;
    qm::raise_type_error(qm::format("Column {!r} reaches the stream as Arrow type {}, which it "
                                    "cannot stream", field.attr("name"), type));
}

struct BlockColumn {
    py::object name, companion;  // companion: the Gapprofile's name, or None
    ArrowKind kind;
    coding::MissingCodes codes;
    py::object replacement;  // the raw type's replacement, as TensorFlow takes it
};

const uint8_t* buffer_address(py::handle buffer) {
    if (buffer.is_none()) return nullptr;
    py::buffer_info info = py::reinterpret_borrow<py::buffer>(buffer).request();
    return static_cast<const uint8_t*>(info.ptr);
}

// Values of a fixed-width column; missing cells take the replacement and their code.
template <typename T>
py::array_t<T> fixed_block(const BlockColumn& column, const uint8_t* validity, const uint8_t* data,
                           int64_t offset, int64_t length, int32_t* codes) {
    py::array_t<T> values(length);
    T* out = values.mutable_data();
    T replacement = column.replacement.cast<T>();
    {
        py::gil_scoped_release released;
        coding::code_fixed<T>(reinterpret_cast<const T*>(data), validity, offset, length,
                              column.codes, replacement, out, codes);
    }
    return values;
}

py::array boolean_block(const BlockColumn& column, const uint8_t* validity, const uint8_t* data,
                        int64_t offset, int64_t length, int32_t* codes) {
    py::array_t<bool> values(length);
    bool* out = values.mutable_data();
    bool replacement = column.replacement.cast<bool>();
    {
        py::gil_scoped_release released;
        coding::code_bits(data, validity, offset, length, column.codes, replacement, out, codes);
    }
    return values;
}

// Text cells become byte strings, which TensorFlow takes without encoding them again.
template <typename Offset>
py::array text_block(const BlockColumn& column, const uint8_t* validity, const uint8_t* offsets,
                     const uint8_t* data, int64_t offset, int64_t length, int32_t* codes) {
    py::array values = py::module_::import("numpy").attr("empty")(length, "dtype"_a = "object");
    PyObject** out = static_cast<PyObject**>(values.mutable_data());
    py::bytes replacement = py::str(column.replacement).attr("encode")("utf-8");
    coding::code_text(
        reinterpret_cast<const Offset*>(offsets), data, validity, offset, length, column.codes,
        codes,
        [&](int64_t i, const char* bytes, size_t size) {
            PyObject* cell = PyBytes_FromStringAndSize(bytes, static_cast<Py_ssize_t>(size));
            if (cell == nullptr) throw py::error_already_set();
            Py_XSETREF(out[i], cell);
        },
        [&](int64_t i) { Py_XSETREF(out[i], replacement.inc_ref().ptr()); });
    return values;
}

std::pair<py::object, py::object> code_arrow_column(const BlockColumn& column, py::handle array) {
    int64_t length = py::len(array);
    int64_t offset = array.attr("offset").cast<int64_t>();
    bool with_codes = !column.companion.is_none();
    if (!with_codes && array.attr("null_count").cast<int64_t>() > 0)
        qm::refuse_missing_cell(column.name);
    auto [codes, code_out] = qm::block_codes(length, with_codes);
    py::list buffers = array.attr("buffers")();
    const uint8_t* validity = buffer_address(buffers[0]);
    const uint8_t* data = buffer_address(buffers[1]);
    switch (column.kind) {
        case ArrowKind::int32:
            return {fixed_block<int32_t>(column, validity, data, offset, length, code_out), codes};
        case ArrowKind::int64:
            return {fixed_block<int64_t>(column, validity, data, offset, length, code_out), codes};
        case ArrowKind::float32:
            return {fixed_block<float>(column, validity, data, offset, length, code_out), codes};
        case ArrowKind::float64:
            return {fixed_block<double>(column, validity, data, offset, length, code_out), codes};
        case ArrowKind::boolean:
            return {boolean_block(column, validity, data, offset, length, code_out), codes};
        case ArrowKind::text:
            return {text_block<int32_t>(column, validity, data, buffer_address(buffers[2]), offset,
                                        length, code_out),
                    codes};
        case ArrowKind::large_text:
            return {text_block<int64_t>(column, validity, data, buffer_address(buffers[2]), offset,
                                        length, code_out),
                    codes};
    }
    return {py::none(), py::none()};
}

// Blocks of rows of the working frame as dictionaries of one-dimensional arrays, keyed like the
// row signature: a column with a companion holds its raw type's replacement where the cell is
// one of the raw type's missing values (None, and NaN for floating-point types), and the
// companion holds the code.
class BlockStream {
public:
    BlockStream(py::object feed, py::object profileset)
        : feed_(feed), profileset_(std::move(profileset)), batches_(feed.attr("_df")) {}

    py::object next() {
        py::object batch = batches_.next();
        if (batch.is_none()) throw py::stop_iteration();
        if (columns_.empty()) plan(batch.attr("schema"));
        py::dict block;
        for (size_t i = 0; i < columns_.size(); ++i) {
            const BlockColumn& column = columns_[i];
            auto [values, codes] = code_arrow_column(column, batch.attr("column")(i));
            block[column.name] = values;
            if (!column.companion.is_none()) block[column.companion] = codes;
        }
        return block;
    }

private:
    void plan(py::object schema) {
        py::dict raw_schema = feed_.attr("_schema_raw");
        for (py::handle field : schema) {
            BlockColumn column;
            column.name = field.attr("name");
            column.kind = arrow_kind(field);
            column.companion = py::none();
            py::object gapprofile = profileset_[column.name].attr("gapprofile");
            py::object type = raw_schema[column.name];
            column.replacement = feed_.attr("_missing_value_type_replacement")[type];
            if (!gapprofile.is_none()) {
                column.companion = gapprofile.attr("name");
                column.codes = qm::missing_codes_of(feed_.attr("_missing_values_type_map")[type]);
            }
            columns_.push_back(std::move(column));
        }
    }

    py::object feed_, profileset_;
    ArrowBatches batches_;
    std::vector<BlockColumn> columns_;
};

// The same rows one dictionary at a time, with built-in values: each row is what
// `process_data_row` makes of it under the raw schema, the rules of the columns worked out
// once per pass instead of once per cell.
class RowStream {
public:
    RowStream(py::object feed, py::object profileset)
        : feed_(feed), profileset_(std::move(profileset)), batches_(feed.attr("_df")) {}

    py::object next() {
        size_t row = cursor_.next([this] { return load_batch(); });
        py::dict result;
        for (size_t i = 0; i < rules_.size(); ++i)
            put_cell(result, names_[i], cells_[i][row], rules_[i]);
        return result;
    }

private:
    size_t load_batch() {
        py::object batch = batches_.next();
        if (batch.is_none()) throw py::stop_iteration();
        if (!planned_) {
            py::object schema = feed_.attr("_schema_raw");
            names_ = py::list(batch.attr("schema").attr("names"));
            for (py::handle column : names_)
                rules_.push_back(rule_for(column, schema, profileset_));
            planned_ = true;
        }
        cells_.clear();
        for (size_t i = 0; i < rules_.size(); ++i)
            cells_.push_back(batch.attr("column")(i).attr("to_pylist")());
        return batch.attr("num_rows").cast<size_t>();
    }

    py::object feed_, profileset_;
    ArrowBatches batches_;
    coding::RowCursor cursor_;
    bool planned_ = false;
    py::list names_;
    std::vector<CellRule> rules_;
    std::vector<py::list> cells_;
};

// ---------------------------------------------------------------------------------------------
// Construction and schema

// A frame returned by `expand_datetime` carries (the interface that made it, the expanded
// column) under this attribute, for the interface made over it to take up. Read from the
// instance's own attributes: a frame answers any other name as a column lookup.
constexpr const char* kExpandedFrom = "_quillmore_expanded_from";

py::object expanded_origin_of(py::handle df) {
    return py::dict(df.attr("__dict__")).attr("get")(kExpandedFrom);
}

// Whether Spark resolves a column name whatever its letter case, as it does unless the session
// sets spark.sql.caseSensitive: `a` then addresses a column `A` as well.
bool names_match_in_any_case(py::object df) {
    py::object conf = df.attr("sparkSession").attr("conf");
    std::string setting = py::str(conf.attr("get")("spark.sql.caseSensitive", "false"))
                              .attr("lower")().cast<std::string>();
    return setting != "true";
}

// The name as Spark compares names in any case (Java's equalsIgnoreCase): character by
// character, each taken to upper and then to lower case where that maps it to one character.
py::str case_key(py::handle name) {
    std::string key;
    for (py::handle character : name) {
        py::str folded = py::reinterpret_borrow<py::str>(character);
        for (const char* change : {"upper", "lower"}) {
            py::str changed = folded.attr(change)();
            if (py::len(changed) == 1) folded = changed;
        }
        key += folded.cast<std::string>();
    }
    return py::str(key);
}

// Spark cannot address one of two columns of one name, nor, where it matches names in any
// case, one of two names that differ only in letter case. The way out renames every later
// column of such a group with the first free suffix.
void require_unique_names(py::object df) {
    py::list names(df.attr("columns")), renamed, repeated, groups;
    bool any_case = names_match_in_any_case(df);
    auto key_of = [&](py::handle name) -> py::object {
        return any_case ? py::object(case_key(name)) : py::str(name);
    };
    py::dict seen, members, taken;
    for (py::handle name : names) taken[key_of(name)] = true;
    for (py::handle name : names) {
        long long count = seen.contains(name) ? seen[name].cast<long long>() + 1 : 1;
        seen[name] = py::int_(count);
        if (count == 2) repeated.append(name);
        py::object key = key_of(name);
        if (!members.contains(key)) {
            members[key] = py::list();
            renamed.append(name);
        } else {
            long long suffix = 2;
            while (taken.contains(key_of(py::str(qm::format("{}_{}", name, suffix))))) ++suffix;
            py::str other(qm::format("{}_{}", name, suffix));
            taken[key_of(other)] = true;
            renamed.append(other);
        }
        py::list group = members[key];
        if (!group.contains(name)) group.append(name);
        if (py::len(group) == 2) groups.append(group);
    }
    if (py::len(repeated) == 0 && py::len(groups) == 0) return;
    py::module_ builtins = py::module_::import("builtins");
    auto listed = [&](py::handle items) {
        return py::str(", ").attr("join")(builtins.attr("map")(builtins.attr("repr"), items));
    };
    std::string way_out = qm::format("e.g. df = df.toDF({})", listed(renamed));
    if (py::len(repeated) > 0) qm::refuse_repeated_columns(repeated, ", " + way_out);
    py::list shown;
    for (py::handle group : groups) shown.append(listed(group));
    qm::raise_value_error(qm::format(
        "The frame has columns whose names differ only in letter case ({}); Spark matches column "
        "names in any letter case (spark.sql.caseSensitive is off), so it cannot tell them apart. "
        "Rename them first, {}",
        py::str("; ").attr("join")(shown), way_out));
}

void init(py::object self, py::object df, py::object buffer_size, py::object quantile_error) {
    qm::require_int(buffer_size, "buffer_size");
    double error = PyFloat_AsDouble(quantile_error.ptr());
    if (error == -1.0 && PyErr_Occurred()) throw py::error_already_set();
    // The accepted range is tested rather than the refused one, so that NaN is refused too.
    if (!(error > 0.0 && error < 1.0))
        qm::raise_value_error("`quantile_error` must obey 0 < x < 1. Provided: " +
                              py::repr(py::float_(error)).cast<std::string>());
    self.attr("_quantile_error") = py::float_(error);
    self.attr("_df_raw") = df;

    require_unique_names(df);
    py::list invalid = Clusterfeed.obj().attr("_get_any_invalid_names")(df);
    if (py::len(invalid) > 0)
        qm::raise_value_error("columns " + py::repr(invalid).cast<std::string>() +
                              " cannot contain character '`'");
    // The calendar parts of another interface's column have its row count, and their
    // statistics come from that interface.
    if (py::isinstance(df, dataframe_class())) {
        py::object origin = expanded_origin_of(df);
        if (!origin.is_none()) {
            py::dict attributes = self.attr("__dict__");
            attributes["num_rows"] = origin[py::int_(0)].attr("num_rows");
            attributes["_expanded_from"] = origin;
        }
    }
    py::object num_rows = self.attr("num_rows");
    if (num_rows.cast<long long>() < 1)
        qm::raise_value_error("The PySpark DataFrame is empty. Cannot create Clusterfeed.");
    // A buffer size of 0 or less keeps the frame's own partitioning, so that a table larger
    // than memory still streams one partition at a time.
    if (buffer_size.cast<long long>() > 0) {
        py::object count = Clusterfeed.obj().attr("_get_ideal_num_partitions")(num_rows, buffer_size);
        self.attr("_df_raw") = self.attr("_df_raw").attr("repartition")(count);
    }
    self.attr("_df") = self.attr("_apply_spark_preprocessing")(self.attr("_df_raw"));

    py::object partial = qm::import_from("functools", "partial");
    py::object udf = functions().attr("udf");
    py::object boolean = spark_type("BooleanType");
    py::object not_in = qm::this_module().attr("_not_in_missing_values");
    py::dict filters;
    py::dict missing_values_map = Clusterfeed.obj().attr("_missing_values_type_map");
    for (auto [type, missing_values] : missing_values_map)
        filters[type] = udf(partial(not_in, "missing_values"_a = missing_values), boolean);
    self.attr("_type_to_missing_value_filter_map") = filters;
}

py::dict schema_of(py::object df) {
    py::dict schema;
    for (py::handle field : df.attr("schema").attr("fields"))
        schema[field.attr("name")] = field.attr("dataType");
    return schema;
}

// ---------------------------------------------------------------------------------------------
// Column types outside the class tables

// Whether every value of a binary column is UTF-8 text, so that a cast to text keeps it: Spark
// casts other bytes to replacement characters, merging b"\xff" with b"\xfe". One Spark job, run
// only on the way to a refusal.
bool binary_is_text(py::object self, py::handle col) {
    py::object column = column_of(col);
    py::object back = functions().attr("encode")(column.attr("cast")("string"), "UTF-8");
    py::object changed = self.attr("_df_raw").attr("filter")(back.attr("__ne__")(column));
    return changed.attr("limit")(1).attr("count")().cast<long long>() == 0;
}

// Whether every value of a whole-number decimal column lies within a long.
bool decimal_fits_long(py::object self, py::handle col) {
    py::object row = self.attr("_df_raw")
                         .attr("select")(functions().attr("min")(column_of(col)),
                                         functions().attr("max")(column_of(col)))
                         .attr("first")();
    for (int i = 0; i < 2; ++i) {
        py::object end = row[py::int_(i)];
        if (end.is_none()) continue;
        int overflow = 0;
        PyLong_AsLongLongAndOverflow(py::int_(end).ptr(), &overflow);
        if (PyErr_Occurred()) throw py::error_already_set();
        if (overflow != 0) return false;
    }
    return true;
}

// How to turn a column of a type the class tables lack into one they hold, as a line of code
// that works on the caller's frame `df` and keeps every value apart: a cast that would merge
// values (a long decimal into a double, bytes that are not text into text) is not offered.
std::string cast_advice(py::object self, py::handle col, py::handle type) {
    std::string name = py::repr(col).cast<std::string>();
    std::string column = "df[" + py::repr(quoted(col)).cast<std::string>() + "]";
    auto cast_to = [&](const std::string& target) {
        return "df = df.withColumn(" + name + ", " + column + ".cast('" + target + "'))";
    };
    std::string type_name = type.attr("typeName")().cast<std::string>();
    if (type_name == "decimal") {
        int precision = type.attr("precision").cast<int>(), scale = type.attr("scale").cast<int>();
        // Whole decimals within a long stay exact as one; a double keeps 15 significant digits,
        // so only decimals of at most 15 digits stay apart as doubles; text keeps every digit.
        if (scale == 0 && (precision <= 18 || decimal_fits_long(self, col)))
            return "cast it to a number first: " + cast_to("bigint");
        if (precision <= 15) return "cast it to a number first: " + cast_to("double");
        return "a double keeps 15 significant digits only and would merge values that differ "
               "beyond them, so cast it to text to keep them apart: " + cast_to("string");
    }
    if (type_name == "short" || type_name == "byte")
        return "cast it to an integer first: " + cast_to("int");
    if (type_name == "binary") {
        if (binary_is_text(self, col)) return "cast it to text first: " + cast_to("string");
        return "its bytes are not all UTF-8 text, and a cast to text would merge them; keep them "
               "as hex digits, with pyspark.sql.functions as F: df = df.withColumn(" + name +
               ", F.hex(" + column + "))";
    }
    if (type_name == "array" || type_name == "struct" || type_name == "map")
        return "turn it into JSON text first (or drop it), with pyspark.sql.functions as F: "
               "df = df.withColumn(" + name + ", F.to_json(" + column + "))";
    if (type_name == "yearmonthinterval")
        return "cast it to a whole number of its last unit first: " + cast_to("int");
    if (type_name == "daytimeinterval")
        return "cast it to an interval from days to seconds first: " +
               cast_to("interval day to second");
    return "cast it to int, bigint, float, double, string, boolean, timestamp, timestamp_ntz, "
           "date or interval day to second first, for example: " + cast_to("string");
}

// A column is modelled when its type in the input frame and in the working frame both have a
// row in the class tables (a day-to-hour interval becomes a long but has no row of its own).
bool is_modelled(py::object self, py::handle col) {
    py::dict missing_values = self.attr("_missing_values_type_map");
    return missing_values.contains(self.attr("_schema_raw")[col]) &&
           missing_values.contains(self.attr("_schema")[col]);
}

void require_modelled(py::object self, py::handle col) {
    if (is_modelled(self, col)) return;
    py::object type = self.attr("_schema_raw")[col];
    qm::raise_value_error(qm::format("Column {!r} has the Spark type {}, which cannot be modelled; ",
                                     col, type) +
                          cast_advice(self, col, type));
}

// ---------------------------------------------------------------------------------------------
// Column statistics

void require_column(py::object self, py::object col, const std::string& message) {
    qm::require_str(col, "col");
    if (!self.attr("columns").contains(col)) qm::raise(PyExc_KeyError, message);
}

// True where the cell is one of `missing_values`, NaN matching NaN and None matching null: the
// answer of the type's filter function, as a Spark expression that needs no Python call per
// cell. Never null, so its negation is true exactly where the cell is present.
py::object is_one_of(py::object column, py::handle missing_values) {
    py::object F = functions();
    py::object found = F.attr("lit")(false);
    for (py::handle value : missing_values) {
        py::object test;
        if (value.is_none())
            test = column.attr("isNull")();
        else if (qm::is_nan_value(value))
            test = F.attr("isnan")(column);
        else
            test = F.attr("coalesce")(column.attr("__eq__")(F.attr("lit")(value)), F.attr("lit")(false));
        found = found | test;
    }
    return found;
}

// A query over the working frame, written as SQL text with `{frame}` for the frame: a wide
// query then costs one call to the JVM, where a column expression costs several for each column.
// The text is a format string, so column names enter it through `sql_column`.
py::object query_over(py::object self, const std::string& query) {
    py::object df = self.attr("_df");
    return df.attr("sparkSession").attr("sql")(query, "frame"_a = df);
}

// A column as the format text of `query_over` names it: between backticks, braces doubled.
std::string sql_column(py::handle col) {
    std::string text = "`";
    for (char c : col.cast<std::string>()) {
        text += c;
        if (c == '{' || c == '}') text += c;
    }
    return text + "`";
}

// The test of `is_one_of` for one missing value as SQL text, for the values that have a SQL test
// of their own (None and NaN, all that the class tables list); empty for any other value.
std::string sql_is_missing(const std::string& column, py::handle value) {
    if (value.is_none()) return column + " IS NULL";
    if (qm::is_nan_value(value)) return "isnan(" + column + ")";
    return "";
}

// `missing_value_filter` of a column: true where its cell is present.
py::object present_filter(py::object self, py::object col) {
    require_modelled(self, col);
    py::object type = self.attr("_schema")[col];
    return is_one_of(column_of(col), self.attr("_missing_values_type_map")[type]).attr("__invert__")();
}

py::object selected(py::object self, py::object col) {
    return self.attr("_df").attr("select")(quoted(col));
}

py::list collect_values(py::object df) {
    py::object pass_through = qm::used("pass_through");
    return df.attr("rdd").attr("flatMap")(pass_through).attr("collect")();
}

bool same_missing_value(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    bool a_nan = qm::is_nan_value(a), b_nan = qm::is_nan_value(b);
    if (a_nan || b_nan) return a_nan && b_nan;
    return a.equal(b);
}

// The code of a value among a type's possible missing values: 0 when it is none of them.
size_t missing_code(py::handle value, py::handle missing_values) {
    size_t position = 0;
    for (py::handle candidate : missing_values) {
        ++position;
        if (same_missing_value(value, candidate)) return position;
    }
    return 0;
}

// The calendar parts of a column of seconds, read in UTC as the pandas interface and the
// datetime transformer read them: hour, day of week (Monday = 0), day, month and year.
const char* const kPartPostfixes[] = {"hour", "dow", "day", "month", "year"};

// The calendar parts as SQL text, of the column of seconds that the text `seconds` names.
std::vector<std::string> calendar_part_texts(const std::string& seconds) {
    std::string day = "date_from_unix_date(CAST(FLOOR(" + seconds + " / 86400) AS INT))";
    return {"CAST(FLOOR(pmod(" + seconds + ", 86400D) / 3600D) AS INT)",
            // Spark counts Sunday = 1 to Saturday = 7; the system counts Monday = 0 to Sunday = 6.
            "CAST(pmod(dayofweek(" + day + ") + 5, 7) AS INT)", "dayofmonth(" + day + ")",
            "month(" + day + ")", "year(" + day + ")"};
}

std::vector<py::object> calendar_parts(py::handle col) {
    std::vector<py::object> parts;
    for (const std::string& text : calendar_part_texts(quoted(col).cast<std::string>()))
        parts.push_back(functions().attr("expr")(text));
    return parts;
}

// ---------------------------------------------------------------------------------------------
// Statistics gathered once per interface
//
// Kept in the instance under `_gathered`:
//   "missing":   column -> count of each of its working type's possible missing values, from one
//                aggregation over all modelled columns;
//   "groups":    key -> {"categories", "counts", "missing"}, from one grouped count (grouping
//                sets) over the text and boolean columns and the calendar parts of every date
//                and time column (key (column, part index)); other columns join on demand;
//   "quantiles": quantile count -> column -> quantiles, from one approxQuantile over every
//                numeric column with a present value.
// An interface over the frame that `expand_datetime` returned reads its counts and groups from
// the interface that made the frame (`_expanded_from`), so profiling calendar parts starts no
// Spark job of its own.

// Grouping sets per query: Spark numbers a query's sets in one 64-bit grouping id.
constexpr size_t kGroupsPerQuery = 48;

py::dict gathered(py::object self) {
    py::dict attributes = self.attr("__dict__");
    if (!attributes.contains("_gathered")) attributes["_gathered"] = py::dict();
    return attributes["_gathered"];
}

py::dict gathered_part(py::object self, const char* part) {
    py::dict store = gathered(self);
    if (!store.contains(part)) store[part] = py::dict();
    return store[part];
}

py::object expanded_from(py::object self) {
    return py::dict(self.attr("__dict__")).attr("get")("_expanded_from");
}

struct GroupTarget {
    py::object key;             // the column, or (column, part index)
    std::string expression;     // SQL text over the working frame
    py::object missing_values;  // the possible missing values of its type
};

GroupTarget column_target(py::object self, py::object col) {
    return {col, sql_column(col),
            self.attr("_missing_values_type_map")[self.attr("_schema")[col]]};
}

void run_grouped_count(py::object self, const std::vector<GroupTarget>& targets) {
    py::dict groups = gathered_part(self, "groups");
    for (size_t first = 0; first < targets.size(); first += kGroupsPerQuery) {
        size_t count = std::min(kGroupsPerQuery, targets.size() - first);
        std::string values, names, sets;
        for (size_t j = 0; j < count; ++j) {
            std::string name = "g" + std::to_string(j);
            values += (j ? ", " : "") + targets[first + j].expression + " AS " + name;
            names += name + ", ";
            sets += (j ? ", (" : "(") + name + ")";
        }
        std::string query = "SELECT grouping_id() AS gid, " + names + "count(1) AS n FROM (SELECT " +
                            values + " FROM {frame}) GROUP BY GROUPING SETS (" + sets + ")";
        py::list rows = query_over(self, query).attr("collect")();
        std::vector<py::list> categories(count), counts(count), missing(count);
        for (size_t j = 0; j < count; ++j)
            for (size_t k = 0; k < py::len(targets[first + j].missing_values); ++k)
                missing[j].append(py::int_(0));
        for (py::handle row : rows) {
            py::tuple cells = py::reinterpret_borrow<py::tuple>(row);
            // The set of target j leaves only its own bit of the grouping id at 0.
            uint64_t id = cells[0].cast<uint64_t>();
            uint64_t all = count == 64 ? ~uint64_t{0} : (uint64_t{1} << count) - 1;
            uint64_t own = all ^ id;
            size_t bit = 0;
            while (own >>= 1) ++bit;
            size_t j = count - 1 - bit;
            py::object value = cells[1 + j];
            py::object rows_in_group = cells[1 + count];
            size_t code = missing_code(value, targets[first + j].missing_values);
            if (code == 0) {
                categories[j].append(value);
                counts[j].append(rows_in_group);
            } else {
                missing[j][code - 1] = py::object(missing[j][code - 1]) + rows_in_group;
            }
        }
        for (size_t j = 0; j < count; ++j)
            groups[targets[first + j].key] = py::dict("categories"_a = categories[j],
                                                      "counts"_a = counts[j],
                                                      "missing"_a = missing[j]);
    }
}

// The groups of `key` (a column, or (column, part index) on an interface that has that column),
// gathered with every other default target the first time any is needed.
py::dict groups_of(py::object self, py::object key) {
    py::dict groups = gathered_part(self, "groups");
    if (groups.contains(key)) return groups[key];
    py::object origin = expanded_from(self);
    if (!origin.is_none()) {
        // The calendar parts of the source column, gathered by the source's interface.
        py::object source = origin[py::int_(0)], source_col = origin[py::int_(1)];
        py::list columns = self.attr("columns");
        for (size_t i = 0; i < py::len(columns); ++i)
            groups[columns[i]] = groups_of(source, py::make_tuple(source_col, i));
        if (groups.contains(key)) return groups[key];
    }
    std::vector<GroupTarget> targets;
    py::dict store = gathered(self);
    if (!store.contains("default_groups")) {
        store["default_groups"] = true;
        py::object date_types = py::make_tuple(types().attr("DateType"), types().attr("TimestampType"),
                                               types().attr("TimestampNTZType"));
        py::list none_only;
        none_only.append(py::none());
        for (auto [col, type] : self.attr("_schema").cast<py::dict>()) {
            py::object column = py::reinterpret_borrow<py::object>(col);
            if (!is_modelled(self, column)) continue;
            std::string type_name = type.attr("typeName")().cast<std::string>();
            if (type_name == "string" || type_name == "boolean")
                targets.push_back(column_target(self, column));
            if (py::isinstance(self.attr("_schema_raw")[column], date_types)) {
                std::vector<std::string> parts = calendar_part_texts(sql_column(column));
                for (size_t i = 0; i < parts.size(); ++i)
                    targets.push_back({py::make_tuple(column, i), parts[i], none_only});
            }
        }
    }
    bool listed = false;
    for (const GroupTarget& target : targets) listed = listed || target.key.equal(key);
    if (!listed) {
        if (py::isinstance<py::tuple>(key)) {
            py::object col = key[py::int_(0)];
            py::list none_only;
            none_only.append(py::none());
            targets.push_back(
                {key, calendar_part_texts(sql_column(col))[key[py::int_(1)].cast<size_t>()],
                 none_only});
        } else {
            targets.push_back(column_target(self, key));
        }
    }
    run_grouped_count(self, targets);
    return groups[key];
}

// Each modelled column's count of each possible missing value of its working type.
py::dict missing_counts(py::object self) {
    py::dict store = gathered(self);
    if (store.contains("missing")) return store["missing"];
    py::dict counts;
    py::object origin = expanded_from(self);
    if (!origin.is_none()) {
        py::list columns = self.attr("columns");
        for (size_t i = 0; i < py::len(columns); ++i)
            counts[columns[i]] = groups_of(self, columns[i])["missing"];
        store["missing"] = counts;
        return counts;
    }
    // One aggregation, written as SQL text when every missing value has a SQL test.
    py::list modelled;
    std::string text;
    bool as_text = true;
    size_t aggregates = 0;
    for (py::handle col : self.attr("columns")) {
        if (!is_modelled(self, col)) continue;
        modelled.append(col);
        for (py::handle value : self.attr("_missing_values_type_map")[self.attr("_schema")[col]]) {
            std::string test = sql_is_missing(sql_column(col), value);
            as_text = as_text && !test.empty();
            text += (aggregates ? ", " : "") + ("count(CASE WHEN " + test + " THEN 1 END) AS m") +
                    std::to_string(aggregates);
            ++aggregates;
        }
    }
    if (aggregates > 0) {
        py::object frame;
        if (as_text) {
            frame = query_over(self, "SELECT " + text + " FROM {frame}");
        } else {
            py::object F = functions();
            py::list columns;
            for (py::handle col : modelled)
                for (py::handle value :
                     self.attr("_missing_values_type_map")[self.attr("_schema")[col]]) {
                    py::list just_this;
                    just_this.append(value);
                    columns.append(F.attr("count")(
                        F.attr("when")(is_one_of(column_of(col), just_this), py::int_(1))));
                }
            frame = self.attr("_df").attr("agg")(*columns);
        }
        py::tuple row = frame.attr("collect")()[py::int_(0)];
        size_t cell = 0;
        for (py::handle col : modelled) {
            py::list column_counts;
            size_t n = py::len(self.attr("_missing_values_type_map")[self.attr("_schema")[col]]);
            for (size_t k = 0; k < n; ++k) column_counts.append(row[cell++]);
            counts[col] = column_counts;
        }
    }
    store["missing"] = counts;
    return counts;
}

py::list missing_counts_of(py::object self, py::object col) {
    require_modelled(self, col);
    return missing_counts(self)[col];
}

long long present_count(py::object self, py::object col) {
    long long missing = 0;
    for (py::handle count : missing_counts_of(self, col)) missing += count.cast<long long>();
    return self.attr("num_rows").cast<long long>() - missing;
}

const char* const kQuantileTypes[] = {"integer", "long",          "float", "double",
                                      "timestamp", "timestamp_ntz", "date",  "daytimeinterval"};

bool has_quantile_type(py::object self, py::handle col) {
    std::string type_name = self.attr("_schema")[col].attr("typeName")().cast<std::string>();
    for (const char* name : kQuantileTypes)
        if (type_name == name) return true;
    return false;
}

// Quantiles of every numeric column with a present value, at `n` evenly spaced probabilities.
py::dict quantiles_at(py::object self, long long n) {
    py::dict by_count = gathered_part(self, "quantiles");
    py::int_ key(n);
    if (by_count.contains(key)) return by_count[key];
    py::list columns, names;
    std::string selection;
    for (py::handle col : self.attr("columns")) {
        if (!is_modelled(self, col) || !has_quantile_type(self, col)) continue;
        py::object column = py::reinterpret_borrow<py::object>(col);
        if (present_count(self, column) == 0) continue;
        // Fixed names, which approxQuantile resolves without any quoting rules.
        std::string name = "q" + std::to_string(py::len(columns));
        columns.append(col);
        names.append(name);
        selection += (selection.empty() ? "" : ", ") + sql_column(col) + " AS " + name;
    }
    py::dict quantiles;
    if (py::len(columns) > 0) {
        // The probabilities of the pandas interface, n evenly spaced from 0 to 1 with both ends,
        // so that a column's quantiles pair with the same reference points on either interface.
        py::object probabilities =
            py::module_::import("numpy").attr("linspace")(0.0, 1.0, n).attr("tolist")();
        double relative_error = self.attr("_quantile_error").cast<double>() / static_cast<double>(n);
        py::list lists = qm::compat::approx_quantiles(
            query_over(self, "SELECT " + selection + " FROM {frame}"), names, probabilities,
            relative_error);
        for (size_t j = 0; j < py::len(columns); ++j) quantiles[columns[j]] = lists[j];
    }
    by_count[key] = quantiles;
    return quantiles;
}

py::object get_column_dtype(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch dtype for column {} as the column is not in the dataset.", col));
    py::object type = self.attr("_schema_raw")[col];
    py::dict fieldkinds = self.attr("_fieldkind_map");
    if (!fieldkinds.contains(type))
        qm::raise_value_error(qm::format(
            "Cannot fetch dtype for column {} of spark dataType {} as internal mapping for this "
            "dataType is not supported.", col, type) + " To profile it, " + cast_advice(self, col, type));
    return fieldkinds[type];
}

py::object get_missing_value_count(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch nan count for column {} as the column is not in the dataset.", col));
    long long missing = 0;
    for (py::handle count : missing_counts_of(self, col)) missing += count.cast<long long>();
    return py::int_(missing);
}

py::object get_unique_missing_values(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch nan count for column {} as the column is not in the dataset.", col));
    py::list counts = missing_counts_of(self, col);
    // In the order of the type's own list, so that repeated calls pair up by position.
    py::list present;
    size_t k = 0;
    for (py::handle value : self.attr("_missing_values_type_map")[self.attr("_schema")[col]])
        if (counts[k++].cast<long long>() > 0) present.append(value);
    return present;
}

py::object get_missing_value_frequencies(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch missing value frequencies for column {} as the column is not in\n"
        "                the dataset.", col));
    py::list counts = missing_counts_of(self, col);
    double total = 0;
    for (py::handle count : counts) total += count.cast<double>();
    py::list shares;
    for (py::handle count : counts)
        if (count.cast<long long>() > 0) shares.append(py::float_(count.cast<double>() / total));
    return shares;
}

py::object get_nunique(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch nunique for column {} as the column is not in the dataset.", col));
    py::object filter = present_filter(self, col);
    py::dict groups = gathered_part(self, "groups");
    if (groups.contains(col)) return py::int_(py::len(groups[col]["categories"]));
    py::object distinct = functions().attr("count_distinct")(quoted(col));
    py::list result = collect_values(selected(self, col).attr("filter")(filter).attr("select")(distinct));
    return result[0];
}

py::object get_categories(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch categories for column {} as the column is not in the dataset.", col));
    require_modelled(self, col);
    return groups_of(self, col)["categories"];
}

py::object get_frequencies(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch frequencies for column {} as the column is not in the dataset.", col));
    long long present_rows = self.attr("num_rows").cast<long long>() -
                             self.attr("get_missing_value_count")(col).cast<long long>();
    if (present_rows == 0)
        qm::raise_value_error(qm::format(
            "Cannot get frequencies for column '{}' which only contains missing values.", col));
    py::list categories = self.attr("get_categories")(col);
    py::dict group = groups_of(self, col);
    // Shares follow the memoised category list, which callers pair with them by position.
    py::dict counts;
    double present_count = 0;
    py::list group_categories = group["categories"], group_counts = group["counts"];
    for (size_t i = 0; i < py::len(group_categories); ++i) {
        counts[group_categories[i]] = group_counts[i];
        present_count += group_counts[i].cast<double>();
    }
    py::list shares;
    for (py::handle category : categories)
        shares.append(py::float_(counts[category].cast<double>() / present_count));
    return shares;
}

py::object get_quantiles(py::object self, py::object col, py::object num_quantiles) {
    qm::require_str(col, "col");
    qm::require_int(num_quantiles, "num_quantiles");
    long long n = num_quantiles.cast<long long>();
    if (n <= 0)
        qm::raise_value_error(
            qm::format("`num_quantiles` must be greater than 0. Provided: {}", num_quantiles));
    require_column(self, col, qm::format(
        "Cannot fetch quantiles for column '{}' as the column is not in the dataset.", col));
    if (!has_quantile_type(self, col)) {
        std::string type_name = self.attr("_schema")[col].attr("typeName")().cast<std::string>();
        std::string message = qm::format(
            "Cannot calculate quantiles for column '{}' which has type {}.", col, type_name);
        if (!is_modelled(self, col))
            message += " To profile it, " + cast_advice(self, col, self.attr("_schema_raw")[col]);
        qm::raise_value_error(message);
    }
    require_modelled(self, col);
    if (present_count(self, col) == 0)
        qm::raise_value_error(qm::format(
            "Cannot calculate quantiles for column '{}' which contains no numerical values.", col));
    if (n > 1) return quantiles_at(self, n)[col];
    // The single probability is 0, as on the pandas interface: the exact minimum.
    py::object values = selected(self, col)
                            .attr("filter")(present_filter(self, col))
                            .attr("select")(column_of(col).attr("alias")("value"));
    py::object minimum =
        values.attr("select")(functions().attr("min")("value")).attr("first")()[py::int_(0)];
    py::list result;
    result.append(py::float_(minimum.cast<double>()));
    return result;
}

py::object expand_datetime(py::object self, py::object col) {
    qm::require_str(col, "col");
    py::object type = self.attr("_schema_raw")[col];
    std::string type_name = type.attr("typeName")().cast<std::string>();
    if (type_name != "timestamp" && type_name != "date" && type_name != "timestamp_ntz")
        qm::raise_value_error(
            qm::format("Cannot expand column {} which has type {}", col, type_name));
    py::object safe_name = self.attr("get_safe_name");
    std::vector<py::object> parts = calendar_parts(col);
    py::list named;
    for (size_t i = 0; i < parts.size(); ++i)
        named.append(parts[i].attr("alias")(safe_name(col, kPartPostfixes[i])));
    py::object expanded = self.attr("_df").attr("select")(*named);
    // An interface made over this very frame reads its statistics from this one.
    py::setattr(expanded, kExpandedFrom, py::make_tuple(self, col));
    return expanded;
}

// ---------------------------------------------------------------------------------------------
// Conversions between the caller's column types and the working frame

py::list get_any_invalid_names(py::object df) {
    py::list invalid;
    for (py::handle name : df.attr("columns"))
        if (name.cast<std::string>().find('`') != std::string::npos) invalid.append(name);
    return invalid;
}

py::object get_ideal_num_partitions(py::object num_rows, py::object buffer_size) {
    qm::require_int(num_rows, "num_rows");
    qm::require_int(buffer_size, "buffer_size");
    double size = buffer_size.cast<double>();
    if (size > 0) {
        double count = std::ceil(num_rows.cast<double>() / size);
        return py::int_(count > 1 ? static_cast<long long>(count) : 1);
    }
    return py::int_(1);
}

py::object apply_spark_preprocessing(py::object self, py::object df) {
    py::object cls = Clusterfeed.obj();
    for (auto [col, type] : self.attr("_schema_raw").cast<py::dict>()) {
        if (is_instance_of_any(type, {"DateType", "TimestampType", "TimestampNTZType"}))
            df = cls.attr("_preprocess_datetime_column")(df, col, type);
        else if (is_instance_of_any(type, {"DayTimeIntervalType"}))
            df = cls.attr("_preprocess_timedelta_column")(df, col);
    }
    return df;
}

// The conversions check the type that the column has in the frame they are given.
void check_frame_column(py::object df, py::object col, std::initializer_list<const char*> allowed,
                        const char* conversion, const char* kind) {
    qm::require_str(col, "col");
    py::object type = df.attr("schema")[col].attr("dataType");
    qm::check_assertion_lazy(is_instance_of_any(type, allowed), [&] {
        return qm::format("Cannot run {} on column {} of type {} as this is not a {} column.",
                          conversion, col, type, kind);
    });
}

py::object preprocess_datetime_column(py::object df, py::object col, py::object col_spark_type) {
    check_frame_column(df, col, {"DateType", "TimestampType", "TimestampNTZType"},
                       "datetime preprocessing", "datetime");
    py::object F = functions();
    std::string q = quoted(col).cast<std::string>();
    // Dates and local date-times carry no zone: their wall clock is read as UTC, as the pandas
    // interface reads naive datetimes, so that the values, their calendar parts and what comes
    // back do not depend on the session's time zone (whose daylight-saving gaps would shift
    // them).
    if (col_spark_type.is(spark_type("DateType")))
        return df.attr("withColumn")(
            col, F.attr("expr")("CAST(unix_date(" + q + ") AS DOUBLE) * 86400"));
    if (col_spark_type.is(spark_type("TimestampType")))
        return df.attr("withColumn")(col, column_of(col).attr("cast")("double"));
    if (col_spark_type.is(spark_type("TimestampNTZType")))
        return df.attr("withColumn")(
            col, F.attr("expr")("CAST(make_timestamp(year(" + q + "), month(" + q + "), day(" + q +
                                "), hour(" + q + "), minute(" + q + "), extract(SECOND FROM " +
                                q + "), 'UTC') AS DOUBLE)"));
    return df;
}

py::object preprocess_timedelta_column(py::object df, py::object col) {
    check_frame_column(df, col, {"DayTimeIntervalType"}, "timedelta preprocessing", "timedelta");
    py::object interval = df[quoted(col)];
    py::object seconds_only_dt_type =
        interval.attr("cast")("long").attr("cast")(spark_type("DayTimeIntervalType"));
    py::object microseconds_only_dt_type = interval - seconds_only_dt_type;
    py::object seconds_only = interval.attr("cast")("long") * py::int_(1000000);
    py::object microseconds_only = (microseconds_only_dt_type * py::int_(1000000)).attr("cast")("long");
    return df.attr("withColumn")(col, seconds_only + microseconds_only);
}

py::object apply_spark_postprocessing(py::object self, py::object df) {
    py::object cls = Clusterfeed.obj();
    for (auto [col, type] : self.attr("_schema_raw").cast<py::dict>()) {
        if (is_instance_of_any(type, {"DateType", "TimestampType", "TimestampNTZType"}))
            df = self.attr("_postprocess_datetime_column")(df, col);
        else if (is_instance_of_any(type, {"DayTimeIntervalType"}))
            df = cls.attr("_postprocess_timedelta_column")(df, col);
    }
    return df;
}

py::object postprocess_datetime_column(py::object self, py::object df, py::object col) {
    qm::require_str(col, "col");
    py::object working = self.attr("_schema")[col];
    py::object raw = self.attr("_schema_raw")[col];
    if (!working.equal(spark_type("DoubleType")) && !working.equal(spark_type("FloatType")))
        qm::raise(PyExc_NotImplementedError,
                  qm::format("Unsupported type {} for column conversion to TimestampType().Only "
                             "supported for FloatType() and DoubleType().", working));
    py::object F = functions();
    std::string q = quoted(col).cast<std::string>();
    // Assembly hands over exact counts: microseconds of times (a long), days of dates (an
    // integer), which a double of seconds cannot hold at the far end of Spark's range. Seconds
    // are read as well.
    py::object given = df.attr("schema")[col].attr("dataType");
    bool counted = is_instance_of_any(given, {"LongType", "IntegerType"});
    if (raw.is(spark_type("TimestampType")))
        return df.attr("withColumn")(
            col, counted ? F.attr("expr")("timestamp_micros(" + q + ")")
                         : column_of(col).attr("cast")(spark_type("TimestampType")));
    // Dates and local date-times come back as the UTC wall clock of their seconds, the reading
    // of the pre-processing.
    if (raw.is(spark_type("DateType")))
        return df.attr("withColumn")(
            col, F.attr("expr")(counted ? "date_from_unix_date(CAST(" + q + " AS INT))"
                                        : "date_from_unix_date(CAST(FLOOR(" + q + " / 86400) AS INT))"));
    if (raw.is(spark_type("TimestampNTZType"))) {
        std::string micros = counted ? q : "unix_micros(CAST(" + q + " AS TIMESTAMP))";
        return df.attr("withColumn")(
            col, F.attr("expr")("TIMESTAMP_NTZ'1970-01-01 00:00:00' + make_dt_interval(" + micros +
                                " DIV 86400000000, 0, 0, (" + micros + " % 86400000000) / 1000000)"));
    }
    qm::raise(PyExc_NotImplementedError,
              qm::format("Conversion from {} to {} not yet supported during postprocessing.",
                         working, raw));
}

py::object postprocess_timedelta_column(py::object df, py::object col) {
    check_frame_column(df, col, {"LongType"}, "timedelta postprocessing", "long");
    std::string q = quoted(col).cast<std::string>();
    return df.attr("withColumn")(
        col, functions().attr("expr")("make_dt_interval(" + q + " DIV 86400000000, 0, 0, (" + q +
                                      "%86400000000)/1000000)"));
}

// ---------------------------------------------------------------------------------------------
// Row stream and dataframe assembly

// Every streamed column must have a row in the class tables.
void require_streamable(py::object self) {
    for (py::handle col : self.attr("columns")) require_modelled(self, col);
}

py::object generate_data(py::object self, py::object profileset) {
    require_streamable(self);
    return py::cast(RowStream(self, profileset));
}

py::object arrow_blocks(py::object feed, py::object profileset) {
    return py::cast(BlockStream(feed, profileset));
}

// Whether one pass over the table is small enough to keep in memory: at most
// `_max_kept_pass_cells` entries of the row signature over all rows. A pass is one Spark job
// per partition, so a table smaller than a batch would otherwise be fetched again for every
// few rows of every batch.
bool keeps_pass(py::object self, py::object profileset) {
    long long entries = py::len(self.attr("_get_tf_signature")("profileset"_a = profileset));
    long long rows = self.attr("num_rows").cast<long long>();
    long long bound = Clusterfeed.obj().attr("_max_kept_pass_cells").cast<long long>();
    return entries > 0 && rows <= bound / entries;
}

// The row dataset: blocks of rows, split into rows by TensorFlow, with the row signature. Two
// blocks are read ahead, so Spark serves the next batches while TensorFlow splits these. A small
// table is fetched once, by the first pass read to its end, and replayed from memory after it;
// a larger one streams from Spark on every pass, one partition at a time.
py::object get_tf_dataset(py::object self, py::object profileset) {
    require_streamable(self);
    py::object blocks = qm::import_from("functools", "partial")(
        qm::this_module().attr("_arrow_blocks"), self, "profileset"_a = profileset);
    return qm::block_row_dataset(self, profileset, blocks, 2, keeps_pass(self, profileset));
}

// ---------------------------------------------------------------------------------------------
// The range of each column

// The exact (low, high) of every number, date, time and interval column with a present value, in
// the unit the assembly counts it in: integers, floats (NaN left out), microseconds of times,
// days of dates, microseconds of intervals. One aggregation over the fitted frame, the first time
// sampling needs it; a row-free interface keeps what it found.
py::dict value_bounds(py::object self) {
    py::dict own = self.attr("__dict__");
    if (own.contains("_kept_value_bounds")) return own["_kept_value_bounds"];
    py::dict bounds;
    py::list names;
    std::vector<bool> floating;
    std::string text;
    for (auto [col, type] : self.attr("_schema_raw").cast<py::dict>()) {
        std::string c = sql_column(col), value;
        if (is_instance_of_any(type, {"IntegerType", "LongType", "DayTimeIntervalType"}))
            value = c;
        else if (is_instance_of_any(type, {"FloatType", "DoubleType"}))
            value = "CASE WHEN isnan(" + c + ") THEN NULL ELSE " + c + " END";
        else if (type.is(spark_type("TimestampType")))
            value = "unix_micros(" + c + ")";
        else if (type.is(spark_type("TimestampNTZType")))
            value = "unix_micros(make_timestamp(year(" + c + "), month(" + c + "), day(" + c +
                    "), hour(" + c + "), minute(" + c + "), extract(SECOND FROM " + c + "), 'UTC'))";
        else if (type.is(spark_type("DateType")))
            value = "unix_date(" + c + ")";
        else
            continue;
        std::string at = std::to_string(py::len(names));
        text += (text.empty() ? "" : ", ") + ("min(" + value + ") AS l" + at + ", max(" + value +
                                              ") AS h" + at);
        names.append(col);
        floating.push_back(is_instance_of_any(type, {"FloatType", "DoubleType"}));
    }
    if (py::len(names) > 0) {
        py::object df = self.attr("_df_raw");
        py::object row = df.attr("sparkSession").attr("sql")("SELECT " + text + " FROM {frame}",
                                                             "frame"_a = df)
                             .attr("collect")()[py::int_(0)];
        py::object timedelta = qm::import_from("datetime", "timedelta");
        py::object microsecond = timedelta("microseconds"_a = 1);
        for (size_t i = 0; i < py::len(names); ++i) {
            py::object low = row[py::int_(2 * i)], high = row[py::int_(2 * i + 1)];
            if (low.is_none() || high.is_none()) continue;
            if (py::isinstance(low, timedelta)) {  // an interval, counted in microseconds
                low = low.attr("__floordiv__")(microsecond);
                high = high.attr("__floordiv__")(microsecond);
            }
            if (floating[i])
                bounds[names[i]] = py::make_tuple(py::float_(low), py::float_(high));
            else
                bounds[names[i]] = py::make_tuple(py::int_(low), py::int_(high));
        }
    }
    own["_kept_value_bounds"] = bounds;
    return bounds;
}

// How assembly counts a column of a raw type, and the type of its field in the assembled frame
// (None: the working frame's); false for types it leaves alone.
bool unit_of(py::handle type, qm::ranges::Unit& unit, py::object& field_type) {
    field_type = py::none();
    if (type.is(spark_type("IntegerType"))) {
        unit = qm::ranges::integer_unit(32);
    } else if (is_instance_of_any(type, {"LongType", "DayTimeIntervalType"})) {
        unit = qm::ranges::integer_unit(64);
    } else if (is_instance_of_any(type, {"FloatType", "DoubleType"})) {
        unit = qm::ranges::floating_unit();
    } else if (type.is(spark_type("TimestampType")) || type.is(spark_type("TimestampNTZType"))) {
        unit = qm::ranges::instant_unit(1000000);
        field_type = spark_type("LongType");
    } else if (type.is(spark_type("DateType"))) {
        unit = qm::ranges::day_unit();
        unit.type_low = std::numeric_limits<int32_t>::min();
        unit.type_high = std::numeric_limits<int32_t>::max();
        field_type = spark_type("IntegerType");
    } else {
        return false;
    }
    return true;
}

py::object from_tensors(py::object self, py::object tensors, py::object profileset,
                        py::object spark, py::kwargs) {
    if (spark.is_none())
        qm::raise_value_error("SparkSession required to create a PySpark Dataframe. Please supply "
                              "via the 'spark' key word argument.");
    qm::require_dict(tensors, "tensors");
    py::object string_dtype = py::module_::import("tensorflow").attr("dtypes").attr("string");
    py::object base = Tablefeed.obj();
    py::dict missing_values_map = self.attr("_missing_values_type_map");
    py::dict raw_schema = self.attr("_schema_raw");
    py::dict bounds;
    bool bounds_read = false;
    // Rowforge marks the interface it samples through with the whole-number columns a Tallygen
    // numbers, which run past the fitted range by design. Without the mark (tensors decoded by
    // hand, a model saved before it) those cannot be told apart: no whole-number column is held.
    py::object marked = self.attr("__dict__").attr("get")("_row_numbered_columns");
    py::list numbered = marked.is_none() ? py::list() : py::list(marked);
    py::object StructField = qm::import_from("pyspark.sql.types", "StructField");
    // The rows hold the profile's column order; the schema's fields follow it, so that each
    // column keeps its own name whatever the order of the wrapped frame.
    py::object schema = self.attr("_df").attr("schema");
    py::list columns, fields;
    for (py::handle item : profileset.attr("items")()) {
        py::object column = item[py::int_(0)], meta = item[py::int_(1)];
        py::object field = schema[column];
        py::object tensor = tensors[column];
        py::object type = raw_schema[column];
        py::object values;
        qm::ranges::Unit unit;
        py::object field_type;
        if (!py::object(tensor.attr("dtype")).equal(string_dtype) &&
            unit_of(type, unit, field_type)) {
            // Generated values are held within the column's range in the unit it is counted
            // in, where no rounding follows: times and dates as exact counts of microseconds and
            // days, which post-processing turns back.
            bool unheld = unit.kind == qm::ranges::Unit::integer &&
                          (marked.is_none() || numbered.contains(column));
            if (!unheld && !bounds_read) {
                bounds = value_bounds(self);
                bounds_read = true;
            }
            qm::ranges::Range range = unheld
                ? qm::ranges::Range{}
                : qm::ranges::column_range(meta, bounds.attr("get")(column), unit);
            py::object array = tensor.attr("numpy")();
            if (unit.kind == qm::ranges::Unit::instant || unit.kind == qm::ranges::Unit::day)
                array = qm::ranges::instants_from_seconds(column, array, unit, range);
            else
                array = qm::ranges::clamped(
                    array, range,
                    unit.kind == qm::ranges::Unit::floating && qm::ranges::wants_whole_numbers(meta));
            values = array.attr("tolist")();
            if (!field_type.is_none())
                field = StructField(field.attr("name"), field_type, field.attr("nullable"));
        } else {
            values = tensor.attr("numpy")().attr("tolist")();
        }
        fields.append(field);
        py::object gapprofile = meta.attr("gapprofile");
        if (!gapprofile.is_none())
            values = qm::put_back_missing_values(
                values, tensors[gapprofile.attr("name")].attr("numpy")(), missing_values_map[type]);
        if (py::object(tensor.attr("dtype")).equal(string_dtype))
            values = base.attr("decode_byte_strings")("values"_a = values);
        columns.append(values);
    }
    py::object zip = py::module_::import("builtins").attr("zip");
    py::list rows(zip(*columns));
    py::object frame = spark.attr("createDataFrame")(
        rows, "schema"_a = qm::import_from("pyspark.sql.types", "StructType")(fields));
    return self.attr("_apply_spark_postprocessing")(frame);
}

}  // namespace

PYBIND11_MODULE(clusterfeed, m) {
    uses.fill(m);
    m.doc() = "The data interface over a Spark dataframe.";
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("ps") = py::module_::import("pyspark.sql");
    m.attr("F") = py::module_::import("pyspark.sql.functions");
    py::object tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    py::object Fieldkind = qm::used("Fieldkind");
    m.attr("Fieldkind") = Fieldkind;
    Tablefeed.set(qm::used("Tablefeed"));
    m.attr("Tablefeed") = Tablefeed.obj();
    m.attr("pass_through") = qm::used("pass_through");
    m.attr("isin") = voidtools_isin();

    qm::def_stream<RowStream>(m, "_RowStream");
    qm::def_stream<BlockStream>(m, "_BlockStream");
    qm::def_function(m, "_arrow_blocks", "feed, profileset", py::cpp_function(&arrow_blocks));

    // Shipped to Spark's workers: module-level, so they pickle by reference.
    py::object not_in = qm::def_function(m, "_not_in_missing_values", "col, missing_values",
                                         py::cpp_function(&not_in_missing_values));
    py::object process_row = qm::def_function(m, "process_data_row", "row, schema, profileset",
                                              py::cpp_function(&process_data_row));

    py::dict type_map, fieldkind_map, missing_values_map, replacement_map;
    for (const auto& row : kTypeRows) {
        py::object key = spark_type(row.spark_type);
        if (row.tf_dtype != nullptr) type_map[key] = tf.attr("dtypes").attr(row.tf_dtype);
        fieldkind_map[key] = Fieldkind.attr(row.fieldkind);
        missing_values_map[key] = qm::possible_missing_values(row.missing);
        replacement_map[key] = qm::replacement_value(row.replacement);
    }

    py::object builtins = py::module_::import("builtins");
    py::object memoised = qm::import_from("functools", "lru_cache")("maxsize"_a = 128);
    qm::ClassDef cls(m, "Clusterfeed", py::make_tuple(Tablefeed.obj()));
    cls.doc("Data interface over a PySpark DataFrame; every statistic is a Spark query.")
        .attr("_type_map", type_map)
        .attr("_fieldkind_map", fieldkind_map)
        .attr("_missing_values_type_map", missing_values_map)
        .attr("_missing_value_type_replacement", replacement_map)
        .attr("_max_kept_pass_cells", py::int_(kMaxKeptPassCells))
        .def("__init__", "self, df, buffer_size=0, quantile_error=0.1", py::cpp_function(&init))
        .def("raw_dataframe", "self",
             py::cpp_function([](py::object self) { return self.attr("_df_raw"); }),
             qm::Kind::property)
        .attr("_not_in_missing_values", builtins.attr("staticmethod")(not_in))
        .def("columns", "self",
             py::cpp_function([](py::object self) {
                 return py::list(self.attr("_schema").attr("keys")());
             }),
             qm::Kind::cached_property)
        .def("num_rows", "self",
             py::cpp_function([](py::object self) {
                 return py::int_(self.attr("_df_raw").attr("count")());
             }),
             qm::Kind::cached_property)
        .def("_schema_raw", "self",
             py::cpp_function([](py::object self) { return schema_of(self.attr("_df_raw")); }),
             qm::Kind::cached_property)
        .def("_schema", "self",
             py::cpp_function([](py::object self) { return schema_of(self.attr("_df")); }),
             qm::Kind::cached_property)
        .def("expand_datetime", "self, col", py::cpp_function(&expand_datetime))
        .def_decorated("get_quantiles", "self, col, num_quantiles",
                       py::cpp_function(&get_quantiles), memoised)
        .def_decorated("get_categories", "self, col", py::cpp_function(&get_categories), memoised)
        .def_decorated("get_frequencies", "self, col", py::cpp_function(&get_frequencies), memoised)
        .def_decorated("get_missing_value_frequencies", "self, col",
                       py::cpp_function(&get_missing_value_frequencies), memoised)
        .def_decorated("get_nunique", "self, col", py::cpp_function(&get_nunique), memoised)
        .def("get_column_dtype", "self, col", py::cpp_function(&get_column_dtype))
        .def_decorated("get_missing_value_count", "self, col",
                       py::cpp_function(&get_missing_value_count), memoised)
        .def("get_unique_missing_values", "self, col", py::cpp_function(&get_unique_missing_values))
        .def("_get_any_invalid_names", "df", py::cpp_function(&get_any_invalid_names),
             qm::Kind::staticmethod)
        .def("_get_ideal_num_partitions", "num_rows, buffer_size",
             py::cpp_function(&get_ideal_num_partitions), qm::Kind::staticmethod)
        .def("_apply_spark_preprocessing", "self, df", py::cpp_function(&apply_spark_preprocessing))
        .def("_preprocess_timedelta_column", "df, col",
             py::cpp_function(&preprocess_timedelta_column), qm::Kind::staticmethod)
        .def("_preprocess_datetime_column", "df, col, col_spark_type",
             py::cpp_function(&preprocess_datetime_column), qm::Kind::staticmethod)
        .def("_apply_spark_postprocessing", "self, df", py::cpp_function(&apply_spark_postprocessing))
        .def("_postprocess_timedelta_column", "df, col",
             py::cpp_function(&postprocess_timedelta_column), qm::Kind::staticmethod)
        .def("_postprocess_datetime_column", "self, df, col",
             py::cpp_function(&postprocess_datetime_column))
        .attr("process_data_row", builtins.attr("staticmethod")(process_row))
        .def("get_tf_dataset", "self, profileset", py::cpp_function(&get_tf_dataset))
        .def("_generate_data", "self, profileset", py::cpp_function(&generate_data))
        .def("from_tensors", "self, tensors, profileset, spark=None, **kwargs",
             py::cpp_function(&from_tensors))
        .def("_value_bounds", "self", py::cpp_function(&value_bounds), qm::Kind::property);
    cls.create(Clusterfeed);
}
