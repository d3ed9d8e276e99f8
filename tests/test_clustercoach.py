"""Distributed training over a real local Spark session: barrier stages of real tasks under
TensorFlow's multi-worker mirrored strategy, on a real profiled table."""
import json
import os
import pathlib
import re
import signal
import socket
import subprocess
import sys
import threading
import time
import types
import uuid

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf
from py4j.protocol import Py4JJavaError
from pyspark import BarrierTaskContext, cloudpickle
from pyspark.sql import functions as F

from quillmore3.layer.engines import Latentcore
from quillmore3.meta import Profileset
from quillmore3.model.clustercoach import Clustercoach, SparkTrainFunction, fit_model_on_spark
from quillmore3.model.genset import Genset
from quillmore3.model.models import Latentgen
from quillmore3.synthesizer import Rowforge
from quillmore3.tablefeed.tablefeeds import Framefeed
from quillmore3.tablefeed.tablefeeds.clusterfeed import Clusterfeed
from quillmore3.transformer import Warpset
from quillmore3.utils.clusterlift import pandas_clusterlift_df
from quillmore_datasets import DATA_DIR

# The model and callbacks below travel to Spark's Python workers, which cannot import this file;
# Spark pickles them with its own copy of cloudpickle.
cloudpickle.register_pickle_by_value(sys.modules[__name__])

# Seconds after which a test's Spark jobs are cancelled, so that a stuck stage fails the test
# instead of hanging the run; generous, as a fit here takes seconds.
BOUND = 240


class Plain(tf.keras.Model):
    """A small functional model that predicts one encoded feature from others."""

    def __init__(self, features, target, legacy=False, name="Plain"):
        inputs = {feature: tf.keras.Input(shape=(), name=feature) for feature in features}
        hidden = tf.keras.layers.Dense(8, activation="relu")(tf.stack(list(inputs.values()), axis=1))
        output = tf.reshape(tf.keras.layers.Dense(1)(hidden), [-1])
        super().__init__(inputs=inputs, outputs=output, name=name)
        self.config = {"features": list(features), "target": target, "legacy": legacy, "name": name}
        self.global_batch_size = None
        self.loss_tracker = tf.keras.metrics.Mean(name="loss")
        optimizers = tf.keras.optimizers.legacy if legacy else tf.keras.optimizers
        self.compile(optimizer=optimizers.Adam(0.01))

    @property
    def metrics(self):
        return [self.loss_tracker]

    def train_step(self, data):
        features, target = self.config["features"], self.config["target"]
        with tf.GradientTape() as tape:
            predicted = self({feature: data[feature] for feature in features}, training=True)
            loss = tf.nn.compute_average_loss(tf.square(data[target] - predicted),
                                              global_batch_size=self.global_batch_size)
        self.optimizer.minimize(loss, self.trainable_variables, tape=tape)
        self.loss_tracker.update_state(loss * tf.distribute.get_strategy().num_replicas_in_sync)
        return {"loss": self.loss_tracker.result()}

    def get_config(self):
        return dict(self.config)

    @classmethod
    def from_config(cls, config, custom_objects=None):
        return cls(**config)


class StepCount(tf.keras.callbacks.Callback):
    """Logs the steps of every epoch and notes the process that trained in `pid_dir`."""

    def __init__(self, pid_dir):
        super().__init__()
        self.pid_dir, self.verbose = pid_dir, 1

    def on_epoch_begin(self, epoch, logs=None):
        self.steps = 0

    def on_train_batch_end(self, batch, logs=None):
        self.steps += 1

    def on_epoch_end(self, epoch, logs=None):
        logs["steps"] = self.steps
        logs["verbose"] = self.verbose

    def on_train_end(self, logs=None):
        pathlib.Path(self.pid_dir, str(os.getpid())).touch()


