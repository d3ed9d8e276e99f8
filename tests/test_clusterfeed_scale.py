"""Clusterfeed on a whole table: statistics gathered in a few batched Spark jobs that agree with
single-column queries, and a row stream of Arrow blocks that agrees with the row-by-row path."""
import datetime as dt
import math
import uuid

import numpy as np
import pytest
import tensorflow as tf
from pyspark.sql import functions as F

from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import clusterfeed
from quillmore3.tablefeed.tablefeeds.clusterfeed import Clusterfeed

NAN = float("nan")


class Jobs:
    """Counts the Spark jobs started inside the block."""

    def __init__(self, spark):
        self.context = spark.sparkContext

    def __enter__(self):
        self.group = f"counted-{uuid.uuid4()}"
        self.context.setJobGroup(self.group, "counted")
        return self

    def started(self):
        return len(self.context.statusTracker().getJobIdsForGroup(self.group))

    def __exit__(self, *exc):
        self.count = self.started()
        self.context.setLocalProperty("spark.jobGroup.id", None)


@pytest.fixture(scope="module")
def table(spark):
    """Every modelled column type, with missing cells of every kind, over three partitions."""
    i = F.col("id")
    return spark.range(300, numPartitions=3).select(
        F.when(i % 29 == 0, None).when(i % 17 == 0, F.lit(NAN)).otherwise((i * 7919 % 10007) / F.lit(100.0))
        .alias("x"),
        F.when(i % 19 == 0, F.lit(NAN)).otherwise((i % 13) / F.lit(4.0)).cast("float").alias("f"),
        (i % 1000).alias("n"),
        F.when(i % 23 == 0, None).otherwise((i % 7).cast("int")).alias("k"),
        F.when(i % 31 == 0, None).when(i % 37 == 0, F.lit("")).otherwise(F.concat(F.lit("kö_"), (i % 5).cast("string")))
        .alias("s.t"),
        (i % 3 == 0).alias("b"),
        F.when(i % 11 == 0, None).otherwise(i % 5 == 0).alias("bn"),
        F.when(i % 41 == 0, None).otherwise((F.lit(1_600_000_000) + i * 37_013).cast("timestamp")).alias("t"),
        F.expr("date_add(DATE'1969-12-01', CAST(id % 400 AS INT))").alias("d"),
        F.expr("CAST(TIMESTAMP'2024-03-10 00:00:00' AS TIMESTAMP_NTZ) + make_dt_interval(0, 0, 0, id * 97.5)")
        .alias("w"),
        F.expr("make_dt_interval(0, 0, 0, id * 1.5 - 3)").alias("iv"),
        F.lit("same").alias("c"),
    )


def test_profiling_a_table_takes_a_handful_of_spark_jobs(spark, table):
    with Jobs(spark) as jobs:
        profileset = Profileset.from_tablefeed(Clusterfeed(table), num_quantiles=10)
    # The row count, one aggregation, one approxQuantile and one grouped count, each one or two
    # jobs: not several per column, and none for the calendar parts of t, d and w.
    assert jobs.count <= 8, jobs.count
    assert list(profileset) == table.columns
    assert profileset["t"].gapprofile.missing_value_indices == [1]
    assert profileset["x"].gapprofile.missing_value_indices == [1, 2]


def test_calendar_parts_read_the_statistics_gathered_for_their_table(spark, table):
    feed = Clusterfeed(table)
    feed.get_categories("b")
    with Jobs(spark) as jobs:
        parts = Clusterfeed(feed.expand_datetime("t"))
        assert parts.num_rows == 300
        for col in parts.columns:
            parts.get_missing_value_count(col), parts.get_categories(col), parts.get_frequencies(col)
            parts.get_unique_missing_values(col), parts.get_missing_value_frequencies(col), parts.get_nunique(col)
    assert jobs.count == 0


def test_a_frame_made_from_the_calendar_parts_reads_its_own_statistics(table):
    """Only the very frame expand_datetime returned reads its interface's statistics."""
    feed = Clusterfeed(table)
    parts = feed.expand_datetime("t")
    assert Clusterfeed(parts).num_rows == 300
    assert Clusterfeed(parts.limit(10)).num_rows == 10
    assert Clusterfeed(feed.expand_datetime("t").limit(7)).num_rows == 7


def present(df, col):
    column = F.col(f"`{col}`")
    missing = column.isNull() | F.isnan(column) if dict(df.dtypes)[col] in ("float", "double") else column.isNull()
    return df.filter(~missing)


