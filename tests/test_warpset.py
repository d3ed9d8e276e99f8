import pickle

import cloudpickle
import numpy as np
import pytest
import tensorflow as tf

from quillmore3.transformer import Clockwarp, Fixedwarp, Flagwarp, Gapwarp, Idlewarp, Labelwarp, Rankwarp
from quillmore3.transformer.warpset import Warpset


def rankwarp(col, inverse=False, quantiles=(0.0, 10.0, 20.0), dtype="float64", distribution="normal"):
    q = np.asarray(quantiles, np.float64)
    return Rankwarp(col, inverse, q, np.linspace(0, 1, len(q)), dtype, distribution)


def table_transformers(inverse=False, income="income"):
    """A numeric column with a companion, a categorical column, a pass-through id, a datetime."""
    income_rank = rankwarp(income, inverse)
    return [
        income_rank,
        Gapwarp(col=income, missing_value_col=f"{income}_missing_values", dtype="float64", inverse=inverse,
                sampling_distribution=income_rank.distribution),
        Labelwarp(f"{income}_missing_values", inverse, [0, 1], tf.bool),
        Labelwarp("city", inverse, ["Oslo", "Lima"], tf.string),
        Idlewarp("row_id", tf.int64),
        Clockwarp("signup", inverse, "float64", None, [rankwarp("signup", inverse, (0.0, 1e9))]),
    ]


def batch(income="income"):
    return {
        income: tf.constant([5.0, 0.0, 15.0], tf.float64),
        f"{income}_missing_values": tf.constant([0, 1, 0], tf.int32),
        "city": tf.constant(["Oslo", "Lima", "Rome"]),
        "row_id": tf.constant([7, 8, 9], tf.int64),
        "signup": tf.constant([0.0, 5e8, 1e9], tf.float64),
        "unused": tf.constant([1, 2, 3]),
    }


def test_empty_collection():
    empty = Warpset([])
    assert empty.columns == set() and empty.features == set()
    assert empty({"a": tf.constant([1])}) == {}
    assert empty.get_config() == {"__class__": "Warpset", "columns": [], "features": [], "transformers": {}}


def test_forward_output_order_and_contents():
    out = Warpset(table_transformers())(batch())
    assert list(out) == ["income", "income_missing_values", "city", "row_id", "signup"]
    scores = out["income"].numpy()
    assert scores[0] == pytest.approx(-0.6745, abs=1e-3) and scores[2] == pytest.approx(0.6745, abs=1e-3)
    np.testing.assert_array_equal(out["income_missing_values"].numpy(), [[0, 1, 0], [0, 0, 1], [0, 1, 0]])
    np.testing.assert_array_equal(out["city"].numpy(), [[0, 1, 0], [0, 0, 1], [0, 0, 0]])
    assert out["row_id"].numpy().tolist() == [7, 8, 9]
    assert {k: v.dtype for k, v in out.items() if k != "row_id"} == dict.fromkeys(
        ["income", "income_missing_values", "city", "signup"], tf.float32)


def test_features_come_from_the_input_when_no_transformer_returns_them_and_must_exist():
    pass_through = Warpset([Gapwarp(col="x", missing_value_col="m", dtype="float32", inverse=True)])
    assert set(pass_through({"x": tf.constant([1.0]), "m": tf.constant([0])})) == {"x", "m"}
    with pytest.raises(KeyError, match="m"):
        pass_through({"x": tf.constant([1.0])})


def test_inputs_must_be_a_dict():
    with pytest.raises(TypeError, match="inputs"):
        Warpset([]).call([tf.constant([1])])


def test_float64_columns_keep_their_precision_past_float32_neighbours():
    start = 1.7e9  # float32 rounds timestamps near it to 128 seconds
    transformers = [
        rankwarp("price", dtype="float32"),
        Gapwarp(col="price", missing_value_col="price_missing", dtype="float32"),
        Clockwarp("t", False, "float64", None, [rankwarp("t", quantiles=(start, start + 256), distribution="uniform")]),
    ]
    out = Warpset(transformers)({
        "price": tf.constant([1.0, 2.0], tf.float32),
        "price_missing": tf.constant([0, 0]),
        "t": tf.constant([start + 64, start + 192], tf.float64),
    })
    np.testing.assert_allclose(out["t"].numpy(), [0.25, 0.75], atol=1e-6)
    assert out["price"].dtype == tf.float32


