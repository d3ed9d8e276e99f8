"""Inferring one column's meta from a real pandas frame through Framefeed."""
import numpy as np
import pandas as pd
import pydantic
import pytest

from quillmore3 import Fieldkind, Nature
from quillmore3.meta import (
    Clockprofile,
    Fixedprofile,
    Flagprofile,
    Gapprofile,
    Labelprofile,
    Narrowrealprofile,
    Profilemint,
    Widerealprofile,
    Widewholeprofile,
    Wholeprofile,
)
from quillmore3.meta.profilemint import dtype_to_meta_map
from quillmore3.tablefeed.tablefeeds import Framefeed


@pytest.fixture(scope="module")
def feed():
    frame = pd.DataFrame(
        {
            "i32": np.array([4, 1, 3, 2, 0], dtype="int32"),
            "i64": np.array([40, 10, 30, 20, 0], dtype="int64"),
            "f32": np.array([0.5, 0.25, 1.0, 0.0, 0.75], dtype="float32"),
            "f64": [0.0, np.nan, 2.0, np.nan, 4.0],
            "text": ["b", "a", None, "b", "b"],
            "mixed": pd.Series([np.nan, None, "x", None, "y"], dtype=object),
            "flag": [False, True, True, True, False],
            "yes": [True] * 5,
            "const": ["only"] * 5,
            "gone": pd.Series([None] * 5, dtype=object),
            "when": pd.to_datetime(
                ["2021-01-04 10:30", None, "2022-03-06 00:00", "2021-01-04 23:00", None]
            ),
            "midnight": pd.to_datetime(["2020-02-29", "2021-12-31", "2022-01-01"] * 2)[:5],
            "text_missing_values": [0] * 5,
        }
    )
    return Framefeed(frame)


@pytest.fixture(scope="module")
def mint():
    return Profilemint(num_quantiles=5)


def test_class_table_covers_every_column_type():
    assert set(dtype_to_meta_map) == set(Fieldkind)
    assert dtype_to_meta_map[Fieldkind.STRING] is Labelprofile
    assert dtype_to_meta_map[Fieldkind.DATETIME] is Clockprofile


@pytest.mark.parametrize(
    "column, cls, observed, quantiles",
    [
        ("i32", Wholeprofile, Fieldkind.INTEGER, [0.0, 1.0, 2.0, 3.0, 4.0]),
        ("i64", Widewholeprofile, Fieldkind.LONG, [0.0, 10.0, 20.0, 30.0, 40.0]),
        ("f32", Narrowrealprofile, Fieldkind.FLOAT, [0.0, 0.25, 0.5, 0.75, 1.0]),
        ("f64", Widerealprofile, Fieldkind.DOUBLE, [0.0, 1.0, 2.0, 3.0, 4.0]),
    ],
)
def test_continuous_columns(mint, feed, column, cls, observed, quantiles):
    meta = mint.get_meta(tablefeed=feed, column_name=column)
    assert type(meta) is cls and meta.observed_dtype is observed
    assert meta.nature is Nature.CONTINUOUS and meta.name == column
    assert meta.quantiles == pytest.approx(quantiles)


@pytest.mark.parametrize(
    "column, override, cls, categories, frequencies",
    [
        ("text", None, Labelprofile, ["b", "a"], [0.75, 0.25]),
        ("flag", None, Flagprofile, [False, True], [0.4, 0.6]),
        ("yes", None, Fixedprofile, [True], None),
        ("const", None, Fixedprofile, ["only"], None),
        ("i32", Labelprofile, Labelprofile, [4, 1, 3, 2, 0], [0.2] * 5),
        ("const", Labelprofile, Fixedprofile, ["only"], None),
    ],
)
def test_categorical_columns(mint, feed, column, override, cls, categories, frequencies):
    meta = mint.get_meta(tablefeed=feed, column_name=column, meta_override=override)
    assert type(meta) is cls and meta.nature is Nature.CATEGORICAL
    assert meta.categories == categories
    assert meta.observed_dtype is feed.get_column_dtype(column)
    if frequencies is None:
        assert not hasattr(meta, "frequencies")
    else:
        assert meta.frequencies == pytest.approx(frequencies)


def test_companions(mint, feed):
    assert mint.get_meta(feed, "i32").gapprofile is None
    # "text_missing_values" is taken by a column, so the companion counts on.
    text = mint.get_meta(feed, "text").gapprofile
    assert text == Gapprofile(
        name="text_missing_values_1",
        missing_value_indices=[1],
        frequencies=[1.0],
        proportion_missing=0.2,
    )
    # Text cells count None first and NaN second as missing: codes 1 and 2, in that order.
    mixed = mint.get_meta(feed, "mixed").gapprofile
    assert feed._missing_values_type_map[feed._schema_raw["mixed"]][0] is None
    assert mixed.missing_value_indices == [1, 2]
    assert mixed.frequencies == pytest.approx([2 / 3, 1 / 3])
    # Floats count NaN first.
    assert mint.get_meta(feed, "f64").gapprofile.missing_value_indices == [1]
    assert mixed.proportion_missing == pytest.approx(0.6)


