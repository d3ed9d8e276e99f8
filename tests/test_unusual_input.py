"""Unusual tables through the whole data path: profiling, the forward collection, ids for the
one-hots, the inverse collection and assembly, on the pandas and the Spark interface. Each case
ends in its sound result or in an error that names the column and the way out; the way out,
run as given, gives a table that goes through."""
import datetime as dt
import re

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from pyspark.sql import types as T

from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.tablefeed.tablefeeds.clusterfeed import Clusterfeed
from quillmore3.transformer.warpset import Warpset

ROWS = 200
INT64 = np.iinfo(np.int64)


def sampled_from(features):
    """What the sampling heads would draw: the id of each one-hot, scores as they are."""
    return {k: tf.cast(tf.argmax(v, axis=1), tf.int32) if v.shape.rank == 2 else v for k, v in features.items()}


def round_trip(feed, edit=None, **assembly):
    """Profile, encode the whole stream, decode and assemble; `edit` may change the sampled values."""
    profileset = Profileset.from_tablefeed(feed)
    forward = Warpset.from_profileset(profileset)
    inverse = Warpset.from_profileset(profileset, inverse=True)
    batches = list(feed.get_tf_dataset(profileset).batch(64).map(forward))
    features = {k: tf.concat([b[k] for b in batches], axis=0) for k in forward.features}
    sampled = sampled_from(features)
    if edit:
        edit(sampled)
    back = feed.from_tensors(inverse(sampled), profileset, **assembly)
    return profileset, features, back


def within_resolution(original, decoded, quantiles, slack=0.0):
    """Each decoded value lies within a thousandth of the quantile step around its original."""
    quantiles = np.asarray(quantiles, np.float64)
    original, decoded = np.asarray(original, np.float64), np.asarray(decoded, np.float64)
    position = np.clip(np.searchsorted(quantiles, original), 1, len(quantiles) - 1)
    step = np.diff(quantiles / 2)[position - 1] * 2  # halves: steps across the double range
    error = np.abs(decoded / 2 - original / 2) * 2
    return np.all(np.isfinite(decoded)) and np.all(error <= 1e-3 * step + slack)


# ---------------------------------------------------------------------------------------------
# Sound results: one table of unusual columns per interface, one round trip each


def unusual_columns(rng):
    start = np.datetime64("2021-03-01T00:00:00", "ns")
    int64_extremes = np.r_[[INT64.min, INT64.max, 0, -1], rng.integers(-2**62, 2**62, ROWS - 4)]
    choices = ["a\x00b", "a\x00c", "a", "b\x00"]  # a NumPy text array would drop the last NUL
    text = pd.Series([choices[i] for i in rng.integers(0, 4, ROWS)], dtype=object)
    return {
        # 1: spans far below a millionth of any threshold, and below 1e-5 of the magnitude
        "tiny": rng.uniform(1e-7, 5e-7, ROWS),
        "narrow": 1e6 + rng.uniform(0, 1e-3, ROWS),
        # 3: datetime columns beside columns named like their calendar parts, in both orders
        "created": start + (rng.integers(0, 400 * 86400, ROWS) * 10**9).astype("timedelta64[ns]"),
        "created_year": rng.choice(["old", "new"], ROWS),
        "made_hour": rng.choice(["am", "pm"], ROWS),
        "made": start + (rng.integers(0, 90 * 86400, ROWS) * 10**9).astype("timedelta64[ns]"),
        # 4: the ends of the int64 range
        "wide_int": int64_extremes.astype(np.int64),
        # 5: text that differs only after a NUL character
        "nul_text": text,
        # 6: finite values up to the ends of the double range
        "huge": np.r_[[1e306, 1e307, -1.7e308, 1.7e308], rng.uniform(-1, 1, ROWS - 4) * 1.79e308],
    }


@pytest.fixture(scope="module")
def pandas_trip():
    rng = np.random.default_rng(15)
    df = pd.DataFrame(unusual_columns(rng))
    # 7: instants in the last and the first year that datetime64[ns] holds, both ends included
    df["late"] = pd.Series(pd.Timestamp("2261-06-01").value + rng.integers(0, 300 * 86400, ROWS) * 10**9,
                           dtype="datetime64[ns]")
    df.loc[0, "late"] = pd.Timestamp.max
    df["early"] = pd.Series(pd.Timestamp.min.value + rng.integers(0, 300 * 86400, ROWS) * 10**9,
                            dtype="datetime64[ns]")
    df.loc[1, "early"] = pd.Timestamp.min
    df["small_int"] = np.r_[[np.iinfo(np.int32).min, np.iinfo(np.int32).max], rng.integers(-9, 9, ROWS - 2)].astype(np.int32)
    original = df.copy()
    return original, df, *round_trip(Framefeed(df))


