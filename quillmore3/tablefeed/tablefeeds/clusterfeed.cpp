// quillmore3.tablefeed.tablefeeds.clusterfeed: the data interface over a Spark dataframe.
//
// Every statistic is a Spark query over the working frame, in which date and time columns are
// doubles of seconds since the epoch and day-time intervals longs of microseconds; only small
// results (distinct values, per-value counts, single numbers) reach the driver. Rows stream one
// partition at a time.
#include "quillmore3/glue.hpp"

#include <cmath>
#include <vector>

namespace {

qm::ClassRef Clusterfeed;
qm::ClassRef Tablefeed;

constexpr const char* kModule = "quillmore3.tablefeed.tablefeeds.clusterfeed";

// Objects a per-cell or per-row body needs, looked up once and kept for the process.
py::handle voidtools_isin() {
    static PyObject* isin = qm::import_from("quillmore3.utils.voidtools", "isin").release().ptr();
    return isin;
}

py::object functions() { return py::module_::import("pyspark.sql.functions"); }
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

struct TypeRow {
    const char* spark_type;
    const char* tf_dtype;  // nullptr: not streamed under this type
    const char* fieldkind;
    bool floating;  // NaN counts as missing beside None
    const char* replacement;
};

constexpr TypeRow kTypeRows[] = {
    {"IntegerType", "int32", "INTEGER", false, "int"},
    {"LongType", "int64", "LONG", false, "int"},
    {"FloatType", "float32", "FLOAT", true, "float"},
    {"DoubleType", "float64", "DOUBLE", true, "float"},
    {"StringType", "string", "STRING", false, "str"},
    {"BooleanType", "bool", "BOOLEAN", false, "bool"},
    {"TimestampType", "float64", "DATETIME", false, "float"},
    {"TimestampNTZType", "float64", "DATETIME", false, "float"},
    {"DateType", "float64", "DATETIME", false, "float"},
    {"DayTimeIntervalType", nullptr, "LONG", false, "int"},
};

py::object replacement_value(const std::string& kind) {
    if (kind == "int") return py::int_(0);
    if (kind == "float") return py::float_(0.0);
    if (kind == "bool") return py::bool_(false);
    return py::str("\xEF\xBF\xBD");  // U+FFFD REPLACEMENT CHARACTER
}

// ---------------------------------------------------------------------------------------------
// The body of the per-type filter functions and the row processing: both travel to Spark's
// Python workers by name (user-defined functions, distributed training).

py::object not_in_missing_values(py::object col, py::object missing_values) {
    qm::require_list(missing_values, "missing_values");
    py::object found = voidtools_isin()(col, missing_values);
    return py::bool_(!found.cast<bool>());
}

bool is_nan_value(py::handle value) {
    return PyFloat_Check(value.ptr()) && std::isnan(PyFloat_AsDouble(value.ptr()));
}

// How one column's cells enter a stream row. A column with a companion holds the replacement
// where its cell is one of its raw type's missing values, and the companion holds the code.
struct CellRule {
    py::object companion;  // the companion's name; empty for a column without one
    py::object missing_values, replacement;
    // The class tables list only None and NaN as missing values, which C++ tells apart without
    // calling back into the interpreter: the code is the position of the match plus 1.
    long none_code = 0, nan_code = 0;
    bool only_none_and_nan = true;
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
    long position = 0;
    for (py::handle value : rule.missing_values) {
        ++position;
        if (value.is_none()) {
            if (rule.none_code == 0) rule.none_code = position;
        } else if (is_nan_value(value)) {
            if (rule.nan_code == 0) rule.nan_code = position;
        } else {
            rule.only_none_and_nan = false;
        }
    }
    return rule;
}

void put_cell(py::dict& out, py::handle column, py::handle value, const CellRule& rule) {
    if (!rule.companion) {
        out[column] = value;
        return;
    }
    if (!rule.only_none_and_nan) {
        py::dict cell = Clusterfeed.obj().attr("_process_missing_value_row")(
            "col"_a = column, "missing_value_col"_a = rule.companion, "value"_a = value,
            "possible_missing_values"_a = rule.missing_values,
            "missing_value_replacement"_a = rule.replacement);
        for (auto [key, entry] : cell) out[key] = entry;
        return;
    }
    long code = value.is_none() ? rule.none_code : is_nan_value(value) ? rule.nan_code : 0;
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

// The working frame's rows, fetched one partition at a time once the stream is first advanced.
// Each row becomes what `process_data_row` makes of it under the raw schema; the rules of the
// columns are worked out once per pass instead of once per cell.
struct RowStream {
    py::object feed;
    py::object profileset;
    py::object rows;  // iterator over Spark rows, made on the first step
    py::list names;  // the rows' column names, read off the first row
    bool planned = false;
    std::vector<CellRule> rules;

    py::object next() {
        if (!rows)
            rows = py::iter(feed.attr("_df").attr("toLocalIterator")("prefetchPartitions"_a = false));
        PyObject* next_row = PyIter_Next(rows.ptr());
        if (next_row == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            throw py::stop_iteration();
        }
        py::tuple row = py::reinterpret_steal<py::tuple>(next_row);  // a Spark Row is a tuple
        if (!planned) {
            py::object schema = feed.attr("_schema_raw");
            py::list columns(row.attr("__fields__"));
            std::vector<CellRule> column_rules;
            for (py::handle column : columns)
                column_rules.push_back(rule_for(column, schema, profileset));
            names = columns;
            rules = std::move(column_rules);
            planned = true;
        }
        py::dict result;
        for (size_t i = 0; i < rules.size(); ++i) put_cell(result, names[i], row[i], rules[i]);
        return result;
    }
};

// ---------------------------------------------------------------------------------------------
// Construction and schema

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

    py::list invalid = Clusterfeed.obj().attr("_get_any_invalid_names")(df);
    if (py::len(invalid) > 0)
        qm::raise_value_error("columns " + py::repr(invalid).cast<std::string>() +
                              " cannot contain character '`'");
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
    py::object not_in = py::module_::import(kModule).attr("_not_in_missing_values");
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
        else if (is_nan_value(value))
            test = F.attr("isnan")(column);
        else
            test = F.attr("coalesce")(column.attr("__eq__")(F.attr("lit")(value)), F.attr("lit")(false));
        found = found | test;
    }
    return found;
}

