// quillmore3.meta.metas.gapprofile: the missing-value companion of a column, describing which
// missing-value codes occur, how the missing cells divide among them and what share of the rows
// is missing.
#include "quillmore3/metakit.hpp"

namespace {

// Defines the companion that profiling builds for a column with missing cells. Validators on
// single fields fix the stored type, refuse repeated codes and check the sum of the shares; a root
// validator then compares the lengths of the two lists. The properties categories and
// num_categories derive the companion's codes from the stored indices, adding one for a present
// value.
const qm::Uses uses{
    {"quillmore3", {"Fieldkind", "Nature"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

qm::ClassRef Gapprofile;

// The stored type is fixed to the boolean member itself; its text value "bool" is refused
// although it compares equal to the member.
py::object observed_dtype_is_the_boolean_member(py::object, py::object value) {
    py::object member = qm::used("Fieldkind").attr("BOOLEAN");
    // This tests identity, not equality. The validator is registered with pre=true, so it sees the
    // value as the caller gave it, before pydantic's own check of the literal type.
    if (!value.is(member))
        qm::raise_value_error(qm::format("unexpected value; permitted: {!r}", member));
    return value;
}

py::object missing_values_must_be_unique(py::object, py::list indices) {
    // A set drops repeats, so the indices 1, 2, 1 leave two entries against three and are refused.
    if (py::len(py::set(indices)) != py::len(indices))
        qm::raise_value_error("Missing value indices must be unique.");
    return indices;
}

py::object frequencies_must_sum_to_one(py::object, py::list frequencies) {
    // The field has been converted to a list of floats by now, so the casts hold. The sum is
    // compared with 1.0 exactly, without a tolerance: 0.5, 0.25 and 0.25 pass.
    double total = 0.0;
    for (py::handle share : frequencies) total += share.cast<double>();
    if (total != 1.0)
        qm::raise_value_error(qm::format("The frequencies must sum to one, got {!r}.", total));
    return frequencies;
}

py::object frequencies_match_indices(py::object, py::dict values) {
    // Shares belong to codes by position, so two codes with a single share of 1.0 are refused here
    // although that share passes the sum check.
    if (py::len(values["frequencies"]) != py::len(values["missing_value_indices"]))
        qm::raise_value_error(
            "The number of frequencies must be equal to the number of missing values.");
    return values;
}

// The codes a companion entry can hold: 0 for a present value, then every missing-value code.
py::object categories(py::object self) {
    // Indices 1 and 3 give the codes 0, 1 and 3.
    py::list codes;
    codes.append(0);
    for (py::handle index : self.attr("missing_value_indices")) codes.append(index);
    return codes;
}

py::object num_categories(py::object self) {
    // Has to stay equal to the length of categories; the 1 is the code for a present value. Two
    // missing-value codes give 3, and Idleintake.from_meta adds one more for a width of 4.
    return py::int_(py::len(self.attr("missing_value_indices")) + 1);
}

}  // namespace

PYBIND11_MODULE(gapprofile, m) {
    uses.fill(m);
    m.doc() = "The missing-value companion meta.";
    namespace mk = qm::metas;
    py::object Meta = qm::used("Meta");
    py::object boolean = qm::used("Fieldkind").attr("BOOLEAN");
    py::object validator = mk::pydantic("validator");

    qm::ClassDef gap(m, "Gapprofile", py::make_tuple(Meta));
    gap.doc("Meta class to store information about the missing values of a column: the "
            "missing-value codes found, the share of the missing cells carrying each code, and "
            "the share of the rows that are missing.");
    // The default is the enum member itself, which the identity check above accepts.
    gap.annotate("observed_dtype", mk::literal_of(boolean)).attr("observed_dtype", boolean);
    mk::declare_nature(gap, "CATEGORICAL");
    // A companion has no companion of its own, which ends the nesting that get_sub_metas walks.
    // Both lists need at least one item, since a column without missing cells gets None in place
    // of a Gapprofile.
    gap.annotate("gapprofile", py::none())
        .attr("gapprofile", py::none())
        .annotate("missing_value_indices", mk::subscript("List", mk::builtin("int")))
        .attr("missing_value_indices", mk::required_field("min_items"_a = 1))
        .annotate("frequencies", mk::subscript("List", mk::builtin("float")))
        .attr("frequencies", mk::required_field("min_items"_a = 1))
        .annotate("proportion_missing", mk::builtin("float"))
        .attr("proportion_missing", mk::required_field("ge"_a = 0, "le"_a = 1))
        .def_decorated("observed_dtype_is_the_boolean_member", "cls, v",
                       py::cpp_function(&observed_dtype_is_the_boolean_member),
                       validator("observed_dtype", "pre"_a = true))
        .def_decorated("missing_values_must_be_unique", "cls, v",
                       py::cpp_function(&missing_values_must_be_unique),
                       validator("missing_value_indices"))
        .def_decorated("frequencies_must_sum_to_one", "cls, v",
                       py::cpp_function(&frequencies_must_sum_to_one), validator("frequencies"))
        .def_decorated("frequencies_must_have_same_length_as_missing_value_indices",
                       "cls, values", py::cpp_function(&frequencies_match_indices),
                       mk::pydantic("root_validator")("skip_on_failure"_a = true))
        .def("categories", "self", py::cpp_function(&categories), qm::Kind::property)
        .def("num_categories", "self", py::cpp_function(&num_categories), qm::Kind::property);
    // observed_dtype and gapprofile are left out of both lists because their values are fixed by
    // the class, so a configuration has nothing to restore for them.
    mk::define_config_pair(gap, Gapprofile,
                           {"missing_value_indices", "frequencies", "proportion_missing"},
                           {"name", "missing_value_indices", "frequencies", "proportion_missing"});
    gap.create(Gapprofile);
}
