"""The package's layers: every module states what it uses, and no use points to a higher layer
except the few crossings listed here."""
import ast
import importlib
import json
import pathlib
import re

import pytest

REPO_ROOT = pathlib.Path(__file__).resolve().parent.parent
PACKAGE_DIR = REPO_ROOT / "quillmore3"
HEADER_DIR = REPO_ROOT / "native" / "include"

# Lowest first; a module may use its own layer and the ones below it.
LAYERS = (
    ("foundations", ("quillmore3", "quillmore3.fieldkind", "quillmore3.utils")),
    ("data interfaces", ("quillmore3.tablefeed",)),
    ("metas", ("quillmore3.meta",)),
    ("transformers", ("quillmore3.transformer",)),
    ("layers", ("quillmore3.layer",)),
    ("models", ("quillmore3.model",)),
    ("synthesizer", ("quillmore3.synthesizer",)),
    ("command line", ("quillmore3.api", "quillmore3.schema", "quillmore3.shellfront")),
)

# Uses the design needs that point upwards or would import a module back while it loads, and the
# few that load TensorFlow, which only its users should wait for. Each is deferred to its first
# use (`on_first_use`), so loading a lower layer never loads a higher one.
CROSSINGS = {
    ("quillmore3.utils.docs", "quillmore3.tablefeed.tablefeeds"):
        "the examples build a Clusterfeed",
    ("quillmore3.transformer.transformer", "quillmore3.layer.engines.latentcore"):
        "features leave in the engine's dtype",
    ("quillmore3.transformer.warpset", "quillmore3.model.models"):
        "a column a Tallygen numbers gets an Idlewarp",
    ("quillmore3", "quillmore3.utils.alerttools"):
        "the package loads TensorFlow with the first module that needs it, quietened first",
    ("quillmore3", "quillmore3.fieldkind"):
        "the column types load TensorFlow",
    ("quillmore3.shellfront", "quillmore3.api"):
        "the command checks its input before training loads TensorFlow",
}


def module_name(path):
    parts = list(path.relative_to(REPO_ROOT).with_suffix("").parts)
    if parts[-1] == "__init__":
        parts.pop()
    return ".".join(parts)


CPP_MODULES = sorted(module_name(p) for p in PACKAGE_DIR.rglob("*.cpp"))
PY_FILES = sorted(PACKAGE_DIR.rglob("*.py"))
ALL_MODULES = CPP_MODULES + [module_name(path) for path in PY_FILES]


def layer_of(module):
    """The index of the module's layer, by the longest matching prefix; None when unmapped."""
    best, best_length = None, -1
    for index, (_, prefixes) in enumerate(LAYERS):
        for prefix in prefixes:
            inside = prefix != "quillmore3" and module.startswith(prefix + ".")
            if (module == prefix or inside) and len(prefix) > best_length:
                best, best_length = index, len(prefix)
    return best


def layering_faults(uses, crossings):
    """Faults of `uses`, triples (user, used module, deferred), against the layer order."""
    faults = []
    for user, used, deferred in uses:
        user_layer, used_layer = layer_of(user), layer_of(used)
        if user_layer is None or used_layer is None:
            unmapped = user if user_layer is None else used
            faults.append(f"{user} -> {used}: {unmapped} is in no layer")
            continue
        listed = (user, used) in crossings
        if used_layer > user_layer and not listed:
            faults.append(
                f"{user} ({LAYERS[user_layer][0]}) uses {used} ({LAYERS[used_layer][0]}), "
                "a higher layer, and it is no listed crossing"
            )
        elif listed and not deferred:
            faults.append(f"{user} -> {used} is a crossing but is used at load, not on first use")
        elif deferred and not listed:
            faults.append(f"{user} -> {used} is used on first use but is no listed crossing")
    return faults


def declared_uses(module):
    """(user, used, deferred) for each module the extension module declares."""
    namespace = importlib.import_module(module)
    deferred = set(namespace.__uses_on_first_use__)
    return [(module, used, used in deferred) for used in namespace.__uses__]


def python_uses(path):
    """(user, used, deferred) for each package import of a Python file; an import inside a
    function is deferred."""
    user = module_name(path)
    tree = ast.parse(path.read_text(), filename=str(path))
    deferred_nodes = {
        id(inner)
        for node in ast.walk(tree)
        if isinstance(node, (ast.FunctionDef, ast.AsyncFunctionDef))
        for inner in ast.walk(node)
    }
    found = []
    for node in ast.walk(tree):
        if isinstance(node, ast.Import):
            names = [alias.name for alias in node.names]
        elif isinstance(node, ast.ImportFrom) and node.level == 0 and node.module:
            names = [node.module]
        else:
            continue
        for name in names:
            if name == "quillmore3" or name.startswith("quillmore3."):
                found.append((user, name, id(node) in deferred_nodes))
    return found


def all_uses():
    uses = []
    for module in CPP_MODULES:
        uses += declared_uses(module)
    for path in PY_FILES:
        uses += python_uses(path)
    return uses


def test_every_use_keeps_to_the_layer_order():
    assert layering_faults(all_uses(), CROSSINGS) == []