class FailOnSecondTask(tf.keras.callbacks.Callback):
    def on_epoch_end(self, epoch, logs=None):
        if epoch == 1 and BarrierTaskContext.get().partitionId() == 1:
            raise ValueError("task 1 gives up after its second epoch")


class ChiefWeights(tf.keras.callbacks.Callback):
    """Saves the chief's weights at the end of training to `path`."""

    def __init__(self, path):
        super().__init__()
        self.path = path

    def on_train_end(self, logs=None):
        weights = self.model.get_weights()  # on every task: some variables are reduced on read
        if BarrierTaskContext.get().partitionId() == 0:
            np.savez(self.path, *weights)


def table(rows, seed=0):
    rng = np.random.default_rng(seed)
    count = rng.integers(0, 9, rows)
    score = rng.random(rows)
    return pd.DataFrame({
        "amount": 3.0 * count + score + rng.normal(0.0, 0.1, rows),
        "count": count,
        "city": rng.choice(["Oslo", "Lima", "Pune"], rows),
        "score": np.where(rng.random(rows) < 0.2, np.nan, score),
    })


@pytest.fixture(scope="module")
def profiled(spark):
    """The profile and forward transformers of a table, and a maker of Spark tables of any
    length with the same columns."""
    profileset = Profileset.from_tablefeed(Framefeed(table(400)))
    return profileset, Warpset.from_profileset(profileset), lambda rows: Clusterfeed(spark.createDataFrame(table(rows)))


@pytest.fixture
def bounded(spark):
    """Runs the test's Spark jobs in a group that is cancelled after BOUND seconds."""
    context = spark.sparkContext
    group = f"clustercoach-{uuid.uuid4()}"
    context.setJobGroup(group, "distributed training test", interruptOnCancel=True)
    timer = threading.Timer(BOUND, context.cancelJobGroup, args=[group])
    timer.start()
    try:
        yield group
    finally:
        timer.cancel()
        context.setLocalProperty("spark.jobGroup.id", None)


def plain(legacy=False):
    return Plain(features=["count", "score"], target="amount", legacy=legacy)


def fit(profiled, model, rows, **settings):
    profileset, warpset, feed_of = profiled
    return fit_model_on_spark(model, tablefeed=feed_of(rows), warpset=warpset, profileset=profileset,
                              **settings)


def assert_chief_came_back(model, before, epochs, steps_per_epoch, num_workers, pid_dir):
    history = model.history
    assert history.model is model and history.epoch == list(range(epochs))
    assert history.history["steps"] == [steps_per_epoch] * epochs
    assert history.history["verbose"] == [1] * epochs  # the chief keeps its callbacks' verbosity
    assert all(np.isfinite(history.history["loss"]))
    assert not any(np.array_equal(a, b) for a, b in zip(before, model.get_weights()))
    assert len(os.listdir(pid_dir)) == num_workers


@pytest.mark.parametrize(
    "rows, batch_size, epochs, steps_per_epoch, num_workers",
    [
        (1500, 1024, 2, 3, 2),  # 750-row partitions form no batch of 1024 without replay
        (5, 8, 2, 3, 2),  # partitions of a few rows, replayed across batch boundaries
        (40, 8, 2, 2, 1),  # a stage of one task, the chief
    ],
)
def test_every_task_trains_the_requested_steps_and_the_chief_comes_back(
        profiled, bounded, tmp_path, rows, batch_size, epochs, steps_per_epoch, num_workers):
    model = plain()
    before = model.get_weights()
    counter = StepCount(str(tmp_path))
    result = fit(profiled, model, rows, batch_size=batch_size, epochs=epochs, steps_per_epoch=steps_per_epoch,
                 num_workers=num_workers, callbacks=[counter], verbose=0)
    assert result is model
    assert_chief_came_back(model, before, epochs, steps_per_epoch, num_workers, tmp_path)
    assert not hasattr(counter, "steps")  # the tasks trained copies of the callbacks


