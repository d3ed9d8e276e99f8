import numpy as np
import pytest
import tensorflow as tf

from heads_table import COMPANIONS, HEAD_NAMES, profiled_table
from quillmore3.layer.emitheads import Emithead, Emitmint, Emitset, Manylabelemit, Realemit, Twolabelemit
from quillmore3.meta import Labelprofile
from quillmore3.transformer import Warpset

NONE = tf.keras.losses.Reduction.NONE


@pytest.fixture(scope="module")
def table():
    return profiled_table()


@pytest.fixture(scope="module")
def encoded(table):
    """The whole table encoded by its forward collection: the training targets of the heads."""
    _, feed, profileset = table
    forward = Warpset.from_profileset(profileset)
    return next(iter(feed.get_tf_dataset(profileset).batch(1000).map(forward)))


def make_head(kind, output_name="price", missing_value_col=None, **kwargs):
    if kind is Manylabelemit:
        return Manylabelemit(4, output_name, missing_value_col, **kwargs)
    return kind(output_name, missing_value_col, **kwargs)


# ---------------------------------------------------------------------------------------------
# Heads


def test_the_base_holds_names_and_leaves_the_rest_abstract():
    head = Emithead("price", "price_missing_values", name="other", trainable=False, dtype="float64")
    assert (head.output_name, head.missing_value_col, head.name) == ("price", "price_missing_values", "price_Emithead")
    assert head.trainable and head.dtype == "float32"
    for use in (lambda: head.call(tf.zeros((1, 2))), lambda: head.loss, lambda: Emithead.from_meta(None)):
        with pytest.raises(NotImplementedError):
            use()
    assert list(head.get_config())[-2:] == ["output_name", "missing_value_col"]


@pytest.mark.parametrize("kind", [Manylabelemit, Realemit, Twolabelemit])
@pytest.mark.parametrize(
    "output_name, missing_value_col, argument",
    [(None, None, "output_name"), (b"price", None, "output_name"), ("price", 1, "missing_value_col"),
     ("price", ["m"], "missing_value_col")],
)
def test_names_of_the_wrong_type_are_refused(kind, output_name, missing_value_col, argument):
    with pytest.raises(TypeError, match=f'"{argument}"'):
        make_head(kind, output_name, missing_value_col)


@pytest.mark.parametrize("nodes", [True, 3.0, "3", None])
def test_the_number_of_positions_must_be_an_int(nodes):
    with pytest.raises(TypeError, match='"nodes"'):
        Manylabelemit(nodes, "city", None)


def test_a_name_given_twice_is_refused():
    with pytest.raises(TypeError):
        Manylabelemit(3, "city", None, output_name="town")


@pytest.mark.parametrize(
    "kind, loss, activation",
    [(Manylabelemit, tf.keras.losses.CategoricalCrossentropy, "softmax"),
     (Realemit, tf.keras.losses.MeanSquaredError, "linear"),
     (Twolabelemit, tf.keras.losses.BinaryCrossentropy, "sigmoid")],
)
def test_heads_predict_through_their_inner_layer_and_make_new_per_row_losses(kind, loss, activation):
    head = make_head(kind, "first name", "first name_missing_values", name="x", dtype="float64", trainable=False)
    assert head.name == head.emithead.name == "first-20-name_Emithead"
    assert head.output_name == "first name" and head.dtype == "float32" and head.trainable
    assert head.emithead.activation.__name__ == activation
    engine_output = tf.random.normal((5, 7))
    predicted = head(engine_output)
    assert predicted.shape == (5, 4 if kind is Manylabelemit else 1)
    np.testing.assert_array_equal(head(engine_output, True, training=True), predicted)
    if kind is Manylabelemit:
        np.testing.assert_allclose(tf.reduce_sum(predicted, axis=1), np.ones(5), rtol=1e-6)
    if kind is Twolabelemit:
        assert np.all((predicted.numpy() >= 0) & (predicted.numpy() <= 1))
    first, second = head.loss, head.loss
    assert type(first) is loss and first is not second and first.reduction == second.reduction == NONE


