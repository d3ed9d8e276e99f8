// quillmore3.model.models.latentgen: the deep generative model of a table. Per-column input
// layers feed the variational engine, whose output feeds every per-column output head; sampling
// decodes latent draws through the same heads and draws values with the sampling heads.
#include "quillmore3/modelparts.hpp"
#include "quillmore3/scopes.hpp"
#include "quillmore3/tensors.hpp"

namespace {

using qm::tensors::tf;

qm::ClassRef Latentgen;

py::object keras() { return tf().attr("keras"); }

// A dictionary of `source`'s entries under `names`, in that order.
py::dict pick(py::handle source, py::handle names) {
    py::dict picked;
    for (py::handle name : names) picked[name] = source[name];
    return picked;
}

// The model's input layers carry the column names themselves, which may be any text. Every other
// layer keeps its usual name unless a column or an earlier layer holds it already; then it takes
// the first free "<name>_<n>", so that any set of distinct column names builds a model.
class LayerNames {
public:
    explicit LayerNames(py::handle input_names) {
        for (py::handle name : input_names) taken_.add(name);
    }

    void claim(py::handle layer) {
        py::str name(layer.attr("name"));
        py::str free = name;
        for (long n = 1; taken_.contains(free); ++n)
            free = py::str(qm::format("{}_{}", name, n));
        if (!free.equal(name)) layer.attr("_name") = free;
        taken_.add(free);
    }

private:
    py::set taken_;
};

void latentgen_init(py::object self, py::object profileset, py::object engine, py::object name,
                    py::kwargs kwargs) {
    qm::require_str(name, "name");
    if (engine.is_none()) engine = qm::import_from("quillmore3.layer.engines", "Latentcore")();
    qm::import_from("quillmore3.model.model", "Model").attr("__init__")(self, "profileset"_a = profileset);

    py::object intakeset = qm::import_from("quillmore3.layer.intakeheads", "Intakeset")
                               .attr("from_profileset")("profileset"_a = profileset);
    py::object emitset = qm::import_from("quillmore3.layer.emitheads", "Emitset")
                             .attr("from_profileset")("profileset"_a = profileset);
    py::object inputs = intakeset.attr("input_dict");
    py::object concatenate =
        keras().attr("layers").attr("Concatenate")("axis"_a = 1, "name"_a = "concatenate");
    LayerNames names(inputs);
    for (py::handle head : intakeset.attr("values")()) names.claim(head);
    names.claim(concatenate);
    names.claim(engine);
    for (py::handle head : emitset.attr("values")()) names.claim(head);
    py::object joined = concatenate(intakeset(inputs));
    py::object outputs = emitset(engine(joined));
    py::object losses = emitset.attr("losses");

    Latentgen.super(self).attr("__init__")(**py::dict("name"_a = name, "inputs"_a = inputs,
                                                       "outputs"_a = outputs), **kwargs);
    self.attr("engine") = engine;
    self.attr("output_collection") = emitset;
    self.attr("sampling_collection") = qm::import_from("quillmore3.layer.drawheads", "Drawset")
                                           .attr("from_profileset")("profileset"_a = profileset);
    py::object optimizers = keras().attr("optimizers");
    self.attr("compile")("optimizer"_a = optimizers.attr("Adam")("learning_rate"_a = 0.001, "clipnorm"_a = 1.0),
                         "loss"_a = losses);
    // Creating the optimiser's slots and the loss metrics now, rather than on the first step,
    // means the training function is traced once instead of twice.
    self.attr("optimizer").attr("build")(self.attr("trainable_variables"));
    self.attr("compiled_loss").attr("build")(outputs);
    // The logged "loss" is the minimised one, the engine's KL term included, so that progress,
    // early stopping and learning-rate reduction all watch what training optimises. Keras resets
    // it with the other metrics at each epoch start.
    self.attr("_minimised_loss") = keras().attr("metrics").attr("Mean")("name"_a = "loss");
    self.attr("_profileset") = profileset;
    self.attr("_patience") = py::int_(10);
    self.attr("global_batch_size") = py::none();
}

py::object latentgen_train_step(py::object self, py::object data) {
    py::dict inputs = pick(data, self.attr("input_names"));
    py::dict targets = pick(data, self.attr("loss"));
    py::object masks = self.attr("output_collection").attr("get_loss_masks")(targets);
    py::object tape = tf().attr("GradientTape")();
    py::object predictions, loss;
    qm::within(tape, [&] {
        predictions = self(inputs, "training"_a = true);
        loss = self.attr("compute_loss")("y"_a = targets, "y_pred"_a = predictions, "sample_weight"_a = masks);
    });
    self.attr("optimizer").attr("minimize")(loss, self.attr("trainable_variables"), "tape"_a = tape);

    // Each replica holds its share of the loss; the tracker's mean over replicas times their
    // count is the whole loss.
    py::object replicas = tf().attr("distribute").attr("get_strategy")().attr("num_replicas_in_sync");
    self.attr("_minimised_loss").attr("update_state")(loss * replicas);
    py::dict logs = self.attr("compute_metrics")(data, pick(data, predictions), predictions,
                                                 "sample_weight"_a = py::none());
    logs["loss"] = self.attr("_minimised_loss").attr("result")();
    return logs;
}

py::object latentgen_compute_loss(py::object self, py::object /*x*/, py::object y, py::object y_pred,
                                  py::object sample_weight) {
    py::module_ t = tf();
    py::object per_row = self.attr("compiled_loss")(y, y_pred, sample_weight);
    py::object divisor = self.attr("global_batch_size");
    if (!py::bool_(divisor)) {
        py::object first = py::iter(y).attr("__next__")();
        divisor = t.attr("shape")(y[first])[py::int_(0)];
    }
    py::object loss = t.attr("nn").attr("compute_average_loss")(per_row, "sample_weight"_a = py::none(),
                                                               "global_batch_size"_a = divisor);
    py::list added = self.attr("losses");
    if (py::len(added) > 0)
        loss = loss + t.attr("nn").attr("scale_regularization_loss")(t.attr("add_n")(added));
    return loss;
}

py::object latentgen_sample(py::object self, py::object num_rows, py::object seed) {
    qm::modelparts::check_sample_arguments(num_rows, seed);
    py::object decoded = self.attr("engine").attr("sample")(num_rows, seed);
    py::object outputs = self.attr("output_collection")(decoded);
    py::dict sampled = self.attr("sampling_collection")(outputs, "seed"_a = seed);
    // A column without a sampling head (a constant one) gets the placeholder its forward
    // transformer emits, so that the inverse collection decodes it even when no other column
    // of the table is sampled.
    py::object drawset = self.attr("sampling_collection");
    for (py::handle meta : self.attr("profileset").attr("metas")) {
        py::object name = meta.attr("name");
        if (!drawset.contains(name))
            sampled[name] = tf().attr("zeros")(py::make_tuple(num_rows), "dtype"_a = tf().attr("float32"));
    }
    return sampled;
}

// A model whose columns give no output heads (only constant columns) has nothing to learn: its
// fit leaves the weights as they are instead of failing in Keras on an empty loss.
py::object latentgen_fit(py::object self, py::args args, py::kwargs kwargs) {
    if (py::len(self.attr("output_collection")) == 0) {
        // An empty record, held by the model as Keras' own fit would leave it.
        py::object history = keras().attr("callbacks").attr("History")();
        history.attr("set_model")(self);
        history.attr("on_train_begin")();
        self.attr("history") = history;
        return history;
    }
    return Latentgen.super(self).attr("fit")(*args, **kwargs);
}

py::dict latentgen_get_config(py::object self) {
    py::dict config = Latentgen.super(self).attr("get_config")();
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["profileset"] = self.attr("profileset").attr("get_config")();
    config["engine"] = self.attr("engine").attr("get_config")();
    return config;
}

py::object latentgen_from_config(py::object cls, py::object config, py::object /*custom_objects*/) {
    qm::require_dict(config, "config");
    qm::import_from("quillmore3.utils", "assert_dict_is_config_for_class")(config, cls);
    py::object profileset =
        qm::import_from("quillmore3.meta", "Profileset").attr("from_dict")(config["profileset"]);
    py::object engine_config = config["engine"];
    py::object engine_class =
        py::module_::import("quillmore3.layer.engines").attr(engine_config["__class__"]);
    py::object engine = engine_class.attr("from_config")(engine_config);
    return cls("engine"_a = engine, "profileset"_a = profileset, "name"_a = config["name"]);
}

py::object latentgen_fit_spark(py::object self, py::object tablefeed, py::object warpset,
                               py::object profileset, py::object batch_size, py::object epochs,
                               py::object steps_per_epoch, py::object num_workers, py::object callbacks,
                               py::object verbose) {
    qm::require_ints({{batch_size, "batch_size"}, {epochs, "epochs"}, {steps_per_epoch, "steps_per_epoch"},
                      {num_workers, "num_workers"}, {verbose, "verbose"}});
    qm::require_type_or_none(callbacks, qm::list_type(), "callbacks");
    return qm::import_from("quillmore3.model.clustercoach", "fit_model_on_spark")(
        self, "tablefeed"_a = tablefeed, "warpset"_a = warpset, "profileset"_a = profileset,
        "batch_size"_a = batch_size, "epochs"_a = epochs, "steps_per_epoch"_a = steps_per_epoch,
        "num_workers"_a = num_workers, "callbacks"_a = callbacks, "verbose"_a = verbose);
}

py::object latentgen_from_profileset(py::object cls, py::object profileset, py::kwargs kwargs) {
    return cls(**py::dict("profileset"_a = profileset), **kwargs);
}

py::list latentgen_get_callbacks(py::object self, py::object distributed) {
    py::object callbacks = keras().attr("callbacks");
    py::object patience = self.attr("_patience");
    py::list list;
    list.append(callbacks.attr("EarlyStopping")("monitor"_a = "loss", "min_delta"_a = 0.0001,
                                                "patience"_a = patience, "mode"_a = "min",
                                                "restore_best_weights"_a = true));
    list.append(callbacks.attr("ReduceLROnPlateau")("monitor"_a = "loss", "factor"_a = 0.5,
                                                    "patience"_a = patience.attr("__floordiv__")(2)));
    if (py::bool_(distributed)) list.append(qm::import_from("quillmore3.model.callbacks", "Sweeper")());
    return list;
}

// Pickling carries the structure and the trained weights; the optimiser starts afresh.
py::tuple latentgen_reduce(py::object self) {
    py::object rebuild = py::module_::import("quillmore3.model.models.latentgen").attr("_rebuild");
    return py::make_tuple(rebuild, py::make_tuple(py::type::handle_of(self), self.attr("get_config")(),
                                                  self.attr("get_weights")()));
}

py::object rebuild(py::object cls, py::object config, py::object weights) {
    py::object model = cls.attr("from_config")(config);
    model.attr("set_weights")(weights);
    return model;
}

}  // namespace

