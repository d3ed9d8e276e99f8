import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from quillmore3.fieldkind import Fieldkind
from quillmore3.meta import Gapprofile, Labelprofile, Profileset
from quillmore3.model.genset import Genset
from quillmore3.model.models import Drawgen
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed


@pytest.fixture(scope="module")
def profileset():
    """city: shares 0.5, 0.3, 0.2 among present rows, 10% missing; twin: the same shares, no
    missing cell; flag: a boolean column."""
    city = ["Oslo"] * 45 + ["Lima"] * 27 + ["Rome"] * 18 + [None] * 10
    twin = ["Oslo"] * 50 + ["Lima"] * 30 + ["Rome"] * 20
    frame = pd.DataFrame({"city": city, "twin": twin, "flag": [True, False] * 50})
    return Profileset.from_tablefeed(Framefeed(frame))


def sub(profileset, *names):
    return Profileset(metas=[profileset[name] for name in names], num_rows=profileset.num_rows)


def fitted(profileset, column, **kwargs):
    return Drawgen(sub(profileset, column), **kwargs).fit(None, epochs=1, steps_per_epoch=1)


def labels(name, frequencies, gapprofile=None):
    meta = Labelprofile(name=name, observed_dtype=Fieldkind.STRING, categories=[f"c{i}" for i in range(len(frequencies))],
                        frequencies=frequencies, gapprofile=gapprofile)
    return Profileset(metas=[meta], num_rows=10)


def test_fit_takes_the_shares_from_the_meta(profileset):
    model = Drawgen(sub(profileset, "city"))
    assert model.tf_frequencies is None and model.tf_missing_value_frequencies is None
    assert model.fit(None, epochs=1, steps_per_epoch=1) is model
    np.testing.assert_allclose(model.tf_frequencies.numpy(), [[0.5, 0.3, 0.2]])
    np.testing.assert_allclose(model.tf_missing_value_frequencies.numpy(), [[0.9, 0.1]])
    assert model.tf_frequencies.dtype == tf.float32
    plain = fitted(profileset, "twin")
    assert plain.tf_missing_value_frequencies is None and list(plain.sample(3)) == ["twin"]
    two_kinds = Gapprofile(name="city_missing_values", missing_value_indices=[1, 2], frequencies=[0.75, 0.25],
                           proportion_missing=0.1)
    model = Drawgen(labels("city", [0.5, 0.5], two_kinds)).fit(None, epochs=1, steps_per_epoch=1)
    np.testing.assert_allclose(model.tf_missing_value_frequencies.numpy(), [[0.9, 0.075, 0.025]])
    assert model.sample(200, seed=1)["city_missing_values"].numpy().max() <= 3


def test_fit_spark_fits_without_touching_the_data(profileset):
    model = Drawgen(sub(profileset, "city"))
    feed = Framefeed(pd.DataFrame({"other": [1, 2]}))
    assert model.fit_spark(feed, None, None, 8, 1, 1, 2, callbacks=[], verbose=1) is model
    assert model.tf_frequencies is not None


@pytest.mark.parametrize("seed", [7, 0, -1, 2**63 - 1, -(2**63), 2**64, 2**64 + 1, -(2**200)])
def test_one_seed_repeats_the_draw(profileset, seed):
    model = fitted(profileset, "city")
    first, again = model.sample(50, seed=seed), model.sample(50, seed)
    assert list(first) == ["city", "city_missing_values"]
    for name, ids in first.items():
        assert ids.dtype == tf.int32 and ids.shape == (50,)
        np.testing.assert_array_equal(ids.numpy(), again[name].numpy())
    assert set(first["city"].numpy()) <= {1, 2, 3} and set(first["city_missing_values"].numpy()) <= {1, 2}


def test_neighbouring_large_seeds_draw_differently(profileset):
    model = fitted(profileset, "twin")
    draws = [model.sample(200, seed)["twin"].numpy() for seed in (1, 2**64, 2**64 + 1, 2**65)]
    assert all(not np.array_equal(a, b) for i, a in enumerate(draws) for b in draws[i + 1:])


