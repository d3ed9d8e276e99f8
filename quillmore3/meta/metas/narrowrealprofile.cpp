// The meta of a column treated as continuous numbers, summarised by its quantiles.
#include "quillmore3/metakit.hpp"

namespace {

qm::ClassRef Narrowrealprofile;

}  // namespace

PYBIND11_MODULE(narrowrealprofile, m) {
    m.doc() = "Meta of 32-bit floating-point columns.";
    qm::metas::define_quantile_meta(
        m, "Narrowrealprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing floats",
        Narrowrealprofile);
}
