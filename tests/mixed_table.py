"""A small table with a column of every kind, profiled and encoded by the real transformers."""
import numpy as np
import pandas as pd
import tensorflow as tf

from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.transformer import Warpset


def mixed_frame(rows=240, seed=0):
    """Columns named as users name them: spaces, symbols, letters outside ASCII, a leading
    underscore; a text and a float column with missing cells; a datetime column whose year is
    constant."""
    rng = np.random.default_rng(seed)
    income = rng.lognormal(10, 1, rows)
    income[rng.random(rows) < 0.1] = np.nan
    frame = pd.DataFrame({
        "first name": rng.choice(["ann", "bob", "cy"], rows, p=[0.6, 0.3, 0.1]).astype(object),
        "Income ($)": income,
        "age": rng.integers(18, 90, rows).astype("int32"),
        "_id": np.arange(rows, dtype="int64"),
        "Größe": rng.normal(170, 10, rows).astype("float32"),
        "member": rng.random(rows) < 0.3,
        "country": ["no"] * rows,
        "seen": pd.Timestamp("2021-01-01") + pd.to_timedelta(rng.integers(0, 86400 * 360, rows), unit="s"),
    })
    frame.loc[::17, "first name"] = None
    return frame


def profile(frame):
    return Profileset.from_tablefeed(Framefeed(frame))


def encode(frame, profileset):
    """The forward collection's features of the whole frame, as one batch."""
    rows = Framefeed(frame).get_tf_dataset(profileset=profileset).batch(len(frame))
    return next(iter(rows.map(Warpset.from_profileset(profileset))))


def feature_matrix(features):
    """The features side by side, a one-value feature as one column."""
    return tf.concat([tf.reshape(f, [tf.shape(f)[0], -1]) for f in features.values()], axis=1)
