"""Synthetic values of number and datetime columns stay within their column's minimum and maximum,
at the ends of every type and where the column's spread is finer than a double resolves."""
import csv
import datetime as dt
import os
import pickle
import subprocess
import sys
from pathlib import Path

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillmore3.meta import Profileset, Widewholeprofile, Wholeprofile
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed import Feedmint
from quillmore3.tablefeed.tablefeeds import Framefeed

QUICK = dict(batch_size=8, epochs=1, steps_per_epoch=2, callbacks=[], verbose=0)
ROWS = 16
I64, I32 = np.iinfo(np.int64), np.iinfo(np.int32)
F64, F32 = np.finfo(np.float64), np.finfo(np.float32)
UTC = dt.timezone.utc

# Each case is a column of two values, repeated: its minimum and its maximum.
PANDAS_CASES = {
    "long_a_unit_apart": np.array([1234567890123456789, 1234567890123456790]),
    "long_near_max": np.array([I64.max - 2, I64.max - 1]),
    "long_at_max": np.array([I64.max - 1, I64.max]),
    "long_at_min": np.array([I64.min, I64.min + 1]),
    "long_full": np.array([I64.min, I64.max]),
    "int_extremes": np.array([I32.min, I32.max], dtype=np.int32),
    "int_near_max": np.array([I32.max - 1, I32.max], dtype=np.int32),
    "double_subnormal": np.array([1e-310, 4e-310]),
    "double_max": np.array([F64.max / 2, F64.max]),
    "double_full": np.array([-F64.max, F64.max]),
    "single_subnormal": np.array([1e-45, 4e-45], dtype=np.float32),
    "single_max": np.array([F32.max / 2, F32.max], dtype=np.float32),
    "ns_apart": pd.to_datetime(["2020-01-01 00:00:00.000000001", "2020-01-01 00:00:00.000000002"]),
    "ns_digits": pd.to_datetime(["2021-06-01 00:00:00.123456789", "2021-06-01 00:00:00.123456791"]),
    "ns_limits": pd.DatetimeIndex([pd.Timestamp.min, pd.Timestamp.max]),
}


def repeated(values):
    return np.resize(np.asarray(values), ROWS)


def whole_numbers_with_gaps():
    return np.resize([1.0, 800.0, np.nan, 3.0, 402.0], ROWS)


def fit_and_sample(df, overrides, **sample_kwargs):
    """A tiny fit through Feedmint, and a draw from it and from its pickled copy."""
    synth = Rowforge.from_tablefeed(Feedmint().get_tablefeed_from_df(df=df), meta_overrides=overrides)
    synth.fit(df, **QUICK)
    again = pickle.loads(pickle.dumps(synth))
    return [synth.sample(300, seed=3, **sample_kwargs), again.sample(300, seed=5, **sample_kwargs)]


@pytest.fixture(scope="module")
def fitted():
    df = pd.DataFrame({name: repeated(values) for name, values in PANDAS_CASES.items()})
    df["whole"] = whole_numbers_with_gaps()
    return df, fit_and_sample(df, {"whole": Wholeprofile})


@pytest.mark.parametrize("name", PANDAS_CASES)
def test_pandas_values_stay_within_the_column(fitted, name):
    df, samples = fitted
    for sample in samples:
        column = sample[name]
        assert column.dtype == df[name].dtype
        assert column.notna().all()
        assert column.min() >= df[name].min() and column.max() <= df[name].max(), (
            column.min(), column.max())


