// quillmore3.transformer.transformers.idlewarp: the pass-through transformer of columns whose
// values a model produces itself; always a forward layer, in either collection.
#include "quillmore3/glue.hpp"
#include "quillmore3/transformer_parts.hpp"

namespace {

// Registers a Python class that hands its tensor dictionary through untouched. Both factory
// methods end in the same constructor, which fixes the direction to forward, and a call then gives
// back what it received. The module body fills the declared imports, takes the base class from
// them and creates the class with the shared reference that the constructor and the factories
// read.
const qm::Uses uses{
    {"quillmore3.fieldkind", {"fieldkind_to_tf_type_map"}},
    {"quillmore3.transformer.transformer", {"Transformer"}},
};

qm::ClassRef Idlewarp;

void idlewarp_init(py::object self, py::object col, py::object dtype) {
    Idlewarp.super(self).attr("__init__")("col"_a = col, "inverse"_a = false, "dtype"_a = dtype);
}


// Returns the very dictionary it was given, not a copy, so a later in-place change to the result
// also shows in the caller's xs.
py::object idlewarp_call(py::object /*self*/, py::object xs, py::args, py::kwargs) {
    qm::require_dict(xs, "xs");
    return xs;
}

// Both cls and inverse are ignored: the instance is built through the shared reference, so a
// subclass calling this still gets a plain Idlewarp.
py::object idlewarp_from_dict(py::object /*cls*/, py::object d, py::object /*inverse*/) {
    qm::require_dict(d, "d");
    return Idlewarp.obj()("col"_a = d["col"], "dtype"_a = d["dtype"]);
}

py::object idlewarp_from_meta(py::object /*cls*/, py::object meta, py::object /*inverse*/) {
    py::object dtype = qm::transformer_parts::column_dtype(meta);
    return Idlewarp.obj()("col"_a = meta.attr("name"), "dtype"_a = dtype);
}

}  // namespace

PYBIND11_MODULE(idlewarp, m) {
    uses.fill(m);
    m.doc() = "Pass-through transformer.";
    py::object Transformer = qm::used("Transformer");
    qm::ClassDef idlewarp(m, "Idlewarp", py::make_tuple(Transformer));
    idlewarp
        .doc("Hands the tensor dictionary on unchanged, in both directions.\n\n"
             "Args:\n    col: the column name.\n    dtype: the column's TensorFlow dtype.")
        .def("__init__", "self, col, dtype", py::cpp_function(&idlewarp_init))
        .def("columns", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("features", "self", py::cpp_function(&qm::transformer_parts::column_names), qm::Kind::property)
        .def("call", "self, xs, *args, **kwargs", py::cpp_function(&idlewarp_call))
        .def("from_dict", "cls, d, inverse=False", py::cpp_function(&idlewarp_from_dict),
             qm::Kind::classmethod)
        .def("from_meta", "cls, meta, inverse=False", py::cpp_function(&idlewarp_from_meta),
             qm::Kind::classmethod);
    idlewarp.create(Idlewarp);
}
