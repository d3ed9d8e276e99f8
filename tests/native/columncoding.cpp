// A test-only module over the column-coding core that both data interfaces stream through: each
// function hands NumPy arrays or Arrow buffers to one loop of the core and returns what it wrote.
#include "quillmore3/coded_columns.hpp"
#include "quillmore3/column_coding.hpp"
#include "quillmore3/glue.hpp"

#include <pybind11/numpy.h>

#include <vector>

namespace {

namespace coding = qm::coding;

// What the shared coding helpers read of the package.
const qm::Uses uses{
    {"quillmore3.tablefeed.tablefeed", {"Tablefeed"}},
    {"quillmore3.utils.voidtools", {"isnan"}},
};

// None turns into a null pointer, which is how an absent validity or data buffer is passed to the
// core. The pointer is only borrowed: the buffer view ends with the return statement, so the
// caller's argument must keep the memory alive. No length goes with it, so `first` and `count`
// have to stay within the buffer.
const uint8_t* address_of(py::handle buffer) {
    if (buffer.is_none()) return nullptr;
    return static_cast<const uint8_t*>(
        py::reinterpret_borrow<py::buffer>(buffer).request().ptr);
}

// Reads only the first two entries, so the triple that `codes_tuple` builds can be handed straight
// back as a rule; its third entry is ignored here.
coding::MissingCodes rule_of(py::tuple codes) {
    coding::MissingCodes rule;
    rule.none = codes[0].cast<int32_t>();
    rule.nan = codes[1].cast<int32_t>();
    return rule;
}

// The order none, nan, others must match the positions `rule_of` reads.
py::tuple codes_tuple(const coding::MissingCodes& codes) {
    return py::make_tuple(codes.none, codes.nan, codes.others);
}

// kinds: "none", "nan" or anything else for another value.
py::tuple missing_codes(std::vector<std::string> kinds) {
    std::vector<coding::MissingKind> listed;
    // Order is kept, one kind per name, and an unknown name counts as another value instead of
    // failing: "none", "x", "nan" are listed as none, other, nan.
    for (const std::string& kind : kinds)
        listed.push_back(kind == "none"  ? coding::MissingKind::none
                         : kind == "nan" ? coding::MissingKind::nan
                                         : coding::MissingKind::other);
    return codes_tuple(coding::missing_codes(listed));
}

py::tuple missing_codes_of(py::list possible) { return codes_tuple(qm::missing_codes_of(possible)); }

int32_t none_or_nan_code(py::object cell, py::tuple codes) {
    return qm::none_or_nan_code(cell.ptr(), rule_of(codes));
}

template <typename T>
py::tuple fixed(py::handle data, py::handle validity, int64_t first, int64_t count,
                py::tuple codes, py::object replacement, bool with_codes) {
    // NumPy allocates this array without clearing it, so a cell the core's loop skipped would hold
    // arbitrary bytes.
    py::array_t<T> values(count);
    qm::BlockCodes out = qm::block_codes(count, with_codes);
    // The buffer is reinterpreted as T without a look at its own format, so the dtype the test
    // names must match the data. The replacement is converted to T first; a float offered for an
    // integer column fails that cast before a cell is read.
    coding::code_fixed<T>(reinterpret_cast<const T*>(address_of(data)), address_of(validity),
                          first, count, rule_of(codes), replacement.cast<T>(),
                          values.mutable_data(), out.out);
    return py::make_tuple(values, out.array);
}

// The cells of a fixed-width buffer of `dtype` ("int32", "int64", "float32" or "float64").
py::tuple code_fixed(std::string dtype, py::object data, py::object validity, int64_t first,
                     int64_t count, py::tuple codes, py::object replacement, bool with_codes) {
    // The name picks the template instance. Whatever is not one of the three names tested here is
    // read as 64-bit floats, which is how "float64" gets its turn.
    if (dtype == "int32")
        return fixed<int32_t>(data, validity, first, count, codes, replacement, with_codes);
    if (dtype == "int64")
        return fixed<int64_t>(data, validity, first, count, codes, replacement, with_codes);
    if (dtype == "float32")
        return fixed<float>(data, validity, first, count, codes, replacement, with_codes);
    return fixed<double>(data, validity, first, count, codes, replacement, with_codes);
}

py::tuple code_bits(py::object bits, py::object validity, int64_t first, int64_t count,
                    py::tuple codes, bool replacement) {
    py::array_t<bool> values(count);
    // Codes are requested unconditionally here, unlike in `fixed` and `code_instants`, where the
    // caller chooses.
    qm::BlockCodes out = qm::block_codes(count, true);
    coding::code_bits(address_of(bits), address_of(validity), first, count, rule_of(codes),
                      replacement, values.mutable_data(), out.out);
    return py::make_tuple(values, out.array);
}

py::tuple code_instants(py::array_t<int64_t> cells, int64_t first, int64_t count,
                        py::tuple codes, double replacement, bool with_codes) {
    py::array_t<double> values(count);
    qm::BlockCodes out = qm::block_codes(count, with_codes);
    // Integer cells go in and doubles come out, so the replacement is a double as well. The core
    // gets a bare pointer without strides, so the cells must lie contiguously.
    coding::code_instants(cells.data(), first, count, rule_of(codes), replacement,
                          values.mutable_data(), out.out);
    return py::make_tuple(values, out.array);
}

// Cells of an Arrow text array as bytes, None where null; `large` for 64-bit offsets.
py::tuple code_text(py::object offsets, py::object data, py::object validity, int64_t first,
                    int64_t count, py::tuple codes, bool large) {
    // A list made with a size starts with null slots. Each index below `count` must therefore
    // reach `present` or `missing` before the list is handed to Python.
    py::list cells(count);
    qm::BlockCodes out = qm::block_codes(count, true);
    // Copies the bytes, so the result does not depend on the Arrow buffer afterwards. The explicit
    // size keeps embedded zero bytes and needs no terminator.
    auto present = [&](int64_t i, const char* bytes, size_t size) {
        cells[i] = py::bytes(bytes, size);
    };
    auto missing = [&](int64_t i) { cells[i] = py::none(); };
    // Arrow leaves the data buffer of an array of empty or null cells out.
    const uint8_t* text = address_of(data);
    // The flag must match the width of the offsets buffer, since nothing else tells 32-bit from
    // 64-bit offsets. In Arrow's layout, offsets 0, 2, 2, 5 over "abcde" delimit "ab", an empty
    // text and "cde".
    if (large)
        coding::code_text(reinterpret_cast<const int64_t*>(address_of(offsets)), text,
                          address_of(validity), first, count, rule_of(codes), out.out, present,
                          missing);
    else
        coding::code_text(reinterpret_cast<const int32_t*>(address_of(offsets)), text,
                          address_of(validity), first, count, rule_of(codes), out.out, present,
                          missing);
    return py::make_tuple(cells, out.array);
}

py::list missing_indices(py::array_t<int64_t> codes, size_t possible) {
    py::list indices;
    for (py::ssize_t i = 0; i < codes.size(); ++i)
        indices.append(coding::missing_index(codes.data()[i], possible));
    return indices;
}

py::list block_ranges(int64_t num_rows, int64_t block_rows) {
    // `next` overwrites `start` and `stop` on each call and returns false at the end, so every
    // pair is packed into a tuple before the next call.
    coding::BlockRanges ranges(num_rows, block_rows);
    py::list found;
    int64_t start = 0, stop = 0;
    while (ranges.next(start, stop)) found.append(py::make_tuple(start, stop));
    return found;
}

// (block, row) of every row a cursor hands out over blocks of the given sizes.
struct EndOfBlocks {};

py::list rows_of_blocks(std::vector<size_t> sizes) {
    coding::RowCursor cursor;
    size_t block = 0, loaded = 0;
    py::list rows;
    try {
        for (;;) {
            size_t row = cursor.next([&] {
                // The loader's return value is a block size, so the end is signalled by an
                // exception. It leaves `cursor.next` before the append below, and the rows
                // gathered so far are returned.
                if (loaded == sizes.size()) throw EndOfBlocks();
                // Taken before `loaded` moves on, so `block` names the block whose rows are being
                // handed out. Sizes 2 and 1 give (0, 0), (0, 1), (1, 0).
                block = loaded;
                return sizes[loaded++];
            });
            rows.append(py::make_tuple(block, row));
        }
    } catch (const EndOfBlocks&) {
    }
    return rows;
}

}  // namespace

PYBIND11_MODULE(columncoding, m) {
    uses.fill(m);
    m.doc() = "The column-coding core over NumPy arrays and Arrow buffers, for its tests.";
    m.def("missing_codes", &missing_codes);
    m.def("missing_codes_of", &missing_codes_of);
    m.def("none_or_nan_code", &none_or_nan_code);
    m.def("code_fixed", &code_fixed);
    m.def("code_bits", &code_bits);
    m.def("code_instants", &code_instants);
    m.def("code_text", &code_text);
    m.def("missing_indices", &missing_indices);
    // Bound directly from the shared helpers, with no wrapper of this module in between.
    m.def("put_back_missing_values", &qm::put_back_missing_values);
    m.def("block_ranges", &block_ranges);
    m.def("rows_of_blocks", &rows_of_blocks);
}
