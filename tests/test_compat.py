"""The private symbols of the libraries underneath, one test each: a release that moves one fails
here by name, not somewhere deep in training."""
import re

import keras
import pytest
import tensorflow as tf

import gluedemo

# ---------------------------------------------------------------------------------------------
# The lookup behind every accessor


@pytest.mark.parametrize(
    "module, name, cause",
    [("keras.src.engine.functional", "Gone", AttributeError), ("keras.src.no_such_module", "Functional", ImportError)],
)
def test_a_missing_private_symbol_names_itself_and_the_installed_version(module, name, cause):
    message = f"quillmore3 needs `{module}.{name}`, which the installed Keras {keras.__version__} does not provide"
    with pytest.raises(ImportError, match=re.escape(message)) as raised:
        gluedemo.private_symbol(module, name, "Keras", "keras")
    assert isinstance(raised.value.__cause__, cause)


def test_a_library_that_cannot_tell_its_version_is_still_named():
    with pytest.raises(ImportError, match=re.escape("the installed Thing of unknown version does not provide")):
        gluedemo.private_symbol("keras.src.engine.functional", "Gone", "Thing", "no_such_package")


# ---------------------------------------------------------------------------------------------
# Keras


def test_keras_functional_is_the_base_of_the_deep_model():
    from quillmore3.model.models import Latentgen

    Functional = gluedemo.compat_symbol("keras_functional")
    assert isinstance(Functional, type) and issubclass(Functional, tf.keras.Model)
    assert Functional.__name__ == "Functional" and issubclass(Latentgen, Functional)


def test_keras_adam_has_the_hooks_the_fused_adam_overrides():
    from quillmore3.model.models.latentgen import StepAdam

    Adam = gluedemo.compat_symbol("keras_adam")
    assert Adam is tf.keras.optimizers.Adam and issubclass(StepAdam, Adam)
    assert callable(Adam._clip_gradients) and callable(Adam._internal_apply_gradients)


def test_keras_adam_moments_are_the_slots_of_the_variable():
    variable = tf.Variable([1.0, 2.0])
    optimizer = tf.keras.optimizers.Adam(beta_1=0.9, beta_2=0.99)
    optimizer.apply_gradients([(tf.constant([0.5, -1.0]), variable)])
    m, v = gluedemo.keras_adam_moments(optimizer, variable)
    assert m.numpy() == pytest.approx([0.05, -0.1]) and v.numpy() == pytest.approx([0.0025, 0.01])
    with pytest.raises(ImportError, match=re.escape("needs `keras.optimizers.Adam._index_dict`, which the installed Keras")):
        gluedemo.keras_adam_moments(object(), variable)


# ---------------------------------------------------------------------------------------------
# TensorFlow


def test_tensorflow_reset_context_leaves_a_working_eager_context(fresh_python):
    # Run apart: resetting the context of this process would disturb the tests after it.
    out = fresh_python(
        """
        import gluedemo
        import tensorflow as tf

        reset = gluedemo.compat_symbol("tensorflow_reset_context")
        assert reset.__name__ == "_reset_context", reset
        tf.constant(1.0)
        reset()
        print(tf.executing_eagerly(), float(tf.constant(2.0) * 3))
        """
    )
    assert out.split() == ["True", "6.0"]
