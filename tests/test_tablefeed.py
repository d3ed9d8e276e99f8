import math
import pickle

import numpy as np
import pytest

from quillmore3.tablefeed import Tablefeed
from quillmore3.tablefeed.tablefeed import pass_through

NAN = float("nan")
FLOAT_MISSING = [np.nan, None]
ABSTRACT = {
    "raw_dataframe", "columns", "num_rows", "expand_datetime", "get_column_dtype",
    "get_quantiles", "get_categories", "get_frequencies", "get_missing_value_frequencies",
    "get_nunique", "get_missing_value_count", "get_unique_missing_values", "_generate_data",
    "from_tensors",
}


def make_table(columns):
    """A concrete table that knows only its column names."""
    namespace = {name: (lambda self: None) for name in ABSTRACT}
    namespace["columns"] = property(lambda self: list(columns))
    return type("NamesOnly", (Tablefeed,), namespace)()


def test_abstract_members_and_schemas():
    assert Tablefeed.__abstractmethods__ == frozenset(ABSTRACT)
    with pytest.raises(TypeError, match="abstract"):
        type("Partial", (Tablefeed,), {"columns": property(lambda self: [])})()
    table = make_table(["a"])  # leaving out the schemas is allowed until they are read
    for name in ("_schema", "_schema_raw", "_tf_dtypes"):
        with pytest.raises(NotImplementedError):
            getattr(table, name)
    with pytest.raises(NotImplementedError):
        table.get_tf_dataset(profileset={})
    with pytest.raises(NotImplementedError) as error:
        Tablefeed.get_categories(table, "a")
    assert str(error.value) == ""


@pytest.mark.parametrize(
    "names, optional_text, expected_tail",
    [
        (["x"], "", "{'x'}. "),
        (["x", "x", "age"], "", "{'x'}. "),
        (("x",), "Passed in via meta_overrides.", "{'x'}. Passed in via meta_overrides."),
        ({"x"}, None, "{'x'}. None"),
    ],
)
def test_assert_column_names_exist_reports_unknown_names(names, optional_text, expected_tail):
    with pytest.raises(AssertionError) as error:
        make_table(["age", "city"]).assert_column_names_exist(names, optional_text)
    assert str(error.value) == (
        "The following column names do not exist in the data interface: " + expected_tail
    )


@pytest.mark.parametrize("names", [[], ["age"], ("city", "age", "age")])
def test_assert_column_names_exist_accepts_known_names(names):
    assert make_table(["age", "city"]).assert_column_names_exist(names) is None


def test_assert_column_names_exist_is_skipped_under_optimize(fresh_python):
    fresh_python(
        """
        from quillmore3.tablefeed import Tablefeed
        namespace = {n: (lambda self: None) for n in Tablefeed.__abstractmethods__}
        namespace["columns"] = property(lambda self: ["a"])
        table = type("T", (Tablefeed,), namespace)()
        assert table.assert_column_names_exist(["zzz"]) is None
        """,
        "-O",
    )


@pytest.mark.parametrize(
    "columns, expected",
    [
        (["age", "city"], "age_missing_values"),
        (["age", "age_missing_values"], "age_missing_values_1"),
        (["age", "age_missing_values", "age_missing_values_1"], "age_missing_values_2"),
    ],
)
def test_get_safe_name(columns, expected):
    table = make_table(columns)
    assert table.get_safe_name("age", "missing_values") == expected
    assert table.get_safe_name("age", "missing_values") == expected  # nothing remembered


@pytest.mark.parametrize("postfix", ["missing_values", "hour"])
def test_get_safe_name_of_unknown_column(postfix):
    with pytest.raises(ValueError) as error:
        make_table(["age"]).get_safe_name("height", postfix)
    assert str(error.value) == (
        "Column height is not in the data interface but an extension is being attempted to be created"
    )


@pytest.mark.parametrize("col, postfix", [(1, "x"), ("age", b"x")])
def test_get_safe_name_wants_text(col, postfix):
    with pytest.raises(TypeError, match="must be str"):
        make_table(["age", 1]).get_safe_name(col, postfix)


def test_pass_through_returns_its_argument_and_pickles():
    value = object()
    assert pass_through(value) is value
    assert pickle.loads(pickle.dumps(pass_through)) is pass_through


