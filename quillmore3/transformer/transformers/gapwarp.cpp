// quillmore3.transformer.transformers.gapwarp: fills the missing rows of a numeric column's
// score with draws from the distribution the scores follow, so the model sees ordinary-looking
// values where the table had holes. The inverse step hands everything on.
#include "quillmore3/glue.hpp"
#include "quillmore3/transformer_parts.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.meta", {"Gapprofile"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

using qm::tensors::tf;

qm::ClassRef Gapwarp;

// Unlike Flagwarp, this class requires a companion name, because the companion's codes are what
// tells it which rows to fill.
void gapwarp_init(py::object self, py::object col, py::object missing_value_col, py::object dtype,
                  py::object inverse, py::object sub_transformers, py::object sampling_distribution) {
    qm::require_str(col, "col");
    qm::require_str(missing_value_col, "missing_value_col");
    // The layer name is formed from `columns`, which reads the companion name.
    self.attr("_sampling_distribution") = sampling_distribution;
    self.attr("_missing_value_col") = missing_value_col;
    // The same name is held twice: the base class stores it as `_col`, which both_names and the
    // configuration read, while gapwarp_call reads `col`. A change to one must be made to the
    // other.
    self.attr("col") = col;
    Gapwarp.super(self).attr("__init__")("col"_a = col, "dtype"_a = dtype, "inverse"_a = inverse,
                                         "sub_transformers"_a = sub_transformers);
}

py::object gapwarp_sampling_distribution(py::object self) { return self.attr("_sampling_distribution"); }
py::object gapwarp_missing_value_col(py::object self) { return self.attr("_missing_value_col"); }

// Serves as both `columns` and `features`, so the layer is named after the pair in either
// direction. The base constructor calls it after setting `_col`, but the companion name must
// already be there.
py::list both_names(py::object self) {
    py::list names;
    names.append(self.attr("_col"));
    names.append(self.attr("_missing_value_col"));
    return names;
}

// Encoding replaces the column's entry in the caller's dictionary and leaves the companion's codes
// in place for later steps. Rows that are not missing keep their values exactly.
py::object gapwarp_call(py::object self, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    if (py::bool_(self.attr("inverse"))) return xs;
    py::module_ t = tf();
    py::object col = self.attr("col");
    py::object data = xs[col];
    py::object codes = xs[self.attr("_missing_value_col")];
    // With a condition alone, `where` returns one index row per hit. Codes [0, 1, 0, 2] give [[1],
    // [3]], and taking column 0 leaves the row numbers [1, 3].
    py::object rows = t.attr("where")(t.attr("greater")(codes, 0))[py::make_tuple(
        py::slice(py::none(), py::none(), py::none()), py::int_(0))];
    // Gathered only for its shape, which gives the draws the same trailing dimensions as the data:
    // two missing rows of an (n, 1) score need draws of shape (2, 1). The shape is read at run
    // time because the number of missing rows differs between batches.
    py::object missing_values = t.attr("gather")(data, rows);
    // New draws are made on each call, so encoding the same batch twice normally gives different
    // values in the missing rows.
    py::object draws = self.attr("_sampling_distribution").attr("sample")(
        "sample_shape"_a = t.attr("shape")(missing_values));
    // The scatter below needs updates of the data's own dtype, and the distribution may sample in
    // another, such as float32 for a float64 score.
    draws = qm::tensors::cast(draws, data.attr("dtype"));
    // The scatter wants one index vector per update, so [1, 3] becomes [[1], [3]] again. For [0.3,
    // 0.0, -1.2, 0.0] positions 1 and 3 take the draws and the rest stays. Without missing rows
    // there is nothing to scatter and the data passes through.
    xs[col] = t.attr("tensor_scatter_nd_update")(data, t.attr("expand_dims")(rows, "axis"_a = 1), draws);
    return xs;
}

py::dict gapwarp_get_config(py::object self) {
    py::dict config = Gapwarp.super(self).attr("get_config")();
    config["missing_value_col"] = self.attr("_missing_value_col");
    // Holds the distribution object itself, not its parameters, so whatever stores or ships the
    // configuration must be able to handle such an object.
    config["sampling_distribution"] = self.attr("_sampling_distribution");
    return config;
}