@pytest.mark.parametrize("kind", [Realemit, Twolabelemit])
def test_a_configuration_rebuilds_the_continuous_heads(kind):
    config = kind("Größe", None).get_config()
    assert list(config)[-2:] == ["output_name", "missing_value_col"]
    for rebuilt in (kind(**config), kind.from_config(config)):
        assert (rebuilt.output_name, rebuilt.missing_value_col, rebuilt.name) == ("Größe", None, "Gr-f6--df-e_Emithead")


def test_the_categorical_configuration_holds_the_names_only():
    config = Manylabelemit(5, "city", "city_missing_values").get_config()
    assert "nodes" not in config and list(config)[-2:] == ["output_name", "missing_value_col"]
    assert config["name"] == "city_Emithead" and config["missing_value_col"] == "city_missing_values"


def test_from_meta_takes_positions_names_and_companions_from_real_metas(table):
    _, _, profileset = table
    city, active, income = profileset["first name"], profileset["active"], profileset["Income ($)"]
    cases = [(city, 4, "first name_missing_values"), (city.gapprofile, 3, None), (active, 3, None)]
    for meta, nodes, companion in cases:
        head = Manylabelemit.from_meta(meta)
        assert (head.output_name, head.missing_value_col) == (meta.name, companion)
        assert head(tf.zeros((2, 6))).shape == (2, nodes)

    class Subhead(Twolabelemit):
        pass

    for kind in (Realemit, Twolabelemit, Subhead):
        head = kind.from_meta(income)
        assert type(head) is kind and (head.output_name, head.missing_value_col) == ("Income ($)", COMPANIONS["Income ($)"])
    with pytest.raises(AttributeError):
        Manylabelemit.from_meta(income)


# ---------------------------------------------------------------------------------------------
# Loss masks and losses on real tensors


def test_the_loss_mask_keeps_the_rows_whose_value_is_present():
    companion = tf.constant([[0, 1, 0], [0, 0, 1], [1, 0, 0], [0, 0, 0], [0, 0.4, 0.6]], tf.float32)
    head = Realemit("x", "x_missing_values")
    mask = head.get_loss_mask({"x_missing_values": companion, "x": tf.zeros(5)})
    assert mask.dtype == tf.float32 and mask.shape == (5,)
    assert mask.numpy().tolist() == [1.0, 0.0, 0.0, 0.0, 1.0]
    wide = tf.one_hot([1, 4, 1], 6)
    assert head.get_loss_mask({"x_missing_values": wide}).numpy().tolist() == [1.0, 0.0, 1.0]


def test_the_loss_mask_needs_a_companion_and_its_entry():
    with pytest.raises(ValueError, match=r"^Missing value column not set\. Cannot get loss mask of output layer city\.$"):
        Manylabelemit(3, "city", None).get_loss_mask({"city": tf.zeros((1, 3))})
    head = Manylabelemit(3, "city", "city_missing_values")
    with pytest.raises(KeyError, match="city_missing_values"):
        head.get_loss_mask({"city": tf.zeros((1, 3))})
    with pytest.raises(TypeError, match='"inputs"'):
        head.get_loss_mask([tf.zeros((1, 3))])


def test_masked_losses_on_the_encoded_table_ignore_missing_rows(table, encoded):
    df, _, profileset = table
    heads = Emitset.from_profileset(profileset=profileset)
    predicted = heads(tf.random.normal((len(df), 32), seed=1))
    masks = heads.get_loss_masks(dict(encoded))
    losses = heads.losses
    for name, companion in COMPANIONS.items():
        present = df[name].notna().to_numpy()
        np.testing.assert_array_equal(masks[name].numpy(), present.astype(np.float32))
        per_row = losses[name](encoded[name][:, None] if name != "first name" else encoded[name],
                               predicted[name], sample_weight=masks[name]).numpy()
        assert per_row.shape == (len(df),) and np.all(per_row[~present] == 0) and np.all(per_row[present] > 0)
    # A categorical loss is the cross-entropy of the encoded one-hot: -log of the predicted slot.
    city = losses["first name"](encoded["first name"], predicted["first name"]).numpy()
    slot = tf.argmax(encoded["first name"], axis=1)
    np.testing.assert_allclose(city, -np.log(tf.gather(predicted["first name"], slot, batch_dims=1)), rtol=1e-5)


