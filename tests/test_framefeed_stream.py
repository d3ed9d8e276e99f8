import io
import math
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed

NAN = float("nan")
REPLACEMENT = "\ufffd"


def profile(df):
    """The profiled metas of a frame's columns."""
    return Profileset.from_tablefeed(Framefeed(df))


def streamed_rows(df, profileset=None):
    """The rows of both streams: the row generator and the TensorFlow dataset."""
    framefeed = Framefeed(df)
    profileset = profile(df) if profileset is None else profileset
    generated = list(framefeed._generate_data(profileset=profileset))
    dataset = framefeed.get_tf_dataset(profileset=profileset)
    from_tf = [{key: value.decode() if isinstance(value, bytes) else value
                for key, value in row.items()} for row in dataset.as_numpy_iterator()]
    return generated, from_tf


def same(left, right):
    """Equality in which NaN equals NaN."""
    if isinstance(left, float) and math.isnan(left):
        return isinstance(right, (float, np.floating)) and math.isnan(right)
    return left == right


def assert_rows(rows, expected):
    assert len(rows) == len(expected)
    for row, want in zip(rows, expected):
        assert list(row) == list(want)
        assert all(same(want[key], row[key]) for key in want), (row, want)


def test_rows_of_a_frame_without_gaps_are_its_records():
    df = pd.DataFrame({"i": [1, 2], "f": [0.5, 1.5], "b": [True, False], "s": ["x", "é"],
                       "i32": np.array([7, 8], dtype=np.int32)})
    generated, from_tf = streamed_rows(df)
    records = df.to_dict(orient="records")
    assert_rows(generated, records)
    assert_rows(from_tf, records)
    assert [type(v) for v in generated[0].values()] == [int, float, bool, str, int]


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1.5, NAN], [(1.5, 0), (0.0, 1)]),
        (np.array([1.5, NAN], dtype=np.float32), [(1.5, 0), (0.0, 1)]),
        (["a", None], [("a", 0), (REPLACEMENT, 1)]),
        (["a", NAN], [("a", 0), (REPLACEMENT, 2)]),
        (["", None], [("", 0), (REPLACEMENT, 1)]),
        (pd.to_datetime(["1970-01-02", None]), [(86400.0, 0), (0.0, 1)]),
    ],
)
def test_column_with_companion(values, expected):
    df = pd.DataFrame({"x": values, "y": [1, 2]})
    for rows in streamed_rows(df):
        assert_rows(rows, [{"x": value, "x_missing_values": code, "y": y}
                           for (value, code), y in zip(expected, [1, 2])])


def test_datetime_without_companion_streams_seconds_and_nan():
    clean = pd.DataFrame({"t": pd.to_datetime(["1970-01-02 00:00:00.5"]), "x": [1.0]})
    gappy = pd.DataFrame({"t": pd.to_datetime(["1970-01-02 00:00:00.5", None]), "x": [1.0, NAN]})
    for rows in streamed_rows(gappy, profile(clean)):
        assert_rows(rows, [{"t": 86400.5, "x": 1.0}, {"t": NAN, "x": NAN}])


def test_text_column_without_companion_refuses_a_missing_cell_by_name():
    clean = pd.DataFrame({"city": ["Oslo"]})
    gappy = Framefeed(pd.DataFrame({"city": ["Oslo", None]}))
    with pytest.raises(TypeError, match="Column 'city' holds None"):
        list(gappy._generate_data(profileset=profile(clean)))
    with pytest.raises(tf.errors.InvalidArgumentError, match="Column 'city' holds None"):
        list(gappy.get_tf_dataset(profileset=profile(clean)))


def test_signature_puts_each_companion_after_its_column():
    df = pd.DataFrame({"age": [1.0, NAN], "city": ["a", "b"], "income": [NAN, 2.0],
                       "when": pd.to_datetime(["2024-01-01", "2024-01-02"]),
                       "ok": [True, False], "n": np.array([1, 2], dtype=np.int32)})
    framefeed = Framefeed(df)
    signature = framefeed._get_tf_signature(profileset=profile(df))
    expected = {"age": tf.float64, "age_missing_values": tf.int32, "city": tf.string,
                "income": tf.float64, "income_missing_values": tf.int32, "when": tf.float64,
                "ok": tf.bool, "n": tf.int32}
    assert list(signature) == list(expected)
    assert signature == {k: tf.TensorSpec(shape=(), dtype=v) for k, v in expected.items()}
    assert framefeed.get_tf_dataset(profileset=profile(df)).element_spec == signature


