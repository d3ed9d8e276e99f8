// quillmore3.layer.intakeheads.intakemint: the input layers of one meta's features.
#include "quillmore3/glue.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.layer.intakeheads.idleintake", {"Idleintake"}},
    {"quillmore3.layer.intakeheads.intakehead"},
    {"quillmore3.meta", {"Clockprofile", "Fixedprofile"}},
};

qm::ClassRef Idleintake, Clockprofile, Fixedprofile;

// A datetime column is its timestamp score and a one-hot per calendar part that varies; every
// other meta, companions and constants included, is one feature.
py::list intakemint_get_intakehead(py::object meta) {
    py::object from_meta = Idleintake.get().attr("from_meta");
    py::list intakeheads;
    if (!py::isinstance(meta, Clockprofile.get())) {
        intakeheads.append(from_meta(meta));
        return intakeheads;
    }
    intakeheads.append(from_meta(meta.attr("unix_meta")));
    for (const char* part : {"hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta"}) {
        py::object part_meta = meta.attr(part);
        if (!py::isinstance(part_meta, Fixedprofile.get())) intakeheads.append(from_meta(part_meta));
    }
    return intakeheads;
}

}  // namespace

PYBIND11_MODULE(intakemint, m) {
    uses.fill(m);
    m.doc() = "The input layer factory.";
    Clockprofile.set(qm::used("Clockprofile"));
    Fixedprofile.set(qm::used("Fixedprofile"));
    Idleintake.set(qm::used("Idleintake"));
    qm::ClassDef intakemint(m, "Intakemint", py::tuple());
    intakemint.doc("Makes the input layers of a meta's features.")
        .def("get_intakehead", "meta", py::cpp_function(&intakemint_get_intakehead),
             qm::Kind::staticmethod);
    intakemint.create();
}
