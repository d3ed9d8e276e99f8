"""meta_overrides as a user gives them, on pandas and Spark frames: classes that cannot profile a
column's values are refused naming the column, the class and the values, and a profile's
configuration comes back after a trip through JSON or YAML."""
import copy
import datetime
import json
import re

import numpy as np
import pandas as pd
import pytest
import yaml

from quillmore3.meta import (
    Clockprofile,
    Fixedprofile,
    Flagprofile,
    Gapprofile,
    Labelprofile,
    Meta,
    Narrowrealprofile,
    Profileset,
    Widerealprofile,
    Wholeprofile,
)
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed import Feedmint

ROWS = 12
DATES = [pd.Timestamp("2023-05-08"), pd.Timestamp("2023-05-09 13:30:15"), pd.Timestamp("2023-06-01")]
CLASSES = ("Labelprofile, Flagprofile, Fixedprofile, Clockprofile, Wholeprofile, Widewholeprofile, "
           "Narrowrealprofile or Widerealprofile (from quillmore3.meta)")
KINDS = [pytest.param("pandas"), pytest.param("spark", marks=pytest.mark.spark)]


@pytest.fixture(scope="module")
def frame():
    """A column of each kind, most with missing cells, so that companions are made."""
    return pd.DataFrame(
        {
            "flag": [True, False, False] * 4,
            "when": (DATES + [None]) * 3,
            "price": [np.nan if i % 4 == 0 else i * 1.5 for i in range(ROWS)],
            "count": np.arange(ROWS, dtype="int64") % 5,
            "city": ["oslo", "rome", None, "lima"] * 3,
        }
    )


@pytest.fixture(scope="module")
def frames(request, frame):
    """The frame of a kind: the pandas frame itself, or its copy on the test session's Spark."""
    made = {}

    def of(kind):
        if kind not in made:
            if kind == "pandas":
                made[kind] = frame
            else:
                from quillmore3.utils.clusterlift import pandas_clusterlift_df

                made[kind] = pandas_clusterlift_df(frame, request.getfixturevalue("spark"))
        return made[kind]

    return of


def profile(df, overrides=None):
    return Profileset.from_tablefeed(Feedmint().get_tablefeed_from_df(df), meta_overrides=overrides,
                                     num_quantiles=4)


def refused_kind(column, forced, kind, values, needs, way_out):
    return (rf"^meta_overrides asks for {forced} on column '{column}' of type {kind}, which holds "
            rf"{values}; {forced} needs {re.escape(needs)}\. Leave the column out of meta_overrides, "
            rf"or give it a class for {values}: {way_out}\.$")


NUMBERS_OR_TIMES = "numbers, or dates and times (a column of type float32, float64, int32, int64 or datetime)"


def case(column, forced, error=None, message=None):
    return pytest.param(column, forced, error, message, id=f"{column}-{forced.__name__}")


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize(
    "column, forced, error, message",
    [
        case("city", Wholeprofile, ValueError,
            refused_kind("city", "Wholeprofile", "string", "text", NUMBERS_OR_TIMES, "Labelprofile")),
        case("flag", Widerealprofile, ValueError,
            refused_kind("flag", "Widerealprofile", "bool", "true and false", NUMBERS_OR_TIMES, "Flagprofile")),
        case("price", Labelprofile, ValueError,
            refused_kind("price", "Labelprofile", "float64", "numbers",
                         "text or whole numbers (a column of type int32, int64 or string)",
                         "Narrowrealprofile or Widerealprofile")),
        case("when", Flagprofile, ValueError,
            refused_kind("when", "Flagprofile", "datetime", "dates and times",
                         "true and false (a column of type bool)", "Clockprofile")),
        case("count", Clockprofile, ValueError,
            refused_kind("count", "Clockprofile", "int64", "whole numbers",
                         "dates and times (a column of type datetime)",
                         "Labelprofile, Wholeprofile or Widewholeprofile")),
        case("city", Gapprofile, TypeError,
            rf"^meta_overrides\['city'\] is Gapprofile, a companion class, not a column's meta: .*; "
            rf"give the column one of {re.escape(CLASSES)}$"),
        case("price", Meta, TypeError,
            rf"^meta_overrides\['price'\] is Meta, an abstract class, which profiles no column; give the "
            rf"column one of {re.escape(CLASSES)}$"),
        case("flag", Fixedprofile, ValueError,
            r"^meta_overrides asks for Fixedprofile on column 'flag', which holds 2 distinct values, e\.g\. "
            r"\[(True, False|False, True)\]; it profiles a column of one value\. Profile the column as "
            r"Flagprofile, or leave it out of meta_overrides\.$"),
        case("price", Fixedprofile, ValueError, r"Profile the column as Narrowrealprofile or Widerealprofile, "),
        # Classes the column's values fit are taken.
        case("when", Widerealprofile),
        case("count", Labelprofile),
        case("price", Narrowrealprofile),
    ],
)
def test_an_override_that_cannot_profile_the_column_is_refused_by_name(frames, kind, column, forced, error,
                                                                       message):
    if error is None:
        assert type(profile(frames(kind), {column: forced})[column]) is forced
        return
    with pytest.raises(error, match=message):
        profile(frames(kind), {column: forced})


