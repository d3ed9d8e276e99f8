"""The column metas: validated fields, whole-record checks, configurations and nesting."""
import pydantic
import pytest

from quillmore3 import Fieldkind, Nature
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

QUANTILE_METAS = [Widewholeprofile, Narrowrealprofile, Wholeprofile, Widerealprofile]


def companion(**changes):
    fields = dict(
        name="age_missing_values",
        missing_value_indices=[1],
        frequencies=[1.0],
        proportion_missing=0.25,
    )
    fields.update(changes)
    return Gapprofile(**fields)


def part(name, categories):
    if len(categories) == 1:
        return Fixedprofile(name=name, observed_dtype="int64", categories=categories)
    share = 1.0 / len(categories)
    return Labelprofile(
        name=name,
        observed_dtype="int64",
        categories=categories,
        frequencies=[share] * (len(categories) - 1) + [1.0 - share * (len(categories) - 1)],
    )


def clock_fields(**changes):
    fields = dict(
        name="when",
        observed_dtype=Fieldkind.DATETIME,
        unix_meta=Widerealprofile(name="when", observed_dtype="float64", quantiles=[0.0, 86400.0]),
        hour_meta=part("when_hour", [0, 23]),
        dow_meta=part("when_dow", [0, 6]),
        day_meta=part("when_day", [1, 31]),
        month_meta=part("when_month", [1, 12]),
        year_meta=part("when_year", [1970]),
    )
    fields.update(changes)
    return fields


def every_meta(gapprofile=None):
    return [
        *(
            cls(name="x", observed_dtype="float64", quantiles=[2, 1.5, 1.5], gapprofile=gapprofile)
            for cls in QUANTILE_METAS
        ),
        Labelprofile(
            name="x",
            observed_dtype="string",
            categories=["b", "a", "c"],
            frequencies=[0.5, 0.25, 0.25],
            gapprofile=gapprofile,
        ),
        Flagprofile(
            name="x",
            observed_dtype="bool",
            categories=[True, False],
            frequencies=[0.9, 0.1],
            gapprofile=gapprofile,
        ),
        Fixedprofile(name="x", observed_dtype="int32", categories=[7], gapprofile=gapprofile),
        Clockprofile(**clock_fields(gapprofile=gapprofile)),
        companion(),
    ]


def validation_messages(excinfo):
    return [error["msg"] for error in excinfo.value.errors()]


def test_meta_is_an_abstract_pydantic_model():
    assert issubclass(Meta, pydantic.BaseModel)
    with pytest.raises(TypeError):
        Meta(name="x", observed_dtype="bool", nature=Nature.CATEGORICAL)
    with pytest.raises(NotImplementedError):
        Meta.from_dict({"__class__": "Meta"})


@pytest.mark.parametrize("gapprofile", [None, companion()], ids=["plain", "with-companion"])
@pytest.mark.parametrize("index", range(9))
def test_configuration_round_trip(index, gapprofile):
    meta = every_meta(gapprofile)[index]
    config = meta.get_config()
    assert "nature" not in config
    assert list(config)[:4] == ["__class__", "name", "observed_dtype", "gapprofile"]
    assert config["__class__"] == type(meta).__name__
    assert isinstance(config["observed_dtype"], Fieldkind)
    rebuilt = type(meta).from_dict(config)
    assert type(rebuilt) is type(meta)
    assert rebuilt == meta
    assert config == meta.get_config()  # reading leaves the dictionary alone


@pytest.mark.parametrize(
    "meta, keys",
    [
        (every_meta()[2], ["quantiles"]),
        (every_meta()[4], ["categories", "frequencies"]),
        (every_meta()[5], ["categories", "frequencies"]),
        (every_meta()[6], ["categories"]),
        (every_meta()[8], ["missing_value_indices", "frequencies", "proportion_missing"]),
        (
            every_meta()[7],
            ["unix_meta", "hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta"],
        ),
    ],
    ids=lambda v: type(v).__name__ if isinstance(v, Meta) else "",
)
def test_configuration_keys_in_order(meta, keys):
    assert list(meta.get_config()) == ["__class__", "name", "observed_dtype", "gapprofile", *keys]


