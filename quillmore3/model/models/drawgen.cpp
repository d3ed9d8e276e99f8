// quillmore3.model.models.drawgen: the model of one categorical column that draws category ids
// independently from the column's profiled shares, and the ids of its missing-value companion
// from the companion's shares. It reads no rows: everything comes from the column's meta.
#include "quillmore3/modelparts.hpp"
#include "quillmore3/seeds.hpp"
#include "quillmore3/tensors.hpp"

namespace {

// Draws category ids for one categorical column from fixed probabilities. The constructor accepts
// exactly one Labelprofile and leaves both share tensors None; fit turns the meta's shares into
// tensors, and sampling refuses to run before that. sample draws the column and, when the meta has
// a gapprofile, its companion as a second, independent draw. The config carries the constructor's
// arguments but not the tensors, so a model rebuilt by from_config has to be fitted again.
const qm::Uses uses{
    {"quillmore3.meta", {"Profileset", "Labelprofile"}},
    {"quillmore3.model", {"Model"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

qm::ClassRef Drawgen;

void drawgen_init(py::object self, py::object profileset, py::object name) {
    qm::require_str(name, "name");
    Drawgen.super(self).attr("__init__")(profileset, "name"_a = name);
    py::list metas(profileset.attr("metas"));
    // An empty profileset is refused as well as one with several columns, so taking the first meta
    // below cannot fail.
    if (py::len(metas) != 1)
        qm::raise_value_error(qm::format(
            "Drawgen can only be used with a single Labelprofile. Received {} metas.", py::len(metas)));
    py::object meta = metas[py::int_(0)];
    if (!py::isinstance(meta, qm::used("Labelprofile")))
        qm::raise_value_error(qm::format(
            "Drawgen can only be used with categorical meta. Received meta '{}' which is a {}",
            meta.attr("name"), qm::type_name(meta)));
    self.attr("meta") = meta;
    // None marks the model as not fitted; drawgen_sample_one tests for it.
    self.attr("tf_frequencies") = py::none();
    self.attr("tf_missing_value_frequencies") = py::none();
}

// Wraps the shares in an outer list because TensorFlow's categorical draws expect a batch
// dimension: [0.2, 0.8] becomes a float32 tensor of shape [1, 2].
py::object shares_tensor(const py::list& shares) {
    py::list row;
    row.append(shares);
    py::module_ tf = qm::tensors::tf();
    return tf.attr("convert_to_tensor")(row, "dtype"_a = tf.attr("float32"));
}

py::object drawgen_fit(py::object self, py::object, py::object epochs, py::object steps_per_epoch,
                       py::object, py::object) {
    // The counts are validated although no training uses them, so bad values fail here as they
    // would for a model that trains.
    qm::modelparts::check_fit_counts(epochs, steps_per_epoch);
    py::object meta = self.attr("meta");
    self.attr("tf_frequencies") = shares_tensor(py::list(meta.attr("frequencies")));
    py::object gap = meta.attr("gapprofile");
    // Without a gapprofile the companion's tensor stays None, and drawgen_sample never asks for
    // it.
    if (gap.is_none()) return self;
    double missing = gap.attr("proportion_missing").cast<double>();
    py::list shares;
    // The first entry is the share of present cells; the missing kinds follow, scaled by the share
    // of missing cells. With proportion_missing 0.2 and frequencies 0.75 and 0.25, the list is
    // 0.8, 0.15, 0.05. Once ids are made 1-based, id 1 therefore means present and ids from 2 name
    // the kinds of missing value.
    shares.append(1.0 - missing);
    for (py::handle share : gap.attr("frequencies")) shares.append(share.cast<double>() * missing);
    self.attr("tf_missing_value_frequencies") = shares_tensor(shares);
    return self;
}

py::object drawgen_fit_spark(py::object self, py::object, py::object, py::object,
                             py::object batch_size, py::object epochs, py::object steps_per_epoch, py::object num_workers,
                             py::object, py::object) {
    qm::modelparts::check_fit_spark_counts(batch_size, epochs, steps_per_epoch, num_workers);
    // No Spark job is needed, as the shares come from the meta: the fit runs in the calling
    // process. It is looked up on self, so a subclass's own fit is the one used.
    self.attr("fit")("data"_a = py::none(), "epochs"_a = epochs, "steps_per_epoch"_a = steps_per_epoch);
    return self;
}

// One draw of `num_rows` ids, 1-based, for the column or for its companion. With a seed the
// draw is stateless and its stream is keyed by the seed and the drawn entry's name: two columns,
// or a column and its companion, never share random numbers, and one seed repeats the draw.
py::dict drawgen_sample_one(py::object self, py::object num_rows, py::object seed,
                            py::object missing_values) {
    qm::modelparts::check_sample_arguments(num_rows, seed);
    bool companion = py::bool_(missing_values);
    py::object shares = self.attr(companion ? "tf_missing_value_frequencies" : "tf_frequencies");
    // This must come before the key is chosen: a column without missing values has no companion
    // tensor, and reading the name of its absent gapprofile would fail with a less helpful error.
    if (shares.is_none())
        qm::raise_value_error(qm::format(
            "{} '{}' has not been fitted. Please call `fit` or `fit_spark` before calling sample.",
            qm::type_name(self), self.attr("name")));
    py::object meta = self.attr("meta");
    py::object key = companion ? py::object(meta.attr("gapprofile").attr("name")) : meta.attr("name");
    py::module_ tf = qm::tensors::tf();
    // The categorical draws take unnormalised log-probabilities, so small rounding errors in the
    // sum of the shares do no harm. A share of 0 becomes minus infinity, which gives that category
    // no chance of being drawn.
    py::object logits = tf.attr("math").attr("log")(shares);
    py::object ids;
    // Without a seed the draw uses TensorFlow's global random state, so repeated calls give
    // different rows.
    if (seed.is_none()) {
        ids = tf.attr("random").attr("categorical")(logits, "num_samples"_a = num_rows,
                                                    "dtype"_a = tf.attr("int32"));
    } else {
        ids = tf.attr("random").attr("stateless_categorical")(
            logits, "num_samples"_a = num_rows, "dtype"_a = tf.attr("int32"),
            "seed"_a = qm::seeds::named_stream(seed, key));
    }
    py::dict sampled;
    // The draw has shape [1, num_rows] and counts from 0; adding 1 and reshaping gives a flat
    // vector of 1-based ids. For three rows, [[0, 2, 1]] becomes [1, 3, 2].
    sampled[key] = tf.attr("reshape")(ids + py::int_(1), py::make_tuple(num_rows));
    return sampled;
}

py::dict drawgen_sample(py::object self, py::object num_rows, py::object seed) {
    qm::modelparts::check_sample_arguments(num_rows, seed);
    py::dict sampled = self.attr("_sample_categories_or_missing")(num_rows, seed, false);
    // The two draws know nothing of each other: a row whose companion id says missing still
    // carries an ordinary category id in the column itself.
    if (!self.attr("meta").attr("gapprofile").is_none())
        qm::tensors::update(sampled, self.attr("_sample_categories_or_missing")(num_rows, seed, true));
    return sampled;
}

py::dict drawgen_get_config(py::object self) {
    py::dict config = Drawgen.super(self).attr("get_config")();
    // Taken from the object's actual type, so a subclass records its own name rather than Drawgen.
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["profileset"] = self.attr("profileset").attr("get_config")();
    return config;
}

py::object drawgen_from_config(py::object cls, py::object config, py::object /*custom_objects*/) {
    py::object profileset = qm::modelparts::profileset_from_config(cls, config);
    // Only the profileset and the name are passed on. drawgen_get_config does not set the name
    // itself, so it has to come from the base class's config; a config without it raises KeyError.
    return cls("profileset"_a = profileset, "name"_a = config[py::str("name")]);
}

}  // namespace

PYBIND11_MODULE(drawgen, m) {
    uses.fill(m);
    m.doc() = "Frequency sampling model.";
    // Imported at load so that a missing TensorFlow shows up when the module is imported, not at
    // the first fit.
    py::module_::import("tensorflow");
    qm::ClassDef drawgen(m, "Drawgen", py::make_tuple(qm::used("Model")));
    drawgen
        .doc("Model of one categorical column that draws its category ids independently from the "
             "column's profiled shares, and the ids of its missing-value companion from the "
             "companion's shares.\n\n"
             "Args:\n"
             "    profileset: the profileset of one Labelprofile column.\n"
             "    name: the model's name.")
        .def("__init__", "self, profileset, name='Drawgen'", py::cpp_function(&drawgen_init))
        .def("fit", qm::modelparts::kFitParameters,
             "Nothing to learn from rows: the shares of the column's categories and missing "
             "values are taken from its meta. The arguments are those every model's fit takes.",
             py::cpp_function(&drawgen_fit))
        .def("fit_spark", qm::modelparts::kFitSparkParameters,
             qm::modelparts::kFitSparkWithoutJobDoc,
             py::cpp_function(&drawgen_fit_spark))
        .def("_sample_categories_or_missing", "self, num_rows, seed=None, missing_values=False",
             py::cpp_function(&drawgen_sample_one))
        .def("sample", "self, num_rows, seed=None",
             qm::modelparts::kSampleDoc,
             py::cpp_function(&drawgen_sample))
        .def("get_config", "self",
             qm::modelparts::kGetConfigDoc,
             py::cpp_function(&drawgen_get_config))
        .def("from_config", "cls, config, custom_objects=None",
             qm::modelparts::kFromConfigDoc,
             py::cpp_function(&drawgen_from_config), qm::Kind::classmethod);
    // Fills the reference through which the constructor and get_config reach the base class, so it
    // has to happen before an instance is made.
    drawgen.create(Drawgen);
}
