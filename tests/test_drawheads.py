import pickle
import time

import numpy as np
import pandas as pd
import pytest
import tensorflow as tf

from heads_table import COMPANIONS, HEAD_NAMES, head_by_head, name_hash, profiled_table, wide_profileset
from quillmore3.layer.drawheads import Drawhead, Drawmint, Drawset, Manylabeldraw, Realdraw, Twolabeldraw
from quillmore3.layer.emitheads import Emitset
from quillmore3.meta import Flagprofile
from quillmore3.transformer import Warpset

SEEDED_KINDS = [Manylabeldraw, Twolabeldraw]


@pytest.fixture(scope="module")
def table():
    return profiled_table()


@pytest.fixture(scope="module")
def chain(table):
    """The output and sampling heads of the table and the head outputs of an engine-sized tensor."""
    _, _, profileset = table
    emitset = Emitset.from_profileset(profileset=profileset)
    drawset = Drawset.from_profileset(profileset=profileset)
    return emitset, drawset, emitset(tf.random.normal((500, 32), seed=4))


# ---------------------------------------------------------------------------------------------
# Heads


def test_the_base_names_the_layer_and_leaves_the_draw_abstract(table):
    head = Drawhead("Income ($)", name="other", dtype="float64", trainable=False)
    assert (head.sampling_name, head.name) == ("Income ($)", "Income-20--28--24--29-_Drawhead")
    assert head.dtype == "float32" and head.trainable
    made = Manylabeldraw.from_meta(table[2]["active"], seed=[1, 2])
    for layer in (head, made):  # the layer as it is, not the arguments it was given
        assert layer.get_config() == {"name": layer.name, "trainable": True, "dtype": "float32"}
    with pytest.raises(NotImplementedError):
        head.call(tf.zeros((1, 1)))
    with pytest.raises(NotImplementedError):
        Drawhead.from_meta(None)


@pytest.mark.parametrize("kind", [Drawhead, Realdraw, *SEEDED_KINDS])
@pytest.mark.parametrize("sampling_name", [None, 1, b"x", type("Text", (str,), {})("x")])
def test_a_name_that_is_not_text_is_refused(kind, sampling_name):
    with pytest.raises(TypeError, match='"sampling_name"'):
        kind(sampling_name)


@pytest.mark.parametrize("kind", SEEDED_KINDS)
@pytest.mark.parametrize("seed", [(1, 2), 7, "12"])
def test_a_seed_that_is_not_a_list_is_refused(kind, seed, table):
    with pytest.raises(TypeError, match='"seed"'):
        kind("x", seed)
    with pytest.raises(TypeError, match='"seed"'):
        kind.from_meta(table[2]["active"], seed=seed)


def test_the_continuous_head_passes_the_scores_on(table):
    head = Realdraw("age", name="x", dtype="float64")
    scores = tf.constant([[0.5], [-1.25], [3.0]])
    assert head.name == "age_Drawhead" and head.dtype == "float32"
    np.testing.assert_array_equal(head(scores, True, seed=[1, 2]), [0.5, -1.25, 3.0])
    assert head(tf.zeros((0, 1))).shape == (0,)
    with pytest.raises(tf.errors.InvalidArgumentError):
        head(tf.zeros((2, 2)))

    class Scores(Realdraw):
        pass

    made = Scores.from_meta(table[2]["age"])
    assert type(made) is Scores and made.sampling_name == "age"


def test_categorical_draws_follow_the_categories_without_the_missing_slot():
    probabilities = tf.tile([[0.97, 0.006, 0.024]], [20000, 1])
    ids = Manylabeldraw("active")(probabilities).numpy()
    assert ids.dtype == np.int32 and ids.shape == (20000,) and set(ids) == {1, 2}
    assert abs(np.mean(ids == 1) - 0.2) < 0.02
    assert Manylabeldraw("one")(tf.constant([[0.9, 0.1]] * 5)).numpy().tolist() == [1] * 5
    assert Manylabeldraw("none")(tf.zeros((0, 4))).shape == (0,)


@pytest.mark.parametrize(
    "row",
    [[1.0, 0.0, 0.0, 0.0], [0.0, 0.0, 0.0, 0.0], [np.nan] * 4, [0.0, np.nan, np.nan, np.nan], [1.0, 0.0, 1e-45, 0.0]],
    ids=["underflow", "all zero", "all NaN", "NaN categories", "denormal"],
)
@pytest.mark.parametrize("seed", [None, [5, 6]])
def test_a_row_without_usable_weights_still_draws_a_category(row, seed):
    ids = Manylabeldraw("c", seed)(tf.constant([row] * 3000, tf.float32)).numpy()
    assert set(ids) <= {1, 2, 3}
    if np.nansum(row[1:]) == 0:  # nothing to go by: every category in turn
        assert set(ids) == {1, 2, 3}


