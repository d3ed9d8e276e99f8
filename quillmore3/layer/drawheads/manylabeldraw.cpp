// quillmore3.layer.drawheads.manylabeldraw: the sampling head of categorical and boolean columns
// and of missing-value companions; it draws one category id per row from a softmax head's
// probabilities.
#include "quillmore3/glue.hpp"
#include "quillmore3/heads.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{
    {"quillmore3.layer.drawheads.drawhead", {"Drawhead"}},
    {"quillmore3.meta", {"Meta"}},
};

using qm::tensors::tf;

qm::ClassRef Manylabeldraw;

void manylabeldraw_init(py::object self, py::object sampling_name, py::object seed,
                        py::kwargs kwargs) {
    qm::heads::seeded_init(Manylabeldraw, self, sampling_name, seed, std::move(kwargs));
}

// Slot 0 (a missing value) is never drawn: whether a value is missing is the companion's draw.
// The other slots' probabilities weigh the draw as they are (their logarithms are the logits).
py::object manylabeldraw_call(py::object self, py::object inputs, py::object seed, py::args,
                              py::kwargs) {
    py::module_ t = tf();
    py::object random = t.attr("random");
    py::object int32 = t.attr("int32");
    py::object logits = qm::heads::category_logits(inputs, qm::heads::after_slot_0());
    py::object stream = qm::heads::draw_seed(self, seed);
    py::object drawn = t.attr("squeeze")(qm::heads::categorical_draw(logits, stream), "axis"_a = -1);

    // A row without any usable weight (every probability underflowed to 0, or NaN) leaves
    // TensorFlow's draw outside 0..N-1. Such a row draws its id uniformly instead, so every id
    // lies in 1..N whatever the output head gave; the check costs one pass over the ids.
    py::object n = t.attr("shape")(logits, "out_type"_a = int32)[py::int_(1)];
    py::object shape = t.attr("shape")(drawn);
    py::object uniform =
        stream.is_none()
            ? random.attr("uniform")(shape, "maxval"_a = n, "dtype"_a = int32)
            : random.attr("stateless_uniform")(
                  shape, "seed"_a = random.attr("experimental").attr("stateless_fold_in")(
                             stream, py::int_(1)),
                  "maxval"_a = n, "dtype"_a = int32);
    py::object outside = t.attr("logical_or")(t.attr("less")(drawn, py::int_(0)),
                                              t.attr("greater_equal")(drawn, n));
    return t.attr("where")(outside, uniform, drawn) + py::int_(1);
}

}  // namespace

PYBIND11_MODULE(manylabeldraw, m) {
    uses.fill(m);
    m.doc() = "The categorical sampling head.";
    m.attr("Meta") = qm::used("Meta");
    py::object Drawhead = qm::used("Drawhead");
    const std::string doc = std::string(
        "Draws one category id (1..N, as int32) per row from the probabilities of a softmax output "
        "head, whose slot 0 is never drawn.\n\n") +
        qm::heads::seeded_head_arguments;
    qm::ClassDef manylabeldraw(m, "Manylabeldraw", py::make_tuple(Drawhead));
    manylabeldraw
        .doc(doc.c_str())
        .def("__init__", "self, sampling_name, seed=None, **kwargs",
             py::cpp_function(&manylabeldraw_init))
        .def("call", "self, inputs, *args, seed=None, **kwargs",
             py::cpp_function(&manylabeldraw_call))
        .def("from_meta", "cls, meta, seed=None", py::cpp_function(&qm::heads::seeded_from_meta),
             qm::Kind::classmethod);
    manylabeldraw.create(Manylabeldraw);
}
