"""Throughput of the forward Warpset: 1024-row batches of a 20-column mixed table.

Profiles the table, streams it through Framefeed, batches it and maps the forward Warpset over
the batches. The batches are materialised once first, so the figure is the Warpset's own cost
per batch (traced into the input pipeline's graph, as in training); the end-to-end figure with
the row stream follows it.
"""
import time

import numpy as np
import pandas as pd
import tensorflow as tf

import quillmore3  # noqa: F401  (quiets the libraries' logs)
from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.transformer import Warpset

ROWS = 20_480
BATCH = 1024


def mixed_table(rows, seed=0):
    rng = np.random.default_rng(seed)

    def with_gaps(values, share=0.05):
        values = pd.Series(values)
        values[rng.random(rows) < share] = None
        return values

    start = np.datetime64("2020-01-01T00:00:00", "ns")
    seconds = (rng.integers(0, 3 * 365 * 86400, rows) * 10**9).astype("timedelta64[ns]")
    frame = {
        "income": with_gaps(rng.lognormal(10, 1, rows)),
        "balance": rng.normal(0, 1000, rows),
        "ratio": rng.random(rows).astype(np.float32),
        "score": with_gaps(rng.normal(50, 10, rows)).astype(np.float32),
        "age": rng.integers(18, 90, rows).astype(np.int32),
        "visits": rng.poisson(3, rows).astype(np.int64),
        "tenure days": rng.integers(0, 5000, rows).astype(np.int64),
        "postcode": rng.integers(1000, 9999, rows).astype(np.int32),
        "city": rng.choice(["Oslo", "Lima", "Pune", "Kyiv", "Quito"], rows),
        "plan": with_gaps(rng.choice(["free", "basic", "pro"], rows)),
        "channel": rng.choice([f"c{i}" for i in range(40)], rows),
        "segment": rng.choice(["a", "b"], rows),
        "active": rng.random(rows) < 0.7,
        "verified": rng.random(rows) < 0.4,
        "country": np.full(rows, "NO"),
        "signup": pd.Series(start + seconds),
        "last_seen": with_gaps(start + seconds + (rng.integers(0, 86400 * 30, rows) * 10**9).astype("timedelta64[ns]")),
        "weight": rng.normal(70, 12, rows),
        "height": with_gaps(rng.normal(170, 9, rows)),
        "rating": rng.integers(1, 6, rows).astype(np.int32),
    }
    return pd.DataFrame(frame)


def batches_per_second(dataset, seconds=10.0):
    iterator = iter(dataset)
    next(iterator)  # tracing and table building happen before timing
    count, start = 0, time.perf_counter()
    while time.perf_counter() - start < seconds:
        next(iterator)
        count += 1
    return count / (time.perf_counter() - start)


def main():
    df = mixed_table(ROWS)
    feed = Framefeed(df)
    profileset = Profileset.from_tablefeed(feed)
    forward = Warpset.from_profileset(profileset)
    batches = feed.get_tf_dataset(profileset).batch(BATCH, drop_remainder=True).cache()
    for _ in batches:  # fill the cache
        pass
    rate = batches_per_second(batches.repeat().map(forward))
    print(f"forward Warpset, {df.shape[1]} columns, {BATCH}-row batches: {rate:.1f} batches/s "
          f"({rate * BATCH:,.0f} rows/s)")
    stream = feed.get_tf_dataset(profileset).repeat().batch(BATCH, drop_remainder=True).map(forward)
    rate = batches_per_second(stream.prefetch(2))
    print(f"with the Framefeed row stream: {rate:.1f} batches/s ({rate * BATCH:,.0f} rows/s)")


if __name__ == "__main__":
    main()
