// quillmore3.transformer.transformer: the base of every column transformer. It owns what all
// transformers share: names, dtypes, configuration, rebuilding of nested transformers, pickling.
#include "quillmore3/glue.hpp"
#include "quillmore3/names.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    // Features leave in the engine's dtype; the engine, a layer above, is read on first use.
    qm::Use("quillmore3.layer.engines.latentcore", {"DEFAULT_TF_DTYPE"}).on_first_use(),
    {"quillmore3.meta.meta", {"Meta"}},
    {"quillmore3.utils", {"get_registry"}},
};

// Filled in by transformer.create at the end of module setup. The super calls and the registry
// lookup in this file go through it, so they work only once the class exists.
qm::ClassRef Transformer;

// Each name goes through layer_safe_name before joining, so the result can be part of a Keras
// layer name. The separator is added in front of each name but the first; an empty sequence gives
// an empty string.
std::string join_names(py::handle names) {
    std::string joined;
    bool first = true;
    for (py::handle name : names) {
        if (!first) joined += "_";
        joined += qm::layer_safe_name(py::str(name));
        first = false;
    }
    return joined;
}

// The attributes are set before the Keras constructor runs because the layer name depends on them:
// `columns` and `features` belong to the subclass and may read `_col` or fields the subclass set
// beforehand. A subclass whose name properties need more than `_col` must therefore set those
// fields before calling this.
void transformer_init(py::object self, py::object col, py::object inverse, py::object dtype,
                      py::object sub_transformers) {
    qm::require_str(col, "col");
    self.attr("_col") = col;
    self.attr("inverse") = inverse;
    self.attr("_engine_dtype") = qm::used("DEFAULT_TF_DTYPE");
    // None and an empty sequence both become a new list, so instances do not share a default. A
    // non-empty argument is stored as the same object, not as a copy.
    self.attr("_sub_transformers") =
        py::bool_(sub_transformers) ? sub_transformers : py::object(py::list());
    // The name is formed before the Keras layer exists, from the subclass's names.
    py::object direction = self.attr("inverse");
    // A layer is named after what it reads: the features when decoding, the columns when encoding.
    // With columns "a" and "b", a forward Gapwarp is called "Gapwarp_a_b", provided
    // layer_safe_name leaves the names as they are.
    py::object names = py::bool_(direction) ? self.attr("features") : self.attr("columns");
    std::string name = qm::type_name(self) + "_" + join_names(names);
    // Tested after the name is formed so that the message can say which layer lacks its dtype.
    if (dtype.is_none())
        qm::raise_type_error("None supplied for argument dtype for Transformer '" + name +
                             "'. A tf.dtypes.DType must be supplied, e.g. tf.float64.");
    // No input casting: each transformer converts what it reads itself, so float64 columns
    // (timestamps above all) keep their precision whatever dtype a neighbour layer has.
    Transformer.super(self).attr("__init__")("dtype"_a = dtype, "name"_a = name,
                                             "trainable"_a = false, "autocast"_a = false);
}

py::object transformer_sub_transformers(py::object self) { return self.attr("_sub_transformers"); }

// The direction is left out on purpose of use: from_dict takes it as an argument, so one
// configuration can build both the encoder and the decoder. `__class__` is the key by which
// _get_sub_transformers finds the class again, so renaming a subclass breaks configurations
// already written.
py::dict transformer_get_config(py::object self) {
    py::dict config = Transformer.super(self).attr("get_config")();
    config["__class__"] = py::str(qm::type_name(self));
    config["col"] = self.attr("_col");
    config["dtype"] = self.attr("dtype");
    py::dict subs;
    // Keyed by layer name in running order, and the dictionary keeps that order for the rebuild.
    // Two nested transformers with the same name would share one key, and the later would replace
    // the earlier.
    for (py::handle sub : self.attr("_sub_transformers")) subs[sub.attr("name")] = sub.attr("get_config")();
    config["sub_transformers"] = subs;
    return config;
}

