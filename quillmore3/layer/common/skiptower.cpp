// quillmore3.layer.common.skiptower: residual blocks chained one after the other, one width for
// all blocks or one per block; the encoder and the decoder of the engine.
#include "quillmore3/glue.hpp"
#include "quillmore3/layer_parts.hpp"

namespace {

// Builds a Keras layer that runs a sequence of Residual blocks, each fed by the one before it. The
// constructor turns the width setting into one width per block, creates the blocks in that order
// and keeps them in `layers`. Calling, building and shape inference all read that list, so they
// agree on the order and number of blocks. The configuration is written from the stored settings
// instead, not from the blocks.
const qm::Uses uses{{"quillmore3.layer.common.residual", {"Residual"}}};

namespace parts = qm::layer_parts;

qm::ClassRef Skiptower;

// Gives one width per block. An int is repeated, so 64 with two residuals becomes [64, 64], and a
// count of zero or less gives an empty list. A list is handed back as the same object, not a copy,
// and its elements are not checked here.
py::list skiptower_compute_dimensions(py::object units, py::object n_residuals) {
    qm::require_int(n_residuals, "n_residuals");
    if (PyLong_Check(units.ptr())) {
        py::list dimensions;
        for (long n = n_residuals.cast<long>(); n > 0; --n) dimensions.append(units);
        return dimensions;
    }
    if (PyList_Check(units.ptr())) {
        // The length has to match exactly: [64, 32] with three residuals raises a ValueError
        // instead of being cut or repeated.
        if (!py::int_(py::len(units)).equal(n_residuals))
            qm::raise_value_error("n_residuals != len(units). If passing in units as a list, "
                                  "ensure it has the correct number of elements");
        return py::reinterpret_borrow<py::list>(units);
    }
    qm::raise_type_error("units should be an int or a list of ints. Got " +
                         py::str(py::type::handle_of(units)).cast<std::string>() + " instead.");
}

void skiptower_init(py::object self, py::object name, py::object units, py::object n_residuals,
                    py::object residual_depth, py::object activation, py::kwargs kwargs) {
    qm::require_str(name, "name");
    qm::require_int(n_residuals, "n_residuals");
    qm::require_int(residual_depth, "residual_depth");
    // Keras needs its own initialiser to run before layers are assigned as attributes, and the
    // block names below read `name` back from it.
    Skiptower.super(self).attr("__init__")("name"_a = name, **kwargs);
    self.attr("units") = units;
    self.attr("n_residuals") = n_residuals;
    self.attr("residual_depth") = residual_depth;
    self.attr("activation") = activation;
    py::object widths = self.attr("compute_dimensions")(units, n_residuals);
    py::object Residual = qm::used("Residual");
    std::string prefix = py::str(self.attr("name")).cast<std::string>() + "_Residual_";
    py::list blocks;
    long n = 0;
    // Numbering starts at 0, so a tower named Skiptower holds Skiptower_Residual_0,
    // Skiptower_Residual_1 and so on.
    for (py::handle width : widths)
        blocks.append(Residual("name"_a = prefix + std::to_string(n++), "units"_a = width,
                               "plainstack_depth"_a = residual_depth,
                               "activation"_a = activation));
    // Keras tracks layers held in a list attribute, which makes the blocks' weights count as the
    // tower's own.
    self.attr("layers") = blocks;
}

py::object skiptower_call(py::object self, py::object inputs, py::args, py::kwargs) {
    // Extra positional and keyword arguments are accepted but not passed on to the blocks.
    return parts::apply_chain(self.attr("layers"), inputs);
}

void skiptower_build(py::object self, py::object input_shape) {
    parts::build_chain(self.attr("layers"), input_shape);
    parts::mark_built(self);
}

// Worked out from the settings, without tracing the network in a scratch graph.
py::object skiptower_compute_output_shape(py::object self, py::object input_shape) {
    py::object blocks = self.attr("layers");
    py::ssize_t count = py::len(blocks);
    // Without blocks there is no last width to take, so the input shape itself is the answer.
    if (count == 0) return qm::tensors::tf().attr("TensorShape")(input_shape);
    // Only the final block's width matters: widths [32, 16] turn (None, 8) into (None, 16).
    return parts::with_last_axis(input_shape, blocks[py::int_(count - 1)].attr("units"));
}

py::dict skiptower_get_config(py::object self) {
    py::dict config = Skiptower.super(self).attr("get_config")();
    // The setting as given, an int or a list, goes in rather than the expanded widths, so the
    // constructor can take it again.
    config["units"] = parts::plain(self.attr("units"));
    return parts::with_settings(config, self, {"n_residuals", "residual_depth", "activation"});
}

}  // namespace

PYBIND11_MODULE(skiptower, m) {
    uses.fill(m);
    m.doc() = "The residual network.";
    qm::ClassDef skiptower(m, "Skiptower", py::make_tuple(parts::keras_layer("Layer")));
    skiptower
        .doc("Chains residual blocks one after the other.\n\n"
             "Args:\n    name: the layer name; its blocks are named after it.\n"
             "    units: width of every block, or a list of one width per block.\n"
             "    n_residuals: number of blocks.\n"
             "    residual_depth: number of `Dense` layers in each block's inner block.\n"
             "    activation: activation of every block.")
        .def("__init__",
             "self, name='Skiptower', units=64, n_residuals=2, residual_depth=6, "
             "activation='relu', **kwargs",
             py::cpp_function(&skiptower_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&skiptower_call))
        .def("build", "self, input_shape", py::cpp_function(&skiptower_build))
        .def("compute_dimensions", "units, n_residuals",
             py::cpp_function(&skiptower_compute_dimensions), qm::Kind::staticmethod)
        .def("compute_output_shape", "self, input_shape",
             py::cpp_function(&skiptower_compute_output_shape))
        .def("get_config", "self", py::cpp_function(&skiptower_get_config));
    skiptower.create(Skiptower);
}
