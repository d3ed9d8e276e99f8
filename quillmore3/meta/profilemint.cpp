// quillmore3.meta.profilemint: infers the meta of one column from the statistics a data
// interface answers: the class from the column type (or the one forced by the caller), the
// nature from the class, and the missing-value companion from the column's missing cells.
#include "quillmore3/metakit.hpp"

#include <cmath>
#include <limits>

namespace {

const qm::Uses uses{
    {"quillmore3", {"Nature", "Fieldkind"}},
    {"quillmore3.meta.metas",
         {"Clockprofile", "Fixedprofile", "Flagprofile", "Gapprofile", "Labelprofile",
          "Narrowrealprofile", "Widerealprofile", "Widewholeprofile", "Wholeprofile"}},
};

qm::ClassRef Profilemint;

// Calendar parts of a datetime column, in the order the expanded frame gives them.
const char* const kPartKeys[] = {"hour", "dow", "day", "month", "year"};

py::object nature(const char* member) {
    return qm::used("Nature").attr(member);
}

// Quantile scores interpolate between neighbouring quantiles, so a continuous meta with a single
// quantile could be profiled but never encoded; such a count is refused before any profiling.
py::object num_quantiles_allow_encoding(py::object, py::object value) {
    if (value.cast<py::int_>() < py::int_(2))
        qm::raise_value_error(qm::format(
            "num_quantiles must be at least 2, got {}: continuous columns are encoded by "
            "interpolating between their quantiles.",
            value));
    return value;
}

py::object infer_nature(py::object cls) {
    static const char* const continuous[] = {"Clockprofile", "Narrowrealprofile", "Wholeprofile",
                                             "Widerealprofile", "Widewholeprofile"};
    for (const char* name : continuous)
        if (cls.equal(qm::used(name))) return nature("CONTINUOUS");
    return nature("CATEGORICAL");
}

// Profiling reads a table through either interface; the ways out it suggests are lines of the
// caller's own kind of frame.
bool is_spark_frame(py::object tablefeed) {
    return py::hasattr(tablefeed.attr("raw_dataframe"), "sparkSession");
}

// How many cells of a numeric column hold inf or -inf, counted on the caller's frame.
long long infinite_count(py::object tablefeed, py::object column) {
    py::object frame = tablefeed.attr("raw_dataframe");
    py::object inf = py::float_(std::numeric_limits<double>::infinity());
    if (is_spark_frame(tablefeed)) {
        py::object F = py::module_::import("pyspark.sql.functions");
        py::object cell = F.attr("col")(py::str("`") + column + py::str("`"));
        return frame.attr("filter")(cell.attr("isin")(inf, -inf)).attr("count")().cast<long long>();
    }
    py::object np = py::module_::import("numpy");
    py::object values = frame[column].attr("to_numpy")("dtype"_a = "float64");
    return np.attr("isinf")(values).attr("sum")().cast<long long>();
}

// An infinite value would give infinite quantiles, and the features of every row between them
// NaN: refused before the meta is made, with the way to make such cells missing.
void require_finite_quantiles(py::object tablefeed, py::object column, py::list quantiles) {
    for (py::handle quantile : quantiles)
        if (!std::isfinite(quantile.cast<double>())) {
            long long count = infinite_count(tablefeed, column);
            if (count == 0)
                qm::raise_value_error(qm::format(
                    "Column {!r} has quantiles that are not finite numbers: {}", column, quantiles));
            bool spark = is_spark_frame(tablefeed);
            std::string way_out =
                spark ? qm::format("df = df.replace([float('inf'), float('-inf')], None, "
                                   "subset=[{!r}])",
                                   column)
                      : qm::format("df[{0!r}] = df[{0!r}].replace([np.inf, -np.inf], np.nan)",
                                   column);
            // Missing cells lose the infinities; text keeps every value, as categories.
            std::string as_text =
                spark ? qm::format("df = df.withColumn({0!r}, df[{0!r}].cast('string'))", column)
                      : qm::format("df[{0!r}] = df[{0!r}].map(str, na_action='ignore')", column);
            qm::raise_value_error(qm::format(
                "Column {!r} holds {} infinite value{} (inf or -inf), which no quantile can place; "
                "keep them as text ({}), or turn them into missing cells before profiling, e.g. {}",
                column, count, count == 1 ? "" : "s", as_text, way_out));
        }
}

py::object create_continuous_nature_meta(py::object tablefeed, py::object cls,
                                         py::object column_name, py::object observed_dtype,
                                         py::object num_quantiles, py::object gapprofile) {
    qm::require_str(column_name, "column_name");
    qm::require_int(num_quantiles, "num_quantiles");
    py::object quantiles = tablefeed.attr("get_quantiles")(column_name, num_quantiles);
    require_finite_quantiles(tablefeed, column_name, quantiles);
    return cls("name"_a = column_name, "observed_dtype"_a = observed_dtype,
               "nature"_a = nature("CONTINUOUS"), "quantiles"_a = quantiles,
               "gapprofile"_a = gapprofile);
}

// The categorical metas check their shares only as an assertion; profiling checks them always,
// so that a meta whose frequencies do not add up is never built, not even under `python -O`.
void require_shares_sum_to_one(py::object column, py::object categories, py::object frequencies) {
    double total = 0.0;
    for (py::handle share : frequencies) total += share.cast<double>();
    if (py::len(frequencies) != py::len(categories))
        qm::raise_value_error(qm::format(
            "Column {!r} has {} categories but {} shares; its categories and their counts "
            "disagree",
            column, py::len(categories), py::len(frequencies)));
    if (std::fabs(total - 1.0) < 1e-7) return;
    qm::raise_value_error(qm::format(
        "Column {!r}: the shares of its {} categories add up to {!r}, not 1; its categories and "
        "their counts disagree",
        column, py::len(categories), total));
}

// A date or time of a Spark frame as ISO text, from the seconds since the epoch that profiling
// reads: a date as its day, a date-time without zone as its wall clock, a timestamp as the wall
// clock of the session's time zone. None when the seconds give no date Python can hold.
py::object spark_time_as_written(py::object seconds, const std::string& type_name,
                                 py::object time_zone) {
    py::module_ dt = py::module_::import("datetime");
    try {
        py::object since = dt.attr("timedelta")("seconds"_a = seconds);
        if (type_name == "timestamp") {
            py::object utc = dt.attr("timezone").attr("utc");
            py::object instant = dt.attr("datetime")(1970, 1, 1, "tzinfo"_a = utc) + since;
            py::object zone = utc;
            try {
                zone = qm::import_from("zoneinfo", "ZoneInfo")(time_zone);
            } catch (py::error_already_set&) {
                return instant.attr("isoformat")(" ");  // shown in UTC, with its offset
            }
            return instant.attr("astimezone")(zone).attr("replace")("tzinfo"_a = py::none())
                .attr("isoformat")(" ");
        }
        py::object wall = dt.attr("datetime")(1970, 1, 1) + since;
        if (type_name == "date") return wall.attr("date")().attr("isoformat")();
        return wall.attr("isoformat")(" ");
    } catch (py::error_already_set& error) {
        if (!error.matches(PyExc_OverflowError) && !error.matches(PyExc_ValueError) &&
            !error.matches(PyExc_TypeError))
            throw;
        return py::none();
    }
}

// A few of a column's values as the caller's frame holds them. A Spark frame's dates and times
// are profiled as seconds since the epoch; they are shown as the dates and times they were.
py::list values_as_written(py::object tablefeed, py::object column, py::object observed_dtype,
                           py::object values) {
    py::list shown;
    py::list first = py::list(values)[py::slice(0, 3, 1)];
    bool spark_time = is_spark_frame(tablefeed) &&
                      observed_dtype.equal(qm::used("Fieldkind").attr("DATETIME"));
    if (!spark_time) return first;
    std::string type_name =
        py::str(tablefeed.attr("_schema_raw")[column].attr("typeName")()).cast<std::string>();
    py::object time_zone = tablefeed.attr("raw_dataframe").attr("sparkSession").attr("conf")
                               .attr("get")("spark.sql.session.timeZone");
    for (py::handle value : first) {
        py::object text = spark_time_as_written(py::reinterpret_borrow<py::object>(value),
                                                type_name, time_zone);
        shown.append(text.is_none() ? py::reinterpret_borrow<py::object>(value) : text);
    }
    return shown;
}

// A column with fewer than two present values becomes a constant meta whatever class was chosen.
py::object create_categorical_nature_meta(py::object tablefeed, py::object cls,
                                          py::object column_name, py::object observed_dtype,
                                          py::object gapprofile) {
    qm::require_str(column_name, "column_name");
    py::object categories = tablefeed.attr("get_categories")(column_name);
    // A datetime column takes this road only when forced to a categorical class. The pandas
    // interface lists its values as timestamps, NaT among them; the meta holds the present ones
    // as seconds since the epoch, as the Spark interface gives them and as the column's features
    // travel. The cells are sifted in one pass of pandas; a refused constant converts none.
    py::object written = categories;
    bool refused_constant = false;
    if (observed_dtype.equal(qm::used("Fieldkind").attr("DATETIME"))) {
        py::module_ np = py::module_::import("numpy");
        py::object values = np.attr("empty")(py::len(categories), "dtype"_a = "object");
        values[py::slice(0, py::len(categories), 1)] = py::list(categories);
        py::object missing = qm::import_from("pandas", "isna")(values);
        written = values[missing.attr("__invert__")()].attr("tolist")();
        refused_constant = py::len(written) >= 2 &&
                           PyObject_IsSubclass(cls.ptr(), qm::used("Fixedprofile").ptr()) == 1;
        py::object Timestamp = qm::import_from("pandas", "Timestamp");
        py::list seconds;
        if (!refused_constant)
            for (py::handle value : written)
                seconds.append(py::isinstance(value, Timestamp)
                                   ? value.attr("timestamp")()
                                   : py::reinterpret_borrow<py::object>(value));
        categories = refused_constant ? written : py::object(seconds);
    }
    py::object Fixedprofile = qm::used("Fixedprofile");
    if (py::len(categories) >= 2 && PyObject_IsSubclass(cls.ptr(), Fixedprofile.ptr()) == 1) {
        // The way out names only classes that the column's type takes.
        const qm::metas::ColumnKind* kind = qm::metas::column_kind(observed_dtype);
        qm::raise_value_error(qm::format(
            "meta_overrides asks for {} on column {!r}, which holds {} distinct values, e.g. {}; "
            "it profiles a column of one value. Profile the column as {}, or leave it out of "
            "meta_overrides.",
            cls.attr("__name__"), column_name, py::len(categories),
            values_as_written(tablefeed, column_name, observed_dtype, written),
            kind == nullptr ? "Labelprofile" : kind->classes));
    }
    if (py::len(categories) < 2)
        return Fixedprofile(
            "name"_a = column_name, "observed_dtype"_a = observed_dtype,
            "nature"_a = nature("CATEGORICAL"), "categories"_a = categories,
            "gapprofile"_a = gapprofile);
    py::object frequencies = tablefeed.attr("get_frequencies")(column_name);
    require_shares_sum_to_one(column_name, categories, frequencies);
    return cls("name"_a = column_name, "observed_dtype"_a = observed_dtype,
               "nature"_a = nature("CATEGORICAL"), "categories"_a = categories,
               "frequencies"_a = frequencies, "gapprofile"_a = gapprofile);
}

py::object build_gapprofile(py::object tablefeed, py::object column_name) {
    py::object raw_type = tablefeed.attr("_schema_raw")[column_name];
    py::object possible_missing_values = tablefeed.attr("_missing_values_type_map")[raw_type];
    py::object name = tablefeed.attr("get_safe_name")(column_name, "missing_values");
    py::list indices;
    for (py::handle value : tablefeed.attr("get_unique_missing_values")(column_name))
        indices.append(tablefeed.attr("_get_missing_value_repr")(possible_missing_values, value));
    py::object frequencies = tablefeed.attr("get_missing_value_frequencies")(column_name);
    double proportion = tablefeed.attr("get_missing_value_count")(column_name).cast<double>() /
                        tablefeed.attr("num_rows").cast<double>();
    return qm::used("Gapprofile")(
        "name"_a = name, "missing_value_indices"_a = indices, "frequencies"_a = frequencies,
        "proportion_missing"_a = proportion);
}

// A datetime column: its timestamps as a continuous meta of the column's own name, and its five
// calendar parts profiled as categories through a second interface over the expanded frame.
// Every one of them carries the column's companion.
py::object build_datetime_meta(py::object self, py::object tablefeed, py::object column_name,
                               py::object observed_dtype, py::object column_nature,
                               py::object gapprofile) {
    py::object unix_meta = create_continuous_nature_meta(
        tablefeed, qm::used("Widerealprofile"), column_name,
        qm::used("Fieldkind").attr("DOUBLE"), self.attr("num_quantiles"),
        gapprofile);
    py::object expanded = tablefeed.attr("expand_datetime")(column_name);
    py::object parts_feed = py::type::handle_of(tablefeed)(expanded);
    py::object labelprofile = qm::used("Labelprofile");
    py::dict parts;
    size_t position = 0;
    for (py::handle part_column : parts_feed.attr("columns")) {
        if (position == std::size(kPartKeys)) break;
        py::object part = self.attr("get_meta")("tablefeed"_a = parts_feed,
                                                "column_name"_a = part_column,
                                                "meta_override"_a = labelprofile);
        part.attr("gapprofile") = gapprofile;
        parts[kPartKeys[position++]] = part;
    }
    py::dict kwargs("name"_a = column_name, "observed_dtype"_a = observed_dtype,
                    "nature"_a = column_nature, "gapprofile"_a = gapprofile,
                    "unix_meta"_a = unix_meta);
    for (const char* key : kPartKeys)
        kwargs[py::str(std::string(key) + "_meta")] = parts.attr("get")(key);
    return qm::used("Clockprofile")(**kwargs);
}

py::object build_meta(py::object self, py::object tablefeed, py::object cls,
                      py::object column_name, py::object has_missing_values,
                      py::object observed_dtype) {
    qm::require_str(column_name, "column_name");
    py::object column_nature = infer_nature(cls);
    py::object gapprofile = py::none();
    if (py::bool_(has_missing_values)) gapprofile = build_gapprofile(tablefeed, column_name);
    if (cls.is(qm::used("Clockprofile")))
        return build_datetime_meta(self, tablefeed, column_name, observed_dtype, column_nature,
                                   gapprofile);
    if (column_nature.equal(nature("CONTINUOUS")))
        return create_continuous_nature_meta(tablefeed, cls, column_name, observed_dtype,
                                             self.attr("num_quantiles"), gapprofile);
    return create_categorical_nature_meta(tablefeed, cls, column_name, observed_dtype,
                                          gapprofile);
}

// A column without a single present value (every cell missing, or no rows at all) has nothing
// to learn: refused for every kind of column on both interfaces, naming the column.
void require_present_value(py::object tablefeed, py::object column, long long missing) {
    long long rows = tablefeed.attr("num_rows").cast<long long>();
    if (missing < rows) return;
    std::string drop = is_spark_frame(tablefeed)
                           ? qm::format("df = df.drop({!r})", column)
                           : qm::format("df = df.drop(columns=[{!r}])", column);
    std::string cells = rows == 0 ? std::string("the table has no rows")
                                  : qm::format("all {} of its cells are missing", rows);
    qm::raise_value_error(qm::format(
        "Column {!r} has no present value ({}), so there is nothing to learn from it; drop it "
        "before profiling, e.g. {}",
        column, cells, drop));
}

py::object get_meta(py::object self, py::object tablefeed, py::object column_name,
                    py::object meta_override) {
    qm::require_str(column_name, "column_name");
    long long missing = tablefeed.attr("get_missing_value_count")(column_name).cast<long long>();
    require_present_value(tablefeed, column_name, missing);
    bool has_missing_values = missing > 0;
    py::object observed_dtype = tablefeed.attr("get_column_dtype")(column_name);
    py::object cls =
        meta_override.is_none()
            ? py::object(qm::this_module().attr("dtype_to_meta_map").attr("get")(observed_dtype))
            : meta_override;
    if (!py::bool_(cls))
        qm::raise_value_error(qm::format(
            "No meta class mapping defined for column '{}' with observed_dtype {}.", column_name,
            observed_dtype));
    return self.attr("_build_meta")(tablefeed, cls, column_name, has_missing_values,
                                    observed_dtype);
}

}  // namespace