def test_only_the_chief_answers_and_tf_config_is_put_back_for_a_reused_worker(profiled, bounded, tmp_path, spark):
    profileset, warpset, feed_of = profiled
    feed = feed_of(150)
    model = plain()
    train_fn = SparkTrainFunction(
        model, signature=feed._get_tf_signature(profileset=profileset), dataset_length=feed.num_rows,
        process_data_row=feed.process_data_row, schema=feed._schema_raw, warpset=warpset, profileset=profileset,
        batch_size=16, steps_per_epoch=4, epochs=3, callbacks=[StepCount(str(tmp_path))], verbose=0)
    # Tasks that read their whole partition hand their Python workers back for reuse.
    result = Clustercoach(train_fn, rdd=feed._df.rdd, num_workers=2)()

    [(history, weights)] = result
    assert isinstance(history, tf.keras.callbacks.History) and history.model is None
    assert history.history["steps"] == [4, 4, 4]
    assert [w.shape for w in weights] == [w.shape for w in model.get_weights()]

    assert "TF_CONFIG" not in os.environ
    trained = {int(name) for name in os.listdir(tmp_path)}
    seen = spark.sparkContext.parallelize(range(16), 16).map(
        lambda _: (os.getpid(), os.environ.get("TF_CONFIG"))).collect()
    reused = [config for pid, config in seen if pid in trained]
    assert reused and reused == [None] * len(reused)


def test_a_legacy_optimizer_brings_back_the_weights_only(profiled, bounded, tmp_path):
    model = plain(legacy=True)
    fit(profiled, model, 40, batch_size=8, epochs=2, steps_per_epoch=2, num_workers=1,
        callbacks=[ChiefWeights(str(tmp_path / "chief.npz"))])
    assert model.history is None
    with np.load(tmp_path / "chief.npz") as saved:
        assert all(np.array_equal(a, saved[f"arr_{i}"]) for i, a in enumerate(model.get_weights()))


def test_a_deep_model_of_a_real_table_trains_over_two_tasks_and_samples(spark, bounded, tmp_path):
    people = pd.read_csv(DATA_DIR / "people.csv", parse_dates=["DOB"])
    feed = Clusterfeed(pandas_clusterlift_df(people, spark))
    profileset = Profileset.from_tablefeed(feed)
    forward, inverse = Warpset.from_profileset(profileset), Warpset.from_profileset(profileset, inverse=True)
    small = dict(units=16, n_residuals=1, residual_depth=2)  # a small network traces quickly
    model = Latentgen(profileset=profileset,
                      engine=Latentcore(latent_dim=8, encoder_kwargs=small, decoder_kwargs=small))
    chief = tmp_path / "chief.npz"

    Genset(models=[model]).fit_spark(feed, forward, profileset, batch_size=64, epochs=3, steps_per_epoch=5,
                                     num_workers=2, callbacks=[ChiefWeights(str(chief))], verbose=0)

    with np.load(chief) as saved:
        expected = [saved[f"arr_{i}"] for i in range(len(saved.files))]
    assert all(np.array_equal(a, b) for a, b in zip(model.get_weights(), expected, strict=True))
    loss = model.history.history["loss"]
    assert model.history.model is model and len(loss) == 3 and loss[-1] < loss[0]
    sampled = feed.from_tensors(inverse(model.sample(50, seed=3)), profileset=profileset, spark=spark).toPandas()
    assert list(sampled.columns) == list(people.columns) and len(sampled) == 50
    assert set(sampled["gender"]) <= set(people["gender"])


@pytest.mark.serial  # a time bound: measured without neighbours
def test_a_failing_task_fails_the_fit_promptly_with_its_error(profiled, bounded):
    model = plain()
    before = model.get_weights()
    start = time.monotonic()
    with pytest.raises(Exception, match="task 1 gives up after its second epoch"):
        fit(profiled, model, 150, batch_size=16, epochs=20, steps_per_epoch=4, num_workers=2,
            callbacks=[FailOnSecondTask()])
    assert time.monotonic() - start < 60  # 20 epochs of waiting peers would take far longer
    assert model.history is None
    assert all(np.array_equal(a, b) for a, b in zip(before, model.get_weights()))