// `missing_value_filter` of a column: true where its cell is present. The column's type must
// have a filter function, so that a type outside the class tables fails with its KeyError.
py::object present_filter(py::object self, py::object col) {
    py::object type = self.attr("_schema")[col];
    self.attr("_type_to_missing_value_filter_map")[type];
    return is_one_of(column_of(col), self.attr("_missing_values_type_map")[type]).attr("__invert__")();
}

py::object selected(py::object self, py::object col) {
    return self.attr("_df").attr("select")(quoted(col));
}

py::list collect_values(py::object df) {
    py::object pass_through = qm::import_from("quillmore3.tablefeed.tablefeed", "pass_through");
    return df.attr("rdd").attr("flatMap")(pass_through).attr("collect")();
}

bool same_missing_value(py::handle a, py::handle b) {
    if (a.is_none() || b.is_none()) return a.is_none() && b.is_none();
    if (is_nan_value(a) || is_nan_value(b)) return is_nan_value(a) && is_nan_value(b);
    return a.equal(b);
}

py::object get_column_dtype(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch dtype for column {} as the column is not in the dataset.", col));
    py::object type = self.attr("_schema_raw")[col];
    py::dict fieldkinds = self.attr("_fieldkind_map");
    if (!fieldkinds.contains(type))
        qm::raise_value_error(qm::format(
            "Cannot fetch dtype for column {} of spark dataType {} as internal mapping for this "
            "dataType is not supported.", col, type));
    return fieldkinds[type];
}

