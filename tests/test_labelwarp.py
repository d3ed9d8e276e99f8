import io
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillmore3.transformer import Labelwarp

COLORS = ["red", "green", "blue"]


def run(transformer, xs):
    return {k: v.numpy() for k, v in transformer({k: tf.constant(v) for k, v in xs.items()}).items()}


@pytest.mark.parametrize(
    "categories, companion, values, codes, expected",
    [
        (COLORS, None, ["green", "purple"], None, [[0, 0, 1, 0], [0, 0, 0, 0]]),
        (COLORS, "c_missing", ["green", "blue"], [2, 0], [[1, 0, 0, 0], [0, 0, 0, 1]]),
        (COLORS, "", ["green"], None, [[0, 0, 1, 0]]),
        ([0, 1, 2], None, np.array([0, 1, 2], np.int32), None, [[0, 1, 0, 0], [0, 0, 1, 0], [0, 0, 0, 1]]),
        ([10, 2**40], None, np.array([2**40], np.int64), None, [[0, 0, 1]]),
    ],
)
def test_forward_one_hot(categories, companion, values, codes, expected):
    xs = {"c": values}
    if codes is not None:
        xs[companion] = np.array(codes, np.int32)
    out = run(Labelwarp("c", False, categories, tf.string, missing_value_col=companion), xs)
    assert out["c"].dtype == np.float32
    np.testing.assert_array_equal(out["c"], expected)
    if codes is not None:
        np.testing.assert_array_equal(out[companion], codes)  # left for the companion's own transformer


@pytest.mark.parametrize(
    "categories, expected",
    [(COLORS, [b"red", b"blue", "\ufffd".encode(), "\ufffd".encode()]), ([10, 20, 30], [10, 30, -1, -1])],
)
def test_inverse_ids_to_values(categories, expected):
    out = run(Labelwarp("c", True, categories, "int32"), {"c": np.array([1, 3, 0, 4], np.int32)})
    assert out["c"].tolist() == expected


@pytest.mark.parametrize("categories", [[0.5, 1.5], [True, False]])
def test_inverse_of_categories_without_a_default_is_a_key_error(categories):
    with pytest.raises(KeyError):
        run(Labelwarp("c", True, categories, "float32"), {"c": np.array([1], np.int32)})


def test_int64_column_of_small_integers_encodes_and_decodes_as_int64():
    forward = run(Labelwarp("c", False, [5, 6], tf.int64), {"c": np.array([6, 5, 7], np.int64)})
    np.testing.assert_array_equal(forward["c"], [[0, 0, 1], [0, 1, 0], [0, 0, 0]])
    inverse = Labelwarp("c", True, [5, 6], tf.int64)({"c": tf.constant([2, 0], tf.int32)})["c"]
    assert inverse.dtype == tf.int64 and inverse.numpy().tolist() == [6, -1]


def test_default_values_per_dtype():
    assert Labelwarp._default_values_per_dtype == {tf.string: "\ufffd", tf.int32: -1, tf.int64: -1}


def test_direct_call_before_build_is_refused():
    with pytest.raises(AssertionError, match="object is being called but has not yet been fit."):
        Labelwarp("c", False, COLORS, tf.string).call({"c": tf.constant(["red"])})


def test_call_keeps_other_entries():
    out = run(Labelwarp("c", False, COLORS, tf.string), {"c": ["red"], "other": [7]})
    assert out["other"].tolist() == [7]


def test_config_round_trip_without_class_key():
    forward = Labelwarp("c", False, COLORS, tf.string, missing_value_col="c_missing")
    config = forward.get_config()
    assert list(config)[-2:] == ["categories", "missing_value_col"] and config["categories"] == COLORS
    assert type(config["categories"]) is list
    del config["__class__"]
    inverse = Labelwarp.from_dict(config, True)
    assert (inverse.inverse, inverse.categories, inverse.missing_value_col, inverse.dtype) == (
        True, COLORS, "c_missing", "string")