def test_without_a_seed_the_draws_differ(profileset):
    model = fitted(profileset, "twin")
    assert not np.array_equal(model.sample(500)["twin"].numpy(), model.sample(500)["twin"].numpy())


def test_missing_cells_fall_independently_of_the_category(profileset):
    sampled = fitted(profileset, "city").sample(40_000, seed=11)
    ids, present = sampled["city"].numpy(), sampled["city_missing_values"].numpy() == 1
    assert abs(1 - present.mean() - 0.1) < 0.01
    shares = np.bincount(ids[present], minlength=4)[1:] / present.sum()
    np.testing.assert_allclose(shares, [0.5, 0.3, 0.2], atol=0.015)
    for category in (1, 2, 3):
        assert abs(1 - present[ids == category].mean() - 0.1) < 0.015


def test_columns_sampled_with_one_seed_draw_from_their_own_streams(profileset):
    genset = Genset(models=[fitted(profileset, "city"), fitted(profileset, "twin")])
    sampled = genset.sample(20_000, 5)
    agreement = (sampled["city"].numpy() == sampled["twin"].numpy()).mean()
    assert abs(agreement - (0.5**2 + 0.3**2 + 0.2**2)) < 0.02
    again = genset.sample(20_000, 5)
    assert all(np.array_equal(again[name].numpy(), ids.numpy()) for name, ids in sampled.items())


def test_a_category_of_share_zero_is_never_drawn():
    model = Drawgen(labels("x", [0.5, 0.0, 0.5])).fit(None, epochs=1, steps_per_epoch=1)
    for seed in (None, 3):
        assert 2 not in set(model.sample(2000, seed)["x"].numpy())


def test_sampling_before_fitting_names_the_model(profileset):
    message = "^Drawgen 'mine' has not been fitted. Please call `fit` or `fit_spark` before calling sample.$"
    model = Drawgen(sub(profileset, "city"), name="mine")
    with pytest.raises(ValueError, match=message):
        model.sample(3)
    with pytest.raises(ValueError, match=message):
        Drawgen.from_config(model.get_config()).sample(3, seed=1)
    with pytest.raises(ValueError, match="^Drawgen 'Drawgen' has not been fitted"):
        fitted(profileset, "twin")._sample_categories_or_missing(3, missing_values=True)


@pytest.mark.parametrize(
    "columns, message",
    [
        (("city", "twin"), "^Drawgen can only be used with a single Labelprofile. Received 2 metas.$"),
        (("flag",), "^Drawgen can only be used with categorical meta. Received meta 'flag' which is a Flagprofile$"),
    ],
)
def test_construction_checks(profileset, columns, message):
    with pytest.raises(ValueError, match=message):
        Drawgen(sub(profileset, *columns))


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda p: Drawgen(p, name=1), "name"),
        (lambda p: Drawgen(p).fit(None, 1, 1).sample(2.0), "num_rows"),
        (lambda p: Drawgen(p).fit(None, 1, 1).sample(2, seed=1.0), "seed"),
        (lambda p: Drawgen(p).fit(None, 1, 1).sample(2, seed=True), "seed"),
    ],
)
def test_argument_types(profileset, call, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        call(sub(profileset, "city"))


def test_configuration_round_trip_keeps_the_name(profileset):
    model = fitted(profileset, "city", name="city_model")
    config = model.get_config()
    assert list(config) == ["name", "__class__", "profileset"] and config["name"] == "city_model"
    rebuilt = Drawgen.from_config(config)
    assert rebuilt.name == "city_model" and rebuilt.tf_frequencies is None
    assert rebuilt.get_config() == config
    with pytest.raises(KeyError, match="name"):
        Drawgen.from_config({k: v for k, v in config.items() if k != "name"})
    with pytest.raises(AssertionError):
        Drawgen.from_config(dict(config, __class__="Tallygen"))