def test_binary_draws():
    head = Twolabeldraw("flag")
    drawn = head(tf.constant([[1.0], [0.0]] * 50))
    assert drawn.dtype == tf.float32 and drawn.shape == (100,)
    assert drawn.numpy().tolist() == [0.0, 1.0] * 50
    assert abs(np.mean(head(tf.fill((20000, 1), 0.3)).numpy() == 0) - 0.3) < 0.02
    assert head(tf.zeros((0, 1))).shape == (0,)


@pytest.mark.parametrize("kind, width", [(Manylabeldraw, 5), (Twolabeldraw, 1)])
def test_a_seeded_head_repeats_its_draws_and_an_unseeded_one_does_not(kind, width, table):
    probabilities = tf.nn.softmax(tf.random.normal((400, width))) if width > 1 else tf.random.uniform((400, 1))
    seeded, twin, unseeded = kind("c", [3, 4]), kind.from_meta(table[2]["active"], [3, 4]), kind("c")
    assert seeded.seed == [3, 4] and unseeded.seed is None and twin.sampling_name == "active"
    first = seeded(probabilities).numpy()
    np.testing.assert_array_equal(seeded(probabilities), first)
    np.testing.assert_array_equal(twin(probabilities), first)
    assert not np.array_equal(kind("c", [3, 5])(probabilities), first)
    assert not np.array_equal(unseeded(probabilities), unseeded(probabilities))
    # A seed given to the call wins over the head's own.
    np.testing.assert_array_equal(unseeded(probabilities, seed=[3, 4]), first)


# ---------------------------------------------------------------------------------------------
# Factory and collection


def test_the_factory_chooses_by_meta_class(table):
    _, _, profileset = table
    chosen = {meta.name: Drawmint.get_drawhead(meta) for meta in profileset.metas}
    assert {name: [type(h).__name__ for h in heads] for name, heads in chosen.items()} == {
        "first name": ["Manylabeldraw"], "Income ($)": ["Realdraw"], "Größe": ["Realdraw"], "age": ["Realdraw"],
        "visits.total": ["Realdraw"], "active": ["Manylabeldraw"], "country": [], "note": [],
        "signup": ["Realdraw"]}
    assert chosen["signup"][0].sampling_name == profileset["signup"].unix_meta.name
    assert chosen["active"][0].seed is None
    [companion] = Drawmint.get_drawhead(meta=profileset["first name"].gapprofile)
    assert type(companion) is Manylabeldraw and companion.sampling_name == COMPANIONS["first name"]
    assert Drawmint.get_drawhead(profileset["age"])[0] is not chosen["age"][0]

    class Flags(Flagprofile):
        pass

    [flag] = Drawmint.get_drawhead(Flags(**{k: v for k, v in profileset["active"] if k != "nature"}))
    assert type(flag) is Manylabeldraw
    with pytest.raises(NotImplementedError, match=r"^Unrecognized meta type x$"):
        Drawmint.get_drawhead("x")


def test_the_collection_of_a_table_draws_every_column(chain):
    emitset, drawset, outputs = chain
    assert list(drawset) == list(emitset) == list(HEAD_NAMES) and len(drawset) == len(HEAD_NAMES)
    assert [drawset[name].name for name in drawset] == [f"{layer}_Drawhead" for layer in HEAD_NAMES.values()]
    sampled = drawset({**outputs, "unused": tf.zeros(3)}, "ignored", other=1)
    assert list(sampled) == list(HEAD_NAMES)
    for name, values in sampled.items():
        assert values.shape == (500,), name
        width = outputs[name].shape[1]
        if width == 1:
            assert values.dtype == tf.float32 and np.array_equal(values, outputs[name][:, 0]), name
        else:
            assert values.dtype == tf.int32 and set(values.numpy()) <= set(range(1, width)), name


def test_repeated_names_missing_entries_and_refused_arguments():
    first, last = Realdraw("a"), Manylabeldraw("a")
    drawset = Drawset(drawheads=[first, Realdraw("b"), last])
    assert list(drawset) == ["a", "b"] and len(drawset) == 2 and drawset["a"] is last
    with pytest.raises(KeyError, match="b"):
        drawset({"a": tf.constant([[0.0, 1.0]])})
    with pytest.raises(TypeError, match='"drawheads"'):
        Drawset((first,))
    with pytest.raises(TypeError, match='"key"'):
        drawset[0]
    with pytest.raises(KeyError, match="c"):
        drawset["c"]
    empty = Drawset([])
    assert len(empty) == 0 and list(empty) == [] and empty({"a": tf.zeros(1)}) == {} and empty({}, seed=1) == {}


