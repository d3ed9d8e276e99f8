// The meta of a column treated as continuous numbers, summarised by its quantiles.
#include "quillmore3/metakit.hpp"

namespace {

qm::ClassRef Wholeprofile;

}  // namespace

PYBIND11_MODULE(wholeprofile, m) {
    m.doc() = "Meta of 32-bit integer columns.";
    qm::metas::define_quantile_meta(
        m, "Wholeprofile",
        "Meta class to store information about columns which are to be treated as "
        "containing integers",
        Wholeprofile);
}
