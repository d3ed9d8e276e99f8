"""The shared glue: Python classes with C++ bodies, checks, assertions, pickling, module form."""
import base64
import ctypes
import inspect
import pathlib
import subprocess

import cloudpickle
import pydantic
import pytest
import tensorflow as tf

import gluedemo

PACKAGE_DIR = pathlib.Path(__file__).resolve().parent.parent / "quillmore3"


def test_abstract_base_and_subclass_methods():
    with pytest.raises(TypeError, match="abstract"):
        gluedemo.Shape()
    square = gluedemo.Square(3.0)
    assert square.area() == 9.0
    assert square.describe() == "Square with area 9.0"
    assert gluedemo.Square.unit().side == 1.0
    assert gluedemo.Square.halve(5.0) == 2.5
    assert square.perimeter == 12.0
    assert square.diagonal_squared == 18.0 and "diagonal_squared" in square.__dict__
    assert isinstance(square, gluedemo.Shape)


def test_generated_methods_have_exact_signatures_and_names():
    assert str(inspect.signature(gluedemo.Scaler.__init__)) == "(self, factor=2.0, **kwargs)"
    assert str(inspect.signature(gluedemo.checked_total)) == "(values, *, strict=True)"
    assert gluedemo.Square.area.__qualname__ == "Square.area"
    assert gluedemo.Square.__module__ == "gluedemo"
    assert gluedemo.Shape.__doc__ == "An abstract shape."


def test_exact_type_check_names_argument_and_types():
    with pytest.raises(TypeError, match='argument "values" must be list; got tuple'):
        gluedemo.checked_total((1.0,))
    with pytest.raises(TypeError, match='argument "side" must be float; got bool'):
        gluedemo.Square(True)
    with pytest.raises(TypeError, match='argument "key" must be str; got int'):
        gluedemo.Pairs([("a", 1)])[0]


def test_pydantic_model_fields_and_validators():
    record = gluedemo.Record(name="x", low=1)
    assert (record.high, record.note) == (10, None)
    with pytest.raises(pydantic.ValidationError, match="name must not be empty"):
        gluedemo.Record(name="", low=1)
    with pytest.raises(pydantic.ValidationError, match="low 5 above high 3"):
        gluedemo.Record(name="x", low=5, high=3)
    with pytest.raises(pydantic.ValidationError, match="less than or equal to 100"):
        gluedemo.Record(name="x", low=1, high=101)


def test_mapping_gets_its_mixin_methods():
    pairs = gluedemo.Pairs([("a", 1), ("b", 2)])
    assert list(pairs.items()) == [("a", 1), ("b", 2)]
    assert "b" in pairs and pairs.get("c") is None and len(pairs) == 2
    with pytest.raises(KeyError, match="c"):
        pairs["c"]


def test_keras_layer_with_super_calls():
    layer = gluedemo.Scaler(3.0, name="triple")
    assert layer(tf.constant([1.0, 2.0])).numpy().tolist() == [3.0, 6.0]
    config = layer.get_config()
    assert config["factor"] == 3.0 and config["name"] == "triple"
    assert gluedemo.Scaler.from_config(config).factor == 3.0

    class Doubled(gluedemo.Scaler):  # super(DefiningClass, self) must not recurse here
        def call(self, inputs):
            return super().call(inputs) * 2

    assert Doubled(1.5)(tf.constant([2.0])).numpy().tolist() == [6.0]


class Recorder:
    """A context manager that records how it was left, and may swallow or raise on leaving."""

    def __init__(self, swallow=False, raise_on_exit=None):
        self.swallow, self.raise_on_exit, self.calls = swallow, raise_on_exit, []

    def __enter__(self):
        self.calls.append("enter")
        return "entered"

    def __exit__(self, kind, value, traceback):
        self.calls.append((kind, value, traceback))
        if self.raise_on_exit is not None:
            raise self.raise_on_exit
        return self.swallow


def test_a_body_that_completes_leaves_the_manager_with_no_exception():
    manager = Recorder()
    assert gluedemo.run_within(manager, lambda value: value + "!") == "entered!"
    assert manager.calls == ["enter", (None, None, None)]


def fail(message):
    raise KeyError(message)


@pytest.mark.parametrize("fail_in", ["python", "c++"])
def test_an_exception_of_the_body_reaches_exit_then_passes_on(fail_in):
    manager = Recorder()
    expected = KeyError if fail_in == "python" else IndexError  # pybind11's own translation
    with pytest.raises(expected, match="broken") as raised:
        if fail_in == "python":
            gluedemo.run_within(manager, lambda value: fail("broken"))
        else:
            gluedemo.run_within_failing(manager, "broken")
    kind, value, traceback = manager.calls[1]
    assert kind is expected and value is raised.value
    if fail_in == "c++":
        return  # raised in C++, it has passed through no Python frame yet, so it has no traceback
    # The traceback where the body failed, which grows as the exception passes on.
    chain = value.__traceback__
    while chain is not None and chain is not traceback:
        chain = chain.tb_next
    assert traceback is not None and chain is traceback


