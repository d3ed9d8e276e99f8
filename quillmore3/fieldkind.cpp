// quillmore3.fieldkind: the closed set of column storage types and their TensorFlow dtypes.
#include "quillmore3/glue.hpp"


namespace {

const qm::Uses uses{{"quillmore3", {"_quiet_third_parties"}}};

struct FieldkindRow {
    const char* member;
    const char* value;
    const char* tf_dtype;
};

// Definition order is iteration order. DATETIME travels as float64 seconds since the epoch.
constexpr FieldkindRow kFieldkinds[] = {
    {"BOOLEAN", "bool", "bool"},     {"DATETIME", "datetime", "float64"},
    {"FLOAT", "float32", "float32"}, {"DOUBLE", "float64", "float64"},
    {"INTEGER", "int32", "int32"},   {"LONG", "int64", "int64"},
    {"STRING", "string", "string"},
};

// Members format as their value ("float32"), as str-based enumerations did before Python 3.11;
// str() and repr() stay those of Enum.
py::object format_as_value(py::object self, py::object format_spec) {
    return self.attr("value").attr("__format__")(format_spec);
}

}  // namespace

PYBIND11_MODULE(fieldkind, m) {
    uses.fill(m);
    m.doc() = "Column storage types and the TensorFlow dtype each travels in.";
    py::object str = py::module_::import("builtins").attr("str");
    py::object Enum = qm::import_from("enum", "Enum");
    // The package loads TensorFlow with its first module that needs it; quieten it first.
    qm::used("_quiet_third_parties")();
    py::object dtypes = py::module_::import("tensorflow").attr("dtypes");
    m.attr("Enum") = Enum;

    qm::ClassDef fieldkind(m, "Fieldkind", py::make_tuple(str, Enum));
    fieldkind.doc("Class to define the internal dtypes that can be handled.");
    for (const auto& row : kFieldkinds) fieldkind.attr(row.member, py::str(row.value));
    fieldkind.def("__format__", "self, format_spec", py::cpp_function(&format_as_value));
    py::object Fieldkind = fieldkind.create();

    py::dict tf_types;
    for (const auto& row : kFieldkinds)
        tf_types[Fieldkind.attr(row.member)] = dtypes.attr(row.tf_dtype);
    m.attr("fieldkind_to_tf_type_map") = tf_types;
}
