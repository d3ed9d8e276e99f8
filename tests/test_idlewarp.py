import tensorflow as tf

from quillmore3.transformer import Idlewarp


def test_call_returns_the_very_dictionary():
    xs = {"id": tf.constant([1, 2], tf.int64), "other": tf.constant([0.5])}
    assert Idlewarp("id", tf.int64).call(xs) is xs


def test_always_forward_and_rebuilt_from_any_class_name():
    config = Idlewarp("id", tf.int64).get_config()
    assert list(config) == ["name", "trainable", "dtype", "__class__", "col", "sub_transformers"]
    config["__class__"] = "Other"
    rebuilt = Idlewarp.from_dict(config, True)
    assert rebuilt.inverse is False and rebuilt.name == "Idlewarp_id" and rebuilt.dtype == "int64"