py::object get_missing_value_count(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch nan count for column {} as the column is not in the dataset.", col));
    py::object missing = present_filter(self, col).attr("__invert__")();
    return selected(self, col).attr("filter")(missing).attr("count")();
}

py::object get_unique_missing_values(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch nan count for column {} as the column is not in the dataset.", col));
    py::object missing = present_filter(self, col).attr("__invert__")();
    py::list found = collect_values(
        selected(self, col).attr("filter")(missing).attr("select")(quoted(col)).attr("distinct")());
    // In the order of the type's own list, so that repeated calls pair up by position.
    py::list ordered;
    py::object type = self.attr("_schema")[col];
    for (py::handle candidate : self.attr("_missing_values_type_map")[type])
        for (py::handle value : found)
            if (same_missing_value(value, candidate)) {
                ordered.append(value);
                break;
            }
    return ordered;
}

py::object get_missing_value_frequencies(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch missing value frequencies for column {} as the column is not in\n"
        "                the dataset.", col));
    py::list present = self.attr("get_unique_missing_values")(col);
    py::list shares;
    if (py::len(present) == 0) return shares;
    double total = self.attr("get_missing_value_count")(col).cast<double>();
    for (py::handle value : present) {
        py::list just_this;
        just_this.append(value);
        py::object equal = is_one_of(column_of(col), just_this);
        double count = selected(self, col).attr("filter")(equal).attr("count")().cast<double>();
        shares.append(py::float_(count / total));
    }
    return shares;
}

py::object get_nunique(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch nunique for column {} as the column is not in the dataset.", col));
    py::object distinct = functions().attr("count_distinct")(quoted(col));
    py::list result = collect_values(
        selected(self, col).attr("filter")(present_filter(self, col)).attr("select")(distinct));
    return result[0];
}

py::object get_categories(py::object self, py::object col) {
    require_column(self, col, qm::format(
        "Cannot fetch categories for column {} as the column is not in the dataset.", col));
    return collect_values(selected(self, col)
                              .attr("filter")(present_filter(self, col))
                              .attr("select")(quoted(col))
                              .attr("distinct")());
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
    // The grouping key and the count get fixed names of their own, so that a column that is
    // itself called "count", the name of Spark's count column, is not taken for the count.
    py::object F = functions();
    py::list grouped =
        selected(self, col)
            .attr("filter")(present_filter(self, col))
            .attr("groupBy")(column_of(col).attr("alias")("value"))
            .attr("agg")(F.attr("count")(F.attr("lit")(1)).attr("alias")("rows"))
            .attr("collect")();
    py::dict counts;
    double present_count = 0;
    for (py::handle row : grouped) {
        counts[row[py::int_(0)]] = row[py::int_(1)];
        present_count += row[py::int_(1)].cast<double>();
    }
    py::list shares;
    for (py::handle category : categories)
        shares.append(py::float_(counts[category].cast<double>() / present_count));
    return shares;
}

const char* const kQuantileTypes[] = {"integer", "long",          "float", "double",
                                      "timestamp", "timestamp_ntz", "date",  "daytimeinterval"};

