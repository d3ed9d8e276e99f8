// The meta of a column treated as continuous numbers, summarised by its quantiles.
#include "quillmore3/metakit.hpp"

namespace {

qm::ClassRef Widerealprofile;

}  // namespace

PYBIND11_MODULE(widerealprofile, m) {
    m.doc() = "Meta of 64-bit floating-point columns.";
    qm::metas::define_quantile_meta(
        m, "Widerealprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing floats",
        Widerealprofile);
}
