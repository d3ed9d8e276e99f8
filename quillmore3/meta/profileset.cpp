// quillmore3.meta.profileset: the metas of one table, a read-only mapping from column name to
// meta in column order, with the table's row count.
#include "quillmore3/metakit.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3", {"Fieldkind"}},
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.meta.metas",
         {"Clockprofile", "Flagprofile", "Gapprofile", "Labelprofile", "Narrowrealprofile",
          "Widerealprofile", "Widewholeprofile", "Wholeprofile"}},
    // Loaded with this module, so that the registry knows every concrete meta class by the time
    // a configuration is read.
    {"quillmore3.meta.profilemint", {"Profilemint"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class", "get_registry"}},
};

qm::ClassRef Profileset;

void init(py::object self, py::object metas, py::object num_rows) {
    qm::require_int(num_rows, "num_rows");
    py::set names;
    for (py::handle meta : metas) names.add(meta.attr("name"));
    if (py::len(names) != py::len(metas))
        qm::raise_value_error(qm::format(
            "Cannot create Profileset from Metas with the same name. Names given: {}.", names));
    py::dict by_name;
    for (py::handle meta : metas) by_name[meta.attr("name")] = meta;
    self.attr("_metas") = by_name;
    if (num_rows.cast<py::int_>() < py::int_(1))
        qm::raise_value_error(qm::format(
            "Cannot create Profileset with num_rows={}. Must be strictly greater than 0.",
            num_rows));
    self.attr("_num_rows") = num_rows;
}

py::object getitem(py::object self, py::object key) {
    qm::require_str(key, "key");
    // One dictionary lookup: the row streams ask for a meta for every column of every row.
    py::dict metas = self.attr("_metas");
    PyObject* meta = PyDict_GetItemWithError(metas.ptr(), key.ptr());
    if (meta == nullptr) {
        if (PyErr_Occurred()) throw py::error_already_set();
        qm::raise_key_error(key);
    }
    return py::reinterpret_borrow<py::object>(meta);
}

py::object get_config(py::object self) {
    py::dict metas;
    for (auto item : py::dict(self.attr("_metas")))
        metas[item.first] = item.second.attr("get_config")();
    py::dict config;
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["metas"] = metas;
    config["num_rows"] = self.attr("num_rows");
    return config;
}

py::object from_dict(py::object cls, py::object d) {
    qm::require_dict(d, "d");
    qm::used("assert_dict_is_config_for_class")(d, cls);
    py::object registry = qm::used("get_registry")(qm::used("Meta"));
    py::list metas;
    for (py::handle config : py::dict(d["metas"]).attr("values")())
        metas.append(registry[config["__class__"]].attr("from_dict")(config));
    return cls("metas"_a = metas, "num_rows"_a = d["num_rows"]);
}

// A forced class must profile the column's kind of values and decode them back: one that cannot
// is refused before any column is profiled, naming the column, the class and the values, where
// the statistics would otherwise fail without naming either, or sampling fail later.
void check_overrides_fit_columns(py::object tablefeed, py::dict overrides) {
    namespace mk = qm::metas;
    // Keys that are no column pass only when assertions are off, and are then ignored.
    py::set columns(tablefeed.attr("columns"));
    for (auto item : overrides) {
        py::object forced = py::reinterpret_borrow<py::object>(item.second);
        py::object column = py::reinterpret_borrow<py::object>(item.first);
        if (!PyType_Check(forced.ptr()) || !columns.contains(column)) continue;
        const mk::ClassNeed* need = nullptr;
        for (const mk::ClassNeed& candidate : mk::class_needs())
            if (PyObject_IsSubclass(forced.ptr(), qm::used(candidate.meta).ptr()) == 1) {
                need = &candidate;
                break;
            }
        if (need == nullptr) continue;
        py::object observed = tablefeed.attr("get_column_dtype")(column);
        const mk::ColumnKind* kind = mk::column_kind(observed);
        if (kind == nullptr) continue;  // a type without a meta is refused by profiling itself
        bool fits = false;
        for (const char* accepted : need->fieldkinds)
            fits = fits || std::string(accepted) == kind->fieldkind;
        if (fits) continue;
        qm::raise_value_error(qm::format(
            "meta_overrides asks for {0} on column {1!r} of type {2}, which holds {3}; {0} needs "
            "{4}. Leave the column out of meta_overrides, or give it a class for {3}: {5}.",
            forced.attr("__name__"), column, kind->fieldkind, kind->values, need->needs,
            kind->classes));
    }
}

// Metas, features and companions are named by their column: a label that is not text (an
// integer, a tuple of a column MultiIndex) is refused, naming it.
void require_text_labels(py::object tablefeed) {
    bool spark = py::hasattr(tablefeed.attr("raw_dataframe"), "sparkSession");
    for (py::handle label : tablefeed.attr("columns")) {
        if (!PyUnicode_CheckExact(label.ptr()))
            qm::raise_type_error(qm::format(
                "Column {!r} is labelled by a {}, not by text; every column needs a text name. "
                "Rename the columns first, e.g. df.columns = [str(c) for c in df.columns]",
                label, qm::type_name(label)));
        if (py::len(label) == 0)
            qm::raise_value_error(qm::format(
                "A column has the empty name ''; every column needs a name of at least one "
                "character. Rename it first, e.g. {}",
                spark ? "df = df.withColumnRenamed('', 'unnamed')"
                      : "df = df.rename(columns={'': 'unnamed'})"));
    }
}

// Each override must be a meta class itself, not its name or an instance, and one that profiles
// a column: not the abstract base, nor the companion that profiling makes for missing cells.
void require_meta_classes(py::dict overrides) {
    py::object Meta = qm::used("Meta");
    py::object isabstract = qm::import_from("inspect", "isabstract");
    for (auto [column, forced] : overrides) {
        if (PyType_Check(forced.ptr()) && PyObject_IsSubclass(forced.ptr(), Meta.ptr()) == 1) {
            const char* refused = nullptr;
            if (PyObject_IsSubclass(forced.ptr(), qm::used("Gapprofile").ptr()) == 1)
                refused = "a companion class, not a column's meta: profiling makes one by itself "
                          "for a column with missing cells";
            else if (isabstract(forced).cast<bool>())
                refused = "an abstract class, which profiles no column";
            if (refused == nullptr) continue;
            qm::raise_type_error(qm::format(
                "meta_overrides[{!r}] is {}, {}; give the column one of {}",
                column, forced.attr("__name__"), refused, qm::metas::kOverrideClasses));
        }
        std::string example = py::isinstance<py::str>(forced) ? forced.cast<std::string>()
                              : py::isinstance(forced, Meta)  ? qm::type_name(forced)
                                                              : std::string("Labelprofile");
        qm::raise_type_error(qm::format(
            "meta_overrides[{0!r}] is {1!r}, not a Meta subclass; give the class itself, e.g. "
            "meta_overrides={{{0!r}: {2}}} after `from quillmore3.meta import {2}`",
            column, forced, example));
    }
}

py::object from_tablefeed(py::object cls, py::object tablefeed, py::object meta_overrides,
                          py::object num_quantiles) {
    if (py::len(tablefeed.attr("columns")) == 0)
        qm::raise_value_error("Cannot extract meta information from a dataset with no columns");
    require_text_labels(tablefeed);
    // The interface reads every column's type first, and refuses a type it cannot stream (and
    // repeated names) before any column is profiled.
    py::object(tablefeed.attr("_schema_raw"));
    if (tablefeed.attr("num_rows").cast<long long>() == 0)
        qm::raise_value_error(
            "Cannot profile a frame with no rows: there is nothing to learn from. Profile a frame "
            "that holds rows of the table.");
    py::dict overrides = py::bool_(meta_overrides) ? py::dict(meta_overrides) : py::dict();
    require_meta_classes(overrides);
    tablefeed.attr("assert_column_names_exist")(overrides.attr("keys")(),
                                                "Passed in via meta_overrides.");
    py::object mint = qm::used("Profilemint")("num_quantiles"_a = num_quantiles);
    check_overrides_fit_columns(tablefeed, overrides);
    py::list metas;
    for (py::handle name : tablefeed.attr("columns"))
        metas.append(mint.attr("get_meta")("tablefeed"_a = tablefeed, "column_name"_a = name,
                                           "meta_override"_a = overrides.attr("get")(name)));
    return Profileset.obj()("metas"_a = metas, "num_rows"_a = tablefeed.attr("num_rows"));
}

}  // namespace