PYBIND11_MODULE(profilemint, m) {
    uses.fill(m);
    m.doc() = "Inference of the meta of one column from a data interface.";
    namespace mk = qm::metas;
    py::object kind = qm::used("Fieldkind");
    py::dict dtype_to_meta_map;
    dtype_to_meta_map[kind.attr("BOOLEAN")] = qm::used("Flagprofile");
    dtype_to_meta_map[kind.attr("DATETIME")] = qm::used("Clockprofile");
    dtype_to_meta_map[kind.attr("FLOAT")] = qm::used("Narrowrealprofile");
    dtype_to_meta_map[kind.attr("DOUBLE")] = qm::used("Widerealprofile");
    dtype_to_meta_map[kind.attr("INTEGER")] = qm::used("Wholeprofile");
    dtype_to_meta_map[kind.attr("LONG")] = qm::used("Widewholeprofile");
    dtype_to_meta_map[kind.attr("STRING")] = qm::used("Labelprofile");
    m.attr("dtype_to_meta_map") = dtype_to_meta_map;

    qm::ClassDef mint(m, "Profilemint", py::make_tuple(mk::pydantic("BaseModel")));
    mint.doc("Infers the meta of a column from a data interface: the class from the column "
             "type or the class forced for the column, the nature from the class, and the "
             "missing-value companion from the column's missing cells.\n\n"
             "Args:\n"
             "    num_quantiles: how many quantiles a continuous meta holds.")
        .annotate("num_quantiles", mk::pydantic("PositiveInt"))
        .def_decorated("num_quantiles_allow_encoding", "cls, v",
                       py::cpp_function(&num_quantiles_allow_encoding),
                       mk::pydantic("validator")("num_quantiles"))
        .def("get_meta", "self, tablefeed, column_name, meta_override=None",
             py::cpp_function(&get_meta))
        .def("_build_meta",
             "self, tablefeed, meta_class, column_name, has_missing_values, observed_dtype",
             py::cpp_function(&build_meta))
        .def("_infer_nature", "meta_class", py::cpp_function(&infer_nature),
             qm::Kind::staticmethod)
        .def("_create_continuous_nature_meta",
             "tablefeed, meta_class, column_name, observed_dtype, num_quantiles, gapprofile",
             py::cpp_function(&create_continuous_nature_meta), qm::Kind::staticmethod)
        .def("_create_categorical_nature_meta",
             "tablefeed, meta_class, column_name, observed_dtype, gapprofile",
             py::cpp_function(&create_categorical_nature_meta), qm::Kind::staticmethod);
    mint.create(Profilemint);
}
