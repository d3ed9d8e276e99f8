"""One training step of the deep model against a plain eager computation of the same step: the
network applied layer by layer, each head's loss with its mask, the KL term, per-gradient norm
clipping and Adam with the model's settings. However the step is executed, what it computes must
stay this."""
import contextlib

import numpy as np
import pytest
import tensorflow as tf
from keras.src.backend import RandomGenerator

from heads_table import profiled_table
from quillmore3.layer.intakeheads import Intakeset
from quillmore3.model.models import Latentgen
from quillmore3.transformer import Warpset

BATCH = 32


@pytest.fixture(scope="module")
def setting():
    """A seeded model of the table with every head kind and companions, its dropout made
    repeatable, and one fixed batch."""
    _, feed, profileset = profiled_table()
    batch = next(iter(feed.get_tf_dataset(profileset=profileset).batch(BATCH, drop_remainder=True)
                      .map(Warpset.from_profileset(profileset))))
    tf.keras.utils.set_random_seed(11)
    model = Latentgen(profileset=profileset)
    # The same dropout mask on every call, eager or traced, so both computations see it.
    dropouts = [layer for layer in all_layers(model.engine) if isinstance(layer, tf.keras.layers.Dropout)]
    assert dropouts
    for seed, layer in enumerate(dropouts):
        layer._random_generator = RandomGenerator(seed=seed + 1, rng_type="stateless")
    return model, batch


def all_layers(layer):
    yield layer
    for inner in list(getattr(layer, "layers", [])) + [getattr(layer, name, None) for name in
                                                 ("encoder", "decoder", "linear", "plainstack",
                                                  "batch_norm", "dense_mean", "dense_log_var")]:
        if isinstance(inner, tf.keras.layers.Layer):
            yield from all_layers(inner)


def stock_network(network, x):
    """A residual network through the stock Keras layers it is made of."""
    for block in network.layers:
        skip = block.linear(x, training=True)
        y = skip
        for layer in block.plainstack.layers:
            y = layer(y, training=True)
        x = block.batch_norm(y + skip, training=True)
    return x


def rectified_layers(model):
    layers = [layer for layer in all_layers(model.engine)
              if isinstance(layer, tf.keras.layers.Dense) and layer.activation is tf.keras.activations.relu]
    assert layers, "no ReLU layer found: the step's slopes would go unchecked"
    return layers


@contextlib.contextmanager
def activations_replaced(layers, make):
    """Each layer's activation replaced by `make(layer)` for the duration."""
    saved = [layer.activation for layer in layers]
    try:
        for layer in layers:
            layer.activation = make(layer)
        yield
    finally:
        for layer, activation in zip(layers, saved):
            layer.activation = activation


def relu_inputs_of_step(model, batch):
    """Each ReLU's input in the model's own forward pass of the step, by layer name."""
    inputs = {}

    def recording(layer):
        def relu(x):
            inputs[layer.name] = x.numpy()
            return tf.nn.relu(x)
        return relu

    features = [tf.reshape(tf.cast(batch[name], tf.float32), (BATCH, -1))
                for name in Intakeset.from_profileset(model.profileset)]
    with activations_replaced(rectified_layers(model), recording):
        model.engine(tf.concat(features, axis=1), training=True)
    return inputs


def relu_on_the_steps_side(step_inputs):
    """ReLU whose slope, at an input within rounding noise of zero, is the one the step itself
    took there. Float32 forward passes this deep differ from the float64 one by up to about 2e-5
    of a layer's largest ReLU input, so such an input falls on either side of zero depending on
    the order of the sums, and its slope of 0 or 1 moves every gradient upstream of it by
    percents. Only inputs that close, and only their sign, are taken from the step."""
    def make(layer):
        def relu(x):
            taken = step_inputs[layer.name]
            own = x.numpy()
            crossed = (own > 0) != (taken > 0)
            noise = 2e-5 * np.abs(own).max()
            assert np.all(np.abs(own - taken)[crossed] <= noise), layer.name
            slope = np.where(crossed, taken > 0, own > 0).astype(np.float32)
            return x * slope
        return relu
    return make


def head_loss(head, target, prediction):
    kind = type(head).__name__
    if kind == "Manylabelemit":
        p = prediction / tf.reduce_sum(prediction, axis=-1, keepdims=True)
        p = tf.clip_by_value(p, 1e-7, 1 - 1e-7)
        return -tf.reduce_sum(target * tf.math.log(p), axis=-1)
    if kind == "Realemit":
        return tf.reduce_mean(tf.square(target - prediction), axis=-1)
    if kind == "Twolabelemit":
        p = tf.clip_by_value(prediction, 1e-7, 1 - 1e-7)
        return -tf.reduce_mean(target * tf.math.log(p) + (1 - target) * tf.math.log(1 - p), axis=-1)
    raise AssertionError(kind)


def moving_statistics(model):
    return [w for w in model.non_trainable_weights if "moving_" in w.name]


