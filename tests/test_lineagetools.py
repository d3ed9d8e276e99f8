import pytest

from quillmore3.utils import assert_dict_is_config_for_class, get_registry

MESSAGE = (
    "The supplied dictionary is a config for the {} class, not this class which is a {}. "
    "Please supply a config for the correct class in order to instantiate it using from_dict."
)


def make_tree():
    class Root: pass
    class Left(Root): pass
    class Right(Root): pass
    class Both(Left, Right): pass  # reachable through two parents
    class Leaf(Both): pass
    return Root, Left, Right, Both, Leaf


def test_registry_holds_tree_with_root_last():
    Root, Left, Right, Both, Leaf = make_tree()
    registry = get_registry(Root)
    assert registry == {"Left": Left, "Right": Right, "Both": Both, "Leaf": Leaf, "Root": Root}
    assert list(registry)[-1] == "Root"
    assert get_registry(Leaf) == {"Leaf": Leaf}


def test_registry_name_clashes():
    Root, *_ = make_tree()
    Shadow = type("Root", (Root,), {})  # a derived class named like the root
    Twin1 = type("Twin", (Root,), {})
    Twin2 = type("Twin", (Root,), {})
    registry = get_registry(Root)
    assert registry["Root"] is Root and registry["Root"] is not Shadow
    assert registry["Twin"] in (Twin1, Twin2)


def test_config_check_passes_and_fails_with_message():
    class Labelprofile: pass
    class Flagprofile: pass
    d = {"__class__": "Labelprofile"}
    assert assert_dict_is_config_for_class(d, Labelprofile) is None
    with pytest.raises(AssertionError) as error:
        assert_dict_is_config_for_class(d, Flagprofile)
    assert str(error.value) == MESSAGE.format("Labelprofile", "Flagprofile")
    with pytest.raises(AssertionError) as error:
        assert_dict_is_config_for_class({"__class__": 3}, Flagprofile)
    assert str(error.value) == MESSAGE.format(3, "Flagprofile")
    with pytest.raises(KeyError, match="__class__"):
        assert_dict_is_config_for_class({}, Flagprofile)
    assert d == {"__class__": "Labelprofile"}


@pytest.mark.parametrize("d", [None, [("__class__", "A")], type("Sub", (dict,), {})()])
def test_config_check_wants_exactly_a_dict(d):
    with pytest.raises(TypeError, match='argument "d" must be dict'):
        assert_dict_is_config_for_class(d, int)


def test_config_check_is_an_assertion(fresh_python):
    fresh_python(
        """
        from quillmore3.utils import assert_dict_is_config_for_class
        assert_dict_is_config_for_class({}, int)
        assert_dict_is_config_for_class({"__class__": "str"}, int)
        try:
            assert_dict_is_config_for_class(None, int)
        except TypeError:
            pass
        else:
            raise SystemExit("type check must stay under -O")
        """,
        "-O",
    )
