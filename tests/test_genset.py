import pandas as pd
import pytest
import tensorflow as tf

from quillmore3.meta import Profileset
from quillmore3.model import Model
from quillmore3.model.callbacks import Tickwatch
from quillmore3.model.genset import Genset
from quillmore3.tablefeed.tablefeeds.framefeed import Framefeed


@pytest.fixture(scope="module")
def profileset():
    frame = pd.DataFrame({"x": [1.0, 2.0, 3.0], "y": [1.5, 2.5, 0.5], "z": [3.0, 1.0, 2.0]})
    return Profileset.from_tablefeed(Framefeed(frame))


class Recorder(Model):
    """A model that records how the collection drives it and samples a constant."""

    def __init__(self, profileset, own=(), value=0.0):
        super().__init__(profileset=profileset)
        self.own, self.value, self.calls = list(own), value, []

    def get_callbacks(self, distributed):
        self.calls.append(("get_callbacks", distributed))
        return list(self.own)

    def fit(self, data, **kwargs):
        self.calls.append(("fit", data, kwargs))
        return self

    def fit_spark(self, **kwargs):
        self.calls.append(("fit_spark", kwargs))
        return self

    def sample(self, num_rows, seed=None):
        return {name: tf.fill([num_rows], self.value) for name in self.cols}


def sub(profileset, *names):
    return Profileset(metas=[profileset[name] for name in names], num_rows=profileset.num_rows)


def test_mapping_by_column_tuples(profileset):
    first, second, again = Recorder(sub(profileset, "x")), Recorder(sub(profileset, "y", "z")), Recorder(sub(profileset, "x"))
    genset = Genset(models=[first, second, again])
    assert list(genset) == [("x",), ("y", "z")] and len(genset) == 2
    assert genset[("x",)] is again and genset.models == [again, second]
    assert ("x",) in genset
    for key in ["x", ["x"], None]:
        with pytest.raises(TypeError, match="tuple"):
            genset[key]
    with pytest.raises(TypeError):
        "x" in genset
    with pytest.raises(KeyError):
        genset[("q",)]


def test_fit_shares_callbacks_and_adds_each_models_own(profileset):
    shared, a, b = tf.keras.callbacks.Callback(), tf.keras.callbacks.Callback(), tf.keras.callbacks.Callback()
    m1, m2 = Recorder(sub(profileset, "x"), own=[a]), Recorder(sub(profileset, "y"), own=[b])
    callbacks = [shared]
    data = object()
    assert Genset(models=[m1, m2]).fit(data, epochs=2, steps_per_epoch=3, callbacks=callbacks, verbose=2) is not None
    assert callbacks == [shared]
    for model, own in [(m1, a), (m2, b)]:
        assert model.calls[0] == ("get_callbacks", False)
        _, got, kwargs = model.calls[1]
        assert got is data
        assert kwargs == {"epochs": 2, "steps_per_epoch": 3, "callbacks": [shared, own], "verbose": 0}


@pytest.mark.parametrize("callbacks, expected", [(None, 1), ([], 0)])
def test_fit_makes_a_progress_line_only_without_callbacks(profileset, callbacks, expected):
    model = Recorder(sub(profileset, "x"))
    Genset(models=[model]).fit(None, epochs=1, steps_per_epoch=1, callbacks=callbacks, verbose=2)
    given = model.calls[1][2]["callbacks"]
    watches = [c for c in given if isinstance(c, Tickwatch)]
    assert len(watches) == expected
    assert all(w.verbose == 2 and w.monitor == "loss" for w in watches)


def test_fit_spark_passes_everything_by_keyword(profileset):
    model = Recorder(sub(profileset, "x"))
    Genset(models=[model]).fit_spark("feed", "warp", "profile", 8, 2, 3, 2, callbacks=[], verbose=1)
    assert model.calls[0] == ("get_callbacks", True)
    assert model.calls[1] == ("fit_spark", dict(tablefeed="feed", warpset="warp", profileset="profile", batch_size=8,
                                                epochs=2, steps_per_epoch=3, num_workers=2, callbacks=[], verbose=0))


def test_sample_merges_with_the_later_model_winning(profileset):
    genset = Genset(models=[Recorder(sub(profileset, "x", "y"), value=1.0), Recorder(sub(profileset, "z", "y"), value=2.0)])
    sampled = genset.sample(3, seed=0)
    assert list(sampled) == ["x", "y", "z"]
    assert sampled["y"].numpy().tolist() == [2.0] * 3
    assert Genset(models=[]).sample(3) == {} and len(Genset(models=iter([]))) == 0


@pytest.mark.parametrize(
    "call",
    [
        lambda g: g.sample(None),
        lambda g: g.sample(3, seed=1.0),
        lambda g: g.fit(None, epochs=1.0, steps_per_epoch=1),
        lambda g: g.fit(None, epochs=1, steps_per_epoch=1, callbacks=()),
        lambda g: g.fit_spark(None, None, None, 8, 1, 1, True),
    ],
)
def test_argument_types_are_refused_before_any_model_is_asked(profileset, call):
    model = Recorder(sub(profileset, "x"))
    with pytest.raises(TypeError):
        call(Genset(models=[model]))
    assert model.calls == []


@pytest.mark.parametrize("key", [("q",), ("x", "q"), ()])
def test_a_missing_key_is_the_errors_one_argument(profileset, key):
    genset = Genset(models=[Recorder(sub(profileset, "x"))])
    with pytest.raises(KeyError) as error:
        genset[key]
    assert error.value.args == (key,)
