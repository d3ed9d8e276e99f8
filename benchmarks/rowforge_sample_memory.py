"""Resident memory of sampling the example table, beside the size of the frame it returns.

Fits the example table briefly, draws once so that tracing is done, then for each row count
resets the process's peak resident size and prints how far `sample` raised it above the fitted
process, with the result's own size (`memory_usage(deep=True)`) and the ratio of the two.

    python benchmarks/rowforge_sample_memory.py [ROWS ...]   # 10**6 when left out
"""
import re
import sys
import time

import pandas as pd

import quillmore3  # noqa: F401  (quiets the libraries' logs)
from quillmore3.synthesizer import Rowforge
from quillmore_datasets import DATA_DIR


def status_kib(key):
    with open("/proc/self/status") as status:
        return int(re.search(rf"^{key}:\s+(\d+) kB", status.read(), re.M).group(1))


def reset_peak():
    # Writing 5 sets the peak resident size (VmHWM) back to the current one (Linux).
    with open("/proc/self/clear_refs", "w") as refs:
        refs.write("5")


def measure(synth, rows):
    reset_peak()
    before = status_kib("VmRSS")
    start = time.perf_counter()
    frame = synth.sample(rows, seed=7)
    seconds = time.perf_counter() - start
    peak = (status_kib("VmHWM") - before) * 1024
    size = int(frame.memory_usage(deep=True).sum())
    return peak, size, seconds


def main():
    counts = [int(float(arg)) for arg in sys.argv[1:]] or [10**6]
    df = pd.read_csv(DATA_DIR / "people.csv", parse_dates=["DOB"])
    synth = Rowforge.from_df(df)
    synth.fit(df, batch_size=256, epochs=1, steps_per_epoch=5, verbose=0)
    synth.sample(1000, seed=1)
    for rows in counts:
        peak, size, seconds = measure(synth, rows)
        print(f"{rows:>12,} rows: peak above the fitted process {peak / 2**30:6.2f} GiB, "
              f"result {size / 2**30:6.2f} GiB, ratio {peak / size:5.2f}, {seconds:6.1f} s")


if __name__ == "__main__":
    main()
