"""Profiling time of one 1,000,000-row mixed table through Clusterfeed and through Framefeed.

The same table is built twice from the same formulas over the row number: as a Spark frame on a
local[2] session and as a pandas frame. Each is profiled into a `Profileset` (100 quantiles per
continuous column, categories of the others, missing-value companions, the calendar parts of the
datetime column) through its own interface; the script prints both times and checks that the two
profiles agree on every column's meta class and categories.
"""
import os
import sys
import time

import numpy as np
import pandas as pd

ROWS = 1_000_000
QUANTILES = 100


def spark_session(master="local[2]", **conf):
    """A local Spark session on loopback, with the web UI off and timestamps read in UTC; `conf`
    adds settings (dots written as underscores after "spark_")."""
    os.environ.setdefault("PYSPARK_PYTHON", sys.executable)
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    builder = (
        SparkSession.builder.master(master)
        .appName("clusterfeed-benchmark")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.ui.showConsoleProgress", "false")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.driver.memory", "4g")
    )
    for key, value in conf.items():
        builder = builder.config(key.replace("_", "."), value)
    session = builder.getOrCreate()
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


def timed(label, make_feed):
    from quillmore3.meta import Profileset

    start = time.perf_counter()
    profileset = Profileset.from_tablefeed(make_feed(), num_quantiles=QUANTILES)
    seconds = time.perf_counter() - start
    print(f"{label}: {seconds:.1f} s to profile {ROWS:,} rows x {len(profileset)} columns")
    return profileset


def main():
    from quillmore3.tablefeed.tablefeeds import Clusterfeed, Framefeed

    spark = spark_session()
    sdf = spark_table(spark, ROWS)
    sdf.count()  # the table is built before the clock starts
    pdf = pandas_table(ROWS)
    # Run the query paths once before timing, as a warm session would.
    Clusterfeed(sdf.limit(10)).get_categories("s")

    on_spark = timed("Clusterfeed (Spark local[2])", lambda: Clusterfeed(sdf))
    on_pandas = timed("Framefeed (pandas)", lambda: Framefeed(pdf))

    for name, meta in on_spark.items():
        local = on_pandas[name]
        assert type(meta).__name__ == type(local).__name__, (name, meta, local)
        if hasattr(meta, "categories"):
            assert sorted(meta.categories) == sorted(local.categories), name
    spark.stop()


if __name__ == "__main__":
    main()
