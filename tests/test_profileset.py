"""Profileset: the mapping of a table's metas, its configuration, pickling and profiling."""
import collections.abc

import numpy as np
import pandas as pd
import pydantic
import pytest

from quillmore3 import Fieldkind
from quillmore3.meta import (
    Clockprofile,
    Fixedprofile,
    Flagprofile,
    Labelprofile,
    Narrowrealprofile,
    Profileset,
    Widerealprofile,
    Widewholeprofile,
)
from quillmore3.tablefeed.tablefeeds import Framefeed


def fixed(name, value="v"):
    return Fixedprofile(name=name, observed_dtype="string", categories=[value])


@pytest.fixture(scope="module")
def frame():
    rows = 12
    return pd.DataFrame(
        {
            "age": np.arange(rows, dtype="int64"),
            "score": np.linspace(-1, 1, rows).astype("float32"),
            "price": [np.nan if i % 4 == 0 else i * 1.5 for i in range(rows)],
            "city": ["oslo", "rome", None, "lima"] * 3,
            "member": [True, False, False] * 4,
            "country": ["no"] * rows,
            "seen": pd.to_datetime(["2021-05-01 08:00", None, "2022-11-30 17:45"] * 4),
        }
    )


@pytest.fixture(scope="module")
def profiled(frame):
    return Profileset.from_tablefeed(Framefeed(frame), num_quantiles=4)


def test_is_a_read_only_mapping_in_given_order():
    metas = [fixed("c"), fixed("a"), fixed("b")]
    profileset = Profileset(metas=metas, num_rows=3)
    assert isinstance(profileset, collections.abc.Mapping)
    assert list(profileset) == list(profileset.keys()) == ["c", "a", "b"]
    assert [name for name, _ in profileset.items()] == ["c", "a", "b"]
    assert profileset.metas == metas and profileset.metas is not profileset.metas
    profileset.metas.clear()
    assert len(profileset) == 3 and profileset["a"] is metas[1]
    assert profileset.num_rows == 3
    with pytest.raises(TypeError):
        hash(profileset)
    assert len(Profileset(metas=[], num_rows=1)) == 0


def test_lookup_rules():
    profileset = Profileset(metas=[fixed("a")], num_rows=1)
    with pytest.raises(KeyError, match="zzz"):
        profileset["zzz"]
    assert "zzz" not in profileset and profileset.get("zzz") is None
    for attempt in (lambda: profileset[5], lambda: 5 in profileset, lambda: profileset.get(5)):
        with pytest.raises(TypeError, match='argument "key" must be str; got int'):
            attempt()


def test_equality_ignores_row_count():
    assert Profileset(metas=[fixed("a")], num_rows=1) == Profileset(metas=[fixed("a")], num_rows=9)
    other = Profileset(metas=[fixed("a", "w")], num_rows=1)
    assert Profileset(metas=[fixed("a")], num_rows=1) != other


@pytest.mark.parametrize(
    "metas, num_rows, error, message",
    [
        ([fixed("a"), fixed("b"), fixed("a")], 0, ValueError,
         "Cannot create Profileset from Metas with the same name. Names given: {'a', 'b'}."),
        ([fixed("a")], 0, ValueError,
         "Cannot create Profileset with num_rows=0. Must be strictly greater than 0."),
        ([fixed("a")], -3, ValueError,
         "Cannot create Profileset with num_rows=-3. Must be strictly greater than 0."),
        ([fixed("a")], 2.0, TypeError, 'argument "num_rows" must be int; got float'),
        ([fixed("a")], True, TypeError, 'argument "num_rows" must be int; got bool'),
        ([fixed("a")], None, TypeError, 'argument "num_rows" must be int; got NoneType'),
    ],
)
def test_constructor_refusals(metas, num_rows, error, message):
    with pytest.raises(error) as excinfo:
        Profileset(metas=metas, num_rows=num_rows)
    if error is ValueError and "same name" in message:
        assert str(excinfo.value) in (message, message.replace("{'a', 'b'}", "{'b', 'a'}"))
    else:
        assert message in str(excinfo.value)


def test_profiles_every_column_in_table_order(profiled, frame):
    assert list(profiled) == list(frame.columns) and profiled.num_rows == len(frame)
    assert [type(m) for m in profiled.metas] == [
        Widewholeprofile,
        Narrowrealprofile,
        Widerealprofile,
        Labelprofile,
        Flagprofile,
        Fixedprofile,
        Clockprofile,
    ]
    companions = {name: m.gapprofile.name for name, m in profiled.items() if m.gapprofile}
    assert companions == {
        "price": "price_missing_values",
        "city": "city_missing_values",
        "seen": "seen_missing_values",
    }
    assert profiled["city"].categories == ["oslo", "rome", "lima"]
    assert len(profiled["age"].quantiles) == 4


def test_configuration_round_trip(profiled):
    config = profiled.get_config()
    assert list(config) == ["__class__", "metas", "num_rows"]
    assert config["__class__"] == "Profileset" and config["num_rows"] == 12
    assert config["metas"]["seen"] == profiled["seen"].get_config()
    rebuilt = Profileset.from_dict(config)
    assert rebuilt == profiled and list(rebuilt) == list(profiled)
    assert rebuilt.num_rows == profiled.num_rows
    assert config == profiled.get_config()


def test_configuration_read_by_each_meta_name():
    config = Profileset(metas=[fixed("a"), fixed("b")], num_rows=2).get_config()
    config["metas"] = {"x": config["metas"]["a"], "y": config["metas"]["b"]}
    assert list(Profileset.from_dict(config)) == ["a", "b"]
    config["metas"]["y"] = config["metas"]["x"]
    with pytest.raises(ValueError, match="Metas with the same name"):
        Profileset.from_dict(config)


