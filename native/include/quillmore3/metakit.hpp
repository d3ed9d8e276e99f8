// Shared pieces of the column metas (quillmore3.meta and quillmore3.meta.metas).
//
// Every meta is a pydantic model created with `qm::ClassDef`. The helpers here spell the field
// declarations the way a class statement would (`name: str = Field(..., min_length=1)`), extend
// a base configuration dictionary with a class's own keys, and rebuild a meta from the
// dictionary its `get_config` wrote.
#pragma once

#include "quillmore3/glue.hpp"

#include <cmath>
#include <string>
#include <vector>

namespace qm::metas {

inline py::object builtin(const char* name) {
    return py::module_::import("builtins").attr(name);
}
inline py::object typing(const char* name) { return import_from("typing", name); }
inline py::object pydantic(const char* name) { return import_from("pydantic", name); }

// `typing.<generic>[argument]`, e.g. `List[float]`.
inline py::object subscript(const char* generic, py::object argument) {
    return typing(generic)[argument];
}

// `Literal[member]`: a field that takes one enumeration member only.
inline py::object literal_of(py::object member) { return typing("Literal")[member]; }

// `pydantic.Field(...)` for a required field with constraints,
// e.g. required_field("min_items"_a = 1).
template <typename... Kwargs>
py::object required_field(Kwargs&&... constraints) {
    return pydantic("Field")(py::ellipsis(), std::forward<Kwargs>(constraints)...);
}

// The column name every meta carries: at least one character.
inline void declare_name(ClassDef& cls) {
    cls.annotate("name", builtin("str")).attr("name", required_field("min_length"_a = 1));
}

// A concrete class fixes its nature: a literal of one member, which is also its default.
inline void declare_nature(ClassDef& cls, const char* member) {
    py::object nature = used("Nature").attr(member);
    cls.annotate("nature", literal_of(nature)).attr("nature", nature);
}

// The companion field of a value meta: an optional `Gapprofile`, None when not given.
inline void declare_gapprofile(ClassDef& cls) {
    py::object gapprofile = used("Gapprofile");
    cls.annotate("gapprofile", typing("Optional")[gapprofile]).attr("gapprofile", py::none());
}

// The companion as a configuration holds it, ready for the `gapprofile` field. The companion
// takes its type only as the member itself, while a configuration that went through JSON or
// YAML holds the member's text; that text is read back as the member, on a copy, so that the
// caller's dictionary is left as it was. Any other value is left for validation to judge.
inline py::object companion_from_config(py::object companion) {
    if (!PyDict_Check(companion.ptr())) return companion;
    py::dict config = py::reinterpret_borrow<py::dict>(companion);
    py::str key("observed_dtype");
    if (!config.contains(key)) return companion;
    py::object fixed = used("Gapprofile").attr("__fields__")[key].attr("default");
    py::object given = config[key];
    if (given.is(fixed) || !PyUnicode_CheckExact(given.ptr()) || !given.equal(fixed))
        return companion;
    py::dict copy = config.attr("copy")();
    copy[key] = fixed;
    return copy;
}

// `get_config` and `from_dict` of a concrete class. `get_config` takes the dictionary of the
// base and appends `own_keys` (the field values themselves); `from_dict` checks "__class__"
// against the class it was called on, then builds a record of the defining class from
// `read_keys`, read from the dictionary in that order.
inline void define_config_pair(ClassDef& cls, const ClassRef& defining,
                               std::vector<std::string> own_keys,
                               std::vector<std::string> read_keys) {
    cls.def("get_config", "self",
            py::cpp_function([&defining, own_keys](py::object self) {
                py::dict config = defining.super(self).attr("get_config")();
                for (const std::string& key : own_keys)
                    config[py::str(key)] = self.attr(key.c_str());
                return config;
            }));
    cls.def("from_dict", "cls, d",
            py::cpp_function([&defining, read_keys](py::object cls, py::object d) {
                used("assert_dict_is_config_for_class")(d, cls);
                py::dict kwargs;
                for (const std::string& key : read_keys) {
                    py::object value = d[py::str(key)];
                    kwargs[py::str(key)] =
                        key == "gapprofile" ? companion_from_config(value) : value;
                }
                return defining.obj()(**kwargs);
            }),
            Kind::classmethod);
}

// The class statement of a concrete meta: `Meta` as its only base, its documentation, its fixed
// nature and its optional companion; the caller adds the class's own fields and operations.
inline ClassDef concrete_meta(py::module_ module, const char* name, const char* doc,
                              const char* nature) {
    ClassDef cls(module, name, py::make_tuple(used("Meta")));
    cls.doc(doc);
    declare_nature(cls, nature);
    declare_gapprofile(cls);
    return cls;
}

// `categories` (values of any type, kept as given) and, when asked, `frequencies` (floats),
// each with at least `min_items` and, when `max_items` is positive, at most `max_items` entries.
inline void declare_categories(ClassDef& cls, int min_items, int max_items, bool with_frequencies) {
    auto constrained = [&]() {
        return max_items > 0 ? required_field("min_items"_a = min_items, "max_items"_a = max_items)
                             : required_field("min_items"_a = min_items);
    };
    cls.annotate("categories", subscript("List", typing("Any"))).attr("categories", constrained());
    if (with_frequencies)
        cls.annotate("frequencies", subscript("List", builtin("float")))
            .attr("frequencies", constrained());
}

// Whole-record check of the categorical and boolean metas: the shares total 1 within 1e-7,
// added left to right. An assertion, so `python -O` accepts any total.
inline py::dict check_shares_sum_to_one(py::dict values, const char* class_name) {
    double total = 0.0;
    for (py::handle share : values["frequencies"]) total += share.cast<double>();
    check_assertion_lazy(std::fabs(total - 1.0) < 1e-7, [&]() {
        return format("frequencies used to create {} '{}' do not sum to 1", class_name,
                      values["name"]);
    });
    return values;
}

// One of the four continuous metas, which differ only in name and documentation: the base
// fields with the nature fixed to CONTINUOUS, then `quantiles`, at least one float, kept in the
// order given.
inline py::object define_quantile_meta(py::module_ module, const char* name, const char* doc,
                                       ClassRef& defining) {
    ClassDef cls = concrete_meta(module, name, doc, "CONTINUOUS");
    cls.annotate("quantiles", subscript("List", builtin("float")))
        .attr("quantiles", required_field("min_items"_a = 1));
    define_config_pair(cls, defining, {"quantiles"},
                       {"name", "observed_dtype", "quantiles", "gapprofile"});
    return cls.create(defining);
}

// ---------------------------------------------------------------------------------------------
// The classes meta_overrides may give a column

// What a column of each type holds, in words, and the classes that profile such values and
// decode them back, for the way out of a refused override. Keyed by the type's text value.
struct ColumnKind {
    const char* fieldkind;
    const char* values;
    const char* classes;
};
inline constexpr ColumnKind kColumnKinds[] = {
    {"bool", "true and false", "Flagprofile"},
    {"datetime", "dates and times", "Clockprofile"},
    {"float32", "numbers", "Narrowrealprofile or Widerealprofile"},
    {"float64", "numbers", "Narrowrealprofile or Widerealprofile"},
    {"int32", "whole numbers", "Labelprofile, Wholeprofile or Widewholeprofile"},
    {"int64", "whole numbers", "Labelprofile, Wholeprofile or Widewholeprofile"},
    {"string", "text", "Labelprofile"},
};

inline const ColumnKind* column_kind(py::handle fieldkind) {
    py::object value = py::hasattr(fieldkind, "value") ? py::object(fieldkind.attr("value"))
                                                        : py::reinterpret_borrow<py::object>(fieldkind);
    if (!PyUnicode_Check(value.ptr())) return nullptr;
    std::string text = value.cast<std::string>();
    for (const ColumnKind& kind : kColumnKinds)
        if (text == kind.fieldkind) return &kind;
    return nullptr;
}

// The column types each class profiles; a class not listed (Fixedprofile) takes any type.
// Labels are looked up in hash tables keyed by the column's own dtype, which exist for integers
// and text only, the boolean encoder decodes to booleans whatever the categories are, calendar
// parts need instants, and quantiles need an order of numbers.
struct ClassNeed {
    const char* meta;
    std::vector<const char*> fieldkinds;
    const char* needs;
};
inline const std::vector<ClassNeed>& class_needs() {
    static const std::vector<const char*> ordered = {"float32", "float64", "int32", "int64",
                                                     "datetime"};
    static const char* const ordered_needs =
        "numbers, or dates and times (a column of type float32, float64, int32, int64 or "
        "datetime)";
    static const std::vector<ClassNeed> needs = {
        {"Labelprofile", {"int32", "int64", "string"},
         "text or whole numbers (a column of type int32, int64 or string)"},
        {"Flagprofile", {"bool"}, "true and false (a column of type bool)"},
        {"Clockprofile", {"datetime"}, "dates and times (a column of type datetime)"},
        {"Wholeprofile", ordered, ordered_needs},
        {"Widewholeprofile", ordered, ordered_needs},
        {"Narrowrealprofile", ordered, ordered_needs},
        {"Widerealprofile", ordered, ordered_needs},
    };
    return needs;
}

// The classes a user may give a column, as the package exports them.
inline constexpr const char* kOverrideClasses =
    "Labelprofile, Flagprofile, Fixedprofile, Clockprofile, Wholeprofile, Widewholeprofile, "
    "Narrowrealprofile or Widerealprofile (from quillmore3.meta)";

}  // namespace qm::metas
