// quillmore3.layer.engines.latentcore: the variational auto-encoder at the heart of the deep
// model, and the one floating-point dtype of the engine side.
#include "quillmore3/checks.hpp"
#include "quillmore3/glue.hpp"
#include "quillmore3/layer_parts.hpp"
#include "quillmore3/seeds.hpp"

#include <algorithm>

namespace {

const qm::Uses uses{
    {"quillmore3.layer.common.skiptower", {"Skiptower"}},
    {"quillmore3.utils", {"get_random_seed"}},
};

namespace parts = qm::layer_parts;
using qm::tensors::tf;

qm::ClassRef Latentcore;

// A new dictionary with the entries of `d`: the caller's own dictionaries are never changed.
py::dict copy_of(py::handle d) {
    return py::reinterpret_steal<py::dict>(py::module_::import("builtins").attr("dict")(d).release());
}

// A Philox generator keyed by the seed folded as every seeded draw folds it.
py::object philox_generator(py::object seed) {
    py::object random = tf().attr("random");
    return random.attr("Generator").attr("from_seed")(
        "seed"_a = py::int_(qm::seeds::folded_seed(seed)),
        "alg"_a = random.attr("Algorithm").attr("PHILOX"));
}

// One residual network of the engine, from the caller's keyword arguments; their "name" entry,
// when present, names the network, else the engine's name followed by `suffix`.
py::object make_network(py::object keywords, const std::string& engine_name, const char* suffix) {
    py::dict settings = keywords.is_none() ? py::dict() : copy_of(keywords);
    py::object name = settings.attr("pop")("name", engine_name + suffix);
    py::object Skiptower = qm::used("Skiptower");
    return Skiptower("name"_a = name, **settings);
}

void latentcore_init(py::object self, py::object name, py::object latent_dim,
                     py::object encoder_kwargs, py::object decoder_kwargs, py::kwargs kwargs) {
    qm::require_str(name, "name");
    qm::require_int(latent_dim, "latent_dim");
    qm::require_type_or_none(encoder_kwargs, qm::dict_type(), "encoder_kwargs");
    qm::require_type_or_none(decoder_kwargs, qm::dict_type(), "decoder_kwargs");
    Latentcore.super(self).attr("__init__")("name"_a = name, **kwargs);
    self.attr("latent_dim") = latent_dim;
    std::string engine_name = name.cast<std::string>();
    self.attr("encoder") = make_network(encoder_kwargs, engine_name, "_SkiptowerEncoder");
    py::object dense = parts::keras_layer("Dense");
    self.attr("dense_mean") = dense(latent_dim);
    self.attr("dense_log_var") = dense(latent_dim);
    self.attr("random_generator") = philox_generator(parts::fresh_seed());
    self.attr("decoder") = make_network(decoder_kwargs, engine_name, "_SkiptowerDecoder");
}

py::object latentcore_calculate_kl_loss(py::object z_mean, py::object z_log_var) {
    py::module_ t = tf();
    py::object terms = z_log_var - t.attr("square")(z_mean) - t.attr("exp")(z_log_var) + py::int_(1);
    return py::float_(-0.5) * t.attr("reduce_mean")(terms);
}

py::object latentcore_call(py::object self, py::object inputs, py::args, py::kwargs) {
    py::module_ t = tf();
    py::object hidden = self.attr("encoder")(inputs);
    py::object z_mean = self.attr("dense_mean")(hidden);
    py::object z_log_var = self.attr("dense_log_var")(hidden);
    py::object shape = t.attr("shape")(z_mean);
    // The compute dtype is the layer's dtype under the default policy, and stays the dtype of the
    // latent mean under a mixed one.
    py::object epsilon = self.attr("random_generator").attr("normal")(
        "shape"_a = py::make_tuple(shape[py::int_(0)], shape[py::int_(1)]),
        "dtype"_a = self.attr("compute_dtype"));
    py::object z = z_mean + t.attr("exp")(z_log_var * py::float_(0.5)) * epsilon;
    py::object kl_loss = self.attr("calculate_kl_loss")(z_mean, z_log_var);
    self.attr("add_loss")(kl_loss);
    self.attr("add_metric")(kl_loss, "name"_a = "kl_loss", "aggregation"_a = "mean");
    return self.attr("decoder")(z);
}

void latentcore_build(py::object self, py::object input_shape) {
    py::object hidden = parts::build_sublayer(self.attr("encoder"), input_shape);
    py::object latent = parts::build_sublayer(self.attr("dense_mean"), hidden);
    parts::build_sublayer(self.attr("dense_log_var"), hidden);
    parts::build_sublayer(self.attr("decoder"), latent);
    parts::mark_built(self);
}

// Worked out from the settings: tracing the engine in a scratch graph would register its
// divergence term there.
py::object latentcore_compute_output_shape(py::object self, py::object input_shape) {
    py::object latent = parts::with_last_axis(input_shape, self.attr("latent_dim"));
    return self.attr("decoder").attr("compute_output_shape")(latent);
}

// Rows decoded per call of the traced decoder. Blocks this size keep the intermediate tensors
// in cache; decoding a million rows at once is several times slower.
constexpr long long kDecodeBlockRows = 16384;

// The decoder in inference mode, traced once per engine for any number of rows. It is kept in
// the instance's own dictionary, outside Keras' attribute tracking and the configuration.
py::object traced_decoder(py::object self, py::object dtype) {
    py::dict own = self.attr("__dict__");
    if (own.contains("_traced_decoder")) return own["_traced_decoder"];
    py::module_ t = tf();
    py::object call = py::module_::import("functools").attr("partial")(self.attr("decoder"), "training"_a = false);
    py::object spec = t.attr("TensorSpec")(py::make_tuple(py::none(), self.attr("latent_dim")), dtype);
    py::object traced = t.attr("function")(call, "input_signature"_a = py::make_tuple(spec));
    own["_traced_decoder"] = traced;
    return traced;
}

// A single block is decoded eagerly: tracing the decoder costs several times a block's eager work,
// and the traced decoder computes the same values. Only samples of several blocks repay it.
py::object decode_in_blocks(py::object self, py::object noise, long long num_rows, py::object dtype) {
    if (num_rows <= kDecodeBlockRows) return self.attr("decoder")(noise, "training"_a = false);
    py::object decode = traced_decoder(self, dtype);
    py::list blocks;
    for (long long start = 0; start < num_rows; start += kDecodeBlockRows)
        blocks.append(decode(noise[py::slice(start, std::min(start + kDecodeBlockRows, num_rows), 1)]));
    return tf().attr("concat")(blocks, "axis"_a = 0);
}

py::object latentcore_sample(py::object self, py::object num_rows, py::object seed) {
    qm::require_count(num_rows, "num_rows");
    qm::require_type_or_none(seed, qm::int_type(), "seed");
    // Only a missing seed asks the seed source: 0 is a seed like any other, so a caller who
    // passes one gets a repeatable draw.
    if (seed.is_none()) {
        seed = parts::fresh_seed();
        qm::require_int(seed, "seed");
    }
    py::object dtype = qm::this_module().attr("DEFAULT_TF_DTYPE");
    py::object noise = philox_generator(seed).attr("normal")(
        "shape"_a = py::make_tuple(num_rows, self.attr("latent_dim")), "dtype"_a = dtype);
    return decode_in_blocks(self, noise, num_rows.cast<long long>(), dtype);
}

py::dict latentcore_get_config(py::object self) {
    py::dict config = Latentcore.super(self).attr("get_config")();
    config["__class__"] = py::str(qm::type_name(self));
    config["latent_dim"] = self.attr("latent_dim");
    config["encoder_kwargs"] = self.attr("encoder").attr("get_config")();
    config["decoder_kwargs"] = self.attr("decoder").attr("get_config")();
    return config;
}

// The constructor is called directly, so its errors reach the caller as they were raised.
py::object latentcore_from_config(py::object cls, py::object config) {
    py::dict settings = copy_of(config);
    settings.attr("pop")("__class__", py::none());
    return cls(**settings);
}

}  // namespace