@pytest.mark.parametrize("bad", [1, b"x"])
def test_companion_name_must_be_str_or_none(bad):
    with pytest.raises(TypeError, match="missing_value_col"):
        Labelwarp("c", False, COLORS, tf.string, missing_value_col=bad)


def text_profile(categories, gapprofile=None):
    from quillmore3.fieldkind import Fieldkind
    from quillmore3.meta import Labelprofile

    return Labelprofile(name="c", observed_dtype=Fieldkind.STRING, categories=categories,
                        frequencies=[1 / len(categories)] * len(categories), gapprofile=gapprofile)


TO_TEXT = "df['c'] = df['c'].map(str, na_action='ignore')"


@pytest.mark.parametrize(
    "categories, gap, offender, hint",
    [
        ([True, False], True, "True is of type bool", f"df.astype({{'c': 'float64'}}), or {TO_TEXT} to model it as text"),
        ([np.True_, np.False_], False, "True is of type bool_", "df.astype({'c': 'bool'})"),
        # beside text, no number type holds the column: astype would fail on "a"
        (["a", np.int16(3)], False, "3 is of type int16", f"e.g. {TO_TEXT}"),
        (["a", 2.5], False, "2.5 is of type float", f"e.g. {TO_TEXT}"),
        ([1, 2.5], False, "1 is of type int", "df.astype({'c': 'float64'})"),  # not int64, which drops .5
        (["a", (1, 2)], True, "(1, 2) is of type tuple", f"e.g. {TO_TEXT}"),
    ],
)
@pytest.mark.parametrize("inverse", [False, True])
def test_text_column_with_categories_that_are_not_text_is_refused_when_made(categories, gap, offender, hint, inverse):
    from quillmore3.meta import Gapprofile

    gapprofile = Gapprofile(name="c_missing_values", missing_value_indices=[1], frequencies=[1.0],
                            proportion_missing=0.5) if gap else None
    with pytest.raises(ValueError, match=re.escape(f"Column 'c' is a text column, but its category {offender}")) as error:
        Labelwarp.from_meta(text_profile(categories, gapprofile), inverse)
    assert hint in str(error.value)


def test_text_categories_of_str_and_bytes_are_accepted():
    out = run(Labelwarp.from_meta(text_profile(["a", b"b"]), False), {"c": [b"b", "a"]})
    np.testing.assert_array_equal(out["c"], [[0, 0, 1], [0, 1, 0]])


@pytest.mark.training
def test_csv_boolean_column_with_empty_cells_is_refused_before_training_and_either_hint_trains():
    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed
    from quillmore3.transformer.warpset import Warpset

    df = pd.read_csv(io.StringIO("c,n\nTrue,1.5\n,2.5\nFalse,3.5\nTrue,4.5\n"))
    with pytest.raises(ValueError, match="category True is of type bool") as error:
        Warpset.from_profileset(Profileset.from_tablefeed(Framefeed(df)))
    hints = str(error.value).split("e.g. ")[1].removesuffix(" to model it as text")
    for hint in hints.split(", or "):
        namespace = {"df": df.copy()}
        exec(hint if hint.startswith("df[") else f"df = {hint}", namespace)
        feed = Framefeed(namespace["df"])
        profileset = Profileset.from_tablefeed(feed)
        forward = Warpset.from_profileset(profileset)
        inverse = Warpset.from_profileset(profileset, inverse=True)
        features = next(iter(feed.get_tf_dataset(profileset=profileset).batch(10).map(forward)))
        sampled = {k: tf.cast(tf.argmax(v, axis=1), tf.int32) if v.shape.rank == 2 else v for k, v in features.items()}
        back = feed.from_tensors(inverse(sampled), profileset=profileset)
        assert back["c"].isna().tolist() == [False, True, False, False], hint
        decoded = back["c"].dropna().map(lambda v: v if isinstance(v, str) else str(bool(round(v))))
        assert decoded.tolist() == ["True", "False", "True"], hint