py::object get_quantiles(py::object self, py::object col, py::object num_quantiles) {
    qm::require_str(col, "col");
    qm::require_int(num_quantiles, "num_quantiles");
    long long n = num_quantiles.cast<long long>();
    if (n <= 0)
        qm::raise_value_error(
            qm::format("`num_quantiles` must be greater than 0. Provided: {}", num_quantiles));
    require_column(self, col, qm::format(
        "Cannot fetch quantiles for column '{}' as the column is not in the dataset.", col));
    std::string type_name =
        self.attr("_schema")[col].attr("typeName")().cast<std::string>();
    bool numeric = false;
    for (const char* name : kQuantileTypes) numeric = numeric || type_name == name;
    if (!numeric)
        qm::raise_value_error(qm::format(
            "Cannot calculate quantiles for column '{}' which has type {}.", col, type_name));
    if (self.attr("get_nunique")(col).cast<long long>() == 0)
        qm::raise_value_error(qm::format(
            "Cannot calculate quantiles for column '{}' which contains no numerical values.", col));
    // The values under a fixed name, which approxQuantile resolves without any quoting rules.
    py::object values = selected(self, col)
                            .attr("filter")(present_filter(self, col))
                            .attr("select")(column_of(col).attr("alias")("value"));
    py::list result;
    if (n == 1) {
        // The single probability is 0, as on the pandas interface: the exact minimum.
        py::object minimum = values.attr("select")(functions().attr("min")("value"))
                                 .attr("first")()[py::int_(0)];
        result.append(py::float_(minimum.cast<double>()));
        return result;
    }
    // The probabilities of the pandas interface, n evenly spaced from 0 to 1 with both ends, so
    // that a column's quantiles pair with the same reference points on either interface.
    py::object probabilities =
        py::module_::import("numpy").attr("linspace")(0.0, 1.0, n).attr("tolist")();
    double relative_error = self.attr("_quantile_error").cast<double>() / static_cast<double>(n);
    return values.attr("approxQuantile")("value", probabilities, relative_error);
}

py::object expand_datetime(py::object self, py::object col) {
    qm::require_str(col, "col");
    py::object type = self.attr("_schema_raw")[col];
    std::string type_name = type.attr("typeName")().cast<std::string>();
    if (type_name != "timestamp" && type_name != "date" && type_name != "timestamp_ntz")
        qm::raise_value_error(
            qm::format("Cannot expand column {} which has type {}", col, type_name));
    // The parts are read off the streamed seconds in UTC, as the pandas interface and the
    // datetime transformer read them, whatever the session's time zone.
    py::object F = functions();
    py::object seconds = column_of(col);
    // The SQL function, which PySpark 3.4 offers only as SQL text.
    py::object day = F.attr("expr")("date_from_unix_date(CAST(FLOOR(" +
                                    quoted(col).cast<std::string>() + " / 86400) AS INT))");
    py::object hour =
        F.attr("floor")(F.attr("pmod")(seconds, F.attr("lit")(86400.0)) / py::float_(3600.0))
            .attr("cast")("int");
    // Spark counts Sunday = 1 to Saturday = 7; the system counts Monday = 0 to Sunday = 6.
    py::object dow = F.attr("pmod")(F.attr("dayofweek")(day) + py::int_(5), F.attr("lit")(7))
                         .attr("cast")("int");
    py::object safe_name = self.attr("get_safe_name");
    return self.attr("_df").attr("select")(
        hour.attr("alias")(safe_name(col, "hour")), dow.attr("alias")(safe_name(col, "dow")),
        F.attr("dayofmonth")(day).attr("alias")(safe_name(col, "day")),
        F.attr("month")(day).attr("alias")(safe_name(col, "month")),
        F.attr("year")(day).attr("alias")(safe_name(col, "year")));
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
    if (col_spark_type.is(spark_type("DateType")))
        return df.attr("withColumn")(col, F.attr("unix_timestamp")(quoted(col)).attr("cast")("double"));
    if (col_spark_type.is(spark_type("TimestampType")))
        return df.attr("withColumn")(col, column_of(col).attr("cast")("double"));
    if (col_spark_type.is(spark_type("TimestampNTZType")))
        return df.attr("withColumn")(col, F.attr("to_timestamp")(quoted(col)).attr("cast")("double"));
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
    py::object timestamp = column_of(col).attr("cast")(spark_type("TimestampType"));
    if (raw.is(spark_type("TimestampType"))) return df.attr("withColumn")(col, timestamp);
    // Dates and local date-times come back through the session's time zone, the zone in which
    // the pre-processing read them.
    if (raw.is(spark_type("DateType")))
        return df.attr("withColumn")(col, functions().attr("to_date")(timestamp));
    if (raw.is(spark_type("TimestampNTZType")))
        return df.attr("withColumn")(col, timestamp.attr("cast")(spark_type("TimestampNTZType")));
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
    py::list columns;
    for (py::handle item : profileset.attr("items")()) {
        py::object column = item[py::int_(0)], meta = item[py::int_(1)];
        py::object tensor = tensors[column];
        py::object values = tensor.attr("numpy")().attr("tolist")();
        py::object type = raw_schema[column];
        py::object gapprofile = meta.attr("gapprofile");
        if (!gapprofile.is_none())
            values = base.attr("impute_missing_values")(
                "values"_a = values,
                "missing_value_reprs"_a = tensors[gapprofile.attr("name")].attr("numpy")().attr("tolist")(),
                "possible_missing_values"_a = missing_values_map[type]);
        if (py::object(tensor.attr("dtype")).equal(string_dtype))
            values = base.attr("decode_byte_strings")("values"_a = values);
        columns.append(values);
    }
    py::object zip = py::module_::import("builtins").attr("zip");
    py::list rows(zip(*columns));
    py::object frame =
        spark.attr("createDataFrame")(rows, "schema"_a = self.attr("_df").attr("schema"));
    return self.attr("_apply_spark_postprocessing")(frame);
}

}  // namespace

