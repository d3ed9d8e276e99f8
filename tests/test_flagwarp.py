import numpy as np
import pytest
import tensorflow as tf

from quillmore3.transformer import Flagwarp


@pytest.mark.parametrize(
    "companion, values, codes, expected",
    [
        (None, [False, True], None, [[0, 1, 0], [0, 0, 1]]),
        ("f_missing", [False, True, True], [2, 2, 0], [[1, 0, 0], [1, 0, 0], [0, 0, 1]]),
        ("", [False], None, [[0, 1, 0]]),
        (None, [], None, np.zeros((0, 3))),
    ],
)
def test_forward(companion, values, codes, expected):
    xs = {"f": tf.constant(values, tf.bool), "other": tf.constant([1])}
    if codes is not None:
        xs[companion] = tf.constant(codes, tf.int32)
    out = Flagwarp("f", False, tf.bool, missing_value_col=companion).call(xs)
    assert out is xs and out["other"].numpy().tolist() == [1]
    assert out["f"].dtype == tf.float32
    np.testing.assert_array_equal(out["f"].numpy().reshape(-1, 3), expected)


@pytest.mark.parametrize("ids, expected", [([1, 2, 0], [False, True, True]), ([], [])])
def test_inverse(ids, expected):
    out = Flagwarp("f", True, tf.bool).call({"f": tf.constant(ids, tf.int32)})
    assert out["f"].dtype == tf.bool and out["f"].numpy().tolist() == expected


def test_config_round_trip():
    config = Flagwarp("f", False, tf.bool).get_config()
    assert config["missing_value_col"] is None and list(config)[-1] == "missing_value_col"
    rebuilt = Flagwarp.from_dict(config, True)
    assert rebuilt.inverse and rebuilt.missing_value_col is None and rebuilt.dtype == "bool"
