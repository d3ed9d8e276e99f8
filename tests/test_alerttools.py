"""The warnings set-up acts on the whole process, so every case runs in a fresh interpreter."""
import pytest

PROBE = """
import os, sys, warnings
warnings.filterwarnings("error", message="user rule", module="tensorflow")
from quillmore3.utils.alerttools import apply_third_party_warnings_env_var
apply_third_party_warnings_env_var()
apply_third_party_warnings_env_var()
import logging, tensorflow as tf, absl.logging
print("level", os.environ.get("TF_CPP_MIN_LOG_LEVEL"))
print("tf", logging.getLevelName(tf.get_logger().level))
print("absl", absl.logging.get_verbosity() == absl.logging.ERROR)
filters = [(f[0], f[2], getattr(f[3], "pattern", f[3])) for f in warnings.filters]
print("future_first", filters[0] == ("ignore", FutureWarning, None))
print("copies", filters.count(("ignore", Warning, "tensorflow")), filters.count(("ignore", Warning, "keras")))
user, ignore = ("error", Warning, "tensorflow"), ("ignore", Warning, "tensorflow")
print("user_first", ignore not in filters or filters.index(user) < filters.index(ignore))
"""


def run_probe(fresh_python, value):
    env = {"QUILLMORE_THIRD_PARTY_WARNINGS": value, "TF_CPP_MIN_LOG_LEVEL": None}
    return dict(line.split(" ", 1) for line in fresh_python(PROBE, env=env).splitlines())


@pytest.mark.parametrize("value", [None, "off", "", "1", " on"])
def test_quietens_unless_on(fresh_python, value):
    state = run_probe(fresh_python, value)
    assert state == {
        "level": "3", "tf": "ERROR", "absl": "True",
        "future_first": "True", "copies": "1 1", "user_first": "True",
    }


@pytest.mark.parametrize("value", ["on", "ON", "On"])
def test_leaves_everything_alone_when_on(fresh_python, value):
    state = run_probe(fresh_python, value)
    assert (state["level"], state["future_first"], state["copies"]) == ("None", "False", "0 0")
