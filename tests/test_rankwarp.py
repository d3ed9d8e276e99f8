import numpy as np
import pytest
import tensorflow as tf

from quillmore3.transformer import Rankwarp
from quillmore3.transformer.transformers.rankwarp import interp_1d_tf, round_and_cast

CLIP = 4.7534


def make(quantiles, inverse=False, dtype="float64", distribution="normal"):
    quantiles = np.asarray(quantiles, dtype=np.float64)
    return Rankwarp("c", inverse, quantiles, np.linspace(0, 1, len(quantiles)), dtype, distribution)


def encode(transformer, values, dtype=tf.float64):
    return transformer({"c": tf.constant(values, dtype)})["c"].numpy()


@pytest.mark.parametrize(
    "quantiles, distribution, values, expected",
    [
        ([0, 10, 20], "normal", [5, 15], [-0.6744898, 0.6744898]),
        ([0, 10, 20], "uniform", [5, 15], [0.25, 0.75]),
        ([0, 10, 20], "normal", [0, -3, 20, 25], [-CLIP, -CLIP, CLIP, CLIP]),
        ([0, 10, 20], "uniform", [0, -3, 20, 25], [0.0, 0.0, 1.0, 1.0]),
        ([0, 1, 1, 1, 2], "uniform", [1], [0.5]),
        ([0, 1, 1, 1, 2], "normal", [1], [0.0]),
        ([7, 7, 7], "uniform", [7], [1.0]),
        ([1e-7, 3e-7, 5e-7], "uniform", [1.5e-7, 4.5e-7], [0.125, 0.875]),  # span below 1e-6
        ([-1.7e308, 0, 1.7e308], "uniform", [-8.5e307, 1e308], [0.25, 0.7941176]),
    ],
)
def test_forward_scores(quantiles, distribution, values, expected):
    scores = encode(make(quantiles, distribution=distribution), values)
    assert scores.dtype == np.float32
    np.testing.assert_allclose(scores, expected, atol=3e-3)


@pytest.mark.parametrize(
    "quantiles, distribution, scores, dtype, expected",
    [
        ([0, 10, 20], "uniform", [0.5], "float64", [10.0]),
        ([0, 10, 20], "normal", [0.0, -5.0, 5.0, -30.0], "float64", [10.0, 0.0, 20.0, 0.0]),
        ([7, 7, 7], "normal", [-1.0, 0.0, 3.0], "float64", [7.0, 7.0, 7.0]),
        ([0, 16], "uniform", [0.15625, 0.21875], "int32", [2, 4]),  # 2.5 and 3.5: half to even
        ([0, 16], "uniform", [0.15625], "int64", [2]),
    ],
)
def test_inverse_values(quantiles, distribution, scores, dtype, expected):
    values = encode(make(quantiles, True, dtype, distribution), scores, tf.float32)
    assert values.dtype == np.dtype(dtype)
    np.testing.assert_allclose(values, expected, atol=1e-6)


def test_inverse_of_forward_is_within_quantile_resolution():
    rng = np.random.default_rng(0)
    column = rng.lognormal(3, 1, 5000)
    quantiles = np.quantile(column, np.linspace(0, 1, 100))
    forward, inverse = make(quantiles), make(quantiles, inverse=True)
    inner = column[(column > quantiles[1]) & (column < quantiles[-2])]
    back = encode(inverse, encode(forward, inner), tf.float32)
    steps = np.diff(quantiles)[np.searchsorted(quantiles, inner) - 1]
    assert np.all(np.abs(back - inner) <= 0.01 * steps + 1e-9)


def test_present_day_timestamps_round_trip_to_within_a_second():
    # Only the float32 score may round: a year of timestamps on 100 quantiles comes back within
    # a second away from the two end segments.
    rng = np.random.default_rng(0)
    seconds = 1.6e9 + rng.integers(0, 400 * 86400, 20000).astype(np.float64)
    quantiles = np.quantile(seconds, np.linspace(0, 1, 100))
    inner = seconds[(seconds > quantiles[1]) & (seconds < quantiles[-2])]
    back = encode(make(quantiles, inverse=True), encode(make(quantiles), inner), tf.float32)
    assert np.abs(back - inner).max() < 1.0


