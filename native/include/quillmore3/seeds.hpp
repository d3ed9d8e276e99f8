// Seeds: where a fresh one comes from, how a user's seed of any size becomes the 64 bits the
// stateless random operations take, and the stable hash that gives each named column a stream
// of its own. Every seeded draw of the package goes through these, so one seed means the same
// thing to every model.
#pragma once

#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

#include <cstdint>
#include <string>

namespace qm::seeds {

inline constexpr std::uint64_t kFnvOffset = 14695981039346656037ull;
inline constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// One fresh seed, looked up in the package namespace on every call so that a replaced seed
// source is seen at once.
inline py::object fresh_seed() { return used("get_random_seed")(); }

// 64-bit FNV-1a of a name's UTF-8 bytes: the same in every process, unlike Python's `hash`.
inline std::int64_t name_hash(py::handle name) {
    std::uint64_t hash = kFnvOffset;
    for (unsigned char byte : py::str(name).cast<std::string>()) hash = (hash ^ byte) * kFnvPrime;
    return static_cast<std::int64_t>(hash);
}

// A seed of any size as one int64. Seeds that fit are kept as they are; a larger one is hashed
// 64 bits at a time (FNV-1a over its two's-complement chunks, then its sign), so that large
// seeds that share their low bits still differ.
inline std::int64_t folded_seed(py::handle seed) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(seed.ptr(), &overflow);
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    if (overflow == 0) return value;
    py::object rest = py::reinterpret_borrow<py::object>(seed);
    const py::int_ chunk_bits(64);
    std::uint64_t hash = kFnvOffset;
    while (!rest.equal(py::int_(0)) && !rest.equal(py::int_(-1))) {
        hash = (hash ^ PyLong_AsUnsignedLongLongMask(rest.ptr())) * kFnvPrime;
        rest = rest >> chunk_bits;
    }
    hash = (hash ^ static_cast<std::uint64_t>(overflow < 0)) * kFnvPrime;
    return static_cast<std::int64_t>(hash);
}

// The stateless seed tensor of one named stream: the folded seed beside the name's hash.
inline py::object named_stream(py::handle seed, py::handle name) {
    py::module_ tf = tensors::tf();
    return tf.attr("constant")(py::make_tuple(folded_seed(seed), name_hash(name)),
                               "dtype"_a = tf.attr("int64"));
}

// The folded seed as a stateless seed of two 32-bit halves (low, high), for streams that are
// derived further with `stateless_fold_in`.
inline py::object halves_of(py::handle seed) {
    auto bits = static_cast<std::uint64_t>(folded_seed(seed));
    py::module_ tf = tensors::tf();
    return tf.attr("constant")(py::make_tuple(bits & 0xFFFFFFFFull, bits >> 32),
                               "dtype"_a = tf.attr("int64"));
}

}  // namespace qm::seeds
