// quillmore3.transformer.transformers.clockwarp: datetime columns, read as seconds since the
// Unix epoch. Forward: the timestamp's quantile score plus one one-hot per non-constant
// calendar part (hour, day of week, day, month, year of the UTC calendar); inverse: the score
// back into seconds. The civil date comes from whole-batch int32 arithmetic, no date library.
#include "quillmore3/glue.hpp"
#include "quillmore3/transformer_parts.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.meta", {"Fixedprofile", "Clockprofile"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
    {"quillmore3.transformer.transformers.labelwarp", {"Labelwarp"}},
    {"quillmore3.transformer.transformers.rankwarp", {"Rankwarp"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

using qm::tensors::floordiv;
using qm::tensors::floormod;
using qm::tensors::tf;

qm::ClassRef Clockwarp;

// Calendar-part kinds with the part fields of a datetime meta, in their fixed order.
constexpr std::pair<const char*, const char*> kCalendarParts[] = {
    {"hour", "hour_meta"}, {"dow", "dow_meta"}, {"day", "day_meta"},
    {"month", "month_meta"}, {"year", "year_meta"},
};

// Keeps calendar names and nested transformers in step. Encoding needs one transformer for the
// timestamp plus one per calendar name; decoding needs a single Rankwarp. A calendar map passed to
// a decoder is dropped instead of rejected, which lets from_dict hand over the map of a forward
// configuration.
void clockwarp_init(py::object self, py::object col, py::object inverse, py::object dtype,
                    py::object exogenous_features, py::object sub_transformers) {
    qm::require_str(col, "col");
    qm::require_type_or_none(exogenous_features, qm::dict_type(), "exogenous_features");
    bool is_inverse = py::bool_(inverse);
    // `features` reads the calendar names, and the base names the layer from it.
    self.attr("exogenous_features") =
        (!is_inverse && py::bool_(exogenous_features)) ? exogenous_features : py::object(py::dict());
    Clockwarp.super(self).attr("__init__")("col"_a = col, "dtype"_a = dtype, "inverse"_a = inverse,
                                           "sub_transformers"_a = sub_transformers);
    // Two parts under one name would overwrite each other in the batch dictionary: {"hour": "x",
    // "day": "x"} has two names but a set of one, and fails here. A decoder holds an empty map and
    // passes.
    py::list names = qm::tensors::new_list(self.attr("exogenous_features").attr("values")());
    qm::check_assertion_lazy(py::len(py::set(names)) == py::len(names), [&] {
        return qm::format("Values in exogenous_features {} are not unique. Please ensure unique "
                          "feature names are provided.",
                          names);
    });
    // Counted on the list the base class stored, so an omitted argument counts as 0 and fails in
    // both directions. Names for hour and day of week, for example, call for three transformers.
    py::size_t subs = py::len(self.attr("_sub_transformers"));
    if (!is_inverse) {
        qm::check_assertion_lazy(subs == py::len(names) + 1, [&] {
            return qm::format("Clockwarp was not created with the correct number of "
                              "sub_transformers, {}, for the number of features to process, {}.",
                              subs, py::len(names) + 1);
        });
    } else {
        py::object rankwarp = qm::used("Rankwarp");
        // The count is tested first, so an empty list is never indexed.
        qm::check_assertion_lazy(
            subs == 1 && py::isinstance(self.attr("_sub_transformers")[py::int_(0)], rankwarp), [&] {
                return qm::format("Clockwarp should only be created with a single sub_transformer "
                                  "for the inverse call. Was created with {}.",
                                  subs);
            });
    }
}


// The column's own names come first, then the calendar names in map order. A decoder has no
// calendar names, so its list is the column's alone; clockwarp_call uses that list to filter its
// output.
py::list clockwarp_features(py::object self) {
    py::list names = qm::transformer_parts::column_names(self);
    for (py::handle name : self.attr("exogenous_features").attr("values")()) names.append(name);
    return names;
}

// The five calendar parts of timestamps in seconds, as int32 tensors keyed by kind.
py::dict calendar_parts(py::object timestamps) {
    py::module_ t = tf();
    py::object int32 = t.attr("int32");
    // In float64, whole seconds are exact up to 2^53. In float32, neighbouring values near
    // present-day timestamps are 128 seconds apart, which would blur hours and, around midnight,
    // days.
    py::object seconds = qm::tensors::cast(timestamps, t.attr("float64"));
    // Flooring keeps times before 1970 right: -1 second is day -1 with 86399 seconds left over, so
    // hour 23 of 31 December 1969. Truncation would put it on day 0.
    py::object days = qm::tensors::cast(floordiv(seconds, 86400), int32);
    py::object time = qm::tensors::cast(floormod(seconds, 86400), int32);

    // Civil date from a day count (days since 0000-03-01, eras of 400 years).
    py::object days_base = days + py::int_(719468);
    // An era is 400 years, or 146097 days, and `doe` is the day within it, 0 to 146096. Worked
    // example: 951782400 seconds is day 11016, so days_base is 730484, era is 4 and doe is 146096,
    // the last day of its era.
    py::object era = floordiv(days_base, 146097);
    py::object doe = days_base - py::int_(146097) * era;
    // The year within the era, 0 to 399, found by taking leap days out before dividing by 365. The
    // last term matters only on the final day of an era: for doe 146096, (146096 - 100 + 4 - 1) /
    // 365 floors to 399, while without the 1 it would be exactly 400, a year too many.
    py::object yoe = floordiv(doe - floordiv(doe, 1460) + floordiv(doe, 36524) - floordiv(doe, 146096), 365);
    py::object year = yoe + py::int_(400) * era;
    // Day within a year that starts on 1 March, so a leap day falls at the very end. In the
    // example, 146096 - (145635 + 99 - 3) = 365, which is 29 February.
    py::object doy = doe - (py::int_(365) * yoe + floordiv(yoe, 4) - floordiv(yoe, 100));
    // Counts months from March as 0 to 11. Five months in a row starting with March have 31 + 30 +
    // 31 + 30 + 31 = 153 days, hence the constants. Day 365 gives 1827 / 153, so 11, which is
    // February.
    py::object days_since_march = floordiv(py::int_(5) * doy + py::int_(2), 153);
    // Subtracts the days before the month starts: 365 - 1685 / 5 + 1 = 29 in the example.
    py::object day_of_month = doy - floordiv(py::int_(153) * days_since_march + py::int_(2), 5) + py::int_(1);
    // 1 for January and February, which are months 10 and 11 counted from March, and 0 for the
    // rest. The next line then adds 3 when it is 0 and subtracts 9 when it is 1, so March (0)
    // becomes 3 and February (11) becomes 2.
    py::object late = floordiv(days_since_march, 10);
    py::object month = days_since_march + py::int_(3) * floormod(late + py::int_(1), 2) - py::int_(9) * late;
    py::object bool_dtype = t.attr("bool");
    // A nonzero number casts to true, so the two sides differ only when one difference is zero, in
    // month 1 or month 2. For month 7 both are true and the result is false.
    py::object january_or_february = t.attr("math").attr("logical_xor")(
        qm::tensors::cast(month - py::int_(1), bool_dtype), qm::tensors::cast(month - py::int_(2), bool_dtype));
    // The year so far began in March, so January and February belong to the next civil year. The
    // example ends as 1999 + 1 = 2000, that is 29 February 2000.
    year = year + qm::tensors::cast(january_or_february, year.attr("dtype"));

    py::dict parts;
    parts["hour"] = floordiv(time, 3600);
    // Monday is 0 and Sunday 6. Day 0 was a Thursday and gives (0 - 4) mod 7 = 3; day 4, a Monday,
    // gives 0.
    parts["dow"] = floormod(floormod(days, 7) - py::int_(4), 7);
    parts["day"] = day_of_month;
    parts["month"] = month;
    parts["year"] = year;
    return parts;
}

// The key dtype of the lookup that encodes a calendar feature: that of its categories.
py::object part_key_dtype(py::object self, py::handle feature) {
    // The computed parts are int32, but a lookup table accepts only keys of its own dtype, and
    // categories may be held in another, such as int64. The nested transformer is matched by
    // column name; with no match the int32 stays.
    for (py::handle sub : self.attr("_sub_transformers"))
        if (py::hasattr(sub, "_categories_tensor") && py::object(sub.attr("_col")).equal(feature))
            return sub.attr("_categories_tensor")().attr("dtype");
    return tf().attr("int32");
}

// Both directions write into the dictionary the caller passed. Encoding returns that same
// dictionary, with other columns still in it; decoding returns a new one holding only this
// column's features.
py::object clockwarp_call(py::object self, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    py::dict entries = py::reinterpret_borrow<py::dict>(xs);
    py::object col = self.attr("_col");
    if (py::bool_(self.attr("inverse"))) {
        // Results are merged after each step, so a later transformer sees what an earlier one
        // wrote.
        for (py::handle sub : self.attr("_sub_transformers")) qm::tensors::update(entries, sub(entries));
        py::list features = clockwarp_features(self);
        py::dict out;
        for (auto item : entries)
            if (features.contains(item.first)) out[item.first] = item.second;
        return out;
    }
    // The parts need raw seconds, so they are computed before the nested transformers run, as
    // those write the timestamp's score under the column's name.
    py::dict parts = calendar_parts(entries[col]);
    for (auto item : py::dict(self.attr("exogenous_features"))) {
        py::object kind = py::reinterpret_borrow<py::object>(item.first);
        if (!parts.contains(kind)) qm::raise_key_error(kind);
        py::str feature(item.second);
        // Stored under the name that the matching Labelwarp has as its column, which is where that
        // transformer picks it up below.
        entries[feature] = qm::tensors::cast(parts[kind], part_key_dtype(self, feature));
    }
    for (py::handle sub : self.attr("_sub_transformers")) qm::tensors::update(entries, sub(entries));
    return xs;
}

py::dict clockwarp_get_config(py::object self) {
    py::dict config = Clockwarp.super(self).attr("get_config")();
    // An encoder's map is needed to rebuild its calendar features. A decoder writes an empty map
    // and one Rankwarp, so a forward layer built from a decoder's configuration has no calendar
    // parts.
    config["exogenous_features"] = py::dict(self.attr("exogenous_features"));
    return config;
}

py::object clockwarp_from_dict(py::object cls, py::object d, py::object inverse) {
    qm::require_dict(d, "d");
    qm::used("assert_dict_is_config_for_class")(d, cls);
    py::object stored = d["sub_transformers"];
    if (py::bool_(inverse)) {
        // Decoding needs the timestamp's quantile transformer alone; a configuration written in
        // the forward direction also holds the calendar encoders, which are left out here.
        py::dict timestamp_only;
        for (auto item : py::dict(stored)) {
            // Chosen by class name, not by position. A forward configuration with one Rankwarp and
            // five Labelwarps shrinks to the single entry that clockwarp_init demands of a
            // decoder.
            py::object class_name = py::reinterpret_borrow<py::object>(item.second)[py::str("__class__")];
            if (class_name.equal(py::str("Rankwarp"))) timestamp_only[item.first] = item.second;
        }
        stored = timestamp_only;
    }
    py::object subs = cls.attr("_get_sub_transformers")(stored, inverse);
    return cls("col"_a = d["col"], "dtype"_a = d["dtype"], "inverse"_a = inverse,
               "exogenous_features"_a = py::dict(d["exogenous_features"]), "sub_transformers"_a = subs);
}

// Calendar values of a frame with missing timestamps arrive as whole floating-point numbers;
// they are integers, and lookup tables take integer keys only.
py::list integral_categories(py::object categories) {
    // All or nothing: [1.0, 2.0] becomes [1, 2], while [1.0, 2.5] comes back unconverted because
    // one value is not whole. Lists that already hold integers or text return at their first such
    // item, and an empty list stays empty.
    py::object numbers = py::module_::import("numbers");
    py::list values = qm::tensors::new_list(categories);
    py::list whole;
    for (py::handle item : values) {
        py::object value = py::reinterpret_borrow<py::object>(item);
        bool is_float = py::isinstance(value, numbers.attr("Real")) &&
                        !py::isinstance(value, numbers.attr("Integral"));
        if (!is_float || !py::float_(value).attr("is_integer")().cast<bool>()) return values;
        whole.append(py::int_(py::float_(value)));
    }
    return whole;
}

py::object clockwarp_from_meta(py::object cls, py::object meta, py::object inverse) {
    py::object Rankwarp = qm::used("Rankwarp");
    py::object Labelwarp = qm::used("Labelwarp");
    py::object Fixedprofile = qm::used("Fixedprofile");
    py::dict features;
    py::list subs;
    // Comes first because clockwarp_init tests position 0 when decoding. When decoding it is also
    // the only one.
    subs.append(Rankwarp.attr("from_meta")(meta.attr("unix_meta"), "inverse"_a = inverse));
    if (!py::bool_(inverse)) {
        for (const auto& [kind, field] : kCalendarParts) {
            py::object part = meta.attr(field);
            // A constant part gets neither a name nor an encoder, which keeps the two counts in
            // step. If all dates fall in one year and the other parts vary, there are four
            // calendar names and five nested transformers.
            if (py::isinstance(part, Fixedprofile)) continue;
            features[kind] = part.attr("name");
            subs.append(Labelwarp("col"_a = part.attr("name"), "inverse"_a = inverse,
                                  "categories"_a = integral_categories(part.attr("categories")),
                                  "dtype"_a = qm::transformer_parts::column_dtype(part),
                                  "missing_value_col"_a = qm::companion_name(part)));
        }
    }
    return cls("col"_a = meta.attr("name"), "dtype"_a = qm::transformer_parts::column_dtype(meta),
               "exogenous_features"_a = py::len(features) ? py::object(features) : py::object(py::none()),
               "inverse"_a = inverse, "sub_transformers"_a = subs);
}

}  // namespace

PYBIND11_MODULE(clockwarp, m) {
    uses.fill(m);
    m.doc() = "Datetime transformer.";
    py::object Transformer = qm::used("Transformer");
    // The meta type parameter documents which metas the class accepts.
    py::object Clockprofile = qm::used("Clockprofile");
    qm::ClassDef clockwarp(m, "Clockwarp", py::make_tuple(Transformer[Clockprofile]));
    clockwarp
        .doc("Encodes a datetime column (seconds since the epoch) into the score of its timestamp "
             "and one-hots of its calendar parts (forward), and the score back into seconds "
             "(inverse).\n\n"
             "Args:\n    col: the column name.\n    inverse: False encodes, True decodes.\n"
             "    dtype: the column's TensorFlow dtype.\n"
             "    exogenous_features: calendar-part kind to feature name, forward only.\n"
             "    sub_transformers: the timestamp's quantile transformer, then one categorical "
             "transformer per calendar feature.")
        .def("__init__",
             "self, col, inverse, dtype, exogenous_features=None, sub_transformers=None",
             py::cpp_function(&clockwarp_init))
        .def("columns", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&clockwarp_features), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&clockwarp_call))
        .def("get_config", "self", py::cpp_function(&clockwarp_get_config))
        .def("from_dict", "cls, d, inverse", py::cpp_function(&clockwarp_from_dict),
             qm::Kind::classmethod)
        .def("from_meta", "cls, meta, inverse", py::cpp_function(&clockwarp_from_meta),
             qm::Kind::classmethod);
    // Sets the ClassRef that the super calls of the constructor and of get_config use.
    clockwarp.create(Clockwarp);
}
