// The meta of a column treated as continuous numbers, summarised by its quantiles.
#include "quillmore3/metakit.hpp"

namespace {

qm::ClassRef Widewholeprofile;

}  // namespace

PYBIND11_MODULE(widewholeprofile, m) {
    m.doc() = "Meta of 64-bit integer columns.";
    qm::metas::define_quantile_meta(
        m, "Widewholeprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing integers",
        Widewholeprofile);
}
