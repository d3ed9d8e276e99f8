import pytest
import tensorflow as tf

import quillmore3
from quillmore3 import Fieldkind, Nature
from quillmore3.fieldkind import fieldkind_to_tf_type_map


def test_members_in_order_with_values():
    assert [(m.name, m.value) for m in Fieldkind] == [
        ("BOOLEAN", "bool"), ("DATETIME", "datetime"), ("FLOAT", "float32"),
        ("DOUBLE", "float64"), ("INTEGER", "int32"), ("LONG", "int64"), ("STRING", "string"),
    ]
    assert Fieldkind.__bases__[0] is str and Fieldkind.__doc__ == (
        "Class to define the internal dtypes that can be handled."
    )


def test_lookup_by_value_only():
    assert Fieldkind("float32") is Fieldkind.FLOAT and Fieldkind.FLOAT == "float32"
    assert Fieldkind(Fieldkind.LONG) is Fieldkind.LONG
    for bad in ["datetime64[ns]", "object", "FLOAT", None]:
        with pytest.raises(ValueError):
            Fieldkind(bad)


def test_formats_as_its_value():
    assert f"{Fieldkind.DOUBLE}" == "float64" and "{}".format(Fieldkind.DOUBLE) == "float64"


def test_tf_dtype_map():
    assert list(fieldkind_to_tf_type_map) == list(Fieldkind)
    assert fieldkind_to_tf_type_map[Fieldkind.DATETIME] == tf.float64
    assert fieldkind_to_tf_type_map[Fieldkind.DOUBLE] == tf.float64
    assert fieldkind_to_tf_type_map["int64"] == tf.int64
    assert fieldkind_to_tf_type_map[Fieldkind.STRING] == tf.string
    with pytest.raises(KeyError):
        fieldkind_to_tf_type_map["object"]


def test_nature_from_package_root():
    assert quillmore3.Nature is Nature
    assert Nature.CATEGORICAL != Nature.CONTINUOUS
    assert {Nature.CATEGORICAL: 1}[Nature.CATEGORICAL] == 1
