// quillmore3.layer.common.residual: a linear projection, a dense block on it, the projection
// added back and the sum batch-normalised; the output is always `units` wide.
#include "quillmore3/glue.hpp"
#include "quillmore3/layer_parts.hpp"

namespace {

// Wires three sub-layers into a skip connection: the projection's output goes both into the inner
// block and around it, and the two paths meet in a sum that is normalised. The constructor creates
// the sub-layers, and calling and building visit them in the same order. Projecting first gives
// both paths the same width, whatever the input's, so the sum needs no further reshaping.
const qm::Uses uses{
    {"quillmore3.layer.common.plainstack", {"Plainstack"}},
    {"quillmore3.utils", {"get_random_seed"}},
};

namespace parts = qm::layer_parts;

qm::ClassRef Residual;

// Sub-layer names derive from the block's own: "Residual" gives Residual_Linear and
// Residual_Plainstack, whose Dense layers become Residual_Plainstack_Dense_0 and so on.
void residual_init(py::object self, py::object name, py::object units, py::object plainstack_depth,
                   py::object activation, py::kwargs kwargs) {
    qm::require_str(name, "name");
    qm::require_int(units, "units");
    qm::require_int(plainstack_depth, "plainstack_depth");
    Residual.super(self).attr("__init__")("name"_a = name, **kwargs);
    self.attr("units") = units;
    self.attr("plainstack_depth") = plainstack_depth;
    self.attr("activation") = activation;
    std::string own = py::str(self.attr("name")).cast<std::string>();
    py::object initializer = parts::seeded_glorot_normal();
    // No activation is given, so this Dense stays linear.
    self.attr("linear") = parts::keras_layer("Dense")(units, "name"_a = own + "_Linear",
                                                      "kernel_initializer"_a = initializer);
    py::object Plainstack = qm::used("Plainstack");
    // `batch_norm` is not passed, so the inner block keeps its default of True and its Dense
    // layers carry no bias. The dropout rate is fixed here rather than being a setting, so the
    // config does not list it.
    self.attr("plainstack") =
        Plainstack("name"_a = own + "_Plainstack", "units"_a = units, "activation"_a = activation,
                   "n_layers"_a = plainstack_depth, "dropout_rate"_a = 0.2);
    self.attr("batch_norm") = parts::keras_layer("BatchNormalization")();
}

// The inner block starts from the projection, not from the raw inputs, so what it learns is a
// correction to `skip`.
py::object residual_call(py::object self, py::object inputs, py::args, py::kwargs kwargs) {
    py::object skip = self.attr("linear")(inputs);
    py::object x = self.attr("plainstack")(skip);
    return parts::apply_layer(self.attr("batch_norm"), x + skip, parts::training_call(kwargs));
}

// Each sub-layer is built on the shape the one before it returns: inputs of (None, 10) with
// units=64 reach the inner block and the normalisation as (None, 64). The block is marked built
// last, once its parts are.
void residual_build(py::object self, py::object input_shape) {
    py::object shape = parts::build_sublayer(self.attr("linear"), input_shape);
    shape = parts::build_sublayer(self.attr("plainstack"), shape);
    parts::build_sublayer(self.attr("batch_norm"), shape);
    parts::mark_built(self);
}

// Worked out from the settings, without tracing the block in a scratch graph.
py::object residual_compute_output_shape(py::object self, py::object input_shape) {
    // Holds for a `plainstack_depth` of 0 too, since the projection alone already sets the width.
    return parts::with_last_axis(input_shape, self.attr("units"));
}

// Sub-layers are not listed, as the constructor recreates them from these three settings and the
// name in the base config.
py::dict residual_get_config(py::object self) {
    return parts::with_settings(Residual.super(self).attr("get_config")(), self,
                                {"units", "plainstack_depth", "activation"});
}

}  // namespace

PYBIND11_MODULE(residual, m) {
    uses.fill(m);
    m.doc() = "The residual block.";
    qm::ClassDef residual(m, "Residual", py::make_tuple(parts::keras_layer("Layer")));
    residual
        .doc("Projects its input linearly to `units`, runs a dense block on the projection, adds "
             "the projection back and batch-normalises the sum.\n\n"
             "Args:\n    name: the layer name; its sub-layers are named after it.\n"
             "    units: width of the projection, of the inner block and of the output.\n"
             "    plainstack_depth: number of `Dense` layers of the inner block.\n"
             "    activation: activation of the inner block's `Dense` layers.")
        .def("__init__",
             "self, name='Residual', units=64, plainstack_depth=2, activation='relu', **kwargs",
             py::cpp_function(&residual_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&residual_call))
        .def("build", "self, input_shape", py::cpp_function(&residual_build))
        .def("compute_output_shape", "self, input_shape",
             py::cpp_function(&residual_compute_output_shape))
        .def("get_config", "self", py::cpp_function(&residual_get_config));
    // Sets the reference that `residual_init` and `residual_get_config` use for their base-class
    // calls.
    residual.create(Residual);
}
