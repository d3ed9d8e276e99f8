import numpy as np
import pytest
import tensorflow as tf

from quillmore3.transformer import Fixedwarp


@pytest.mark.parametrize("rows", [3, 0])
def test_forward_emits_zeros(rows):
    out = Fixedwarp("k", False, tf.string, "a").call({"k": tf.constant(["a"] * rows)})
    assert out["k"].dtype == tf.float32 and out["k"].numpy().tolist() == [0.0] * rows


@pytest.mark.parametrize(
    "constant, layer_dtype, dtype, value",
    [
        ("abc", tf.string, tf.string, b"abc"),
        (7, tf.int32, tf.int32, 7),
        (1.5, tf.float32, tf.float32, 1.5),
        (7, tf.string, tf.int32, 7),
        # A number of the column's own kind keeps the column's precision.
        (0.1, tf.float64, tf.float64, 0.1),
        (2**40 + 1, tf.int64, tf.int64, 2**40 + 1),
        (np.float32(0.5), tf.float64, tf.float64, 0.5),
        (True, tf.bool, tf.bool, True),
    ],
)
def test_inverse_repeats_the_constant(constant, layer_dtype, dtype, value):
    xs = {"first": tf.zeros([4, 2]), "other": tf.constant([1])}
    out = Fixedwarp("k", True, layer_dtype, constant).call(xs)
    assert out is xs and list(out) == ["first", "other", "k"]
    assert out["k"].dtype == dtype and out["k"].numpy().tolist() == [value] * 4


def test_inverse_with_zero_rows_and_without_rows():
    assert Fixedwarp("k", True, tf.int32, 1).call({"a": tf.zeros([0])})["k"].shape == (0,)
    with pytest.raises(IndexError):
        Fixedwarp("k", True, tf.int32, 1).call({})


def test_config_round_trip_defaults_to_forward():
    config = Fixedwarp("k", True, tf.string, "a").get_config()
    assert list(config)[-1] == "constant" and config["constant"] == "a"
    rebuilt = Fixedwarp.from_dict(config)
    assert rebuilt.inverse is False and rebuilt.constant == "a"


@pytest.mark.parametrize("inverse", [False, True])
def test_text_column_whose_single_value_is_not_text_is_refused_when_made(inverse):
    import pandas as pd

    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed
    from quillmore3.transformer import Warpset

    df = pd.DataFrame({"c": [True, None, True], "n": [1.0, 2.0, 3.0]}, dtype=object)
    df["n"] = df["n"].astype("float64")
    profileset = Profileset.from_tablefeed(Framefeed(df))
    assert type(profileset["c"]).__name__ == "Fixedprofile"
    with pytest.raises(ValueError, match="Column 'c' is a text column, but its category True is of type bool"):
        Warpset.from_profileset(profileset, inverse=inverse)
