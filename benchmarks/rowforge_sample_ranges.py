"""Training and sampling time of a table of whole-number and datetime columns.

A table of 20,000 rows with int32 and int64 columns (one of them near the end of int64), a float
column and two datetime columns is fitted for a few steps and then sampled; the script prints the
median milliseconds per training step (a fit's own start included) and per sample of ROWS rows (best of alternating rounds),
so that two builds can be paired on the same machine. With `spark` the table is a Spark frame in
a local session, sampled into a Spark frame that is then counted.

    python benchmarks/rowforge_sample_ranges.py [ROWS] [spark]   # 200,000 rows when left out
"""
import statistics
import sys
import time

import numpy as np
import pandas as pd

import quillmore3  # noqa: F401  (quiets the libraries' logs)
from quillmore3.synthesizer import Rowforge

ROWS = int(float(sys.argv[1])) if len(sys.argv) > 1 and sys.argv[1] != "spark" else 200_000
SPARK = "spark" in sys.argv[1:]
ROUNDS = 5
STEPS = 50


def table(rows=20_000, seed=0):
    rng = np.random.default_rng(seed)
    start = np.datetime64("2000-01-01T00:00:00", "ns").astype(np.int64)
    return pd.DataFrame({
        "count": rng.integers(0, 1000, rows).astype(np.int32),
        "id": rng.integers(10**15, 10**18, rows).astype(np.int64),
        "near_end": (np.iinfo(np.int64).max - rng.integers(0, 10**6, rows)).astype(np.int64),
        "amount": rng.lognormal(3, 1, rows),
        "when": pd.to_datetime(start + rng.integers(0, 20 * 365 * 86400 * 10**9, rows)),
        "stamp": pd.to_datetime(start + rng.integers(0, 10**9, rows)),
    })


def main():
    df = table()
    kwargs = {}
    if SPARK:
        from pyspark.sql import SparkSession

        spark = SparkSession.builder.master("local[2]").config("spark.ui.enabled", "false").getOrCreate()
        spark.sparkContext.setLogLevel("ERROR")
        df = spark.createDataFrame(df)
        kwargs = {"spark": spark}
    synth = Rowforge.from_df(df)
    synth.fit(df, batch_size=1024, epochs=1, steps_per_epoch=2, verbose=0, callbacks=[])  # tracing
    steps = []
    for _ in range(ROUNDS):
        start = time.perf_counter()
        synth.fit(df, batch_size=1024, epochs=1, steps_per_epoch=STEPS, verbose=0, callbacks=[])
        steps.append((time.perf_counter() - start) / STEPS * 1000)
    synth.sample(1000, seed=1, **kwargs)  # tracing happens here
    samples = []
    for round_ in range(ROUNDS):
        start = time.perf_counter()
        frame = synth.sample(ROWS, seed=round_, **kwargs)
        if SPARK:
            frame.count()
        samples.append((time.perf_counter() - start) * 1000)
    print(f"fit: {statistics.median(steps):8.1f} ms per step (median of {ROUNDS} fits of {STEPS} steps)")
    print(f"sample: {min(samples):8.1f} ms for {ROWS:,} rows (best of {ROUNDS}; median "
          f"{statistics.median(samples):.1f})")


if __name__ == "__main__":
    main()
