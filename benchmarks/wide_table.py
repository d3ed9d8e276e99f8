"""Time to a first result on a wide table: `from_df`, a fit of 1 epoch of 2 steps and
`sample(1000)` on 200 rows whose columns are, in turn, a normal number, a number with 10%
missing cells, a category of five values and an integer below 1,000.

Prints seconds per stage for each column count, and the ratio of each total to the first one's.

    python benchmarks/wide_table.py [COLUMNS ...]   # 40 320 when left out
"""
import sys
import time

import numpy as np
import pandas as pd
import tensorflow as tf

import quillmore3  # noqa: F401  (quiets the libraries' logs)
from quillmore3.synthesizer import Rowforge

ROWS = 200


def wide_table(columns, rows=ROWS, seed=0):
    rng = np.random.default_rng(seed)
    makers = (
        lambda: rng.normal(0, 1, rows),
        lambda: np.where(rng.random(rows) < 0.1, np.nan, rng.normal(5, 2, rows)),
        lambda: rng.choice(["a", "b", "c", "d", "e"], rows),
        lambda: rng.integers(0, 1000, rows),
    )
    return pd.DataFrame({f"c{i}": makers[i % len(makers)]() for i in range(columns)})


def stages(columns):
    df = wide_table(columns)
    figures = {}
    start = time.perf_counter()
    synth = Rowforge.from_df(df)
    figures["from_df"] = time.perf_counter() - start
    start = time.perf_counter()
    synth.fit(df, batch_size=64, epochs=1, steps_per_epoch=2, verbose=0)
    figures["fit"] = time.perf_counter() - start
    start = time.perf_counter()
    sampled = synth.sample(1000, seed=1)
    figures["sample(1000)"] = time.perf_counter() - start
    assert sampled.shape == (1000, columns)
    figures["total"] = sum(figures.values())
    return figures


def main():
    counts = [int(arg) for arg in sys.argv[1:]] or [40, 320]
    totals = []
    for columns in counts:
        figures = stages(columns)
        totals.append(figures["total"])
        row = "  ".join(f"{name} {seconds:7.1f} s" for name, seconds in figures.items())
        print(f"{columns:5d} columns: {row}  ({figures['total'] / totals[0]:.2f}x the first)",
              flush=True)


if __name__ == "__main__":
    tf.get_logger().setLevel("ERROR")
    main()