def test_profileset_lacking_a_column_fails_and_extra_metas_are_ignored():
    framefeed = Framefeed(pd.DataFrame({"a": [1], "b": [2]}))
    with pytest.raises(KeyError, match="b"):
        framefeed.get_tf_dataset(profileset=profile(pd.DataFrame({"a": [1]})))
    wider = profile(pd.DataFrame({"a": [1], "b": [2], "c": [3]}))
    assert list(framefeed._get_tf_signature(profileset=wider)) == ["a", "b"]


def test_unsupported_column_dtype_has_no_signature():
    framefeed = Framefeed(pd.DataFrame({"small": np.array([1], dtype=np.int8)}))
    with pytest.raises(TypeError, match=re.escape("e.g. df.astype({'small': 'int32'})")):
        framefeed.get_tf_dataset(profileset=profile(pd.DataFrame({"small": [1]})))


def test_every_pass_starts_again_and_sees_the_frame_of_its_time():
    df = pd.DataFrame({"x": [1.0, 2.0, 3.0]})
    dataset = Framefeed(df).get_tf_dataset(profileset=profile(df))
    assert [r["x"] for r in dataset.repeat(2).as_numpy_iterator()] == [1, 2, 3, 1, 2, 3]
    df.loc[0, "x"] = 9.0
    assert [r["x"] for r in dataset.as_numpy_iterator()] == [9, 2, 3]
    assert list(Framefeed(df.iloc[:0]).get_tf_dataset(profileset=profile(df))) == []


def test_generator_reads_no_row_before_it_is_advanced():
    df = pd.DataFrame({"x": [1.0]})
    rows = Framefeed(df)._generate_data(profileset=profile(df))
    df["x"] = [5.0]
    assert list(rows) == [{"x": 5.0}]


def test_stream_over_many_blocks_feeds_a_training_pipeline():
    rows = 40_000  # more than two blocks of the stream
    rng = np.random.default_rng(7)
    income = rng.normal(size=rows)
    income[::7] = NAN
    city = rng.choice(np.array(["a", "b", "c"], dtype=object), rows)
    city[::11] = None
    df = pd.DataFrame({"income": income, "city": city, "n": np.arange(rows)})
    dataset = Framefeed(df).get_tf_dataset(profileset=profile(df))

    def encode(batch):
        present = tf.cast(batch["income_missing_values"] == 0, tf.float64)
        return tf.stack([batch["income"] * present, tf.cast(batch["n"], tf.float64)], axis=1)

    pipeline = dataset.batch(1000, drop_remainder=True).map(encode).prefetch(2)
    total = sum(float(tf.reduce_sum(features[:, 1])) for features in pipeline)
    assert total == sum(range(rows))
    batches = list(dataset.batch(rows).take(1).as_numpy_iterator())[0]
    assert np.array_equal(batches["income_missing_values"], np.isnan(income).astype(np.int32))
    assert np.array_equal(batches["income"], np.nan_to_num(income, nan=0.0))
    assert np.array_equal(batches["city_missing_values"], (city == None).astype(np.int32))  # noqa: E711
    expected_city = [REPLACEMENT if c is None else c for c in city]
    assert [c.decode() for c in batches["city"]] == expected_city


def test_csv_with_empty_cells_streams_and_comes_back():
    text = "city,income,joined\nOslo,10.5,2024-01-01\n,,\nRome,7,2024-03-01\nOslo,,2024-01-05\n"
    df = pd.read_csv(io.StringIO(text), parse_dates=["joined"])
    framefeed = Framefeed(df)
    profileset = profile(df)
    batch = next(framefeed.get_tf_dataset(profileset=profileset).batch(10).as_numpy_iterator())
    assert batch["city_missing_values"].tolist() == [0, 2, 0, 0]
    assert batch["income_missing_values"].tolist() == [0, 1, 0, 1]
    assert batch["joined_missing_values"].tolist() == [0, 1, 0, 0]
    back = framefeed.from_tensors({k: tf.constant(v) for k, v in batch.items()},
                                  profileset=profileset)
    pd.testing.assert_frame_equal(back, df)