def eager_step(model, batch):
    """The step by hand: the loss, each head's logged loss, the new weights and Adam's slots."""
    engine = model.engine
    inputs = [tf.reshape(tf.cast(batch[name], tf.float32), (BATCH, -1)) for name in Intakeset.from_profileset(model.profileset)]
    with tf.GradientTape() as tape:
        hidden = stock_network(engine.encoder, tf.concat(inputs, axis=1))
        z_mean = engine.dense_mean(hidden)
        z_log_var = engine.dense_log_var(hidden)
        epsilon = engine.random_generator.normal(shape=tf.shape(z_mean), dtype=tf.float32)
        decoded = stock_network(engine.decoder, z_mean + tf.exp(0.5 * z_log_var) * epsilon)
        kl = -0.5 * tf.reduce_mean(1 + z_log_var - tf.square(z_mean) - tf.exp(z_log_var))
        per_head = {}
        for name, head in model.output_collection.items():
            rows = head_loss(head, tf.reshape(batch[name], (BATCH, -1)), head.emithead(decoded))
            if head.missing_value_col is not None:
                rows = rows * tf.cast(batch[head.missing_value_col][:, 1] > 0, tf.float32)
            per_head[head.name] = rows
        loss = tf.add_n([tf.reduce_sum(rows) for rows in per_head.values()]) / BATCH + kl
    variables = model.trainable_variables
    grads = tape.gradient(loss, variables)
    new, slots = [], []
    lr, b1, b2, eps = 0.001, 0.9, 0.999, 1e-7
    for grad, variable in zip(grads, variables):
        g = grad.numpy().astype(np.float64)
        g = g / max(np.sqrt((g * g).sum()), 1.0)
        m, v = (1 - b1) * g, (1 - b2) * g * g
        alpha = lr * np.sqrt(1 - b2) / (1 - b1)
        new.append(variable.numpy() - alpha * m / (np.sqrt(v) + eps))
        slots.append((m, v))
    logged = {name: float(tf.reduce_mean(rows)) for name, rows in per_head.items()}
    moving = [w.numpy() for w in moving_statistics(model)]
    return float(loss), float(kl), logged, new, slots, moving


def test_a_training_step_computes_the_plain_losses_and_adam_update(setting):
    model, batch = setting
    before = model.get_weights()
    before_trainable = [v.numpy() for v in model.trainable_variables]
    state = model.engine.random_generator.state.numpy()
    step_inputs = relu_inputs_of_step(model, batch)
    model.set_weights(before)
    model.engine.random_generator.state.assign(state)
    with activations_replaced(rectified_layers(model), relu_on_the_steps_side(step_inputs)):
        loss, kl, per_head, new, slots, moving = eager_step(model, batch)

    model.set_weights(before)
    model.engine.random_generator.state.assign(state)
    logs = model.fit(tf.data.Dataset.from_tensors(batch).repeat(), epochs=1, steps_per_epoch=1,
                     verbose=0).history

    assert logs["loss"][0] == pytest.approx(loss, rel=1e-5)
    assert logs["kl_loss"][0] == pytest.approx(kl, rel=1e-5)
    for name, value in per_head.items():
        assert logs[f"{name}_loss"][0] == pytest.approx(value, rel=1e-4, abs=1e-7), name
    # Adam's first moment is a tenth of the clipped gradient, its second a thousandth of its square.
    # The biases feeding straight into batch normalisation have a gradient of zero but for
    # rounding noise (up to about 1e-5 either way, whichever way the sums are ordered), which
    # Adam's first step turns into a step of up to the learning rate either way: those entries are
    # held only to that noise and that bound. Some twenty batch normalisations deep, float32
    # rounding reaches a gradient's small entries as an absolute error: measured against the
    # same step in float64, the plain computation itself is off by up to 5e-4 of the tensor's
    # largest entry, so each entry is held to that much of its tensor's scale besides its own.
    optimizer = model.optimizer
    for variable, (m, v), expected, start in zip(model.trainable_variables, slots, new, before_trainable):
        index = optimizer._index_dict[optimizer._var_key(variable)]
        clear = np.abs(m) > 1e-5
        momentum = optimizer._momentums[index].numpy()
        np.testing.assert_allclose(momentum[clear], m[clear], rtol=1e-3, atol=max(1e-6, 5e-4 * np.abs(m).max()),
                                   err_msg=variable.name)
        assert np.all(np.abs(momentum[~clear]) <= 2e-5), variable.name
        np.testing.assert_allclose(optimizer._velocities[index].numpy(), v, rtol=2e-3, atol=1e-9,
                                   err_msg=variable.name)
        np.testing.assert_allclose(variable.numpy()[clear], expected[clear], rtol=1e-5, atol=2e-6,
                                   err_msg=variable.name)
        assert np.all(np.abs(variable.numpy() - start) <= 1.0001e-3), variable.name
    for weight, expected in zip(moving_statistics(model), moving):
        np.testing.assert_allclose(weight.numpy(), expected, rtol=1e-5, atol=1e-6, err_msg=weight.name)
    assert int(optimizer.iterations.numpy()) == 1
