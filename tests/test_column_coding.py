"""The column-coding core both data interfaces stream through, over real NumPy and Arrow buffers."""
import math

import numpy as np
import pyarrow as pa
import pytest

import columncoding as cc

# The codes of the type tables' two lists with NaN: floats list NaN first, object columns None.
NAN_NONE = (2, 1)
NONE_NAN = (1, 2)


@pytest.mark.parametrize("kinds, expected", [
    ([], (0, 0, False)),
    (["none"], (1, 0, False)),
    (["nan", "none"], (2, 1, False)),
    (["none", "nan"], (1, 2, False)),
    (["none", "nan", "none", "nan"], (1, 2, False)),  # the first of each wins
    (["other", "nan"], (0, 2, True)),
])
def test_codes_of_none_and_nan_are_their_first_positions(kinds, expected):
    assert cc.missing_codes(kinds) == expected


@pytest.mark.parametrize("possible, expected", [
    ([None], (1, 0, False)),
    ([np.nan, None], (2, 1, False)),
    ([None, float("nan")], (1, 2, False)),
    ([np.float32("nan"), None], (2, 1, False)),  # a NaN of any floating type
    (["NA", None, np.nan], (2, 3, True)),
    ([0, False, ""], (0, 0, True)),  # falsy values are neither None nor NaN
])
def test_codes_of_a_list_of_python_values(possible, expected):
    assert cc.missing_codes_of(possible) == expected


@pytest.mark.parametrize("cell, code", [
    (None, 1), (float("nan"), 2), (np.float32("nan"), 2), (np.float16("nan"), 2),
    (np.float64(1.0), 0), (1.0, 0), ("nan", 0), (b"", 0), (0, 0), (True, 0), (2**80, 0),
])
def test_code_of_one_cell(cell, code):
    assert cc.none_or_nan_code(cell, NONE_NAN) == code


def arrow_parts(array):
    """The buffers the interfaces read of an Arrow array, and its offset into them."""
    buffers = array.buffers()
    return buffers, array.offset


def expected_codes(cells, codes, nan_coded=True):
    none_code, nan_code = codes
    return [none_code if c is None else nan_code if nan_coded and isinstance(c, float) and math.isnan(c) and nan_code
            else 0 for c in cells]


@pytest.mark.parametrize("type_, dtype, cells, replacement", [
    (pa.int32(), "int32", [1, None, 3, 4, None, 6, 7, 8, 9, None, 11], 0),
    (pa.int64(), "int64", [None, 2**40, None, -1, 5, 6, 7, None, 9, 10, 0], 0),
    (pa.float32(), "float32", [1.5, None, math.nan, 4.0, None, 6.0, 7.0, math.nan, 9.0, None, 0.5], 0.0),
    (pa.float64(), "float64", [math.nan, None, 3.0, 4.0, None, math.nan, 7.0, 8.0, None, 1e300, 2.0], 0.0),
])
@pytest.mark.parametrize("start", [0, 3, 7, 9])
def test_fixed_width_arrow_cells_at_any_offset(type_, dtype, cells, replacement, start):
    """A slice starts mid-byte of the validity bitmap: nulls are read at the slice's own bits."""
    array = pa.array(cells, type=type_).slice(start)
    (validity, data), offset = arrow_parts(array)
    values, codes = cc.code_fixed(dtype, data, validity, offset, len(array), NAN_NONE, replacement, True)
    kept = array.to_pylist()
    assert codes.tolist() == expected_codes(kept, NAN_NONE)
    assert values.tolist() == [replacement if code else cell for cell, code in zip(kept, codes.tolist())]


def test_without_codes_nan_is_a_value():
    cells = np.array([1.0, np.nan, 3.0])
    values, codes = cc.code_fixed("float64", cells, None, 0, 3, NAN_NONE, 0.0, False)
    assert codes is None
    assert np.isnan(values[1]) and values[[0, 2]].tolist() == [1.0, 3.0]


def test_a_list_without_nan_keeps_nan_cells():
    cells = np.array([np.nan, 2.0], dtype="float32")
    values, codes = cc.code_fixed("float32", cells, None, 0, 2, (1, 0), 0.0, True)
    assert codes.tolist() == [0, 0] and np.isnan(values[0])


def test_numpy_blocks_code_like_the_whole_column():
    """Missing cells on either side of a block boundary, and a last block shorter than the others."""
    column = np.array([1.0, 2.0, 3.0, np.nan, np.nan, 6.0, 7.0, np.nan, 9.0, 10.0])
    whole_values, whole_codes = cc.code_fixed("float64", column, None, 0, len(column), NONE_NAN, -1.0, True)
    ranges = cc.block_ranges(len(column), 4)
    assert ranges == [(0, 4), (4, 8), (8, 10)]
    blocks = [cc.code_fixed("float64", column, None, start, stop - start, NONE_NAN, -1.0, True)
              for start, stop in ranges]
    assert np.concatenate([v for v, _ in blocks]).tolist() == whole_values.tolist()
    assert np.concatenate([c for _, c in blocks]).tolist() == whole_codes.tolist() == [0, 0, 0, 2, 2, 0, 0, 2, 0, 0]


