"""Clusterfeed on a 5,000,000-row Spark table read from Parquet, on local[8].

A ten-column mixed table (integers, floats with NaN, text with nulls, a boolean, timestamps with
nulls) is generated inside Spark, written to Parquet and read back. The script prints:

- the time and the number of Spark jobs of profiling it into a `Profileset` (100 quantiles),
  beside a hand-written pass that gathers the same statistics: one aggregation over all columns,
  one approxQuantile over every numeric column, one grouped count per text or boolean column;
- the rows per second of the Spark row stream (`get_tf_dataset(...).batch(1024)`) over the first
  1,000,000 rows, beside the pandas stream over a pandas copy of the same rows.

Targets: profiling within 1.5 times the hand-written pass and in at most 10 jobs; the Spark
stream at least half as fast as the pandas stream. Run with `python benchmarks/clusterfeed_scale.py`.
"""
import os
import shutil
import tempfile
import time
import uuid

ROWS = 5_000_000
STREAM_ROWS = 1_000_000
QUANTILES = 100
BATCH = 1024


def spark_session():
    from clusterfeed_profile import spark_session as local_session

    return local_session("local[8]", spark_driver_memory="6g", spark_sql_execution_arrow_pyspark_enabled="true")


def generated(spark, rows):
    """Ten mixed columns as formulas over the row number, so any prefix is the same rows."""
    from pyspark.sql import functions as F

    i = F.col("id")

    def pick(values, index):
        return F.element_at(F.array(*[F.lit(v) for v in values]), (index + 1).cast("int"))

    return spark.range(rows, numPartitions=8).select(
        (18 + i * 7 % 72).alias("age"),
        (i % 5).cast("int").alias("children"),
        F.when(i % 10 == 3, F.lit(float("nan"))).otherwise(F.randn(1) * 12_000 + 50_000).alias("income"),
        F.rand(2).cast("float").alias("score"),
        (i % 2 == 0).alias("member"),
        F.when(i % 20 == 7, None).otherwise(pick(["Oslo", "Rome", "Lima", "Pune"], i % 4)).alias("city"),
        pick(["basic", "plus", "pro"], i * 13 % 3).alias("plan"),
        F.when(i % 20 == 9, None).otherwise((F.lit(1_500_000_000) + i * 37).cast("timestamp")).alias("joined"),
        (i * 31 % 11).alias("visits"),
        F.randn(3).alias("balance"),
    )


class Jobs:
    """Counts the Spark jobs started inside the block."""

    def __init__(self, spark):
        self.context = spark.sparkContext

    def __enter__(self):
        self.group = f"measured-{uuid.uuid4()}"
        self.context.setJobGroup(self.group, "measured")
        self.start = time.perf_counter()
        return self

    def __exit__(self, *exc):
        self.seconds = time.perf_counter() - self.start
        self.count = len(self.context.statusTracker().getJobIdsForGroup(self.group))
        self.context.setLocalProperty("spark.jobGroup.id", None)


def hand_written_pass(df):
    """The same statistics in a few queries: counts, missing values and presence of every column
    in one aggregation, quantiles of every numeric column (timestamps as seconds) in one
    approxQuantile, categories and counts from one grouped count per text or boolean column."""
    from pyspark.sql import functions as F

    types = dict(df.dtypes)
    floating = [c for c, t in types.items() if t in ("float", "double")]
    numeric = [c for c, t in types.items() if t in ("int", "bigint", "float", "double", "timestamp")]
    categorical = [c for c, t in types.items() if t in ("string", "boolean")]
    aggregates = [F.count(F.lit(1))]
    aggregates += [F.count(F.when(F.col(c).isNull(), 1)) for c in df.columns]
    aggregates += [F.count(F.when(F.isnan(c), 1)) for c in floating]
    df.agg(*aggregates).collect()
    seconds = df.select(*[F.col(c).cast("double").alias(c) for c in numeric])
    probabilities = [i / (QUANTILES - 1) for i in range(QUANTILES)]
    seconds.approxQuantile(numeric, probabilities, 0.1 / QUANTILES)
    for column in categorical:
        df.groupBy(column).count().collect()


def profile(df):
    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Clusterfeed

    return Profileset.from_tablefeed(Clusterfeed(df), num_quantiles=QUANTILES)


def stream_rate(feed):
    import tensorflow as tf

    from quillmore3.meta import Profileset

    profileset = Profileset.from_tablefeed(feed)
    dataset = feed.get_tf_dataset(profileset=profileset).batch(BATCH)
    start = time.perf_counter()
    rows = sum(int(tf.shape(next(iter(batch.values())))[0]) for batch in dataset)
    seconds = time.perf_counter() - start
    assert rows == STREAM_ROWS, rows
    return rows / seconds


def main():
    from quillmore3.tablefeed.tablefeeds import Clusterfeed, Framefeed

    spark = spark_session()
    folder = tempfile.mkdtemp(prefix="clusterfeed-scale-")
    try:
        table, prefix = os.path.join(folder, "table"), os.path.join(folder, "prefix")
        generated(spark, ROWS).write.parquet(table)
        generated(spark, STREAM_ROWS).write.parquet(prefix)
        df = spark.read.parquet(table)
        print(f"table: {ROWS:,} rows x {len(df.columns)} columns, {df.rdd.getNumPartitions()} partitions")

        # A warm session: the JVM has compiled the query paths before the clock starts.
        profile(spark.read.parquet(prefix))
        hand_written_pass(spark.read.parquet(prefix))

        runs = {"profile": [], "hand": []}
        for _ in range(2):
            with Jobs(spark) as hand:
                hand_written_pass(df)
            runs["hand"].append(hand)
            with Jobs(spark) as mine:
                profile(df)
            runs["profile"].append(mine)
        hand = min(runs["hand"], key=lambda r: r.seconds)
        mine = min(runs["profile"], key=lambda r: r.seconds)
        print(f"profiling (Profileset.from_tablefeed): {mine.seconds:.1f} s, {mine.count} Spark jobs")
        print(f"hand-written pass:                     {hand.seconds:.1f} s, {hand.count} Spark jobs")
        print(f"ratio: {mine.seconds / hand.seconds:.2f} (target at most 1.5), jobs {mine.count} (target at most 10)")

        first = spark.read.parquet(prefix)
        spark_rate = stream_rate(Clusterfeed(first))
        pandas_rate = stream_rate(Framefeed(first.toPandas().astype({"joined": "datetime64[ns]"})))
        print(f"Spark row stream:  {spark_rate:,.0f} rows/s over {STREAM_ROWS:,} rows")
        print(f"pandas row stream: {pandas_rate:,.0f} rows/s over the same rows")
        print(f"ratio: {spark_rate / pandas_rate:.2f} (target at least 0.5)")
    finally:
        spark.stop()
        shutil.rmtree(folder, ignore_errors=True)


if __name__ == "__main__":
    main()
