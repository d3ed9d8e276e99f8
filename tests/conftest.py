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

    session = (
        SparkSession.builder.master("local[2]")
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
