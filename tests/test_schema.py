import time

import pydantic
import pytest

from quillmore3.schema import ConfigError, SynthesizerConfig, read_and_validate_config


def write(tmp_path, text, name="config.yaml"):
    path = tmp_path / name
    path.write_text(text, encoding="utf-8")
    return path


def test_no_file_and_an_empty_file_give_the_defaults(tmp_path):
    for config in [read_and_validate_config(None), read_and_validate_config(write(tmp_path, ""))]:
        assert config == SynthesizerConfig()
        settings = config.hyperparameters
        # No epoch count: the training schedule decides.
        assert (settings.epochs, settings.batch_size, settings.steps_per_epoch, settings.num_workers) == (
            None, 1024, 50, 1)
        assert (config.generate.num_rows, config.generate.seed) == (None, None)
        assert config.meta_overrides == {} and config.genrules == {}


def test_a_full_file_is_read(tmp_path):
    path = write(tmp_path, """
hyperparameters: {epochs: 5, batch_size: 256, steps_per_epoch: 3, num_workers: 2}
generate: {num_rows: 0, seed: 0}
meta_overrides:
  zip code: Labelprofile
  2020: Flagprofile
genrules:
  gender: {model_type: Drawgen}
  id: {model_type: Tallygen, model_kwargs: {start: 1}}
""")
    config = read_and_validate_config(str(path))
    assert config.hyperparameters.dict() == {"epochs": 5, "batch_size": 256, "steps_per_epoch": 3,
                                             "num_workers": 2}
    assert config.generate.dict() == {"num_rows": 0, "seed": 0}
    assert config.meta_overrides == {"zip code": "Labelprofile", "2020": "Flagprofile"}
    assert {col: rule.dict() for col, rule in config.genrules.items()} == {
        "gender": {"model_type": "Drawgen", "model_kwargs": None},
        "id": {"model_type": "Tallygen", "model_kwargs": {"start": 1}},
    }


@pytest.mark.parametrize("text, key", [
    ("epochs: 5", "epochs: unknown key"),
    ("hyperparameters: {epoch: 5}", "hyperparameters.epoch: unknown key"),
    ("generate: {rows: 5}", "generate.rows: unknown key"),
    ("genrules: {g: {model_type: Drawgen, model_kwarg: {}}}", "genrules.g.model_kwarg: unknown key"),
    ("hyperparameters: {epochs: 2.5}", "hyperparameters.epochs: value is not a valid integer"),
    ("hyperparameters: {batch_size: '64'}", "hyperparameters.batch_size: value is not a valid integer"),
    ("hyperparameters: {steps_per_epoch: true}", "hyperparameters.steps_per_epoch: value is not a valid"),
    ("hyperparameters: {epochs: 0}", "hyperparameters.epochs: ensure this value is greater than or equal to 1"),
    ("generate: {num_rows: -1}", "generate.num_rows: ensure this value is greater than or equal to 0"),
    ("generate: {num_rows: 2147483648}", "generate.num_rows: ensure this value is less than or equal to 2147483647"),
    ("hyperparameters: 5", "hyperparameters: value is not a valid dict"),
    ("genrules: {g: {model_type: Drawgn}}", "genrules.g.model_type: unexpected value"),
    ("genrules: {g: {model_kwargs: {}}}", "genrules.g.model_type: field required"),
    ("meta_overrides: {x: Meta}", "meta_overrides.x: unexpected value"),
])
def test_bad_keys_and_types_are_refused_by_name(tmp_path, text, key):
    path = write(tmp_path, text)
    with pytest.raises(ConfigError) as error:
        read_and_validate_config(path)
    assert str(path) in str(error.value) and key in str(error.value)


@pytest.mark.parametrize("text, expected", [
    ("- epochs", "must hold a mapping of sections, not a list"),
    # The parser's reason in one line, with the line and column where it found the fault.
    ("hyperparameters: {epochs: [1", r"is not valid YAML at line 1, column 29: while parsing a flow sequence, "
                                     r"expected ',' or '\]', but got '<stream end>'$"),
    ("a: \"open\n", "is not valid YAML at line 2, column 1: while scanning a quoted scalar, found unexpected end "
                   "of stream$"),
    ("x: !!python/object/apply:os.system [echo unsafe]", "is not valid YAML at line 1, column 4: could not "
                                                         "determine a constructor for the tag"),  # no code runs
    ("a: \xff", "is not valid YAML: 'utf-8' codec can't decode byte 0xff"),
])
def test_files_that_are_no_configuration_are_refused(tmp_path, text, expected):
    path = tmp_path / "c.yaml"
    path.write_bytes(text.encode("latin-1"))
    with pytest.raises(ConfigError, match=expected) as error:
        read_and_validate_config(path)
    assert str(path) in str(error.value) and "\n" not in str(error.value)


def test_a_missing_file_or_a_folder_is_refused_by_path(tmp_path):
    for path in [tmp_path / "missing.yaml", tmp_path]:
        with pytest.raises(ConfigError, match="does not exist or is not a file") as error:
            read_and_validate_config(path)
        assert str(path) in str(error.value)


def test_values_laid_over_the_file_are_validated():
    config = read_and_validate_config(None)
    config.hyperparameters.epochs, config.generate.num_rows = 5, 0
    assert (config.hyperparameters.epochs, config.generate.num_rows) == (5, 0)
    for section, key, value in [("hyperparameters", "epochs", 0), ("hyperparameters", "batch_size", -3),
                                ("generate", "num_rows", -1)]:
        with pytest.raises(pydantic.ValidationError, match=key):
            setattr(getattr(config, section), key, value)


