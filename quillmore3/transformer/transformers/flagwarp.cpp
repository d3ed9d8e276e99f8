// quillmore3.transformer.transformers.flagwarp: boolean columns as one-hots of width 3
// (missing, False, True), and sampled ids back into booleans.
#include "quillmore3/glue.hpp"
#include "quillmore3/transformer_parts.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.meta", {"Flagprofile"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

using qm::tensors::tf;

qm::ClassRef Flagwarp;

// The companion name is optional: None means that the column has no missing rows to mark. Its type
// is checked before the base constructor runs, so a wrong argument fails before the Keras layer is
// set up.
void flagwarp_init(py::object self, py::object col, py::object inverse, py::object dtype,
                   py::object sub_transformers, py::object missing_value_col) {
    qm::require_type_or_none(missing_value_col, qm::str_type(), "missing_value_col");
    Flagwarp.super(self).attr("__init__")("col"_a = col, "dtype"_a = dtype, "inverse"_a = inverse,
                                          "sub_transformers"_a = sub_transformers);
    self.attr("missing_value_col") = missing_value_col;
}


// Encoding turns False into [0, 1, 0], True into [0, 0, 1] and a missing row into [1, 0, 0].
// Decoding expects ids, not one-hots, under the column's name. Both directions replace that entry
// in the caller's dictionary and return the same dictionary.
py::object flagwarp_call(py::object self, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    py::module_ t = tf();
    py::object col = self.attr("_col");
    if (py::bool_(self.attr("inverse"))) {
        py::object ids = xs[col];
        // Undoes the shift made when encoding: id 1 becomes 0 and so False, id 2 becomes 1 and so
        // True.
        xs[col] = qm::tensors::cast(ids - py::int_(1), t.attr("bool"));
        return xs;
    }
    // Shifting by one frees id 0 for missing rows: False becomes 1 and True becomes 2.
    py::object ids = qm::tensors::cast(xs[col], t.attr("int32")) + py::int_(1);
    py::object companion = self.attr("missing_value_col");
    // A companion code above 0 marks a missing row, and its id becomes 0 whatever the column holds
    // there. With ids [1, 2, 1] and codes [0, 0, 1] the result is [1, 2, 0]. The companion must be
    // in the dictionary when its name is set; without a name, position 0 of the one-hot stays
    // unused.
    if (py::bool_(companion))
        ids = t.attr("where")(t.attr("greater")(xs[companion], 0), t.attr("zeros_like")(ids), ids);
    // Ids of shape (n) become (n, 3), in float32, the default of one_hot. The depth is fixed, so
    // the width is 3 even in a batch without missing rows.
    xs[col] = t.attr("one_hot")(ids, "depth"_a = 3, "axis"_a = 1);
    return xs;
}

py::object flagwarp_from_dict(py::object cls, py::object d, py::object inverse) {
    // Nested transformers are rebuilt in the requested direction before the layer that holds them
    // is made.
    py::object subs = qm::transformer_parts::checked_sub_transformers(cls, d, inverse);
    return cls("col"_a = d["col"], "dtype"_a = d["dtype"], "inverse"_a = inverse,
               "sub_transformers"_a = subs, "missing_value_col"_a = d["missing_value_col"]);
}

py::dict flagwarp_get_config(py::object self) {
    py::dict config = Flagwarp.super(self).attr("get_config")();
    // Written even when it is None, since flagwarp_from_dict reads the key without a default. If
    // the name were lost, a rebuilt encoder would give missing rows the one-hot of whatever value
    // stands in the column.
    config["missing_value_col"] = self.attr("missing_value_col");
    return config;
}

// Both directions receive the companion name, though only encoding reads it.
py::object flagwarp_from_meta(py::object cls, py::object meta, py::object inverse) {
    return cls("col"_a = meta.attr("name"), "dtype"_a = qm::transformer_parts::column_dtype(meta),
               "inverse"_a = inverse,
               "missing_value_col"_a = qm::companion_name(meta));
}

}  // namespace

PYBIND11_MODULE(flagwarp, m) {
    uses.fill(m);
    m.doc() = "Boolean transformer.";
    py::object Transformer = qm::used("Transformer");
    // The meta type parameter documents which metas the class accepts.
    py::object Flagprofile = qm::used("Flagprofile");
    qm::ClassDef flagwarp(m, "Flagwarp", py::make_tuple(Transformer[Flagprofile]));
    flagwarp
        .doc("Pre-processing layer that transforms boolean inputs into floating-point numbers: a "
             "one-hot of width 3 (missing, False, True).\n\n"
             "Args:\n    col: the column name.\n    inverse: False encodes, True decodes.\n"
             "    dtype: the column's TensorFlow dtype.\n"
             "    missing_value_col: the name of the column's missing-value companion, if any.")
        .def("__init__", "self, col, inverse, dtype, sub_transformers=None, missing_value_col=None",
             py::cpp_function(&flagwarp_init))
        .def("columns", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&flagwarp_call))
        .def("from_dict", "cls, d, inverse", py::cpp_function(&flagwarp_from_dict),
             qm::Kind::classmethod)
        .def("get_config", "self", py::cpp_function(&flagwarp_get_config))
        .def("from_meta", "cls, meta, inverse", py::cpp_function(&flagwarp_from_meta),
             qm::Kind::classmethod);
    // After this the super calls in the constructor and in get_config can find their class.
    flagwarp.create(Flagwarp);
}
