// quillmore3.layer.drawheads.drawmint: picks the sampling head of one meta by the same chain of
// class tests as the output-head factory, so both heads of a meta bear the same name.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"

namespace {

// Loading the factory loads every head it hands out and every meta it tests.
const qm::Uses uses{
    {"quillmore3.layer.drawheads.manylabeldraw", {"Manylabeldraw"}},
    {"quillmore3.layer.drawheads.realdraw", {"Realdraw"}},
    {"quillmore3.meta",
         {"Clockprofile", "Fixedprofile", "Flagprofile", "Gapprofile", "Labelprofile",
          "Narrowrealprofile", "Widerealprofile", "Widewholeprofile", "Wholeprofile"}},
};

py::list drawmint_get_drawhead(py::object meta) {
    return qm::heads::heads_of(meta, qm::used("Manylabeldraw"), qm::used("Realdraw"));
}

}  // namespace

PYBIND11_MODULE(drawmint, m) {
    uses.fill(m);
    m.doc() = "The sampling-head factory.";
    qm::ClassDef drawmint(m, "Drawmint", py::make_tuple());
    drawmint
        .doc("Chooses the sampling head of a meta: a categorical draw for categorical and "
             "boolean columns and for missing-value companions, the score itself for numeric "
             "columns and a datetime column's timestamp, none for a constant column.")
        .def("get_drawhead", "meta", py::cpp_function(&drawmint_get_drawhead),
             qm::Kind::staticmethod);
    drawmint.create();
}
