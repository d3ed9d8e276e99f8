// quillmore3.meta.metas.labelprofile: the meta of a column treated as categories, with the
// distinct present values in the order found and the share of each.
#include "quillmore3/metakit.hpp"

namespace {

// Defines the meta that profiling picks by default for a text column and asks for on each calendar
// part of a datetime column. After the fields are validated, two root validators look at them
// together: one checks the sum of the shares, the other that there are as many shares as
// categories.
const qm::Uses uses{
    {"quillmore3", {"Nature"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.meta.metas.gapprofile", {"Gapprofile"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

qm::ClassRef Labelprofile;

py::object freqs_sum_to_one(py::object, py::dict values) {
    return qm::metas::check_shares_sum_to_one(values, "Labelprofile");
}

py::object len_freqs_categs_equal(py::object, py::dict values) {
    if (!qm::assertions_enabled()) return values;
    // Shares match categories by position, and the sum alone does not prove the match: three
    // categories with shares 0.5 and 0.5 add up to one but fail here.
    qm::check_assertion(
        py::len(values["frequencies"]) == py::len(values["categories"]),
        qm::format("len of frequencies and categories used to create Labelprofile '{}' are not "
                   "equal",
                   values["name"]));
    return values;
}

}  // namespace

PYBIND11_MODULE(labelprofile, m) {
    uses.fill(m);
    m.doc() = "Meta of categorical columns.";
    namespace mk = qm::metas;
    // Both validators below are registered through this one decorator, so both are skipped once a
    // field has failed.
    py::object root_validator = mk::pydantic("root_validator")("skip_on_failure"_a = true);
    qm::ClassDef cls = mk::concrete_meta(
        m, "Labelprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing categories",
        "CATEGORICAL");
    // Profilemint turns a column with fewer than two present values into a Fixedprofile, so it
    // does not reach this class from there.
    mk::declare_categories(cls, 2, -1, true);
    cls.def_decorated("freqs_sum_to_one", "cls, values", py::cpp_function(&freqs_sum_to_one),
                      root_validator)
        .def_decorated("len_freqs_categs_equal", "cls, values",
                       py::cpp_function(&len_freqs_categs_equal), root_validator)
        .def("num_categories", "self",
             py::cpp_function([](py::object self) {
                 // Counts present values only. Idleintake.from_meta adds the position for a
                 // missing one, so three categories give a width of 4.
                 return py::int_(py::len(self.attr("categories")));
             }),
             qm::Kind::property);
    mk::define_config_pair(cls, Labelprofile, {"categories", "frequencies"},
                           {"name", "observed_dtype", "categories", "frequencies", "gapprofile"});
    cls.create(Labelprofile);
}