def test_forward_runs_traced_inside_dataset_map_with_unusual_column_names():
    name = "Net income, €. 2024"
    forward = Warpset(table_transformers(income=name))
    data = {k: v.numpy() for k, v in batch(income=name).items()}
    mapped = tf.data.Dataset.from_tensor_slices(data).batch(2).map(forward)
    first = next(iter(mapped))
    assert list(first) == [name, f"{name}_missing_values", "city", "row_id", "signup"]
    assert forward.get_config()["transformers"].keys() >= {"Rankwarp_Net-20-income-2c--20--20ac--2e--20-2024"}


def test_config_round_trip_in_both_directions():
    forward = Warpset(table_transformers())
    config = forward.get_config()
    snapshot = pickle.dumps(config)
    assert list(config) == ["__class__", "columns", "features", "transformers"]
    assert sorted(config["features"]) == ["city", "income", "income_missing_values", "row_id", "signup"]
    for inverse in (False, True, True):
        rebuilt = Warpset.from_dict(config, inverse)
        assert [t.name for t in rebuilt.transformers] == [t.name for t in forward.transformers]
        assert [type(t) for t in rebuilt.transformers] == [type(t) for t in forward.transformers]
        assert all(t.inverse is (inverse and not isinstance(t, Idlewarp)) for t in rebuilt.transformers)
    assert pickle.dumps(config) == snapshot


def test_forward_configuration_reloaded_as_inverse_decodes():
    calendar = Labelwarp("signup_hour", False, list(range(24)), "int32")
    forward = Warpset([Clockwarp("signup", False, "float64", {"hour": "signup_hour"},
                                 [rankwarp("signup", quantiles=(0.0, 1e9)), calendar]),
                       Fixedwarp("k", False, tf.string, "c")])
    inverse = Warpset.from_dict(forward.get_config(), True)
    out = inverse({"signup": tf.constant([0.0], tf.float32)})
    assert list(out) == ["signup", "k"] and out["signup"].numpy()[0] == pytest.approx(5e8, rel=1e-4)
    assert out["k"].numpy().tolist() == [b"c"]


def test_repeated_layer_names_keep_one_configuration():
    config = Warpset([Fixedwarp("k", False, tf.string, "a"), Fixedwarp("k", False, tf.string, "b")]).get_config()
    assert list(config["transformers"]) == ["Fixedwarp_k"] and config["transformers"]["Fixedwarp_k"]["constant"] == "b"
    assert len(Warpset.from_dict(config, False).transformers) == 1


def test_configuration_of_another_class():
    with pytest.raises(AssertionError, match="config for the Rowforge class"):
        Warpset.from_dict({"__class__": "Rowforge", "transformers": {}}, False)
    with pytest.raises(KeyError, match="Nope"):
        Warpset.from_dict({"__class__": "Warpset", "transformers": {"x": {"__class__": "Nope"}}}, False)


def test_transformers_is_a_new_list():
    transformers = table_transformers()
    collection = Warpset(transformers=transformers)
    collection.transformers.clear()
    assert len(collection.transformers) == len(transformers)


def test_pickles_into_a_fresh_interpreter(fresh_python, tmp_path):
    forward = Warpset(table_transformers())
    inputs = {k: v.numpy() for k, v in batch().items()}
    expected = {k: v.numpy() for k, v in forward(batch()).items()}
    path = tmp_path / "forward.pkl"
    path.write_bytes(cloudpickle.dumps((forward, Warpset(table_transformers(inverse=True)), inputs, expected)))
    fresh_python(
        f"""
        import pickle
        import numpy as np
        import tensorflow as tf
        forward, inverse, inputs, expected = pickle.loads(open({str(path)!r}, "rb").read())
        mapped = tf.data.Dataset.from_tensor_slices(inputs).batch(3).map(forward)
        out = {{k: v.numpy() for k, v in next(iter(mapped)).items()}}
        assert list(out) == list(expected)
        for name in expected:
            rows = [0, 2] if name == "income" else slice(None)  # row 1 is a fresh draw
            np.testing.assert_allclose(out[name][rows], expected[name][rows], rtol=1e-6)
        decoded = inverse({{"income": tf.constant([0.0]), "city": tf.constant([2]), "row_id": tf.constant([1], tf.int64),
                           "signup": tf.constant([0.0]), "income_missing_values": tf.constant([1])}})
        assert decoded["city"].numpy().tolist() == [b"Lima"] and abs(decoded["income"].numpy()[0] - 10) < 1e-6
        """
    )