# ---------------------------------------------------------------------------------------------
# Seeded sampling


@pytest.mark.parametrize("seed", [0, 7, -3, 2**70])
def test_one_seed_repeats_every_draw(chain, table, seed):
    _, drawset, outputs = chain
    first = drawset(outputs, seed=seed)
    rebuilt = Drawset.from_profileset(profileset=table[2])
    for again in (drawset(outputs, seed=seed), rebuilt(outputs, seed=seed)):
        for name in first:
            np.testing.assert_array_equal(again[name], first[name], err_msg=name)
    other = drawset(outputs, seed=seed + 1)
    assert not np.array_equal(other["first name"], first["first name"])


def test_seeds_that_share_their_low_bits_draw_differently(chain):
    _, drawset, outputs = chain
    draws = [drawset(outputs, seed=seed)["first name"].numpy() for seed in (0, 2**64, 2**65, -(2**64))]
    assert all(not np.array_equal(a, b) for i, a in enumerate(draws) for b in draws[i + 1:])


def test_unseeded_draws_differ_and_the_seed_must_be_an_int(chain):
    _, drawset, outputs = chain
    assert not np.array_equal(drawset(outputs)["first name"], drawset(outputs, seed=None)["first name"])
    for seed in (True, 1.0, "1", [1, 2]):
        with pytest.raises(TypeError, match='"seed"'):
            drawset(outputs, seed=seed)


def test_columns_draw_from_streams_of_their_own():
    """Columns with the same probabilities are not tied together by shared random numbers."""
    names = ["a", "b", "c d", "a_missing_values"]
    drawset = Drawset([Manylabeldraw(name) for name in names] + [Twolabeldraw("e"), Twolabeldraw("f")])
    probabilities = tf.fill((2000, 3), 1 / 3)
    half = tf.fill((2000, 1), 0.5)
    sampled = drawset({**dict.fromkeys(names, probabilities), "e": half, "f": half}, seed=11)
    for one, other in [("a", "b"), ("a", "c d"), ("a", "a_missing_values"), ("e", "f")]:
        agreement = np.mean(sampled[one].numpy() == sampled[other].numpy())
        assert agreement < 0.6, (one, other)  # 0.5 or 1/3 by chance alone


def test_a_seeded_sample_repeats_in_a_fresh_interpreter(fresh_python, tmp_path):
    drawset = Drawset([Manylabeldraw("city, town"), Twolabeldraw("Größe")])
    inputs = {"city, town": tf.nn.softmax(tf.random.normal((50, 6))).numpy(), "Größe": np.full((50, 1), 0.5, np.float32)}
    expected = {k: v.numpy() for k, v in drawset({k: tf.constant(v) for k, v in inputs.items()}, seed=42).items()}
    path = tmp_path / "draws.pkl"
    path.write_bytes(pickle.dumps((inputs, expected)))
    fresh_python(
        f"""
        import pickle
        import numpy as np
        import tensorflow as tf
        from quillmore3.layer.drawheads import Drawset, Manylabeldraw, Twolabeldraw
        inputs, expected = pickle.loads(open({str(path)!r}, "rb").read())
        drawset = Drawset([Manylabeldraw("city, town"), Twolabeldraw("Größe")])
        got = drawset({{k: tf.constant(v) for k, v in inputs.items()}}, seed=42)
        for name in expected:
            np.testing.assert_array_equal(got[name].numpy(), expected[name])
        """
    )


@pytest.fixture(scope="module")
def wide_chain():
    """The heads of a table of 18 columns of every kind, twice the shared one side by side."""
    profileset = wide_profileset()
    return Emitset.from_profileset(profileset=profileset), Drawset.from_profileset(profileset=profileset)


@pytest.mark.parametrize("rows, seed", [(1, 0), (999, 7), (1000, -3), (4097, 2**40)])
def test_the_collections_sample_what_each_head_samples_alone(wide_chain, rows, seed):
    emitset, drawset = wide_chain
    engine_output = tf.random.normal((rows, 32), seed=rows)
    expected_outputs, expected = head_by_head(emitset, drawset, engine_output, seed)
    outputs = emitset(engine_output)
    sampled = drawset(outputs, seed=seed)
    assert list(outputs) == list(expected_outputs) and list(sampled) == list(expected)
    assert len(sampled) == 2 * len(HEAD_NAMES) and {values.dtype for values in sampled.values()} == {tf.int32, tf.float32}
    for name in expected:
        np.testing.assert_array_equal(outputs[name], expected_outputs[name], err_msg=name)
        assert sampled[name].dtype == expected[name].dtype and sampled[name].shape == (rows,), name
        np.testing.assert_array_equal(sampled[name], expected[name], err_msg=name)


