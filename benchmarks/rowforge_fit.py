"""Where a training step's time goes in the default fit of the example table (600 rows).

Prints milliseconds per batch of the input pipeline alone (row stream and batching, then with
the forward Warpset), and per training step on that pipeline and on the same encoded batches
held in memory: when the two steps are close, the network, not the pipeline, bounds a step.

    python benchmarks/rowforge_fit.py [BATCH]   # batch size, 1024 (the default fit's) when left out
"""
import statistics
import sys
import time

import pandas as pd
import tensorflow as tf

import quillmore3  # noqa: F401  (quiets the libraries' logs)
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed import Feedmint
from quillmore_datasets import DATA_DIR
from latentgen_train import StepClock

BATCH = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
BATCHES = 50  # one default epoch
ROUNDS = 3  # the figures alternate, so that a busy machine slows each of them alike


def ms_per_batch(dataset):
    batches = iter(dataset)
    next(batches)  # the first pass starts the generator
    start = time.perf_counter()
    for _ in range(BATCHES):
        next(batches)
    return (time.perf_counter() - start) / BATCHES * 1000


def ms_per_step(model, dataset):
    clock = StepClock()
    model.fit(dataset, epochs=1, steps_per_epoch=BATCHES, verbose=0, callbacks=[clock])
    return statistics.median(b - a for a, b in zip(clock.ends, clock.ends[1:])) * 1000


def main():
    df = pd.read_csv(DATA_DIR / "people.csv", parse_dates=["DOB"])
    synth = Rowforge.from_df(df)
    model = synth.genset.models[0]
    tablefeed = Feedmint().get_tablefeed_from_df(df=df)
    # The fit's own pipeline.
    batched = (tablefeed.get_tf_dataset(profileset=synth.profileset).repeat()
               .batch(BATCH, drop_remainder=True))
    stream = batched.map(synth.warpset).prefetch(2)
    cached = stream.take(BATCHES).cache()
    for _ in cached:  # read to its end, or the cache is dropped, then time from memory
        pass
    in_memory = cached.repeat()
    for dataset in (stream, in_memory):
        model.fit(dataset, epochs=1, steps_per_epoch=2, verbose=0)  # tracing happens here

    figures = {}
    for _ in range(ROUNDS):
        for name, value in (("rows and batching", lambda: ms_per_batch(batched)),
                            ("  with forward Warpset", lambda: ms_per_batch(batched.map(synth.warpset))),
                            ("step, real stream", lambda: ms_per_step(model, stream)),
                            ("step, batches in memory", lambda: ms_per_step(model, in_memory))):
            figures.setdefault(name, []).append(value())
    for name, values in figures.items():
        print(f"{name:<26} {statistics.median(values):6.1f} ms")


if __name__ == "__main__":
    tf.get_logger().setLevel("ERROR")
    main()
