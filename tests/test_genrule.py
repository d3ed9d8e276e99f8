import copy

import pytest

from quillmore3.model import Model
from quillmore3.model.genrule import Genrule, Genrules, verify_and_extract_models
from quillmore3.model.models import Drawgen, Latentgen, Tallygen


class Own(Model):
    """A model class of the caller's own, given as a class."""


@pytest.mark.parametrize(
    "genrules, expected",
    [
        ({"gender": {"model_type": "Drawgen"}}, {"gender": {"model_type": Drawgen}}),
        ({"row": {"model_type": Tallygen, "model_kwargs": {"start": 10}}},
         {"row": {"model_type": Tallygen, "model_kwargs": {"start": 10}}}),
        ({("x", "y"): {"model_type": "Latentgen"}, "z": {"model_type": Own, "model_kwargs": None}},
         {("x", "y"): {"model_type": Latentgen}, "z": {"model_type": Own, "model_kwargs": None}}),
        ({"a": {"model_type": "Tallygen"}, ("b",): {"model_type": "Drawgen", "model_kwargs": {"name": "b"}}},
         {"a": {"model_type": Tallygen}, ("b",): {"model_type": Drawgen, "model_kwargs": {"name": "b"}}}),
        ({}, {}),
    ],
)
def test_names_are_replaced_by_classes_in_the_callers_mapping(genrules, expected):
    records = list(genrules.values())
    assert verify_and_extract_models(genrules) is None
    assert genrules == expected
    assert all(a is b for a, b in zip(records, genrules.values()))
    assert verify_and_extract_models(genrules) is None and genrules == expected


@pytest.mark.parametrize(
    "genrules, message",
    [
        ({"a": {"model_type": "Drawgen"}, ("a", "b"): {"model_type": "Drawgen"}},
         r"Got repeats for: \['a', 'a'\]"),
        ({("a", "a"): {"model_type": "Drawgen"}}, r"Got repeats for: \['a', 'a'\]"),
        ({"a": {"model_type": "Drawgen"}, "b": {"model_type": "Nosuchgen"}}, "Model 'Nosuchgen' not found in models."),
        ({"a": {"model_type": "Drawgen", "model_kwarg": {}}}, "model_kwarg\n  extra fields not permitted"),
        ({"a": {"model_kwargs": {}}}, "model_type\n  field required"),
        ({"a": {"model_type": int}}, "subclass of Model expected"),
        ({"a": {"model_type": "Drawgen", "model_kwargs": 3}}, "model_kwargs\n  value is not a valid dict"),
        ({"a": "Drawgen"}, "value is not a valid dict"),
    ],
)
def test_invalid_mappings_are_refused_before_anything_changes(genrules, message):
    before = copy.deepcopy(genrules)
    # pydantic's errors, but for a model name that names no model, refused first with the names
    with pytest.raises(ValueError, match=message):
        verify_and_extract_models(genrules)
    assert genrules == before


def test_repeats_message_lists_every_repeat_in_key_order():
    with pytest.raises(ValueError) as raised:
        Genrules(overrides={"b": {"model_type": Drawgen}, ("c", "b", "c"): {"model_type": Drawgen}})
    assert "Meta names in model override dict must be unique. Got repeats for: ['b', 'c', 'b', 'c']" in str(raised.value)


def test_records():
    assert Genrule(model_type="Drawgen").model_kwargs is None
    assert Genrule(model_type=Tallygen, model_kwargs={"start": 3}).model_type is Tallygen
    rules = Genrules(overrides={("x", "y"): {"model_type": "Latentgen"}, "z": {"model_type": "Drawgen"}})
    assert list(rules.overrides) == [("x", "y"), "z"] and rules.overrides["z"].model_type == "Drawgen"
    with pytest.raises(ValueError, match="^Model 'Nosuchgen' not found in models.$") as raised:
        Genrule.validate_model("Nosuchgen")
    assert isinstance(raised.value.__cause__, AttributeError)
    assert Genrule.validate_model(Own) is Own


@pytest.mark.parametrize(
    "keys, expected",
    [
        (["b", ("c", "a"), "d"], ["b", "d", "c", "a"]),
        ([("c", "a"), "b"], ["b", "c", "a"]),
        (["a", ("a", "b")], ["a", "a", "b"]),
        ([], []),
    ],
)
def test_get_all_keys(keys, expected):
    assert Genrules.get_all_keys(dict.fromkeys(keys)) == expected
