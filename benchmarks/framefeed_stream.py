"""Rows per second of the pandas row stream against a plain `to_dict("records")` generator.

Streams a 1,000,000-row frame of ten mixed columns (with missing cells) through
`Framefeed.get_tf_dataset(...).batch(1024)` and through the same `tf.data` pipeline fed by a
generator over `to_dict("records")`, and prints both rates.
"""
import time

import numpy as np
import pandas as pd
import tensorflow as tf

from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed

ROWS = 1_000_000
BATCH = 1024


def mixed_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    income = rng.normal(50_000, 12_000, rows)
    income[rng.random(rows) < 0.1] = np.nan
    city = rng.choice(np.array(["Oslo", "Rome", "Lima", "Pune"], dtype=object), rows)
    city[rng.random(rows) < 0.05] = None
    joined = pd.Series(pd.to_datetime(rng.integers(1.5e9, 1.7e9, rows), unit="s"))
    joined[rng.random(rows) < 0.05] = pd.NaT
    return pd.DataFrame({
        "age": rng.integers(18, 90, rows),
        "children": rng.integers(0, 5, rows).astype(np.int32),
        "income": income,
        "score": rng.random(rows).astype(np.float32),
        "member": rng.random(rows) < 0.5,
        "city": city,
        "plan": rng.choice(np.array(["basic", "plus", "pro"], dtype=object), rows),
        "joined": joined,
        "visits": rng.poisson(3.0, rows),
        "balance": rng.normal(0.0, 1.0, rows),
    })


def rate(dataset):
    start = time.perf_counter()
    rows = sum(int(tf.shape(next(iter(batch.values())))[0]) for batch in dataset)
    seconds = time.perf_counter() - start
    assert rows == ROWS, rows
    return rows / seconds


def main():
    df = mixed_frame(ROWS)
    framefeed = Framefeed(df)
    profileset = Profileset.from_tablefeed(framefeed)
    streamed = framefeed.get_tf_dataset(profileset=profileset).batch(BATCH)

    plain_signature = {
        column: tf.TensorSpec(shape=(), dtype=spec)
        for column, spec in {
            "age": tf.int64, "children": tf.int32, "income": tf.float64, "score": tf.float32,
            "member": tf.bool, "city": tf.string, "plan": tf.string, "joined": tf.float64,
            "visits": tf.int64, "balance": tf.float64,
        }.items()
    }
    # The plain generator gets a frame TensorFlow can take as it is: no missing text, datetimes
    # as seconds.
    seconds = df["joined"].astype("int64") / 1e9
    plain_frame = df.assign(city=df["city"].fillna(""), joined=seconds.where(df["joined"].notna()))

    def records():
        yield from plain_frame.to_dict("records")

    plain = tf.data.Dataset.from_generator(records, output_signature=plain_signature).batch(BATCH)

    stream_rate = rate(streamed)
    plain_rate = rate(plain)
    print(f"Framefeed.get_tf_dataset().batch({BATCH}): {stream_rate:,.0f} rows/s")
    print(f"to_dict('records') generator .batch({BATCH}): {plain_rate:,.0f} rows/s")
    print(f"speed-up: {stream_rate / plain_rate:.1f}x")


if __name__ == "__main__":
    main()
