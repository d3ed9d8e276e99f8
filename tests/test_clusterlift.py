"""pandas frames into Spark frames, with the recovery step for columns that mix missing cells
with values that are not floats."""
import datetime as dt

import numpy as np
import pandas as pd
import pytest
from pyspark.errors.exceptions.base import PySparkException
from pyspark.sql import types as T

from quillmore3.utils.clusterlift import (
    detect_problematic_columns,
    handle_column_mismatch,
    pandas_clusterlift_df,
)


def test_a_frame_spark_accepts_comes_back_untouched(spark):
    df = pd.DataFrame({"a": [1, 2], "b": [0.5, np.nan]})
    before = df.copy()
    out = pandas_clusterlift_df(df, spark)
    assert [tuple(r) for r in out.collect()][0] == (1, 0.5)
    pd.testing.assert_frame_equal(df, before)


@pytest.mark.parametrize(
    "column, problematic",
    [
        (pd.Series([1.5, np.nan, 2.0]), False),  # floats with NaN
        (pd.Series([np.nan, None, np.nan], dtype=object), False),  # nothing present to test
        (pd.Series(["a", "b", "c"]), False),  # nothing missing
        (pd.Series(["a", None, "c"]), True),
        (pd.Series([1, None, 3], dtype=object), True),
        (pd.Series([True, None, False], dtype=object), True),
        (pd.Series(pd.to_datetime(["2020-01-01", None, "2021-06-01"])), True),
    ],
)
def test_detect_problematic_columns(column, problematic):
    assert detect_problematic_columns(pd.DataFrame({"c": column})) == (["c"] if problematic else [])


def test_problematic_columns_are_listed_in_frame_order():
    df = pd.DataFrame({"z": ["a", None], "y": [1.0, np.nan], "x": [None, dt.date(2020, 1, 1)]})
    assert detect_problematic_columns(df) == ["z", "x"]


@pytest.mark.filterwarnings("error::FutureWarning")  # the conversion warns nothing of its own
def test_recovery_keeps_missing_cells_null_and_the_callers_frame_unchanged(spark):
    df = pd.DataFrame({
        "flag": [True, np.nan, False],
        "when": [dt.date(2020, 1, 1), dt.date(2021, 6, 1), np.nan],
        "x": [1.0, 2.0, np.nan],
    })
    before = df.copy()
    out = pandas_clusterlift_df(df, spark)
    assert [(f.name, type(f.dataType)) for f in out.schema.fields] == [
        ("flag", T.StringType), ("when", T.StringType), ("x", T.DoubleType)]
    rows = [tuple(r) for r in out.collect()]
    assert [r[:2] for r in rows] == [("True", "2020-01-01"), (None, "2021-06-01"), ("False", None)]
    pd.testing.assert_frame_equal(df, before)


def test_handle_column_mismatch_converts_in_place_and_keeps_missing_cells():
    df = pd.DataFrame({"c": pd.Series([1, None, True], dtype=object)})
    assert handle_column_mismatch(df, "c") is df
    assert df["c"].tolist() == ["1", None, "True"]


def test_handle_column_mismatch_wants_a_text_label():
    df = pd.DataFrame({0: ["a", None]})
    with pytest.raises(TypeError, match='"col_name"'):
        handle_column_mismatch(df, 0)


def test_an_integer_label_on_the_recovery_path_is_refused(spark):
    df = pd.DataFrame({0: [True, np.nan]})
    with pytest.raises(TypeError, match='"col_name"'):
        pandas_clusterlift_df(df, spark)
    assert df[0].tolist()[0] is True and np.isnan(df[0].tolist()[1])


def test_a_refusal_no_scan_explains_is_raised_again(spark):
    df = pd.DataFrame({"mixed": [{"x": 1}, [1]]})
    with pytest.raises(PySparkException) as raised:
        pandas_clusterlift_df(df, spark)
    assert isinstance(raised.value, TypeError)
    assert "CANNOT_MERGE_TYPE" in str(raised.value)


def test_a_failed_retry_carries_the_first_refusal(spark):
    df = pd.DataFrame({"flag": [True, np.nan], "mixed": [{"x": 1}, [1]]})
    with pytest.raises(PySparkException) as raised:
        pandas_clusterlift_df(df, spark)
    first = raised.value.__context__
    assert isinstance(first, PySparkException) and first is not raised.value


def test_other_errors_pass_unchanged(spark):
    with pytest.raises(AttributeError):
        pandas_clusterlift_df(pd.DataFrame({"a": [1]}), object())


@pytest.mark.filterwarnings("error::FutureWarning")
@pytest.mark.parametrize(
    "column, type_, expected",
    [
        (["a", np.nan, "c"], T.StringType, ["a", None, "c"]),
        (pd.Series(["a", 1, np.nan], dtype=object), T.StringType, ["a", "1", None]),
    ],
)
def test_missing_cells_of_text_columns_stay_null(spark, column, type_, expected):
    df = pd.DataFrame({"c": column, "x": [1.0, np.nan, 3.0]})
    before = df.copy()
    out = pandas_clusterlift_df(df, spark)
    assert isinstance(out.schema["c"].dataType, type_)
    assert [r.c for r in out.collect()] == expected
    pd.testing.assert_frame_equal(df, before)