def as_written(kind, when):
    return repr(when) if kind == "pandas" else repr(when.isoformat(sep=" "))


@pytest.mark.parametrize("kind", KINDS)
def test_constant_class_on_dates_shows_them_as_written_and_offers_a_class_for_dates(frames, kind):
    with pytest.raises(ValueError) as raised:
        profile(frames(kind), {"when": Fixedprofile})
    message = str(raised.value)
    shown = re.fullmatch(r"meta_overrides asks for Fixedprofile on column 'when', which holds 3 distinct "
                         r"values, e\.g\. \[(.*)\]; it profiles a column of one value\. Profile the column "
                         r"as Clockprofile, or leave it out of meta_overrides\.", message)
    assert shown, message
    assert sorted(shown.group(1).split(", ")) == sorted(as_written(kind, when) for when in DATES)


def test_constant_class_on_spark_dates_and_local_times_shows_them_as_written(spark):
    day = [datetime.date(2023, 5, 8), datetime.date(9999, 12, 31)]
    local = [datetime.datetime(2023, 5, 8, 6, 30), datetime.datetime(1900, 1, 1, 0, 0, 0, 250000)]
    df = spark.createDataFrame(list(zip(day, local)), "day DATE, local TIMESTAMP_NTZ")
    for column, expected in [("day", ["'2023-05-08'", "'9999-12-31'"]),
                             ("local", ["'2023-05-08 06:30:00'", "'1900-01-01 00:00:00.250000'"])]:
        with pytest.raises(ValueError, match="Profile the column as Clockprofile") as raised:
            profile(df, {column: Fixedprofile})
        shown = re.search(r"e\.g\. \[(.*)\];", str(raised.value)).group(1)
        assert sorted(shown.split(", ")) == sorted(expected)


def through_json(config):
    return json.loads(json.dumps(config))


def through_yaml(config):
    # get_config holds Fieldkind members; YAML's safe dumper takes plain data only.
    return yaml.safe_load(yaml.safe_dump(through_json(config)))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("trip", [through_json, through_yaml], ids=["json", "yaml"])
def test_a_configuration_loads_back_after_a_trip_through_text(frames, kind, trip):
    profileset = profile(frames(kind), {"count": Labelprofile})
    assert profileset["when"].gapprofile is not None and profileset["city"].gapprofile is not None
    config = profileset.get_config()
    travelled = trip(config)
    kept = copy.deepcopy(travelled)
    rebuilt = Profileset.from_dict(travelled)
    assert rebuilt == profileset and rebuilt.num_rows == profileset.num_rows
    assert rebuilt.get_config() == config
    assert travelled == kept  # the caller's dictionary is left as it was
    for meta in profileset.metas:  # each meta alone, the nested calendar parts among them
        assert type(meta).from_dict(trip(meta.get_config())) == meta


@pytest.mark.training
@pytest.mark.parametrize("kind", KINDS)
def test_a_constant_date_forced_to_the_constant_class_trains_and_comes_back(request, kind):
    df = pd.DataFrame({"when": [pd.Timestamp("2023-05-08 10:00"), None] * 8, "y": np.arange(16.0)})
    spark = None
    if kind == "spark":
        from quillmore3.utils.clusterlift import pandas_clusterlift_df

        spark = request.getfixturevalue("spark")
        df = pandas_clusterlift_df(df, spark)
    synth = Rowforge.from_tablefeed(Feedmint().get_tablefeed_from_df(df), meta_overrides={"when": Fixedprofile})
    assert synth.profileset["when"].categories == [pd.Timestamp("2023-05-08 10:00").timestamp()]
    synth.fit(df, batch_size=8, epochs=1, steps_per_epoch=1, verbose=0)
    sampled = synth.sample(20, seed=1, **({"spark": spark} if spark else {}))
    when = (sampled.toPandas() if spark else sampled)["when"]
    assert set(when.dropna()) == {pd.Timestamp("2023-05-08 10:00")}