def test_quantile_meta_fields():
    meta = Wholeprofile(name="n", observed_dtype="int32", quantiles=[3, 1, 1], unknown=5)
    assert meta.quantiles == [3.0, 1.0, 1.0] and all(type(q) is float for q in meta.quantiles)
    assert meta.nature is Nature.CONTINUOUS and meta.gapprofile is None
    assert not hasattr(meta, "unknown")
    assert Widerealprofile(name="n", observed_dtype=Fieldkind.INTEGER, quantiles=[1]).get_config()[
        "observed_dtype"
    ] is Fieldkind.INTEGER


@pytest.mark.parametrize(
    "cls, fields, field",
    [
        (Wholeprofile, dict(name="n", observed_dtype="int32", quantiles=[]), "quantiles"),
        (Wholeprofile, dict(name="", observed_dtype="int32", quantiles=[1]), "name"),
        (Wholeprofile, dict(name="n", observed_dtype="int16", quantiles=[1]), "observed_dtype"),
        (Wholeprofile, dict(name="n", observed_dtype="int32", quantiles=["x"]), "quantiles"),
        (
            Wholeprofile,
            dict(name="n", observed_dtype="int32", quantiles=[1], nature=Nature.CATEGORICAL),
            "nature",
        ),
        (
            Labelprofile,
            dict(name="c", observed_dtype="string", categories=["a"], frequencies=[0.5, 0.5]),
            "categories",
        ),
        (
            Flagprofile,
            dict(name="c", observed_dtype="bool", categories=[1, 2, 3], frequencies=[0.5, 0.5]),
            "categories",
        ),
        (Fixedprofile, dict(name="c", observed_dtype="string", categories=[]), "categories"),
        (
            Fixedprofile,
            dict(name="c", observed_dtype="string", categories=["a", "b"]),
            "categories",
        ),
        (
            Labelprofile,
            dict(
                name="c",
                observed_dtype="string",
                categories=["a", "b"],
                frequencies=[0.5, 0.5],
                gapprofile={"name": "x"},
            ),
            "gapprofile",
        ),
    ],
)
def test_field_constraints(cls, fields, field):
    with pytest.raises(pydantic.ValidationError) as excinfo:
        cls(**fields)
    assert {error["loc"][0] for error in excinfo.value.errors()} == {field}


SUM_MESSAGE = "frequencies used to create Labelprofile 'c' do not sum to 1"
HOUR_MESSAGE = (
    "Categories used to create hour_meta of datetime meta not within allowed range of 0-23: "
)


@pytest.mark.parametrize(
    "categories, frequencies, message",
    [
        (["a", "b"], [0.5, 0.49999995], None),
        (["a", "b"], [1.5, -0.5], None),
        (["a", "b"], [0.5, 0.4999998], SUM_MESSAGE),
        (["a", "b"], [0.5, 0.5000002], SUM_MESSAGE),
        (["a", "b"], [float("nan"), 1.0], SUM_MESSAGE),
        (
            ["a", "b", "c"],
            [0.5, 0.5],
            "len of frequencies and categories used to create Labelprofile 'c' are not equal",
        ),
        (["a", "b", "c"], [0.5, 0.6], SUM_MESSAGE),
    ],
)
def test_labelprofile_record_checks(categories, frequencies, message):
    fields = dict(name="c", observed_dtype="string", categories=categories, frequencies=frequencies)
    if message is None:
        assert Labelprofile(**fields).num_categories == len(categories)
        return
    with pytest.raises(pydantic.ValidationError) as excinfo:
        Labelprofile(**fields)
    assert validation_messages(excinfo) == [message]


def test_categorical_values_kept_as_given():
    meta = Labelprofile(
        name="c", observed_dtype="int64", categories=[3, "3", 3], frequencies=[1, 0, 0]
    )
    assert meta.categories == [3, "3", 3] and meta.num_categories == 3
    assert meta.frequencies == [1.0, 0.0, 0.0]
    with pytest.raises(pydantic.ValidationError) as excinfo:
        Flagprofile(name="f", observed_dtype="bool", categories=[True, False], frequencies=[1, 1])
    assert validation_messages(excinfo) == [
        "frequencies used to create Flagprofile 'f' do not sum to 1"
    ]
    fixed = Fixedprofile(name="k", observed_dtype="string", categories=["only"], frequencies=[1.0])
    assert "frequencies" not in fixed.get_config()