@pytest.mark.parametrize("layer", range(len(LAYERS) - 1), ids=[name for name, _ in LAYERS[:-1]])
def test_loading_a_layer_loads_no_higher_one(fresh_python, layer):
    modules = [m for m in ALL_MODULES if layer_of(m) == layer]
    loaded = fresh_python(
        f"""
        import importlib, json, sys
        for name in {modules!r}:
            importlib.import_module(name)
        print(json.dumps(sorted(m for m in sys.modules if m.startswith("quillmore3"))))
        """
    )
    assert [m for m in json.loads(loaded.splitlines()[-1]) if layer_of(m) > layer] == []


def test_every_listed_crossing_still_exists():
    pairs = {(user, used) for user, used, _ in all_uses()}
    assert sorted(set(CROSSINGS) - pairs) == []


def test_every_module_is_in_a_layer_and_declares_its_uses():
    assert [module for module in ALL_MODULES if layer_of(module) is None] == []
    for module in CPP_MODULES:
        namespace = importlib.import_module(module)
        assert isinstance(namespace.__uses__, dict), module
        assert set(namespace.__uses_on_first_use__) <= set(namespace.__uses__), module


@pytest.mark.parametrize(
    "uses, expected",
    [
        # metas reaching up to the models
        ([("quillmore3.meta.profileset", "quillmore3.model.models", False)], "a higher layer"),
        # a listed crossing imported at load still loads the higher layer with the lower one
        ([("quillmore3.transformer.x", "quillmore3.model.models", False)], "used at load"),
        # deferring is kept for the listed crossings
        ([("quillmore3.meta.meta", "quillmore3", True)], "no listed crossing"),
        ([("quillmore3.meta.meta", "quillmore3.nowhere", False)], "in no layer"),
    ],
)
def test_wrong_way_uses_are_faults(uses, expected):
    crossings = {("quillmore3.transformer.x", "quillmore3.model.models"): "test"}
    faults = layering_faults(uses, crossings)
    assert len(faults) == 1 and expected in faults[0], faults


def test_downward_and_same_layer_uses_are_no_faults():
    uses = [
        ("quillmore3.synthesizer.rowforge", "quillmore3.tablefeed", False),
        ("quillmore3.meta.metas.clockprofile", "quillmore3.meta.metas.gapprofile", False),
        ("quillmore3.api", "quillmore3.schema", False),
        ("quillmore3.meta.meta", "quillmore3", False),
    ]
    assert layering_faults(uses, {}) == []


# A C++ string literal or comment; literals are matched first, so "//" inside one stays text.
TOKEN = re.compile(r'"(?:\\.|[^"\\\n])*"|//[^\n]*|/\*.*?\*/', re.S)
DECLARATION = re.compile(r"qm::Uses\s+uses\s*\{")


def hidden_module_names(source):
    """Package module names in string literals outside the file's one declaration of uses."""
    starts = [match.start() for match in DECLARATION.finditer(source)]
    assert len(starts) <= 1, "more than one declaration of uses"
    if starts:
        depth, end = 0, None
        for index in range(source.index("{", starts[0]), len(source)):
            depth += {"{": 1, "}": -1}.get(source[index], 0)
            if depth == 0:
                end = index + 1
                break
        source = source[: starts[0]] + source[end:]
    hidden = []
    for token in TOKEN.findall(source):
        if token.startswith('"'):
            text = token[1:-1]
            if text == "quillmore3" or text.startswith("quillmore3."):
                hidden.append(text)
    return hidden


def native_sources():
    yield from sorted(PACKAGE_DIR.rglob("*.cpp"))
    yield from sorted(HEADER_DIR.rglob("*.hpp"))


def test_no_native_source_imports_the_package_outside_its_declaration():
    hidden = {
        str(path.relative_to(REPO_ROOT)): hidden_module_names(path.read_text())
        for path in native_sources()
    }
    assert {path: names for path, names in hidden.items() if names} == {}


USED_NAME = re.compile(r'\bused\("(\w+)"\)')
ALIAS = re.compile(r'\.as\("(\w+)"\)')


def test_every_name_a_module_reads_is_declared():
    undeclared = {}
    for path in sorted(PACKAGE_DIR.rglob("*.cpp")):
        module = module_name(path)
        source = path.read_text()
        uses = importlib.import_module(module).__uses__
        declared = {name for names in uses.values() for name in names} | set(ALIAS.findall(source))
        missing = set(USED_NAME.findall(source)) - declared
        if missing:
            undeclared[module] = sorted(missing)
    assert undeclared == {}


def test_a_hidden_import_is_found():
    source = """
    // quillmore3.meta.meta: a comment naming a module is fine
    const qm::Uses uses{{"quillmore3.meta.meta", {"Meta"}}};
    py::object f() { return qm::import_from("quillmore3.model.models", "Latentgen"); }
    py::object g() { return py::module_::import("quillmore3"); }
    const char* tag = "quillmore3-training-";
    """
    assert hidden_module_names(source) == ["quillmore3.model.models", "quillmore3"]