PYBIND11_MODULE(latentgen, m) {
    m.doc() = "Deep table model.";
    py::object Functional = qm::import_from("keras.src.engine.functional", "Functional");
    py::object Model = qm::import_from("quillmore3.model.model", "Model");
    // Bound at load: the distributed trainer and the callback the distributed fit adds.
    qm::import_from("quillmore3.model.callbacks", "Sweeper");
    qm::import_from("quillmore3.model.clustercoach", "fit_model_on_spark");
    qm::def_function(m, "_rebuild", "cls, config, weights", py::cpp_function(&rebuild));

    qm::ClassDef latentgen(m, "Latentgen", py::make_tuple(Functional, Model));
    latentgen
        .doc("Variational auto-encoder of the columns of a table.\n\n"
             "Args:\n    profileset: the metas of the columns the model covers.\n"
             "    engine: the engine layer; a default `Latentcore` when None.\n"
             "    name: the Keras model name.\n"
             "    **kwargs: further keywords for the Keras functional model.")
        .def("__init__", "self, profileset, engine=None, name='Latentgen', **kwargs",
             py::cpp_function(&latentgen_init))
        .def("train_step", "self, data", py::cpp_function(&latentgen_train_step))
        .def("compute_loss", "self, x=None, y=None, y_pred=None, sample_weight=None",
             py::cpp_function(&latentgen_compute_loss))
        .def("sample", "self, num_rows, seed=None",
             qm::modelparts::kSampleDoc,
             py::cpp_function(&latentgen_sample))
        .def("fit", "self, *args, **kwargs",
             "Train the model with Keras' fit (the arguments of `keras.Model.fit`); a model with "
             "no output heads has nothing to learn and returns an empty history.",
             py::cpp_function(&latentgen_fit))
        .def("get_config", "self",
             "The configuration the model is rebuilt from: its name, profile and engine.",
             py::cpp_function(&latentgen_get_config))
        .def("from_config", "cls, config, custom_objects=None",
             qm::modelparts::kFromConfigDoc,
             py::cpp_function(&latentgen_from_config),
             qm::Kind::classmethod)
        .def("fit_spark",
             "self, tablefeed, warpset, profileset, batch_size, epochs, steps_per_epoch, "
             "num_workers, callbacks=None, verbose=0",
             "Fit the model over num_workers Spark tasks reading the Spark interface `tablefeed`, "
             "encoded with `warpset` as profiled in `profileset`; batch_size is the batch of all "
             "tasks together.",
             py::cpp_function(&latentgen_fit_spark))
        .def("from_profileset", "cls, profileset, **kwargs",
             "A new model over the columns of `profileset`; further keywords go to the "
             "constructor.",
             py::cpp_function(&latentgen_from_profileset),
             qm::Kind::classmethod)
        .def("get_callbacks", "self, distributed",
             "The model's own training callbacks: early stopping and learning-rate reduction on "
             "the loss, and, when distributed, a garbage collection every 10th epoch.",
             py::cpp_function(&latentgen_get_callbacks))
        .def("__reduce__", "self", py::cpp_function(&latentgen_reduce));
    latentgen.create(Latentgen);
}
