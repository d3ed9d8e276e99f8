// quillmore3.synthesizer.rowforge: the table synthesizer. Profiles a dataframe, builds the
// encoders and the models of its table, trains them on the encoded rows and samples synthetic
// dataframes of the kind it was fitted on.
#include "quillmore3/checks.hpp"
#include "quillmore3/tensors.hpp"

#include <utility>

namespace {

qm::ClassRef Rowforge;

constexpr long long kMinBatchPerWorker = 8;
constexpr double kSecondsPerDay = 86400.0;

py::module_ self_module() { return py::module_::import("quillmore3.synthesizer.rowforge"); }
py::object bound(const char* name) { return self_module().attr(name); }

py::object new_tablefeed(py::object df) {
    return bound("Feedmint")().attr("get_tablefeed_from_df")("df"_a = df);
}

// Only a non-empty override mapping is validated; model names become classes in place.
void verify_genrules(py::object genrules) {
    if (!genrules.is_none() && py::bool_(genrules)) bound("verify_and_extract_models")(genrules);
}

void rowforge_init(py::object self, py::object profileset, py::object warpset,
                   py::object inverse_warpset, py::object genset) {
    self.attr("profileset") = profileset;
    self.attr("warpset") = warpset;
    self.attr("inverse_warpset") = inverse_warpset;
    self.attr("genset") = genset;
    self.attr("learn") = self.attr("fit");
    self.attr("synthesize") = self.attr("sample");
    self.attr("tablefeed") = py::none();
    self.attr("is_fit") = py::bool_(false);
}

py::object from_tablefeed(py::object cls, py::object tablefeed, py::object meta_overrides,
                          py::object genrules) {
    verify_genrules(genrules);
    py::object profileset = bound("Profileset").attr("from_tablefeed")(tablefeed, meta_overrides);
    return cls.attr("from_profileset")(profileset, "genrules"_a = genrules);
}

py::object from_profileset(py::object /*cls*/, py::object profileset, py::object genrules) {
    verify_genrules(genrules);
    py::object Warpset = bound("Warpset");
    py::object warpset = Warpset.attr("from_profileset")(profileset, "inverse"_a = false,
                                                         "genrules"_a = genrules);
    py::object inverse_warpset = Warpset.attr("from_profileset")(profileset, "inverse"_a = true,
                                                                 "genrules"_a = genrules);
    py::dict default_model_kwargs("engine"_a = bound("Latentcore")());
    py::object genset = bound("Genmint").attr("build_genset")(
        "profileset"_a = profileset, "genrules"_a = genrules,
        "default_model_type"_a = bound("Latentgen"), "default_model_kwargs"_a = default_model_kwargs);
    return Rowforge.obj()(profileset, warpset, inverse_warpset, genset);
}

py::object from_df(py::object cls, py::object df) {
    return cls.attr("from_tablefeed")(new_tablefeed(df));
}

void check_distributed_args(py::object batch_size, py::object num_workers) {
    if (num_workers <= py::int_(1)) return;
    if (!py::int_(batch_size.attr("__mod__")(num_workers)).equal(py::int_(0)))
        qm::raise_value_error(
            "batch_size and num_tasks must be divisible without remainder (batch_size % "
            "num_tasks == 0) in order to correctly determine the batch_size per worker. Choose a "
            "batch_size per worker that is a multiple of 8 for optimal training performance.");
    if (batch_size.attr("__truediv__")(num_workers) < py::int_(kMinBatchPerWorker))
        qm::raise_value_error(qm::format(
            "You must choose a batch_size per worker (batch_size / num_tasks) of at least {}. ",
            kMinBatchPerWorker));
}

void check_batch_size(py::object /*self*/, py::object batch_size, py::object tablefeed) {
    qm::require_int(batch_size, "batch_size");
    if (batch_size <= tablefeed.attr("num_rows")) return;
    py::module_::import("warnings").attr("warn")(qm::format(
        "Batch size ({}) is larger than the number of rows in the dataset ({}). This will result "
        "in much slower training.",
        batch_size, tablefeed.attr("num_rows")));
}

// The models were built for the profiled columns and their types: a frame with other columns,
// or the same names holding other types, would fail deep inside training or train on the wrong
// data, so it is refused before any training with every difference named.
void check_frame_matches_profile(py::object profileset, py::object tablefeed) {
    py::list columns(tablefeed.attr("columns"));
    py::list profiled, missing, unprofiled;
    std::string retyped;
    for (py::handle meta : profileset.attr("metas")) {
        py::object name = meta.attr("name");
        profiled.append(name);
        if (!columns.contains(name)) {
            missing.append(name);
            continue;
        }
        py::object found = tablefeed.attr("get_column_dtype")(name);
        py::object expected = meta.attr("observed_dtype");
        if (!found.equal(expected))
            retyped += qm::format("{}column {!r} is {} but was profiled as {}",
                                  retyped.empty() ? "" : "; ", name, found.attr("value"),
                                  expected.attr("value"));
    }
    for (py::handle name : columns)
        if (!profiled.contains(name)) unprofiled.append(name);
    if (missing.empty() && unprofiled.empty() && retyped.empty()) return;
    std::string differences;
    auto add = [&differences](const std::string& text) {
        differences += (differences.empty() ? "" : "; ") + text;
    };
    if (!missing.empty()) add(qm::format("it lacks the profiled columns {}", missing));
    if (!unprofiled.empty()) add(qm::format("it has columns the profile lacks {}", unprofiled));
    if (!retyped.empty()) add(retyped);
    qm::raise_value_error(qm::format(
        "Cannot fit on this frame, which does not match the profiled table: {}. Fit a frame with "
        "the profiled columns and types, or make a new synthesizer from this frame.",
        differences));
}

void rowforge_fit(py::object self, py::object df, py::object batch_size, py::object epochs,
                  py::object steps_per_epoch, py::object num_workers, py::object callbacks,
                  py::object verbose) {
    qm::require_ints({{batch_size, "batch_size"},
                      {epochs, "epochs"},
                      {steps_per_epoch, "steps_per_epoch"},
                      {num_workers, "num_workers"},
                      {verbose, "verbose"}});
    py::object tablefeed = new_tablefeed(df);
    py::object profileset = self.attr("profileset");
    check_frame_matches_profile(profileset, tablefeed);
    self.attr("_check_batch_size")(batch_size, tablefeed);
    long long workers = num_workers.cast<long long>();
    if (workers > 1) {
        self.attr("_check_distributed_args")("batch_size"_a = batch_size,
                                             "num_workers"_a = num_workers);
        self.attr("genset").attr("fit_spark")(tablefeed, self.attr("warpset"), profileset,
                                              batch_size, epochs, steps_per_epoch, num_workers,
                                              "callbacks"_a = callbacks, "verbose"_a = verbose);
    } else if (workers == 1) {
        // An endless stream of full batches, encoded inside the input pipeline two batches ahead.
        py::object data = tablefeed.attr("get_tf_dataset")("profileset"_a = profileset)
                              .attr("repeat")()
                              .attr("batch")(batch_size, "drop_remainder"_a = true)
                              .attr("map")(self.attr("warpset"))
                              .attr("prefetch")(2);
        self.attr("genset").attr("fit")(data, epochs, steps_per_epoch, "callbacks"_a = callbacks,
                                        "verbose"_a = verbose);
    } else {
        qm::raise_value_error(
            qm::format("num_workers should be >= 1, you supplied {}", num_workers));
    }
    self.attr("is_fit") = py::bool_(true);
    self.attr("tablefeed") = tablefeed;
}

void require_fitted(py::object self) {
    if (!py::bool_(self.attr("is_fit")))
        qm::raise_value_error(
            "You must fit the synthesizer before sampling. Please call .fit() or .learn()");
    qm::check_assertion(!self.attr("tablefeed").is_none(),
                        "internal error, tablefeed should not be None");
}

// A column of dates comes back as an instant decoded from a float32 score, some seconds away
// from midnight. When its profile shows only whole days (the hour is always 0), the instants are
// put back on the days' grid, anchored at the earliest profiled value so that the midnights of
// the frame's own time zone are kept.
bool holds_dates_only(py::handle meta) {
    if (!py::isinstance(meta, bound("Clockprofile"))) return false;
    py::object hour = meta.attr("hour_meta");
    if (!py::isinstance(hour, bound("Fixedprofile"))) return false;
    py::list hours(hour.attr("categories"));
    return py::len(hours) == 1 && py::object(hours[0]).equal(py::int_(0));
}

void snap_dates_to_midnight(py::object profileset, py::dict decoded) {
    for (py::handle meta : profileset.attr("metas")) {
        py::object name = meta.attr("name");
        if (!decoded.contains(name) || !holds_dates_only(meta)) continue;
        py::module_ tf = qm::tensors::tf();
        py::object instants = decoded[name];
        py::object anchor = tf.attr("constant")(
            py::list(meta.attr("unix_meta").attr("quantiles"))[0], "dtype"_a = instants.attr("dtype"));
        py::object days = tf.attr("math").attr("round")((instants - anchor) / py::float_(kSecondsPerDay));
        decoded[name] = days * py::float_(kSecondsPerDay) + anchor;
    }
}

// pandas widens the 32-bit columns it builds from tensors (int32 to int64, float32 to float64);
// a synthetic pandas frame gives them back the width of the columns that were profiled.
py::object with_profiled_widths(py::object profileset, py::object frame) {
    if (!py::isinstance(frame, qm::import_from("pandas", "DataFrame"))) return frame;
    py::object Fieldkind = qm::import_from("quillmore3", "Fieldkind");
    py::dict narrow = py::dict("int64"_a = "int32", "float64"_a = "float32");
    py::dict widths;
    for (py::handle meta : profileset.attr("metas")) {
        py::object kind = meta.attr("observed_dtype");
        if (!kind.equal(Fieldkind.attr("INTEGER")) && !kind.equal(Fieldkind.attr("FLOAT"))) continue;
        py::object name = meta.attr("name");
        py::str current(frame[name].attr("dtype").attr("name"));
        if (narrow.contains(current)) widths[name] = narrow[current];
    }
    return py::len(widths) == 0 ? frame : frame.attr("astype")(widths);
}

py::dict sample_tensors(py::object self, py::object num_rows, py::object seed) {
    qm::require_int(num_rows, "num_rows");
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    require_fitted(self);
    py::object sampled = self.attr("genset").attr("sample")(num_rows, seed);
    py::dict decoded(self.attr("inverse_warpset")(sampled));
    snap_dates_to_midnight(self.attr("profileset"), decoded);
    return decoded;
}

py::object rowforge_sample(py::object self, py::object num_rows, py::object seed,
                           py::kwargs kwargs) {
    qm::require_type_or_none(num_rows, qm::int_type(), "num_rows");
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    if (!py::bool_(num_rows)) num_rows = self.attr("profileset").attr("num_rows");
    if (num_rows < py::int_(0))
        qm::raise_value_error(
            qm::format("num_rows must be a number of rows to sample, not {}", num_rows));
    require_fitted(self);
    py::object tensors = self.attr("_sample_tensors")(num_rows, seed);
    py::object frame = self.attr("tablefeed").attr("from_tensors")(
        tensors, "profileset"_a = self.attr("profileset"), **kwargs);
    return with_profiled_widths(self.attr("profileset"), frame);
}

}  // namespace

