// quillmore3.meta.metas.flagprofile: the meta of a column treated as booleans, with its two
// values in the order found and the share of each.
#include "quillmore3/metakit.hpp"

namespace {

// Defines the meta that profiling picks by default for a boolean column. The fields are validated
// first, then a root validator passes them to the share check that Labelprofile also uses, and the
// configuration pair carries categories and frequencies together.
const qm::Uses uses{
    {"quillmore3", {"Nature"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.meta.metas.gapprofile", {"Gapprofile"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

qm::ClassRef Flagprofile;

py::object freqs_sum_to_one(py::object, py::dict values) {
    return qm::metas::check_shares_sum_to_one(values, "Flagprofile");
}

}  // namespace

PYBIND11_MODULE(flagprofile, m) {
    uses.fill(m);
    m.doc() = "Meta of boolean columns.";
    namespace mk = qm::metas;
    qm::ClassDef cls = mk::concrete_meta(
        m, "Flagprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing booleans",
        "CATEGORICAL");
    mk::declare_categories(cls, 2, 2, true);
    // With skip_on_failure the share check runs only on fields that have already passed, so a
    // malformed field is reported by its own error alone.
    cls.def_decorated("freqs_sum_to_one", "cls, values", py::cpp_function(&freqs_sum_to_one),
                      mk::pydantic("root_validator")("skip_on_failure"_a = true));
    mk::define_config_pair(cls, Flagprofile, {"categories", "frequencies"},
                           {"name", "observed_dtype", "categories", "frequencies", "gapprofile"});
    cls.create(Flagprofile);
}
