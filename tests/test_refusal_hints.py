"""Every way out a refusal names, followed as written on the refused frame, gives a frame that
profiling accepts with no value changed: no 2.5 rounded to 2, no instant beyond datetime64[ns]'s
span sent to it, no decimals merged in a double, no bytes silently turned into text."""
import datetime as dt
import re
from decimal import Decimal

import numpy as np
import pandas as pd
import pytest
from pyspark.sql import functions as F
from pyspark.sql import types as T

from quillmore3.meta import Profileset
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed import Feedmint
from quillmore3.transformer.warpset import Warpset


def ways_out(message):
    """The lines of code after the message's last "e.g.": one, or two joined by ", or"."""
    code = message.rsplit("e.g. ", 1)[1]
    code = re.sub(r" \(its largest value, .*\)$", "", code)
    return code.removesuffix(" to model it as text").split(", or ")


def follow(code, df, **names):
    namespace = {"df": df, "np": np, "pd": pd, **names}
    exec("df = " + code if code.startswith("df.astype(") else code, namespace)
    return namespace["df"]


def same(before, after):
    """Whether a value survived its conversion: equal as the same kind of value, or, when it became
    text, the text spells it (bytes that are no UTF-8 as their hex digits)."""
    if before is None or (pd.api.types.is_scalar(before) and pd.isna(before)):
        return after is None or pd.isna(after)
    if isinstance(after, str) and not isinstance(before, str):
        if isinstance(before, (bytes, bytearray)):  # as UTF-8 text, or as hex digits when it is none
            return after == bytes(before).decode("utf-8", "surrogateescape") or bytes.fromhex(after) == before
        if isinstance(before, (np.datetime64, pd.Timestamp, dt.datetime)):
            instant = pd.Timestamp(after)
            return (instant.tz_convert(None) if instant.tz else instant) == pd.Timestamp(before)
        if isinstance(before, pd.Period):
            return pd.Period(after, before.freq) == before
        if isinstance(before, pd.Timedelta):
            return pd.Timedelta(after) == before
        if isinstance(before, Decimal):
            return Decimal(after) == before
        return after == str(before)
    if isinstance(before, pd.Timedelta):
        return pd.Timedelta(after, "s" if isinstance(after, float) else before.unit) == before
    if isinstance(before, Decimal):
        return Decimal(repr(after) if isinstance(after, float) else after) == before
    return after == before


def cells(series):
    if isinstance(series.dtype, pd.DatetimeTZDtype):
        series = series.dt.tz_convert(None)  # pandas crashes making zoned Timestamps beyond 2262
    return series.astype(object).tolist()


def with_other(column):
    return pd.DataFrame({"x": column, "other": np.arange(len(column)) % 3})


def early_late(unit):
    return pd.Series(np.array(["1500-03-01T10:00:01", "NaT", "2000-01-01", "2300-12-31T23:59:59"],
                              dtype=f"datetime64[{unit}]"))


PANDAS = [
    # object columns: numbers go to a number type only when it holds each exactly, else to text
    ("int_and_half", pd.Series([1, 2.5, 3, 1], dtype=object)),
    ("text_and_numbers", pd.Series(["x", 1, 2.5, "y"], dtype=object)),
    ("ints_and_gaps", pd.Series([1, None, 3, 1], dtype=object)),
    ("ints_past_2_53_and_gaps", pd.Series([2**60 + 1, None, 2**60 + 3, 5], dtype=object)),
    ("ints_past_int64", pd.Series([2**70 + 1, 5, 2**70 + 3, 5], dtype=object)),
    ("numbers_and_na", pd.Series([1, pd.NA, 2.5, 1], dtype=object)),
    ("flags_and_gaps", pd.Series([True, None, False, True], dtype=object)),
    # bytes: decoded when they are UTF-8 text, else kept as hex digits
    ("bytes_of_text", pd.Series([b"ab", b"cd", None, b"ab"], dtype=object)),
    ("bytes_not_text", pd.Series([b"\xff", b"x", b"\xfe", b"x"], dtype=object)),
    ("bytes_beside_text", pd.Series(["a", b"\xff", "b", None], dtype=object)),
    # instants and durations: to datetime64[ns] or seconds only where those keep them
    ("seconds_beyond_ns", early_late("s")),
    ("microseconds_within_ns", pd.Series(np.array(["1700-01-01T00:00:00.000001", "NaT", "2200-01-01"],
                                                  dtype="datetime64[us]"))),
    ("zoned_seconds_beyond_ns", early_late("s").dt.tz_localize("UTC").dt.tz_convert("Europe/Oslo")),
    ("periods_beyond_ns", pd.Series(pd.period_range("1500-01", periods=4, freq="M"))),
    ("durations_past_2_53_ns", pd.Series(pd.to_timedelta([2**60 + 1, 5, 7, 2**60 + 3], unit="ns"))),
    ("durations_past_2_53_ns_and_gaps", pd.Series(pd.to_timedelta([2**60 + 1, None, 7, 3], unit="ns"))),
    ("durations_in_seconds", pd.Series(pd.to_timedelta([1.5, None, 7, 3], unit="s"))),
    # pandas extension dtypes and NumPy types the frame interface does not read
    ("nullable_past_2_53", pd.Series(pd.array([2**60 + 1, None, 2**60 + 3, 5], dtype="Int64"))),
    ("nullable_within_2_53", pd.Series(pd.array([2**53, None, -(2**53), 5], dtype="Int64"))),
    ("long_doubles", pd.Series(np.array([1, 2, 3, 4], np.longdouble) / 3)),
    ("half_floats", pd.Series(np.array([0.1, 2, 3, 4], np.float16))),
    ("categories_mixed", pd.Series([1, "a", None, 1], dtype="category")),
    ("categories_of_bytes", pd.Series([b"\xff", b"x", None, b"x"], dtype="category")),
    ("sparse_int8", pd.Series(pd.arrays.SparseArray(np.array([1, 0, 0, 2], np.int8)))),
    ("unhashable_and_na", pd.Series([[1, 2], pd.NA, "a", (3,)], dtype=object)),
]