PYBIND11_MODULE(rowforge, m) {
    m.doc() = "Table synthesizer.";
    py::object Union = qm::import_from("typing", "Union");
    py::object DataFrameType =
        Union[py::make_tuple(qm::import_from("pyspark.sql", "DataFrame"),
                             qm::import_from("pandas", "DataFrame"))];
    m.attr("DataFrameType") = DataFrameType;
    // What the synthesizer strings together, bound at load as its own dependencies.
    const std::pair<const char*, const char*> imports[] = {
        {"quillmore3.tablefeed", "Tablefeed"},
        {"quillmore3.tablefeed", "Feedmint"},
        {"quillmore3.meta", "Meta"},
        {"quillmore3.meta", "Clockprofile"},
        {"quillmore3.meta", "Fixedprofile"},
        {"quillmore3.meta", "Profileset"},
        {"quillmore3.transformer", "Warpset"},
        {"quillmore3.layer.engines.latentcore", "Latentcore"},
        {"quillmore3.model.genset", "Genset"},
        {"quillmore3.model.genmint", "Genmint"},
        {"quillmore3.model.genrule", "GenrulesType"},
        {"quillmore3.model.genrule", "verify_and_extract_models"},
        {"quillmore3.model.models", "Latentgen"},
    };
    for (const auto& [module, name] : imports) m.attr(name) = qm::import_from(module, name);

    qm::ClassDef rowforge(m, "Rowforge", py::tuple());
    rowforge.doc("Synthesizer of tabular data")
        .def("__init__", "self, profileset, warpset, inverse_warpset, genset",
             py::cpp_function(&rowforge_init))
        .def("from_tablefeed", "cls, tablefeed, meta_overrides=None, genrules=None",
             py::cpp_function(&from_tablefeed), qm::Kind::classmethod)
        .def("from_profileset", "cls, profileset, genrules=None",
             py::cpp_function(&from_profileset), qm::Kind::classmethod)
        .def("_check_distributed_args", "batch_size, num_workers",
             py::cpp_function(&check_distributed_args), qm::Kind::staticmethod)
        .def("_check_batch_size", "self, batch_size, tablefeed",
             py::cpp_function(&check_batch_size))
        .def("fit",
             "self, df, batch_size=1024, epochs=400, steps_per_epoch=50, num_workers=1, "
             "callbacks=None, verbose=1",
             py::cpp_function(&rowforge_fit))
        .def("_sample_tensors", "self, num_rows, seed=None", py::cpp_function(&sample_tensors))
        .def("sample", "self, num_rows=None, seed=None, **kwargs",
             py::cpp_function(&rowforge_sample))
        .def("from_df", "cls, df", py::cpp_function(&from_df), qm::Kind::classmethod);
    rowforge.create(Rowforge);
}