@pytest.mark.parametrize("body", [lambda value: fail("broken"), None])
def test_a_true_result_of_exit_swallows_the_exception(body):
    manager = Recorder(swallow=True)
    if body is None:
        assert gluedemo.run_within_failing(manager, "broken") is None
    else:
        assert gluedemo.run_within(manager, body) is None
    assert manager.calls[1][0] in (KeyError, IndexError)


def test_an_error_raised_by_exit_propagates():
    leaving = RuntimeError("cannot leave")
    with pytest.raises(RuntimeError, match="cannot leave"):
        gluedemo.run_within(Recorder(raise_on_exit=leaving), lambda value: value)
    with pytest.raises(RuntimeError, match="cannot leave") as raised:
        gluedemo.run_within(Recorder(raise_on_exit=RuntimeError("cannot leave")), lambda value: fail("broken"))
    assert isinstance(raised.value.__context__, KeyError)


def test_a_manager_entered_is_looked_up_on_its_type_as_python_does():
    manager = Recorder()
    manager.__exit__ = lambda *args: pytest.fail("the instance's own __exit__ was called")
    gluedemo.run_within(manager, lambda value: None)
    assert manager.calls == ["enter", (None, None, None)]


def test_assertion_is_skipped_under_optimize(fresh_python):
    with pytest.raises(AssertionError, match="negative total -1.0"):
        gluedemo.checked_total([-1.0])
    out = fresh_python("import gluedemo; print(gluedemo.checked_total([-1.0]))", "-O")
    assert out.strip() == "-1.0"


def test_cloudpickle_class_instance_and_function_into_fresh_interpreter(fresh_python):
    payload = cloudpickle.dumps(
        (gluedemo.Square, gluedemo.Square(2.0), gluedemo.Record(name="r", low=0),
         gluedemo.scale_all)
    )
    out = fresh_python(
        f"""
        import base64, cloudpickle
        cls, square, record, scale_all = cloudpickle.loads(base64.b64decode({base64.b64encode(payload)!r}))
        import gluedemo
        assert cls is gluedemo.Square and square == gluedemo.Square(2.0)
        assert scale_all is gluedemo.scale_all
        print(square.area(), record.name, scale_all([1.0, 2.0], 3.0))
        """
    )
    assert out.split() == ["4.0", "r", "[3.0,", "6.0]"]


def built_modules():
    return sorted(PACKAGE_DIR.rglob("*.so"))


def test_every_module_exports_only_its_init_function():
    modules = built_modules()
    assert modules, "no built extension module found"
    for path in modules:
        symbols = subprocess.run(
            ["nm", "-D", "--defined-only", str(path)], capture_output=True, text=True, check=True
        ).stdout.split()
        exported = symbols[2::3]  # nm prints: address, kind, name
        name = path.name.split(".")[0]
        assert exported == [f"PyInit_{name}"], (path, exported)


def test_modules_use_multi_phase_initialisation():
    path = next(p for p in built_modules() if p.name.startswith("fieldkind."))
    init = ctypes.PyDLL(str(path)).PyInit_fieldkind
    init.restype = ctypes.c_void_p
    address = init()
    # The definition is a static object: hold an extra reference so it is never freed.
    ctypes.pythonapi.Py_IncRef(ctypes.c_void_p(address))
    assert type(ctypes.cast(address, ctypes.py_object).value).__name__ == "moduledef"


def test_declared_uses_are_published_and_read_live(monkeypatch):
    import json

    assert gluedemo.__uses__ == {
        "json": ("dumps",),
        "graphlib": ("TopologicalSorter", "no_such_name"),
    }
    assert gluedemo.__uses_on_first_use__ == ("graphlib",)
    assert gluedemo.used("json_module") is json and gluedemo.used("dumps") is json.dumps
    monkeypatch.setattr(json, "dumps", repr)  # a replaced attribute is seen at once
    assert gluedemo.used("dumps") is repr
    with pytest.raises(RuntimeError, match="gluedemo uses 'loads' without declaring it"):
        gluedemo.used("loads")
    with pytest.raises(ImportError, match="^cannot import name 'no_such_name' from 'graphlib'$"):
        gluedemo.used("no_such_name")


def test_a_faulty_declaration_refuses_to_load():
    with pytest.raises(ImportError) as raised:
        import twiceuses  # noqa: F401
    fault = raised.value.__cause__ or raised.value.__context__ or raised.value
    assert str(fault) == "twiceuses: module 'json' declared twice"


def test_a_use_on_first_use_is_imported_only_then(fresh_python):
    fresh_python(
        """
        import sys
        import gluedemo
        assert "graphlib" not in sys.modules
        assert list(gluedemo.used("TopologicalSorter")({"b": {"a"}}).static_order()) == ["a", "b"]
        assert "graphlib" in sys.modules
        """
    )
