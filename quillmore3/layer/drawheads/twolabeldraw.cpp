// quillmore3.layer.drawheads.twolabeldraw: the sampling head of a two-category column; it draws
// 0 or 1 per row from one probability per row.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/tensors.hpp"

namespace {

// Draws a binary value per row by comparing the given probability with a uniform random number.
// The constructor leaves name and seed handling to the helper shared with the other seeded head,
// and the call asks `draw_seed` which random stream to use. The result is 0 or 1 in
// `DEFAULT_TF_DTYPE`, with the last axis removed.
const qm::Uses uses{
    {"quillmore3.layer.drawheads.drawhead", {"Drawhead"}},
    {"quillmore3.layer.engines.latentcore", {"DEFAULT_TF_DTYPE"}},
    {"quillmore3.meta", {"Meta"}},
};

using qm::tensors::tf;

qm::ClassRef Twolabeldraw;

void twolabeldraw_init(py::object self, py::object sampling_name, py::object seed,
                       py::kwargs kwargs) {
    qm::heads::seeded_init(Twolabeldraw, self, sampling_name, seed, std::move(kwargs));
}

// An input p yields 0 with probability p and 1 otherwise.
py::object twolabeldraw_call(py::object self, py::object inputs, py::object seed, py::args,
                             py::kwargs) {
    py::module_ t = tf();
    py::object shape = t.attr("shape")(inputs);
    py::object stream = qm::heads::draw_seed(self, seed);
    // Without a stream the numbers come from TensorFlow's stateful generator and change from call
    // to call; with one, the same stream and shape repeat them.
    py::object uniform =
        stream.is_none()
            ? t.attr("random").attr("uniform")("shape"_a = shape)
            : t.attr("random").attr("stateless_uniform")("shape"_a = shape, "seed"_a = stream);
    py::object dtype = qm::used("DEFAULT_TF_DTYPE");
    // The uniform number u lies in [0, 1), so p = 0.3 gives 0 for u = 0.2 and 1 for u = 0.7. The
    // strict comparison makes p = 0 always yield 1 and p = 1 always yield 0; a NaN compares false
    // and yields 1.
    py::object drawn = t.attr("where")(t.attr("greater")(inputs, uniform),
                                       t.attr("constant")(0, "dtype"_a = dtype),
                                       t.attr("constant")(1, "dtype"_a = dtype));
    // The last axis must have size 1, or the squeeze fails.
    return t.attr("squeeze")(drawn, "axis"_a = -1);
}

}  // namespace

PYBIND11_MODULE(twolabeldraw, m) {
    uses.fill(m);
    m.doc() = "The binary sampling head.";
    m.attr("Meta") = qm::used("Meta");
    m.attr("DEFAULT_TF_DTYPE") = qm::used("DEFAULT_TF_DTYPE");
    py::object Drawhead = qm::used("Drawhead");
    const std::string doc = std::string(
        "Draws 0.0 or 1.0 per row from one probability per row: 0.0 with that probability.\n\n") +
        qm::heads::seeded_head_arguments;
    qm::ClassDef twolabeldraw(m, "Twolabeldraw", py::make_tuple(Drawhead));
    twolabeldraw
        .doc(doc.c_str())
        .def("__init__", "self, sampling_name, seed=None, **kwargs",
             py::cpp_function(&twolabeldraw_init))
        .def("call", "self, inputs, *args, seed=None, **kwargs",
             py::cpp_function(&twolabeldraw_call))
        .def("from_meta", "cls, meta, seed=None", py::cpp_function(&qm::heads::seeded_from_meta),
             qm::Kind::classmethod);
    twolabeldraw.create(Twolabeldraw);
}