py::object gapwarp_from_meta(py::object cls, py::object meta, py::object inverse,
                             py::object sampling_distribution) {
    py::object name = meta.attr("name");
    py::object dtype = qm::transformer_parts::column_dtype(meta);
    // The companion's name comes from this profile. A column without a valid one raises an
    // AttributeError that names the column, so callers should ask for this transformer only where
    // a Gapprofile exists.
    py::object gap = meta.attr("gapprofile");
    if (gap.is_none() || !py::isinstance(gap, qm::used("Gapprofile")))
        qm::raise(PyExc_AttributeError,
                  "No valid missing value meta found for column " + py::str(name).cast<std::string>());
    return cls("col"_a = name, "missing_value_col"_a = gap.attr("name"), "inverse"_a = inverse,
               "dtype"_a = dtype, "sampling_distribution"_a = sampling_distribution);
}

py::object gapwarp_from_dict(py::object cls, py::object d, py::object inverse) {
    qm::require_dict(d, "d");
    // The class check comes before any nested transformer is rebuilt, so a configuration of
    // another class is turned down early.
    qm::used("assert_dict_is_config_for_class")(d, cls);
    py::object subs = cls.attr("_get_sub_transformers")("d"_a = d["sub_transformers"], "inverse"_a = inverse);
    return Gapwarp.obj()("col"_a = d["col"], "missing_value_col"_a = d["missing_value_col"],
                   "inverse"_a = inverse, "dtype"_a = d["dtype"], "sub_transformers"_a = subs,
                   "sampling_distribution"_a = d["sampling_distribution"]);
}

}  // namespace

PYBIND11_MODULE(gapwarp, m) {
    uses.fill(m);
    m.doc() = "Missing-value transformer of numeric columns.";
    py::object Transformer = qm::used("Transformer");
    // The distributions must be module attributes before the class is defined, because the
    // signatures of the constructor and of from_meta name them as default values. They are made
    // once at import, and layers that use a default share the object.
    py::object tfd = py::module_::import("tensorflow_probability").attr("distributions");
    m.attr("tfd") = tfd;
    // The two standard normals that the defaults of the constructor and of from_meta share.
    m.attr("_constructor_sampling_distribution") = tfd.attr("Normal")("loc"_a = 0, "scale"_a = 1);
    m.attr("_from_meta_sampling_distribution") = tfd.attr("Normal")("loc"_a = 0.0, "scale"_a = 1.0);

    qm::ClassDef gapwarp(m, "Gapwarp", py::make_tuple(Transformer));
    gapwarp
        .doc("Replaces the encoded values of a numeric column's missing rows with draws from a "
             "distribution (forward); hands the dictionary on unchanged (inverse).\n\n"
             "Args:\n    col: the column name.\n"
             "    missing_value_col: the name of the column's missing-value companion.\n"
             "    dtype: the column's TensorFlow dtype.\n    inverse: False encodes, True decodes.\n"
             "    sampling_distribution: the distribution the draws come from.")
        .def("__init__",
             "self, col, missing_value_col, dtype, inverse=False, sub_transformers=None, "
             "sampling_distribution=_constructor_sampling_distribution",
             py::cpp_function(&gapwarp_init))
        .def("sampling_distribution", "self", py::cpp_function(&gapwarp_sampling_distribution),
             qm::Kind::property)
        .def("missing_value_col", "self", py::cpp_function(&gapwarp_missing_value_col),
             qm::Kind::property)
        .def("columns", "self", py::cpp_function(&both_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&both_names), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&gapwarp_call))
        .def("get_config", "self", py::cpp_function(&gapwarp_get_config))
        .def("from_meta", "cls, meta, inverse, sampling_distribution=_from_meta_sampling_distribution",
             py::cpp_function(&gapwarp_from_meta), qm::Kind::classmethod)
        .def("from_dict", "cls, d, inverse=False", py::cpp_function(&gapwarp_from_dict),
             qm::Kind::classmethod);
    // Fills the ClassRef through which gapwarp_from_dict builds its result and the super calls
    // find their class.
    gapwarp.create(Gapwarp);
}