PYBIND11_MODULE(clusterfeed, m) {
    m.doc() = "The data interface over a Spark dataframe.";
    py::object np = py::module_::import("numpy");
    m.attr("np") = np;
    m.attr("ps") = py::module_::import("pyspark.sql");
    m.attr("F") = py::module_::import("pyspark.sql.functions");
    py::object tf = py::module_::import("tensorflow");
    m.attr("tf") = tf;
    py::object Fieldkind = qm::import_from("quillmore3.fieldkind", "Fieldkind");
    m.attr("Fieldkind") = Fieldkind;
    Tablefeed.set(qm::import_from("quillmore3.tablefeed.tablefeed", "Tablefeed"));
    m.attr("Tablefeed") = Tablefeed.obj();
    m.attr("pass_through") = qm::import_from("quillmore3.tablefeed.tablefeed", "pass_through");
    m.attr("isin") = voidtools_isin();

    py::class_<RowStream>(m, "_RowStream")
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &RowStream::next);

    // Shipped to Spark's workers: module-level, so they pickle by reference.
    py::object not_in = qm::def_function(m, "_not_in_missing_values", "col, missing_values",
                                         py::cpp_function(&not_in_missing_values));
    py::object process_row = qm::def_function(m, "process_data_row", "row, schema, profileset",
                                              py::cpp_function(&process_data_row));

    py::dict type_map, fieldkind_map, missing_values_map, replacement_map;
    py::object nan = np.attr("nan");
    for (const auto& row : kTypeRows) {
        py::object key = spark_type(row.spark_type);
        if (row.tf_dtype != nullptr) type_map[key] = tf.attr("dtypes").attr(row.tf_dtype);
        fieldkind_map[key] = Fieldkind.attr(row.fieldkind);
        py::list missing;
        if (row.floating) missing.append(nan);
        missing.append(py::none());
        missing_values_map[key] = missing;
        replacement_map[key] = replacement_value(row.replacement);
    }

    py::object builtins = py::module_::import("builtins");
    py::object memoised = qm::import_from("functools", "lru_cache")("maxsize"_a = 128);
    qm::ClassDef cls(m, "Clusterfeed", py::make_tuple(Tablefeed.obj()));
    cls.doc("Data interface over a PySpark DataFrame; every statistic is a Spark query.")
        .attr("_type_map", type_map)
        .attr("_fieldkind_map", fieldkind_map)
        .attr("_missing_values_type_map", missing_values_map)
        .attr("_missing_value_type_replacement", replacement_map)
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
        .def("_generate_data", "self, profileset",
             py::cpp_function([](py::object self, py::object profileset) {
                 return RowStream{self, profileset, py::object(), py::list(), false, {}};
             }))
        .def("from_tensors", "self, tensors, profileset, spark=None, **kwargs",
             py::cpp_function(&from_tensors));
    cls.create(Clusterfeed);
}
