// A test-only module whose declaration of uses names one module twice: loading it must fail
// with the fault, however the extension's static objects are ordered at start-up.
#include "quillmore3/glue.hpp"

namespace {

const qm::Uses uses{{"json", {"dumps"}}, {"json", {"loads"}}};

}  // namespace

PYBIND11_MODULE(twiceuses, m) {
    uses.fill(m);
    m.doc() = "A faulty declaration of uses, for the glue's tests.";
}
