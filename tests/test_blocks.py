"""The network blocks: dense block, residual block and residual network."""
import numpy as np
import pytest
import tensorflow as tf
from seedsource import seeds  # noqa: F401

from quillmore3.layer.common import Plainstack, Residual, Skiptower

keras = tf.keras


def kinds(layers):
    return [type(layer).__name__ for layer in layers]


def named(layer):
    """The names of the sub-layers that the blocks name themselves (Keras names the others)."""
    unnamed = (keras.layers.BatchNormalization, keras.layers.Dropout)
    return [m.name for m in layer.submodules if not isinstance(m, unnamed)]


def kernel_seeds(layers):
    return [layer.kernel_initializer.seed for layer in layers if isinstance(layer, keras.layers.Dense)]


@pytest.mark.parametrize(
    "batch_norm, dropout_rate, group",
    [
        (True, 0.2, ["BatchNormalization", "Dropout", "Dense"]),
        (True, None, ["BatchNormalization", "Dense"]),
        (False, 0.0, ["Dropout", "Dense"]),
        (None, None, ["Dense"]),
    ],
)
def test_dense_block_layout_and_seeds(seeds, batch_norm, dropout_rate, group):
    block = Plainstack(8, 2, "tanh", batch_norm=batch_norm, dropout_rate=dropout_rate)
    assert kinds(block.layers) == group * 2
    dense = [layer for layer in block.layers if isinstance(layer, keras.layers.Dense)]
    assert [d.name for d in dense] == ["Plainstack_Dense_0", "Plainstack_Dense_1"]
    assert all(d.units == 8 and d.use_bias is not bool(batch_norm) for d in dense)
    assert all(d.activation is keras.activations.tanh for d in dense)
    assert [d.rate for d in block.layers if isinstance(d, keras.layers.Dropout)] == [dropout_rate] * (
        dropout_rate is not None) * 2
    assert kernel_seeds(block.layers) == seeds == [1000, 1001]
    assert block(tf.ones([3, 5])).shape == (3, 8)


def test_dense_block_names_its_layers_after_a_generated_name(seeds):
    block = Plainstack(4, 1, "relu", name=None)
    assert block.name.startswith("plainstack") and block.layers[-1].name == block.name + "_Dense_0"


def test_empty_dense_block_returns_its_input(seeds):
    block = Plainstack(4, 0, "relu")
    x = tf.constant([[1.0, 2.0]])
    assert block.layers == [] and seeds == []
    np.testing.assert_array_equal(block(x), x)


