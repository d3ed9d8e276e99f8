"""The variational engine: its networks, seeds, divergence term, sampling and configuration."""
import copy

import numpy as np
import pytest
import tensorflow as tf
from mixed_table import encode, feature_matrix, mixed_frame, profile
from seedsource import seeds  # noqa: F401

import quillmore3.layer.engines
import quillmore3.utils
from quillmore3.layer.common import Skiptower
from quillmore3.layer.engines.latentcore import DEFAULT_TF_DTYPE, Latentcore

keras = tf.keras
SMALL = {"units": 16, "residual_depth": 1}


def small_engine(**kwargs):
    return Latentcore(latent_dim=4, encoder_kwargs=dict(SMALL), decoder_kwargs=dict(SMALL), **kwargs)


def kernel_seeds(layer):
    return [m.kernel_initializer.seed for m in layer.submodules if isinstance(m, keras.layers.Dense)]


def test_namespace_and_dtype():
    assert quillmore3.layer.engines.Latentcore is Latentcore
    assert DEFAULT_TF_DTYPE is tf.float32
    assert Latentcore.__doc__.startswith("Variational AutoEncoder")


def test_default_engine(seeds):
    engine = Latentcore()
    assert engine.name == "Latentcore" and engine.latent_dim == 32
    assert (engine.encoder.name, engine.decoder.name) == ("Latentcore_SkiptowerEncoder", "Latentcore_SkiptowerDecoder")
    assert [b.name for b in engine.decoder.layers] == ["Latentcore_SkiptowerDecoder_Residual_0",
                                                       "Latentcore_SkiptowerDecoder_Residual_1"]
    assert [(b.units, b.plainstack_depth) for b in engine.encoder.layers + engine.decoder.layers] == [(64, 6)] * 4
    assert engine.dense_mean.units == engine.dense_log_var.units == 32
    # Encoder draws, then the training generator's, then the decoder's: 14 + 1 + 14.
    assert len(seeds) == 29
    assert kernel_seeds(engine.encoder) == seeds[:14] and kernel_seeds(engine.decoder) == seeds[15:]
    expected = tf.random.Generator.from_seed(seeds[14], alg=tf.random.Algorithm.PHILOX)
    np.testing.assert_array_equal(engine.random_generator.state, expected.state)
    assert engine(tf.ones([3, 11])).shape == (3, 64)


def test_network_settings_leave_the_callers_dictionaries_alone(seeds):
    encoder_kwargs = {"name": "enc", "units": 128, "n_residuals": 1, "residual_depth": 1}
    decoder_kwargs = {"units": [8, 4], "n_residuals": 2, "residual_depth": 1}
    snapshot = copy.deepcopy((encoder_kwargs, decoder_kwargs))
    engine = Latentcore("E", 3, encoder_kwargs, decoder_kwargs)
    assert (engine.encoder.name, engine.decoder.name) == ("enc", "E_SkiptowerDecoder")
    assert [b.units for b in engine.encoder.layers] == [128] and engine(tf.ones([2, 5])).shape == (2, 4)
    assert (encoder_kwargs, decoder_kwargs) == snapshot
    assert Latentcore(encoder_kwargs={}).encoder.name == "Latentcore_SkiptowerEncoder"


