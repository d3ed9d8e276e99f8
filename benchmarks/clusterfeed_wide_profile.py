"""Profiling a wide, short Spark table: 500 columns of 40 rows through Clusterfeed.

The columns are, in turn, doubles, whole numbers, text of six values, doubles with missing cells
and text with missing cells, made inside Spark on a local[2] session. Prints the best of two
profiling times (`Profileset.from_tablefeed`, 100 quantiles) and the Spark jobs it ran.

    python benchmarks/clusterfeed_wide_profile.py                   # this checkout
    python benchmarks/clusterfeed_wide_profile.py --against ../base  # beside another checkout

With `--against`, the same measurement runs in turn in fresh interpreters over this checkout and
over the other one (a built checkout, found first on the module path), three times each, and the
script prints the ratio of the best times.
"""
import os
import pathlib
import subprocess
import sys
import time
import uuid

COLUMNS, ROWS = 500, 40
HERE = pathlib.Path(__file__).resolve().parent


def wide_frame(spark):
    from pyspark.sql import functions as F

    i = F.col("id")
    makers = (
        lambda c: (i * (c + 3) % 97) / F.lit(7.0),
        lambda c: i * (c + 1) % 13,
        lambda c: F.concat(F.lit("v"), (i * c % 6).cast("string")),
        lambda c: F.when(i % 9 == c % 9, None).otherwise((i * c % 31) / F.lit(3.0)),
        lambda c: F.when(i % 7 == 1, None).otherwise(F.concat(F.lit("w"), (i % 4).cast("string"))),
    )
    columns = [makers[c % len(makers)](c).alias(f"c{c}") for c in range(COLUMNS)]
    return spark.range(ROWS, numPartitions=1).select(*columns).cache()


def measure():
    """Prints 'seconds jobs' of the best of two profilings in this interpreter."""
    sys.path.insert(0, str(HERE))
    from clusterfeed_profile import spark_session
    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Clusterfeed

    spark = spark_session("local[2]")
    df = wide_frame(spark)
    df.count()
    Profileset.from_tablefeed(Clusterfeed(df.select(df.columns[:10]).limit(5)))  # a warm session
    context = spark.sparkContext
    best = None
    for _ in range(2):
        group = f"measured-{uuid.uuid4()}"
        context.setJobGroup(group, "measured")
        start = time.perf_counter()
        Profileset.from_tablefeed(Clusterfeed(df))
        seconds = time.perf_counter() - start
        jobs = len(context.statusTracker().getJobIdsForGroup(group))
        best = min(best or (seconds, jobs), (seconds, jobs))
    spark.stop()
    print(f"{best[0]:.3f} {best[1]}")


def measured_in(checkout):
    env = dict(os.environ)
    env["PYTHONPATH"] = os.pathsep.join([str(checkout), env.get("PYTHONPATH", "")])
    done = subprocess.run([sys.executable, __file__, "--measure"], capture_output=True, text=True,
                          env=env, cwd=checkout, timeout=900)
    if done.returncode != 0:
        sys.exit(f"profiling in {checkout} failed:\n{done.stdout}{done.stderr}")
    seconds, jobs = done.stdout.split()[-2:]
    return float(seconds), int(jobs)


def main():
    if sys.argv[1:] == ["--measure"]:
        return measure()
    if len(sys.argv) == 3 and sys.argv[1] == "--against":
        here, other = HERE.parent, pathlib.Path(sys.argv[2]).resolve()
        runs = {here: [], other: []}
        for _ in range(3):
            for checkout in runs:
                runs[checkout].append(measured_in(checkout))
        (new, new_jobs), (old, old_jobs) = min(runs[here]), min(runs[other])
        print(f"this checkout: {new:.1f} s, {new_jobs} Spark jobs")
        print(f"{other}: {old:.1f} s, {old_jobs} Spark jobs")
        print(f"ratio: {new / old:.2f} (target at most 0.5), jobs {new_jobs} (at most {old_jobs})")
        return
    seconds, jobs = measured_in(HERE.parent)
    print(f"profiling {COLUMNS} columns x {ROWS} rows: {seconds:.1f} s, {jobs} Spark jobs")


if __name__ == "__main__":
    main()
