import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from heads_table import head_by_head, wide_profileset
from quillmore3.layer.engines import Latentcore
from quillmore3.meta import Profileset
from quillmore3.model.callbacks import Sweeper
from quillmore3.model.models import Latentgen
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed
from quillmore3.transformer import Warpset
from quillmore_datasets import DATA_DIR

BATCH = 64


@pytest.fixture(scope="module")
def people():
    return pd.read_csv(DATA_DIR / "people.csv", parse_dates=["DOB"])


@pytest.fixture(scope="module")
def table(people):
    tablefeed = Framefeed(people)
    profileset = Profileset.from_tablefeed(tablefeed)
    forward = Warpset.from_profileset(profileset)
    inverse = Warpset.from_profileset(profileset, inverse=True)
    return tablefeed, profileset, forward, inverse


def stream(tablefeed, profileset, forward, batch=BATCH):
    return (tablefeed.get_tf_dataset(profileset=profileset).repeat()
            .batch(batch, drop_remainder=True).map(forward).prefetch(2))


@pytest.fixture(scope="module")
def trained(table):
    """A model of the example table after a short training, with its history."""
    tablefeed, profileset, forward, _ = table
    tf.keras.utils.set_random_seed(7)
    model = Latentgen(profileset=profileset)
    history = model.fit(stream(tablefeed, profileset, forward, batch=128), epochs=60, steps_per_epoch=10,
                        verbose=0, callbacks=model.get_callbacks(distributed=False))
    return model, history.history


def test_training_lowers_the_logged_loss(trained):
    _, history = trained
    assert {"loss", "kl_loss"} <= set(history)
    assert np.isfinite(history["loss"]).all()
    assert np.mean(history["loss"][-3:]) < 0.7 * np.mean(history["loss"][:3])


@pytest.mark.training
def test_logged_loss_is_the_minimised_loss_with_the_kl_term():
    """On a table without missing cells every row counts in every head, so the logged loss is the
    sum of the per-head losses and the engine's KL term."""
    rng = np.random.default_rng(0)
    frame = pd.DataFrame({"a": rng.normal(size=256), "b": rng.choice(["x", "y", "z"], 256)})
    tablefeed = Framefeed(frame)
    profileset = Profileset.from_tablefeed(tablefeed)
    model = Latentgen(profileset=profileset)
    logs = model.fit(stream(tablefeed, profileset, Warpset.from_profileset(profileset)), epochs=1,
                     steps_per_epoch=4, verbose=0).history
    heads = sum(logs[f"{head.name}_loss"][0] for head in model.output_collection.values())
    assert logs["loss"][0] == pytest.approx(heads + logs["kl_loss"][0], rel=1e-3)
    assert logs["kl_loss"][0] > 0


@pytest.mark.training
def test_columns_named_as_users_name_them_train_and_sample():
    from mixed_table import mixed_frame

    frame = mixed_frame()
    tablefeed = Framefeed(frame)
    profileset = Profileset.from_tablefeed(tablefeed)
    model = Latentgen(profileset=profileset)
    history = model.fit(stream(tablefeed, profileset, Warpset.from_profileset(profileset)), epochs=1,
                        steps_per_epoch=2, verbose=0).history
    assert np.isfinite(history["loss"]).all()
    decoded = Warpset.from_profileset(profileset, inverse=True)(model.sample(50, 1))
    assert list(tablefeed.from_tensors(decoded, profileset=profileset).columns) == list(frame.columns)


def test_sample_decodes_into_the_tables_columns_and_dtypes(trained, table, people):
    model, _ = trained
    tablefeed, profileset, _, inverse = table
    sampled = model.sample(500, 3)
    assert {len(values) for values in sampled.values()} == {500}
    frame = tablefeed.from_tensors(inverse(sampled), profileset=profileset)
    assert list(frame.columns) == list(people.columns)
    assert frame.dtypes.to_dict() == people.dtypes.to_dict()
    assert frame["x_nans"].isna().any() and frame["x_nans"].notna().any()


@pytest.mark.parametrize("seed", [0, 5, 2**40])
def test_a_seed_repeats_every_column(trained, seed):
    model, _ = trained
    first, second = model.sample(200, seed), model.sample(200, seed)
    for name in first:
        np.testing.assert_array_equal(first[name].numpy(), second[name].numpy())
    other = model.sample(200, seed + 1)
    assert any(not np.array_equal(first[n].numpy(), other[n].numpy()) for n in first)


@pytest.mark.parametrize("rows, seed", [(1, 3), (1000, 2**40)])
def test_a_seeded_sample_is_what_each_head_samples_alone(rows, seed):
    """The engine's decoder traced on the seed's noise, then every head through its own Keras call:
    the rows a seed gives, on a model of columns of every kind with their companions."""
    profileset = wide_profileset()
    model = Latentgen(profileset=profileset)
    engine = model.engine
    noise = tf.random.Generator.from_seed(seed, alg=tf.random.Algorithm.PHILOX).normal((rows, engine.latent_dim))
    decoded = tf.function(lambda z: engine.decoder(z, training=False))(noise)
    _, expected = head_by_head(model.output_collection, model.sampling_collection, decoded, seed)
    sampled = model.sample(rows, seed)
    constant = [meta.name for meta in profileset.metas if meta.name not in expected]
    assert constant == ["country", "note", "country b", "note b"] and list(sampled) == [*expected, *constant]
    for name in expected:
        assert sampled[name].dtype == expected[name].dtype, name
        np.testing.assert_array_equal(sampled[name], expected[name], err_msg=name)


