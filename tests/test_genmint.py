import numpy as np
import pandas as pd
import pytest

from quillmore3.fieldkind import Fieldkind
from quillmore3.meta import Fixedprofile, Gapprofile, Profileset, Wholeprofile
from quillmore3.model import Model
from quillmore3.model.genmint import Genmint
from quillmore3.model.genrule import verify_and_extract_models
from quillmore3.model.genset import Genset
from quillmore3.model.models import Drawgen, Latentgen, Tallygen
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed
from quillmore3.transformer.warpset import Warpset


class Own(Model):
    """A default model type of the caller's own: keeps the keywords it was built with."""

    def __init__(self, profileset, **kwargs):
        super().__init__(profileset=profileset)
        self.kwargs = kwargs


class Unbuildable(Model):
    def __init__(self, profileset, **kwargs):
        raise AssertionError("no default model should be built")


def frame(num_rows=40):
    rng = np.random.default_rng(0)
    return pd.DataFrame({
        "u": rng.choice(["red", "green", "blue"], num_rows, p=[0.5, 0.3, 0.2]),
        "v": rng.normal(10.0, 2.0, num_rows),
        "w": rng.choice(["a", "b"], num_rows),
        "row": np.arange(num_rows, dtype=np.int32),
    })


@pytest.fixture(scope="module")
def profileset():
    return Profileset.from_tablefeed(Framefeed(frame()))


def summary(models):
    return [(type(m).__name__, m.cols, m.profileset.num_rows) for m in models]


@pytest.mark.parametrize("genrules", [None, {}])
@pytest.mark.parametrize("default_model_kwargs", [None, {}])
def test_without_overrides_one_default_model_covers_every_column(profileset, genrules, default_model_kwargs):
    models = Genmint.from_profileset(profileset, genrules, Own, default_model_kwargs)
    assert summary(models) == [("Own", ["u", "v", "w", "row"], 40)] and models[0].kwargs == {}


@pytest.mark.parametrize(
    "genrules, expected",
    [
        ({"w": {"model_type": Drawgen}}, [("Drawgen", ["w"], 40), ("Own", ["u", "v", "row"], 40)]),
        ({("w", "u"): {"model_type": Own, "model_kwargs": None}}, [("Own", ["w", "u"], 40), ("Own", ["v", "row"], 40)]),
        ({"row": {"model_type": Tallygen, "model_kwargs": {"start": 0}}, "u": {"model_type": Drawgen}},
         [("Tallygen", ["row"], 40), ("Drawgen", ["u"], 40), ("Own", ["v", "w"], 40)]),
    ],
)
def test_override_models_come_first_then_the_default_over_the_rest(profileset, genrules, expected):
    models = Genmint.from_profileset(profileset=profileset, genrules=genrules, default_model_type=Own,
                                     default_model_kwargs={"seen": 1})
    assert summary(models) == expected
    assert [m.kwargs for m in models if type(m) is Own][-1] == {"seen": 1}
    assert all(meta is profileset[meta.name] for m in models for meta in m.profileset.metas)


def test_override_keywords_reach_the_model(profileset):
    own, row = Genmint.get_override_models(
        {("v",): {"model_type": Own, "model_kwargs": {"depth": 2}}, "row": {"model_type": Tallygen,
                                                                            "model_kwargs": {"start": 5, "step": 2}}},
        {meta.name: meta for meta in profileset.metas}, 7)
    assert own.kwargs == {"depth": 2} and own.profileset.num_rows == 7
    assert row.sample(3)["row"].numpy().tolist() == [5, 7, 9]


def test_overrides_naming_every_column_build_no_default_model(profileset):
    genrules = {("u", "v"): {"model_type": Own}, "w": {"model_type": "Drawgen"}, "row": {"model_type": "Tallygen"}}
    verify_and_extract_models(genrules)
    genset = Genmint.build_genset(profileset, genrules, Unbuildable, {"engine": object()})
    assert type(genset) is Genset and list(genset) == [("u", "v"), ("w",), ("row",)]


@pytest.mark.parametrize(
    "genrules, error, message",
    [
        ({"nobody": {"model_type": Own}}, KeyError, "nobody"),
        ({"w": {"model_type": Own}, ("u", "w"): {"model_type": Own}}, KeyError, "w"),
        ({("u", "u"): {"model_type": Own}}, ValueError, "same name"),
        ({"w": {"model_type": "Drawgen"}}, TypeError, "not callable"),
        ({"w": {"model_type": Drawgen, "model_kwargs": {"profileset": None}}}, TypeError,
         "^Drawgen\\(\\) got multiple values for keyword argument 'profileset'$"),
        ({"v": {"model_type": Drawgen}}, ValueError, "categorical meta"),
    ],
)
def test_bad_overrides_end_the_call(profileset, genrules, error, message):
    with pytest.raises(error, match=message):
        Genmint.build_genset(profileset, genrules, Own)


