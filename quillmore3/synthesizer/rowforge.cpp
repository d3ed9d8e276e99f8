// quillmore3.synthesizer.rowforge: the table synthesizer. Profiles a dataframe, builds the
// encoders and the models of its table, trains them on the encoded rows and samples synthetic
// dataframes of the kind it was fitted on.
#include "quillmore3/checks.hpp"
#include "quillmore3/seeds.hpp"
#include "quillmore3/tensors.hpp"

#include <cstdint>

namespace {

// What the synthesizer strings together, bound on this module at load.
const qm::Uses uses{
    {"quillmore3", {"Fieldkind"}},
    {"quillmore3.tablefeed", {"Tablefeed", "Feedmint"}},
    {"quillmore3.tablefeed.tablefeeds", {"Framefeed", "Clusterfeed"}},
    {"quillmore3.meta", {"Meta", "Clockprofile", "Fixedprofile", "Profileset"}},
    {"quillmore3.transformer", {"Warpset"}},
    {"quillmore3.layer.engines.latentcore", {"Latentcore"}},
    {"quillmore3.model.genset", {"Genset"}},
    {"quillmore3.model.genmint", {"Genmint"}},
    {"quillmore3.model.genrule", {"GenrulesType", "verify_and_extract_models"}},
    {"quillmore3.model.models", {"Latentgen", "Tallygen"}},
};

qm::ClassRef Rowforge;

constexpr double kSecondsPerDay = 86400.0;
// Rows `sample` draws, decodes and turns into a frame at a time: the tensors of one block (the
// network's intermediate ones above all) stay small beside the frame being built. A multiple of
// the engine's decode block, so a block is decoded exactly as a whole draw is.
constexpr long long kSampleBlockRows = 65536;

py::object new_tablefeed(py::object df) {
    return qm::used("Feedmint")().attr("get_tablefeed_from_df")("df"_a = df);
}

// Only a non-empty override mapping is validated; model names become classes in place.
void verify_genrules(py::object genrules) {
    if (!genrules.is_none() && py::bool_(genrules)) qm::used("verify_and_extract_models")(genrules);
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
    qm::require_override_columns(genrules, tablefeed.attr("columns"));
    py::object profileset =
        qm::used("Profileset").attr("from_tablefeed")(tablefeed, meta_overrides);
    return cls.attr("from_profileset")(profileset, "genrules"_a = genrules);
}

py::object from_profileset(py::object /*cls*/, py::object profileset, py::object genrules) {
    verify_genrules(genrules);
    py::object Warpset = qm::used("Warpset");
    py::object warpset = Warpset.attr("from_profileset")(profileset, "inverse"_a = false,
                                                         "genrules"_a = genrules);
    py::object inverse_warpset = Warpset.attr("from_profileset")(profileset, "inverse"_a = true,
                                                                 "genrules"_a = genrules);
    py::dict default_model_kwargs("engine"_a = qm::used("Latentcore")());
    py::object genset = qm::used("Genmint").attr("build_genset")(
        "profileset"_a = profileset, "genrules"_a = genrules,
        "default_model_type"_a = qm::used("Latentgen"),
        "default_model_kwargs"_a = default_model_kwargs);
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
    if (batch_size.attr("__truediv__")(num_workers) < py::int_(qm::kMinBatchPerWorker))
        qm::raise_value_error(qm::format(
            "You must choose a batch_size per worker (batch_size / num_tasks) of at least {}. ",
            qm::kMinBatchPerWorker));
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

// The width of one encoded row: the features of every trained model's inputs, and at least one
// per profiled column.
long long encoded_width(py::object self) {
    long long width = 0;
    for (py::handle model : self.attr("genset").attr("models")) {
        if (!py::hasattr(model, "inputs")) continue;
        for (py::handle input : model.attr("inputs")) {
            py::object last = py::tuple(input.attr("shape"))[py::int_(-1)];
            if (!last.is_none()) width += last.cast<long long>();
        }
    }
    return std::max(width, static_cast<long long>(py::len(self.attr("profileset").attr("metas"))));
}

// A batch too large to build is refused before the stream is made, not deep inside TensorFlow.
void check_batch_fits(py::object self, py::object batch_size, py::object num_workers) {
    py::object rows = batch_size.attr("__floordiv__")(num_workers);  // one worker's share
    long long width = encoded_width(self);
    py::object bytes = rows * py::int_(width * 4);
    if (bytes <= py::int_(qm::kMaxBatchBytes)) return;
    qm::raise_value_error(qm::format(
        "batch_size {} is too large: a batch of {} rows of {} encoded features takes {} bytes, "
        "more than the {} one batch may hold. Choose a batch_size of at most {} per worker.",
        batch_size, rows, width, bytes, qm::kMaxBatchBytes, qm::kMaxBatchBytes / (width * 4)));
}

// The text the row streams give for a missing cell in a column profiled without one.
constexpr const char* kUnprofiledMissing =
    "Column {!r} has a missing cell, but its meta has no missing-value companion to stream it "
    "with: profile the frame that is streamed";

// Cells the profile cannot place are refused before training, one vectorised test a column:
// missing cells (NaN, NaT, None) in a column profiled without missing values, which the stream
// cannot code, and infinities in a column profiled by quantiles, which no quantile places.
// A Spark frame's stream refuses missing cells itself.
void require_profiled_cells(py::object profileset, py::object tablefeed) {
    if (!py::isinstance(tablefeed, qm::used("Framefeed"))) return;
    py::object frame = tablefeed.attr("_df_raw");
    py::object np = py::module_::import("numpy");
    for (py::handle meta : profileset.attr("metas")) {
        py::object name = meta.attr("name");
        py::object column = frame[name];
        if (meta.attr("gapprofile").is_none() &&
            column.attr("isna")().attr("any")().cast<bool>())
            qm::raise_value_error(qm::format(kUnprofiledMissing, name));
        if (!py::hasattr(meta, "quantiles") ||
            py::str(column.attr("dtype").attr("kind")).cast<std::string>() != "f")
            continue;
        long long infinite =
            np.attr("isinf")(column.attr("to_numpy")()).attr("sum")().cast<long long>();
        if (infinite > 0)
            qm::raise_value_error(qm::format(
                "Column {0!r} holds {1} infinite value{2} (inf or -inf), which no quantile can "
                "place; keep them as text (df[{0!r}] = df[{0!r}].map(str, na_action='ignore')), "
                "or turn them into missing cells, and profile the frame that is fitted, e.g. "
                "df[{0!r}] = df[{0!r}].replace([np.inf, -np.inf], np.nan)",
                name, infinite, infinite == 1 ? "" : "s"));
    }
}

// Every setting is checked before any frame is read or any training starts.
void check_fit_arguments(py::object batch_size, py::object epochs, py::object steps_per_epoch,
                         py::object num_workers, py::object callbacks, py::object verbose) {
    qm::require_ints({{batch_size, "batch_size"},
                      {epochs, "epochs"},
                      {steps_per_epoch, "steps_per_epoch"},
                      {num_workers, "num_workers"},
                      {verbose, "verbose"}});
    qm::require_positive(batch_size, "batch_size");
    qm::require_positive(epochs, "epochs");
    qm::require_positive(steps_per_epoch, "steps_per_epoch");
    if (num_workers < py::int_(1))
        qm::raise_value_error(
            qm::format("num_workers should be >= 1, you supplied {}", num_workers));
    qm::require_callbacks(callbacks);
}

// Datetime columns whose fitted values all lie exactly on midnight: a profile whose hours are
// all 0 says nothing of minutes and seconds, so the fitted frame is asked, one query a frame.
py::list columns_of_dates(py::object profileset, py::object tablefeed);

py::object row_free_tablefeed(py::object tablefeed);

// The interface kept after fitting. Sampling reads the column types and order of the fitted
// frame; a pandas frame the caller may change in place afterwards, so its interface is kept over
// an empty frame of those columns and types, taken now. A Spark frame cannot change.
py::object kept_tablefeed(py::object tablefeed) {
    if (!py::isinstance(tablefeed, qm::used("Framefeed"))) return tablefeed;
    return row_free_tablefeed(tablefeed);
}

// The columns a Tallygen numbers the rows of run past the fitted frame's range by design: the
// interface gives them back as drawn, where it holds every other column within its range.
void mark_row_numbered_columns(py::object self, py::object tablefeed) {
    py::list numbered;
    for (py::handle model : self.attr("genset").attr("models"))
        if (py::isinstance(model, qm::used("Tallygen")))
            for (py::handle col : model.attr("cols")) numbered.append(col);
    tablefeed.attr("__dict__")["_row_numbered_columns"] = numbered;
}

void rowforge_fit(py::object self, py::object df, py::object batch_size, py::object epochs,
                  py::object steps_per_epoch, py::object num_workers, py::object callbacks,
                  py::object verbose) {
    check_fit_arguments(batch_size, epochs, steps_per_epoch, num_workers, callbacks, verbose);
    bool distributed = num_workers > py::int_(1);
    if (distributed)
        self.attr("_check_distributed_args")("batch_size"_a = batch_size,
                                             "num_workers"_a = num_workers);
    check_batch_fits(self, batch_size, num_workers);
    py::object tablefeed = new_tablefeed(df);
    if (distributed && !py::isinstance(tablefeed, qm::used("Clusterfeed")))
        qm::raise_value_error(qm::format(
            "num_workers={} spreads training over Spark tasks, which needs a Spark dataframe, "
            "but df is a {}. Fit a Spark dataframe, or train in this process with num_workers=1.",
            num_workers, qm::type_name(df)));
    if (py::object(tablefeed.attr("num_rows")).equal(py::int_(0)))
        qm::raise_value_error("Cannot fit on an empty frame: it has no rows to learn from.");
    py::object profileset = self.attr("profileset");
    check_frame_matches_profile(profileset, tablefeed);
    require_profiled_cells(profileset, tablefeed);
    // Asked of the frame before training, so that a failing query wastes no training.
    py::list dates = columns_of_dates(profileset, tablefeed);
    self.attr("_check_batch_size")(batch_size, tablefeed);
    if (distributed) {
        self.attr("genset").attr("fit_spark")(tablefeed, self.attr("warpset"), profileset,
                                              batch_size, epochs, steps_per_epoch, num_workers,
                                              "callbacks"_a = callbacks, "verbose"_a = verbose);
    } else {
        // An endless stream of full batches, encoded inside the input pipeline two batches ahead.
        py::object data = tablefeed.attr("get_tf_dataset")("profileset"_a = profileset)
                              .attr("repeat")()
                              .attr("batch")(batch_size, "drop_remainder"_a = true)
                              .attr("map")(self.attr("warpset"))
                              .attr("prefetch")(2);
        self.attr("genset").attr("fit")(data, epochs, steps_per_epoch, "callbacks"_a = callbacks,
                                        "verbose"_a = verbose);
    }
    self.attr("is_fit") = py::bool_(true);
    self.attr("tablefeed") = kept_tablefeed(tablefeed);
    mark_row_numbered_columns(self, self.attr("tablefeed"));
    self.attr("_date_columns") = dates;
}

void require_fitted(py::object self) {
    if (!py::bool_(self.attr("is_fit")))
        qm::raise_value_error(
            "You must fit the synthesizer before sampling. Please call .fit() or .learn()");
    qm::check_assertion(!self.attr("tablefeed").is_none(),
                        "internal error, tablefeed should not be None");
}

// A column of dates comes back as an instant decoded from a float32 score, some seconds away
// from midnight. When its profile shows only hour 0, it may be a column of dates; it is one when
// every fitted value lies exactly on a midnight (see `columns_of_dates`). Such instants are put
// back on the days' grid, anchored at the earliest profiled value so that the midnights of the
// frame's own time zone are kept.
bool may_hold_dates_only(py::handle meta) {
    if (!py::isinstance(meta, qm::used("Clockprofile"))) return false;
    py::object hour = meta.attr("hour_meta");
    if (!py::isinstance(hour, qm::used("Fixedprofile"))) return false;
    py::list hours(hour.attr("categories"));
    return py::len(hours) == 1 && py::object(hours[0]).equal(py::int_(0));
}

py::list columns_of_dates(py::object profileset, py::object tablefeed) {
    py::list candidates, dates;
    for (py::handle meta : profileset.attr("metas"))
        if (may_hold_dates_only(meta)) candidates.append(meta.attr("name"));
    if (py::len(candidates) == 0) return dates;
    py::object frame = tablefeed.attr("_df_raw");
    if (py::isinstance(tablefeed, qm::used("Clusterfeed"))) {
        // Midnight in the session's time zone, where Spark reads dates and shows instants.
        py::object F = py::module_::import("pyspark.sql.functions");
        py::list off_midnight;
        for (py::handle name : candidates) {
            py::object instant =
                F.attr("col")(py::str("`") + name + py::str("`")).attr("cast")("timestamp");
            py::object off = instant.attr("__ne__")(F.attr("date_trunc")("day", instant));
            off_midnight.append(F.attr("count")(F.attr("when")(off, true)));
        }
        py::object counts = frame.attr("select")(*off_midnight).attr("first")();
        for (size_t i = 0; i < py::len(candidates); ++i)
            if (py::object(counts[py::int_(i)]).equal(py::int_(0))) dates.append(candidates[i]);
        return dates;
    }
    for (py::handle name : candidates) {
        py::object present = frame[name].attr("dropna")();
        if (present.attr("eq")(present.attr("dt").attr("normalize")()).attr("all")().cast<bool>())
            dates.append(name);
    }
    return dates;
}

void snap_dates_to_midnight(py::object self, py::dict decoded) {
    py::list dates(py::getattr(self, "_date_columns", py::list()));
    for (py::handle meta : self.attr("profileset").attr("metas")) {
        py::object name = meta.attr("name");
        if (!decoded.contains(name) || !dates.contains(name)) continue;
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
    py::object Fieldkind = qm::used("Fieldkind");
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

py::dict decoded_tensors(py::object self, py::object sampled) {
    py::dict decoded(self.attr("inverse_warpset")(sampled));
    snap_dates_to_midnight(self, decoded);
    return decoded;
}

py::dict sample_tensors(py::object self, py::object num_rows, py::object seed) {
    qm::require_count(num_rows, "num_rows");
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    require_fitted(self);
    return decoded_tensors(self, self.attr("genset").attr("sample")(num_rows, seed));
}

// ---------------------------------------------------------------------------------------------
// Sampling in blocks

// The seed of block `index` of a seeded draw. The first block keeps the caller's seed, so a draw
// of one block is exactly the draw of the whole; each later block mixes the block's index into
// it, so blocks never share random numbers and one seed repeats every block.
py::object block_seed(py::object seed, long long index) {
    if (seed.is_none() || index == 0) return seed;
    std::uint64_t hash = qm::seeds::kFnvOffset;
    hash = (hash ^ static_cast<std::uint64_t>(qm::seeds::folded_seed(seed))) * qm::seeds::kFnvPrime;
    hash = (hash ^ static_cast<std::uint64_t>(index)) * qm::seeds::kFnvPrime;
    return py::int_(static_cast<std::int64_t>(hash));
}

// A Tallygen numbers the rows of the whole draw, not of a block: its columns are drawn once for
// every row (a column of integers, no larger than the frame's own), and each block takes its
// slice of them.
py::dict whole_draw_columns(py::object self, py::object num_rows) {
    py::dict columns;
    for (py::handle model : self.attr("genset").attr("models"))
        if (py::isinstance(model, qm::used("Tallygen")))
            qm::tensors::update(columns, model.attr("sample")(num_rows, py::none()));
    return columns;
}

// Draws num_rows rows block by block: each block is drawn, decoded and handed to `assemble`,
// which keeps what it needs of it, so that no tensor of the whole draw is ever held.
template <typename Assemble>
void draw_in_blocks(py::object self, py::object num_rows, py::object seed, Assemble assemble) {
    long long rows = num_rows.cast<long long>();
    long long block = Rowforge.obj().attr("_sample_block_rows").cast<long long>();
    py::dict whole = whole_draw_columns(self, num_rows);
    py::object genset = self.attr("genset");
    long long index = 0, start = 0;
    do {
        long long stop = std::min(rows, start + block);
        py::dict sampled = genset.attr("sample")(py::int_(stop - start), block_seed(seed, index));
        for (auto [name, values] : whole) sampled[name] = values[py::slice(start, stop, 1)];
        assemble(decoded_tensors(self, sampled));
        start = stop;
        ++index;
    } while (start < rows);
}

// The frame of a draw in blocks. A pandas frame is built a block at a time and the blocks are
// joined once; the Spark interface builds its frame once from the decoded blocks joined.
py::object frame_in_blocks(py::object self, py::object tablefeed, py::object num_rows,
                           py::object seed, const py::kwargs& kwargs) {
    py::object profileset = self.attr("profileset");
    if (py::isinstance(tablefeed, qm::used("Framefeed"))) {
        py::list frames;
        draw_in_blocks(self, num_rows, seed, [&](py::dict decoded) {
            frames.append(tablefeed.attr("from_tensors")(decoded, "profileset"_a = profileset,
                                                         **kwargs));
        });
        if (py::len(frames) == 1) return frames[0];
        return qm::import_from("pandas", "concat")(frames, "ignore_index"_a = true);
    }
    py::dict blocks;  // name to the list of its decoded blocks
    draw_in_blocks(self, num_rows, seed, [&](py::dict decoded) {
        for (auto [name, values] : decoded) {
            if (!blocks.contains(name)) blocks[name] = py::list();
            blocks[name].attr("append")(values);
        }
    });
    py::dict decoded;
    for (auto [name, parts] : blocks)
        decoded[name] = py::len(parts) == 1 ? py::object(parts[py::int_(0)])
                                            : qm::tensors::tf().attr("concat")(parts, "axis"_a = 0);
    return tablefeed.attr("from_tensors")(decoded, "profileset"_a = profileset, **kwargs);
}

// `spark`, when given, is the session a Spark frame is built in; a pandas frame ignores it. No
// other keyword reaches either interface, so any other is refused as the interpreter refuses an
// unknown keyword (`profileset` has a refusal of its own).
void require_session_or_none(const py::kwargs& kwargs) {
    for (auto [key, value] : kwargs) {
        std::string name = py::str(key).cast<std::string>();
        if (name != "spark" && name != "profileset")
            qm::raise_type_error(qm::format(
                "{}() got an unexpected keyword argument {!r}",
                Rowforge.obj().attr("sample").attr("__qualname__"), key));
    }
    if (!kwargs.contains("spark")) return;
    py::object spark = kwargs["spark"];
    py::object SparkSession = qm::import_from("pyspark.sql", "SparkSession");
    if (!spark.is_none() && !py::isinstance(spark, SparkSession))
        qm::raise_type_error(qm::format(
            "type of argument \"spark\" must be SparkSession or None; got {} instead",
            qm::type_name(spark)));
}

// ---------------------------------------------------------------------------------------------
// A saved synthesizer carries no rows
//
// Pickling keeps what sampling needs: the metas, the encoders, the models and the layout of the
// fitted frame (its kind, columns and types). The interface over the caller's frame is replaced
// by one over no rows: a pandas frame of the same columns and dtypes, or, for Spark, the
// interface's schemas, over which empty frames are made once a session is given to `sample`.

// The key under which a row-free Spark interface keeps the schemas of the fitted frame, raw and
// pre-processed, as JSON: types read back from JSON are Spark's own shared instances, which the
// interface compares by identity.
constexpr const char* kRowFreeSchemas = "_row_free_schemas";

py::object row_free_frame(py::object frame) {
    py::object empty = frame.attr("iloc")[py::slice(0, 0, 1)].attr("reset_index")("drop"_a = true);
    empty.attr("attrs") = py::dict();
    return empty;
}

py::object row_free_tablefeed(py::object tablefeed) {
    if (tablefeed.is_none()) return tablefeed;
    py::object Framefeed = qm::used("Framefeed"), Clusterfeed = qm::used("Clusterfeed");
    // The exact range of every number and datetime column goes along, two values a column as the
    // profile's quantiles hold them: sampling keeps generated values within it.
    py::dict state(tablefeed.attr("__dict__"));
    py::object numbered = state.attr("get")("_row_numbered_columns", py::list());
    if (py::isinstance(tablefeed, Framefeed)) {
        py::object kept = Framefeed(row_free_frame(tablefeed.attr("_df_raw")));
        kept.attr("__dict__")["_kept_value_bounds"] = tablefeed.attr("_value_bounds");
        kept.attr("__dict__")["_row_numbered_columns"] = numbered;
        return kept;
    }
    if (!py::isinstance(tablefeed, Clusterfeed))
        qm::raise_type_error(qm::format(
            "Cannot pickle a synthesizer fitted through a {}: only the pandas and Spark "
            "interfaces have a row-free form",
            qm::type_name(tablefeed)));
    py::object schemas = state.attr("get")(kRowFreeSchemas);
    if (schemas.is_none())
        schemas = py::make_tuple(tablefeed.attr("_df_raw").attr("schema").attr("json")(),
                                 tablefeed.attr("_df").attr("schema").attr("json")());
    py::object standin = Clusterfeed.attr("__new__")(Clusterfeed);
    py::dict kept;
    kept["_quantile_error"] = tablefeed.attr("_quantile_error");
    kept["columns"] = py::list(tablefeed.attr("columns"));
    kept["num_rows"] = py::int_(0);
    kept[kRowFreeSchemas] = schemas;
    kept["_kept_value_bounds"] = tablefeed.attr("_value_bounds");
    kept["_row_numbered_columns"] = numbered;
    standin.attr("__dict__").attr("update")(kept);
    return standin;
}

// The interface `sample` builds its frame with: the kept one, or for a row-free Spark interface
// a copy over empty frames of the fitted schemas in the caller's session.
py::object sampling_tablefeed(py::object tablefeed, const py::kwargs& kwargs) {
    py::dict state(tablefeed.attr("__dict__"));
    if (!state.contains(kRowFreeSchemas) || !kwargs.contains("spark")) return tablefeed;
    py::object spark = kwargs["spark"];
    if (spark.is_none()) return tablefeed;
    py::tuple schemas(state[kRowFreeSchemas]);
    py::object loads = qm::import_from("json", "loads");
    py::object StructType = qm::import_from("pyspark.sql.types", "StructType");
    auto parse = [&](py::handle json) { return StructType.attr("fromJson")(loads(json)); };
    py::object copy = qm::import_from("copy", "copy")(tablefeed);
    py::list none;
    copy.attr("_df_raw") = spark.attr("createDataFrame")(none, parse(schemas[0]));
    copy.attr("_df") = spark.attr("createDataFrame")(none, parse(schemas[1]));
    return copy;
}

py::dict rowforge_getstate(py::object self) {
    py::dict state(self.attr("__dict__").attr("copy")());
    // The two aliases are the instance's own bound operations, bound again on loading.
    for (const char* alias : {"learn", "synthesize"})
        if (state.contains(alias)) state[alias] = py::none();
    if (state.contains("tablefeed")) state["tablefeed"] = row_free_tablefeed(state["tablefeed"]);
    return state;
}

void rowforge_setstate(py::object self, py::dict state) {
    self.attr("__dict__").attr("update")(state);
    self.attr("learn") = self.attr("fit");
    self.attr("synthesize") = self.attr("sample");
}

py::object rowforge_sample(py::object self, py::object num_rows, py::object seed,
                           py::kwargs kwargs) {
    qm::require_type_or_none(num_rows, qm::int_type(), "num_rows");
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    if (!py::bool_(num_rows)) num_rows = self.attr("profileset").attr("num_rows");
    qm::require_count(num_rows, "num_rows");
    require_session_or_none(kwargs);
    require_fitted(self);
    py::object tablefeed = self.attr("tablefeed");
    py::object from_tensors = tablefeed.attr("from_tensors");
    // The profileset is passed by this call itself; given again, it is refused as the
    // interpreter refuses a keyword given twice.
    if (kwargs.contains("profileset"))
        qm::raise_type_error(
            qm::format("{}() got multiple values for keyword argument 'profileset'",
                       from_tensors.attr("__qualname__")));
    py::object frame =
        frame_in_blocks(self, sampling_tablefeed(tablefeed, kwargs), num_rows, seed, kwargs);
    return with_profiled_widths(self.attr("profileset"), frame);
}

}  // namespace

PYBIND11_MODULE(rowforge, m) {
    uses.fill(m);
    m.doc() = "Table synthesizer.";
    py::object Union = qm::import_from("typing", "Union");
    py::object DataFrameType =
        Union[py::make_tuple(qm::import_from("pyspark.sql", "DataFrame"),
                             qm::import_from("pandas", "DataFrame"))];
    m.attr("DataFrameType") = DataFrameType;
    uses.bind(m);

    qm::ClassDef rowforge(m, "Rowforge", py::tuple());
    rowforge.doc("Synthesizer of tabular data")
        .def("__init__", "self, profileset, warpset, inverse_warpset, genset",
             "A synthesizer over a profiled table, its forward and inverse encoders and its "
             "models; "
             "`from_df` makes all four from a dataframe.",
             py::cpp_function(&rowforge_init))
        .def("from_tablefeed", "cls, tablefeed, meta_overrides=None, genrules=None",
             "A new synthesizer profiled from a data interface.\n\n"
             "meta_overrides maps a column to the meta class to profile it with; genrules maps a "
             "column (or a tuple of columns) to the model that covers it instead of the deep "
             "model.",
             py::cpp_function(&from_tablefeed), qm::Kind::classmethod)
        .def("from_profileset", "cls, profileset, genrules=None",
             "A new synthesizer over an existing profile: builds its encoders and models, reading "
             "no data. genrules as for `from_tablefeed`.",
             py::cpp_function(&from_profileset), qm::Kind::classmethod)
        .def("_check_distributed_args", "batch_size, num_workers",
             py::cpp_function(&check_distributed_args), qm::Kind::staticmethod)
        .def("_check_batch_size", "self, batch_size, tablefeed",
             py::cpp_function(&check_batch_size))
        .def("fit",
             "self, df, batch_size=1024, epochs=400, steps_per_epoch=50, num_workers=1, "
             "callbacks=None, verbose=1",
             "Train the models on df, a pandas or Spark dataframe with the profiled columns and "
             "types.\n\n"
             "batch_size rows a step, at most epochs epochs of steps_per_epoch steps (training "
             "stops early once the loss stops falling); num_workers above 1 spreads training over "
             "Spark tasks (a Spark df only); callbacks, a list of Keras callbacks, replace the "
             "progress line; verbose 0 keeps training quiet.",
             py::cpp_function(&rowforge_fit))
        .attr("_sample_block_rows", py::int_(kSampleBlockRows))
        .def("_sample_tensors", "self, num_rows, seed=None", py::cpp_function(&sample_tensors))
        .def("sample", "self, num_rows=None, seed=None, **kwargs",
             "Draw num_rows synthetic rows (the profiled row count when None or 0) as a dataframe "
             "of the kind last fitted.\n\n"
             "The same seed gives the same rows; a Spark frame needs the session as spark=.",
             py::cpp_function(&rowforge_sample))
        .def("__getstate__", "self",
             "The synthesizer's state for pickling, with the fitted frame's interface replaced by "
             "one over no rows: a saved synthesizer holds no row of the data.",
             py::cpp_function(&rowforge_getstate))
        .def("__setstate__", "self, state", py::cpp_function(&rowforge_setstate))
        .def("from_df", "cls, df",
             "A new synthesizer profiled from df, a pandas or Spark dataframe.",
             py::cpp_function(&from_df), qm::Kind::classmethod);
    rowforge.create(Rowforge);
}