def test_the_joined_losses_of_heads_of_many_widths_are_each_heads_own_masked_loss():
    """Categorical heads whose widths share one softmax as they are or only once padded, between
    linear and binary heads: each column is that head's own loss on its output, times its mask."""
    rng = np.random.default_rng(0)
    rows = 40
    kinds = [(Realemit, 1), (Manylabelemit, 3), (Manylabelemit, 9), (Twolabelemit, 1), (Manylabelemit, 6),
             (Manylabelemit, 10), (Realemit, 1), (Manylabelemit, 20), (Manylabelemit, 6), (Manylabelemit, 13)]
    heads, data = [], {"gaps": tf.one_hot(rng.integers(1, 3, rows), 3)}
    for i, (kind, width) in enumerate(kinds):
        companion = "gaps" if i % 3 == 0 else None
        if kind is Manylabelemit:
            heads.append(Manylabelemit(width, f"h{i}", companion))
            data[f"h{i}"] = tf.one_hot(rng.integers(0, width, rows), width)
        else:
            heads.append(kind(f"h{i}", companion))
            data[f"h{i}"] = tf.constant(rng.integers(0, 2, rows) if kind is Twolabelemit else rng.normal(size=rows),
                                        tf.float32)
    collection = Emitset(heads)
    inputs = tf.constant(rng.normal(size=(rows, 8)), tf.float32)
    outputs = collection(inputs)
    joined = collection.weighted_losses(inputs, data).numpy()
    assert joined.shape == (rows, len(heads))
    for i, head in enumerate(heads):
        target = data[head.output_name]
        own = head.loss(target if isinstance(head, Manylabelemit) else target[:, None], outputs[head.output_name])
        if head.missing_value_col is not None:
            own *= head.get_loss_mask(data)
        np.testing.assert_allclose(joined[:, i], own.numpy(), rtol=1e-5, atol=1e-6, err_msg=head.name)


@pytest.mark.training
def test_training_through_the_heads_lowers_every_loss_with_unsafe_column_names(table, encoded):
    """A Keras model whose outputs are the heads builds, compiles and learns, keyed by column."""
    df, _, profileset = table
    heads = Emitset.from_profileset(profileset=profileset)
    targets = {name: encoded[name] for name in heads}
    inputs = tf.keras.Input((8,), name="Größe (cm)")
    engine = tf.keras.layers.Dense(32, activation="relu", name="engine")(inputs)
    model = tf.keras.Model(inputs=inputs, outputs=heads(engine))
    model.compile(optimizer=tf.keras.optimizers.Adam(0.02), loss=heads.losses)
    features = tf.random.normal((len(df), 8), seed=2)
    masks = heads.get_loss_masks(targets)
    before = model.evaluate(features, targets, sample_weight=masks, verbose=0, return_dict=True)
    model.fit(features, targets, sample_weight=masks, epochs=40, batch_size=len(df), verbose=0)
    after = model.evaluate(features, targets, sample_weight=masks, verbose=0, return_dict=True)
    assert sorted(model.output_names) == sorted(f"{layer}_Emithead" for layer in HEAD_NAMES.values())
    for name in HEAD_NAMES.values():
        key = f"{name}_Emithead_loss"
        assert after[key] < before[key], key
    assert set(model(features[:3])) == set(HEAD_NAMES)


# ---------------------------------------------------------------------------------------------
# Factory and collection