@pytest.fixture(scope="module")
def spark_fitted(spark):
    from pyspark.sql import types as T

    cases = {
        "long_a_unit_apart": (T.LongType(), [1234567890123456789, 1234567890123456790]),
        "long_near_max": (T.LongType(), [int(I64.max) - 2, int(I64.max) - 1]),
        "long_full": (T.LongType(), [int(I64.min), int(I64.max)]),
        "int_extremes": (T.IntegerType(), [int(I32.min), int(I32.max)]),
        "double_subnormal": (T.DoubleType(), [1e-310, 4e-310]),
        "double_max": (T.DoubleType(), [float(F64.max) / 2, float(F64.max)]),
        "single_subnormal": (T.FloatType(), [float(np.float32(1e-45)), float(np.float32(4e-45))]),
        "single_max": (T.FloatType(), [float(F32.max) / 2, float(F32.max)]),
        "time_last": (T.TimestampType(), [dt.datetime(9999, 12, 31, 23, 59, 59, 999998, tzinfo=UTC),
                                          dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)]),
        "time_first": (T.TimestampType(), [dt.datetime(1, 1, 1, tzinfo=UTC),
                                           dt.datetime(1, 1, 1, 0, 0, 0, 1, tzinfo=UTC)]),
        "local_time_last": (T.TimestampNTZType(), [dt.datetime(9999, 12, 31, 23, 59, 59, 999998),
                                                   dt.datetime(9999, 12, 31, 23, 59, 59, 999999)]),
        "date_last": (T.DateType(), [dt.date(9999, 12, 30), dt.date(9999, 12, 31)]),
        "date_first": (T.DateType(), [dt.date(1, 1, 1), dt.date(1, 1, 2)]),
        "whole": (T.DoubleType(), whole_numbers_with_gaps()[:5].tolist()),
    }
    schema = T.StructType([T.StructField(name, kind) for name, (kind, _) in cases.items()])
    rows = [tuple(values[i % len(values)] for _, values in cases.values()) for i in range(ROWS)]
    df = spark.createDataFrame(rows, schema)
    return df, fit_and_sample(df, {"whole": Widewholeprofile}, spark=spark)


def exact_ends(frame, name):
    """The column's minimum and maximum as Spark counts them: times in microseconds, dates in
    days, so that no conversion to Python's calendar rounds them."""
    kind = frame.schema[name].dataType.typeName()
    value = {"timestamp": f"unix_micros(`{name}`)", "date": f"unix_date(`{name}`)"}.get(kind, f"`{name}`")
    row = frame.selectExpr(f"min({value})", f"max({value})", f"count(`{name}`)").collect()[0]
    return row[0], row[1], row[2]


SPARK_CASES = ["long_a_unit_apart", "long_near_max", "long_full", "int_extremes", "double_subnormal",
               "double_max", "single_subnormal", "single_max", "time_last", "time_first",
               "local_time_last", "date_last", "date_first"]


@pytest.mark.parametrize("name", SPARK_CASES)
def test_spark_values_stay_within_the_column(spark_fitted, name):
    df, samples = spark_fitted
    low, high, _ = exact_ends(df, name)
    for sample in samples:
        assert sample.schema[name].dataType == df.schema[name].dataType
        sampled_low, sampled_high, present = exact_ends(sample, name)
        assert present == 300
        assert low <= sampled_low and sampled_high <= high, (sampled_low, sampled_high)


@pytest.mark.parametrize("backend", ["pandas", "spark"])
def test_a_whole_number_meta_on_a_float_column_gives_whole_numbers_with_its_gaps(request, backend):
    if backend == "pandas":
        df, samples = request.getfixturevalue("fitted")
    else:
        spark_df, spark_samples = request.getfixturevalue("spark_fitted")
        df, samples = spark_df.select("whole").toPandas(), [s.select("whole").toPandas() for s in spark_samples]
    for sample in samples:
        column = sample["whole"]
        assert column.dtype == np.float64
        present = column.dropna()
        assert column.isna().any() and len(present) > 0
        assert (present == np.round(present)).all(), present[present != np.round(present)].tolist()
        assert present.min() >= df["whole"].min() and present.max() <= df["whole"].max()