@pytest.mark.parametrize(
    "kwargs, argument",
    [
        ({"name": None}, "name"),
        ({"latent_dim": True}, "latent_dim"),
        ({"latent_dim": 8.0}, "latent_dim"),
        ({"encoder_kwargs": [("units", 8)]}, "encoder_kwargs"),
        ({"decoder_kwargs": "units=8"}, "decoder_kwargs"),
    ],
)
def test_argument_types_are_checked_before_anything_is_built(seeds, kwargs, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        Latentcore(**kwargs)
    assert seeds == []


def test_configuration_rebuilds_the_same_engine_and_stays_unchanged(seeds):
    engine = Latentcore(name="E", latent_dim=8, encoder_kwargs={"name": "enc", "units": [16, 8]})
    drawn = len(seeds)
    config = engine.get_config()
    assert list(config) == ["name", "trainable", "dtype", "__class__", "latent_dim", "encoder_kwargs", "decoder_kwargs"]
    assert config["__class__"] == "Latentcore" and config["latent_dim"] == 8
    assert config["encoder_kwargs"] == engine.encoder.get_config() and config["encoder_kwargs"]["units"] == [16, 8]
    assert config["decoder_kwargs"]["name"] == "E_SkiptowerDecoder"
    snapshot = copy.deepcopy(config)
    first, second = Latentcore.from_config(config), Latentcore.from_config(config)
    assert config == snapshot
    for rebuilt in (first, second):
        assert rebuilt.get_config() == config
        assert [b.name for b in rebuilt.encoder.layers] == ["enc_Residual_0", "enc_Residual_1"]
    # Fresh seeds for every rebuilt engine.
    assert len(seeds) == 3 * drawn and kernel_seeds(first) != kernel_seeds(engine)


def test_subclass_names_itself_in_its_configuration(seeds):
    class Wider(Latentcore):
        pass

    config = Wider(latent_dim=2, encoder_kwargs=dict(SMALL), decoder_kwargs=dict(SMALL)).get_config()
    assert config["__class__"] == "Wider" and type(Wider.from_config(config)) is Wider


@pytest.mark.parametrize(
    "change, error, message",
    [
        ({"encoder_kwargs": {"units": [64], "n_residuals": 2}}, ValueError, "n_residuals != len(units)"),
        ({"decoder_kwargs": {"units": (8,)}}, TypeError, "units should be an int or a list of ints"),
        ({"latent_dim": "32"}, TypeError, 'type of argument "latent_dim" must be int'),
    ],
)
def test_errors_of_rebuilding_reach_the_caller_unchanged(seeds, change, error, message):
    config = {**Latentcore().get_config(), **change}
    with pytest.raises(error) as caught:
        Latentcore.from_config(config)
    assert type(caught.value) is error and str(caught.value).startswith(message)


@pytest.mark.parametrize("width", [2, 32])
def test_divergence_term_is_the_mean_over_all_elements(width):
    zeros = tf.zeros([5, width])
    assert float(Latentcore.calculate_kl_loss(zeros, zeros)) == 0.0
    assert float(Latentcore.calculate_kl_loss(tf.ones([5, width]), zeros)) == pytest.approx(0.5)


def test_sample_seeds(seeds):
    engine = small_engine()
    drawn = len(seeds)
    state = engine.random_generator.state.numpy()
    seven = engine.sample(5, seed=7)
    assert seven.shape == (5, 16) and seven.dtype == tf.float32
    np.testing.assert_array_equal(engine.sample(5, 7), seven)
    # 0 is a seed like any other; only a missing seed asks the seed source.
    np.testing.assert_array_equal(engine.sample(5, 0), engine.sample(5, 0))
    assert not np.allclose(engine.sample(5, 0), seven)
    assert len(seeds) == drawn
    engine.sample(5)
    engine.sample(5, None)
    assert len(seeds) == drawn + 2
    np.testing.assert_array_equal(engine.random_generator.state, state)
    assert engine.sample(0, 1).shape == (0, 16)


@pytest.mark.parametrize("rows", [1, 7, 1000, 16384, 16385])
def test_a_sample_decodes_as_the_traced_decoder_does(seeds, rows):
    """One block is decoded eagerly, longer samples block by block by the traced decoder: either
    way the values of the decoder traced on the seed's noise."""
    engine = Latentcore(latent_dim=8)
    noise = tf.random.Generator.from_seed(3, alg=tf.random.Algorithm.PHILOX).normal((rows, 8))
    traced = tf.function(lambda z: engine.decoder(z, training=False))
    expected = traced(noise) if rows <= 16384 else tf.concat([traced(noise[:16384]), traced(noise[16384:])], 0)
    np.testing.assert_array_equal(engine.sample(rows, seed=3), expected)


@pytest.mark.parametrize(
    "args, argument",
    [((5.0,), "num_rows"), ((True,), "num_rows"), ((5, "7"), "seed"), ((5, 7.0), "seed"), ((5, False), "seed")],
)
def test_sample_argument_types(seeds, args, argument):
    engine = small_engine()
    with pytest.raises(TypeError, match=f'"{argument}"'):
        engine.sample(*args)


def test_sample_refuses_a_seed_source_that_gives_no_integer(seeds, monkeypatch):
    engine = small_engine()
    monkeypatch.setattr(quillmore3.utils, "get_random_seed", lambda: np.int64(3))
    with pytest.raises(TypeError, match='must be int; got int64'):
        engine.sample(2)


def test_call_traces_in_graph_mode_and_draws_fresh_noise(seeds):
    engine = small_engine()
    x = tf.random.stateless_normal([6, 5], seed=[1, 2])
    traced = tf.function(lambda x: engine(x, training=True, mask=None))
    first, second = traced(x), traced(x)
    assert first.shape == (6, 16) and not np.allclose(first, second)
    assert engine.compute_output_shape(x.shape) == (6, 16)
    bare = Latentcore(latent_dim=3, encoder_kwargs={"n_residuals": 0}, decoder_kwargs={"n_residuals": 0})
    assert bare.compute_output_shape(x.shape) == bare(x).shape == (6, 3)
    mapped = tf.data.Dataset.from_tensor_slices(x).batch(3).map(lambda b: engine(b, training=False))
    assert [b.shape for b in mapped] == [(3, 16), (3, 16)]
    assert engine.losses and all(loss.shape == () for loss in engine.losses)
    assert [m.name for m in engine.metrics] == ["kl_loss"]


@pytest.fixture(scope="module")
def encoded_table():
    frame = mixed_frame()
    return feature_matrix(encode(frame, profile(frame))).numpy()


def engine_model(width):
    inputs = keras.Input(shape=(width,))
    engine = small_engine()
    model = keras.Model(inputs, keras.layers.Dense(width)(engine(inputs)))
    model.compile(keras.optimizers.Adam(1e-3), "mse")
    model.optimizer.build(model.trainable_variables)
    return model, engine


@pytest.mark.training
def test_trains_on_an_encoded_table_and_samples_decoded_rows(encoded_table, tmp_path):
    x = encoded_table
    model, engine = engine_model(x.shape[1])
    assert len(model.losses) == 1 and "kl_loss" in model.metrics_names
    history = model.fit(x, x, batch_size=60, epochs=20, verbose=0).history
    assert history["kl_loss"][-1] < 0.5 * history["kl_loss"][0]
    assert history["loss"][-1] < 0.5 * history["loss"][0]
    rows = engine.sample(50, 11)
    assert rows.shape == (50, 16) and np.isfinite(rows).all()

    # Weights saved from the trained model reload into a twin rebuilt from the configuration.
    twin_inputs = keras.Input(shape=(x.shape[1],))
    twin_engine = Latentcore.from_config(engine.get_config())
    twin = keras.Model(twin_inputs, keras.layers.Dense(x.shape[1])(twin_engine(twin_inputs)))
    for path in (tmp_path / "weights.h5", tmp_path / "weights"):
        model.save_weights(path)
        twin.load_weights(path)
        np.testing.assert_array_equal(twin_engine.sample(50, 11), rows)