@pytest.mark.parametrize(
    "change, error",
    [
        (lambda c: c.update({"__class__": "Warpset"}), AssertionError),
        (lambda c: c.pop("num_rows"), KeyError),
        (lambda c: c.pop("metas"), KeyError),
        (lambda c: c["metas"]["a"].update({"__class__": "Nosuchprofile"}), KeyError),
        (lambda c: c["metas"]["a"].update({"categories": []}), pydantic.ValidationError),
    ],
    ids=["other-class", "no-num_rows", "no-metas", "unknown-meta", "invalid-meta"],
)
def test_from_dict_refusals(change, error):
    config = Profileset(metas=[fixed("a")], num_rows=2).get_config()
    change(config)
    with pytest.raises(error):
        Profileset.from_dict(config)


@pytest.mark.parametrize(
    "overrides",
    [None, {}, {"age": Labelprofile, "country": Labelprofile}],
    ids=["none", "empty", "forced"],
)
def test_from_tablefeed_with_overrides(frame, overrides):
    profileset = Profileset.from_tablefeed(Framefeed(frame), meta_overrides=overrides)
    assert list(profileset) == list(frame.columns)
    assert type(profileset["country"]) is Fixedprofile  # one value, whatever was forced
    age = profileset["age"]
    if overrides:
        assert type(age) is Labelprofile and age.observed_dtype is Fieldkind.LONG
        assert age.categories == list(range(12))
    else:
        assert type(age) is Widewholeprofile


def test_forced_constant_class_refuses_two_values(frame):
    with pytest.raises(ValueError, match="Fixedprofile on column 'member', which holds 2 distinct values"):
        Profileset.from_tablefeed(Framefeed(frame), meta_overrides={"member": Fixedprofile})


def test_from_tablefeed_refusals(frame):
    with pytest.raises(ValueError, match="Cannot extract meta information from a dataset with no"):
        Profileset.from_tablefeed(Framefeed(frame[[]]))
    with pytest.raises(AssertionError) as excinfo:
        Profileset.from_tablefeed(Framefeed(frame), meta_overrides={"nowhere": Labelprofile})
    assert str(excinfo.value) == (
        "The following column names do not exist in the data interface: {'nowhere'}. "
        "Passed in via meta_overrides."
    )
    with pytest.raises(pydantic.ValidationError, match="num_quantiles"):
        Profileset.from_tablefeed(Framefeed(frame), num_quantiles=1)


def test_override_names_unchecked_without_assertions(fresh_python):
    out = fresh_python(
        """
        import pandas as pd
        from quillmore3.meta import Labelprofile, Profileset
        from quillmore3.tablefeed.tablefeeds import Framefeed
        feed = Framefeed(pd.DataFrame({"a": ["x", "y"]}))
        print(list(Profileset.from_tablefeed(feed, meta_overrides={"nowhere": Labelprofile})))
        """,
        "-O",
    )
    assert out.strip() == "['a']"


@pytest.mark.parametrize(
    "column, forced",
    [
        ("price", Labelprofile),
        ("score", Labelprofile),
        ("member", Labelprofile),
        ("seen", Labelprofile),
        ("city", Flagprofile),
        ("age", Flagprofile),
    ],
)
def test_overrides_that_could_not_be_decoded_are_refused(frame, column, forced):
    observed = Framefeed(frame).get_column_dtype(column).value
    with pytest.raises(ValueError) as excinfo:
        Profileset.from_tablefeed(Framefeed(frame), meta_overrides={column: forced})
    message = str(excinfo.value)
    assert f"{forced.__name__} on column '{column}' of type {observed}" in message


def test_pickles_into_a_fresh_interpreter(profiled, fresh_python, tmp_path):
    import cloudpickle

    path = tmp_path / "profileset.pkl"
    path.write_bytes(cloudpickle.dumps((profiled, profiled.metas, profiled.get_config())))
    out = fresh_python(
        f"""
        import pickle
        with open({str(path)!r}, "rb") as f:
            profileset, metas, config = pickle.load(f)
        from quillmore3.meta import Profileset
        assert type(profileset) is Profileset
        assert profileset == Profileset.from_dict(config)
        assert profileset.metas == metas and profileset.num_rows == config["num_rows"]
        assert list(profileset) == list(config["metas"])
        assert profileset["seen"].hour_meta.gapprofile.name == "seen_missing_values"
        print(type(profileset["seen"]).__module__)
        """
    )
    assert out.strip() == "quillmore3.meta.metas.clockprofile"


def test_spark_table_profiles_like_the_pandas_one(spark, frame, profiled):
    from quillmore3.tablefeed.tablefeeds import Clusterfeed
    from quillmore3.utils.clusterlift import pandas_clusterlift_df

    columns = ["age", "price", "city", "member", "country", "seen"]
    on_spark = Profileset.from_tablefeed(
        Clusterfeed(pandas_clusterlift_df(frame[columns], spark)), num_quantiles=4
    )
    assert list(on_spark) == columns and on_spark.num_rows == profiled.num_rows
    for name, meta in on_spark.items():
        local = profiled[name]
        assert type(meta) is type(local) and meta.observed_dtype is local.observed_dtype
        assert meta.gapprofile == local.gapprofile
        if hasattr(meta, "categories"):
            assert sorted(meta.categories) == sorted(local.categories)
    seen, local_seen = on_spark["seen"], profiled["seen"]
    for part in ("hour_meta", "dow_meta", "day_meta", "month_meta", "year_meta"):
        found, expected = getattr(seen, part), getattr(local_seen, part)
        assert sorted(found.categories) == sorted(expected.categories)
        assert found.gapprofile == seen.gapprofile
    assert Profileset.from_dict(on_spark.get_config()) == on_spark
