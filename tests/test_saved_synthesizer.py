"""A pickled synthesizer carries what sampling needs and not one row of the table it learnt."""
import pickle
import struct

import cloudpickle
import numpy as np
import pandas as pd
import pytest

from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed.tablefeeds import Clusterfeed, Framefeed

QUICK = dict(batch_size=32, epochs=1, steps_per_epoch=2, callbacks=[])


def staff(rows, seed=11):
    """Distinctive values in every storage type a frame can hold."""
    rng = np.random.default_rng(seed)
    return pd.DataFrame({
        "salary": rng.normal(70_000, 5_000, rows).round(2) + 0.0037,
        "badge": rng.integers(10**12, 2 * 10**12, rows),
        "team": rng.choice(["Zephyrine", "Quillon"], rows),
        "hired": pd.Timestamp("2011-01-01") + pd.to_timedelta(rng.integers(0, 10**8, rows), unit="s"),
        "level": rng.integers(1, 9, rows).astype("int32"),
        "rating": rng.normal(3.0, 0.5, rows).astype("float32"),
        "remote": rng.random(rows) < 0.4,
    })


def numbers_in(value):
    """Every number in a nested configuration, as the profile holds them."""
    if isinstance(value, dict):
        return set().union(*map(numbers_in, value.values())) if value else set()
    if isinstance(value, (list, tuple)):
        return set().union(*map(numbers_in, value)) if value else set()
    return {value} if isinstance(value, (int, float)) and not isinstance(value, bool) else set()


def number_count(value):
    """How many numbers a nested configuration holds."""
    if isinstance(value, dict):
        return sum(map(number_count, value.values()))
    if isinstance(value, (list, tuple)):
        return sum(map(number_count, value))
    return int(isinstance(value, (int, float)) and not isinstance(value, bool))


def cell_bytes(frame, profiled):
    """The bytes each cell of the table has in a pickle, for cells the profile does not hold."""
    found = []
    for column in ["salary", "badge", "hired", "rating"]:
        values = frame[column]
        if column == "hired":
            cells = [(struct.pack("<q", v), v / 1e9) for v in values.astype("int64")]
        elif column == "rating":
            cells = [(struct.pack("<f", v), float(v)) for v in values]
        elif column == "badge":
            cells = [(struct.pack("<q", v), v) for v in values]
        else:
            cells = [(struct.pack("<d", v), v) for v in values]
        found += [packed for packed, number in cells if number not in profiled]
    return found


@pytest.fixture(scope="module")
def table():
    return staff(400)


@pytest.fixture(scope="module")
def fitted(table):
    synth = Rowforge.from_df(table)
    synth.fit(table, **QUICK)
    return synth


@pytest.mark.parametrize("dumps", [pickle.dumps, cloudpickle.dumps])
def test_a_pickled_synthesizer_holds_no_row(fitted, table, dumps):
    blob = dumps(fitted)
    profiled = numbers_in(fitted.profileset.get_config())
    cells = cell_bytes(table, profiled)
    assert len(cells) > 1000
    assert [cell for cell in cells if len(cell) == 8 and cell in blob] == []
    # Four bytes are a weak fingerprint: among half a megabyte of weights one of the 400 float32
    # ratings turns up by chance in about one fit in fifteen. A kept batch would show dozens.
    assert len([cell for cell in cells if len(cell) == 4 and cell in blob]) <= 2
    # Nor does the fitted one keep the caller's frame: only its columns and types.
    kept = fitted.tablefeed.raw_dataframe
    assert kept is not table and len(kept) == 0 and dict(kept.dtypes) == dict(table.dtypes)


def test_neither_the_pickle_nor_the_profile_grows_with_the_table(fitted):
    bigger = staff(4000)
    synth = Rowforge.from_df(bigger)
    synth.fit(bigger, **QUICK)
    assert len(pickle.dumps(synth)) < 1.02 * len(pickle.dumps(fitted))
    for meta in fitted.profileset.metas:
        small, large = (number_count(s.profileset[meta.name].get_config()) for s in (fitted, synth))
        assert large <= small + 5, meta.name


def test_a_loaded_synthesizer_samples_the_same_frames(fitted, tmp_path, fresh_python):
    path = tmp_path / "synth.pkl"
    path.write_bytes(cloudpickle.dumps(fitted))
    expected = fitted.sample(40, seed=3)
    expected.to_pickle(tmp_path / "expected.pkl")
    fresh_python(f"""
        import pickle, pandas as pd
        synth = pickle.loads(open({str(path)!r}, "rb").read())
        assert synth.is_fit and type(synth.tablefeed).__name__ == "Framefeed"
        assert len(synth.tablefeed.raw_dataframe) == 0
        assert synth.learn == synth.fit and synth.synthesize == synth.sample
        fake = synth.sample(40, seed=3)
        expected = pd.read_pickle({str(tmp_path / "expected.pkl")!r})
        assert list(fake.columns) == list(expected.columns)
        assert dict(fake.dtypes) == dict(expected.dtypes)
        pd.testing.assert_frame_equal(fake, expected)
    """)


def test_an_unfitted_synthesizer_pickles_unfitted(table):
    synth = pickle.loads(pickle.dumps(Rowforge.from_df(table)))
    assert not synth.is_fit and synth.tablefeed is None and synth.learn == synth.fit


def test_a_spark_fitted_synthesizer_pickles_without_rows(spark, table, tmp_path, fresh_python):
    frame = spark.createDataFrame(table.drop(columns=["level", "rating"]))
    synth = Rowforge.from_df(frame)
    synth.fit(frame, **QUICK)
    blob = cloudpickle.dumps(synth)
    assert isinstance(synth.tablefeed, Clusterfeed) and synth.tablefeed.raw_dataframe is frame
    profiled = numbers_in(synth.profileset.get_config())
    assert [cell for cell in cell_bytes(table, profiled) if cell in blob] == []
    (tmp_path / "synth.pkl").write_bytes(blob)
    fresh_python(f"""
        import os, pickle, sys
        os.environ["PYSPARK_PYTHON"] = sys.executable
        from pyspark.sql import SparkSession
        synth = pickle.loads(open({str(tmp_path / "synth.pkl")!r}, "rb").read())
        assert type(synth.tablefeed).__name__ == "Clusterfeed"
        try:
            synth.sample(3)
        except ValueError as error:
            assert "SparkSession required" in str(error)
        else:
            raise AssertionError("sampled a Spark frame without a session")
        spark = (SparkSession.builder.master("local[1]").config("spark.ui.enabled", "false")
                 .config("spark.driver.host", "127.0.0.1").config("spark.driver.bindAddress", "127.0.0.1")
                 .config("spark.sql.session.timeZone", "UTC").getOrCreate())
        fake = synth.sample(12, spark=spark)
        assert fake.columns == {frame.columns!r}, fake.columns
        assert fake.dtypes == {frame.dtypes!r}, fake.dtypes
        assert fake.count() == 12
        spark.stop()
    """, env={"SPARK_LOCAL_IP": "127.0.0.1"})
