// quillmore3.model.models.latentgen: the deep generative model of a table. Per-column input
// layers feed the variational engine, whose output feeds every per-column output head; sampling
// decodes latent draws through the same heads and draws values with the sampling heads.
#include "quillmore3/compat.hpp"
#include "quillmore3/modelparts.hpp"
#include "quillmore3/scopes.hpp"
#include "quillmore3/tensors.hpp"

#include <algorithm>
#include <utility>
#include <vector>

namespace {

const qm::Uses uses{
    {"quillmore3.layer.drawheads", {"Drawset"}},
    {"quillmore3.layer.emitheads", {"Emitset"}},
    qm::Use("quillmore3.layer.engines", {"Latentcore"}).as("engines"),
    {"quillmore3.layer.intakeheads", {"Intakeset"}},
    {"quillmore3.meta", {"Profileset"}},
    {"quillmore3.model.callbacks", {"Sweeper"}},
    {"quillmore3.model.clustercoach", {"fit_model_on_spark"}},
    {"quillmore3.model.model", {"Model"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

using qm::tensors::keras;
using qm::tensors::tf;

qm::ClassRef Latentgen;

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

// ---------------------------------------------------------------------------------------------
// Adam with its arithmetic unchanged and its work done in fewer operations: the gradients of
// one shape are clipped together, and each variable's update is one fused kernel with the
// step's scalars computed once. Keras' own version spends some fifty small
// operations per variable, which made the optimiser most of a training step.

qm::ClassRef StepAdam;

bool is_plain_float32(py::handle tensor) {
    py::module_ t = tf();
    return !tensor.is_none() && !py::isinstance(tensor, t.attr("IndexedSlices")) &&
           tensor.attr("dtype").equal(t.attr("float32"));
}

// `tf.clip_by_norm(g, clipnorm)` for every gradient, as `g * clipnorm / max(norm(g), clipnorm)`.
// The gradients of one shape (the heads' kernels and biases, repeated engine blocks) are stacked
// and clipped together, so the operations grow with the shapes rather than the variables.
py::object adam_clip_gradients(py::object self, py::object grads) {
    py::object clipnorm = self.attr("clipnorm");
    py::list gradients(grads);
    bool plain = !clipnorm.is_none() && py::float_(clipnorm).cast<double>() > 0 && py::len(gradients) > 0;
    for (py::handle g : gradients) plain = plain && is_plain_float32(g);
    if (!plain) return StepAdam.super(self).attr("_clip_gradients")(grads);
    py::module_ t = tf();
    // Groups of gradient positions by shape, in first-seen order; a shape not fully known is a
    // group of its own.
    py::dict group_of_shape;
    std::vector<std::vector<size_t>> groups;
    for (size_t i = 0; i < gradients.size(); ++i) {
        py::object shape = gradients[i].attr("shape");
        if (!py::bool_(shape.attr("is_fully_defined")())) {
            groups.push_back({i});
            continue;
        }
        py::tuple key(shape.attr("as_list")());
        if (!group_of_shape.contains(key)) {
            group_of_shape[key] = py::int_(groups.size());
            groups.emplace_back();
        }
        groups[py::int_(group_of_shape[key]).cast<size_t>()].push_back(i);
    }
    // The squared norms: those of the lone gradients in one vector, then one per group of
    // stacked gradients.
    py::list lone, stacks, squares;
    std::vector<long> sizes;
    std::vector<size_t> lone_at;
    for (const auto& group : groups) {
        py::object g = gradients[group[0]];
        if (group.size() == 1) {
            lone.append(t.attr("reduce_sum")(g * g));
            lone_at.push_back(group[0]);
            continue;
        }
        py::list members;
        for (size_t i : group) members.append(gradients[i]);
        py::object stacked = t.attr("stack")(members);
        py::list axes;
        for (long axis = 1; axis < py::int_(stacked.attr("shape").attr("rank")).cast<long>(); ++axis) axes.append(axis);
        stacks.append(stacked);
        squares.append(py::len(axes) == 0 ? stacked * stacked
                                          : t.attr("reduce_sum")(stacked * stacked, "axis"_a = axes));
        sizes.push_back(static_cast<long>(group.size()));
    }
    if (!lone_at.empty()) {
        squares.insert(0, t.attr("stack")(lone));
        sizes.insert(sizes.begin(), static_cast<long>(lone_at.size()));
    }
    py::object all = py::len(squares) == 1 ? py::object(squares[0]) : t.attr("concat")(squares, "axis"_a = 0);
    py::object bounds = t.attr("maximum")(t.attr("sqrt")(all), clipnorm);
    py::list parts_of_bounds = py::len(squares) == 1 ? py::list(py::make_tuple(bounds))
                                                     : py::list(t.attr("split")(bounds, py::cast(sizes)));
    py::list clipped(gradients.size());
    size_t next = 0;
    if (!lone_at.empty()) {
        py::list each = t.attr("unstack")(parts_of_bounds[next++]);
        for (size_t j = 0; j < lone_at.size(); ++j)
            clipped[lone_at[j]] = (py::object(gradients[lone_at[j]]) * clipnorm) / each[j];
    }
    size_t stacked_at = 0;
    for (const auto& group : groups) {
        if (group.size() == 1) continue;
        py::object stacked = stacks[stacked_at++];
        py::list shape;  // the group's bounds, one per stacked gradient
        shape.append(static_cast<long>(group.size()));
        for (long axis = 1; axis < py::int_(stacked.attr("shape").attr("rank")).cast<long>(); ++axis) shape.append(1);
        py::list parts = t.attr("unstack")((stacked * clipnorm) / t.attr("reshape")(parts_of_bounds[next++], shape));
        for (size_t j = 0; j < group.size(); ++j) clipped[group[j]] = parts[j];
    }
    return clipped;
}

// Without a distribution strategy the one replica's gradients are their own sum: Keras' all-reduce
// there only adds an identity and a custom-gradient walk of the graph per variable.
py::object adam_aggregate_gradients(py::object self, py::object grads_and_vars) {
    if (!py::bool_(tf().attr("distribute").attr("has_strategy")())) return grads_and_vars;
    return StepAdam.super(self).attr("aggregate_gradients")(grads_and_vars);
}

// The learning rate, the betas, their powers at this step and epsilon, each one tensor shared by
// every variable's update; kept out of Keras' attribute tracking.
py::object adam_internal_apply_gradients(py::object self, py::object grads_and_vars) {
    py::module_ t = tf();
    py::object f32 = t.attr("float32");
    py::object step = t.attr("cast")(py::object(self.attr("iterations")) + py::int_(1), f32);
    py::dict own = self.attr("__dict__");
    py::object beta_1 = t.attr("cast")(self.attr("beta_1"), f32);
    py::object beta_2 = t.attr("cast")(self.attr("beta_2"), f32);
    own["_step_scalars"] = py::make_tuple(
        t.attr("cast")(t.attr("convert_to_tensor")(self.attr("learning_rate")), f32),
        t.attr("pow")(beta_1, step), t.attr("pow")(beta_2, step), beta_1, beta_2,
        t.attr("cast")(self.attr("epsilon"), f32));
    py::object result;
    try {
        // Without a strategy, each variable's update goes straight to its kernel rather than
        // through the default strategy's per-variable merge call.
        if (!py::bool_(t.attr("distribute").attr("has_strategy")()) && !py::bool_(self.attr("jit_compile")) &&
            !py::bool_(self.attr("use_ema"))) {
            for (py::handle pair : grads_and_vars) {
                py::tuple gv(py::reinterpret_borrow<py::object>(pair));
                self.attr("_update_step")(gv[0], gv[1]);
            }
            result = self.attr("iterations").attr("assign_add")(1);
        } else {
            result = StepAdam.super(self).attr("_internal_apply_gradients")(grads_and_vars);
        }
    } catch (...) {
        own.attr("pop")("_step_scalars", py::none());
        throw;
    }
    own.attr("pop")("_step_scalars", py::none());
    return result;
}

// Every slot starts at zeros: while `build` runs, one zeros tensor per shape and type is the
// initial value of all the slots of that shape (each variable copies it), not a new one each.
py::object adam_build(py::object self, py::object var_list) {
    py::dict own = self.attr("__dict__");
    own["_slot_zeros"] = py::dict();
    try {
        StepAdam.super(self).attr("build")(var_list);
    } catch (...) {
        own.attr("pop")("_slot_zeros", py::none());
        throw;
    }
    own.attr("pop")("_slot_zeros", py::none());
    return py::none();
}

py::object adam_add_variable_from_reference(py::object self, py::object model_variable,
                                            py::object variable_name, py::object shape,
                                            py::object initial_value) {
    py::dict own = self.attr("__dict__");
    py::object reference = model_variable.attr("shape");
    if (own.contains("_slot_zeros") && initial_value.is_none() && shape.is_none() &&
        py::getattr(self, "_mesh", py::none()).is_none() && py::bool_(reference.attr("is_fully_defined")())) {
        py::dict zeros = own["_slot_zeros"];
        py::tuple key = py::make_tuple(py::tuple(reference.attr("as_list")()), model_variable.attr("dtype").attr("name"));
        if (!zeros.contains(key)) zeros[key] = tf().attr("zeros")(reference, "dtype"_a = model_variable.attr("dtype"));
        initial_value = zeros[key];
    }
    return StepAdam.super(self).attr("add_variable_from_reference")(model_variable, variable_name, shape, initial_value);
}

// m += (g - m)(1 - beta_1); v += (g^2 - v)(1 - beta_2);
// var -= lr sqrt(1 - beta_2^t) / (1 - beta_1^t) * m / (sqrt(v) + epsilon), in one kernel.
py::object adam_update_step(py::object self, py::object gradient, py::object variable) {
    py::dict own = self.attr("__dict__");
    if (!own.contains("_step_scalars") || py::bool_(self.attr("amsgrad")) || !is_plain_float32(gradient) ||
        !variable.attr("dtype").equal(tf().attr("float32")))
        return StepAdam.super(self).attr("update_step")(gradient, variable);
    py::tuple scalars = own["_step_scalars"];
    auto [m, v] = qm::compat::keras_adam_moments(self, variable);
    return tf().attr("raw_ops").attr("ResourceApplyAdam")(
        "var"_a = variable.attr("handle"), "m"_a = m.attr("handle"), "v"_a = v.attr("handle"),
        "beta1_power"_a = scalars[1], "beta2_power"_a = scalars[2], "lr"_a = scalars[0],
        "beta1"_a = scalars[3], "beta2"_a = scalars[4], "epsilon"_a = scalars[5], "grad"_a = gradient);
}

// ---------------------------------------------------------------------------------------------

void latentgen_init(py::object self, py::object profileset, py::object engine, py::object name,
                    py::kwargs kwargs) {
    qm::require_str(name, "name");
    if (engine.is_none()) engine = qm::used("Latentcore")();
    qm::used("Model").attr("__init__")(self, "profileset"_a = profileset);

    py::object intakeset =
        qm::used("Intakeset").attr("from_profileset")("profileset"_a = profileset);
    py::object emitset = qm::used("Emitset").attr("from_profileset")("profileset"_a = profileset);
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
    self.attr("sampling_collection") =
        qm::used("Drawset").attr("from_profileset")("profileset"_a = profileset);
    self.attr("compile")("optimizer"_a = StepAdam.obj()("learning_rate"_a = 0.001, "clipnorm"_a = 1.0),
                         "loss"_a = losses);
    // Creating the optimiser's slots now, rather than on the first step, means the training
    // function is traced once instead of twice.
    self.attr("optimizer").attr("build")(self.attr("trainable_variables"));
    // The logged "loss" is the minimised one, the engine's KL term included, so that progress,
    // early stopping and learning-rate reduction all watch what training optimises. Keras resets
    // it with the other metrics at each epoch start.
    self.attr("_minimised_loss") = keras().attr("metrics").attr("Mean")("name"_a = "loss");
    // Each head's logged loss, "<head>_loss", all heads in one running mean; the training step
    // computes the losses itself, so Keras' per-output loss bookkeeping is never built.
    py::ssize_t heads = py::len(emitset);
    if (heads > 0)
        self.attr("_head_losses") =
            keras().attr("metrics").attr("MeanTensor")("name"_a = "head_losses", "shape"_a = py::make_tuple(heads));
    // The order in which the engine reads the features: the input layers' order.
    py::list feature_order;
    for (py::handle feature : intakeset) feature_order.append(feature);
    py::dict(self.attr("__dict__"))["_feature_order"] = feature_order;
    self.attr("_profileset") = profileset;
    self.attr("_patience") = py::int_(10);
    self.attr("global_batch_size") = py::none();
}

// The features side by side in input order, as the engine reads them: the vectors stacked and
// the matrices joined, each set at once, then put in input order by one gather.
py::object joined_features(py::object data, py::object order) {
    py::module_ t = tf();
    py::object f32 = t.attr("float32");
    py::list features, vectors, matrices;
    std::vector<long> widths;  // 0 for a vector; -1 for a matrix whose width only the step knows
    for (py::handle name : order) {
        py::object feature = t.attr("cast")(data[name], f32);
        py::object shape = feature.attr("shape");
        bool vector = py::int_(shape.attr("rank")).cast<long>() == 1;
        py::object width = vector ? py::none() : py::object(shape[py::int_(-1)]);
        widths.push_back(vector ? 0 : width.is_none() ? -1 : width.cast<long>());
        (vector ? vectors : matrices).append(feature);
        features.append(feature);
    }
    bool known = std::find(widths.begin(), widths.end(), -1) == widths.end();
    if (py::len(matrices) == 0) return t.attr("stack")(vectors, "axis"_a = 1);
    if (py::len(vectors) == 0) return t.attr("concat")(matrices, "axis"_a = 1);
    if (!known) {
        for (size_t i = 0; i < widths.size(); ++i)
            if (widths[i] == 0) features[i] = t.attr("expand_dims")(features[i], -1);
        return t.attr("concat")(features, "axis"_a = 1);
    }
    // Column c of the stacked vectors is vector c; the matrices' columns follow them.
    std::vector<long> source;
    long vector_at = 0, matrix_at = static_cast<long>(py::len(vectors));
    for (long width : widths) {
        if (width == 0) source.push_back(vector_at++);
        for (long i = 0; i < width; ++i) source.push_back(matrix_at++);
    }
    py::list parts;
    parts.append(t.attr("stack")(vectors, "axis"_a = 1));
    parts.append(py::len(matrices) == 1 ? py::object(matrices[0]) : t.attr("concat")(matrices, "axis"_a = 1));
    return t.attr("gather")(t.attr("concat")(parts, "axis"_a = 1), py::cast(source), "axis"_a = 1);
}

// One step on a batch: the engine on the features in input order, every head's masked loss
// computed at once by the output collection, the mean over the global batch plus the engine's
// KL term minimised. The same values as the functional model's outputs through Keras' per-output
// losses, without their bookkeeping; the heads' logged losses are those Keras would log.
py::object latentgen_train_step(py::object self, py::object data) {
    py::module_ t = tf();
    py::object f32 = t.attr("float32");
    py::object joined = joined_features(data, self.attr("__dict__")["_feature_order"]);
    py::object engine = self.attr("engine");
    py::object tape = t.attr("GradientTape")();
    py::object rows, loss;
    qm::within(tape, [&] {
        rows = self.attr("output_collection").attr("weighted_losses")(engine(joined, "training"_a = true), data);
        py::object divisor = self.attr("global_batch_size");
        if (!py::bool_(divisor)) divisor = t.attr("shape")(rows)[py::int_(0)];
        loss = t.attr("nn").attr("compute_average_loss")(t.attr("reduce_sum")(rows, "axis"_a = 1),
                                                         "global_batch_size"_a = divisor);
        py::list added = engine.attr("losses");
        if (py::len(added) > 0)
            loss = loss + t.attr("nn").attr("scale_regularization_loss")(t.attr("add_n")(added));
    });
    self.attr("optimizer").attr("minimize")(loss, self.attr("trainable_variables"), "tape"_a = tape);

    // Each replica holds its share of the loss; the tracker's mean over replicas times their
    // count is the whole loss.
    py::object replicas = t.attr("distribute").attr("get_strategy")().attr("num_replicas_in_sync");
    py::object minimised = self.attr("_minimised_loss");
    minimised.attr("update_state")(loss * replicas);
    // Keras weighs a step's per-row head losses by the batch size, counting it once per row.
    py::object batch = t.attr("cast")(t.attr("shape")(rows)[py::int_(0)], f32);
    py::object head_losses = self.attr("_head_losses");
    head_losses.attr("update_state")(t.attr("reduce_mean")(rows, "axis"_a = 0), "sample_weight"_a = batch * batch);

    py::dict logs;
    logs["loss"] = minimised.attr("result")();
    py::object per_head = t.attr("unstack")(head_losses.attr("result")());
    long i = 0;
    for (py::handle head : self.attr("output_collection").attr("values")())
        logs[py::str(head.attr("name")) + py::str("_loss")] = per_head[py::int_(i++)];
    // The engine's KL metric, and whatever else a layer adds; never over a value set above.
    for (py::handle metric : self.attr("metrics")) {
        py::object name = metric.attr("name");
        if (!metric.is(minimised) && !metric.is(head_losses) && !logs.contains(name))
            logs[name] = metric.attr("result")();
    }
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
    qm::used("assert_dict_is_config_for_class")(config, cls);
    py::object profileset = qm::used("Profileset").attr("from_dict")(config["profileset"]);
    py::object engine_config = config["engine"];
    py::object engine_class = qm::used("engines").attr(engine_config["__class__"]);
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
    qm::modelparts::check_fit_spark_counts(batch_size, epochs, steps_per_epoch, num_workers);
    return qm::used("fit_model_on_spark")(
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
    if (py::bool_(distributed)) list.append(qm::used("Sweeper")());
    return list;
}

// Pickling carries the structure and the trained weights; the optimiser starts afresh.
py::tuple latentgen_reduce(py::object self) {
    py::object rebuild = qm::this_module().attr("_rebuild");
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
    uses.fill(m);
    m.doc() = "Deep table model.";
    py::object Functional = qm::compat::keras_functional();
    py::object Model = qm::used("Model");
    qm::def_function(m, "_rebuild", "cls, config, weights", py::cpp_function(&rebuild));

    qm::ClassDef step_adam(m, "StepAdam", py::make_tuple(qm::compat::keras_adam()));
    step_adam
        .doc("Keras' Adam, the same update with the same settings, carried out by fused kernels: "
             "the per-gradient norm clipping of the gradients of one shape at once and one kernel "
             "per variable's update.")
        .def("_clip_gradients", "self, grads", py::cpp_function(&adam_clip_gradients))
        .def("build", "self, var_list", py::cpp_function(&adam_build))
        .def("add_variable_from_reference",
             "self, model_variable, variable_name, shape=None, initial_value=None",
             py::cpp_function(&adam_add_variable_from_reference))
        .def("aggregate_gradients", "self, grads_and_vars", py::cpp_function(&adam_aggregate_gradients))
        .def("_internal_apply_gradients", "self, grads_and_vars",
             py::cpp_function(&adam_internal_apply_gradients))
        .def("update_step", "self, gradient, variable", py::cpp_function(&adam_update_step));
    step_adam.create(StepAdam);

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
