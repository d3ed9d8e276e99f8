"""Time profiling a 1,000,000-row, 10-column mixed pandas frame into a Profileset."""
import time

import numpy as np
import pandas as pd

from quillmore3.meta import Profileset
from quillmore3.tablefeed.tablefeeds import Framefeed

ROWS = 1_000_000


def mixed_frame(rows, seed=0):
    rng = np.random.default_rng(seed)
    price = rng.lognormal(3, 1, rows)
    price[rng.random(rows) < 0.05] = np.nan
    city = rng.choice(np.array(["oslo", "rome", "lima", "kyiv", "pune"], dtype=object), rows)
    city[rng.random(rows) < 0.02] = None
    return pd.DataFrame(
        {
            "age": rng.integers(18, 90, rows, dtype="int32"),
            "visits": rng.integers(0, 10_000, rows, dtype="int64"),
            "score": rng.normal(size=rows).astype("float32"),
            "price": price,
            "city": city,
            "segment": rng.choice(np.array([f"s{i}" for i in range(40)], dtype=object), rows),
            "member": rng.random(rows) < 0.3,
            "country": np.full(rows, "no", dtype=object),
            "seen": pd.Timestamp("2020-01-01")
            + pd.to_timedelta(rng.integers(0, 3 * 365 * 86400, rows), unit="s"),
            "balance": rng.normal(1000, 250, rows),
        }
    )


def main():
    frame = mixed_frame(ROWS)
    best = float("inf")
    for _ in range(3):
        start = time.perf_counter()
        profileset = Profileset.from_tablefeed(Framefeed(frame))
        best = min(best, time.perf_counter() - start)
    kinds = ", ".join(f"{name}: {type(meta).__name__}" for name, meta in profileset.items())
    print(f"profiled {ROWS:,} rows x {frame.shape[1]} columns in {best:.2f} s (best of 3)")
    print(kinds)


if __name__ == "__main__":
    main()