@pytest.mark.parametrize(
    "genrules, message",
    [
        ({("row",): {"model_type": Tallygen}}, r"Tallygen numbers one column.*tuple key \('row',\)"),
        ({("row", "u"): {"model_type": Tallygen}}, r"Tallygen numbers one column.*tuple key \('row', 'u'\)"),
        ({"n": {"model_type": Tallygen}}, "^Column 'n' has missing cells, which Tallygen cannot give back"),
    ],
)
def test_the_counting_model_is_refused_where_its_values_could_not_be_decoded(profileset, genrules, message):
    gaps = Gapprofile(name="n_missing_values", missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.25)
    with_gaps = Wholeprofile(name="n", observed_dtype=Fieldkind.INTEGER, quantiles=[0.0, 9.0], gapprofile=gaps)
    table = Profileset(metas=[*profileset.metas, with_gaps], num_rows=40)
    with pytest.raises(ValueError, match=message):
        Genmint.build_genset(table, genrules, Unbuildable)


@pytest.mark.parametrize(
    "call, argument",
    [
        (lambda p: Genmint.from_profileset(p, None, Own, []), "default_model_kwargs"),
        (lambda p: Genmint.get_default_model(Own, None, {}, 1), "default_model_kwargs"),
        (lambda p: Genmint.get_default_model(Own, {}, list(p.metas), 1), "metas_dict"),
        (lambda p: Genmint.get_default_model(Own, {}, {}, 1.0), "num_rows"),
        (lambda p: Genmint.get_override_models({}, {}, None), "num_rows"),
    ],
)
def test_argument_types(profileset, call, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        call(profileset)


def test_the_default_model_type_is_the_deep_model():
    import inspect

    defaults = {name: p.default for name, p in inspect.signature(Genmint.build_genset).parameters.items()}
    assert defaults == {"profileset": inspect.Parameter.empty, "genrules": None, "default_model_type": Latentgen,
                        "default_model_kwargs": None}
    assert Genmint.get_default_model(Latentgen, {}, {}, 3) == []


@pytest.mark.parametrize(
    "columns, genrules, keys",
    [
        (["k", "c", "s"], {"c": {"model_type": Drawgen}}, [("c",), ("k", "s")]),
        (["k", "s"], None, [("k", "s")]),
    ],
)
@pytest.mark.training
def test_a_deep_model_over_constant_columns_fits_and_samples(columns, genrules, keys):
    """Constant columns give the deep model no output head; it still fits and samples, so they
    decode also where no other model samples a row."""
    table = pd.DataFrame({"k": [2.5] * 8, "c": list("abcdabcd"), "s": ["z"] * 8})[columns]
    tablefeed = Framefeed(table)
    profileset = Profileset.from_tablefeed(tablefeed, meta_overrides={"k": Fixedprofile})
    genset = Genmint.build_genset(profileset, genrules)
    assert list(genset) == keys
    forward, inverse = (Warpset.from_profileset(profileset, inverse) for inverse in (False, True))
    data = tablefeed.get_tf_dataset(profileset=profileset).repeat().batch(4, drop_remainder=True).map(forward)
    genset.fit(data, epochs=1, steps_per_epoch=1, callbacks=[])
    decoded = tablefeed.from_tensors(inverse(genset.sample(4, seed=1)), profileset=profileset)
    assert list(decoded.columns) == columns
    assert decoded["k"].tolist() == [2.5] * 4 and decoded["s"].tolist() == ["z"] * 4
    assert set(decoded.get("c", [])) <= {"a", "b", "c", "d"}


@pytest.mark.training
def test_deep_frequency_and_counting_models_fit_one_stream_and_decode_into_a_frame():
    from quillmore3.layer.engines import Latentcore

    table = frame(96)
    table.loc[::7, "v"] = np.nan
    genrules = {"w": {"model_type": "Drawgen"}, "row": {"model_type": "Tallygen", "model_kwargs": {"start": 100}}}
    verify_and_extract_models(genrules)
    tablefeed = Framefeed(table)
    profileset = Profileset.from_tablefeed(tablefeed)
    forward = Warpset.from_profileset(profileset, genrules=genrules)
    inverse = Warpset.from_profileset(profileset, inverse=True, genrules=genrules)
    genset = Genmint.build_genset(profileset=profileset, genrules=genrules, default_model_type=Latentgen,
                                  default_model_kwargs={"engine": Latentcore()})
    assert [type(m) for m in genset.models] == [Drawgen, Tallygen, Latentgen]
    assert list(genset) == [("w",), ("row",), ("u", "v")]
    data = (tablefeed.get_tf_dataset(profileset=profileset).repeat().batch(16, drop_remainder=True)
            .map(forward).prefetch(2))
    assert genset.fit(data, epochs=2, steps_per_epoch=3, callbacks=[]) is genset
    sampled = genset.sample(50, seed=4)
    assert {"u", "v", "v_missing_values", "w", "row"} <= set(sampled)
    decoded = tablefeed.from_tensors(inverse(sampled), profileset=profileset)
    assert list(decoded.columns) == list(table.columns) and len(decoded) == 50
    assert decoded["row"].tolist() == list(range(100, 150))
    assert set(decoded["w"]) <= {"a", "b"} and set(decoded["u"]) <= {"red", "green", "blue"}
    assert decoded["v"].dtype == np.float64
