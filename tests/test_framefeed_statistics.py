import io
import math

import numpy as np
import pandas as pd
import pytest

from quillmore3 import Fieldkind
from quillmore3.tablefeed import Tablefeed
from quillmore3.tablefeed.tablefeeds import Framefeed

NAN = float("nan")
QUANTILE_MESSAGE = "Column must be numerical or interpretable as a datetime/timestamp."


def feed(**columns):
    return Framefeed(pd.DataFrame(columns))


def test_construction_wraps_the_frame_by_reference():
    df = pd.DataFrame({"a": [1, 2]})
    framefeed = Framefeed(df)
    assert isinstance(framefeed, Tablefeed)
    assert framefeed.raw_dataframe is df and framefeed.columns == ["a"]
    df["b"] = ["x", "y"]  # later changes of the caller's frame are seen
    assert framefeed.columns == ["a", "b"] and framefeed.num_rows == 2
    assert type(framefeed.num_rows) is int


def test_class_tables_are_keyed_by_numpy_dtypes():
    generic, nanosecond = np.dtype(np.datetime64), np.dtype("<M8[ns]")
    assert generic != nanosecond
    for table in (Framefeed._type_map, Framefeed._missing_values_type_map,
                  Framefeed._missing_value_type_replacement):
        assert list(table) == [np.dtype(np.int32), np.dtype(np.int64), np.dtype(np.float32),
                               np.dtype(np.float64), generic, nanosecond, np.dtype(np.str_),
                               np.dtype(np.bool_), np.dtype("O")]
    assert Framefeed._missing_value_type_replacement[np.dtype("O")] == "\ufffd"
    assert Framefeed._missing_value_type_replacement[np.dtype(np.bool_)] is False
    assert type(Framefeed._missing_value_type_replacement[np.dtype(np.int64)]) is int


@pytest.mark.parametrize(
    "values, dtype, kind",
    [
        ([True], None, Fieldkind.BOOLEAN),
        ([1.0], "float32", Fieldkind.FLOAT),
        ([1.0], "float64", Fieldkind.DOUBLE),
        ([1], "int32", Fieldkind.INTEGER),
        ([1], "int64", Fieldkind.LONG),
        (["x"], None, Fieldkind.STRING),
        (["x"], "string", Fieldkind.STRING),
        ([1], "int8", Fieldkind.STRING),
        ([1], "uint32", Fieldkind.STRING),
        (["a"], "category", Fieldkind.STRING),
        ([1], "Int64", Fieldkind.STRING),
        (pd.to_datetime(["2024-01-01"]), None, Fieldkind.DATETIME),
        (pd.to_datetime(["2024-01-01"]).tz_localize("UTC"), None, Fieldkind.STRING),
        (pd.to_timedelta(["1s"]), None, Fieldkind.STRING),
    ],
)
def test_get_column_dtype(values, dtype, kind):
    assert feed(c=pd.Series(values, dtype=dtype)).get_column_dtype("c") is kind


@pytest.mark.parametrize(
    "values, n, expected",
    [
        ([3, 1, 2], 1, [1.0]),
        ([3, 1, 2], 2, [1.0, 3.0]),
        ([0.0, 10.0, NAN, NAN], 3, [0.0, 5.0, 10.0]),
        (pd.to_datetime(["1970-01-01", None, "1970-01-02"]), 2, [0.0, 86400.0]),
        (pd.to_datetime(["1970-01-01 00:00:00.25"]), 1, [0.25]),
    ],
)
def test_get_quantiles(values, n, expected):
    quantiles = feed(c=values).get_quantiles("c", n)
    assert quantiles == expected and all(type(q) is float for q in quantiles)


def test_get_quantiles_of_int32_gives_floats_and_of_empty_column_nan():
    framefeed = feed(i=np.array([1, 2], dtype=np.int32), e=[NAN, NAN])
    assert feed(i=np.array([1, 2], dtype=np.int32)).get_quantiles("i", 3) == [1.0, 1.5, 2.0]
    assert all(math.isnan(q) for q in framefeed.get_quantiles("e", 2))


@pytest.mark.parametrize("n", [0, -3])
def test_get_quantiles_refuses_counts_below_one_before_reading_the_column(n):
    with pytest.raises(ValueError, match="^num_quantiles must be greater than 0$"):
        feed(c=[1.0]).get_quantiles("no such column", n)


@pytest.mark.parametrize("values", [[True, False], ["a", "b"]])
def test_get_quantiles_refuses_non_numbers(values):
    with pytest.raises(ValueError) as error:
        feed(c=values).get_quantiles("c", 2)
    assert str(error.value) == QUANTILE_MESSAGE


def test_get_quantiles_of_extension_dtype_raises_numpy_type_error():
    with pytest.raises(TypeError):
        feed(c=pd.Series([1, None], dtype="Int64")).get_quantiles("c", 2)


def test_object_column_with_none_and_nan():
    framefeed = feed(c=["b", None, "a", "b", NAN])
    assert framefeed.get_categories("c") == ["b", "a"]
    assert framefeed.get_frequencies("c") == [2 / 3, 1 / 3]
    unique = framefeed.get_unique_missing_values("c")
    assert unique[0] is None and math.isnan(unique[1]) and len(unique) == 2
    assert framefeed.get_missing_value_frequencies("c") == [0.5, 0.5]
    assert framefeed.get_missing_value_count("c") == 2
    assert framefeed.get_nunique("c") == 2


