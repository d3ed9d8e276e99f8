// quillmore3.transformer.transformers.labelwarp: columns with a known, finite set of values
// (categorical columns, missing-value companions, calendar parts) as one-hots of their ids, and
// sampled ids back into values, through one static hash table per instance.
#include "quillmore3/glue.hpp"
#include "quillmore3/transformer_parts.hpp"
#include "quillmore3/tensors.hpp"

namespace {

// Turns a column's values into one-hot rows and integer ids back into values, with the direction
// fixed per instance at construction. The constructor only stores the settings; build must run
// before the first call, since it makes the lookup table that the call reads. The position of a
// value in the category list decides its id, so an encoder and its decoder must hold the same list
// in the same order. The two directions are not mirror images: encoding ends in one-hots, while
// decoding starts from ids.
const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
};

using qm::tensors::tf;

qm::ClassRef Labelwarp;

void labelwarp_init(py::object self, py::object col, py::object inverse, py::object categories,
                    py::object dtype, py::object missing_value_col) {
    qm::require_type_or_none(missing_value_col, qm::str_type(), "missing_value_col");
    Labelwarp.super(self).attr("__init__")("col"_a = col, "dtype"_a = dtype, "inverse"_a = inverse);
    self.attr("categories") = qm::tensors::new_list(categories);
    self.attr("missing_value_col") = missing_value_col;
    // None marks an instance that has not been built; the call tests for it before touching the
    // table.
    self.attr("table") = py::none();
}

// The categories as the tables hold them: TensorFlow's standard conversion, except that the
// integer categories of an int64 column are held as int64 (the conversion makes int32 of small
// integers, which an int64 column could not be looked up against nor decoded into).
py::object labelwarp_categories_tensor(py::object self) {
    py::module_ t = tf();
    py::object categories = t.attr("convert_to_tensor")(qm::tensors::new_list(self.attr("categories")));
    py::object layer = qm::tensors::as_dtype(self.attr("dtype"));
    if (layer.equal(t.attr("int64")) && py::object(categories.attr("dtype")).equal(t.attr("int32")))
        categories = qm::tensors::cast(categories, layer);
    return categories;
}

// Pairs each category with its id and freezes the pairs in a table for this instance's direction.
// The categories must be unique: when encoding, a repeat would give one key two different ids,
// which the table's initializer rejects.
void labelwarp_build(py::object self, py::object /*input_shape*/) {
    py::module_ t = tf();
    py::object categories = labelwarp_categories_tensor(self);
    // Ids start at 1 because 0 is kept for missing cells: three categories give range(1, 4), that
    // is 1, 2, 3.
    py::object ids = t.attr("range")(1, t.attr("size")(categories) + py::int_(1), "dtype"_a = t.attr("int32"));
    py::object defaults = self.attr("_default_values_per_dtype");
    py::object lookup = t.attr("lookup");
    py::object table;
    if (!py::bool_(self.attr("inverse"))) {
        table = lookup.attr("StaticHashTable")(
            lookup.attr("KeyValueTensorInitializer")(categories, ids),
            "default_value"_a = defaults[ids.attr("dtype")], "name"_a = "categorical_lookup");
    } else {
        // TensorFlow has no int32 -> int64 table; int64 categories are looked up by int64 ids.
        if (py::object(categories.attr("dtype")).equal(t.attr("int64")))
            ids = qm::tensors::cast(ids, t.attr("int64"));
        // Id 0 is not a key here, so a missing cell decodes to the default, as does an id past the
        // last category. The default is picked by the categories' dtype, which must therefore be
        // one of those registered in the module body.
        table = lookup.attr("StaticHashTable")(
            lookup.attr("KeyValueTensorInitializer")(ids, categories),
            "default_value"_a = defaults[categories.attr("dtype")],
            "name"_a = "inverse_categorical_lookup");
    }
    // The table is a snapshot, while the one-hot depth is read from the category list at each
    // call, so the list must not change after this point.
    self.attr("table") = table;
}