# ---------------------------------------------------------------------------------------------
# Collections of a profiled table


def mixed_frame(rows=300, seed=1):
    import pandas as pd

    rng = np.random.default_rng(seed)

    def with_gaps(values):
        values = pd.Series(values)
        values[rng.random(rows) < 0.1] = None
        return values

    start = np.datetime64("2021-03-01T00:00:00", "ns")
    return pd.DataFrame({
        "income €": with_gaps(rng.lognormal(8, 1, rows)),
        "ratio": rng.random(rows).astype(np.float32),
        "age": rng.integers(18, 90, rows).astype(np.int32),
        "visits.total": rng.poisson(3, rows).astype(np.int64),
        "city, town": with_gaps(rng.choice(["Oslo", "Lima", "Pune"], rows)),
        "active": rng.random(rows) < 0.6,
        "country": np.full(rows, "NO"),
        "plan id": rng.choice([10, 20, 30], rows).astype(np.int64),
        "signup": with_gaps(start + (rng.integers(0, 400 * 86400, rows) * 10**9).astype("timedelta64[ns]")),
    })


@pytest.fixture(scope="module")
def profiled():
    from quillmore3.meta import Labelprofile, Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed

    df = mixed_frame()
    feed = Framefeed(df)
    return df, feed, Profileset.from_tablefeed(feed, meta_overrides={"plan id": Labelprofile})


def sampled_from(features):
    """What the sampling heads would draw for these features: ids for one-hots, scores as they are."""
    return {k: tf.cast(tf.argmax(v, axis=1), tf.int32) if v.shape.rank == 2 else v for k, v in features.items()}


def test_round_trip_of_a_mixed_table_with_missing_cells(profiled):
    df, feed, profileset = profiled
    forward = Warpset.from_profileset(profileset)
    inverse = Warpset.from_profileset(profileset, inverse=True)
    stream = feed.get_tf_dataset(profileset).batch(128).map(forward)
    features = {k: tf.concat([b[k] for b in stream], axis=0) for k in forward.features}
    assert all(v.dtype == tf.float32 for v in features.values())
    assert features["signup_hour"].shape[1] == 25  # calendar parts of a column with missing cells
    back = feed.from_tensors(inverse(sampled_from(features)), profileset)

    for column in ["city, town", "active", "country", "plan id"]:
        assert back[column].equals(df[column]), column
    for column in ["age", "visits.total"]:  # whole numbers finer than a quantile step round back
        np.testing.assert_array_equal(back[column].to_numpy(), df[column].to_numpy())
    for column in ["income €", "ratio", "signup"]:
        present = df[column].notna()
        assert (back[column].notna() == present).all(), column
        original, decoded = (df[column][present], back[column][present])
        if column == "signup":
            original, decoded = original.astype("int64") / 1e9, decoded.astype("int64") / 1e9
            quantiles = np.asarray(profileset[column].unix_meta.quantiles)
        else:
            quantiles = np.asarray(profileset[column].quantiles)
        position = np.clip(np.searchsorted(quantiles, original.to_numpy()), 1, len(quantiles) - 1)
        resolution = np.diff(quantiles)[position - 1]
        assert np.all(np.abs(decoded.to_numpy() - original.to_numpy()) <= 1e-3 * resolution + 1e-6), column


