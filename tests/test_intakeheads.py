"""Input layers: the pass-through layer, the factory and the collection of a table."""
import collections.abc

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from mixed_table import encode, mixed_frame, profile

from quillmore3.layer.engines import Latentcore
from quillmore3.layer.intakeheads import Idleintake, Intakehead, Intakemint, Intakeset
from quillmore3.meta import Fixedprofile, Flagprofile, Gapprofile, Labelprofile, Wholeprofile
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.transformer import Warpset

keras = tf.keras


@pytest.fixture(scope="module")
def table():
    frame = mixed_frame()
    profileset = profile(frame)
    return frame, profileset, encode(frame, profileset)


def label(name, categories):
    share = 1.0 / len(categories)
    return Labelprofile(name=name, observed_dtype="string", categories=categories,
                        frequencies=[share] * len(categories))


@pytest.mark.parametrize(
    "meta, nodes",
    [
        (label("city", ["a", "b"]), 3),
        (label("city", list("abcde")), 6),
        (Flagprofile(name="f", observed_dtype="bool", categories=[True, False], frequencies=[0.5, 0.5]), 3),
        (Gapprofile(name="g", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.1), 3),
        (Gapprofile(name="g", missing_value_indices=[1, 2], frequencies=[0.5, 0.5], proportion_missing=0.1), 4),
        (Fixedprofile(name="k", observed_dtype="string", categories=["x"]), 1),
        (Wholeprofile(name="n", observed_dtype="int32", quantiles=[1, 2]), 1),
    ],
)
def test_width_follows_the_kind_of_meta(meta, nodes):
    layer = Idleintake.from_meta(meta)
    assert type(layer) is Idleintake and layer.shape == (nodes,) and layer.input_name == meta.name


def test_every_input_layer_is_as_wide_as_its_encoded_feature(table):
    _, profileset, features = table
    intakeset = Intakeset.from_profileset(profileset=profileset)
    assert list(intakeset) == list(features)
    for name, feature in features.items():
        assert intakeset[name].shape == (feature.shape[1] if feature.shape.rank == 2 else 1,), name


def test_layer_of_a_categorical_column():
    layer = Idleintake.from_meta(label("city", list("abcde")))
    assert layer.name == "city_Intakehead" and layer.input_name == "city"
    assert layer.input_tensor is layer.input_tensor
    assert layer.input_tensor.name == "city" and layer.input_tensor.shape.as_list() == [None, 6]
    assert layer.input_tensor.dtype == tf.float32 and layer.weights == []
    config = layer.get_config()
    assert list(config)[-2:] == ["input_name", "shape"] and "nodes" not in config
    assert (config["input_name"], config["shape"]) == ("city", (6,))
    rebuilt = Idleintake.from_config(config)
    assert rebuilt.get_config() == config and rebuilt.input_tensor is not layer.input_tensor


def test_base_keywords_are_dropped():
    plain, keyworded = Idleintake("a", 2), Idleintake("a", 2, trainable=False, dtype="float64")
    assert keyworded.get_config() == plain.get_config()
    assert Intakehead((2,), "a", trainable=False).trainable is True


def test_call_returns_the_object_it_was_given():
    layer = Idleintake("a", 2)
    x = tf.constant([[1.0, 2.0]])
    assert layer.call(x, True, mask=None) is x and layer(x, training=True) is x


@pytest.mark.parametrize(
    "make, message",
    [
        (lambda: Idleintake("a", True), '"nodes"'),
        (lambda: Idleintake("a", 3.0), '"nodes"'),
        (lambda: Idleintake(5, 3), '"input_name"'),
        (lambda: Idleintake("a", 3, shape=(3,)), "shape"),
        (lambda: Intakehead([3], "a"), '"shape"'),
        (lambda: Intakehead((3,), b"a"), '"input_name"'),
        (lambda: Intakeset((Idleintake("a", 1),)), '"intakeheads"'),
        (lambda: Intakeset([])[1], '"key"'),
    ],
)
def test_argument_types(make, message):
    with pytest.raises(TypeError, match=message):
        make()


def test_base_operations_are_abstract():
    with pytest.raises(NotImplementedError):
        Intakehead((1,), "a").call(tf.zeros([1, 1]))
    with pytest.raises(NotImplementedError):
        Intakehead.from_meta(label("c", ["a", "b"]))


@pytest.fixture(scope="module")
def small_table():
    frame = pd.DataFrame({
        "amount": [1.0, np.nan, 3.0, 4.0],
        # Hour and month vary; day of week, day and year do not.
        "opened": pd.to_datetime(["2021-01-04 08:00", "2021-10-04 17:00", "2021-01-04 17:30", "2021-10-04 08:10"]),
        "minutes": pd.to_datetime(["2021-01-04 08:00", "2021-01-04 08:10", "2021-01-04 08:20", "2021-01-04 08:30"]),
        "gappy": pd.to_datetime(["2021-01-04 08:00", None, "2022-03-05 09:00", "2021-01-04 08:00"]),
        "city": ["a", "b", "a", "c"],
    })
    return profile(frame)


