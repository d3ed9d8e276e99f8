"""`synthesize` on a table of one row beside a table of 1,000 rows, at one epoch of 10 steps.

Both tables have a number column and a text column; each runs through the command line as a
user would (`synthesize in.csv outdir -n 5 -e 1 -bs 1024 -c cfg.yaml`, the configuration setting
10 steps an epoch), in turn, in this one run, and the script prints each time and their ratio.
A batch of 1,024 rows from one row repeats that row 1,024 times: the Spark stream fetches a table
this small once and replays it, so the one-row table must take at most 1.5 times as long as the
1,000-row one. Run with `python benchmarks/small_table_fit.py` after `make build`.
"""
import os
import pathlib
import subprocess
import sys
import tempfile
import time

TIMEOUT = 600


def write_table(path, rows):
    lines = ["a,b"] + [f"{1.5 + (i * 37 % 101) / 10},{'xyz'[i % 3]}" for i in range(rows)]
    path.write_text("\n".join(lines) + "\n", encoding="utf-8")


def synthesize_seconds(folder, rows):
    table = folder / f"rows{rows}.csv"
    write_table(table, rows)
    command = [str(pathlib.Path(sys.executable).parent / "synthesize"), str(table), str(folder / f"out{rows}"),
               "-n", "5", "-e", "1", "-bs", "1024", "-c", str(folder / "cfg.yaml")]
    start = time.perf_counter()
    done = subprocess.run(command, capture_output=True, text=True, timeout=TIMEOUT)
    seconds = time.perf_counter() - start
    if done.returncode != 0:
        sys.exit(f"synthesize failed on {rows} rows:\n{done.stdout}{done.stderr}")
    return seconds


def main():
    with tempfile.TemporaryDirectory(prefix="small-table-fit-") as name:
        folder = pathlib.Path(name)
        (folder / "cfg.yaml").write_text("hyperparameters: {steps_per_epoch: 10}\n", encoding="utf-8")
        os.chdir(folder)
        synthesize_seconds(folder, 1000)  # warms the file caches of Spark and TensorFlow
        many = synthesize_seconds(folder, 1000)
        one = synthesize_seconds(folder, 1)
    print(f"1,000 rows: {many:.1f} s")
    print(f"1 row:      {one:.1f} s")
    print(f"ratio: {one / many:.2f} (target at most 1.5)")


if __name__ == "__main__":
    main()
