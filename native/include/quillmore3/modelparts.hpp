// Pieces shared by the simple per-column models (quillmore3.model.models): the arguments every
// `sample` takes, and the profileset a model configuration carries.
#pragma once

#include "quillmore3/checks.hpp"

namespace qm::modelparts {

// The parameter lists of every model's `fit` and `fit_spark`, as the model collection calls them.
inline constexpr const char* kFitParameters =
    "self, data, epochs, steps_per_epoch, callbacks=None, verbose=0";
inline constexpr const char* kFitSparkParameters =
    "self, tablefeed, warpset, profileset, batch_size, epochs, steps_per_epoch, num_workers, "
    "callbacks=None, verbose=0";

// The documentation every model gives these operations.
inline constexpr const char* kSampleDoc =
    "num_rows sampled rows (a count from 0), as a dictionary from feature name to tensor; the "
    "same seed gives the same rows.";
inline constexpr const char* kGetConfigDoc = "The configuration the model is rebuilt from.";
inline constexpr const char* kFromConfigDoc =
    "A new model built from a configuration of `get_config`.";
inline constexpr const char* kFitSparkWithoutJobDoc =
    "The same as `fit`; no Spark job runs. The arguments are those every model's fit_spark takes.";

// `num_rows` a count of rows, `seed` an int or None.
inline void check_sample_arguments(py::handle num_rows, py::handle seed) {
    require_count(num_rows, "num_rows");
    require_type_or_none(seed, int_type(), "seed");
}

// The counts every model's `fit` takes: whole numbers of at least 1, refused alike by every
// model before any training starts.
inline void check_fit_counts(py::handle epochs, py::handle steps_per_epoch) {
    require_positive(epochs, "epochs");
    require_positive(steps_per_epoch, "steps_per_epoch");
}

// The same for `fit_spark`, with the batch size and the number of Spark tasks.
inline void check_fit_spark_counts(py::handle batch_size, py::handle epochs,
                                   py::handle steps_per_epoch, py::handle num_workers) {
    require_positive(batch_size, "batch_size");
    check_fit_counts(epochs, steps_per_epoch);
    require_positive(num_workers, "num_workers");
}

// The profileset stored in a model configuration, once the configuration is known to be
// written for `cls`.
inline py::object profileset_from_config(py::handle cls, py::handle config) {
    used("assert_dict_is_config_for_class")(config, cls);
    return used("Profileset")
        .attr("from_dict")(config[py::str("profileset")]);
}

}  // namespace qm::modelparts