def accepted(df):
    """What `Rowforge.from_df` asks of a frame's data before it builds the model: its profile and
    both collections of column transformers."""
    profileset = Profileset.from_tablefeed(Feedmint.get_tablefeed_from_df(df=df))
    Warpset.from_profileset(profileset)
    Warpset.from_profileset(profileset, inverse=True)


@pytest.mark.parametrize("column", [case[1] for case in PANDAS], ids=[case[0] for case in PANDAS])
def test_each_pandas_way_out_keeps_every_value(column):
    df = with_other(column)
    with pytest.raises((TypeError, ValueError)) as refused:
        accepted(df)
    message = str(refused.value)
    assert "Column 'x'" in message, message
    for code in ways_out(message):
        fixed = follow(code, df.copy())
        accepted(fixed)
        assert all(same(b, a) for b, a in zip(cells(df["x"]), cells(fixed["x"]))), (code, fixed["x"].tolist())


@pytest.mark.parametrize("cells", [[b"\xff", b"x"], [b"ab", b"cd"]], ids=["not_text", "text"])
def test_a_column_of_bytes_is_refused_by_from_df_before_any_model_is_built(cells):
    with pytest.raises(TypeError, match=r"^Column 'c' holds b'(\\xff|ab)' of type bytes, which is not text"):
        Rowforge.from_df(pd.DataFrame({"c": pd.Series(cells, dtype=object)}))


SPARK = [
    # 17 significant digits and more: a double would merge them, text keeps them apart
    ("decimal_38_9", T.DecimalType(38, 9), [Decimal("12345678901.000000001") + Decimal(i) / 10**9 for i in range(20)]),
    ("decimal_25_0_beyond_long", T.DecimalType(25, 0), [Decimal(10**20 + i) for i in range(20)] + [None]),
    ("decimal_25_0_within_long", T.DecimalType(25, 0), [Decimal(2**62 + i) for i in range(20)] + [Decimal(-(2**63))]),
    ("decimal_10_2", T.DecimalType(10, 2), [Decimal("12345678.01"), Decimal("-0.10"), None, Decimal("99999999.99")]),
    ("binary_not_text", T.BinaryType(), [bytearray(b"\xff"), bytearray(b"x"), bytearray(b"\xfe"), None]),
    ("binary_of_text", T.BinaryType(), [bytearray(b"ab"), bytearray(b"cd"), None, bytearray(b"ab")]),
    ("short", T.ShortType(), [1, -32768, 32767, None]),
]


@pytest.mark.parametrize("type_, values", [case[1:] for case in SPARK], ids=[case[0] for case in SPARK])
def test_each_spark_way_out_keeps_every_value(spark, type_, values):
    schema = T.StructType([T.StructField("x", type_), T.StructField("other", T.LongType())])
    df = spark.createDataFrame([(v, i) for i, v in enumerate(values)], schema)
    with pytest.raises(ValueError) as refused:
        accepted(df)
    message = str(refused.value)
    assert "Column 'x'" in message, message
    fixed = follow("df = " + message.rsplit(": df = ", 1)[1], df, F=F)
    accepted(fixed)
    after = [row["x"] for row in fixed.select("x", "other").orderBy("other").collect()]
    before = [row["x"] for row in df.select("x", "other").orderBy("other").collect()]
    assert len(after) == len(values) and all(same(b, a) for b, a in zip(before, after)), (message, after[:5])
    assert len(set(map(repr, after))) == len(set(map(repr, values)))  # nothing merged


@pytest.mark.parametrize("backend", ["pandas", "spark"])
def test_infinities_are_kept_as_text_or_made_missing_as_the_refusal_says(request, backend):
    values = [1.5, float("inf"), None, float("-inf"), 2.0]
    df = pd.DataFrame({"x": pd.Series(values, dtype="float64"), "other": range(len(values))})
    if backend == "spark":
        df = request.getfixturevalue("spark").createDataFrame(df.astype(object).where(df.notna(), None))
    with pytest.raises(ValueError) as refused:
        accepted(df)
    message = str(refused.value)
    keep = re.search(r"keep them as text \((.*)\), or turn them into missing cells", message)
    assert message.startswith("Column 'x' holds 2 infinite values") and keep, message
    for code, infinities in [(keep.group(1), ["inf", "-inf"]), (ways_out(message)[0], [None, None])]:
        fixed = follow(code, df.copy() if backend == "pandas" else df, F=F)
        accepted(fixed)
        after = (fixed["x"].tolist() if backend == "pandas" else
                 [row["x"] for row in fixed.select("x", "other").orderBy("other").collect()])
        after = [None if a is None or (isinstance(a, float) and np.isnan(a)) else a for a in after]
        spelled = {"Infinity": "inf", "-Infinity": "-inf"}
        assert [spelled.get(a, a) for a in after[1:4:2]] == infinities, (code, after)
        assert [float(after[0]), after[2], float(after[4])] == [1.5, None, 2.0], (code, after)