PYBIND11_MODULE(latentcore, m) {
    uses.fill(m);
    m.doc() = "The variational engine and its dtype.";
    // The one floating-point dtype of the engine side: model features, latent draws and the
    // binary sampling head's constants are all in it.
    m.attr("DEFAULT_TF_DTYPE") = tf().attr("float32");
    qm::ClassDef latentcore(m, "Latentcore", py::make_tuple(parts::keras_layer("Layer")));
    latentcore
        .doc("Variational AutoEncoder\n\n"
             "Encodes its input into a diagonal normal distribution over a latent space, draws a "
             "latent vector from it and decodes that; every call adds the Kullback-Leibler term "
             "of the distribution from the standard normal as a loss and as the metric kl_loss.\n\n"
             "Args:\n    name: the layer name; the two networks are named after it.\n"
             "    latent_dim: number of latent dimensions.\n"
             "    encoder_kwargs: keyword arguments of the encoder's `Skiptower`; a \"name\" entry "
             "names it.\n"
             "    decoder_kwargs: keyword arguments of the decoder's `Skiptower`, alike.")
        .def("__init__",
             "self, name='Latentcore', latent_dim=32, encoder_kwargs=None, decoder_kwargs=None, "
             "**kwargs",
             py::cpp_function(&latentcore_init))
        .def("call", "self, inputs, *args, **kwargs", py::cpp_function(&latentcore_call))
        .def("build", "self, input_shape", py::cpp_function(&latentcore_build))
        .def("compute_output_shape", "self, input_shape",
             py::cpp_function(&latentcore_compute_output_shape))
        .def("sample", "self, num_rows, seed=None", py::cpp_function(&latentcore_sample))
        .def("calculate_kl_loss", "z_mean, z_log_var",
             py::cpp_function(&latentcore_calculate_kl_loss), qm::Kind::staticmethod)
        .def("get_config", "self", py::cpp_function(&latentcore_get_config))
        .def("from_config", "cls, config", py::cpp_function(&latentcore_from_config),
             qm::Kind::classmethod);
    latentcore.create(Latentcore);
}