def test_object_column_whose_missing_cells_are_nan_counts_them():
    framefeed = feed(c=["x", NAN, "y", NAN])
    assert [math.isnan(v) for v in framefeed.get_unique_missing_values("c")] == [True]
    assert framefeed.get_missing_value_frequencies("c") == [1.0]
    assert framefeed.get_missing_value_count("c") == 2


def test_missing_value_codes_of_profiling_are_those_of_the_dtype_list():
    framefeed = feed(c=["x", NAN, None])
    possible = Framefeed._missing_values_type_map[framefeed._schema_raw["c"]]
    codes = [framefeed._get_missing_value_repr(possible, v)
             for v in framefeed.get_unique_missing_values("c")]
    assert codes == [1, 2]


def test_float_column_with_two_nan_cells_among_ten():
    framefeed = feed(x=[1.0, 2.0, NAN, 2.0, 3.0, None, 4.0, 5.0, 1.0, 6.0])
    unique = framefeed.get_unique_missing_values("x")
    assert len(unique) == 1 and unique[0] is np.nan
    assert framefeed.get_missing_value_frequencies("x") == [1.0]
    count = framefeed.get_missing_value_count("x")
    assert count == 2 and type(count) is int
    assert framefeed.get_nunique("x") == 6
    assert framefeed.get_categories("x") == [1.0, 2.0, 3.0, 4.0, 5.0, 6.0]


def test_float32_nan_is_no_category():
    framefeed = feed(x=np.array([1.5, NAN, 1.5, 2.5], dtype=np.float32))
    assert framefeed.get_categories("x") == [1.5, 2.5]
    assert framefeed.get_frequencies("x") == [2 / 3, 1 / 3]
    assert framefeed.get_missing_value_count("x") == 1


@pytest.mark.parametrize("values", [[1, 2, 2], [True, False, True],
                                    pd.Series([1, 2], dtype="int8")])
def test_columns_that_cannot_hold_missing_values(values):
    framefeed = feed(c=values)
    assert framefeed.get_unique_missing_values("c") == []
    assert framefeed.get_missing_value_frequencies("c") == []
    assert framefeed.get_missing_value_count("c") == 0


def test_categories_of_integers_booleans_and_all_missing_columns():
    assert feed(c=[3, 1, 3]).get_categories("c") == [3, 1]
    assert feed(c=[3, 1, 3]).get_frequencies("c") == [2 / 3, 1 / 3]
    assert feed(c=[True, False, True]).get_categories("c") == [True, False]
    assert feed(c=[None, None]).get_categories("c") == []
    assert feed(c=[NAN, NAN]).get_frequencies("c") == []


def test_expand_datetime_gives_five_calendar_parts():
    df = pd.DataFrame({"t": pd.to_datetime(["2024-01-01 13:45", None])})
    expanded = Framefeed(df).expand_datetime("t")
    assert list(expanded.columns) == ["t_hour", "t_dow", "t_day", "t_month", "t_year"]
    assert expanded.iloc[0].tolist() == [13, 0, 1, 1, 2024]
    assert expanded.iloc[1].isna().all()
    # profiling wraps the calendar parts in a new interface of the same class
    assert Framefeed(expanded).get_categories("t_dow") == [0.0]


def test_expand_datetime_of_non_datetime_column_fails_in_pandas():
    with pytest.raises(AttributeError):
        feed(c=[1]).expand_datetime("c")


def test_schema_of_integer_labels_and_column_type_checks():
    framefeed = Framefeed(pd.DataFrame({0: [1.0], 1: ["x"]}))
    assert framefeed.columns == [0, 1]
    assert framefeed._schema == {"0": np.dtype(np.float64), "1": np.dtype("O")}
    assert framefeed._schema == framefeed._schema_raw
    assert framefeed._schema is not framefeed._schema_raw
    for call in (lambda: framefeed.get_categories(0), lambda: framefeed.get_quantiles(0, 2),
                 lambda: framefeed.get_quantiles("0", 2.0)):
        with pytest.raises(TypeError, match="must be"):
            call()


@pytest.mark.parametrize(
    "operation",
    ["get_column_dtype", "get_categories", "get_frequencies", "get_unique_missing_values",
     "get_missing_value_frequencies", "get_missing_value_count", "get_nunique"],
)
def test_unknown_column_raises_key_error(operation):
    with pytest.raises(KeyError, match="nope"):
        getattr(feed(a=[1]), operation)("nope")


def test_schema_of_extension_dtype_is_refused_by_name():
    with pytest.raises(TypeError, match="Column 'c' has the pandas dtype category, which Framefeed cannot read"):
        feed(c=pd.Series(["a"], dtype="category"))._schema


def test_csv_with_empty_text_number_and_date_cells_profiles():
    text = "city,income,joined\nOslo,10.5,2024-01-01\n,,\nRome,7,2024-03-01\nOslo,,2024-01-05\n"
    framefeed = Framefeed(pd.read_csv(io.StringIO(text), parse_dates=["joined"]))
    kinds = [framefeed.get_column_dtype(c) for c in framefeed.columns]
    assert kinds == [Fieldkind.STRING, Fieldkind.DOUBLE, Fieldkind.DATETIME]
    assert framefeed.get_categories("city") == ["Oslo", "Rome"]
    assert framefeed.get_frequencies("city") == [2 / 3, 1 / 3]
    for column, count in (("city", 1), ("income", 2), ("joined", 1)):
        assert framefeed.get_missing_value_count(column) == count
        [missing] = framefeed.get_unique_missing_values(column)
        assert math.isnan(missing)
        assert framefeed.get_missing_value_frequencies(column) == [1.0]
    assert framefeed.get_quantiles("joined", 2) == [1704067200.0, 1709251200.0]