@pytest.mark.parametrize("num_rows, block_rows, expected", [
    (0, 4, []),
    (3, 16384, [(0, 3)]),
    (8, 4, [(0, 4), (4, 8)]),
    (9, 4, [(0, 4), (4, 8), (8, 9)]),
])
def test_block_ranges(num_rows, block_rows, expected):
    assert cc.block_ranges(num_rows, block_rows) == expected


@pytest.mark.parametrize("sizes, expected", [
    ([], []),
    ([0, 0], []),
    ([2, 0, 0, 3, 0], [(0, 0), (0, 1), (3, 0), (3, 1), (3, 2)]),
    ([0, 1], [(1, 0)]),
])
def test_rows_of_blocks_pass_over_empty_blocks(sizes, expected):
    assert cc.rows_of_blocks(sizes) == expected


@pytest.mark.parametrize("start", [0, 1, 6, 8])
def test_boolean_arrow_cells_are_bits(start):
    cells = [True, None, False, True, True, None, False, False, True, None, True]
    array = pa.array(cells, type=pa.bool_()).slice(start)
    (validity, bits), offset = arrow_parts(array)
    values, codes = cc.code_bits(bits, validity, offset, len(array), (1, 0), False)
    kept = array.to_pylist()
    assert codes.tolist() == [1 if c is None else 0 for c in kept]
    assert values.tolist() == [False if c is None else c for c in kept]


@pytest.mark.parametrize("type_", [pa.string(), pa.large_string()])
@pytest.mark.parametrize("start, length", [(0, 7), (1, 4), (3, 3), (7, 0)])
def test_text_arrow_cells_follow_their_offsets(type_, start, length):
    """Empty text is present, not missing; multi-byte characters keep every byte."""
    cells = ["a", None, "", "grüße", None, "longer text", "€"]
    array = pa.array(cells, type=type_).slice(start, length)
    (validity, offsets, data), offset = arrow_parts(array)
    values, codes = cc.code_text(offsets, data, validity, offset, len(array), (1, 0),
                                 type_ == pa.large_string())
    kept = array.to_pylist()
    assert values == [None if c is None else c.encode("utf-8") for c in kept]
    assert codes.tolist() == [1 if c is None else 0 for c in kept]


def test_text_without_nulls_has_no_bitmap():
    array = pa.array(["x", "", "yz"])
    (validity, offsets, data), offset = arrow_parts(array)
    assert validity is None
    values, codes = cc.code_text(offsets, data, validity, offset, 3, (1, 0), False)
    assert values == [b"x", b"", b"yz"] and codes.tolist() == [0, 0, 0]


def test_instants_become_seconds_and_nat_is_coded_as_nan():
    instants = np.array(["1970-01-01T00:00:01.5", "NaT", "1969-12-31T23:59:59", "NaT"], "M8[ns]").view("i8")
    values, codes = cc.code_instants(instants, 1, 3, NAN_NONE, 0.0, True)
    assert values.tolist() == [0.0, -1.0, 0.0] and codes.tolist() == [1, 0, 1]
    values, codes = cc.code_instants(instants, 0, 2, NAN_NONE, 0.0, False)
    assert codes is None and values[0] == 1.5 and np.isnan(values[1])


def test_codes_outside_the_list_keep_the_generated_value():
    codes = np.array([0, 1, 2, 3, -1, 2**40], dtype="int64")
    assert cc.missing_indices(codes, 2) == [-1, 0, 1, -1, -1, -1]


@pytest.mark.parametrize("dtype", ["int32", "int64", "uint8"])
def test_put_back_missing_values_from_integer_codes(dtype):
    restored = cc.put_back_missing_values(["a", "b", "c", "d"], np.array([0, 2, 1, 5], dtype=dtype), [None, np.nan])
    assert restored[0] == "a" and math.isnan(restored[1]) and restored[2] is None and restored[3] == "d"


def test_put_back_stops_at_the_shorter_of_values_and_codes():
    assert cc.put_back_missing_values([1, 2, 3], np.array([1], dtype="int32"), [None]) == [None]
    assert cc.put_back_missing_values([1], np.array([0, 1], dtype="int32"), [None]) == [1]


def test_put_back_of_codes_that_are_not_whole_numbers_is_refused_by_name():
    with pytest.raises(TypeError, match="missing_value_repr"):
        cc.put_back_missing_values([1, 2], np.array([0.0, 1.0]), [None])
