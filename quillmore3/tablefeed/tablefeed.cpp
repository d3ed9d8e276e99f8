// quillmore3.tablefeed.tablefeed: the abstract data interface of one table, and the conversions
// between a column's missing values and the integer codes that travel beside it.
//
// A missing cell's code is the 1-based position of its value in its storage type's ordered list of
// possible missing values (NaN matching NaN); 0 marks an ordinary value.
#include "quillmore3/glue.hpp"

#include <climits>

namespace {

// Gives every concrete table the same missing-value coding, TensorFlow row description and column
// naming. On the way out, process_missing_value_row splits a cell into a value and a code; on the
// way back, impute_missing_values uses the codes to put the missing values in again. Both
// directions index the same ordered list, so reordering it between them would decode to different
// values. The table methods reach their data through self, so a subclass has to supply members
// such as _schema, _type_map, columns and _generate_data. Module loading must fill the two
// voidtools handles before any coding function runs.
const qm::Uses uses{
    {"quillmore3.fieldkind", {"Fieldkind"}},
    {"quillmore3.utils.voidtools", {"get_index", "isin"}},
};

qm::ClassRef Tablefeed;

// Whether a built-in int is one of the codes 1..count; ints beyond 64 bits never are.
bool code_in_range(py::handle code, Py_ssize_t count) {
    int overflow = 0;
    long long value = PyLong_AsLongLongAndOverflow(code.ptr(), &overflow);
    // -1 is both a legal value and the error return, so only a pending Python error tells them
    // apart. An int too large for 64 bits sets overflow instead and raises nothing.
    if (value == -1 && PyErr_Occurred()) throw py::error_already_set();
    // With count 2, codes 1 and 2 pass while 0, 3 and -1 do not; an empty list has count 0 and
    // accepts no code.
    return overflow == 0 && value >= 1 && value <= static_cast<long long>(count);
}

// ---------------------------------------------------------------------------------------------
// Missing-value codes

// The NaN-aware sequence functions, bound when the module loads. The row streams code every cell
// of a column with missing values through them, so they are not looked up again per call.
py::handle voidtools_isin, voidtools_get_index;

bool isin(py::handle value, py::handle sequence) {
    return py::bool_(voidtools_isin("value"_a = value, "sequence"_a = sequence)).cast<bool>();
}

// Membership is tested first, so the index is looked up only for a value known to be in the list.
// With [NaN, None], None is at index 1 and gets code 2, while 3.5 gets 0.
py::object get_missing_value_repr(py::object possible_missing_values, py::object value) {
    qm::require_list(possible_missing_values, "possible_missing_values");
    if (!isin(value, possible_missing_values)) return py::int_(0);
    py::object position =
        voidtools_get_index("value"_a = value, "sequence"_a = possible_missing_values);
    return position + py::int_(1);
}

// An int outside the list, 0 included, answers False rather than raising, which lets callers test
// a code before decoding it.
py::object is_missing_value_repr(py::object possible_missing_values,
                                 py::object missing_value_repr) {
    qm::require_list(possible_missing_values, "possible_missing_values");
    qm::require_int(missing_value_repr, "missing_value_repr");
    return py::bool_(code_in_range(missing_value_repr, py::len(possible_missing_values)));
}

// The strict inverse of get_missing_value_repr: a code without a list entry, including 0, raises
// ValueError.
py::object get_missing_value_from_repr(py::object possible_missing_values,
                                       py::object missing_value_repr) {
    qm::require_list(possible_missing_values, "possible_missing_values");
    qm::require_int(missing_value_repr, "missing_value_repr");
    py::list values = possible_missing_values;
    // The range test comes before the cast and the subtraction, so the cast cannot overflow and
    // the index stays inside the list: code 2 reads values[1].
    if (code_in_range(missing_value_repr, py::len(values)))
        return values[missing_value_repr.cast<Py_ssize_t>() - 1];
    py::list valid_codes;
    for (size_t code = 1; code <= py::len(values); ++code) valid_codes.append(py::int_(code));
    qm::raise_value_error(
        qm::format("repr must be in {}, got\n            {}", valid_codes, missing_value_repr));
}

py::object process_missing_value_row(py::object col, py::object missing_value_col,
                                     py::object value, py::object possible_missing_values,
                                     py::object missing_value_replacement) {
    qm::require_str(col, "col");
    qm::require_str(missing_value_col, "missing_value_col");
    qm::require_list(possible_missing_values, "possible_missing_values");
    // One NaN-aware test decides both entries: the code is 0 exactly when the value is kept.
    py::object code = get_missing_value_repr(possible_missing_values, value);
    py::dict row;
    // With None listed first and replacement 0, a None cell becomes 0 with code 1; a cell holding
    // a real 0 stays 0 with code 0. The code is what keeps the two apart later.
    row[col] = code.equal(py::int_(0)) ? value : missing_value_replacement;
    // Written second, so the two names must differ, or the code would overwrite the value.
    row[missing_value_col] = code;
    return row;
}

// Values [5, 7] with codes [0, 1] and possible missing values [None] come back as [5, None]. The
// result is a new list; the generated values are left as they were.
py::object impute_missing_values(py::object values, py::object missing_value_reprs,
                                 py::object possible_missing_values) {
    qm::require_list(values, "values");
    qm::require_list(missing_value_reprs, "missing_value_reprs");
    qm::require_list(possible_missing_values, "possible_missing_values");
    py::list generated = values, codes = missing_value_reprs, imputed;
    // Pairs are formed up to the shorter list, and surplus entries of the longer one are dropped.
    size_t length = std::min(py::len(generated), py::len(codes));
    for (size_t i = 0; i < length; ++i) {
        py::object code = codes[i];
        // A code outside the range keeps the generated value, so the strict decoder below is
        // reached only with codes it accepts.
        bool missing = is_missing_value_repr(possible_missing_values, code).cast<bool>();
        imputed.append(missing ? get_missing_value_from_repr(possible_missing_values, code)
                               : py::object(generated[i]));
    }
    return imputed;
}

// Entries that are not bytes pass through untouched. Clusterfeed decodes after putting missing
// values back, so None can stand between the byte strings.
py::object decode_byte_strings(py::object values) {
    qm::require_list(values, "values");
    py::list decoded;
    for (py::handle value : values) {
        if (PyBytes_Check(value.ptr())) {
            // Strict decoding raises on bytes that are not UTF-8 instead of altering the text.
            PyObject* text = PyUnicode_DecodeUTF8(PyBytes_AS_STRING(value.ptr()),
                                                  PyBytes_GET_SIZE(value.ptr()), "strict");
            if (text == nullptr) throw py::error_already_set();
            // The decoder returns a new reference; stealing it hands over ownership, where
            // borrowing would leak one string per cell.
            decoded.append(py::reinterpret_steal<py::object>(text));
        } else {
            decoded.append(value);
        }
    }
    return decoded;
}

// ---------------------------------------------------------------------------------------------
// The concrete members every table shares

py::object get_tf_dataset(py::object self, py::object profileset) {
    // from_generator takes a callable without arguments and calls it again for each pass, so the
    // profileset is bound beforehand.
    py::object rows = qm::import_from("functools", "partial")(self.attr("_generate_data"),
                                                              "profileset"_a = profileset);
    // The keys of this signature must match those of the row dictionaries that _generate_data
    // yields.
    py::object signature = self.attr("_get_tf_signature")("profileset"_a = profileset);
    return qm::import_from("tensorflow", "data").attr("Dataset").attr("from_generator")(
        rows, "output_signature"_a = signature);
}

// Each column gets one entry, and one with a gapprofile gets a second, int32 entry for its codes:
// two columns, one of them with a gapprofile, give three entries. The profileset is indexed by
// every column name, so it must cover them all.
py::object get_tf_signature(py::object self, py::object profileset) {
    py::object tensor_spec = qm::import_from("tensorflow", "TensorSpec");
    // An empty shape means a scalar, as each element of the dataset is a single row.
    py::object scalar = py::tuple();
    py::object int32 = qm::import_from("tensorflow", "int32");
    py::dict signature;
    for (auto [name, dtype] : self.attr("_tf_dtypes").cast<py::dict>()) {
        signature[name] = tensor_spec("shape"_a = scalar, "dtype"_a = dtype);
        py::object gapprofile = profileset[name].attr("gapprofile");
        if (!gapprofile.is_none())
            signature[gapprofile.attr("name")] = tensor_spec("shape"_a = scalar, "dtype"_a = int32);
    }
    return signature;
}

// Looks up the types of _schema, not _schema_raw. In Clusterfeed an interval column has no
// TensorFlow type under its raw type but does as the long it becomes in the working frame.
py::object tf_dtypes(py::object self) {
    py::dict schema = self.attr("_schema");
    py::object type_map = self.attr("_type_map");
    py::dict dtypes;
    for (auto [name, storage_type] : schema)
        dtypes[name] = type_map[storage_type];
    return dtypes;
}

py::object assert_column_names_exist(py::object self, py::object column_names,
                                     py::object optional_text) {
    qm::require_type_or_none(optional_text, qm::str_type(), "optional_text");
    py::set missing(column_names);
    // Discarding a name that was not asked for is no error, so what remains is exactly the
    // requested names the table lacks. Repeated names count once, and an empty request passes.
    for (py::handle column : self.attr("columns")) PySet_Discard(missing.ptr(), column.ptr());
    qm::check_assertion_lazy(py::len(missing) == 0, [&] {
        return qm::format("The following column names do not exist in the data interface: {}. {}",
                          missing, optional_text);
    });
    return py::none();
}

bool is_column(py::object self, py::handle name) {
    int found = PySequence_Contains(self.attr("columns").ptr(), name.ptr());
    // A negative result means that reading or comparing an entry raised; that error is passed on
    // rather than read as "not found".
    if (found < 0) throw py::error_already_set();
    return found == 1;
}

// For "price" and "hour" this gives "price_hour", then "price_hour_1", "price_hour_2" and so on
// while the name is taken. Nothing is reserved: two calls with the same arguments return the same
// name until the table gains that column.
py::object get_safe_name(py::object self, py::object col, py::object name_postfix) {
    qm::require_str(col, "col");
    qm::require_str(name_postfix, "name_postfix");
    if (!is_column(self, col))
        qm::raise_value_error(qm::format(
            "Column {} is not in the data interface but an extension is being attempted to be "
            "created",
            col));
    py::object stem = col + py::str("_") + name_postfix;
    py::object candidate = stem;
    // Each candidate starts again from the stem, so suffixes do not pile up.
    for (long counter = 1; is_column(self, candidate); ++counter)
        candidate = stem + py::str("_") + py::str(py::int_(counter));
    return candidate;
}

// The getter behind _schema and _schema_raw. They are not declared abstract, so a subclass without
// them fails only when one is first read, for instance by tf_dtypes.
py::object not_implemented(py::object) { qm::raise_not_implemented(); }

}  // namespace