@pytest.mark.parametrize(
    "possible, value, code",
    [
        (FLOAT_MISSING, NAN, 1),
        (FLOAT_MISSING, np.float32("nan"), 1),
        (FLOAT_MISSING, None, 2),
        (FLOAT_MISSING, 3.5, 0),
        (FLOAT_MISSING, 0.0, 0),
        ([None], None, 1),
        ([None], NAN, 0),
        ([None], "x", 0),
        ([None, np.nan], NAN, 2),
    ],
)
def test_missing_value_repr(possible, value, code):
    assert Tablefeed._get_missing_value_repr(possible_missing_values=possible, value=value) == code
    assert type(Tablefeed._get_missing_value_repr(possible, value)) is int


@pytest.mark.parametrize("code, expected", [(-1, False), (0, False), (1, True), (2, True),
                                            (3, False), (2**80, False)])
def test_is_missing_value_repr(code, expected):
    assert Tablefeed._is_missing_value_repr(FLOAT_MISSING, code) is expected
    assert Tablefeed._is_missing_value_repr([], 1) is False


def test_missing_value_from_repr():
    assert Tablefeed._get_missing_value_from_repr(FLOAT_MISSING, 2) is None
    assert Tablefeed._get_missing_value_from_repr(FLOAT_MISSING, 1) is FLOAT_MISSING[0]


@pytest.mark.parametrize("possible, code, valid", [(FLOAT_MISSING, 0, "[1, 2]"),
                                                   (FLOAT_MISSING, 3, "[1, 2]"), ([], 1, "[]")])
def test_missing_value_from_invalid_repr(possible, code, valid):
    with pytest.raises(ValueError) as error:
        Tablefeed._get_missing_value_from_repr(possible, code)
    assert str(error.value) == f"repr must be in {valid}, got\n            {code}"


@pytest.mark.parametrize(
    "call",
    [
        lambda: Tablefeed._get_missing_value_from_repr(FLOAT_MISSING, np.int64(1)),
        lambda: Tablefeed._is_missing_value_repr(FLOAT_MISSING, True),
        lambda: Tablefeed._get_missing_value_repr(tuple(FLOAT_MISSING), NAN),
        lambda: Tablefeed.impute_missing_values(np.array([1.0]), [0], FLOAT_MISSING),
        lambda: Tablefeed.impute_missing_values([1.0, 2.0], [0, np.int32(1)], FLOAT_MISSING),
        lambda: Tablefeed.decode_byte_strings((b"a",)),
        lambda: Tablefeed._process_missing_value_row("a", 1, NAN, FLOAT_MISSING, 0.0),
    ],
)
def test_static_members_want_exact_types(call):
    with pytest.raises(TypeError, match="must be"):
        call()


def test_impute_missing_values():
    values, codes = [1.5, 0.0, 0.0, 7.0], [0, 1, 2, 5]
    result = Tablefeed.impute_missing_values(
        values=values, missing_value_reprs=codes, possible_missing_values=FLOAT_MISSING
    )
    assert result[0] == 1.5 and math.isnan(result[1]) and result[2] is None and result[3] == 7.0
    assert values == [1.5, 0.0, 0.0, 7.0] and codes == [0, 1, 2, 5]
    assert Tablefeed.impute_missing_values([1, 2, 3], [0, 0], [None]) == [1, 2]


def test_decode_byte_strings():
    assert Tablefeed.decode_byte_strings([b"abc", "x", 3, None, np.bytes_(b"\xc3\xa9")]) == [
        "abc", "x", 3, None, "é"]
    with pytest.raises(UnicodeDecodeError):
        Tablefeed.decode_byte_strings([b"\xff"])


@pytest.mark.parametrize(
    "value, possible, replacement, expected",
    [
        (NAN, FLOAT_MISSING, 0.0, {"a": 0.0, "a_missing_values": 1}),
        (2.5, FLOAT_MISSING, 0.0, {"a": 2.5, "a_missing_values": 0}),
        (None, [None], "\ufffd", {"a": "\ufffd", "a_missing_values": 1}),
        ("", [None], "\ufffd", {"a": "", "a_missing_values": 0}),
    ],
)
def test_process_missing_value_row(value, possible, replacement, expected):
    row = Tablefeed._process_missing_value_row(
        col="a", missing_value_col="a_missing_values", value=value,
        possible_missing_values=possible, missing_value_replacement=replacement,
    )
    assert row == expected and list(row) == ["a", "a_missing_values"]


def test_static_members_reachable_through_instance():
    assert make_table(["a"])._get_missing_value_repr([np.nan, None], None) == 2