PYBIND11_MODULE(profileset, m) {
    uses.fill(m);
    m.doc() = "The metas of one table.";

    qm::ClassDef profileset(m, "Profileset",
                            py::make_tuple(qm::import_from("collections.abc", "Mapping")));
    profileset
        .doc("Read-only mapping from column name to the meta of that column, in the order of the "
             "table's columns, together with the table's row count.\n\n"
             "Args:\n"
             "    metas: the metas, one per column, in column order; their names must differ.\n"
             "    num_rows: the number of rows of the table, at least 1.")
        .def("__init__", "self, metas, num_rows", py::cpp_function(&init))
        .def("__getitem__", "self, key", py::cpp_function(&getitem))
        .def("__len__", "self",
             py::cpp_function([](py::object self) { return py::len(self.attr("_metas")); }))
        .def("__iter__", "self",
             py::cpp_function(
                 [](py::object self) { return self.attr("_metas").attr("__iter__")(); }))
        .def("metas", "self",
             py::cpp_function(
                 [](py::object self) { return py::list(self.attr("_metas").attr("values")()); }),
             qm::Kind::property)
        .def("num_rows", "self",
             py::cpp_function([](py::object self) { return self.attr("_num_rows"); }),
             qm::Kind::property)
        .def("get_config", "self", py::cpp_function(&get_config))
        .def("from_dict", "cls, d", py::cpp_function(&from_dict), qm::Kind::classmethod)
        .def("from_tablefeed", "cls, tablefeed, meta_overrides=None, num_quantiles=100",
             py::cpp_function(&from_tablefeed), qm::Kind::classmethod);
    profileset.create(Profileset);
}