def assert_statistics_match_single_column_queries(feed, frame, columns):
    """Each statistic against the single-column Spark queries that define it."""
    for col in columns:
        groups = frame.groupBy(F.col(f"`{col}`")).count().collect()
        nulls = sum(n for v, n in groups if v is None)
        nans = sum(n for v, n in groups if isinstance(v, float) and math.isnan(v))
        counts = {v: n for v, n in groups if v is not None and not (isinstance(v, float) and math.isnan(v))}
        assert feed.get_missing_value_count(col) == nulls + nans, col
        assert feed.get_missing_value_frequencies(col) == [c / (nulls + nans) for c in (nans, nulls) if c], col
        assert feed.get_nunique(col) == len(counts), col
        if dict(frame.dtypes)[col] in ("string", "boolean", "int"):
            categories = feed.get_categories(col)
            assert sorted(categories) == sorted(counts), col
            total = sum(counts.values())
            assert feed.get_frequencies(col) == [counts[c] / total for c in categories], col
        else:
            # Spark merges partial summaries in the order its tasks end, so approximate quantiles
            # are checked against their rank guarantee rather than one run of the same query.
            values = sorted(v for v, n in counts.items() for _ in range(n))
            error = 0.1 / 5 * len(values)
            for p, q in zip(np.linspace(0.0, 1.0, 5), feed.get_quantiles(col, 5)):
                ranks = [i for i, v in enumerate(values) if v == q]
                assert ranks and ranks[0] - error - 1 <= p * (len(values) - 1) <= ranks[-1] + error + 1, (col, p, q)


def test_statistics_match_single_column_queries(table):
    feed = Clusterfeed(table)
    assert_statistics_match_single_column_queries(feed, feed._df, ["x", "f", "k", "s.t", "bn", "t", "d", "w", "iv"])
    expanded = feed.expand_datetime("t")
    assert_statistics_match_single_column_queries(Clusterfeed(expanded), expanded, expanded.columns)


def test_a_column_asked_outside_the_first_grouped_count_gets_its_own(table):
    feed = Clusterfeed(table)
    feed.get_categories("s.t")
    counts = {r[0]: r[1] for r in present(feed._df, "n").groupBy("n").count().collect()}
    assert sorted(feed.get_categories("n")) == sorted(counts)
    assert dict(zip(feed.get_categories("n"), feed.get_frequencies("n"))) == {
        c: n / sum(counts.values()) for c, n in counts.items()}


def same(a, b):
    return (isinstance(a, float) and isinstance(b, float) and math.isnan(a) and math.isnan(b)) or (
        type(a) is type(b) and a == b)


def test_block_stream_streams_the_rows_of_process_data_row_in_order(table):
    """Values, codes and order are those of the row-by-row path over Spark's own rows."""
    feed = Clusterfeed(table)
    profileset = Profileset.from_tablefeed(feed, num_quantiles=3)
    expected = [Clusterfeed.process_data_row(r.asDict(), schema=feed._schema_raw, profileset=profileset)
                for r in feed._df.toLocalIterator(prefetchPartitions=False)]
    rows = list(feed._generate_data(profileset=profileset))
    assert [list(r) for r in rows] == [list(r) for r in expected]
    assert all(same(r[k], e[k]) for r, e in zip(rows, expected) for k in e)
    signature = feed._get_tf_signature(profileset=profileset)
    streamed = list(feed.get_tf_dataset(profileset=profileset).as_numpy_iterator())
    assert len(streamed) == len(expected) == 300
    for row, want in zip(streamed, expected):
        assert set(row) == set(signature)
        for key, value in want.items():
            got = row[key].item() if not isinstance(row[key], bytes) else row[key].decode()
            assert same(got, value) or (isinstance(value, float) and got == value), (key, got, value)


def test_block_stream_fetches_one_partition_at_a_time(spark, table):
    feed = Clusterfeed(table)  # three partitions of 100 rows
    profileset = Profileset.from_tablefeed(feed, num_quantiles=3)
    blocks = clusterfeed._arrow_blocks(feed, profileset=profileset)
    with Jobs(spark) as jobs:  # the later partitions are fetched under the first one's job group
        first = next(blocks)
        assert jobs.started() == 1 and len(first["x"]) == 100
        second = next(blocks)
        assert jobs.started() == 2 and len(second["x"]) == 100
        assert [len(b["x"]) for b in blocks] == [100]
    assert jobs.count == 3
    dataset = Clusterfeed(table, buffer_size=50).get_tf_dataset(profileset=profileset)
    assert sum(1 for _ in dataset) == sum(1 for _ in dataset) == 300  # each pass reads the table anew


def test_a_missing_cell_without_a_companion_is_refused_naming_the_column(spark):
    df = spark.createDataFrame([(1.0, "a"), (2.0, None)], "x double, `s.t` string")
    profileset = Profileset.from_tablefeed(Clusterfeed(df.limit(1)), num_quantiles=2)
    assert profileset["s.t"].gapprofile is None
    dataset = Clusterfeed(df).get_tf_dataset(profileset=profileset)
    with pytest.raises(tf.errors.InvalidArgumentError, match="Column 's.t' has a missing cell"):
        list(dataset)


def test_streamed_text_keeps_every_character(spark):
    text = ["", "a\x00b", "kö", "\U0001f600", "\ufffd"]
    df = spark.createDataFrame([(t,) for t in text] + [(None,)], "s string")
    feed = Clusterfeed(df)
    profileset = Profileset.from_tablefeed(feed, num_quantiles=2)
    streamed = list(feed.get_tf_dataset(profileset=profileset).as_numpy_iterator())
    assert [r["s"].decode() for r in streamed] == text + ["\ufffd"]
    assert [int(r["s_missing_values"]) for r in streamed] == [0] * len(text) + [1]
    assert [r["s"] for r in feed._generate_data(profileset=profileset)] == text + ["\ufffd"]
