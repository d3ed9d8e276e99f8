"""The configuration of the command line: training settings, sampling settings and overrides.

A YAML file holds any of these sections; every key left out keeps its default:

    hyperparameters:
      epochs: 50            # left out: up to 400 epochs, ended by early stopping
      batch_size: 1024
      steps_per_epoch: 50
      num_workers: 1
    generate:
      num_rows: 1000        # left out or 0: as many rows as the input has
      seed: 7               # left out: a fresh draw on every run
    meta_overrides:         # column name: the meta class to profile it with
      zip_code: Labelprofile
    genrules:               # column name: the model that covers it instead of the deep model
      gender:
        model_type: Drawgen
      id:
        model_type: Tallygen
        model_kwargs: {start: 1}

The file is read with YAML's safe loader. The column names that key `meta_overrides` and
`genrules` are taken as written (`on`, `No` and `00123` stay text). An unknown key (a keyword
a model does not take included), a value of the wrong type or a missing file is refused with a
`ConfigError` that names the key or the path. A configuration needs
neither aliases nor deep nesting: a file using an alias (`*name`) or nested deeper than
`MAX_DEPTH` is refused while it is read, naming the line, so that a few hundred bytes cannot
expand into millions of values.
"""
import pathlib
from typing import Any, Dict, Literal, Optional, Union

import yaml
from pydantic import BaseModel, Extra, Field, ValidationError, conint, root_validator

# Exact integers only: pydantic would otherwise take 2.7, "5" or true as integers.
Count = conint(strict=True, ge=1)
NonNegative = conint(strict=True, ge=0)
# A number of rows to sample: the most one sample may ask for is 2**31 - 1.
MAX_SAMPLE_ROWS = 2**31 - 1
RowCount = conint(strict=True, ge=0, le=MAX_SAMPLE_ROWS)

# The classes a column may be profiled with instead of the one its type selects.
MetaName = Literal[
    "Flagprofile",
    "Labelprofile",
    "Fixedprofile",
    "Clockprofile",
    "Widerealprofile",
    "Narrowrealprofile",
    "Wholeprofile",
    "Widewholeprofile",
]
ModelName = Literal["Latentgen", "Drawgen", "Tallygen"]


class ConfigError(ValueError):
    """A configuration file that cannot be read or does not validate."""


# Deepest nesting of mappings and lists a file may have; the deepest real one has four levels.
MAX_DEPTH = 16

# The sections keyed by column names.
COLUMN_SECTIONS = ("meta_overrides", "genrules")


class _Refused(Exception):
    """What the loader refuses, with the line it was found on."""

    def __init__(self, message: str, mark):
        super().__init__(f"{message} (line {mark.line + 1}, column {mark.column + 1})")


class _PlainLoader(yaml.SafeLoader):
    """YAML's safe loader without aliases, with bounded nesting and each key given once."""

    def __init__(self, stream):
        super().__init__(stream)
        self._depth = 0

    def compose_node(self, parent, index):
        if self.check_event(yaml.AliasEvent):
            event = self.peek_event()
            raise _Refused(f"the alias *{event.anchor} is not allowed in a configuration file; "
                           "write the value out instead", event.start_mark)
        if self._depth >= MAX_DEPTH:
            raise _Refused(f"values are nested more than {MAX_DEPTH} levels deep",
                           self.peek_event().start_mark)
        self._depth += 1
        try:
            return super().compose_node(parent, index)
        finally:
            self._depth -= 1

    def construct_document(self, node):
        # The keys of these sections are column names, meant as written: YAML would read `on`,
        # `No` or `00123` as true, false and 83.
        if isinstance(node, yaml.MappingNode):
            for key_node, value_node in node.value:
                if (isinstance(key_node, yaml.ScalarNode) and key_node.value in COLUMN_SECTIONS
                        and isinstance(value_node, yaml.MappingNode)):
                    for column_node, _ in value_node.value:
                        if isinstance(column_node, yaml.ScalarNode) and column_node.style is None:
                            column_node.tag = "tag:yaml.org,2002:str"
        return super().construct_document(node)

    def construct_mapping(self, node, deep=False):
        # YAML's loaders keep the last of two equal keys; a setting written twice is a mistake
        # whichever one was meant. Merge keys (`<<`) override by design and are left to YAML.
        first_marks = {}
        for key_node, _ in node.value:
            if key_node.tag == "tag:yaml.org,2002:merge":
                continue
            key = self.construct_object(key_node, deep=True)
            try:
                first = first_marks.setdefault(key, key_node.start_mark)
            except TypeError:
                continue  # an unhashable key, which the base refuses by itself
            if first is not key_node.start_mark:
                raise _Refused(f"the key {key!r} is given twice, first on line {first.line + 1}",
                               key_node.start_mark)
        return super().construct_mapping(node, deep=deep)


