// quillmore3.layer.emitheads.emitmint: picks the output head of one meta by a fixed chain of
// class tests, first match wins.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

// Loading the factory loads every head it hands out and every meta it tests.
const qm::Uses uses{
    {"quillmore3.layer.emitheads.manylabelemit", {"Manylabelemit"}},
    {"quillmore3.layer.emitheads.realemit", {"Realemit"}},
    {"quillmore3.meta",
         {"Clockprofile", "Fixedprofile", "Flagprofile", "Gapprofile", "Labelprofile",
          "Narrowrealprofile", "Widerealprofile", "Widewholeprofile", "Wholeprofile"}},
};

py::list emitmint_get_emithead(py::object meta) {
    return qm::heads::heads_of(meta, qm::used("Manylabelemit"), qm::used("Realemit"));
}

}  // namespace

PYBIND11_MODULE(emitmint, m) {
    uses.fill(m);
    m.doc() = "The output-head factory.";
    qm::ClassDef emitmint(m, "Emitmint", py::make_tuple());
    emitmint
        .doc("Chooses the output head of a meta: a softmax head for categorical and boolean "
             "columns and for missing-value companions, a linear head for numeric columns and "
             "a datetime column's timestamp, none for a constant column.")
        .def("get_emithead", "meta", py::cpp_function(&emitmint_get_emithead),
             qm::Kind::staticmethod);
    emitmint.create();
}
