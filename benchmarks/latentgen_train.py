"""Training and sampling throughput of the deep model on a 20-column mixed table.

Prints steady training rows per second on the real input pipeline (row stream, batching, forward
Warpset, prefetch), on the same encoded batches held in memory (so the two show whether the
pipeline keeps up with the training step), and sampling rows per second for 1,000,000 rows
decoded through the inverse Warpset into a pandas frame.

    python benchmarks/latentgen_train.py [BATCH]   # batch size, 1024 when left out
"""
import sys
import time

import tensorflow as tf

import quillmore3  # noqa: F401  (quiets the libraries' logs)
from quillmore3.meta import Profileset
from quillmore3.model.models import Latentgen
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.transformer import Warpset
from warpset_forward import mixed_table

ROWS = 100_000
BATCH = int(sys.argv[1]) if len(sys.argv) > 1 else 1024
STEPS = 60
SAMPLE_ROWS = 1_000_000


class StepClock(tf.keras.callbacks.Callback):
    """Times the steps of a fit from the end of its first step to the end of its last, so that
    the figure is the steady rate, without the start of the input pipeline."""

    def on_train_begin(self, logs=None):
        self.ends = []

    def on_train_batch_end(self, batch, logs=None):
        self.ends.append(time.perf_counter())


def training_rows_per_second(model, dataset):
    model.fit(dataset, epochs=1, steps_per_epoch=5, verbose=0)  # tracing happens here
    clock = StepClock()
    model.fit(dataset, epochs=2, steps_per_epoch=STEPS // 2, verbose=0, callbacks=[clock])
    return (len(clock.ends) - 1) * BATCH / (clock.ends[-1] - clock.ends[0])


def main():
    frame = mixed_table(ROWS)
    tablefeed = Framefeed(frame)
    profileset = Profileset.from_tablefeed(tablefeed)
    forward = Warpset.from_profileset(profileset)
    inverse = Warpset.from_profileset(profileset, inverse=True)
    stream = (tablefeed.get_tf_dataset(profileset=profileset).repeat()
              .batch(BATCH, drop_remainder=True).map(forward).prefetch(2))
    cached = stream.take(STEPS).cache()
    for _ in cached:  # read to its end, or the cache is dropped, then time from memory
        pass
    in_memory = cached.repeat()

    model = Latentgen(profileset=profileset)
    streamed = training_rows_per_second(model, stream)
    held = training_rows_per_second(model, in_memory)
    print(f"training, real stream:       {streamed:10,.0f} rows/s")
    print(f"training, batches in memory: {held:10,.0f} rows/s  (stream at {streamed / held:.0%})")

    model.sample(1000, 1)  # warm-up
    start = time.perf_counter()
    sampled = tablefeed.from_tensors(inverse(model.sample(SAMPLE_ROWS, 1)), profileset=profileset)
    elapsed = time.perf_counter() - start
    assert len(sampled) == SAMPLE_ROWS
    print(f"sampling into pandas:        {SAMPLE_ROWS / elapsed:10,.0f} rows/s")


if __name__ == "__main__":
    tf.get_logger().setLevel("ERROR")
    main()
