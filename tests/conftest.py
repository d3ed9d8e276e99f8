import os
import pathlib
import subprocess
import sys
import textwrap

import pytest

TESTS_DIR = pathlib.Path(__file__).resolve().parent
REPO_ROOT = TESTS_DIR.parent
NATIVE_TEST_MODULES = TESTS_DIR / "native"

# Test-only extension modules (built by `make build`) are imported by bare name.
sys.path.insert(0, str(NATIVE_TEST_MODULES))


def usable_cores():
    """The cores this process may run on (a `taskset` mask counts, unlike os.cpu_count)."""
    try:
        return len(os.sched_getaffinity(0))
    except AttributeError:
        return os.cpu_count() or 1


# Parallel workers (pytest-xdist) share the cores: each worker's TensorFlow and OpenMP pools get
# its share, so N workers do not start N times a machine's worth of threads. Set before anything
# imports TensorFlow; fresh interpreters, `synthesize` and Spark's Python workers inherit it.
# A value the developer set wins.
if "PYTEST_XDIST_WORKER_COUNT" in os.environ:
    _share = max(1, usable_cores() // int(os.environ["PYTEST_XDIST_WORKER_COUNT"]))
    os.environ.setdefault("OMP_NUM_THREADS", str(_share))
    os.environ.setdefault("TF_NUM_INTRAOP_THREADS", str(_share))
    # Collective and blocking ops wait on inter-op threads: one alone can stall them.
    os.environ.setdefault("TF_NUM_INTEROP_THREADS", str(max(2, _share)))


# The slow groups, marked here by the fixtures a test uses, so that test files need no marks of
# their own: `make test-quick` leaves them out. A test that trains or starts a process in its own
# body says so with its own mark.
MARK_BY_FIXTURE = {
    "spark": "spark",
    "fresh_python": "subprocess",
    # Module fixtures that train a model once for their module's tests.
    "trained": "training",
    "fitted": "training",
}
SLOW_MARKS = ("spark", "training", "subprocess")


def shares_a_module_fixture(item):
    """Whether the test uses a fixture built once for its module (or class)."""
    return any(
        definition.scope in ("module", "class")
        for definitions in item._fixtureinfo.name2fixturedefs.values()
        for definition in definitions
    )


@pytest.hookimpl(tryfirst=True)  # before `-m` deselects and before xdist reads the groups
def pytest_collection_modifyitems(config, items):
    for item in items:
        for fixture in MARK_BY_FIXTURE.keys() & set(item.fixturenames):
            item.add_marker(MARK_BY_FIXTURE[fixture])
        # A module's tests that share a trained model or a prepared table run in one worker,
        # which builds it once; the rest are spread test by test.
        if shares_a_module_fixture(item):
            item.add_marker(pytest.mark.xdist_group(item.nodeid.split("::")[0]))
    if hasattr(config, "workerinput"):
        # Each parallel worker takes the slow tests first, so no long one starts at the very end.
        items.sort(key=lambda item: not any(item.get_closest_marker(mark) for mark in SLOW_MARKS))


def run_python(code, *flags, env=None):
    """Run `code` in a fresh interpreter of this environment; return the completed process."""
    full_env = dict(os.environ)
    full_env["PYTHONPATH"] = os.pathsep.join([str(NATIVE_TEST_MODULES), str(REPO_ROOT)])
    for name, value in (env or {}).items():  # None removes a variable
        if value is None:
            full_env.pop(name, None)
        else:
            full_env[name] = value
    return subprocess.run(
        [sys.executable, *flags, "-c", textwrap.dedent(code)],
        capture_output=True,
        text=True,
        env=full_env,
        timeout=300,
    )


@pytest.fixture
def fresh_python():
    """Runs code in a new interpreter and fails the test with its output when it fails."""

    def run(code, *flags, env=None):
        done = run_python(code, *flags, env=env)
        assert done.returncode == 0, done.stdout + done.stderr
        return done.stdout

    return run


@pytest.fixture(scope="session")
def spark():
    """One local Spark session for the whole run, on loopback only, with the web UI off.

    The Python workers run this very interpreter, whose environment finds the built package.
    """
    os.environ["PYSPARK_PYTHON"] = sys.executable
    os.environ["PYSPARK_DRIVER_PYTHON"] = sys.executable
    os.environ.setdefault("SPARK_LOCAL_IP", "127.0.0.1")
    from pyspark.sql import SparkSession

    # Two task slots: barrier stages need both. Each parallel test worker has its own session, so
    # the JVM's heap and its view of the cores stay small.
    session = (
        SparkSession.builder.master("local[2]")
        .config("spark.driver.memory", "1g")
        .config("spark.driver.extraJavaOptions", "-XX:ActiveProcessorCount=2")
        .appName("quillmore3-tests")
        .config("spark.driver.host", "127.0.0.1")
        .config("spark.driver.bindAddress", "127.0.0.1")
        .config("spark.ui.enabled", "false")
        .config("spark.sql.shuffle.partitions", "4")
        .config("spark.sql.session.timeZone", "UTC")
        .config("spark.executorEnv.PYTHONPATH", str(REPO_ROOT))
        .getOrCreate()
    )
    session.sparkContext.setLogLevel("ERROR")
    yield session
    session.stop()