def test_unseeded_draws_under_a_global_seed_are_those_of_the_heads_in_turn(wide_chain):
    emitset, drawset = wide_chain
    outputs = emitset(tf.random.normal((200, 32), seed=2))
    tf.random.set_seed(4)
    expected = {name: head(outputs[name]) for name, head in drawset.items()}
    tf.random.set_seed(4)
    sampled = drawset(outputs)
    for name in expected:
        np.testing.assert_array_equal(sampled[name], expected[name], err_msg=name)


def test_rows_without_usable_weights_draw_as_their_head_draws_them_alone(wide_chain):
    """A categorical column with such rows draws again on its own; its neighbours keep their draws."""
    emitset, drawset = wide_chain
    outputs = emitset(tf.random.normal((300, 32), seed=1))
    broken = dict(outputs)
    for name, row in [("first name", [np.nan] * 4), ("active b", [1.0, 0.0, 0.0])]:
        values = outputs[name].numpy()
        values[::7] = row
        broken[name] = tf.constant(values)
    expected = {name: head(broken[name], seed=tf.random.experimental.stateless_fold_in(
        tf.constant([5, 0], tf.int64), name_hash(name))) for name, head in drawset.items()}
    sampled = drawset(broken, seed=5)
    for name in expected:
        np.testing.assert_array_equal(sampled[name], expected[name], err_msg=name)
    assert set(sampled["first name"].numpy()[::7]) == {1, 2, 3}


def test_a_head_of_another_kind_is_called_through_keras():
    """Keras builds such a head on its first call: its weights exist when its draw runs."""

    class Scaled(Drawhead):
        def build(self, input_shape):
            self.scale = self.add_weight(name="scale", shape=(), initializer="ones")
            super().build(input_shape)

        def call(self, inputs, *args, **kwargs):
            return tf.squeeze(inputs, -1) * self.scale

    drawset = Drawset([Scaled("a"), Realdraw("b")])
    scores = tf.constant([[0.5], [2.0]])
    for seed in (None, 3):
        sampled = drawset({"a": scores, "b": scores}, seed=seed)
        np.testing.assert_array_equal(sampled["a"], [0.5, 2.0])
        np.testing.assert_array_equal(sampled["b"], [0.5, 2.0])


# ---------------------------------------------------------------------------------------------
# From engine output to a table


def test_the_chain_from_engine_output_decodes_into_the_table(table, chain):
    df, feed, profileset = table
    emitset, drawset, _ = chain
    inverse = Warpset.from_profileset(profileset, inverse=True)
    engine_output = tf.random.normal((400, 32), seed=9)
    frame = feed.from_tensors(inverse(drawset(emitset(engine_output), seed=5)), profileset=profileset)
    assert isinstance(frame, pd.DataFrame) and list(frame.columns) == list(df.columns) and len(frame) == 400
    # Sampled values come back as built-in values: 32-bit columns widen to 64 bits.
    assert {c: frame[c].dtype.kind for c in df} == {c: df[c].dtype.kind for c in df}
    assert all(frame[c].dtype == df[c].dtype for c in ["Income ($)", "visits.total", "active", "signup"])
    assert set(frame["first name"].dropna()) <= {"Ann", "Bo", "Cy"} and frame["first name"].isna().any()
    assert set(frame["country"]) == {"NO"} and set(frame["note"].dropna()) == {"x"}
    assert frame["signup"].isna().any() and frame["Income ($)"].isna().any()
    for column in ["Income ($)", "age", "visits.total"]:
        values = frame[column].dropna()
        assert values.between(df[column].min(), df[column].max()).all(), column
    again = feed.from_tensors(inverse(drawset(emitset(engine_output), seed=5)), profileset=profileset)
    pd.testing.assert_frame_equal(again.drop(columns=["Income ($)"]), frame.drop(columns=["Income ($)"]))


@pytest.mark.serial  # a time bound: measured without neighbours
def test_a_million_rows_are_drawn_quickly(chain):
    emitset, drawset, _ = chain
    engine_output = tf.random.normal((1_000_000, 32))
    drawset(emitset(engine_output[:10]), seed=1)  # first calls build the heads
    start = time.perf_counter()
    sampled = drawset(emitset(engine_output), seed=1)
    elapsed = time.perf_counter() - start
    assert all(values.shape == (1_000_000,) for values in sampled.values())
    assert elapsed < 10, elapsed