@pytest.mark.parametrize("inverse", [False, True])
def test_the_collection_gives_each_column_what_its_transformers_give_alone(profiled, inverse):
    """The collection runs the quantile transformers of many columns together; every feature must
    be exactly what the table's transformers give one after another on their own."""
    df, feed, profileset = profiled
    forward = Warpset.from_profileset(profileset)
    rows = next(iter(feed.get_tf_dataset(profileset).batch(len(df))))
    inputs = sampled_from(forward(dict(rows))) if inverse else dict(rows)
    collection = Warpset.from_profileset(profileset, inverse=inverse)

    def one_by_one(values):
        working = dict(values)
        for transformer in collection.transformers:
            working.update(transformer(working))
        return working

    together = lambda values: collection(dict(values))  # noqa: E731
    # Eagerly and traced: the missing-value draws repeat for a seed in either mode.
    for wrap in (lambda f: f, tf.function):
        tf.random.set_seed(3)
        expected = wrap(one_by_one)(inputs)
        tf.random.set_seed(3)
        got = wrap(together)(inputs)
        for name, value in got.items():
            np.testing.assert_array_equal(value.numpy(), expected[name].numpy(), err_msg=name)


@pytest.mark.parametrize("shape", [(-1,), (-1, 1)], ids=["vectors", "columns"])
def test_quantile_columns_of_one_kind_come_out_as_each_alone(shape):
    """Columns of one kind share one stacked table, in vectors of rows or in (rows, 1) columns
    alike; each must still come out exactly as its own transformer gives it."""
    import pandas as pd
    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed

    rng = np.random.default_rng(4)
    df = pd.DataFrame({"a": rng.normal(0, 1, 80), "b": rng.normal(5, 2, 80), "c": rng.lognormal(1, 1, 80)})
    profileset = Profileset.from_tablefeed(Framefeed(df))
    values = {name: tf.reshape(tf.constant(column.to_numpy()), shape) for name, column in df.items()}
    for inverse in (False, True):
        collection = Warpset.from_profileset(profileset, inverse=inverse)
        working = dict(values)
        for transformer in collection.transformers:
            working.update(transformer(working))
        got = collection(dict(values))
        assert set(got) == set(df.columns)
        for name in df.columns:
            assert got[name].dtype == working[name].dtype, name
            np.testing.assert_array_equal(got[name].numpy(), working[name].numpy(), err_msg=name)
        values = {name: tf.reshape(got[name], shape) for name in df.columns}


def test_collection_order_follows_the_profileset_with_companions_after_their_column(profiled):
    _, _, profileset = profiled
    names = [t.name for t in Warpset.from_profileset(profileset).transformers]
    assert names[:6] == ["Rankwarp_income-20--20ac-", "Gapwarp_income-20--20ac-_income-20--20ac-_missing_values",
                         "Labelwarp_income-20--20ac-_missing_values", "Rankwarp_ratio", "Rankwarp_age",
                         "Rankwarp_visits-2e-total"]
    assert names[-2:] == ["Clockwarp_signup", "Labelwarp_signup_missing_values"]


@pytest.mark.parametrize(
    "genrules",
    [None, {}, {("age",): {"model_type": "Latentgen"}}, {"nobody": 1}],
)
def test_rules_that_select_no_column_change_nothing(profiled, genrules):
    _, _, profileset = profiled
    plain = [t.name for t in Warpset.from_profileset(profileset).transformers]
    assert [t.name for t in Warpset.from_profileset(profileset, genrules=genrules).transformers] == plain


def test_a_column_assigned_to_the_counting_model_passes_through(profiled):
    _, _, profileset = profiled
    tallygen = pytest.importorskip("quillmore3.model.models").Tallygen
    for inverse in (False, True):
        collection = Warpset.from_profileset(profileset, inverse, genrules={"income €": {"model_type": tallygen}})
        own = [t for t in collection.transformers if "income" in t.name]
        assert [type(t) for t in own] == [Idlewarp] and not own[0].inverse
    named = Warpset.from_profileset(profileset, genrules={"income €": {"model_type": "Tallygen"}})
    assert type(named.transformers[0]) is Rankwarp


def test_the_counting_model_is_looked_up_only_when_a_rule_names_a_column(profiled):
    _, _, profileset = profiled
    try:
        from quillmore3.model.models import Tallygen  # noqa: F401
    except ImportError:
        with pytest.raises(ImportError):
            Warpset.from_profileset(profileset, genrules={"age": {"model_type": "Tallygen"}})
    else:
        pytest.skip("the models package is present")


