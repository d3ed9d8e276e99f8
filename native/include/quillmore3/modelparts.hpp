// Pieces shared by the simple per-column models (quillmore3.model.models): the arguments every
// `sample` takes, and the profileset a model configuration carries.
#pragma once

#include "quillmore3/glue.hpp"

namespace qm::modelparts {

// The parameter lists of every model's `fit` and `fit_spark`, as the model collection calls them.
inline constexpr const char* kFitParameters =
    "self, data, epochs, steps_per_epoch, callbacks=None, verbose=0";
inline constexpr const char* kFitSparkParameters =
    "self, tablefeed, warpset, profileset, batch_size, epochs, steps_per_epoch, num_workers, "
    "callbacks=None, verbose=0";

// `num_rows` an int of at least 0, `seed` an int or None.
inline void check_sample_arguments(py::handle num_rows, py::handle seed) {
    require_int(num_rows, "num_rows");
    require_type_or_none(seed, int_type(), "seed");
    if (py::int_(py::reinterpret_borrow<py::object>(num_rows)) < py::int_(0))
        raise_value_error(format("num_rows must not be negative, got {}.", num_rows));
}

// The profileset stored in a model configuration, once the configuration is known to be
// written for `cls`.
inline py::object profileset_from_config(py::handle cls, py::handle config) {
    import_from("quillmore3.utils", "assert_dict_is_config_for_class")(config, cls);
    return import_from("quillmore3.meta", "Profileset")
        .attr("from_dict")(config[py::str("profileset")]);
}

}  // namespace qm::modelparts
