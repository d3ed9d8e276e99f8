// Row datasets fed by blocks of rows: a generator hands TensorFlow dictionaries of
// one-dimensional arrays, one per entry of the row signature, and TensorFlow splits them into
// rows, so that no interpreter work is done per row.
#pragma once

#include "quillmore3/glue.hpp"

namespace qm {

// The row dataset of a data interface: `blocks` is called anew for every pass and returns an
// iterator of blocks keyed like the row signature; `prefetch` blocks (none when 0) are read
// ahead while TensorFlow splits the current one. With `keep_pass`, the blocks of the first pass
// read to its end are kept in memory and every later pass replays them instead of calling
// `blocks` again.
inline py::object block_row_dataset(py::object feed, py::object profileset, py::object blocks,
                                    int prefetch = 0, bool keep_pass = false) {
    py::object tf = py::module_::import("tensorflow");
    py::dict signature = feed.attr("_get_tf_signature")("profileset"_a = profileset);
    py::dict block_signature;
    py::object block_shape = py::make_tuple(py::none());
    for (auto [name, spec] : signature)
        block_signature[name] = tf.attr("TensorSpec")("shape"_a = block_shape,
                                                      "dtype"_a = spec.attr("dtype"));
    py::object dataset = tf.attr("data").attr("Dataset").attr("from_generator")(
        blocks, "output_signature"_a = block_signature);
    if (prefetch > 0) dataset = dataset.attr("prefetch")(prefetch);
    if (keep_pass) dataset = dataset.attr("cache")();
    return dataset.attr("unbatch")();
}

// A stream of blocks or rows bound as an iterator class of the module, under `name`.
template <typename Stream>
void def_stream(py::module_& m, const char* name) {
    py::class_<Stream>(m, name)
        .def("__iter__", [](py::object self) { return self; })
        .def("__next__", &Stream::next);
}

// A null cell of a column profiled without a missing-value companion has no code to train on:
// every training stream refuses it the same way, naming the column and the way out.
[[noreturn]] inline void refuse_missing_cell(py::handle column) {
    raise_value_error(format("Column {!r} has a missing cell, but its meta has no missing-value "
                             "companion to stream it with: profile the frame that is streamed",
                             column));
}

}  // namespace qm
