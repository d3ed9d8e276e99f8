// The meta of a column treated as continuous numbers, summarised by its quantiles.
#include "quillmore3/metakit.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3", {"Nature"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.meta.metas.gapprofile", {"Gapprofile"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

qm::ClassRef Narrowrealprofile;

}  // namespace

PYBIND11_MODULE(narrowrealprofile, m) {
    uses.fill(m);
    m.doc() = "Meta of 32-bit floating-point columns.";
    qm::metas::define_quantile_meta(
        m, "Narrowrealprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing floats",
        Narrowrealprofile);
}