TO_OBJECT_KEEPING_GAPS = "df['c'] = df['c'].astype(object).where(df['c'].notna(), None)"


@pytest.mark.parametrize(
    "column, hint",
    [
        (pd.Categorical(["a", "b", "a"]), "df.astype({'c': object})"),
        (pd.Categorical(["a", None, "b"]), TO_OBJECT_KEEPING_GAPS),
        (pd.array(["a", None, "b"], dtype="string"), TO_OBJECT_KEEPING_GAPS),
        (pd.array([1, 2, 1], dtype="Int32"), "df.astype({'c': 'int32'})"),
        (pd.array([1, None, 2], dtype="Int64"), "df.astype({'c': 'float64'})"),
        (pd.array([True, False, True], dtype="boolean"), "df.astype({'c': 'bool'})"),
        (pd.array([True, None, False], dtype="boolean"), "df.astype({'c': 'float64'})"),
        (pd.Categorical([2, None, 3]), "df.astype({'c': 'float64'})"),
        (pd.to_datetime(["2024-01-01 10:00", None, "2024-03-01 00:30"]).tz_localize("Europe/Oslo"),
         "df['c'] = df['c'].dt.tz_convert(None)"),
    ],
)
def test_extension_dtype_is_refused_where_first_read_with_a_conversion_that_streams(column, hint):
    df = pd.DataFrame({"c": column})
    message = (re.escape(f"Column 'c' has the pandas dtype {df['c'].dtype}, which Framefeed cannot read")
               + ".* e.g. " + re.escape(hint) + "$")
    framefeed = Framefeed(df)
    with pytest.raises(TypeError, match=message):
        framefeed._schema_raw
    with pytest.raises(TypeError, match=message):  # profiling reads every column's dtype first
        profile(df)
    namespace = {"df": df.copy()}
    exec(hint if hint.startswith("df[") else f"df = {hint}", namespace)
    converted = namespace["df"]
    with pytest.raises(TypeError, match=message):  # nor does the frame stream on another's metas
        framefeed.get_tf_dataset(profileset=profile(converted))
    framefeed, profileset = Framefeed(converted), profile(converted)
    batch = next(iter(framefeed.get_tf_dataset(profileset=profileset).batch(10)))
    back = framefeed.from_tensors(dict(batch), profileset=profileset)
    pd.testing.assert_frame_equal(back, converted, check_dtype=False)


def tensors(**columns):
    return {name: tf.constant(np.asarray(values)) for name, values in columns.items()}


def test_from_tensors_puts_missing_values_back_and_decodes_text():
    df = pd.DataFrame({"x": [1.0, NAN, 2.0], "s": ["a", None, "b"]})
    out = Framefeed(df).from_tensors(
        tensors(x=[1.5, 0.0, 0.0], x_missing_values=[0, 1, 2], s=[b"\xc3\xa9", b"z", b""],
                s_missing_values=[0, 1, 0], unrelated=[1, 2, 3]),
        profileset=profile(df), spark="ignored")
    assert list(out.columns) == ["x", "s"] and out["x"].dtype == np.float64
    assert out["x"].tolist()[0] == 1.5 and out["x"].isna().tolist() == [False, True, True]
    assert out["s"].tolist() == ["é", None, ""]


def test_from_tensors_gives_the_profiles_order_with_columns_matched_by_name():
    profileset = profile(pd.DataFrame({"a": [3.0, 4.0], "b": ["x", "x"]}))
    reordered = Framefeed(pd.DataFrame({"b": ["y", "y"], "a": [3.0, 4.0]}))
    out = reordered.from_tensors(tensors(a=[3.0, 4.0], b=[b"p", b"q"]), profileset=profileset)
    assert list(out.columns) == ["a", "b"]
    assert out.to_dict("list") == {"a": [3.0, 4.0], "b": ["p", "q"]}


@pytest.mark.parametrize(
    "generated, message",
    [
        (dict(a=[1.0, 2.0, 3.0], a_missing_values=[0, 0, 0], b=[b"x", b"y"]),
         "'a' has 3 values but 'b' has 2"),
        (dict(a=[1.0, 2.0], a_missing_values=[0], b=[b"x", b"y"]),
         "'a' has 2 values but 'a_missing_values' has 1"),
    ],
)
def test_from_tensors_refuses_columns_of_unequal_length(generated, message):
    df = pd.DataFrame({"a": [1.0, NAN], "b": ["x", "y"]})
    with pytest.raises(ValueError, match=message):
        Framefeed(df).from_tensors(tensors(**generated), profileset=profile(df))


