// quillmore3.layer.common.plainstack: a stack of fully connected layers of one width, each
// optionally preceded by batch normalisation and dropout; the inner block of a residual block.
#include "quillmore3/glue.hpp"
#include "quillmore3/layer_parts.hpp"

namespace {

// Builds a Keras layer whose constructor lays out a flat list of sub-layers in `layers`, which the
// other methods then walk or measure. Calling passes the input through that list in order, and
// building follows the same order with shapes, so the list's order is the order of computation.
// The settings are stored beside the list, and the config hands them back so that a block of the
// same layout can be constructed again.
const qm::Uses uses{{"quillmore3.utils", {"get_random_seed"}}};

namespace parts = qm::layer_parts;

qm::ClassRef Plainstack;

// Each of the `n_layers` rounds appends up to three layers: n_layers=2 with batch_norm=True and
// dropout_rate=0.2 gives six, BatchNormalization, Dropout, Dense and the same again. A count of
// zero or less leaves the list empty.
void plainstack_init(py::object self, py::object units, py::object n_layers, py::object activation,
                     py::object name, py::object batch_norm, py::object dropout_rate,
                     py::kwargs kwargs) {
    qm::require_int(units, "units");
    qm::require_int(n_layers, "n_layers");
    qm::require_type_or_none(name, qm::str_type(), "name");
    qm::require_type_or_none(dropout_rate, qm::float_type(), "dropout_rate");
    Plainstack.super(self).attr("__init__")("name"_a = name, **kwargs);
    self.attr("units") = units;
    self.attr("n_layers") = n_layers;
    self.attr("activation") = activation;
    self.attr("batch_norm") = batch_norm;
    self.attr("dropout_rate") = dropout_rate;
    bool normalised = py::bool_(self.attr("batch_norm"));
    py::object batch_normalization = parts::keras_layer("BatchNormalization");
    py::object dropout = parts::keras_layer("Dropout");
    py::object dense = parts::keras_layer("Dense");
    // Read back from the layer because `name` may be None, in which case Keras has chosen one by
    // now. The suffix counts Dense layers, not list positions: Plainstack_Dense_0, then
    // Plainstack_Dense_1.
    std::string prefix = py::str(self.attr("name")).cast<std::string>() + "_Dense_";
    py::list layers;
    long count = n_layers.cast<long>();
    for (long i = 0; i < count; ++i) {
        if (normalised) layers.append(batch_normalization());
        // Only None leaves dropout out; a rate of 0.0 still adds a Dropout layer.
        if (!dropout_rate.is_none()) layers.append(dropout(dropout_rate));
        layers.append(dense("units"_a = units, "name"_a = prefix + std::to_string(i),
                            "activation"_a = activation, "use_bias"_a = !normalised,
                            "kernel_initializer"_a = parts::seeded_glorot_normal()));
    }
    // Assigned once full, because Keras wraps the list on assignment to track the sub-layers'
    // weights; later appends to the local list would bypass that tracking.
    self.attr("layers") = layers;
}

// The training setting goes along the chain because BatchNormalization and Dropout act differently
// in training and inference.
py::object plainstack_call(py::object self, py::object inputs, py::args, py::kwargs kwargs) {
    return parts::apply_chain(self.attr("layers"), inputs, parts::training_call(kwargs));
}

void plainstack_build(py::object self, py::object input_shape) {
    parts::build_chain(self.attr("layers"), input_shape);
    parts::mark_built(self);
}

// Worked out from the settings, without tracing the block in a scratch graph.
py::object plainstack_compute_output_shape(py::object self, py::object input_shape) {
    // Without a Dense nothing changes the width, so the input shape stands.
    if (py::len(self.attr("layers")) == 0) return qm::tensors::tf().attr("TensorShape")(input_shape);
    return parts::with_last_axis(input_shape, self.attr("units"));
}

// The keys match the constructor's parameter names, as Keras passes them back as keyword
// arguments; the list itself is left out because the constructor rebuilds it.
py::dict plainstack_get_config(py::object self) {
    return parts::with_settings(Plainstack.super(self).attr("get_config")(), self,
                                {"units", "n_layers", "activation", "batch_norm", "dropout_rate"});
}

}  // namespace

PYBIND11_MODULE(plainstack, m) {
    uses.fill(m);
    m.doc() = "The dense block.";
    qm::ClassDef plainstack(m, "Plainstack", py::make_tuple(parts::keras_layer("Layer")));
    plainstack
        .doc("Applies `n_layers` fully connected layers of one width in sequence, each preceded by "
             "batch normalisation and by dropout when asked for.\n\n"
             "Args:\n    units: width of every `Dense` layer.\n"
             "    n_layers: number of `Dense` layers.\n"
             "    activation: activation of every `Dense` layer, a name or a callable.\n"
             "    name: the layer name; None lets Keras choose one.\n"
             "    batch_norm: a `BatchNormalization` before each `Dense`, whose bias it then "
             "replaces.\n"
             "    dropout_rate: rate of a `Dropout` before each `Dense`; None means no dropout.")
        .def("__init__",
             "self, units, n_layers, activation, name='Plainstack', batch_norm=True, "
             "dropout_rate=None, **kwargs",
             py::cpp_function(&plainstack_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&plainstack_call))
        .def("build", "self, input_shape", py::cpp_function(&plainstack_build))
        .def("compute_output_shape", "self, input_shape",
             py::cpp_function(&plainstack_compute_output_shape))
        .def("get_config", "self", py::cpp_function(&plainstack_get_config));
    // Sets the reference through which the constructor and `get_config` reach the base class.
    plainstack.create(Plainstack);
}
