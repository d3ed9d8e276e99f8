// quillmore3.meta.metas.fixedprofile: the meta of a column holding a single present value.
#include "quillmore3/metakit.hpp"

namespace {

qm::ClassRef Fixedprofile;

}  // namespace

PYBIND11_MODULE(fixedprofile, m) {
    m.doc() = "Meta of constant columns.";
    namespace mk = qm::metas;
    qm::ClassDef cls = mk::concrete_meta(
        m, "Fixedprofile",
        "Meta class to store information about columns which contain a single non-missing "
        "value",
        "CATEGORICAL");
    mk::declare_categories(cls, 1, 1, false);
    mk::define_config_pair(cls, Fixedprofile, {"categories"},
                           {"name", "observed_dtype", "categories", "gapprofile"});
    cls.create(Fixedprofile);
}
