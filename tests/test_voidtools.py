import math

import numpy as np
import pytest

from quillmore3.utils.voidtools import get_index, isin, isnan, remove_nan_duplicates

NAN = float("nan")


@pytest.mark.parametrize(
    "value, sequence, expected",
    [
        (float("nan"), [1, NAN], 1),  # another NaN object still matches
        (np.float32("nan"), [np.nan, None], 0),
        (None, [np.nan, None], 1),
        (2, [1, 2, 2], 1),
        (True, [1, 2], 0),  # equality decides before the NaN test
        ("b", ("a", "b"), 1),
    ],
)
def test_get_index(value, sequence, expected):
    assert get_index(value=value, sequence=sequence) == expected


@pytest.mark.parametrize("value, sequence", [(5, [1, 2]), (NAN, [None]), (1, [])])
def test_get_index_missing_value_raises_key_error(value, sequence):
    with pytest.raises(KeyError) as error:
        get_index(value, sequence)
    assert error.value.args[0] == f"{value} is not in {sequence}"


@pytest.mark.parametrize(
    "value, sequence, expected",
    [
        (float("nan"), [NAN], True),
        (np.float16("nan"), [np.nan, None], True),
        (NAN, [None], False),
        (None, [np.nan, None], True),
        ("x", [np.nan, None], False),
        (3, {1, 3}, True),
        (NAN, {NAN}, True),
    ],
)
def test_isin(value, sequence, expected):
    assert bool(isin(value=value, sequence=sequence)) is expected


@pytest.mark.parametrize(
    "value, expected",
    [
        # what NumPy cannot test is False; NumPy's own answer comes back unchanged
        (None, False), ("x", False), (b"x", False), (object(), False), (2**70, False),
        (1, np.False_), (2**63, np.False_), (True, np.False_), (2.5, np.False_),
        (np.float64(1.0), np.False_), (NAN, np.True_), (np.float32("nan"), np.True_),
        (np.float16("nan"), np.True_), (np.nan, np.True_),
    ],
)
def test_isnan(value, expected):
    assert isnan(value) is expected


def test_isnan_of_array_is_ambiguous_in_isin():
    with pytest.raises(ValueError):
        isin(np.array([1.0, NAN]), [None])


@pytest.mark.parametrize(
    "values, expected",
    [
        ([1, NAN, 1, float("nan"), None], [1, NAN, None]),
        ((1, np.nan, 1), (1, np.nan)),
        ([1, 1.0, True], [1]),
        ([], []),
    ],
)
def test_remove_nan_duplicates(values, expected):
    result = remove_nan_duplicates(values)
    assert type(result) is type(values)
    assert len(result) == len(expected)
    for got, want in zip(result, expected):
        assert got is want or (math.isnan(got) and math.isnan(want)) or got == want


def test_remove_nan_duplicates_refuses_unhashable_items():
    with pytest.raises(TypeError):
        remove_nan_duplicates([[1], [1]])