def alias_bomb(levels=9, width=9):
    """About 500 bytes whose aliases expand to width**levels values."""
    lines = ["genrules:", "  g:", "    model_type: Drawgen", "    model_kwargs:",
             "      l0: &l0 [" + ", ".join(["lol"] * width) + "]"]
    for level in range(1, levels):
        lines.append(f"      l{level}: &l{level} [" + ", ".join([f"*l{level - 1}"] * width) + "]")
    return "\n".join(lines) + "\n"


@pytest.mark.parametrize("text, expected", [
    (alias_bomb(), "the alias *l0 is not allowed in a configuration file; write the value out instead (line 6"),
    ("generate: &g {seed: 1}\nhyperparameters: *g\n", "the alias *g is not allowed in a configuration file; write the value out instead (line 2"),
    ("genrules: {g: {model_type: Drawgen, model_kwargs: {a: " + "[" * 50_000 + "]" * 50_000 + "}}}",
     "values are nested more than 16 levels deep (line 1"),
], ids=["alias bomb", "one alias", "deep nesting"])
def test_hostile_files_are_refused_while_they_are_read(tmp_path, text, expected):
    path = write(tmp_path, text)
    started = time.perf_counter()
    with pytest.raises(ConfigError) as error:
        read_and_validate_config(path)
    assert time.perf_counter() - started < 1.0
    assert str(path) in str(error.value) and expected in str(error.value)


def test_nesting_a_configuration_needs_is_read(tmp_path):
    # The loader reads values nested this deep; the keyword is then refused by name, not by depth.
    path = write(tmp_path, "genrules: {id: {model_type: Tallygen, model_kwargs: {start: 1, steps: [[1, {a: [2, {b: 3}]}]]}}}\n")
    with pytest.raises(ConfigError, match="genrules.id: Tallygen takes no keyword 'steps'"):
        read_and_validate_config(path)


def test_column_names_are_taken_as_written(tmp_path):
    # YAML would read these keys as true, false, 83, 1.5 and None.
    path = write(tmp_path, """
meta_overrides: {on: Labelprofile, No: Labelprofile, 00123: Labelprofile, 1.50: Labelprofile, ~: Labelprofile}
genrules:
  on: {model_type: Drawgen}
  Off: {model_type: Drawgen}
  "yes": {model_type: Drawgen}
hyperparameters: {epochs: 5}
""")
    config = read_and_validate_config(path)
    assert list(config.meta_overrides) == ["on", "No", "00123", "1.50", "~"]
    assert list(config.genrules) == ["on", "Off", "yes"]
    # Spelt differently, they are different columns, not one key given twice.
    path = write(tmp_path, "genrules: {on: {model_type: Drawgen}, On: {model_type: Drawgen}, true: {model_type: Drawgen}}\n")
    assert list(read_and_validate_config(path).genrules) == ["on", "On", "true"]


@pytest.mark.parametrize("rule, expected", [
    ("{model_type: Tallygen, model_kwargs: {begin: 1}}", "Tallygen takes no keyword 'begin' in model_kwargs (it takes name, start, step)"),
    ("{model_type: Drawgen, model_kwargs: {start: 1}}", "Drawgen takes no keyword 'start' in model_kwargs (it takes name)"),
    ("{model_type: Latentgen, model_kwargs: {engine: x}}", "Latentgen takes no keyword 'engine' in model_kwargs (it takes name)"),
    ("{model_type: Tallygen, model_kwargs: {step: '2'}}", "model_kwargs 'step' of Tallygen must be of type int, not str ('2')"),
    ("{model_type: Tallygen, model_kwargs: {start: true}}", "model_kwargs 'start' of Tallygen must be of type int, not bool (True)"),
])
def test_model_keywords_are_those_the_model_takes(tmp_path, rule, expected):
    path = write(tmp_path, f"genrules: {{id: {rule}}}\n")
    with pytest.raises(ConfigError) as error:
        read_and_validate_config(path)
    assert f"genrules.id: {expected}" in str(error.value) and "\n" not in str(error.value)


def test_the_model_keywords_match_the_models():
    import inspect

    from quillmore3.model import models
    from quillmore3.schema import MODEL_KEYWORDS

    for name, keywords in MODEL_KEYWORDS.items():
        parameters = inspect.signature(getattr(models, name).__init__).parameters
        # Every keyword a file may give is the model's own; the others hold objects or spread.
        plain = {key for key, parameter in parameters.items()
                 if key not in ("self", "profileset", "engine") and parameter.kind is parameter.POSITIONAL_OR_KEYWORD}
        assert set(keywords) == plain, name
        for key, kind in keywords.items():
            default = parameters[key].default
            assert type(default) is kind, (name, key)


@pytest.mark.parametrize("text, expected", [
    ("hyperparameters: {epochs: 1}\nhyperparameters: {epochs: 2}\n",
     "the key 'hyperparameters' is given twice, first on line 1 (line 2, column 1)"),
    ("hyperparameters:\n  epochs: 1\n  batch_size: 8\n  epochs: 2\n",
     "the key 'epochs' is given twice, first on line 2 (line 4, column 3)"),
    ("genrules: {g: {model_type: Drawgen, model_kwargs: {a: 1, a: 1}}}\n",
     "the key 'a' is given twice, first on line 1 (line 1, column 58)"),
], ids=["section", "setting", "model keyword"])
def test_a_key_given_twice_is_refused_with_its_line(tmp_path, text, expected):
    path = write(tmp_path, text)
    with pytest.raises(ConfigError) as error:
        read_and_validate_config(path)
    assert str(path) in str(error.value) and expected in str(error.value)
