// How the data interfaces code a column's cells for the row stream, and back: loops over plain
// buffers (NumPy columns; Arrow arrays with their validity bitmaps and offsets; generated codes)
// that know nothing of Python, shared by the pandas and the Spark interface.
//
// A missing cell's code is the 1-based position of its value in its storage type's list of
// possible missing values; 0 marks a present cell. Coded, a missing cell holds the type's
// replacement and its code travels beside it in the companion column.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <type_traits>

namespace qm::coding {

// ---------------------------------------------------------------------------------------------
// Possible missing values

// What one possible missing value is, as far as coding goes: None and NaN are told apart from
// cells without asking the interpreter; any other value must be compared cell by cell.
enum class MissingKind { none, nan, other };

struct MissingCodes {
    int32_t none = 0;     // code of None (null), 0 when the list lacks it
    int32_t nan = 0;      // code of any NaN, 0 when the list lacks it
    bool others = false;  // the list holds values beside None and NaN
};

// The codes of a list of possible missing values, given as their kinds in code order. A value
// listed twice keeps its first position, as a lookup in the list finds it.
template <typename Kinds>
MissingCodes missing_codes(const Kinds& kinds) {
    MissingCodes codes;
    int32_t position = 0;
    for (MissingKind kind : kinds) {
        ++position;
        if (kind == MissingKind::none) {
            if (codes.none == 0) codes.none = position;
        } else if (kind == MissingKind::nan) {
            if (codes.nan == 0) codes.nan = position;
        } else {
            codes.others = true;
        }
    }
    return codes;
}

// The rows of the interfaces' type tables: each storage type's possible missing values, in code
// order, and the value a missing cell holds in the stream.
enum class MissingOrder { none, nan_none, none_nan };
enum class Replacement { zero, zero_float, text, false_ };

// ---------------------------------------------------------------------------------------------
// Cells to values and codes

// Whether bit i of an Arrow bitmap (least significant bit first) is set.
inline bool bit_set(const uint8_t* bits, int64_t i) { return (bits[i >> 3] >> (i & 7)) & 1; }

// Whether cell i is null under a validity bitmap; Arrow leaves the bitmap out when no cell is.
inline bool is_null(const uint8_t* validity, int64_t i) {
    return validity != nullptr && !bit_set(validity, i);
}

// Cells [first, first + count) of a fixed-width column into `values` and, when `codes` is given,
// `codes`. A null cell takes the code of None; with codes, a NaN takes the code of NaN (where the
// list has one). Missing cells hold the replacement, the others their own value. Without codes a
// NaN is a value like any other.
template <typename T>
void code_fixed(const T* cells, const uint8_t* validity, int64_t first, int64_t count,
                const MissingCodes& rule, T replacement, T* values, int32_t* codes) {
    const int32_t nan_code = codes != nullptr ? rule.nan : 0;
    for (int64_t i = 0; i < count; ++i) {
        const T cell = cells[first + i];
        int32_t code = 0;
        if (is_null(validity, first + i)) {
            code = rule.none;
        } else if constexpr (std::is_floating_point_v<T>) {
            if (nan_code != 0 && std::isnan(cell)) code = nan_code;
        }
        values[i] = code != 0 ? replacement : cell;
        if (codes) codes[i] = code;
    }
}

// Cells [first, first + count) of an Arrow boolean column, one bit a cell.
inline void code_bits(const uint8_t* bits, const uint8_t* validity, int64_t first, int64_t count,
                      const MissingCodes& rule, bool replacement, bool* values, int32_t* codes) {
    for (int64_t i = 0; i < count; ++i) {
        const bool missing = is_null(validity, first + i);
        values[i] = missing ? replacement : bit_set(bits, first + i);
        if (codes) codes[i] = missing ? rule.none : 0;
    }
}

// The instant NumPy's datetime64[ns] uses for a missing cell (NaT).
constexpr int64_t kNaT = std::numeric_limits<int64_t>::min();

// Seconds since the epoch of a nanosecond instant; NaN for NaT.
inline double seconds_of(int64_t nanoseconds) {
    return nanoseconds == kNaT ? std::numeric_limits<double>::quiet_NaN()
                               : static_cast<double>(nanoseconds) / 1e9;
}

// Cells [first, first + count) of nanosecond instants as seconds; with codes, NaT is coded as
// NaN.
inline void code_instants(const int64_t* cells, int64_t first, int64_t count,
                          const MissingCodes& rule, double replacement, double* values,
                          int32_t* codes) {
    const int32_t nan_code = codes != nullptr ? rule.nan : 0;
    for (int64_t i = 0; i < count; ++i) {
        const double seconds = seconds_of(cells[first + i]);
        const bool missing = nan_code != 0 && std::isnan(seconds);
        values[i] = missing ? replacement : seconds;
        if (codes) codes[i] = missing ? nan_code : 0;
    }
}

// Cells [first, first + count) of an Arrow text column (`Offset` int32_t for string, int64_t for
// large_string): `present(i, bytes, size)` for a present cell, its bytes data[offsets[j],
// offsets[j + 1]); `missing(i)` for a null one, which takes the code of None.
template <typename Offset, typename Present, typename Missing>
void code_text(const Offset* offsets, const uint8_t* data, const uint8_t* validity, int64_t first,
               int64_t count, const MissingCodes& rule, int32_t* codes, Present&& present,
               Missing&& missing) {
    for (int64_t i = 0; i < count; ++i) {
        const int64_t j = first + i;
        const bool null = is_null(validity, j);
        if (null)
            missing(i);
        else
            present(i, reinterpret_cast<const char*>(data) + offsets[j],
                    static_cast<size_t>(offsets[j + 1] - offsets[j]));
        if (codes) codes[i] = null ? rule.none : 0;
    }
}

// ---------------------------------------------------------------------------------------------
// Codes back to cells

// Where a generated code puts a missing value back: its index in the list of `possible`
// missing values, or -1 where the generated value stands (code 0, or no code of the list).
template <typename Code>
int64_t missing_index(Code code, size_t possible) {
    if constexpr (std::is_signed_v<Code>)
        if (code < 0) return -1;
    if (code == 0 || static_cast<uint64_t>(code) > possible) return -1;
    return static_cast<int64_t>(code) - 1;
}

// ---------------------------------------------------------------------------------------------
// Streams of blocks and rows

// Successive row ranges [start, stop) of at most `block_rows` rows over `num_rows` rows.
class BlockRanges {
public:
    BlockRanges(int64_t num_rows, int64_t block_rows)
        : num_rows_(num_rows), block_rows_(block_rows > 0 ? block_rows : 1) {}

    // The next range, or false after the last one.
    bool next(int64_t& start, int64_t& stop) {
        if (position_ >= num_rows_) return false;
        start = position_;
        stop = num_rows_ - position_ > block_rows_ ? position_ + block_rows_ : num_rows_;
        position_ = stop;
        return true;
    }

private:
    int64_t num_rows_, block_rows_, position_ = 0;
};

// The position of a stream that hands out the rows of successive blocks one at a time.
class RowCursor {
public:
    // The row of the current block to hand out next. `load` reads the next block and returns its
    // row count, or ends the stream by throwing; blocks without rows are passed over.
    template <typename Load>
    size_t next(Load&& load) {
        while (row_ >= rows_) {
            rows_ = load();
            row_ = 0;
        }
        return row_++;
    }

private:
    size_t rows_ = 0, row_ = 0;
};

}  // namespace qm::coding
