// quillmore3.transformer.warpmint: picks the transformers of one column meta by a fixed chain of
// class tests, first match wins.
#include "quillmore3/glue.hpp"

namespace {

// Turns one column meta into the list of transformers that handle it. The constructor keeps the
// quantile distribution, which is read back when a numerical meta needs its Rankwarp; other metas
// go through a table pairing a meta class with a transformer class. A list is returned because a
// numerical meta with a gap profile yields two transformers, while other matches yield one. The
// numerical classes are gathered at module load, for both the type union and the class attribute
// that the lookup scans.
const qm::Uses uses{
    {"quillmore3.meta",
         {"Narrowrealprofile", "Widerealprofile", "Wholeprofile", "Widewholeprofile",
          "Clockprofile", "Flagprofile", "Labelprofile", "Gapprofile", "Fixedprofile"}},
    // Loading the factory loads every transformer it hands out.
    {"quillmore3.transformer.transformers",
         {"Rankwarp", "Gapwarp", "Clockwarp", "Flagwarp", "Labelwarp", "Fixedwarp"}},
};

void warpmint_init(py::object self, py::object quantile_distribution) {
    qm::require_str(quantile_distribution, "quantile_distribution");
    self.attr("quantile_distribution") = quantile_distribution;
}

py::list warpmint_get_transformer(py::object self, py::object meta, py::object inverse) {
    py::list built;
    for (py::handle numerical : self.attr("_numerical_metas")) {
        if (!py::isinstance(meta, numerical)) continue;
        // Built before the Gapwarp, which needs this object's distribution; the list keeps the
        // same order.
        py::object rankwarp = qm::used("Rankwarp").attr("from_meta")(
            meta, inverse, self.attr("quantile_distribution"));
        built.append(rankwarp);
        // Missing rows are filled from the very distribution the column's scores follow.
        if (!meta.attr("gapprofile").is_none())
            built.append(qm::used("Gapwarp").attr("from_meta")(
                meta, inverse, "sampling_distribution"_a = rankwarp.attr("distribution")));
        return built;
    }
    // Only a numerical meta gets a Gapwarp. A gap profile passed as the meta itself is handled as
    // a label, and a Labelprofile that carries a gap profile yields just one Labelwarp here, so
    // the caller must pass that gap profile in a second call.
    const std::pair<const char*, const char*> chain[] = {
        {"Clockprofile", "Clockwarp"}, {"Flagprofile", "Flagwarp"}, {"Labelprofile", "Labelwarp"},
        {"Gapprofile", "Labelwarp"},   {"Fixedprofile", "Fixedwarp"},
    };
    for (const auto& [meta_class, transformer] : chain) {
        if (!py::isinstance(meta, qm::used(meta_class))) continue;
        built.append(qm::used(transformer).attr("from_meta")(meta, inverse));
        return built;
    }
    qm::raise(PyExc_NotImplementedError, "Unrecognized meta type " + qm::type_name(meta));
}

}  // namespace

PYBIND11_MODULE(warpmint, m) {
    uses.fill(m);
    m.doc() = "The transformer factory.";
    py::object typing = py::module_::import("typing");
    py::list numerical;
    for (const char* name : {"Narrowrealprofile", "Widerealprofile", "Wholeprofile", "Widewholeprofile"})
        numerical.append(qm::used(name));
    // Union takes its members from a tuple; a list would count as one invalid member.
    m.attr("ContinuousMetaType") = typing.attr("Union")[py::tuple(numerical)];

    qm::ClassDef warpmint(m, "Warpmint", py::make_tuple());
    warpmint
        .doc("Chooses the transformers of a column meta.\n\n"
             "Args:\n    quantile_distribution: the output distribution of every quantile "
             "transformer it builds, \"normal\" or \"uniform\".")
        .attr("_numerical_metas", numerical)
        .def("__init__", "self, quantile_distribution", py::cpp_function(&warpmint_init))
        .def("get_transformer", "self, meta, inverse", py::cpp_function(&warpmint_get_transformer));
    warpmint.create();
}