@pytest.mark.parametrize(
    "changes, messages",
    [
        (dict(missing_value_indices=[1, 1]), ["Missing value indices must be unique."]),
        (dict(frequencies=[0.5, 0.4], missing_value_indices=[1, 2]),
         ["The frequencies must sum to one, got 0.9."]),
        (dict(frequencies=[0.7, 0.2, 0.1], missing_value_indices=[1, 2, 3]),
         ["The frequencies must sum to one, got 0.9999999999999999."]),
        (dict(frequencies=[1e-05]), ["The frequencies must sum to one, got 1e-05."]),
        (dict(missing_value_indices=[1, 2]),
         ["The number of frequencies must be equal to the number of missing values."]),
        (dict(missing_value_indices=[2, 2], frequencies=[0.5, 0.4]),
         ["Missing value indices must be unique.", "The frequencies must sum to one, got 0.9."]),
        (dict(missing_value_indices=[]), ["ensure this value has at least 1 items"]),
        (dict(proportion_missing=1.01), ["ensure this value is less than or equal to 1"]),
        (dict(proportion_missing=-0.01), ["ensure this value is greater than or equal to 0"]),
    ],
)
def test_gapprofile_checks(changes, messages):
    with pytest.raises(pydantic.ValidationError) as excinfo:
        companion(**changes)
    assert validation_messages(excinfo) == messages


@pytest.mark.parametrize(
    "changes",
    [
        dict(observed_dtype="bool"),
        dict(observed_dtype=Fieldkind.STRING),
        dict(nature=Nature.CONTINUOUS),
        dict(gapprofile=companion()),
    ],
    ids=["text-bool", "string", "continuous", "nested"],
)
def test_gapprofile_fixed_fields(changes):
    with pytest.raises(pydantic.ValidationError):
        companion(**changes)


def test_gapprofile_fields_and_properties():
    gap = companion(
        missing_value_indices=[2, 1], frequencies=[1.5, -0.5], proportion_missing=1
    )
    assert gap.categories == [0, 2, 1] and gap.num_categories == 3
    assert gap.observed_dtype is Fieldkind.BOOLEAN and gap.nature is Nature.CATEGORICAL
    assert companion(proportion_missing=0).proportion_missing == 0.0
    config = gap.get_config()
    config.update(gapprofile=gap.get_config(), observed_dtype=Fieldkind.STRING)
    rebuilt = Gapprofile.from_dict(config)
    assert rebuilt == gap and rebuilt.gapprofile is None


def test_companion_rebuilt_from_its_dictionary():
    config = every_meta(companion())[4].get_config()
    config["gapprofile"]["__class__"] = "Wholeprofile"  # ignored on the nested path
    config["nature"] = "anything"  # never read
    config["extra"] = 1
    rebuilt = Labelprofile.from_dict(config)
    assert rebuilt.gapprofile == companion()
    assert rebuilt.get_sub_metas() == [companion()]
    assert every_meta()[4].get_sub_metas() == []


@pytest.mark.parametrize("text, rebuilds", [("bool", True), ("string", False), ("float64", False)])
def test_nested_companion_takes_the_text_of_its_own_type_only(text, rebuilds):
    # JSON and YAML hold a type as its text; the companion's own comes back as the member.
    config = every_meta(companion())[4].get_config()
    config["gapprofile"]["observed_dtype"] = text
    if not rebuilds:
        with pytest.raises(pydantic.ValidationError, match="observed_dtype"):
            Labelprofile.from_dict(config)
        return
    rebuilt = Labelprofile.from_dict(config)
    assert rebuilt.gapprofile == companion() and rebuilt.gapprofile.observed_dtype is Fieldkind.BOOLEAN
    assert config["gapprofile"]["observed_dtype"] == "bool"  # the caller's dictionary is kept


@pytest.mark.parametrize(
    "config_of, read_by, error",
    [
        (Widewholeprofile, Wholeprofile, AssertionError),
        (Labelprofile, Flagprofile, AssertionError),
        (Clockprofile, Gapprofile, AssertionError),
    ],
)
def test_from_dict_checks_the_class(config_of, read_by, error):
    meta = next(m for m in every_meta() if type(m) is config_of)
    with pytest.raises(error, match="The supplied dictionary is a config for the"):
        read_by.from_dict(meta.get_config())


@pytest.mark.parametrize("cls", [Wholeprofile, Labelprofile, Gapprofile, Clockprofile])
def test_from_dict_argument_errors(cls):
    meta = next(m for m in every_meta(companion()) if type(m) is cls)
    config = meta.get_config()
    with pytest.raises(TypeError, match='argument "d"'):
        cls.from_dict(list(config.items()))
    del config["name"]
    with pytest.raises(KeyError, match="name"):
        cls.from_dict(config)
    config.pop("__class__")
    with pytest.raises(KeyError, match="__class__"):
        cls.from_dict(config)