class _Section(BaseModel):
    class Config:
        extra = Extra.forbid
        validate_assignment = True  # values laid over from the command line are checked too


class Hyperparameters(_Section):
    """How the synthesizer trains."""

    epochs: Optional[Count] = None
    batch_size: Count = 1024
    steps_per_epoch: Count = 50
    num_workers: Count = 1


class Generate(_Section):
    """How many rows are sampled, and from which seed."""

    num_rows: Optional[RowCount] = None
    seed: Optional[NonNegative] = None


# The keywords each model takes from a configuration file, with their types; a model's other
# constructor arguments are objects that no YAML file holds.
MODEL_KEYWORDS = {
    "Latentgen": {"name": str},
    "Drawgen": {"name": str},
    "Tallygen": {"start": int, "step": int, "name": str},
}


class Genrule(_Section):
    """The model that covers one column instead of the deep model."""

    model_type: ModelName
    model_kwargs: Optional[Dict[str, Any]] = None

    @root_validator(skip_on_failure=True)
    def model_takes_the_keywords(cls, values):
        model, taken = values["model_type"], MODEL_KEYWORDS[values["model_type"]]
        for keyword, value in (values["model_kwargs"] or {}).items():
            if keyword not in taken:
                raise ValueError(f"{model} takes no keyword {keyword!r} in model_kwargs "
                                 f"(it takes {', '.join(sorted(taken))})")
            if type(value) is not taken[keyword]:
                raise ValueError(f"model_kwargs {keyword!r} of {model} must be of type "
                                 f"{taken[keyword].__name__}, not {type(value).__name__} "
                                 f"({value!r})")
        return values


class SynthesizerConfig(_Section):
    """Everything the command line needs to train a synthesizer and sample from it."""

    hyperparameters: Hyperparameters = Field(default_factory=Hyperparameters)
    generate: Generate = Field(default_factory=Generate)
    meta_overrides: Dict[str, MetaName] = Field(default_factory=dict)
    genrules: Dict[str, Genrule] = Field(default_factory=dict)


def _describe(error: ValidationError) -> str:
    """Every failing key, written as a dotted path, with what is wrong, on one line."""
    faults = []
    for item in error.errors():
        key = ".".join(str(part) for part in item["loc"] if part != "__root__")
        message = "unknown key" if item["type"] == "value_error.extra" else item["msg"]
        faults.append(f"{key}: {message}")
    return "; ".join(faults)


def _yaml_fault(error: Exception) -> str:
    """Where the parser found the fault, and its reason, on one line."""
    if not isinstance(error, yaml.MarkedYAMLError):
        return ": " + " ".join(str(error).split())
    reason = ", ".join(" ".join(part.split()) for part in (error.context, error.problem) if part)
    mark = error.problem_mark or error.context_mark
    return (f" at line {mark.line + 1}, column {mark.column + 1}" if mark else "") + ": " + reason


def read_and_validate_config(path: Union[str, pathlib.Path, None] = None) -> SynthesizerConfig:
    """The validated configuration of the YAML file at `path`; the defaults when `path` is None."""
    if path is None:
        return SynthesizerConfig()
    path = pathlib.Path(path)
    if not path.is_file():
        raise ConfigError(f"Configuration file {str(path)!r} does not exist or is not a file.")
    try:
        content = yaml.load(path.read_text(encoding="utf-8"), Loader=_PlainLoader)
    except _Refused as error:
        raise ConfigError(f"Configuration file {str(path)!r} is refused: {error}") from None
    except (yaml.YAMLError, UnicodeDecodeError) as error:
        raise ConfigError(f"Configuration file {str(path)!r} is not valid YAML{_yaml_fault(error)}") from None
    if content is None:  # an empty file
        content = {}
    if not isinstance(content, dict):
        raise ConfigError(
            f"Configuration file {str(path)!r} must hold a mapping of sections, "
            f"not a {type(content).__name__}."
        )
    try:
        return SynthesizerConfig(**{str(key): value for key, value in content.items()})
    except ValidationError as error:
        raise ConfigError(f"Invalid configuration file {str(path)!r}: {_describe(error)}") from None


__all__ = ["ConfigError", "Generate", "Genrule", "Hyperparameters", "MAX_DEPTH", "MAX_SAMPLE_ROWS",
           "MODEL_KEYWORDS", "SynthesizerConfig", "read_and_validate_config"]
