// quillmore3.model.genrule: the model overrides of a table. A mapping from a column name, or a
// tuple of column names, to the model class (or its name in quillmore3.model.models) and the
// keywords that build it; validated by pydantic records, and with every model name replaced by
// its class in the caller's own mapping.
#include "quillmore3/glue.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.model.model", {"Model"}},
    qm::Use("quillmore3.model.models").as("models"),
};

qm::ClassRef Genrules;

py::object genrule_validate_model(py::object /*cls*/, py::object value) {
    if (!py::isinstance<py::str>(value)) return value;
    try {
        py::getattr(qm::used("models"), value);  // whatever the attribute holds is accepted
    } catch (py::error_already_set& missing) {
        if (!missing.matches(PyExc_AttributeError)) throw;
        py::object error = py::handle(PyExc_ValueError)(
            qm::format("Model '{}' not found in models.", value));
        error.attr("__cause__") = missing.value();
        PyErr_SetObject(PyExc_ValueError, error.ptr());
        throw py::error_already_set();
    }
    return value;
}

// The column names of every key: string keys first, then the members of the tuple keys, each
// in the mapping's order; repeats stay.
py::list genrules_get_all_keys(py::object overrides) {
    py::list names, members;
    for (py::handle key : overrides) {
        if (py::isinstance<py::str>(key))
            names.append(key);
        else
            for (py::handle member : key) members.append(member);
    }
    for (py::handle member : members) names.append(member);
    return names;
}

py::object genrules_validate_unique(py::object /*cls*/, py::object value) {
    py::list all_keys = Genrules.obj().attr("get_all_keys")(value);
    if (py::len(py::set(all_keys)) == py::len(all_keys)) return value;
    py::list repeats;
    for (py::handle name : all_keys)
        if (all_keys.attr("count")(name).cast<py::ssize_t>() > 1) repeats.append(name);
    qm::raise_value_error(
        qm::format("Meta names in model override dict must be unique. Got repeats for: {}", repeats));
}

// Mistakes pydantic would report without naming the key or the way out: a tuple key of no
// column, and a model name that is not one of the models (letter case counts).
void check_keys_and_model_names(py::object genrules) {
    if (!py::isinstance<py::dict>(genrules)) return;
    py::object models = qm::used("models");
    for (auto [key, record] : py::dict(genrules)) {
        if (py::isinstance<py::tuple>(key) && py::len(key) == 0)
            qm::raise_value_error(
                "genrules key () names no column; a key is a column name, or a tuple of one or "
                "more column names that one model covers together.");
        if (!py::isinstance<py::dict>(record)) continue;
        py::dict fields = py::reinterpret_borrow<py::dict>(record);
        if (!fields.contains("model_type")) continue;
        py::object model_type = fields["model_type"];
        if (!py::isinstance<py::str>(model_type)) continue;
        // The namespace also holds the model modules, whose names differ only in letter case.
        if (py::hasattr(models, model_type) && PyType_Check(py::getattr(models, model_type).ptr()))
            continue;
        qm::raise_value_error(qm::format(
            "Model {!r} not found in models. genrules key {!r} asks for it; the model names are "
            "{} (letter case counts), or give a Model class itself.",
            model_type, key, py::str(", ").attr("join")(py::list(models.attr("__all__")))));
    }
}

py::object verify_and_extract_models(py::object genrules) {
    check_keys_and_model_names(genrules);
    Genrules.obj()("overrides"_a = genrules);  // refuses an invalid mapping before any change
    py::object models = qm::used("models");
    for (py::handle item : genrules.attr("items")()) {
        py::object record = py::reinterpret_borrow<py::tuple>(item)[1];
        py::object model_type = record[py::str("model_type")];
        if (py::isinstance<py::str>(model_type)) record[py::str("model_type")] = models.attr(model_type);
    }
    return py::none();
}

// The class statement's `class Config: extra = Extra.forbid`.
py::object forbid_extra_fields() {
    py::dict body;
    body["extra"] = qm::import_from("pydantic", "Extra").attr("forbid");
    return py::module_::import("builtins").attr("type")("Config", py::tuple(), body);
}

}  // namespace

PYBIND11_MODULE(genrule, m) {
    uses.fill(m);
    m.doc() = "Model overrides.";
    // Names the record annotations and `GenrulesType` are written with, resolved in this module.
    m.attr("chain") = qm::import_from("itertools", "chain");
    for (const char* name : {"Any", "Dict", "Mapping", "Optional", "Tuple", "Type", "Union"})
        m.attr(name) = qm::import_from("typing", name);
    for (const char* name : {"BaseModel", "Extra", "validator"})
        m.attr(name) = qm::import_from("pydantic", name);
    m.attr("models") = qm::used("models");
    m.attr("Model") = qm::used("Model");
    m.attr("GenrulesType") = py::eval(
        "Mapping[Union[str, Tuple[str, ...]], Dict[str, Union[Type[Model], Dict[str, Any]]]]",
        m.attr("__dict__"));
    py::object validator = m.attr("validator");

    qm::ClassDef genrule(m, "Genrule", py::make_tuple(m.attr("BaseModel")));
    genrule
        .doc("One model override: the model class, or its class name in quillmore3.model.models, "
             "and the keywords its constructor receives.")
        .annotate("model_type", py::str("Union[str, Type[Model]]"))
        .annotate("model_kwargs", py::str("Optional[Dict[str, Any]]"))
        .attr("model_kwargs", py::none())
        .attr("Config", forbid_extra_fields())
        .def_decorated("validate_model", "cls, value", py::cpp_function(&genrule_validate_model),
                       validator("model_type"));
    genrule.create();

    qm::ClassDef genrules(m, "Genrules", py::make_tuple(m.attr("BaseModel")));
    genrules
        .doc("The model overrides of a table, keyed by a column name or a tuple of column names; "
             "a column may be named only once over all keys.")
        .annotate("overrides", py::str("Dict[Union[str, Tuple[str, ...]], Genrule]"))
        .def_decorated("validate_override_keys_are_unique", "cls, value",
                       py::cpp_function(&genrules_validate_unique), validator("overrides"))
        .def("get_all_keys", "overrides", py::cpp_function(&genrules_get_all_keys),
             qm::Kind::staticmethod);
    genrules.create(Genrules);

    qm::def_function(m, "verify_and_extract_models", "genrules: GenrulesType",
                     py::cpp_function(&verify_and_extract_models));
}