@pytest.mark.parametrize(
    "make, argument",
    [
        (lambda: Plainstack(True, 1, "relu"), "units"),
        (lambda: Plainstack(4, 2.0, "relu"), "n_layers"),
        (lambda: Plainstack(4, 1, "relu", name=3), "name"),
        (lambda: Plainstack(4, 1, "relu", dropout_rate=0), "dropout_rate"),
        (lambda: Plainstack(4, 1, "relu", dropout_rate=1), "dropout_rate"),
        (lambda: Residual(name=None), "name"),
        (lambda: Residual(units=64.0), "units"),
        (lambda: Residual(plainstack_depth=False), "plainstack_depth"),
        (lambda: Skiptower(name=None), "name"),
        (lambda: Skiptower(n_residuals=2.0), "n_residuals"),
        (lambda: Skiptower(residual_depth=True), "residual_depth"),
    ],
)
def test_argument_types_are_checked_before_anything_is_built(seeds, make, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        make()
    assert seeds == []


def test_residual_block_defaults(seeds):
    block = Residual()
    assert (block.linear.name, block.plainstack.name) == ("Residual_Linear", "Residual_Plainstack")
    assert kinds(block.plainstack.layers) == ["BatchNormalization", "Dropout", "Dense"] * 2
    assert [d.name for d in block.plainstack.layers[2::3]] == ["Residual_Plainstack_Dense_0",
                                                               "Residual_Plainstack_Dense_1"]
    assert {d.rate for d in block.plainstack.layers[1::3]} == {0.2}
    assert isinstance(block.batch_norm, keras.layers.BatchNormalization)
    # The projection draws its seed before the inner block draws its own.
    assert block.linear.kernel_initializer.seed == 1000
    assert kernel_seeds(block.plainstack.layers) == [1001, 1002] and len(seeds) == 3
    assert block(tf.ones([2, 10])).shape == (2, 64)


def test_residual_block_without_inner_layers_normalises_twice_the_projection(seeds):
    block = Residual(units=3, plainstack_depth=0)
    x = tf.random.stateless_normal([4, 5], seed=[1, 2])
    out = block(x, training=False)
    np.testing.assert_allclose(out, block.batch_norm(2.0 * block.linear(x), training=False), rtol=1e-6)
    assert len(seeds) == 1


def test_residual_network_defaults(seeds):
    tower = Skiptower()
    assert [b.name for b in tower.layers] == ["Skiptower_Residual_0", "Skiptower_Residual_1"]
    assert [(b.units, b.plainstack_depth, b.activation) for b in tower.layers] == [(64, 6, "relu")] * 2
    assert tower.layers[0].linear.name == "Skiptower_Residual_0_Linear"
    assert tower.layers[0].plainstack.name == "Skiptower_Residual_0_Plainstack"
    assert len(seeds) == 14 and tower.layers[1].linear.kernel_initializer.seed == 1007
    assert tower(tf.ones([2, 3])).shape == (2, 64)


def test_residual_network_widths_from_a_list(seeds):
    tower = Skiptower(name="enc", units=[128, 32], residual_depth=1)
    assert [(b.name, b.units) for b in tower.layers] == [("enc_Residual_0", 128), ("enc_Residual_1", 32)]
    assert tower(tf.ones([2, 7])).shape == (2, 32)
    assert Skiptower.compute_dimensions(5, 3) == [5, 5, 5] and Skiptower.compute_dimensions(5, -1) == []


@pytest.mark.parametrize(
    "units, n_residuals, error, message",
    [
        ([64], 2, ValueError, "n_residuals != len(units). If passing in units as a list, ensure it has "
                              "the correct number of elements"),
        ([64], -1, ValueError, "n_residuals != len(units)"),
        ((64, 64), 2, TypeError, "units should be an int or a list of ints. Got <class 'tuple'> instead."),
        (64.0, 2, TypeError, "units should be an int or a list of ints. Got <class 'float'> instead."),
        # True passes as an integer width, which the first block then refuses.
        (True, 2, TypeError, 'type of argument "units" must be int; got bool'),
    ],
)
def test_residual_network_refuses_inconsistent_widths(seeds, units, n_residuals, error, message):
    with pytest.raises(error) as caught:
        Skiptower(units=units, n_residuals=n_residuals)
    assert str(caught.value).startswith(message)
    assert seeds == []


@pytest.mark.parametrize("tower", [lambda: Skiptower(n_residuals=0), lambda: Skiptower(units=[], n_residuals=0)])
def test_residual_network_without_blocks_returns_its_input(seeds, tower):
    tower = tower()
    x = tf.constant([[1.0, -1.0]])
    np.testing.assert_array_equal(tower(x), x)
    assert tower.layers == [] and seeds == []


@pytest.mark.parametrize(
    "make, own_keys",
    [
        (lambda: Plainstack(16, 2, "relu", name="p", batch_norm=False, dropout_rate=0.1),
         {"units": 16, "n_layers": 2, "activation": "relu", "batch_norm": False, "dropout_rate": 0.1}),
        (lambda: Plainstack(4, 1, "relu"),
         {"units": 4, "n_layers": 1, "activation": "relu", "batch_norm": True, "dropout_rate": None}),
        (lambda: Residual(), {"units": 64, "plainstack_depth": 2, "activation": "relu"}),
        (lambda: Skiptower(), {"units": 64, "n_residuals": 2, "residual_depth": 6, "activation": "relu"}),
        (lambda: Skiptower(name="t", units=[8, 4], residual_depth=1, activation="tanh"),
         {"units": [8, 4], "n_residuals": 2, "residual_depth": 1, "activation": "tanh"}),
    ],
)
def test_configuration_round_trip(seeds, make, own_keys):
    layer = make()
    config = layer.get_config()
    assert list(config) == ["name", "trainable", "dtype", *own_keys]
    assert {k: config[k] for k in own_keys} == own_keys
    assert type(config["units"]) in (int, list)
    drawn = len(seeds)
    rebuilt = type(layer).from_config(config)
    assert rebuilt.get_config() == config
    assert named(rebuilt) == named(layer)
    assert len(seeds) == 2 * drawn and kernel_seeds(rebuilt.submodules) != kernel_seeds(layer.submodules)


@pytest.mark.parametrize(
    "make",
    [
        lambda: Plainstack(6, 2, "relu", dropout_rate=0.5),
        lambda: Residual(units=6),
        lambda: Skiptower(units=[6, 5]),
    ],
)
def test_blocks_trace_in_graph_mode_and_ignore_extra_call_arguments(seeds, make):
    block = make()
    x = tf.random.stateless_normal([8, 3], seed=[3, 4])
    assert block.compute_output_shape(x.shape) == block(x).shape
    traced = tf.function(lambda x: block(x, training=False, mask=None))
    np.testing.assert_allclose(traced(x), block(x), rtol=1e-5, atol=1e-6)
    mapped = tf.data.Dataset.from_tensor_slices(x).batch(4).map(lambda b: block(b, training=False))
    np.testing.assert_allclose(np.concatenate(list(mapped.as_numpy_iterator())), block(x), rtol=1e-5, atol=1e-6)
    # Batch normalisation and dropout take the training flag from the enclosing call.
    assert not np.allclose(block(x, training=True), block(x, training=False))


def test_model_holding_the_blocks_saves_and_reloads_its_weights(seeds, tmp_path):
    def model():
        inputs = keras.Input(shape=(5,))
        x = Skiptower(units=[8, 6], residual_depth=2)(inputs)
        x = Residual(units=4, plainstack_depth=1)(x)
        return keras.Model(inputs, Plainstack(3, 1, "relu", dropout_rate=0.1)(x))

    trained = model()
    names = [w.name for w in trained.weights]
    assert len(names) == len(set(names))
    rng = np.random.default_rng(0)
    # Every weight, moving statistics included, gets a value that no fresh model has.
    trained.set_weights([rng.uniform(0.5, 1.5, size=w.shape) for w in trained.get_weights()])
    x = rng.normal(size=(32, 5)).astype("float32")
    for path in (tmp_path / "weights.h5", tmp_path / "weights"):
        trained.save_weights(path)
        twin = model()
        twin.load_weights(path)
        np.testing.assert_allclose(twin(x), trained(x), rtol=1e-6)