def test_double_column_keeps_float64_precision_through_interpolation():
    start = 1.7e9  # float32 holds values near it only to 128 seconds
    transformer = make([start, start + 256], distribution="uniform")
    np.testing.assert_allclose(encode(transformer, [start + 64, start + 192]), [0.25, 0.75], atol=1e-6)


def test_input_dtypes_are_converted_to_the_quantiles_dtype():
    assert make([0, 10, 20], dtype="float32").quantiles.dtype == tf.float32
    assert make([0, 10, 20], dtype="int32").quantiles.dtype == tf.float64
    np.testing.assert_allclose(encode(make([0, 10, 20], dtype="float32", distribution="uniform"), [5], tf.float64), [0.25])
    np.testing.assert_allclose(encode(make([0, 10, 20], dtype="int32", distribution="uniform"), [5], tf.int32), [0.25])


def test_call_returns_only_the_column_and_leaves_the_input():
    xs = {"c": tf.constant([1.0], tf.float64), "other": tf.constant([1])}
    out = make([0, 10, 20]).call(xs)
    assert list(out) == ["c"] and list(xs) == ["c", "other"]
    with pytest.raises(KeyError):
        make([0, 10, 20]).call({"other": tf.constant([1])})


@pytest.mark.parametrize("name", ["Normal", "gamma", ""])
def test_unknown_distribution_is_refused(name):
    with pytest.raises(NotImplementedError, match=f"^{name} not recognised. Only uniform and normal"):
        make([0, 1], distribution=name)


def test_single_quantile_cannot_build():
    with pytest.raises(Exception):
        make([3.0])


@pytest.mark.parametrize("inverse, values, expected", [(False, [3.0, 1.0], [CLIP, -CLIP]), (True, [-2.0, 4.0], [3.0, 3.0])])
def test_a_meta_with_one_quantile_encodes_as_a_constant_column(inverse, values, expected):
    from quillmore3.meta import Widerealprofile

    meta = Widerealprofile(name="c", observed_dtype="float64", quantiles=[3.0])
    transformer = Rankwarp.from_meta(meta, inverse)
    np.testing.assert_array_equal(transformer.quantiles.numpy(), [3.0, 3.0])
    np.testing.assert_allclose(encode(transformer, values, tf.float32 if inverse else tf.float64), expected, atol=3e-3)


def test_config_round_trip_in_either_direction():
    forward = make([0, 10, 20], distribution="uniform")
    config = forward.get_config()
    assert list(config)[-3:] == ["quantiles", "references", "output_distribution"]
    for inverse in (False, True):
        rebuilt = Rankwarp.from_dict(config, inverse)
        assert rebuilt.inverse is inverse and rebuilt.name == forward.name
        np.testing.assert_array_equal(rebuilt.quantiles.numpy(), [0, 10, 20])
    assert config["__class__"] == "Rankwarp"


def test_from_dict_checks_the_class():
    config = make([0, 1]).get_config()
    config["__class__"] = "Gapwarp"
    with pytest.raises(AssertionError, match="config for the Gapwarp class"):
        Rankwarp.from_dict(config, False)


@pytest.mark.parametrize(
    "x, xp, yp, expected",
    [
        ([-1.0, 0.0, 5.0, 10.0, 15.0], [0.0, 10.0], [0.0, 1.0], [0.0, 0.0, 0.5, 1.0, 1.5]),
        ([1.0, 1.5], [0.0, 1.0, 1.0, 2.0], [0.0, 0.2, 0.8, 1.0], [0.2, 0.9]),
        ([3.0], [2.0], [7.0], [7.0]),
        ([0.0, 1.7e308], [-1.7e308, 1.7e308], [0.0, 1.0], [0.5, 1.0]),  # spans past the double range
        ([0.25, 0.5, 1.0], [0.0, 1.0], [-1.7e308, 1.7e308], [-8.5e307, 0.0, 1.7e308]),
        ([2.0, 5.0], [0.0, 1.0, 1.0], [0.0, 0.2, 0.8], [0.8, 0.8]),  # above a repeated last position
    ],
)
def test_interp_1d(x, xp, yp, expected):
    result = interp_1d_tf(tf.constant(x, tf.float64), tf.constant(xp, tf.float64), tf.constant(yp, tf.float64))
    assert result.dtype == tf.float64
    np.testing.assert_allclose(result.numpy(), expected)


