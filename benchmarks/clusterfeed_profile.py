"""Profiling time of one 1,000,000-row mixed table through Clusterfeed and through Framefeed.

The same table is built twice from the same formulas over the row number: as a Spark frame on a
local[2] session and as a pandas frame. Each interface then answers the questions that profiling
asks of every column (type, missing values and their shares, distinct count, 100 quantiles of a
numeric or datetime column, categories and shares of a text or boolean column, and the calendar
parts of the datetime column profiled as categorical columns); the script prints both times.
"""
import os
import sys
import time

import numpy as np
import pandas as pd

ROWS = 1_000_000
QUANTILES = 100


def spark_session():
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    session = (
        SparkSession.builder.master("local[2]")
        .appName("clusterfeed-profile")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.driver.memory", "4g")
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    return session


def spark_table(spark, rows):
    from pyspark.sql import functions as F

    i = F.col("id")
    x = (i * 7919 % 10007) / F.lit(100.0)
    return spark.range(rows, numPartitions=2).select(
        F.when(i % 29 == 0, None).when(i % 17 == 0, F.lit(float("nan"))).otherwise(x).alias("x"),
        (i % 1000).alias("n"),
        F.when(i % 31 == 0, None).otherwise(F.concat(F.lit("cat_"), (i % 23).cast("string"))).alias("s"),
        (i % 3 == 0).alias("b"),
        F.when(i % 41 == 0, None).otherwise((F.lit(1_600_000_000) + i * 37).cast("timestamp")).alias("t"),
    ).cache()


def pandas_table(rows):
    i = np.arange(rows, dtype=np.int64)
    x = (i * 7919 % 10007) / 100.0
    x[(i % 17 == 0) | (i % 29 == 0)] = np.nan
    s = np.char.add("cat_", (i % 23).astype(str)).astype(object)
    s[i % 31 == 0] = None
    t = pd.Series(pd.to_datetime(1_600_000_000 + i * 37, unit="s"))
    t[i % 41 == 0] = pd.NaT
    return pd.DataFrame({"x": x, "n": i % 1000, "s": s, "b": i % 3 == 0, "t": t})


def profile(feed):
    """The statistics that profiling asks of every column of one interface."""
    answers = {}
    for col in feed.columns:
        kind = feed.get_column_dtype(col).value
        if feed.get_missing_value_count(col) > 0:
            answers[col, "missing"] = (feed.get_unique_missing_values(col),
                                       feed.get_missing_value_frequencies(col))
        answers[col, "nunique"] = feed.get_nunique(col)
        if kind in ("string", "bool"):
            answers[col, "categories"] = (feed.get_categories(col), feed.get_frequencies(col))
        else:
            answers[col, "quantiles"] = feed.get_quantiles(col, QUANTILES)
        if kind == "datetime":
            parts = type(feed)(feed.expand_datetime(col))
            for part in parts.columns:
                parts.get_missing_value_count(part)
                answers[part, "categories"] = (parts.get_categories(part), parts.get_frequencies(part))
    return answers


def timed(label, make_feed):
    start = time.perf_counter()
    answers = profile(make_feed())
    seconds = time.perf_counter() - start
    print(f"{label}: {seconds:.1f} s for {ROWS:,} rows ({len(answers)} answers)")
    return answers


def main():
    from quillmore3.tablefeed.tablefeeds import Clusterfeed, Framefeed

    spark = spark_session()
    sdf = spark_table(spark, ROWS)
    sdf.count()  # the table is built before the clock starts
    pdf = pandas_table(ROWS)
    # Start the Python workers (which load the package) before timing, as a warm session would.
    Clusterfeed(sdf.limit(10)).get_categories("s")

    spark_answers = timed("Clusterfeed (Spark local[2])", lambda: Clusterfeed(sdf))
    pandas_answers = timed("Framefeed (pandas)", lambda: Framefeed(pdf))

    for key in ("s", "categories"), ("b", "categories"):
        spark_shares = dict(zip(*spark_answers[key]))
        pandas_shares = dict(zip(*pandas_answers[key]))
        assert spark_shares.keys() == pandas_shares.keys(), key
        assert all(abs(spark_shares[k] - pandas_shares[k]) < 1e-9 for k in spark_shares), key
    spark.stop()


if __name__ == "__main__":
    main()
