import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillmore3.meta import Profileset
from quillmore3.model.models import Tallygen
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed

INT32 = (-(2**31), 2**31 - 1)
INT64 = (-(2**63), 2**63 - 1)


@pytest.fixture(scope="module")
def profileset():
    frame = pd.DataFrame({"n": np.arange(5, dtype=np.int32), "wide": np.arange(5, dtype=np.int64),
                          "city": ["Oslo", "Lima", "Oslo", "Rome", "Lima"]})
    return Profileset.from_tablefeed(Framefeed(frame))


def sub(profileset, *names):
    return Profileset(metas=[profileset[name] for name in names], num_rows=profileset.num_rows)


@pytest.mark.parametrize(
    "column, kwargs, num_rows, dtype, expected",
    [
        ("n", {}, 4, tf.int32, [1, 2, 3, 4]),
        ("wide", {}, 4, tf.int64, [1, 2, 3, 4]),
        ("n", {"start": 100, "step": -5}, 3, tf.int32, [100, 95, 90]),
        ("n", {}, 0, tf.int32, []),
        ("n", {"start": INT32[1] - 2}, 3, tf.int32, [INT32[1] - 2, INT32[1] - 1, INT32[1]]),
        ("n", {"start": INT32[0] + 2000, "step": -1000}, 3, tf.int32, [INT32[0] + 2000, INT32[0] + 1000, INT32[0]]),
        ("wide", {"start": INT64[1] - 2}, 3, tf.int64, [INT64[1] - 2, INT64[1] - 1, INT64[1]]),
        ("wide", {"start": INT64[0], "step": 2**62}, 4, tf.int64, [INT64[0], -(2**62), 0, 2**62]),
        ("n", {"start": 2**40, "step": 2**70}, 0, tf.int32, []),
    ],
)
def test_sample_numbers_the_rows_in_the_column_dtype(profileset, column, kwargs, num_rows, dtype, expected):
    model = Tallygen(sub(profileset, column), **kwargs)
    sampled = model.sample(num_rows)
    assert list(sampled) == [column] and model.dtype == dtype
    assert sampled[column].dtype == dtype and sampled[column].numpy().tolist() == expected


def test_sampling_ignores_the_seed_and_starts_again_each_call(profileset):
    model = Tallygen(sub(profileset, "n"), start=7, step=3, name="row_id_model")
    assert model.fit(None, epochs=1, steps_per_epoch=1) is model
    assert model.fit_spark(None, None, None, 1, 1, 1, 1) is model
    draws = [model.sample(5, seed=1), model.sample(5, seed=2), model.sample(5), model.sample(5, 0)]
    assert all(d["n"].numpy().tolist() == [7, 10, 13, 16, 19] for d in draws)
    assert model.name == "row_id_model" and model.cols == ["n"] and model.get_callbacks(distributed=False) == []


@pytest.mark.parametrize(
    "column, kwargs, num_rows, low, high",
    [
        ("n", {"start": 0, "step": 1000}, 3_000_000, 0, 2_999_999_000),
        ("n", {"start": 0, "step": 1000}, 5_000_000, 0, 4_999_999_000),
        ("n", {"start": INT32[1]}, 2, INT32[1], INT32[1] + 1),
        ("n", {"start": 2**40}, 1, 2**40, 2**40),
        ("n", {"start": -5, "step": -(2**31)}, 2, -5, -5 - 2**31),
        ("wide", {"start": INT64[1] - 1, "step": 1}, 3, INT64[1] - 1, INT64[1] + 1),
        ("wide", {"start": 0, "step": 2**80}, 2, 0, 2**80),
    ],
)
def test_a_sequence_that_leaves_the_column_type_is_refused(profileset, column, kwargs, num_rows, low, high):
    model = Tallygen(sub(profileset, column), **kwargs)
    with pytest.raises(ValueError, match=f"rows of column '{column}'.* from {low} to {high}, outside the range"):
        model.sample(num_rows)


@pytest.mark.parametrize(
    "columns, kwargs, message",
    [
        (("n",), {"step": 0}, "Tallygen does not support step=0."),
        (("n", "wide"), {}, "Tallygen only supports single columns."),
    ],
)
def test_construction_checks(profileset, columns, kwargs, message):
    with pytest.raises(AssertionError, match=f"^{message}$"):
        Tallygen(sub(profileset, *columns), **kwargs)


@pytest.mark.parametrize(
    "build, argument",
    [
        (lambda p: Tallygen(p, start=1.0), "start"),
        (lambda p: Tallygen(p, step=True), "step"),
        (lambda p: Tallygen(p, name=None), "name"),
        (lambda p: Tallygen(p).sample(2.0), "num_rows"),
        (lambda p: Tallygen(p).sample(None), "num_rows"),
        (lambda p: Tallygen(p).sample(2, seed="1"), "seed"),
    ],
)
def test_argument_types(profileset, build, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        build(sub(profileset, "n"))


def test_negative_row_count_is_refused(profileset):
    with pytest.raises(ValueError, match="num_rows must be a number of rows to sample, not -1 "):
        Tallygen(sub(profileset, "n")).sample(-1)


def test_configuration_round_trip_drops_the_name(profileset):
    model = Tallygen(sub(profileset, "wide"), start=-3, step=2, name="row_id_model")
    config = model.get_config()
    assert list(config) == ["__class__", "profileset", "start", "step"]
    assert config["__class__"] == "Tallygen" and (config["start"], config["step"]) == (-3, 2)
    rebuilt = Tallygen.from_config(config)
    assert type(rebuilt) is Tallygen and rebuilt.name == "Tallygen"
    assert rebuilt.get_config() == config
    assert rebuilt.sample(3)["wide"].numpy().tolist() == [-3, -1, 1]
    with pytest.raises(KeyError, match="step"):
        Tallygen.from_config({k: v for k, v in config.items() if k != "step"})
    with pytest.raises(AssertionError):
        Tallygen.from_config(dict(config, __class__="Drawgen"))
