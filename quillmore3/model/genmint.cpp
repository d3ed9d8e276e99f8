// quillmore3.model.genmint: decides which model covers which columns of a table and builds the
// models: one per model override, over a profileset of the override's columns, then one of the
// default type over every column that no override names.
#include "quillmore3/checks.hpp"

namespace {

// Splits a table's columns among models and returns them as a list, or as a Genset over that list.
// genmint_from_profileset indexes the metas by column name, gives that dict to the override pass,
// deletes the columns the overrides named, and leaves the rest to the default pass. Both passes
// end in build_model, so a model sees only its own columns but the row count of the whole table.
// The override pass must finish before the deletions, because it looks up its metas in the same
// dict. Nothing here turns a model name into a class, so override records must already hold
// something callable.
const qm::Uses uses{
    {"quillmore3.meta", {"Profileset", "Meta"}},
    {"quillmore3.model.genrule", {"GenrulesType"}},
    {"quillmore3.model.genset", {"Genset"}},
    {"quillmore3.model.model", {"Model"}},
    {"quillmore3.model.models", {"Tallygen", "Latentgen"}},
};

// A profileset of `metas` that reports the table's row count, whatever its number of columns.
py::object sub_profileset(py::list metas, py::object num_rows) {
    return qm::used("Profileset")("metas"_a = metas, "num_rows"_a = num_rows);
}

// The columns of an override key: a name stands for itself, any other key is iterated.
py::tuple column_names_of(py::handle key) {
    py::object k = py::reinterpret_borrow<py::object>(key);
    // The string test has to come first: a string is iterable too, so "age" would otherwise become
    // the columns "a", "g" and "e".
    return py::isinstance<py::str>(k) ? py::make_tuple(k) : py::tuple(k);
}

// `model_type(profileset=..., **kwargs)` over a profileset of `metas`.
py::object build_model(py::handle model_type, const py::list& metas, py::handle num_rows,
                       const py::dict& kwargs) {
    // The keywords come from an override's model_kwargs or from default_model_kwargs, while
    // profileset is always supplied here. An entry of that name is refused in Python's own
    // wording, with the repr standing in for a callable that has no __name__.
    if (kwargs.contains("profileset"))
        qm::raise_type_error(qm::format("{}() got multiple values for keyword argument 'profileset'",
                                        py::getattr(model_type, "__name__", py::repr(model_type))));
    return model_type("profileset"_a = sub_profileset(metas, py::reinterpret_borrow<py::object>(num_rows)),
                      **kwargs);
}

bool is_subclass_of(py::handle model_type, py::handle cls) {
    // A model type may be any callable, and PyObject_IsSubclass raises TypeError for a non-class,
    // so such values answer false before the call. A class counts as a subclass of itself.
    if (!PyType_Check(model_type.ptr())) return false;
    int found = PyObject_IsSubclass(model_type.ptr(), cls.ptr());
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// The counting model's values reach the output only through the pass-through transformer that
// the table's transformer collections give a column keyed by its own name, and they never hold
// a missing cell. Refused here, before anything trains, rather than when the sample is decoded.
void check_counting_override(py::handle key, py::handle model_type, const py::list& metas) {
    if (!is_subclass_of(model_type, qm::used("Tallygen"))) return;
    // The test is on the kind of key, not on the number of columns: "id" passes, while the
    // one-member tuple ("id",) is refused.
    if (!py::isinstance<py::str>(key))
        qm::raise_value_error(qm::format(
            "Tallygen numbers one column, given under the column's own name as the override's "
            "key; got the tuple key {!r}.",
            key));
    for (py::handle meta : metas)
        if (!meta.attr("gapprofile").is_none())
            qm::raise_value_error(qm::format(
                "Column '{}' has missing cells, which Tallygen cannot give back: it only numbers "
                "the rows. Choose another model for the column, or fill its missing cells.",
                meta.attr("name")));
}

// Builds one model per override in the mapping's order. Metas follow the key, not the table: ("b",
// "a") gives a profileset with b before a. metas_dict is only read, so the caller can still use it
// to remove the covered columns.
py::list genmint_get_override_models(py::object genrule_dict, py::object metas_dict,
                                     py::object num_rows) {
    qm::require_dict(metas_dict, "metas_dict");
    qm::require_int(num_rows, "num_rows");
    qm::require_override_columns(genrule_dict, metas_dict.attr("keys")());
    py::list models;
    for (py::handle item : genrule_dict.attr("items")()) {
        py::object key = py::reinterpret_borrow<py::tuple>(item)[0];
        py::object record = py::reinterpret_borrow<py::tuple>(item)[1];
        py::list metas;
        for (py::handle name : column_names_of(key)) metas.append(metas_dict[name]);
        py::object model_type = record[py::str("model_type")];
        // Runs before this override's model is built, though models of earlier overrides in the
        // mapping exist by then; an exception discards them with the list.
        check_counting_override(key, model_type, metas);
        // An absent model_kwargs and an explicit None both mean no keywords.
        py::object given = record.attr("get")("model_kwargs");
        py::dict kwargs = given.is_none() ? py::dict() : py::dict(given);
        models.append(build_model(model_type, metas, num_rows, kwargs));
    }
    return models;
}

py::list genmint_get_default_model(py::object default_model_type, py::object default_model_kwargs,
                                   py::object metas_dict, py::object num_rows) {
    qm::require_dict(default_model_kwargs, "default_model_kwargs");
    qm::require_dict(metas_dict, "metas_dict");
    qm::require_int(num_rows, "num_rows");
    py::list models;
    py::list metas(metas_dict.attr("values")());
    // When the overrides cover every column there is nothing left to model, so the result is an
    // empty list and the default type is never called.
    if (py::len(metas) == 0) return models;
    // The borrow converts and checks nothing; it relies on the dict check at the top of the
    // function.
    models.append(build_model(default_model_type, metas, num_rows,
                              py::reinterpret_borrow<py::dict>(default_model_kwargs)));
    return models;
}

// Columns a, b, c, d with overrides "c" and ("b", "a") give three models in this order: one over
// c, one over b and a, then the default over d.
py::list genmint_from_profileset(py::object profileset, py::object genrules,
                                 py::object default_model_type, py::object default_model_kwargs) {
    qm::require_type_or_none(default_model_kwargs, qm::dict_type(), "default_model_kwargs");
    if (default_model_kwargs.is_none() || py::len(default_model_kwargs) == 0)
        default_model_kwargs = py::dict();
    // A dict local to this call, so the deletions below leave the profileset untouched. It keeps
    // the table's column order, which the default model's columns then follow.
    py::dict metas_dict;
    for (py::handle meta : profileset.attr("metas")) metas_dict[meta.attr("name")] = meta;
    py::object num_rows = profileset.attr("num_rows");
    py::list models;
    // Truthiness covers both None and an empty mapping; either way every column goes to the
    // default model.
    if (py::bool_(genrules)) {
        models = genmint_get_override_models(genrules, metas_dict, num_rows);
        for (py::handle key : genrules) {
            for (py::handle name : column_names_of(key)) {
                // The result of PyDict_DelItem is not examined, so this test must precede it: a
                // name that is absent, or already deleted through another key, raises KeyError
                // here.
                if (!metas_dict.contains(name)) qm::raise_key_error(name);
                PyDict_DelItem(metas_dict.ptr(), name.ptr());
            }
        }
    }
    for (py::handle model :
         genmint_get_default_model(default_model_type, default_model_kwargs, metas_dict, num_rows))
        models.append(model);
    return models;
}

py::object genmint_build_genset(py::object profileset, py::object genrules,
                                py::object default_model_type, py::object default_model_kwargs) {
    py::list models = genmint_from_profileset(profileset, genrules, default_model_type,
                                              default_model_kwargs);
    return qm::used("Genset")("models"_a = models);
}

}  // namespace

PYBIND11_MODULE(genmint, m) {
    uses.fill(m);
    m.doc() = "Model factory.";
    // Names the operations' annotations and defaults are written with, resolved in this module.
    for (const char* name : {"Dict", "List", "Optional", "Type"})
        m.attr(name) = qm::import_from("typing", name);
    m.attr("Meta") = qm::used("Meta");
    m.attr("Profileset") = qm::used("Profileset");
    m.attr("Model") = qm::used("Model");
    m.attr("Genset") = qm::used("Genset");
    m.attr("Latentgen") = qm::used("Latentgen");
    m.attr("GenrulesType") = qm::used("GenrulesType");

    // Shared by from_profileset and build_genset so that their defaults cannot drift apart. The
    // names stand in the order of the four parameters of both C++ functions, which have no
    // defaults themselves.
    const std::string table_arguments =
        "profileset: Profileset, genrules: Optional[GenrulesType] = None, "
        "default_model_type: Type[Model] = Latentgen, default_model_kwargs: Optional[dict] = None";
    qm::ClassDef genmint(m, "Genmint", py::tuple());
    genmint
        .doc("Builds the models of a table: one per model override, over the override's columns "
             "in the key's order, then one of the default type over all remaining columns.")
        .def("from_profileset", table_arguments, py::cpp_function(&genmint_from_profileset),
             qm::Kind::staticmethod)
        .def("get_override_models",
             "genrule_dict: GenrulesType, metas_dict: Dict[str, Meta], num_rows: int",
             py::cpp_function(&genmint_get_override_models), qm::Kind::staticmethod)
        .def("get_default_model",
             "default_model_type: Type[Model], default_model_kwargs: dict, "
             "metas_dict: Dict[str, Meta], num_rows: int",
             py::cpp_function(&genmint_get_default_model), qm::Kind::staticmethod)
        .def("build_genset", table_arguments, py::cpp_function(&genmint_build_genset),
             qm::Kind::staticmethod);
    genmint.create();
}
