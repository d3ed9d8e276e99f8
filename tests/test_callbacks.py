import gc

import numpy as np
import pytest
import tensorflow as tf

from quillmore3.model.callbacks import Sweeper, Tickwatch


def tiny_model():
    inputs = tf.keras.Input(shape=(1,))
    model = tf.keras.Model(inputs, tf.keras.layers.Dense(1)(inputs))
    model.compile(optimizer="sgd", loss="mse")
    return model


def test_epoch_line(capsys):
    watch = Tickwatch(verbose=1)
    watch.on_epoch_begin(0)
    watch.on_epoch_end(0, logs={"loss": 0.6931})
    out = capsys.readouterr().out
    assert out == "\rTraining epoch  1 loss=0.69  "
    assert len(out) == 30


def test_batch_line_shows_the_spinner_frame_of_the_optimizer_step(capsys):
    watch = Tickwatch(verbose=2)
    watch.set_model(tiny_model())
    watch.model.optimizer.iterations.assign(7)
    watch.on_epoch_begin(4)
    watch.on_train_batch_end(0, logs={"loss": 1.5})
    assert capsys.readouterr().out == "\r\u281b Training epoch  5 loss=1.50  "


@pytest.mark.parametrize(
    "epoch, value, expected",
    [(99, 10.25, "\rTraining epoch 100 loss=10.25  "), (None, float("nan"), "\rTraining epoch  1 loss=nan   ")],
)
def test_epoch_number_and_loss_widths(capsys, epoch, value, expected):
    watch = Tickwatch(verbose=1)
    if epoch is not None:
        watch.on_epoch_begin(epoch)
    watch.on_epoch_end(epoch, logs={"loss": value})
    assert capsys.readouterr().out == expected


@pytest.mark.parametrize(
    "verbose, expected",
    [
        (0, ""),
        (1, "\rTraining epoch  1 loss={l}  \rTraining epoch  2 loss={l}  \nTraining Complete.\n"),
    ],
)
def test_fit_output_by_verbosity(capsys, verbose, expected):
    model = tiny_model()
    x = np.zeros((4, 1), "float32")
    model.fit(x, x, epochs=2, verbose=0, callbacks=[Tickwatch(verbose=verbose)])
    out = capsys.readouterr().out
    assert out == expected.format(l="0.00")


def test_verbose_two_prints_batch_lines_and_no_epoch_line(capsys):
    model = tiny_model()
    x = np.zeros((4, 1), "float32")
    model.fit(x, x, epochs=2, batch_size=2, verbose=0, callbacks=[Tickwatch(verbose=2)])
    out = capsys.readouterr().out
    assert out.count("\r") == 4 and "\rTraining" not in out
    assert out.endswith("\nTraining Complete.\n")


@pytest.mark.parametrize("verbose, batch_hooks", [(0, False), (1, False), (2, True)])
def test_only_batch_lines_make_keras_call_batch_hooks(verbose, batch_hooks):
    """Keras copies every logged value out of each training step for callbacks with batch hooks,
    which keeps steps from running on; a progress line per epoch needs none."""
    hooks = tf.keras.callbacks.CallbackList([Tickwatch(verbose=verbose)], model=tiny_model())
    assert hooks._should_call_train_batch_hooks is batch_hooks


def test_missing_monitor_fails_the_hook():
    with pytest.raises(KeyError):
        Tickwatch(monitor="val_loss").on_epoch_end(0, logs={"loss": 1.0})


@pytest.mark.parametrize("kwargs", [{"monitor": 1}, {"verbose": True}, {"verbose": 1.0}])
def test_tickwatch_argument_types(kwargs):
    with pytest.raises(TypeError):
        Tickwatch(**kwargs)


def test_sweeper_collects_every_tenth_epoch(monkeypatch):
    calls = []
    monkeypatch.setattr(gc, "collect", lambda *a: calls.append(a))
    model = tiny_model()
    x = np.zeros((2, 1), "float32")
    model.fit(x, x, epochs=25, verbose=0, callbacks=[Sweeper()])
    assert len(calls) == 3
    calls.clear()
    Sweeper().on_epoch_end(9)
    assert calls == []