def test_the_factory_chooses_by_meta_class(table):
    _, _, profileset = table
    chosen = {meta.name: Emitmint.get_emithead(meta) for meta in profileset.metas}
    assert {name: [type(h).__name__ for h in heads] for name, heads in chosen.items()} == {
        "first name": ["Manylabelemit"], "Income ($)": ["Realemit"], "Größe": ["Realemit"], "age": ["Realemit"],
        "visits.total": ["Realemit"], "active": ["Manylabelemit"], "country": [], "note": [],
        "signup": ["Realemit"]}
    assert chosen["signup"][0].output_name == profileset["signup"].unix_meta.name
    [companion] = Emitmint.get_emithead(meta=profileset["note"].gapprofile)
    assert type(companion) is Manylabelemit and companion.output_name == "note_missing_values"
    again = Emitmint.get_emithead(profileset["age"])
    assert again is not chosen["age"] and again[0] is not chosen["age"][0]


def test_a_subclass_takes_its_base_branch_and_an_unknown_value_is_refused(table):
    _, _, profileset = table

    class Citylabels(Labelprofile):
        pass

    city = profileset["first name"]
    [head] = Emitmint.get_emithead(Citylabels(name="town", observed_dtype=city.observed_dtype,
                                              categories=city.categories, frequencies=city.frequencies))
    assert type(head) is Manylabelemit and head.output_name == "town"
    with pytest.raises(NotImplementedError, match=r"^Unrecognized meta type x$"):
        Emitmint.get_emithead("x")
    with pytest.raises(NotImplementedError, match=r"^Unrecognized meta type 3\.5$"):
        Emitmint.get_emithead(3.5)


def test_the_collection_of_a_table_is_keyed_in_column_order(table):
    df, _, profileset = table
    heads = Emitset.from_profileset(profileset=profileset)
    assert list(heads) == list(HEAD_NAMES) and len(heads) == len(HEAD_NAMES)
    assert [heads[name].name for name in heads] == [f"{layer}_Emithead" for layer in HEAD_NAMES.values()]
    assert "first name" in heads and "country" not in heads and heads.get("signup_hour") is None
    losses = heads.losses
    assert list(losses) == list(HEAD_NAMES) and all(loss.reduction == NONE for loss in losses.values())
    assert all(losses[name] is not again for name, again in heads.losses.items())
    outputs = heads(tf.random.normal((6, 32)), "ignored", training=False)
    assert list(outputs) == list(HEAD_NAMES)
    widths = {name: output.shape[1] for name, output in outputs.items()}
    assert widths == {**dict.fromkeys(HEAD_NAMES, 1), "first name": 4, "first name_missing_values": 3,
                      "Income ($)_missing_values": 3, "active": 3, "note_missing_values": 3,
                      "signup_missing_values": 3}
    assert heads.output_dict == {name: heads[name] for name in heads}


def test_repeated_names_keep_the_first_place_and_the_last_head():
    first, middle, last = Realemit("a", None), Realemit("b", None), Realemit("a", "m")
    heads = Emitset([first, middle, last])
    assert list(heads) == ["a", "b"] and len(heads) == 2 and heads["a"] is last
    assert list(heads.get_loss_masks({"m": tf.one_hot([1, 0], 3)})) == ["a"]


def test_an_empty_collection_and_refused_arguments():
    empty = Emitset(emitheads=[])
    assert len(empty) == 0 and list(empty) == []
    assert empty(tf.zeros((2, 3))) == {} and empty.losses == {} and empty.get_loss_masks({}) == {}
    with pytest.raises(TypeError, match='"emitheads"'):
        Emitset((Realemit("a", None),))
    with pytest.raises(TypeError, match='"key"'):
        empty[1]
    with pytest.raises(TypeError, match='"key"'):
        1 in empty  # noqa: B015
    with pytest.raises(KeyError, match="a"):
        empty["a"]
    with pytest.raises(TypeError, match='"inputs"'):
        empty.get_loss_masks([])


def test_a_profile_of_constant_columns_gives_no_heads():
    import pandas as pd

    from quillmore3.meta import Profileset
    from quillmore3.tablefeed.tablefeeds import Framefeed

    profileset = Profileset.from_tablefeed(Framefeed(pd.DataFrame({"k": ["a"] * 4, "l": ["b c"] * 4})))
    assert {type(meta).__name__ for meta in profileset.metas} == {"Fixedprofile"}
    assert len(Emitset.from_profileset(profileset=profileset)) == 0