def test_observed_dtype_text_becomes_the_member():
    config = every_meta()[3].get_config()
    config["observed_dtype"] = "float64"
    assert Widerealprofile.from_dict(config).observed_dtype is Fieldkind.DOUBLE


@pytest.mark.parametrize(
    "changes, message",
    [
        (dict(hour_meta=part("h", [24])),
         HOUR_MESSAGE + "{24}"),
        (dict(dow_meta=part("d", [0, 8])),
         "Categories used to create dow_meta not within allowed range of 0-7: {0, 8}"),
        (dict(day_meta=part("d", [0])),
         "Categories used to create day_meta not within allowed range of 1-31: {0}"),
        (dict(day_meta=part("d", [32])),
         "Categories used to create day_meta not within allowed range of 1-31: {32}"),
        (dict(month_meta=part("m", [13])),
         "Categories used to create month_meta not within allowed range of 1-12: {13}"),
        (dict(hour_meta=part("h", [30]), month_meta=part("m", [0])),
         HOUR_MESSAGE + "{30}"),
        (dict(month_meta=part("m", ["12"])),
         "Categories used to create month_meta not within allowed range of 1-12: {'12'}"),
    ],
)
def test_clockprofile_calendar_ranges(changes, message):
    with pytest.raises(pydantic.ValidationError) as excinfo:
        Clockprofile(**clock_fields(**changes))
    assert validation_messages(excinfo) == [message]


@pytest.mark.parametrize(
    "changes",
    [
        dict(hour_meta=part("h", list(range(24))), dow_meta=part("d", list(range(1, 8)))),
        dict(
            day_meta=part("d", list(range(1, 32))),
            month_meta=part("m", [float(m) for m in range(1, 13)]),
        ),
        dict(year_meta=part("y", [1, 3000]), dow_meta=part("d", [0, 7])),
        dict(year_meta=part("y", [-44])),
    ],
)
def test_clockprofile_accepts_calendar_values(changes):
    meta = Clockprofile(**clock_fields(**changes))
    assert meta.nature is Nature.CONTINUOUS


def test_clockprofile_parts_and_sub_metas():
    plain = Clockprofile(**clock_fields())
    assert type(plain.year_meta) is Fixedprofile and type(plain.hour_meta) is Labelprofile
    assert plain.get_sub_metas() == [plain]
    with_gap = Clockprofile(**clock_fields(gapprofile=companion()))
    assert with_gap.get_sub_metas() == [with_gap, companion()]
    rebuilt = Clockprofile.from_dict(with_gap.get_config())
    assert type(rebuilt.year_meta) is Fixedprofile and rebuilt.gapprofile == companion()
    config = plain.get_config()
    config["hour_meta"]["__class__"] = "Nosuchprofile"
    with pytest.raises(KeyError):
        Clockprofile.from_dict(config)


ASSERTIONS_OFF = """
import pydantic
from quillmore3.meta import Clockprofile, Fixedprofile, Labelprofile, Widerealprofile, Gapprofile
# Whole-record assertions and the class check are skipped; the always-on checks still run.
label = Labelprofile(name="c", observed_dtype="string", categories=["a", "b", "c"],
                     frequencies=[0.5, 0.9])
assert label.frequencies == [0.5, 0.9]
config = label.get_config()
config["__class__"] = "Flagprofile"
assert Labelprofile.from_dict(config) == label
fixed = lambda v: Fixedprofile(name="p", observed_dtype="int64", categories=[v])
Clockprofile(name="t", observed_dtype="datetime",
             unix_meta=Widerealprofile(name="t", observed_dtype="float64", quantiles=[1]),
             hour_meta=fixed(99), dow_meta=fixed(99), day_meta=fixed(99), month_meta=fixed(99),
             year_meta=fixed(99))
try:
    Gapprofile(name="g", missing_value_indices=[1], frequencies=[0.5], proportion_missing=0.5)
except pydantic.ValidationError as error:
    assert "The frequencies must sum to one, got 0.5." in str(error)
else:
    raise SystemExit("companion shares were not checked")
print("ok")
"""


def test_assertions_disabled(fresh_python):
    assert fresh_python(ASSERTIONS_OFF, "-O").strip() == "ok"
