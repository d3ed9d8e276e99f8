// quillmore3.meta.metas.clockprofile: the meta of a datetime column, held twice: the timestamps
// in seconds since the epoch as a continuous meta, and five calendar parts as categorical metas.
#include "quillmore3/metakit.hpp"

namespace {

// Defines the datetime meta as one Widerealprofile for the timestamps plus five calendar parts,
// each a Labelprofile or a Fixedprofile. Once the fields have passed their own validation, a root
// validator compares the categories of four parts with their calendar limits. get_config nests the
// configuration of every inner meta, and from_dict reverses it, rebuilding the inner metas first
// and then the record, which runs the validator again.
const qm::Uses uses{
    {"quillmore3", {"Nature"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.meta.metas.fixedprofile", {"Fixedprofile"}},
    {"quillmore3.meta.metas.gapprofile", {"Gapprofile"}},
    {"quillmore3.meta.metas.labelprofile", {"Labelprofile"}},
    {"quillmore3.meta.metas.widerealprofile", {"Widerealprofile"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class", "get_registry"}},
};

qm::ClassRef Clockprofile;

// This one list drives the field annotations, get_config and from_dict, so the three stay in step
// when a part is added or renamed.
const char* const kPartFields[] = {"hour_meta", "dow_meta", "day_meta", "month_meta",
                                   "year_meta"};

// Both limits are inclusive, and the message is a prefix that the repr of the offending set
// completes.
struct PartRange {
    const char* field;
    int low;
    int high;
    const char* message;
};

// Parts whose values have a fixed calendar range; the year has none. Weekdays allow 0 to 7 so
// that both the Monday-0 and the Sunday-7 numberings pass.
const PartRange kRanges[] = {
    {"hour_meta", 0, 23,
     "Categories used to create hour_meta of datetime meta not within allowed range of 0-23: "},
    {"dow_meta", 0, 7, "Categories used to create dow_meta not within allowed range of 0-7: "},
    {"day_meta", 1, 31, "Categories used to create day_meta not within allowed range of 1-31: "},
    {"month_meta", 1, 12,
     "Categories used to create month_meta not within allowed range of 1-12: "},
};

py::object check_categories_are_within_allowed_limits(py::object, py::dict values) {
    // Without assertions the limits are not checked at all and the values pass through as they
    // came.
    if (!qm::assertions_enabled()) return values;
    // Python's range leaves out its end, hence the high + 1 below: hours use range(0, 24), which
    // admits 23 and refuses 24.
    py::object range = qm::metas::builtin("range");
    for (const PartRange& part : kRanges) {
        // Both classes allowed for a part have categories, so a constant part is checked in the
        // same way as a varying one.
        py::set found(values[part.field].attr("categories"));
        // Set containment compares by value, so 3.0 counts as 3 and the text "3" as no hour.
        if (!found.attr("issubset")(range(part.low, part.high + 1)).cast<bool>())
            qm::raise(PyExc_AssertionError,
                      part.message + py::repr(found).cast<std::string>());
    }
    // A root validator has to return the values, because pydantic builds the record from what it
    // returns.
    return values;
}

py::object get_config(py::object self) {
    py::dict config = Clockprofile.super(self).attr("get_config")();
    config["unix_meta"] = self.attr("unix_meta").attr("get_config")();
    for (const char* field : kPartFields)
        config[field] = self.attr(field).attr("get_config")();
    return config;
}

py::object from_dict(py::object cls, py::object d) {
    qm::used("assert_dict_is_config_for_class")(d, cls);
    // A part may be of either class, so its stored "__class__" selects the one whose from_dict
    // reads it. The timestamps are a Widerealprofile in every case and need no lookup.
    py::object registry = qm::used("get_registry")(qm::used("Meta"));
    py::dict kwargs;
    kwargs["name"] = d["name"];
    kwargs["observed_dtype"] = d["observed_dtype"];
    kwargs["unix_meta"] = qm::used("Widerealprofile").attr("from_dict")(d["unix_meta"]);
    for (const char* field : kPartFields) {
        py::object part = d[field];
        kwargs[field] = registry[part["__class__"]].attr("from_dict")(part);
    }
    // get_config writes None for a column without a companion, and that None is carried over
    // rather than parsed.
    py::object gapprofile = d["gapprofile"];
    kwargs["gapprofile"] =
        gapprofile.is_none()
            ? py::object(py::none())
            : qm::used("Gapprofile").attr("from_dict")(gapprofile);
    // The result is a Clockprofile even when cls is a subclass.
    return Clockprofile.obj()(**kwargs);
}

// The record itself, then its companion; the timestamp and calendar-part metas are not listed.
py::object get_sub_metas(py::object self) {
    py::list metas;
    metas.append(self);
    py::object gapprofile = self.attr("gapprofile");
    // The list has one entry, or two when the column has missing cells.
    if (!gapprofile.is_none()) metas.append(gapprofile);
    return metas;
}

}  // namespace

PYBIND11_MODULE(clockprofile, m) {
    uses.fill(m);
    m.doc() = "Meta of datetime columns.";
    namespace mk = qm::metas;
    py::object Labelprofile = qm::used("Labelprofile");
    py::object Fixedprofile = qm::used("Fixedprofile");
    py::object Widerealprofile = qm::used("Widerealprofile");
    // Fixedprofile is allowed because profiling turns a part with a single present value into one:
    // a table whose dates all fall in one year gets a constant year_meta.
    py::object part_type = mk::typing("Union")[py::make_tuple(Labelprofile, Fixedprofile)];

    qm::ClassDef cls = mk::concrete_meta(
        m, "Clockprofile",
        "Meta class to store information about datetime columns: the timestamps as seconds "
        "since the epoch, and the hour, day of the week, day of the month, month and year "
        "as categorical parts.",
        "CONTINUOUS");
    cls.annotate("unix_meta", Widerealprofile);
    for (const char* field : kPartFields) cls.annotate(field, part_type);
    // skip_on_failure keeps the check from running after a field has failed, so it can read the
    // part fields by key without testing that they are there.
    cls.def_decorated("check_categories_are_within_allowed_limits", "cls, values",
                      py::cpp_function(&check_categories_are_within_allowed_limits),
                      mk::pydantic("root_validator")("skip_on_failure"_a = true))
        .def("get_config", "self", py::cpp_function(&get_config))
        .def("from_dict", "cls, d", py::cpp_function(&from_dict), qm::Kind::classmethod)
        .def("get_sub_metas", "self", py::cpp_function(&get_sub_metas));
    // Fills the class reference that get_config and from_dict use when they are called.
    cls.create(Clockprofile);
}