PYBIND11_MODULE(tablefeed, m) {
    uses.fill(m);
    m.doc() = "The abstract data interface of one table and its missing-value codes.";
    m.attr("ABC") = qm::import_from("abc", "ABC");
    m.attr("abstractmethod") = qm::import_from("abc", "abstractmethod");
    m.attr("partial") = qm::import_from("functools", "partial");
    py::object typing = py::module_::import("typing");
    for (const char* name : {"Any", "Collection", "Dict", "Generator", "List", "Optional"})
        m.attr(name) = typing.attr(name);
    m.attr("tf") = py::module_::import("tensorflow");
    m.attr("Fieldkind") = qm::used("Fieldkind");
    // Releasing gives up the owning reference without dropping it, so the plain handles stay valid
    // after the temporaries are gone.
    voidtools_get_index = qm::used("get_index").release();
    voidtools_isin = qm::used("isin").release();
    m.attr("get_index") = voidtools_get_index;
    m.attr("isin") = voidtools_isin;

    py::object Dict = typing.attr("Dict"), List = typing.attr("List"), Any = typing.attr("Any");
    qm::ClassDef tablefeed(m, "Tablefeed", py::make_tuple(m.attr("ABC")));
    tablefeed
        .doc("Abstract data interface of one table: column statistics for profiling, a row stream "
             "for training and dataframe assembly from generated tensors.")
        .annotate("_type_map", Dict[py::make_tuple(Any, Any)])
        .annotate("_missing_values_type_map", Dict[py::make_tuple(Any, List[Any])])
        .annotate("_missing_value_type_replacement", Dict[py::make_tuple(Any, Any)])
        .def_abstract("raw_dataframe", "self", qm::Kind::property)
        .def_abstract("columns", "self", qm::Kind::property)
        .def_abstract("num_rows", "self", qm::Kind::property)
        .def_abstract("expand_datetime", "self, col")
        .def("get_tf_dataset", "self, profileset", py::cpp_function(&get_tf_dataset))
        .def_abstract("get_column_dtype", "self, col")
        .def("assert_column_names_exist", "self, column_names, optional_text=''",
             py::cpp_function(&assert_column_names_exist))
        .def_abstract("get_quantiles", "self, col, num_quantiles")
        .def_abstract("get_categories", "self, col")
        .def_abstract("get_frequencies", "self, col")
        .def_abstract("get_missing_value_frequencies", "self, col")
        .def_abstract("get_nunique", "self, col")
        .def_abstract("get_missing_value_count", "self, col")
        .def_abstract("get_unique_missing_values", "self, col")
        .def("_get_tf_signature", "self, profileset", py::cpp_function(&get_tf_signature))
        .def_abstract("_generate_data", "self, profileset")
        .def("_tf_dtypes", "self", py::cpp_function(&tf_dtypes), qm::Kind::property)
        .def("_schema", "self", py::cpp_function(&not_implemented), qm::Kind::property)
        .def("_schema_raw", "self", py::cpp_function(&not_implemented), qm::Kind::property)
        .def("get_safe_name", "self, col, name_postfix", py::cpp_function(&get_safe_name))
        .def("_process_missing_value_row",
             "col, missing_value_col, value, possible_missing_values, missing_value_replacement",
             py::cpp_function(&process_missing_value_row), qm::Kind::staticmethod)
        .def("impute_missing_values", "values, missing_value_reprs, possible_missing_values",
             py::cpp_function(&impute_missing_values), qm::Kind::staticmethod)
        .def("decode_byte_strings", "values", py::cpp_function(&decode_byte_strings),
             qm::Kind::staticmethod)
        .def("_get_missing_value_from_repr", "possible_missing_values, missing_value_repr",
             py::cpp_function(&get_missing_value_from_repr), qm::Kind::staticmethod)
        .def("_get_missing_value_repr", "possible_missing_values, value",
             py::cpp_function(&get_missing_value_repr), qm::Kind::staticmethod)
        .def("_is_missing_value_repr", "possible_missing_values, missing_value_repr",
             py::cpp_function(&is_missing_value_repr), qm::Kind::staticmethod)
        .def_abstract("from_tensors", "self, tensors, profileset, **kwargs");
    // Comes after the whole chain of definitions, and also stores the finished class in the
    // file-level reference.
    tablefeed.create(Tablefeed);

    // Clusterfeed hands this to Spark's flatMap: returning a row unchanged makes flatMap emit its
    // cells, so a one-column frame is collected as a flat list of values.
    qm::def_function(m, "pass_through", "x", py::cpp_function([](py::object x) { return x; }));
}