def test_factory_gives_a_datetime_its_timestamp_and_varying_parts(small_table):
    def names(meta):
        return [layer.input_name for layer in Intakemint.get_intakehead(meta)]

    assert names(small_table["opened"]) == ["opened", "opened_hour", "opened_month"]
    assert [layer.shape for layer in Intakemint.get_intakehead(small_table["opened"])] == [(1,), (3,), (3,)]
    assert names(small_table["minutes"]) == ["minutes"]
    assert names(small_table["amount"].gapprofile) == ["amount_missing_values"]
    assert Intakemint().get_intakehead(small_table["city"])[0].shape == (4,)


def test_collection_order_puts_each_companion_after_its_column(small_table):
    intakeset = Intakeset.from_profileset(small_table)
    parts = ["gappy_hour", "gappy_dow", "gappy_day", "gappy_month", "gappy_year"]
    assert list(intakeset) == ["amount", "amount_missing_values", "opened", "opened_hour", "opened_month",
                               "minutes", "gappy", *parts, "gappy_missing_values", "city"]
    assert isinstance(intakeset, collections.abc.Mapping) and len(intakeset) == 14
    assert [layer.input_name for layer in intakeset.intakeheads] == list(intakeset)
    assert list(intakeset.input_dict) == list(intakeset)
    assert all(intakeset.input_dict[n] is intakeset[n].input_tensor for n in intakeset)


def test_repeated_names_keep_the_first_place_and_the_last_layer():
    first, other, last = Idleintake("a", 1), Idleintake("b", 2), Idleintake("a", 3)
    intakeset = Intakeset([first, other, last])
    assert len(intakeset) == 2 and list(intakeset) == ["a", "b"] and intakeset["a"] is last
    assert intakeset.intakeheads == [last, other] and intakeset.input_dict["a"] is last.input_tensor
    a, b = tf.zeros([2, 3]), tf.zeros([2, 2])
    outputs = intakeset({"b": b, "a": a, "surplus": tf.zeros([2])})
    assert len(outputs) == 2 and outputs[0] is a and outputs[1] is b
    intakeset.intakeheads.clear()
    assert len(intakeset) == 2
    with pytest.raises(KeyError, match="b"):
        intakeset({"a": a})
    with pytest.raises(KeyError, match="c"):
        intakeset["c"]


def test_empty_collection():
    empty = Intakeset([])
    assert len(empty) == 0 and list(empty) == [] and empty({"a": tf.zeros([1])}) == []
    assert empty.input_dict == {} and empty.intakeheads == []


def test_collection_takes_the_encoded_batch_of_a_table(table):
    _, profileset, features = table
    intakeset = Intakeset.from_profileset(profileset=profileset)
    outputs = intakeset(features)
    assert len(outputs) == len(intakeset)
    assert all(out is features[name] for out, name in zip(outputs, intakeset))
    mapped = next(iter(tf.data.Dataset.from_tensors(features).map(lambda f: tuple(intakeset(f, training=True)))))
    traced = tf.function(lambda f: intakeset(f))(features)
    for name, from_map, from_function in zip(intakeset, mapped, traced):
        np.testing.assert_array_equal(from_map, features[name])
        np.testing.assert_array_equal(from_function, features[name])


def test_keras_names_are_scope_safe_while_inputs_keep_the_column_names(table):
    _, profileset, _ = table
    intakeset = Intakeset.from_profileset(profileset=profileset)
    names = {name: intakeset[name].name for name in ["first name", "Income ($)", "Größe", "_id", "age"]}
    assert names == {
        "first name": "first-20-name_Intakehead",
        "Income ($)": "Income-20--28--24--29-_Intakehead",
        "Größe": "Gr-f6--df-e_Intakehead",
        "_id": "._id_Intakehead",
        "age": "age_Intakehead",
    }
    assert {intakeset[name].input_tensor.name for name in names} == set(names)


@pytest.mark.training
def test_a_model_on_the_collection_trains_on_the_encoded_stream_and_keeps_its_weights(table, tmp_path):
    frame, profileset, _ = table
    forward = Warpset.from_profileset(profileset)

    def model():
        intakeset = Intakeset.from_profileset(profileset=profileset)
        joined = keras.layers.Concatenate(axis=1)(intakeset(intakeset.input_dict))
        engine = Latentcore(latent_dim=4, encoder_kwargs={"units": 16, "residual_depth": 1},
                            decoder_kwargs={"units": 16, "residual_depth": 1})
        built = keras.Model(intakeset.input_dict, keras.layers.Dense(1)(engine(joined)))
        built.compile("adam", "mse")
        built.optimizer.build(built.trainable_variables)
        return built, engine

    trained, engine = model()
    assert trained.input_names == sorted(Intakeset.from_profileset(profileset))
    stream = (Framefeed(frame).get_tf_dataset(profileset=profileset).repeat().batch(40, drop_remainder=True)
              .map(forward).map(lambda features: (features, features["age"])))
    history = trained.fit(stream, steps_per_epoch=3, epochs=2, verbose=0).history
    assert np.isfinite(history["loss"]).all() and "kl_loss" in history
    path = tmp_path / "weights.h5"
    trained.save_weights(path)
    twin, twin_engine = model()
    twin.load_weights(path)
    np.testing.assert_array_equal(twin_engine.sample(8, 5), engine.sample(8, 5))