@pytest.mark.parametrize(
    "dtype, expected",
    [("int32", [1, 2, 2, 2, 4, -2]), (tf.int64, [1, 2, 2, 2, 4, -2]), ("float32", [1.1, 1.8, 2.2, 2.5, 3.5, -2.5])],
)
def test_round_and_cast(dtype, expected):
    result = round_and_cast(tf.constant([1.1, 1.8, 2.2, 2.5, 3.5, -2.5]), dtype)
    assert result.dtype == tf.as_dtype(dtype)
    np.testing.assert_allclose(result.numpy(), expected, rtol=1e-6)


@pytest.mark.parametrize(
    "values, dtype, expected",
    [
        ([2.0**63, 1e30, -1e30, np.nan], "int64", [2**63 - 1024, 2**63 - 1024, -2**63, 0]),
        ([2.0**31, -2.0**31 - 5, np.inf], "int32", [2**31 - 1, -2**31, 2**31 - 1]),
        ([300.0, -4.0], "uint8", [255, 0]),
    ],
)
def test_round_and_cast_saturates_instead_of_wrapping(values, dtype, expected):
    assert round_and_cast(tf.constant(values, tf.float64), dtype).numpy().tolist() == expected


# The decoded values of a column stay within the range its first and last quantile denote, in the
# column's own dtype: near the ends of int64 the doubles round past the integers' range, and an
# interpolation may round a hair past the last quantile.
@pytest.mark.parametrize(
    "quantiles, dtype, low, high",
    [
        ([2.0**63, 2.0**63], "int64", 2**63 - 1, 2**63 - 1),  # int64 max, read back as a double
        ([-2.0**63, -2.0**63], "int64", -2**63, -2**63),
        ([-2.0**63, 2.0**63], "int64", -2**63, 2**63 - 1),
        ([1234567890123456768.0] * 2, "int64", 1234567890123456768, 1234567890123456768),
        ([-2.0**31, 2.0**31 - 1], "int32", -2**31, 2**31 - 1),
        ([2.0**31 - 2, 2.0**31 - 1], "int32", 2**31 - 2, 2**31 - 1),
        ([0.1, 0.1 + 2**-55 * 3, 0.3], "float64", 0.1, 0.3),
        ([-1.7976931348623157e308, 1.7976931348623157e308], "float64", -1.7976931348623157e308,
         1.7976931348623157e308),
        ([1.0, 3.4028234663852886e38], "float32", 1.0, 3.4028234663852886e38),
        ([1.6e9 + 0.123456789, 1.6e9 + 0.123456791], "float64", 1.6e9 + 0.123456789, 1.6e9 + 0.123456791),
    ],
)
@pytest.mark.parametrize("distribution", ["normal", "uniform"])
def test_inverse_values_stay_within_the_quantiles_in_the_column_dtype(quantiles, dtype, low, high,
                                                                      distribution):
    scores = np.concatenate([np.linspace(-6, 6, 241), [np.nan]]) if distribution == "normal" \
        else np.concatenate([np.linspace(0, 1, 241), [np.nan]])
    values = encode(make(quantiles, True, dtype, distribution), scores, tf.float32)
    assert values.dtype == np.dtype(dtype)
    inside = values.tolist()
    assert not any(value != value for value in inside)  # no NaN
    assert min(inside) >= low and max(inside) <= high, (min(inside), max(inside))
