"""The public operations document themselves, and the layer namespace offers its collections."""
import inspect

import pytest

import quillmore3.layer
from quillmore3.layer.emitheads import Emitset
from quillmore3.model.genset import Genset
from quillmore3.model.models import Drawgen, Latentgen, Tallygen
from quillmore3.synthesizer import Rowforge

PUBLIC = {
    Rowforge: ["__init__", "from_df", "from_tablefeed", "from_profileset", "fit", "sample"],
    Genset: ["__getitem__", "models", "fit", "fit_spark", "sample"],
    Latentgen: ["sample", "fit", "fit_spark", "get_config", "from_config", "from_profileset",
                "get_callbacks"],
    Drawgen: ["fit", "fit_spark", "sample", "get_config", "from_config"],
    Tallygen: ["fit", "fit_spark", "sample", "get_config", "from_config"],
}


@pytest.mark.parametrize("cls, name", [(cls, name) for cls, names in PUBLIC.items() for name in names])
def test_public_operations_say_what_they_do(cls, name):
    doc = inspect.getdoc(inspect.getattr_static(cls, name).__get__(None, cls)
                         if name != "models" else cls.models)
    assert doc and len(doc) > 20, f"{cls.__name__}.{name}"


def test_help_shows_the_documentation_beside_the_signature():
    assert "Train the models on df" in Rowforge.fit.__doc__
    assert str(inspect.signature(Rowforge.sample)) == "(self, num_rows=None, seed=None, **kwargs)"


def test_the_layer_namespace_offers_emitset():
    assert quillmore3.layer.Emitset is Emitset