// Reverses the nesting done by get_config. Only the values of `d` matter, taken in insertion
// order; the keys are ignored. Each nested transformer gets the direction of its parent, and an
// empty dictionary gives an empty list.
py::list transformer_get_sub_transformers(py::object d, py::object inverse) {
    qm::require_dict(d, "d");
    py::dict registry = qm::used("get_registry")(Transformer.obj());
    py::list rebuilt;
    for (auto item : py::reinterpret_borrow<py::dict>(d)) {
        py::object config = py::reinterpret_borrow<py::object>(item.second);
        py::object class_name = config[py::str("__class__")];
        // An unknown class name stops the rebuild with a KeyError that carries the name, so no
        // shortened list is returned.
        if (!registry.contains(class_name)) qm::raise_key_error(class_name);
        rebuilt.append(registry[class_name].attr("from_dict")(config, inverse));
    }
    return rebuilt;
}

// Keras layers do not pickle on their own; a transformer travels as its configuration and
// direction, and is rebuilt by its class (the forward collection is shipped to Spark workers).
py::tuple transformer_reduce(py::object self) {
    // Pickle stores a function by module and name, so the callable has to be the attribute that
    // module setup registers. The direction travels beside the configuration because get_config
    // does not hold it.
    py::object rebuild = qm::this_module().attr("rebuild_transformer");
    return py::make_tuple(
        rebuild, py::make_tuple(py::type::handle_of(self), self.attr("get_config")(),
                                py::bool_(self.attr("inverse"))));
}

// The class arrives as an argument, so one function serves every subclass: the work is done by
// that class's own from_dict.
py::object rebuild_transformer(py::object cls, py::object config, py::object inverse) {
    return cls.attr("from_dict")(config, inverse);
}

}  // namespace

PYBIND11_MODULE(transformer, m) {
    // Must come first: the `Meta` attribute below is read through qm::used.
    uses.fill(m);
    m.doc() = "The base class of column transformers.";
    py::object typing = py::module_::import("typing");
    // The bound is given as a string, a forward reference, because the class is created only
    // further down.
    m.attr("TransformerT") = typing.attr("TypeVar")("TransformerT", "bound"_a = "Transformer");
    m.attr("Meta") = qm::used("Meta");
    m.attr("MetaT") = typing.attr("TypeVar")("MetaT", "bound"_a = m.attr("Meta"));

    py::object preprocessing_layer =
        qm::tensors::keras().attr("layers").attr("experimental").attr("preprocessing").attr(
            "PreprocessingLayer");
    // The Generic base is what lets subclasses write Transformer[SomeMeta] in their list of bases.
    qm::ClassDef transformer(
        m, "Transformer",
        py::make_tuple(qm::import_from("abc", "ABC"), preprocessing_layer,
                       typing.attr("Generic")[m.attr("MetaT")]));
    transformer
        .doc("Non-trainable layer that encodes one column into model features (forward) or decodes "
             "features back into the column (inverse).\n\n"
             "Args:\n    col: the column name.\n    inverse: False encodes, True decodes.\n"
             "    dtype: the TensorFlow dtype of the column's raw values.\n"
             "    sub_transformers: transformers a subclass runs after its own step.")
        .def("__init__", "self, col, inverse, dtype, sub_transformers=None",
             py::cpp_function(&transformer_init))
        .def_abstract("columns", "self", qm::Kind::property)
        .def_abstract("features", "self", qm::Kind::property)
        .def("sub_transformers", "self", py::cpp_function(&transformer_sub_transformers),
             qm::Kind::property)
        .def_abstract("call", "self, xs, *args, **kwargs")
        .def("get_config", "self", py::cpp_function(&transformer_get_config))
        .def("_get_sub_transformers", "d, inverse",
             py::cpp_function(&transformer_get_sub_transformers), qm::Kind::staticmethod)
        .def_abstract("from_dict", "cls, d, inverse", qm::Kind::classmethod)
        .def_abstract("from_meta", "cls, meta, inverse", qm::Kind::classmethod)
        .def("__reduce__", "self", py::cpp_function(&transformer_reduce));
    transformer.create(Transformer);

    // transformer_reduce looks this function up by this exact name, and pickles refer to it by the
    // same name.
    qm::def_function(m, "rebuild_transformer", "cls, config, inverse",
                     py::cpp_function(&rebuild_transformer));
}
