// quillmore3.transformer.transformers.fixedwarp: constant columns carry no information, so the
// forward step emits a placeholder and the inverse step writes the constant back.
#include "quillmore3/glue.hpp"
#include "quillmore3/transformer_parts.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

using qm::tensors::tf;

qm::ClassRef Fixedwarp;

// The base constructor runs first and needs neither of the two fields set after it. The constant
// is kept as the Python value it came as; constant_tensor turns it into a tensor only when
// decoding.
void fixedwarp_init(py::object self, py::object col, py::object inverse, py::object dtype,
                    py::object constant, py::object sub_transformers) {
    Fixedwarp.super(self).attr("__init__")("col"_a = col, "inverse"_a = inverse, "dtype"_a = dtype,
                                           "sub_transformers"_a = sub_transformers);
    // The value the forward step writes for each row. It is the same in every instance and so is
    // not part of the configuration.
    self.attr("default_value") = py::float_(0.0);
    self.attr("constant") = constant;
}


// The constant as a scalar tensor. TensorFlow infers float32 for every Python float and int32
// for small Python ints; a number of the column's own kind takes the column's dtype instead,
// so a float64 or int64 constant comes back exactly.
py::object constant_tensor(py::object self) {
    py::module_ t = tf();
    py::object constant = self.attr("constant");
    // Built once without a dtype just to learn which kind TensorFlow sees in the value.
    py::object value = t.attr("constant")(constant);
    py::object inferred = value.attr("dtype");
    py::object layer = qm::tensors::as_dtype(self.attr("dtype"));
    // Text and booleans are neither floating nor integer here, so they keep the inferred dtype. So
    // does a number whose kind differs from the column's.
    bool same_kind = (inferred.attr("is_floating").cast<bool>() && layer.attr("is_floating").cast<bool>()) ||
                     (inferred.attr("is_integer").cast<bool>() && layer.attr("is_integer").cast<bool>());
    // Built again from the Python value instead of cast from the first tensor. For 0.1 in a
    // float64 column the first tensor is float32, and casting it up would keep the rounding, about
    // 0.1000000015. An integer 3 in an int64 column is inferred as int32 and takes int64 here.
    if (same_kind && !inferred.equal(layer)) value = t.attr("constant")(constant, "dtype"_a = layer);
    return value;
}

// Changes and returns the caller's dictionary in both directions, touching only this column's
// entry.
py::object fixedwarp_call(py::object self, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    py::module_ t = tf();
    py::dict entries = py::reinterpret_borrow<py::dict>(xs);
    py::object col = self.attr("_col");
    if (!py::bool_(self.attr("inverse"))) {
        // Only the row count of the input is used. A text column therefore also leaves as float32
        // zeros: three rows give [0.0, 0.0, 0.0].
        py::object n = qm::tensors::num_rows(entries[col]);
        xs[col] = t.attr("fill")(py::make_tuple(n),
                                 t.attr("constant")(self.attr("default_value"), "dtype"_a = t.attr("float32")));
        return xs;
    }
    // Decoding does not need the column itself in the dictionary, but it needs some entry to tell
    // how many rows to produce. An empty dictionary cannot, so it raises an IndexError.
    if (py::len(entries) == 0) qm::raise(PyExc_IndexError, "list index out of range");
    // Which entry comes first does not matter as long as all have the same number of rows. If it
    // has 500, the constant is repeated 500 times.
    py::object first = py::list(entries.attr("values")())[py::int_(0)];
    xs[col] = t.attr("fill")(py::make_tuple(qm::tensors::num_rows(first)), constant_tensor(self));
    return xs;
}

py::dict fixedwarp_get_config(py::object self) {
    py::dict config = Fixedwarp.super(self).attr("get_config")();
    // The decoder rebuilt by fixedwarp_from_dict has no other source for the value, and a
    // configuration without this key fails there.
    config["constant"] = self.attr("constant");
    return config;
}

py::object fixedwarp_from_dict(py::object cls, py::object d, py::object inverse) {
    py::object subs = qm::transformer_parts::checked_sub_transformers(cls, d, inverse);
    return cls("col"_a = d["col"], "dtype"_a = d["dtype"], "inverse"_a = inverse,
               "constant"_a = d["constant"], "sub_transformers"_a = subs);
}

py::object fixedwarp_from_meta(py::object cls, py::object meta, py::object inverse) {
    py::object dtype = qm::transformer_parts::column_dtype(meta);
    qm::transformer_parts::require_text_categories(meta, dtype);
    // A constant column has one category, and the first entry is taken as the constant. No nested
    // transformers are passed, so the base class stores an empty list.
    return cls("col"_a = meta.attr("name"), "dtype"_a = dtype, "inverse"_a = inverse,
               "constant"_a = meta.attr("categories")[py::int_(0)]);
}

}  // namespace

// `columns` and `features` are served by the same function, so the encoder and the decoder of one
// column form the same layer name.
PYBIND11_MODULE(fixedwarp, m) {
    uses.fill(m);
    m.doc() = "Constant transformer.";
    py::object Transformer = qm::used("Transformer");
    qm::ClassDef fixedwarp(m, "Fixedwarp", py::make_tuple(Transformer));
    fixedwarp
        .doc("Imputes a placeholder value on the forward pass and the column's constant on the "
             "inverse.\n\n"
             "Args:\n    col: the column name.\n    inverse: False encodes, True decodes.\n"
             "    dtype: the layer dtype; any TensorFlow dtype.\n"
             "    constant: the value appearing in the column, of any dtype.")
        .def("__init__", "self, col, inverse, dtype, constant, sub_transformers=None",
             py::cpp_function(&fixedwarp_init))
        .def("columns", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&fixedwarp_call))
        .def("get_config", "self", py::cpp_function(&fixedwarp_get_config))
        .def("from_dict", "cls, d, inverse=False", py::cpp_function(&fixedwarp_from_dict),
             qm::Kind::classmethod)
        .def("from_meta", "cls, meta, inverse", py::cpp_function(&fixedwarp_from_meta),
             qm::Kind::classmethod);
    fixedwarp.create(Fixedwarp);
}
