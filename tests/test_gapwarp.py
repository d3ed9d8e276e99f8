import numpy as np
import pytest
import tensorflow as tf
import tensorflow_probability as tfp

from quillmore3.transformer import Gapwarp


def make(inverse=False, dtype="float32", distribution=None):
    kwargs = {} if distribution is None else {"sampling_distribution": distribution}
    return Gapwarp(col="x", missing_value_col="x_missing_values", dtype=dtype, inverse=inverse, **kwargs)


@pytest.mark.parametrize(
    "codes",
    [[0, 0, 0], [1, 2, 1], [0, 1, 2, 0, 0]],
)
def test_forward_replaces_exactly_the_missing_rows(codes):
    scores = tf.constant(np.full(len(codes), 1000.0, np.float32))
    xs = {"x": scores, "x_missing_values": tf.constant(codes, tf.int32), "y": tf.constant([1])}
    out = make().call(xs, "ignored", extra=1)
    assert out is xs
    values = out["x"].numpy()
    missing = np.array(codes) > 0
    assert np.all(values[~missing] == 1000.0) and np.all(np.abs(values[missing]) < 100)
    assert out["x_missing_values"].numpy().tolist() == codes


def test_draws_take_the_dtype_of_the_score_not_of_the_column():
    out = make(dtype="int64").call({"x": tf.constant([0.5, 0.5]), "x_missing_values": tf.constant([1, 0])})
    assert out["x"].dtype == tf.float32


def test_inverse_hands_the_dictionary_on():
    xs = {"x": tf.constant([1.0]), "x_missing_values": tf.constant([3])}
    out = make(inverse=True).call(xs)
    assert out is xs and out["x"].numpy()[0] == 1.0


def test_distribution_defaults_and_sharing():
    assert make().sampling_distribution is make().sampling_distribution
    uniform = tfp.distributions.Uniform(low=0.0, high=1.0)
    transformer = make(distribution=uniform)
    rebuilt = Gapwarp.from_dict(transformer.get_config(), True)
    assert rebuilt.sampling_distribution is uniform and rebuilt.inverse
    values = transformer.call({"x": tf.constant([9.0] * 50), "x_missing_values": tf.ones(50, tf.int32)})["x"].numpy()
    assert np.all((values >= 0) & (values <= 1))


def test_names_and_config():
    transformer = make()
    assert transformer.columns == transformer.features == ["x", "x_missing_values"]
    assert transformer.name == "Gapwarp_x_x_missing_values"
    assert list(transformer.get_config())[-2:] == ["missing_value_col", "sampling_distribution"]


@pytest.mark.parametrize("field", ["col", "missing_value_col"])
def test_names_must_be_str(field):
    kwargs = {"col": "x", "missing_value_col": "m", "dtype": "float32", field: 3}
    with pytest.raises(TypeError, match=field):
        Gapwarp(**kwargs)


def test_from_meta_needs_a_companion_and_builds_in_the_column_dtype():
    from quillmore3.fieldkind import Fieldkind
    from quillmore3.meta import Gapprofile, Widewholeprofile

    with pytest.raises(AttributeError, match="^No valid missing value meta found for column n$"):
        Gapwarp.from_meta(Widewholeprofile(name="n", observed_dtype=Fieldkind.LONG, quantiles=[0.0, 1.0]), False)
    companion = Gapprofile(name="n_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.1)
    meta = Widewholeprofile(name="n", observed_dtype=Fieldkind.LONG, quantiles=[0.0, 1.0], gapprofile=companion)
    transformer = Gapwarp.from_meta(meta, True)
    assert (transformer.dtype, transformer.missing_value_col, transformer.inverse) == ("int64", "n_missing_values", True)
    assert transformer.sampling_distribution is not make().sampling_distribution