@pytest.fixture(scope="module")
def spark_trip(spark):
    rng = np.random.default_rng(16)
    columns = unusual_columns(rng)
    utc = dt.timezone.utc
    types = {"created": T.TimestampType(), "made": T.TimestampType(), "wide_int": T.LongType(),
             "created_year": T.StringType(), "made_hour": T.StringType(), "nul_text": T.StringType()}
    schema = T.StructType([T.StructField(name, types.get(name, T.DoubleType())) for name in columns])

    def cell(name, value):
        if name in ("created", "made"):
            return dt.datetime.fromtimestamp(int(value.astype("int64") // 10**9), utc)
        return value.item() if isinstance(value, np.generic) else value

    rows = [tuple(cell(name, np.asarray(values)[i]) for name, values in columns.items()) for i in range(ROWS)]
    sdf = spark.createDataFrame(rows, schema).coalesce(1)
    original = pd.DataFrame({name: [row[i] for row in rows] for i, name in enumerate(columns)})
    profileset, features, back = round_trip(Clusterfeed(sdf), spark=spark)
    return original, profileset, features, back.toPandas()


def seconds(values):
    if isinstance(values.iloc[0], dt.datetime) and not isinstance(values.iloc[0], pd.Timestamp):
        return np.array([v.timestamp() for v in values])
    return values.astype("int64").to_numpy() / 1e9


def check_column(column, original, profileset, features, back):
    if column in ("tiny", "narrow", "huge"):  # 1, 6: no collapse, no NaN, within the resolution
        assert within_resolution(original[column], back[column], profileset[column].quantiles), column
        assert back[column].nunique() > 0.9 * original[column].nunique()
    elif column in ("created_year", "made_hour", "nul_text"):  # 3, 5: exact, categories apart
        assert back[column].tolist() == original[column].tolist()
        if column == "nul_text":
            meta = profileset[column]
            assert sorted(meta.categories) == ["a", "a\x00b", "a\x00c", "b\x00"]
            assert sum(meta.frequencies) == pytest.approx(1.0)
    elif column in ("created", "made", "late", "early"):  # 3, 7: the datetime keeps its own parts
        quantiles = profileset[column].unix_meta.quantiles
        assert within_resolution(seconds(original[column]), seconds(back[column]), quantiles, slack=1e-3)
        assert back[column].notna().all()
        if column == "created":
            assert {"created_year", "created_year_1"} <= set(features)
    elif column in ("wide_int", "small_int"):  # 4: the ends of the range keep their sign
        values, ends = back[column].to_numpy(), original[column].to_numpy()
        assert values.dtype.kind == "i"  # assembly lets pandas infer the width
        assert values.min() >= ends.min() and values.max() <= ends.max()
        assert values[np.argmax(ends)] > 0 and values[np.argmin(ends)] < 0
        assert within_resolution(ends, values, profileset[column].quantiles, slack=0.5)
    else:
        raise AssertionError(f"no check for {column}")


PANDAS_COLUMNS = ["tiny", "narrow", "created", "created_year", "made_hour", "made", "wide_int",
                  "nul_text", "huge", "late", "early", "small_int"]


@pytest.mark.parametrize("column", PANDAS_COLUMNS)
def test_unusual_columns_round_trip_on_pandas(pandas_trip, column):
    original, df, profileset, features, back = pandas_trip
    pd.testing.assert_frame_equal(df, original)  # the caller's frame is left as it was
    assert list(back.columns) == list(original.columns)
    check_column(column, original, profileset, features, back)


@pytest.mark.parametrize("column", [c for c in PANDAS_COLUMNS if c not in ("late", "early", "small_int")])
def test_unusual_columns_round_trip_on_spark(spark_trip, column):
    original, profileset, features, back = spark_trip
    assert list(back.columns) == list(original.columns)
    check_column(column, original, profileset, features, back)


@pytest.mark.parametrize("column, score", [("wide_int", np.nan), ("wide_int", 1e30), ("small_int", -np.inf)])
def test_integer_columns_decode_within_their_range_whatever_the_score(column, score):
    df = pd.DataFrame({column: np.array([INT64.max, 3, -7, 11] if column == "wide_int" else [5, 3, -7, 11],
                                        dtype=np.int64 if column == "wide_int" else np.int32)})

    def edit(sampled):
        sampled[column] = tf.fill(tf.shape(sampled[column]), tf.constant(score, tf.float32))

    _, _, back = round_trip(Framefeed(df), edit)
    assert back[column].dtype.kind == "i"
    assert back[column].between(df[column].min(), df[column].max()).all()


# ---------------------------------------------------------------------------------------------
# Clear errors, with a way out that works


def run_way_out(message, df):
    """Run the line after the message's last "e.g." on `df`; returns the frame it leaves."""
    code = message.rsplit("e.g. ", 1)[1]
    if code.startswith("df.astype("):
        code = "df = " + code
    namespace = {"df": df.copy(), "np": np, "pd": pd}
    exec(code, namespace)
    return namespace["df"]


def text(values):
    return pd.Series(values, dtype=object)


def with_other(column, label="x"):
    return pd.DataFrame({label: column, "other": np.arange(len(column)) % 3})


TZ = pd.Series(pd.date_range("2024-01-01", periods=6, freq="37h", tz="Europe/Oslo"))
PANDAS_REFUSALS = [
    # 2: infinities, counted
    ("inf", with_other([1.0, np.inf, 2.0, -np.inf, 3.0, 4.0]), ValueError,
     r"Column 'x' holds 2 infinite values \(inf or -inf\).* df\['x'\] = df\['x'\]\.replace\("),
    ("inf32", with_other(np.array([1, 2, -np.inf, 3, 4, 5], np.float32)), ValueError,
     "Column 'x' holds 1 infinite value "),
    # 9: repeated labels
    ("duplicates", pd.DataFrame([[1, "a", 2.0]] * 4, columns=["n", "n", "f"]), ValueError,
     "more than one column named 'n'"),
    # 10: no present value, whatever the kind
    ("no_text", with_other(text([None] * 6)), ValueError, r"Column 'x' has no present value \(all 6"),
    ("nan_text", with_other(text([np.nan] * 6)), ValueError, "Column 'x' has no present value"),
    ("no_float", with_other([np.nan] * 6), ValueError, "Column 'x' has no present value"),
    ("no_instant", with_other(pd.Series([pd.NaT] * 6, dtype="datetime64[ns]")), ValueError,
     "Column 'x' has no present value"),
    ("empty", pd.DataFrame({"x": text([]), "other": pd.Series([], dtype=np.int64)}), ValueError,
     r"^Cannot profile a frame with no rows"),
    # 11: object cells that are no text
    ("pd_na", with_other(text(["a", pd.NA, "b", "a", "b", "a"])), TypeError, "holds <NA> of type NAType"),
    ("nat", with_other(text(["a", pd.NaT, "b", "a", "b", "a"])), TypeError, "holds NaT of type NaTType"),
    ("bytes", with_other(text(["a", b"b", "b", "a", "b", "a"])), TypeError, "holds b'b' of type bytes"),
    ("surrogate", with_other(text(["a", "\ud800x", "b", "a", "b", "a"])), TypeError,
     r"holds '\\ud800x' of type str, text with a lone surrogate"),
    ("list", with_other(text(["a", [1, 2], "b", "a", "b", "a"])), TypeError, r"holds \[1, 2\] of type list"),
    ("dict", with_other(text(["a", {"k": 1}, "b", "a", "b", "a"])), TypeError, "holds {'k': 1} of type dict"),
    # 12: the advice fits the dtype, and comes at profiling
    ("aware", with_other(TZ), TypeError, r"e\.g\. df\['x'\] = df\['x'\]\.dt\.tz_convert\(None\)$"),
    ("aware_us", with_other(TZ.astype("datetime64[us, Europe/Oslo]")), TypeError,
     re.escape("df['x'] = df['x'].dt.tz_convert(None).astype('datetime64[ns]')")),
    ("microseconds", with_other(TZ.dt.tz_convert(None).astype("datetime64[us]")), TypeError,
     re.escape("e.g. df.astype({'x': 'datetime64[ns]'})")),
    ("category", with_other(pd.Series(["a", "b", None, "a", "b", "a"], dtype="category")), TypeError,
     re.escape("df['x'] = df['x'].astype(object).where(df['x'].notna(), None)")),
    ("int_category", with_other(pd.Series([1, 2, 1, 2, 2, 1], dtype="category")), TypeError,
     re.escape("e.g. df.astype({'x': 'int64'})")),
    ("durations", with_other(pd.to_timedelta([1, 5, 9, 2, 3, 4], unit="s")), TypeError,
     re.escape("e.g. df['x'] = df['x'].dt.total_seconds()")),
    ("int8", with_other(np.array([1, 5, 9, 2, 3, 4], np.int8)), TypeError, re.escape("df.astype({'x': 'int32'})")),
    # 14: labels that are no text
    ("int_label", pd.DataFrame({3: [1.0, 2.0, 3.0], "b": ["u", "v", "u"]}), TypeError,
     "Column 3 is labelled by a int, not by text"),
    ("tuple_label", pd.DataFrame([[1.0, "u"], [2.0, "v"]], columns=pd.MultiIndex.from_tuples([("a", "1"), ("a", "2")])),
     TypeError, r"Column \('a', '1'\) is labelled by a tuple, not by text"),
]


@pytest.mark.parametrize("df, error, message", [case[1:] for case in PANDAS_REFUSALS],
                         ids=[case[0] for case in PANDAS_REFUSALS])
def test_pandas_refusals_name_the_column_and_the_way_out(df, error, message):
    snapshot = df.copy()
    with pytest.raises(error, match=message) as refused:
        Profileset.from_tablefeed(Framefeed(df))
    assert df.columns.equals(snapshot.columns) and all(df.iloc[:, i].equals(snapshot.iloc[:, i]) for i in range(df.shape[1]))
    if len(df) == 0:
        return  # no way out: the table itself is empty
    fixed = run_way_out(str(refused.value), df)
    _, _, back = round_trip(Framefeed(fixed))
    assert list(back.columns) == list(fixed.columns) and len(back) == len(fixed)


def spark_frame(spark, type_, values):
    schema = T.StructType([T.StructField("x", type_), T.StructField("other", T.LongType())])
    return spark.createDataFrame([(v, i % 3) for i, v in enumerate(values)], schema)


SPARK_REFUSALS = [
    ("inf", T.DoubleType(), [1.0, float("inf"), 2.0, float("-inf"), 3.0],
     r"Column 'x' holds 2 infinite values .* df = df\.replace\(\[float\('inf'\), float\('-inf'\)\], None, subset=\['x'\]\)$"),
    ("no_text", T.StringType(), [None] * 4, r"Column 'x' has no present value \(all 4 .* df = df\.drop\('x'\)$"),
    ("no_flag", T.BooleanType(), [None] * 4, "Column 'x' has no present value"),
    ("no_number", T.DoubleType(), [None, float("nan"), None], "Column 'x' has no present value"),
]


@pytest.mark.parametrize("type_, values, message", [case[1:] for case in SPARK_REFUSALS],
                         ids=[case[0] for case in SPARK_REFUSALS])
def test_spark_refusals_name_the_column_and_the_way_out(spark, type_, values, message):
    df = spark_frame(spark, type_, values)
    with pytest.raises(ValueError, match=message) as refused:
        Profileset.from_tablefeed(Clusterfeed(df))
    code = str(refused.value).rsplit("e.g. ", 1)[1]
    namespace = {"df": df}
    exec(code, namespace)
    profileset = Profileset.from_tablefeed(Clusterfeed(namespace["df"]))
    assert profileset.num_rows == len(values)


class PandasUniqueFeed(Framefeed):
    """Categories by pandas's own unique-value routine, which cuts text at a NUL character,
    beside pandas's own shares: the two disagree."""

    def get_categories(self, col):
        return self.raw_dataframe[col].dropna().unique().tolist()

    def get_frequencies(self, col):
        shares = self.raw_dataframe[col].value_counts(normalize=True)
        return [shares[category] for category in self.get_categories(col)]


def test_shares_that_do_not_sum_to_one_are_refused_by_profiling_not_by_an_assertion():
    df = pd.DataFrame({"x": text(["a\x00b", "a\x00b", "a\x00c", "z"])})
    with pytest.raises(ValueError, match=r"^Column 'x': the shares of its 2 categories add up to 0\.75, not 1"):
        Profileset.from_tablefeed(PandasUniqueFeed(df))