# Assembly holds generated values within the range of the column itself, where no rounding
# follows: exact integers, subnormal floats, instants in the dtype's own unit.
@pytest.mark.parametrize(
    "column, generated, expected",
    [
        (np.array([I64.max - 2, I64.max - 1]), [I64.max, 0, I64.max - 1], [I64.max - 1, I64.max - 2, I64.max - 1]),
        (np.array([I64.min, I64.min + 1]), [I64.max, I64.min], [I64.min + 1, I64.min]),
        (np.array([I32.max - 1, I32.max], dtype=np.int32), [0, I32.max], [I32.max - 1, I32.max]),
        (np.array([1e-310, 4e-310]), [0.0, 5e-310, 2e-310, np.nan], [1e-310, 4e-310, 2e-310, 1e-310]),
        (np.array([1e-45, 4e-45], dtype=np.float32), [0.0, 1.0], [1e-45, 4e-45]),
        (pd.to_datetime(["2020-01-01 00:00:00.000000001", "2020-01-01 00:00:00.000000002"]),
         [1577836800.0, 1577836800.1],
         pd.to_datetime(["2020-01-01 00:00:00.000000001", "2020-01-01 00:00:00.000000002"])),
        (pd.DatetimeIndex([pd.Timestamp.max]), [9223372036.854775807, 9223372036.855],
         pd.DatetimeIndex([pd.Timestamp.max, pd.Timestamp.max])),
    ],
)
def test_pandas_assembly_holds_generated_values_within_the_column(column, generated, expected):
    df = pd.DataFrame({"c": column})
    profileset = Profileset.from_tablefeed(Framefeed(df))
    dtype = tf.float64 if df["c"].dtype.kind == "M" else tf.as_dtype(df["c"].dtype)
    feed = Framefeed(df)
    # Rowforge marks the interface it samples through (no column numbered by a Tallygen here);
    # unmarked, whole numbers pass as decoded.
    feed.__dict__["_row_numbered_columns"] = []
    out = feed.from_tensors({"c": tf.constant(generated, dtype)}, profileset=profileset)
    assert out["c"].dtype.kind == df["c"].dtype.kind  # widths come back in `Rowforge.sample`
    assert out["c"].astype(df["c"].dtype).tolist() == pd.Series(expected, dtype=df["c"].dtype).tolist()


def test_spark_assembly_gives_the_last_instant_spark_holds(spark):
    from pyspark.sql import types as T

    last = dt.datetime(9999, 12, 31, 23, 59, 59, 999999, tzinfo=UTC)
    df = spark.createDataFrame([(last, last.date(), last.replace(tzinfo=None))],
                               "t timestamp, d date, n timestamp_ntz")
    feed = Feedmint().get_tablefeed_from_df(df=df)
    profileset = Profileset.from_tablefeed(feed)
    # The double nearest the last microsecond's seconds is past it, in the year 10000.
    seconds = tf.constant([last.timestamp(), 253402300800.0], tf.float64)
    out = feed.from_tensors({"t": seconds, "d": seconds, "n": seconds}, profileset=profileset, spark=spark)
    assert [f.dataType for f in out.schema.fields] == [T.TimestampType(), T.DateType(), T.TimestampNTZType()]
    rows = out.selectExpr("unix_micros(t)", "unix_date(d)", "n").collect()
    assert [tuple(row) for row in rows] == [(253402300799999999, 2932896, last.replace(tzinfo=None))] * 2


@pytest.mark.subprocess
def test_the_command_gives_whole_numbers_and_times_within_their_column(tmp_path):
    # The command reads these as Spark longs and timestamps: the same assembly as a Spark frame.
    ends = {"long": [1234567890123456789, 1234567890123456790], "max": [int(I64.max) - 2, int(I64.max) - 1],
            "when": ["9999-12-31 23:59:59.999998", "9999-12-31 23:59:59.999999"]}
    with open(tmp_path / "in.csv", "w", newline="") as handle:
        writer = csv.writer(handle, lineterminator="\n")
        writer.writerow(list(ends))
        writer.writerows([[values[i % 2] for values in ends.values()] for i in range(ROWS)])
    (tmp_path / "c.yaml").write_text("hyperparameters: {steps_per_epoch: 2}\ngenerate: {seed: 4}\n")
    env = {key: value for key, value in os.environ.items() if key not in ("PYTHONPATH", "PYSPARK_PYTHON")}
    env.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    done = subprocess.run([str(Path(sys.executable).parent / "synthesize"), "in.csv", "out", "-n", "200", "-e", "1",
                           "-bs", "8", "-c", "c.yaml"], cwd=tmp_path, capture_output=True, text=True, env=env,
                          timeout=600)
    assert done.returncode == 0, done.stdout[-3000:] + done.stderr[-3000:]
    records = []
    for part in sorted((tmp_path / "out").glob("part-*.csv")):
        with open(part, newline="") as handle:
            records += list(csv.DictReader(handle))
    assert len(records) == 200
    for name in ("long", "max"):
        drawn = {int(record[name]) for record in records}
        assert min(drawn) >= ends[name][0] and max(drawn) <= ends[name][1], (name, min(drawn), max(drawn))
    assert {record["when"][:19] for record in records} == {"9999-12-31 23:59:59"}