// Replaces the column's entry inside the caller's own dictionary and returns that same dictionary;
// other entries stay as they were. A caller that still needs the raw values has to keep them
// elsewhere.
py::object labelwarp_call(py::object self, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    qm::check_assertion_lazy(!self.attr("table").is_none(), [&] {
        return qm::format("{} object is being called but has not yet been fit.",
                          py::type::handle_of(self));
    });
    py::module_ t = tf();
    py::object col = self.attr("_col");
    py::object table = self.attr("table");
    if (py::bool_(self.attr("inverse"))) {
        py::object ids = xs[col];
        py::object key_dtype = table.attr("key_dtype");
        // A table accepts only keys of its own dtype, and sampled ids may come as int32 or int64
        // whatever the table was built with. Ids that are not integers are passed on uncast.
        if (qm::tensors::is_integer_dtype(ids.attr("dtype")) && !py::object(ids.attr("dtype")).equal(key_dtype))
            ids = qm::tensors::cast(ids, key_dtype);
        xs[col] = table.attr("lookup")(ids);
        return xs;
    }
    // A value outside the categories gets -1 here, which one_hot turns into a row of zeros,
    // distinct from the missing row with its 1 at position 0.
    py::object ids = table.attr("lookup")(xs[col]);
    py::object companion = self.attr("missing_value_col");
    if (py::bool_(companion)) {
        // A positive code marks a missing cell, whatever replacement value the cell holds.
        py::object missing = t.attr("greater")(xs[companion], 0);
        // Must follow the lookup, so that it overrides the id of the replacement value. With
        // categories a, b, values b, b, z and companion codes 0, 1, 0, the ids 2, 2, -1 become 2,
        // 0, -1.
        ids = t.attr("where")(missing, t.attr("zeros_like")(ids), ids);
    }
    // The extra position is for id 0. Two categories give depth 3, so ids 2, 0, -1 become 001, 100
    // and 000; axis 1 puts the depth right after the rows.
    xs[col] = t.attr("one_hot")(ids, py::len(self.attr("categories")) + 1, "axis"_a = 1);
    return xs;
}

// The table is left out of the configuration: a restored instance makes its own from the
// categories in build.
py::dict labelwarp_get_config(py::object self) {
    py::dict config = Labelwarp.super(self).attr("get_config")();
    config["categories"] = qm::tensors::new_list(self.attr("categories"));
    config["missing_value_col"] = self.attr("missing_value_col");
    return config;
}

// The direction comes from the argument and not from d, so one stored configuration can yield both
// the encoder and the decoder. The four keys read here must be present, even when
// missing_value_col is None.
py::object labelwarp_from_dict(py::object cls, py::object d, py::object inverse) {
    qm::require_dict(d, "d");
    return cls("col"_a = d["col"], "dtype"_a = d["dtype"], "categories"_a = d["categories"],
               "inverse"_a = inverse, "missing_value_col"_a = d["missing_value_col"]);
}

py::object labelwarp_from_meta(py::object cls, py::object meta, py::object inverse) {
    py::object dtype = qm::transformer_parts::column_dtype(meta);
    // Runs before construction, so categories it rejects never reach an instance.
    qm::transformer_parts::require_text_categories(meta, dtype);
    return cls("col"_a = meta.attr("name"),
               "missing_value_col"_a = qm::companion_name(meta),
               "categories"_a = meta.attr("categories"), "dtype"_a = dtype,
               "inverse"_a = inverse);
}

}  // namespace

PYBIND11_MODULE(labelwarp, m) {
    uses.fill(m);
    m.doc() = "Categorical transformer.";
    py::object Transformer = qm::used("Transformer");
    py::module_ t = tf();

    // What a lookup returns for a key it does not hold.
    py::dict defaults;
    defaults[t.attr("string")] = py::str("\xEF\xBF\xBD");  // U+FFFD
    // No category has the id -1, so an encoder can use it for unknown values without clashing with
    // 0, the missing id.
    defaults[t.attr("int32")] = py::int_(-1);
    defaults[t.attr("int64")] = py::int_(-1);

    qm::ClassDef labelwarp(m, "Labelwarp", py::make_tuple(Transformer));
    labelwarp
        .doc("Pre-processing layer that transforms categorical data of any kind into an "
             "enumeration, based on a list of unique values, the categories.\n\n"
             "Args:\n    col: the column name.\n    inverse: False encodes, True decodes.\n"
             "    categories: the unique values; the value at position k has the id k + 1.\n"
             "    dtype: the column's TensorFlow dtype.\n"
             "    missing_value_col: the name of the column's missing-value companion, if any.\n\n"
             "Returns:\n    The processed tensor dictionary.")
        .attr("_default_values_per_dtype", defaults)
        .def("__init__", "self, col, inverse, categories, dtype, missing_value_col=None",
             py::cpp_function(&labelwarp_init))
        .def("build", "self, input_shape", py::cpp_function(&labelwarp_build))
        .def("_categories_tensor", "self", py::cpp_function(&labelwarp_categories_tensor))
        .def("columns", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&labelwarp_call))
        .def("get_config", "self", py::cpp_function(&labelwarp_get_config))
        .def("from_dict", "cls, d, inverse", py::cpp_function(&labelwarp_from_dict),
             qm::Kind::classmethod)
        .def("from_meta", "cls, meta, inverse", py::cpp_function(&labelwarp_from_meta),
             qm::Kind::classmethod);
    labelwarp.create(Labelwarp);
}
