// quillmore3.meta.metas.fixedprofile: the meta of a column holding a single present value.
#include "quillmore3/metakit.hpp"

namespace {

// Defines the categorical meta that profiling gives a column with fewer than two present values,
// whichever class was asked for.
const qm::Uses uses{
    {"quillmore3", {"Nature"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.meta.metas.gapprofile", {"Gapprofile"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

qm::ClassRef Fixedprofile;

}  // namespace

PYBIND11_MODULE(fixedprofile, m) {
    uses.fill(m);
    m.doc() = "Meta of constant columns.";
    namespace mk = qm::metas;
    qm::ClassDef cls = mk::concrete_meta(
        m, "Fixedprofile",
        "Meta class to store information about columns which contain a single non-missing "
        "value",
        "CATEGORICAL");
    mk::declare_categories(cls, 1, 1, false);
    // Unlike Labelprofile and Flagprofile, neither list names frequencies: with a single value
    // there is no division into shares to record.
    mk::define_config_pair(cls, Fixedprofile, {"categories"},
                           {"name", "observed_dtype", "categories", "gapprofile"});
    cls.create(Fixedprofile);
}
