import pytest
import tensorflow as tf

from quillmore3.fieldkind import Fieldkind
from quillmore3.meta import (
    Clockprofile,
    Fixedprofile,
    Flagprofile,
    Gapprofile,
    Labelprofile,
    Meta,
    Narrowrealprofile,
    Widerealprofile,
    Widewholeprofile,
    Wholeprofile,
)
from quillmore3.transformer import Clockwarp, Fixedwarp, Flagwarp, Gapwarp, Labelwarp, Rankwarp
from quillmore3.transformer.warpmint import Warpmint


def gap(name="c_missing_values"):
    return Gapprofile(name=name, missing_value_indices=[1], frequencies=[1.0], proportion_missing=0.5)


def labels(name, categories, dtype=Fieldkind.INTEGER, gapprofile=None):
    return Labelprofile(name=name, observed_dtype=dtype, categories=categories,
                        frequencies=[1 / len(categories)] * len(categories), gapprofile=gapprofile)


def clock(gapprofile=None, fixed=()):
    parts = {"hour": [0, 12], "dow": [0, 3], "day": [1, 2], "month": [1, 5], "year": [2020, 2021]}
    metas = {
        kind: Fixedprofile(name=f"c_{kind}", observed_dtype=Fieldkind.INTEGER, categories=values[:1])
        if kind in fixed else labels(f"c_{kind}", values)
        for kind, values in parts.items()
    }
    return Clockprofile(name="c", observed_dtype=Fieldkind.DATETIME, gapprofile=gapprofile,
                        unix_meta=Widerealprofile(name="c", observed_dtype=Fieldkind.DOUBLE, quantiles=[0.0, 1e9]),
                        **{f"{kind}_meta": meta for kind, meta in metas.items()})


CONTINUOUS = [
    (Narrowrealprofile, Fieldkind.FLOAT, "float32"),
    (Widerealprofile, Fieldkind.DOUBLE, "float64"),
    (Wholeprofile, Fieldkind.INTEGER, "int32"),
    (Widewholeprofile, Fieldkind.LONG, "int64"),
]


@pytest.mark.parametrize("meta_class, fieldkind, dtype", CONTINUOUS)
@pytest.mark.parametrize("inverse", [False, True])
def test_continuous_columns(meta_class, fieldkind, dtype, inverse):
    plain = meta_class(name="c", observed_dtype=fieldkind, quantiles=[0.0, 1.0, 2.0])
    [rank] = Warpmint("uniform").get_transformer(plain, inverse)
    assert type(rank) is Rankwarp and rank.dtype == dtype and rank.inverse is inverse
    assert rank._output_distribution == "uniform"

    missing = meta_class(name="c", observed_dtype=fieldkind, quantiles=[0.0, 1.0, 2.0], gapprofile=gap())
    rank, fill = Warpmint("normal").get_transformer(missing, inverse)
    assert type(fill) is Gapwarp and fill.sampling_distribution is rank.distribution
    assert fill.columns == ["c", "c_missing_values"]


@pytest.mark.parametrize(
    "meta, transformer_class",
    [
        (clock(gapprofile=gap()), Clockwarp),
        (Flagprofile(name="c", observed_dtype=Fieldkind.BOOLEAN, categories=[False, True], frequencies=[0.5, 0.5],
                     gapprofile=gap()), Flagwarp),
        (labels("c", ["a", "b"], Fieldkind.STRING, gap()), Labelwarp),
        (gap(), Labelwarp),
        (Fixedprofile(name="c", observed_dtype=Fieldkind.STRING, categories=["a"], gapprofile=gap()), Fixedwarp),
    ],
)
def test_one_transformer_per_other_meta(meta, transformer_class):
    for inverse in (False, True):
        [transformer] = Warpmint("uniform").get_transformer(meta, inverse)
        assert type(transformer) is transformer_class and transformer.inverse is inverse


def test_companion_categories_are_the_present_code_then_the_missing_codes():
    [companion] = Warpmint("normal").get_transformer(gap(), False)
    assert companion.categories == [0, 1] and companion.dtype == "bool"


def test_datetime_features_skip_constant_parts_and_ignore_the_distribution():
    [forward] = Warpmint("uniform").get_transformer(clock(fixed=("dow",)), False)
    assert forward.features == ["c", "c_hour", "c_day", "c_month", "c_year"]
    assert [type(t) for t in forward.sub_transformers] == [Rankwarp] + [Labelwarp] * 4
    assert forward.sub_transformers[0]._output_distribution == "normal"
    [all_fixed] = Warpmint("normal").get_transformer(clock(fixed=("hour", "dow", "day", "month", "year")), False)
    assert all_fixed.features == ["c"] and all_fixed.get_config()["exogenous_features"] == {}


def test_datetime_with_missing_cells_encodes_its_calendar():
    # The parts of a frame with missing timestamps come out as whole floating-point numbers.
    meta = clock(gapprofile=gap())
    meta.hour_meta = labels("c_hour", [0.0, 12.0], Fieldkind.DOUBLE, gap())
    [forward] = Warpmint("normal").get_transformer(meta, False)
    out = forward({"c": tf.constant([43200.0, 0.0], tf.float64), "c_missing_values": tf.constant([0, 1])})
    assert out["c_hour"].numpy().tolist() == [[0, 0, 1], [1, 0, 0]]


def test_unknown_meta_class():
    class Other(Meta):
        @classmethod
        def from_dict(cls, d):
            return cls(**d)

    with pytest.raises(NotImplementedError, match="^Unrecognized meta type Other$"):
        Warpmint("normal").get_transformer(Other(name="c", observed_dtype=Fieldkind.STRING, nature="categorical"), False)


def test_distribution_fails_only_on_continuous_columns():
    assert Warpmint("gamma").get_transformer(gap(), False)
    with pytest.raises(NotImplementedError, match="gamma not recognised"):
        Warpmint("gamma").get_transformer(Widerealprofile(name="c", observed_dtype=Fieldkind.DOUBLE,
                                                          quantiles=[0.0, 1.0]), False)
    with pytest.raises(TypeError, match="quantile_distribution"):
        Warpmint(b"normal")