def test_a_task_without_rows_fails_the_fit_with_its_own_error(profiled, bounded):
    with pytest.raises(ValueError) as raised:
        fit(profiled, plain(), 1, batch_size=8, epochs=1, steps_per_epoch=1, num_workers=2)
    assert re.fullmatch(r"Training task [01] received no rows: a table of 1 rows leaves a task of the stage "
                        r"without data\. Train with fewer workers\.", str(raised.value))
    assert isinstance(raised.value.__cause__, Py4JJavaError)


class Oops(Exception):
    pass


def raising(error):
    def run(rows):
        raise error
    return run


@pytest.mark.parametrize(
    "error, expected, args",
    [
        (ValueError("no rows\nfor task 1"), ValueError, ("no rows\nfor task 1",)),  # a message of two lines
        (KeyError("city"), KeyError, ("city",)),
        (TypeError(), TypeError, ()),
        # A module this program lacks too is the task's own fault, not the workers' interpreter.
        (ModuleNotFoundError("No module named 'nowhere_to_be_found'"), ModuleNotFoundError,
         ("No module named 'nowhere_to_be_found'",)),
        (Oops("not a builtin"), Py4JJavaError, None),
        (UnicodeDecodeError("utf-8", b"\xff", 0, 1, "bad"), Py4JJavaError, None),  # takes more than a message
    ],
)
def test_a_task_raises_its_builtin_error_through_the_stage(spark, bounded, error, expected, args):
    coach = Clustercoach(raising(error), rdd=spark.sparkContext.parallelize(range(4), 2), num_workers=2)
    with pytest.raises(Exception) as raised:
        coach()
    assert type(raised.value) is expected
    if args is not None:
        assert raised.value.args == args and isinstance(raised.value.__cause__, Py4JJavaError)
    else:
        assert type(error).__name__ in str(raised.value)


@pytest.mark.parametrize("column, type_", [("amount", "double"), ("city", "string"), ("count", "bigint")])
def test_a_null_in_a_column_profiled_without_a_companion_is_refused_by_name(profiled, spark, bounded, column, type_):
    profileset, warpset, _ = profiled
    frame = spark.createDataFrame(table(40)).withColumn(column, F.lit(None).cast(type_))
    with pytest.raises(ValueError) as raised:
        fit_model_on_spark(plain(), tablefeed=Clusterfeed(frame), warpset=warpset, profileset=profileset,
                           batch_size=16, epochs=1, steps_per_epoch=1, num_workers=2)
    assert str(raised.value) == (f"Column {column!r} has a missing cell, but its meta has no missing-value "
                                 "companion to stream it with: profile the frame that is streamed")