def test_unseeded_samples_differ(trained):
    model, _ = trained
    first, second = model.sample(200), model.sample(200)
    assert any(not np.array_equal(first[n].numpy(), second[n].numpy()) for n in first)


def test_sampled_table_resembles_the_real_one(trained, table, people):
    model, _ = trained
    tablefeed, profileset, _, inverse = table
    sampled = tablefeed.from_tensors(inverse(model.sample(4000, 11)), profileset=profileset)
    real_gender = people["gender"].value_counts(normalize=True)
    fake_gender = sampled["gender"].value_counts(normalize=True).reindex(real_gender.index, fill_value=0)
    assert 0.5 * (real_gender - fake_gender).abs().sum() <= 0.1
    real_missing, fake_missing = people["x_nans"].isna().mean(), sampled["x_nans"].isna().mean()
    assert abs(real_missing - fake_missing) <= 0.1
    for column in ["x_nans", "age", "income"]:
        real = people[column].dropna()
        iqr = real.quantile(0.75) - real.quantile(0.25)
        assert abs(sampled[column].dropna().median() - real.median()) <= iqr / 10, column
    real_dob = people["DOB"].astype("int64")
    iqr = real_dob.quantile(0.75) - real_dob.quantile(0.25)
    assert abs(sampled["DOB"].astype("int64").median() - real_dob.median()) <= iqr / 10


def test_config_round_trip_gives_an_untrained_twin(trained):
    model, _ = trained
    config = model.get_config()
    assert config["__class__"] == "Latentgen" and config["name"] == "Latentgen"
    assert config["engine"]["__class__"] == "Latentcore"
    twin = Latentgen.from_config(config)
    assert twin.name == model.name and twin.get_config()["profileset"] == config["profileset"]
    assert twin.get_config()["engine"] == config["engine"]
    assert [w.shape for w in twin.get_weights()] == [w.shape for w in model.get_weights()]
    assert any(not np.array_equal(a, b) for a, b in zip(twin.get_weights(), model.get_weights()))


def test_from_config_checks_the_class_first(trained):
    config = dict(trained[0].get_config(), __class__="Drawgen")
    with pytest.raises(AssertionError, match="Drawgen"):
        Latentgen.from_config(config)
    with pytest.raises(TypeError):
        Latentgen.from_config(list(config.items()))


def test_callbacks(table):
    model = Latentgen(profileset=table[1], engine=Latentcore(), name="deep")
    assert model.name == "deep" and model.global_batch_size is None
    model._patience = 7
    stop, plateau = model.get_callbacks(distributed=False)
    assert isinstance(stop, tf.keras.callbacks.EarlyStopping) and stop.patience == 7
    assert stop.monitor == "loss" and stop.restore_best_weights
    assert isinstance(plateau, tf.keras.callbacks.ReduceLROnPlateau) and plateau.patience == 3
    assert isinstance(model.get_callbacks(distributed=True)[-1], Sweeper)


@pytest.mark.parametrize(
    "call",
    [
        lambda m: m.sample(10.0),
        lambda m: m.sample(10, seed="1"),
        lambda m: m.fit_spark(None, None, None, 8.0, 1, 1, 1),
        lambda m: m.fit_spark(None, None, None, 8, 1, 1, 1, callbacks=()),
    ],
)
def test_argument_types(trained, call):
    with pytest.raises(TypeError):
        call(trained[0])


def test_name_must_be_text(table):
    with pytest.raises(TypeError, match="name"):
        Latentgen(profileset=table[1], name=1)


def test_pickles_into_a_fresh_interpreter_with_its_weights(trained, tmp_path, fresh_python):
    import cloudpickle

    model, _ = trained
    (tmp_path / "model.pkl").write_bytes(cloudpickle.dumps(model))
    np.save(tmp_path / "first.npy", model.get_weights()[0])
    fresh_python(f"""
        import pickle, numpy as np
        model = pickle.loads(open({str(tmp_path / "model.pkl")!r}, "rb").read())
        assert type(model).__name__ == "Latentgen"
        assert np.array_equal(model.get_weights()[0], np.load({str(tmp_path / "first.npy")!r}))
        assert len(model.sample(5, 1)) == len(model.sampling_collection)
    """)


@pytest.mark.training
def test_a_table_of_constant_columns_fits_and_samples():
    frame = pd.DataFrame({"country": ["no"] * 64, "currency": ["NOK"] * 64})
    tablefeed = Framefeed(frame)
    profileset = Profileset.from_tablefeed(tablefeed)
    model = Latentgen(profileset=profileset)
    assert len(model.output_collection) == 0
    model.fit(stream(tablefeed, profileset, Warpset.from_profileset(profileset), batch=16), epochs=1,
              steps_per_epoch=1, verbose=0)
    decoded = Warpset.from_profileset(profileset, inverse=True)(model.sample(5, 0))
    pd.testing.assert_frame_equal(tablefeed.from_tensors(decoded, profileset=profileset), frame.head(5))
