// quillmore3.meta.meta: the abstract column meta, a validated record of one column's name, type,
// nature and missing-value companion, and the configuration dictionary every meta writes.
#include "quillmore3/metakit.hpp"

namespace {

const qm::Uses uses{{"quillmore3", {"Fieldkind", "Nature"}}};

qm::ClassRef Meta;

py::object get_config(py::object self) {
    py::object gapprofile = self.attr("gapprofile");
    py::dict config;
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["name"] = self.attr("name");
    config["observed_dtype"] = self.attr("observed_dtype");
    config["gapprofile"] = gapprofile.is_none() ? py::object(py::none())
                                                : py::object(gapprofile.attr("get_config")());
    return config;
}

// The metas nested in the fields, flattened breadth first; the list grows while it is walked,
// so the sub-metas of a sub-meta are visited too.
py::object get_sub_metas(py::object self) {
    py::list found;
    for (py::handle field : self.attr("__fields__")) {
        py::object value = self.attr(field);
        if (py::isinstance(value, Meta.get())) found.append(value);
    }
    for (size_t i = 0; i < py::len(found); ++i)
        for (py::handle nested : py::object(found[i]).attr("get_sub_metas")()) found.append(nested);
    return found;
}

}  // namespace

PYBIND11_MODULE(meta, m) {
    uses.fill(m);
    m.doc() = "The abstract column meta.";
    namespace mk = qm::metas;
    py::object Fieldkind = qm::used("Fieldkind");
    py::object Nature = qm::used("Nature");
    py::object self_reference = mk::typing("Optional")[mk::typing("ForwardRef")("Meta")];

    qm::ClassDef meta(m, "Meta",
                      py::make_tuple(qm::import_from("abc", "ABC"), mk::pydantic("BaseModel")));
    meta.doc("Abstract validated record of one column: its name, its storage type, whether it is "
             "treated categorically or continuously, and its missing-value companion.");
    mk::declare_name(meta);
    meta.annotate("observed_dtype", Fieldkind)
        .annotate("nature", Nature)
        .annotate("gapprofile", self_reference)
        .attr("gapprofile", py::none())
        .def("get_config", "self", py::cpp_function(&get_config))
        .def("from_dict", "cls, d",
             py::cpp_function([](py::object, py::object) -> py::object {
                 qm::raise_not_implemented();
             }),
             qm::Kind::classmethod, true)
        .def("get_sub_metas", "self", py::cpp_function(&get_sub_metas));
    py::object cls = meta.create(Meta);
    cls.attr("update_forward_refs")("Meta"_a = cls);
}
