"""A profiled table with every meta kind, missing-value companions and column names that are no
valid TensorFlow scope names, shared by the output-head and sampling-head tests."""
import numpy as np
import pandas as pd
import tensorflow as tf


def heads_frame(rows=240, seed=3):
    rng = np.random.default_rng(seed)

    def with_gaps(values):
        values = pd.Series(values)
        values[rng.random(rows) < 0.15] = None
        return values

    start = np.datetime64("2022-01-01T00:00:00", "ns")
    return pd.DataFrame({
        "first name": with_gaps(rng.choice(["Ann", "Bo", "Cy"], rows)),  # categorical + companion
        "Income ($)": with_gaps(rng.lognormal(8, 1, rows)),  # float64 + companion
        "Größe": rng.normal(170, 10, rows).astype(np.float32),
        "age": rng.integers(18, 90, rows).astype(np.int32),
        "visits.total": rng.integers(0, 10**6, rows).astype(np.int64),
        "active": rng.random(rows) < 0.7,
        "country": np.full(rows, "NO"),  # constant
        "note": with_gaps(np.full(rows, "x")),  # constant + companion
        "signup": with_gaps(start + (rng.integers(0, 300 * 86400, rows) * 10**9).astype("timedelta64[ns]")),
    })


def profiled_table():
    """The frame, its data interface and its profile."""
    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed

    df = heads_frame()
    feed = Framefeed(df)
    return df, feed, Profileset.from_tablefeed(feed)


def wide_profileset():
    """The profile of 18 columns of every kind: the frame twice, side by side."""
    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed

    df = pd.concat([heads_frame(seed=3), heads_frame(seed=5).add_suffix(" b")], axis=1)
    return Profileset.from_tablefeed(Framefeed(df))


def name_hash(name):
    """64-bit FNV-1a of the name's UTF-8 bytes, as a signed integer."""
    value = 14695981039346656037
    for byte in name.encode("utf-8"):
        value = (value ^ byte) * 1099511628211 % 2**64
    return value - 2**64 if value >= 2**63 else value


def head_by_head(emitset, drawset, engine_output, seed):
    """The sampling as each head does it alone: every output head through its own Keras call, every
    sampling head through its own with the stream of its name (seeds that fit 64 bits)."""
    bits = seed % 2**64
    base = tf.constant([bits & 0xFFFFFFFF, bits >> 32], tf.int64)
    outputs = {name: head(engine_output) for name, head in emitset.items()}
    fold_in = tf.random.experimental.stateless_fold_in
    draws = {name: head(outputs[name], seed=fold_in(base, name_hash(name))) for name, head in drawset.items()}
    return outputs, draws


# The heads of the table, in collection order, with their Keras layer names.
HEAD_NAMES = {
    "first name": "first-20-name",
    "first name_missing_values": "first-20-name_missing_values",
    "Income ($)": "Income-20--28--24--29-",
    "Income ($)_missing_values": "Income-20--28--24--29-_missing_values",
    "Größe": "Gr-f6--df-e",
    "age": "age",
    "visits.total": "visits-2e-total",
    "active": "active",
    "note_missing_values": "note_missing_values",
    "signup": "signup",
    "signup_missing_values": "signup_missing_values",
}
COMPANIONS = {"first name": "first name_missing_values", "Income ($)": "Income ($)_missing_values",
              "signup": "signup_missing_values"}