def test_datetime_column(mint, feed):
    meta = mint.get_meta(feed, "when")
    assert type(meta) is Clockprofile and meta.name == "when"
    assert meta.observed_dtype is Fieldkind.DATETIME and meta.nature is Nature.CONTINUOUS
    unix = meta.unix_meta
    assert type(unix) is Widerealprofile and unix.name == "when"
    assert unix.observed_dtype is Fieldkind.DOUBLE
    assert unix.quantiles[0] == pd.Timestamp("2021-01-04 10:30").timestamp()
    assert unix.quantiles[-1] == pd.Timestamp("2022-03-06").timestamp()
    parts = [meta.hour_meta, meta.dow_meta, meta.day_meta, meta.month_meta, meta.year_meta]
    assert [p.name for p in parts] == [f"when_{k}" for k in ("hour", "dow", "day", "month", "year")]
    assert sorted(meta.hour_meta.categories) == [0, 10, 23]
    assert sorted(meta.dow_meta.categories) == [0, 6]  # Monday and Sunday
    assert all(type(p) in (Labelprofile, Fixedprofile) for p in parts)
    companion = meta.gapprofile
    assert companion.name == "when_missing_values" and companion.proportion_missing == 0.4
    assert all(m.gapprofile == companion for m in [unix, *parts])


def test_datetime_column_without_missing_cells(mint, feed):
    meta = mint.get_meta(feed, "midnight")
    assert type(meta.hour_meta) is Fixedprofile and meta.hour_meta.categories == [0]
    assert meta.gapprofile is None and meta.hour_meta.gapprofile is None
    assert Clockprofile.from_dict(meta.get_config()) == meta


@pytest.mark.parametrize(
    "column, override, error, message",
    [
        ("gone", None, ValueError, r"^Column 'gone' has no present value \(all 5 of its cells are missing\)"),
        ("text", Widerealprofile, ValueError, "Column must be numerical"),
        ("i32", Fixedprofile, ValueError, "Fixedprofile on column 'i32', which holds .* distinct values"),
        ("text", Flagprofile, None, None),  # two present values fit
        ("i32", Flagprofile, pydantic.ValidationError, "at most 2 items"),
        ("text", Gapprofile, pydantic.ValidationError, "Gapprofile"),
        ("nowhere", None, KeyError, "nowhere"),
    ],
)
def test_refusals(mint, feed, column, override, error, message):
    if error is None:
        assert type(mint.get_meta(feed, column, override)) is override
        return
    with pytest.raises(error, match=message):
        mint.get_meta(feed, column, override)


def test_subclass_of_a_continuous_class_takes_the_categorical_road(mint, feed):
    class Derived(Widerealprofile):
        pass

    assert Profilemint._infer_nature(Derived) is Nature.CATEGORICAL
    assert type(mint.get_meta(feed, "const", Derived)) is Fixedprofile
    with pytest.raises(pydantic.ValidationError, match="quantiles"):
        mint.get_meta(feed, "i32", Derived)


@pytest.mark.parametrize(
    "call, message",
    [
        (lambda m, f: m.get_meta(f, 3), '"column_name" must be str; got int'),
        (lambda m, f: m._build_meta(f, Labelprofile, b"text", False, Fieldkind.STRING),
         '"column_name" must be str; got bytes'),
        (lambda m, f: Profilemint._create_categorical_nature_meta(
            tablefeed=f, meta_class=Labelprofile, column_name=None,
            observed_dtype=Fieldkind.STRING, gapprofile=None),
         '"column_name" must be str; got NoneType'),
        (lambda m, f: Profilemint._create_continuous_nature_meta(
            tablefeed=f, meta_class=Wholeprofile, column_name="i32",
            observed_dtype=Fieldkind.INTEGER, num_quantiles=5.0, gapprofile=None),
         '"num_quantiles" must be int; got float'),
    ],
    ids=["get_meta", "build", "categorical", "continuous"],
)
def test_declared_argument_types_are_exact(mint, feed, call, message):
    with pytest.raises(TypeError, match=message):
        call(mint, feed)


@pytest.mark.parametrize(
    "num_quantiles, message",
    [
        (0, "ensure this value is greater than 0"),
        (-4, "ensure this value is greater than 0"),
        ("many", "value is not a valid integer"),
        # One quantile gives nothing to interpolate between, so such a meta could not be encoded.
        (1, "num_quantiles must be at least 2, got 1"),
    ],
)
def test_num_quantiles(num_quantiles, message):
    with pytest.raises(pydantic.ValidationError, match=message):
        Profilemint(num_quantiles=num_quantiles)


def test_num_quantiles_converted_and_used(feed):
    mint = Profilemint(num_quantiles="2")
    assert mint.num_quantiles == 2
    assert mint.get_meta(feed, "i64").quantiles == [0.0, 40.0]