def test_from_tensors_restores_datetimes_of_the_frame_dtype():
    df = pd.DataFrame({"t": pd.to_datetime(["1970-01-02 00:00:00.5", "2024-01-01 13:45:00.25", None],
                                           format="ISO8601")})
    out = Framefeed(df).from_tensors(
        tensors(t=[86400.5, 0.0, 1704116700.25], t_missing_values=[0, 1, 0]),
        profileset=profile(df))
    assert out["t"].dtype == df["t"].dtype
    assert out["t"].tolist()[0] == pd.Timestamp("1970-01-02 00:00:00.5")
    assert out["t"].isna().tolist() == [False, True, False]
    assert out["t"].tolist()[2] == pd.Timestamp("2024-01-01 13:45:00.25")


@pytest.mark.parametrize(
    "generated, error",
    [
        ([("x", [1.0])], TypeError),  # not a dictionary
        ({"y": tf.constant([1.0])}, KeyError),  # no tensor for the column
        ({"x": tf.constant([1.0])}, KeyError),  # no tensor for the companion
    ],
)
def test_from_tensors_bad_tensors(generated, error):
    df = pd.DataFrame({"x": [1.0, NAN]})
    with pytest.raises(error):
        Framefeed(df).from_tensors(generated, profileset=profile(df))


def test_from_tensors_with_a_frame_column_the_profileset_lacks():
    framefeed = Framefeed(pd.DataFrame({"a": [1.0], "b": [2.0]}))
    with pytest.raises(ValueError, match="Column .b. of the frame is not in the profileset"):
        framefeed.from_tensors(tensors(a=[1.0]), profileset=profile(pd.DataFrame({"a": [1.0]})))
    with pytest.raises(KeyError, match="c"):
        framefeed.from_tensors(tensors(a=[1.0], b=[1.0], c=[1.0]),
                               profileset=profile(pd.DataFrame({"a": [1], "b": [1], "c": [1]})))


def test_round_trip_of_a_mixed_frame():
    df = pd.DataFrame({
        "i": np.arange(5), "f32": np.array([1.5, NAN, 2.5, 3.5, NAN], dtype=np.float32),
        "s": ["a", None, "b", NAN, "c"], "ok": [True, False, True, True, False],
        "t": pd.to_datetime(["2020-01-01", None, "2021-06-01 12:00", "1969-12-31", "2000-02-29"], format="ISO8601"),
    })
    framefeed = Framefeed(df)
    profileset = profile(df)
    batch = next(iter(framefeed.get_tf_dataset(profileset=profileset).batch(5)))
    back = framefeed.from_tensors(dict(batch), profileset=profileset)
    assert back["f32"].dtype == np.float64  # only datetime columns get their dtype back
    pd.testing.assert_frame_equal(back.astype({"f32": np.float32}), df)


@pytest.mark.parametrize("seconds", [1e300, -1e12, float("inf")])
def test_from_tensors_refuses_seconds_no_datetime_holds(seconds):
    df = pd.DataFrame({"t": pd.to_datetime(["2024-01-01"])})
    with pytest.raises(ValueError, match="Column 't' got"):
        Framefeed(df).from_tensors(tensors(t=[seconds]), profileset=profile(df))


def test_base_dataset_over_the_row_generator_gives_the_same_rows():
    from quillmore3.tablefeed import Tablefeed

    df = pd.DataFrame({"x": [1.5, NAN, 2.0], "s": ["a", None, NAN],
                       "t": pd.to_datetime(["2024-01-01", None, "1970-01-02"])})
    framefeed, profileset = Framefeed(df), profile(df)
    rows_of = Tablefeed.get_tf_dataset(framefeed, profileset=profileset)
    fast = framefeed.get_tf_dataset(profileset=profileset)
    assert rows_of.element_spec == fast.element_spec
    expected = list(fast.as_numpy_iterator())
    assert list(rows_of.repeat(2).as_numpy_iterator()) == expected * 2
