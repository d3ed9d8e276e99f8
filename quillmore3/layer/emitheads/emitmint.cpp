// quillmore3.layer.emitheads.emitmint: picks the output head of one meta by a fixed chain of
// class tests, first match wins.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

py::list emitmint_get_emithead(py::object meta) {
    return qm::heads::heads_of(
        meta, qm::import_from("quillmore3.layer.emitheads.manylabelemit", "Manylabelemit"),
        qm::import_from("quillmore3.layer.emitheads.realemit", "Realemit"));
}

}  // namespace

PYBIND11_MODULE(emitmint, m) {
    m.doc() = "The output-head factory.";
    // Loading the factory loads every head it hands out and every meta it tests.
    py::module_::import("quillmore3.meta");
    py::module_::import("quillmore3.layer.emitheads.manylabelemit");
    py::module_::import("quillmore3.layer.emitheads.realemit");
    qm::ClassDef emitmint(m, "Emitmint", py::make_tuple());
    emitmint
        .doc("Chooses the output head of a meta: a softmax head for categorical and boolean "
             "columns and for missing-value companions, a linear head for numeric columns and "
             "a datetime column's timestamp, none for a constant column.")
        .def("get_emithead", "meta", py::cpp_function(&emitmint_get_emithead),
             qm::Kind::staticmethod);
    emitmint.create();
}
