// Pieces shared by the column transformers' C++ bodies: the one-column name list, the layer
// dtype of a meta, the companion name of a meta, the checked rebuilding of sub-transformers and
// the refusal of text columns that hold other values.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/names.hpp"
#include "quillmore3/tensors.hpp"
#include "quillmore3/value_hints.hpp"

namespace qm::transformer_parts {

// `[self._col]`: `columns` and `features` of a transformer of one column.
inline py::list column_names(py::object self) {
    py::list names;
    names.append(self.attr("_col"));
    return names;
}

// The TensorFlow dtype of a column, from its meta's observed type.
inline py::object column_dtype(py::handle meta) {
    return used("fieldkind_to_tf_type_map")[meta.attr("observed_dtype")];
}

// The start of most `from_dict`s: `d` must be a dict written by `cls`; its sub-transformers are
// rebuilt in the direction asked for.
inline py::object checked_sub_transformers(py::object cls, py::object d, py::object inverse) {
    require_dict(d, "d");
    used("assert_dict_is_config_for_class")(d, cls);
    return cls.attr("_get_sub_transformers")(d["sub_transformers"], inverse);
}

// A text column reaches the encoders as strings, which keys of no other type match: a category that
// is not text would leave its rows unencodable. Refused here, when the collection is made, rather
// than by TensorFlow's lookup once training runs. The way out is a number type only when one holds
// every category exactly (no 2.5 sent to int64, no text to a number); else the column is text.
inline void require_text_categories(py::handle meta, py::handle dtype) {
    if (!tensors::as_dtype(dtype).equal(tensors::tf().attr("string"))) return;
    py::object categories = meta.attr("categories");
    for (py::handle category : categories) {
        if (PyUnicode_Check(category.ptr()) || PyBytes_Check(category.ptr())) continue;
        py::object name = meta.attr("name");
        std::string to_text =
            format("df[{0!r}] = df[{0!r}].map(str, na_action='ignore')", name);
        std::string target =
            value_hints::exact_number_dtype(categories, !meta.attr("gapprofile").is_none());
        std::string hint =
            target.empty() ? to_text
                           : format("df.astype({{{!r}: {!r}}}), or {} to model it as text", name,
                                    target, to_text);
        raise_value_error(format(
            "Column {!r} is a text column, but its category {!r} is of type {}, not text; "
            "convert the column before profiling it, e.g. {}",
            name, category, type_name(category), hint));
    }
}

}  // namespace qm::transformer_parts