def test_distribution_name_is_checked(profiled):
    _, _, profileset = profiled
    with pytest.raises(TypeError, match="quantile_distribution"):
        Warpset.from_profileset(profileset, quantile_distribution=None)
    with pytest.raises(NotImplementedError, match="^Normal not recognised"):
        Warpset.from_profileset(profileset, quantile_distribution="Normal")
    uniform = Warpset.from_profileset(profileset, quantile_distribution="uniform")
    kinds = {t.name: t._output_distribution for t in uniform.transformers if isinstance(t, Rankwarp)}
    assert set(kinds.values()) == {"uniform"}
    clock = next(t for t in uniform.transformers if isinstance(t, Clockwarp))
    assert clock.sub_transformers[0]._output_distribution == "normal"


def deterministic(features, codes):
    """Features without the draws that fill missing numeric rows."""
    kept = {}
    for name, values in features.items():
        values = np.asarray(values)
        if name in codes:  # a numeric column with a companion: keep its present rows
            values = values[np.asarray(codes[name]) == 0]
        kept[name] = values
    return kept


def test_profiled_collections_pickle_into_a_fresh_interpreter(profiled, fresh_python, tmp_path):
    _, feed, profileset = profiled
    forward = Warpset.from_profileset(profileset)
    inverse = Warpset.from_profileset(profileset, inverse=True)
    assert {type(t).__name__ for t in forward.transformers} >= {
        "Rankwarp", "Gapwarp", "Labelwarp", "Flagwarp", "Fixedwarp", "Clockwarp"}
    rows = next(iter(feed.get_tf_dataset(profileset).batch(64)))
    rows = {k: v.numpy() for k, v in rows.items()}
    codes = {"income €": rows["income €_missing_values"]}
    features = forward({k: tf.constant(v) for k, v in rows.items()})
    expected = deterministic({k: v.numpy() for k, v in features.items()}, codes)
    decoded = {k: v.numpy() for k, v in inverse(sampled_from(features)).items()}
    path = tmp_path / "collections.pkl"
    path.write_bytes(cloudpickle.dumps((forward, inverse, rows, codes, expected, decoded)))
    fresh_python(
        f"""
        import pickle
        import numpy as np
        import tensorflow as tf
        import cloudpickle  # noqa: F401
        from tests.test_warpset import deterministic, sampled_from
        forward, inverse, rows, codes, expected, decoded = pickle.loads(open({str(path)!r}, "rb").read())
        features = next(iter(tf.data.Dataset.from_tensors(rows).map(forward)))
        got = deterministic({{k: v.numpy() for k, v in features.items()}}, codes)
        assert list(got) == list(expected)
        for name in expected:
            np.testing.assert_allclose(got[name], expected[name], rtol=1e-6, err_msg=name)
        again = {{k: v.numpy() for k, v in inverse(sampled_from(features)).items()}}
        for name in decoded:
            if name == "income €":
                continue  # holds draws at the missing rows
            if decoded[name].dtype.kind in "fc":
                np.testing.assert_allclose(again[name], decoded[name], rtol=1e-6, err_msg=name)
            else:
                np.testing.assert_array_equal(again[name], decoded[name], err_msg=name)
        """
    )


def test_forward_collection_runs_on_spark_workers(profiled, spark):
    _, feed, profileset = profiled
    forward = Warpset.from_profileset(profileset)
    rows = {k: v.numpy() for k, v in next(iter(feed.get_tf_dataset(profileset).batch(32))).items()}
    expected = forward({k: tf.constant(v) for k, v in rows.items()})["city, town"].numpy()

    def encode(_):
        import tensorflow as tf

        yield forward({k: tf.constant(v) for k, v in rows.items()})["city, town"].numpy().tolist()

    [on_worker] = spark.sparkContext.parallelize([0], 1).mapPartitions(encode).collect()
    np.testing.assert_array_equal(on_worker, expected)


def test_configuration_of_another_class_loads_without_assertions(fresh_python):
    fresh_python(
        """
        import quillmore3
        from quillmore3.transformer import Warpset
        assert Warpset.from_dict({"__class__": "Other", "transformers": {}}, True).transformers == []
        """,
        "-O",
    )