def test_a_deep_model_of_constant_columns_only_trains_over_two_tasks(spark, bounded):
    rows = 32
    frame = spark.createDataFrame(pd.DataFrame({"country": ["no"] * rows, "city": list("abcd") * (rows // 4)}))
    synth = Rowforge.from_tablefeed(Clusterfeed(frame), genrules={"city": {"model_type": "Drawgen"}})
    [deep] = [model for model in synth.genset.models if isinstance(model, Latentgen)]
    assert len(deep.output_collection) == 0
    synth.fit(frame, batch_size=16, epochs=1, steps_per_epoch=1, num_workers=2, verbose=0)
    assert deep.history.model is deep and deep.history.history == {}
    sampled = synth.sample(6, seed=1, spark=spark).toPandas()
    assert sampled["country"].tolist() == ["no"] * 6 and set(sampled["city"]) <= set("abcd")


class Training(tf.keras.callbacks.Callback):
    """Notes in `pid_dir` every task that has trained a step."""

    def __init__(self, pid_dir):
        super().__init__()
        self.pid_dir = pid_dir

    def on_train_batch_end(self, batch, logs=None):
        pathlib.Path(self.pid_dir, str(os.getpid())).touch()


def interrupt_once_training(pid_dir, workers):
    """Sends SIGINT, as Ctrl-C does, to the main thread once `workers` tasks are training."""
    deadline = time.monotonic() + BOUND
    while len(os.listdir(pid_dir)) < workers and time.monotonic() < deadline:
        time.sleep(0.2)
    signal.pthread_kill(threading.main_thread().ident, signal.SIGINT)


def test_an_interrupted_fit_cancels_its_stage_and_leaves_the_session_ready(profiled, spark, bounded, tmp_path):
    context = spark.sparkContext
    tracker = context.statusTracker()
    interrupter = threading.Thread(target=interrupt_once_training, args=(tmp_path, 2))
    interrupter.start()
    try:
        with pytest.raises(KeyboardInterrupt):
            fit(profiled, plain(), 150, batch_size=16, epochs=500, steps_per_epoch=100, num_workers=2,
                callbacks=[Training(str(tmp_path))])
    finally:
        interrupter.join()
    deadline = time.monotonic() + 20
    while tracker.getActiveJobsIds() and time.monotonic() < deadline:
        time.sleep(0.2)
    assert tracker.getActiveJobsIds() == []
    assert context.getLocalProperty("spark.jobGroup.id") == bounded  # the caller's group stays
    model = plain()
    assert fit(profiled, model, 40, batch_size=8, epochs=1, steps_per_epoch=1, num_workers=2) is model
    assert model.history.epoch == [0]


@pytest.mark.parametrize(
    "change, error, match",
    [
        (dict(batch_size=8.0), TypeError, "batch_size"),
        (dict(epochs=True), TypeError, "epochs"),
        (dict(callbacks=()), TypeError, "callbacks"),
        (dict(verbose=None), TypeError, "verbose"),
        (dict(num_workers=0), ValueError, "num_workers"),
        (dict(num_workers=3), ValueError,
         r"^`num_workers` is 3, but the Spark session \(master 'local\[2\]'\) runs at most 2 tasks at once"),
        (dict(steps_per_epoch=-1), ValueError, "steps_per_epoch"),
        (dict(tablefeed=Framefeed(table(10))), AttributeError, "process_data_row"),
    ],
)
def test_arguments_are_refused_before_any_spark_job(profiled, spark, bounded, change, error, match):
    profileset, warpset, feed_of = profiled
    feed = feed_of(10)
    feed.num_rows, feed._schema_raw  # noqa: B018  (the interface's own queries, before watching)
    tracker = spark.sparkContext.statusTracker()
    jobs = len(tracker.getJobIdsForGroup(bounded))
    arguments = dict(model=plain(), tablefeed=feed, warpset=warpset, profileset=profileset, batch_size=8,
                     epochs=1, steps_per_epoch=1, num_workers=2, callbacks=None, verbose=0)
    arguments.update(change)
    with pytest.raises(error, match=match):
        fit_model_on_spark(**arguments)
    assert len(tracker.getJobIdsForGroup(bounded)) == jobs


class TaskContext:
    """What `set_tf_config` reads of Spark's barrier context, with chosen task addresses."""

    class Info:
        def __init__(self, address):
            self.address = address

    def __init__(self, addresses, partition, check_reservation):
        self.infos = [self.Info(address) for address in addresses]
        self.partition, self.check_reservation, self.announced = partition, check_reservation, None

    def getTaskInfos(self):
        return self.infos

    def partitionId(self):
        return self.partition

    def allGather(self, message):
        self.announced = message
        self.check_reservation(message)
        return [f"peer-{i}:{4000 + i}" for i in range(len(self.infos))]


def port_of(endpoint):
    return int(endpoint.rsplit(":", 1)[1])


def held_on_loopback_only(endpoint):
    """The port is taken on 127.0.0.1 and free on 127.0.0.2: reserved on one address."""
    port = port_of(endpoint)
    for host, taken in [("127.0.0.1", True), ("127.0.0.2", False)]:
        with socket.socket() as probe:
            try:
                probe.bind((host, port))
                assert not taken, f"port {port} was free on {host}"
            except OSError:
                assert taken, f"port {port} was taken on {host}"


def held_on_ipv6_loopback(endpoint):
    with socket.socket(socket.AF_INET6) as probe, pytest.raises(OSError):
        probe.bind(("::1", port_of(endpoint)))


def ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as probe:
            probe.bind(("::1", 0))
        return True
    except OSError:
        return False


@pytest.mark.parametrize(
    "addresses, partition, check, host",
    [
        (["127.0.0.1:5000", "127.0.0.3:5001", "127.0.0.1:5002"], 2, held_on_loopback_only, "127.0.0.1"),
        (["[::1]:43123", "[2001:db8::5]:43123"], 0, held_on_ipv6_loopback, "[::1]"),
        (["::1:43123"], 0, held_on_ipv6_loopback, "[::1]"),
    ],
)
def test_set_tf_config_reserves_the_port_on_the_task_address(monkeypatch, addresses, partition, check, host):
    if check is held_on_ipv6_loopback and not ipv6_loopback():
        pytest.skip("no IPv6 loopback here")
    monkeypatch.delenv("TF_CONFIG", raising=False)
    context = TaskContext(addresses, partition, check)
    SparkTrainFunction.set_tf_config(SparkTrainFunction.__new__(SparkTrainFunction), context)

    own_host, port = context.announced.rsplit(":", 1)
    assert own_host == host and int(port) > 0
    with socket.socket(socket.AF_INET6 if ":" in host else socket.AF_INET) as again:
        again.bind((host.strip("[]"), int(port)))  # released once the endpoints are known
    workers = [f"peer-{i}:{4000 + i}" for i in range(len(addresses))]
    assert os.environ["TF_CONFIG"] == json.dumps({"cluster": {"worker": workers},
                                                  "task": {"type": "worker", "index": partition}})


@pytest.mark.parametrize(
    "task_type, task_id, chief",
    [("worker", 0, True), ("chief", 3, True), ("worker", 1, False), ("evaluator", 0, False), ("ps", 0, False)],
)
def test_is_chief(task_type, task_id, chief):
    assert SparkTrainFunction._is_chief(task_type, task_id) is chief


@pytest.mark.parametrize("rows, input_partitions, sizes", [(10, 3, [5, 5]), (5, 5, [3, 2]), (3, 1, [2, 1])])
def test_clustercoach_spreads_the_rows_evenly_over_one_barrier_stage(spark, bounded, rows, input_partitions, sizes):
    def partition_facts(rows):
        context = BarrierTaskContext.get()
        return [(context.partitionId(), len(context.getTaskInfos()), sorted(rows))]

    coach = Clustercoach(partition_facts, rdd=spark.sparkContext.parallelize(range(rows), input_partitions),
                         num_workers=2)
    result = coach()
    assert [(p, n, len(got)) for p, n, got in result] == [(0, 2, sizes[0]), (1, 2, sizes[1])]
    assert sorted(result[0][2] + result[1][2]) == list(range(rows))


class Session:
    """What the slot count reads of a SparkContext: the master, the configuration and, for
    local[*], the JVM's processors."""

    def __init__(self, master, conf, processors=5):
        self.master, self.conf = master, conf
        runtime = types.SimpleNamespace(availableProcessors=lambda: processors)
        self._jvm = types.SimpleNamespace(java=types.SimpleNamespace(
            lang=types.SimpleNamespace(Runtime=types.SimpleNamespace(getRuntime=lambda: runtime))))

    def getConf(self):
        return self

    def get(self, key):
        return self.conf.get(key)


class Admitted(Exception):
    pass


class Rows:
    def __init__(self, context):
        self.context = context

    def mapPartitionsWithIndex(self, function):
        raise Admitted


@pytest.mark.parametrize(
    "master, conf, slots",
    [
        ("local", {}, 1),
        ("local[3]", {}, 3),
        ("local[4,2]", {}, 4),
        ("local[*]", {}, 5),
        ("local[*, 3]", {"spark.task.cpus": "2"}, 2),
        ("local[8]", {"spark.task.cpus": "3", "spark.default.parallelism": "64"}, 2),
        ("local-cluster[2, 3, 1024]", {}, 6),
        ("spark://head:7077", {"spark.executor.instances": "3", "spark.executor.cores": "4"}, 12),
        ("yarn", {"spark.executor.instances": "2", "spark.executor.cores": "2", "spark.task.cpus": "2"}, 2),
        ("yarn", {"spark.executor.cores": "4"}, None),  # executors sized by the cluster manager
    ],
)
def test_a_stage_is_refused_when_the_session_cannot_run_its_tasks_at_once(master, conf, slots):
    session = Session(master, conf)
    for workers in ([slots, 1] if slots else [1, 1000]):
        with pytest.raises(Admitted):
            Clustercoach(print, rdd=Rows(session), num_workers=workers)()
    if slots:
        message = f"`num_workers` is {slots + 1}, but the Spark session (master {master!r}) runs at most {slots} tasks"
        with pytest.raises(ValueError, match=re.escape(message)):
            Clustercoach(print, rdd=Rows(session), num_workers=slots + 1)()


@pytest.mark.spark
def test_workers_whose_python_lacks_the_package_give_one_error_naming_pyspark_python(fresh_python, tmp_path):
    # An interpreter of the same version with nothing installed, as a machine's own python3 is.
    bare = tmp_path / "bare"
    subprocess.run([sys._base_executable, "-m", "venv", "--without-pip", str(bare)], check=True)
    workers = str(bare / "bin" / "python")
    out = fresh_python(
        f"""
        import os, sys
        os.chdir({str(tmp_path)!r})  # the workers start here; the package is not found from it
        import numpy as np, pandas as pd
        from pyspark.sql import SparkSession
        from quillmore3.synthesizer import Rowforge

        spark = (SparkSession.builder.master("local[2]").config("spark.driver.memory", "1g")
                 .config("spark.ui.enabled", "false").config("spark.driver.host", "127.0.0.1")
                 .config("spark.driver.bindAddress", "127.0.0.1").getOrCreate())
        spark.sparkContext.setLogLevel("OFF")
        df = spark.createDataFrame(pd.DataFrame({{"a": np.arange(40.0), "b": np.arange(40) % 5}}))
        synth = Rowforge.from_df(df)
        try:
            synth.fit(df, batch_size=16, epochs=1, steps_per_epoch=1, num_workers=2, verbose=0)
        except ModuleNotFoundError as error:
            assert error.__cause__ is None and error.__suppress_context__, error.__cause__
            print(error.name)
            print(error)
        """,
        env={"PYTHONPATH": None, "PYSPARK_PYTHON": workers, "PYSPARK_DRIVER_PYTHON": None,
             "SPARK_LOCAL_IP": "127.0.0.1"},
    )
    name, message = out.strip().splitlines()[-2:]
    assert name == "quillmore3"
    assert message == (
        f"Spark's Python workers cannot import quillmore3 (No module named 'quillmore3'): they run "
        f"{workers!r}, not the interpreter of this program. Set PYSPARK_PYTHON to an interpreter that has "
        f"the package before the Spark session is created, this program's own for a local session: "
        f"os.environ['PYSPARK_PYTHON'] = {sys.executable!r} (or .config('spark.pyspark.python', "
        f"{sys.executable!r}) on the session builder); a session already running keeps its workers' "
        f"interpreter, so stop it and create it again.")
