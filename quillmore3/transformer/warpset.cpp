// quillmore3.transformer.warpset: the ordered transformers of one table, run one after another
// on a shared working dictionary. The forward collection encodes a batch of raw columns and
// missing-value codes into model features; the inverse one decodes sampled values.
#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

#include <vector>

namespace {

const qm::Uses uses{
    // Read only when a rule names a column: the models are built on top of this package.
    qm::Use("quillmore3.model.models", {"Tallygen"}).on_first_use(),
    {"quillmore3.transformer.transformer", {"Transformer"}},
    {"quillmore3.transformer.transformers.flagwarp", {"Flagwarp"}},
    {"quillmore3.transformer.transformers.gapwarp", {"Gapwarp"}},
    {"quillmore3.transformer.transformers.idlewarp", {"Idlewarp"}},
    {"quillmore3.transformer.transformers.labelwarp", {"Labelwarp"}},
    {"quillmore3.transformer.transformers.rankwarp", {"Rankwarp", "call_together"}},
    // Loading the factory loads every transformer class, so all are registered before a
    // configuration is rebuilt by class name.
    {"quillmore3.transformer.warpmint", {"Warpmint"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class", "get_registry"}},
};

qm::ClassRef Warpset;

void warpset_init(py::object self, py::object transformers) {
    // No input casting: float64 columns (timestamps above all) reach their own transformers at
    // full precision, and every feature leaves in the dtype its transformer gave it.
    Warpset.super(self).attr("__init__")("autocast"_a = false);
    self.attr("_transformers") = transformers;
}

py::list warpset_transformers(py::object self) { return qm::tensors::new_list(self.attr("_transformers")); }

py::set union_of(py::object self, const char* names) {
    py::set all;
    for (py::handle transformer : self.attr("_transformers"))
        for (py::handle name : transformer.attr(names)) all.add(name);
    return all;
}

py::set warpset_columns(py::object self) { return union_of(self, "columns"); }
py::set warpset_features(py::object self) { return union_of(self, "features"); }

// The quantile transformers that can run together, as batches: each batch runs at the place of
// its first member, so a member joins it only when no transformer between them reads or writes
// the member's column. `batch_at[i]` is the batch starting at transformer i (-1 for none) and
// `in_batch[i]` tells whether transformer i runs in one.
struct QuantileBatches {
    std::vector<long> batch_at;
    std::vector<bool> in_batch;
    std::vector<py::list> batches;
};

QuantileBatches quantile_batches(py::list transformers) {
    py::object rankwarp = qm::used("Rankwarp");
    size_t count = transformers.size();
    QuantileBatches plan{std::vector<long>(count, -1), std::vector<bool>(count, false), {}};
    py::set touched;  // what the other transformers since the open batch's start read or write
    long open = -1;
    for (size_t i = 0; i < count; ++i) {
        py::object transformer = transformers[i];
        if (py::type::handle_of(transformer).is(rankwarp)) {
            py::object col = transformer.attr("_col");
            if (open < 0 || touched.contains(col)) {
                open = static_cast<long>(plan.batches.size());
                plan.batches.emplace_back();
                plan.batch_at[i] = open;
                touched = py::set();
            }
            plan.batches[open].append(transformer);
            plan.in_batch[i] = true;
            // A second transformer of the same column must see the first one's output.
            touched.add(col);
            continue;
        }
        for (const char* names : {"columns", "features"})
            for (py::handle name : transformer.attr(names)) touched.add(name);
    }
    return plan;
}

// What a categorical, boolean or missing-value transformer reads and writes: its column, its
// features and its column's companion. Handed only these rather than the whole table, Keras'
// per-call work on the inputs stays the same whatever the number of columns; any other
// transformer gets the whole working dictionary.
py::dict entries_for(py::handle transformer, py::dict working) {
    py::handle kind = py::type::handle_of(transformer);
    if (!kind.is(qm::used("Labelwarp")) && !kind.is(qm::used("Flagwarp")) && !kind.is(qm::used("Gapwarp")))
        return working;
    py::dict entries;
    auto take = [&](py::handle name) {
        if (PyUnicode_Check(name.ptr()) && working.contains(name)) entries[name] = working[name];
    };
    for (const char* names : {"columns", "features"})
        for (py::handle name : transformer.attr(names)) take(name);
    for (const char* companion : {"missing_value_col", "_missing_value_col"})
        if (py::hasattr(transformer, companion)) take(transformer.attr(companion));
    return entries;
}

py::dict warpset_call(py::object self, py::object inputs, py::args, py::kwargs) {
    qm::require_dict(inputs, "inputs");
    py::dict working = py::reinterpret_borrow<py::dict>(inputs);
    py::list transformers = warpset_transformers(self);
    // The quantile transformers of a wide table run as a few whole-table operations rather than
    // a few dozen operations per column each.
    QuantileBatches plan = quantile_batches(transformers);
    py::object call_together = qm::used("call_together");
    for (size_t i = 0; i < transformers.size(); ++i) {
        if (plan.batch_at[i] >= 0)
            qm::tensors::update(working, call_together(plan.batches[plan.batch_at[i]], working));
        else if (!plan.in_batch[i])
            qm::tensors::update(working, transformers[i](entries_for(transformers[i], working)));
    }
    py::dict out;
    for (py::handle transformer : transformers)
        for (py::handle name : transformer.attr("features")) {
            if (!working.contains(name)) qm::raise_key_error(name);
            out[name] = working[name];
        }
    return out;
}

py::dict warpset_get_config(py::object self) {
    py::dict config;
    config["__class__"] = py::str("Warpset");
    config["columns"] = py::list(warpset_columns(self));
    config["features"] = py::list(warpset_features(self));
    py::dict transformers;
    for (py::handle transformer : self.attr("_transformers"))
        transformers[transformer.attr("name")] = transformer.attr("get_config")();
    config["transformers"] = transformers;
    return config;
}

py::object warpset_from_dict(py::object cls, py::object d, py::object inverse) {
    qm::require_dict(d, "d");
    qm::used("assert_dict_is_config_for_class")(d, cls);
    py::object Transformer = qm::used("Transformer");
    py::dict registry = qm::used("get_registry")(Transformer);
    py::list transformers;
    for (py::handle config : py::dict(d["transformers"]).attr("values")()) {
        py::object class_name = config[py::str("__class__")];
        if (!registry.contains(class_name)) qm::raise_key_error(class_name);
        transformers.append(registry[class_name].attr("from_dict")(config, inverse));
    }
    return Warpset.obj()(transformers);
}

py::object warpset_from_profileset(py::object /*cls*/, py::object profileset, py::object inverse,
                                   py::object quantile_distribution, py::object genrules) {
    qm::require_str(quantile_distribution, "quantile_distribution");
    py::object Warpmint = qm::used("Warpmint");
    py::object Idlewarp = qm::used("Idlewarp");
    py::object rules = genrules.is_none() ? py::object(py::dict()) : genrules;
    py::list transformers;
    for (py::handle meta : profileset.attr("metas")) {
        py::object name = meta.attr("name");
        if (rules.contains(name)) {
            py::object tallygen = qm::used("Tallygen");
            if (py::object(rules[name][py::str("model_type")]).is(tallygen)) {
                transformers.append(Idlewarp.attr("from_meta")(meta));
                continue;
            }
        }
        for (py::handle t : Warpmint("quantile_distribution"_a = quantile_distribution)
                                .attr("get_transformer")(meta, inverse))
            transformers.append(t);
        py::object gap = meta.attr("gapprofile");
        if (!gap.is_none())
            for (py::handle t : Warpmint("quantile_distribution"_a = quantile_distribution)
                                    .attr("get_transformer")(gap, inverse))
                transformers.append(t);
    }
    return Warpset.obj()(transformers);
}

// Shipped to Spark workers: a collection travels as its transformers, each of which travels as
// its configuration and direction.
py::tuple warpset_reduce(py::object self) {
    return py::make_tuple(Warpset.obj(), py::make_tuple(warpset_transformers(self)));
}

}  // namespace

PYBIND11_MODULE(warpset, m) {
    uses.fill(m);
    m.doc() = "The transformer collection of a table.";
    py::object Layer = qm::tensors::keras().attr("layers").attr("Layer");
    qm::ClassDef warpset(m, "Warpset", py::make_tuple(Layer));
    warpset
        .doc("Runs the transformers of a table in order on one dictionary of tensors and returns "
             "the features of all of them.\n\n"
             "Args:\n    transformers: the transformers, in the order they run.")
        .def("__init__", "self, transformers", py::cpp_function(&warpset_init))
        .def("transformers", "self", py::cpp_function(&warpset_transformers), qm::Kind::property)
        .def("columns", "self", py::cpp_function(&warpset_columns), qm::Kind::property)
        .def("features", "self", py::cpp_function(&warpset_features), qm::Kind::property)
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&warpset_call))
        .def("get_config", "self", py::cpp_function(&warpset_get_config))
        .def("from_dict", "cls, d, inverse", py::cpp_function(&warpset_from_dict),
             qm::Kind::classmethod)
        .def("from_profileset",
             "cls, profileset, inverse=False, quantile_distribution='normal', genrules=None",
             py::cpp_function(&warpset_from_profileset), qm::Kind::classmethod)
        .def("__reduce__", "self", py::cpp_function(&warpset_reduce));
    warpset.create(Warpset);
}
