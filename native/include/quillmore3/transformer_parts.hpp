// Pieces shared by the column transformers' C++ bodies: the one-column name list, the layer
// dtype of a meta, the companion name of a meta and the checked rebuilding of sub-transformers.
#pragma once

#include "quillmore3/glue.hpp"

namespace qm::transformer_parts {

// `[self._col]`: `columns` and `features` of a transformer of one column.
inline py::list column_names(py::object self) {
    py::list names;
    names.append(self.attr("_col"));
    return names;
}

// The TensorFlow dtype of a column, from its meta's observed type.
inline py::object column_dtype(py::handle meta) {
    return import_from("quillmore3.fieldkind", "fieldkind_to_tf_type_map")[meta.attr("observed_dtype")];
}

// The name of the meta's missing-value companion, or None when the column has none.
inline py::object companion_name(py::handle meta) {
    py::object gap = meta.attr("gapprofile");
    return py::bool_(gap) ? py::object(gap.attr("name")) : py::object(py::none());
}

// The start of most `from_dict`s: `d` must be a dict written by `cls`; its sub-transformers are
// rebuilt in the direction asked for.
inline py::object checked_sub_transformers(py::object cls, py::object d, py::object inverse) {
    require_dict(d, "d");
    import_from("quillmore3.utils", "assert_dict_is_config_for_class")(d, cls);
    return cls.attr("_get_sub_transformers")(d["sub_transformers"], inverse);
}

}  // namespace qm::transformer_parts
