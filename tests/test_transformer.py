import numpy as np
import pytest
import tensorflow as tf

from quillmore3.layer.engines.latentcore import DEFAULT_TF_DTYPE
from quillmore3.transformer import (
    Clockwarp,
    Fixedwarp,
    Flagwarp,
    Gapwarp,
    Idlewarp,
    Labelwarp,
    Rankwarp,
    Transformer,
)


def rankwarp(col="age", inverse=False, dtype="float64"):
    return Rankwarp(col, inverse, np.array([0.0, 10.0, 20.0]), np.linspace(0, 1, 3), dtype)


def test_engine_dtype_is_float32_and_shared_by_transformers():
    assert DEFAULT_TF_DTYPE is tf.float32
    assert rankwarp()._engine_dtype is DEFAULT_TF_DTYPE


@pytest.mark.parametrize(
    "make, name",
    [
        (lambda: rankwarp(), "Rankwarp_age"),
        (lambda: rankwarp(inverse=True), "Rankwarp_age"),
        (lambda: Gapwarp(col="x", missing_value_col="x_missing_values", dtype="float32"),
         "Gapwarp_x_x_missing_values"),
        (lambda: Idlewarp("id", "int64"), "Idlewarp_id"),
        (lambda: Labelwarp("a b", False, ["u"], tf.string), "Labelwarp_a-20-b"),
        (lambda: Labelwarp("a.b", False, ["u"], tf.string), "Labelwarp_a-2e-b"),
        (lambda: Labelwarp("a-20-b", False, ["u"], tf.string), "Labelwarp_a-2d-20-2d-b"),
        (lambda: Flagwarp("città,1", False, tf.bool), "Flagwarp_citt-e0--2c-1"),
    ],
)
def test_layer_names_are_class_and_columns_made_safe_for_tensorflow(make, name):
    transformer = make()
    assert transformer.name == name
    with tf.name_scope(transformer.name):  # a valid scope name
        pass


def test_forward_name_from_columns_and_inverse_name_from_features():
    forward = Clockwarp("t", False, "float64", {"hour": "t_hour"}, [rankwarp("t"), Labelwarp("t_hour", False, [1, 2], "int32")])
    inverse = Clockwarp("t", True, "float64", {"hour": "t_hour"}, [rankwarp("t", inverse=True)])
    assert forward.name == inverse.name == "Clockwarp_t"
    assert forward.features == ["t", "t_hour"] and inverse.features == ["t"]


def test_missing_dtype_names_the_layer():
    with pytest.raises(TypeError, match="^None supplied for argument dtype for Transformer 'Fixedwarp_c'. "
                       r"A tf.dtypes.DType must be supplied, e.g. tf.float64.$"):
        Fixedwarp("c", False, None, 1)


@pytest.mark.parametrize("bad", [b"c", 1, None])
def test_col_must_be_a_str(bad):
    with pytest.raises(TypeError, match='"col"'):
        Idlewarp(bad, "int32")


def test_base_is_abstract():
    with pytest.raises(TypeError, match="abstract"):
        Transformer("c", False, "int32")
    with pytest.raises(NotImplementedError):
        Transformer.from_dict({}, False)


def test_config_holds_keras_keys_then_base_keys_then_own_keys():
    sub = rankwarp("t")
    clock = Clockwarp("t", False, "float64", None, [sub])
    config = clock.get_config()
    assert list(config) == ["name", "trainable", "dtype", "__class__", "col", "sub_transformers",
                            "exogenous_features"]
    assert config["dtype"] == "float64" and config["trainable"] is False
    assert list(config["sub_transformers"]) == ["Rankwarp_t"]
    assert config["sub_transformers"]["Rankwarp_t"]["__class__"] == "Rankwarp"
    assert Idlewarp("i", "int32").get_config()["sub_transformers"] == {}


def test_sub_transformers_rebuild_by_class_name_in_the_given_direction():
    config = {"Rankwarp_a": rankwarp("a").get_config(),
              "Fixedwarp_b": Fixedwarp("b", False, "string", "k").get_config()}
    rebuilt = Transformer._get_sub_transformers(config, True)
    assert [type(t) for t in rebuilt] == [Rankwarp, Fixedwarp]
    assert all(t.inverse for t in rebuilt)
    assert all("__class__" in c for c in config.values())


@pytest.mark.parametrize("config, missing", [({"col": "a"}, "__class__"), ({"__class__": "Nope"}, "Nope")])
def test_sub_transformer_without_registered_class_is_a_key_error(config, missing):
    with pytest.raises(KeyError, match=missing):
        Transformer._get_sub_transformers({"x": config}, False)


def test_configuration_of_the_base_class_is_found_but_cannot_rebuild():
    with pytest.raises(NotImplementedError):
        Transformer._get_sub_transformers({"x": {"__class__": "Transformer"}}, False)


def test_dtype_is_the_layer_dtype_name():
    assert Labelwarp("c", False, ["a", "b"], tf.string).dtype == "string"
    assert rankwarp(dtype=tf.int64).dtype == "int64"
