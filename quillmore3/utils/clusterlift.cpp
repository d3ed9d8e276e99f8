// quillmore3.utils.clusterlift: a pandas dataframe into a Spark dataframe, with one recovery
// step for columns that mix missing cells with values that are not floats.
#include "quillmore3/glue.hpp"

namespace {

const qm::Uses uses{};

// A present cell that Spark cannot merge with the float NaN of a missing cell.
bool is_not_float(PyObject* cell) { return !PyFloat_Check(cell); }  // np.float64 is a float

// Present cells become their text; missing cells stay missing (None), so Spark keeps them as
// nulls instead of the words "nan" or "None".
py::object as_text_keeping_missing(py::object column) {
    py::object text = column.attr("astype")(py::module_::import("builtins").attr("str"));
    return text.attr("where")(column.attr("notna")(), py::none());
}

py::object handle_column_mismatch(py::object df, py::object col_name) {
    qm::require_str(col_name, "col_name");
    df[col_name] = as_text_keeping_missing(df[col_name]);
    return df;
}

// Replaces a column of a frame that this module copied for itself. pandas takes an assignment
// by label to a frame referenced from nowhere else for chained assignment and warns; the
// assignment by position does the same without that check.
void replace_column(py::object frame, py::handle label, py::object values) {
    py::object position = frame.attr("columns").attr("get_loc")(label);
    if (py::isinstance<py::int_>(position))
        frame.attr("isetitem")(position, values);
    else  // a label that several columns share
        frame[label] = values;
}

// Whether a present cell of the column passes `test`; the scan runs over the cell pointers of
// the column's object array.
template <typename Test>
bool any_present_cell(py::object column, Test test) {
    py::object object_dtype = py::module_::import("builtins").attr("object");
    py::object cells = column.attr("dropna")().attr("to_numpy")("dtype"_a = object_dtype);
    py::buffer_info buffer = py::buffer(cells).request();
    auto** pointers = static_cast<PyObject**>(buffer.ptr);
    for (py::ssize_t i = 0; i < buffer.size; ++i)
        if (test(pointers[i])) return true;
    return false;
}

bool has_missing_cell(py::object column) {
    return column.attr("isnull")().attr("any")().cast<bool>();
}

py::list detect_problematic_columns(py::object df) {
    py::list problematic;
    for (py::handle col : df.attr("columns")) {
        py::object column = df[col];
        if (!has_missing_cell(column)) continue;
        // A float column holds only floats once its missing cells are gone.
        if (column.attr("dtype").attr("kind").cast<std::string>() == "f") continue;
        if (any_present_cell(column, is_not_float)) problematic.append(col);
    }
    return problematic;
}

// Spark reads the NaN of a missing cell in a column that holds text as the text "NaN". Such
// columns get None in their missing cells, which Spark keeps as nulls; the caller's frame is
// left as it is (the result is a shallow copy when anything changes).
py::object with_missing_text_cells_as_none(py::object df) {
    py::object work = df;
    for (py::handle col : df.attr("columns")) {
        py::object column = df[col];
        if (column.attr("dtype").attr("kind").cast<std::string>() != "O") continue;
        if (!has_missing_cell(column)) continue;
        if (!any_present_cell(column, [](PyObject* cell) { return PyUnicode_Check(cell) != 0; }))
            continue;
        if (work.is(df)) work = df.attr("copy")("deep"_a = false);
        replace_column(work, col, column.attr("where")(column.attr("notna")(), py::none()));
    }
    return work;
}

py::object pandas_clusterlift_df(py::object df, py::object spark_session) {
    py::object pyspark_exception =
        qm::import_from("pyspark.errors.exceptions.base", "PySparkException");
    py::object frame = with_missing_text_cells_as_none(df);
    try {
        return spark_session.attr("createDataFrame")(frame);
    } catch (py::error_already_set& first) {
        if (!first.matches(PyExc_TypeError) && !first.matches(pyspark_exception)) throw;
        py::object first_error = first.value();
        py::object result;
        try {
            py::list problematic = detect_problematic_columns(frame);
            if (py::len(problematic) > 0) {
                // The caller's frame stays as it was: the converted columns go into a shallow
                // copy, whose other columns share the caller's data.
                py::object work = frame.attr("copy")("deep"_a = false);
                for (py::handle col_name : problematic) {
                    qm::require_str(col_name, "col_name");
                    replace_column(work, col_name, as_text_keeping_missing(work[col_name]));
                }
                result = spark_session.attr("createDataFrame")(work);
            }
        } catch (py::error_already_set& later) {
            PyException_SetContext(later.value().ptr(), first_error.release().ptr());
            throw;
        }
        if (!result) throw;  // nothing to repair: Spark's own refusal stands
        return result;
    }
}

}  // namespace

PYBIND11_MODULE(clusterlift, m) {
    uses.fill(m);
    m.doc() = "Conversion of a pandas dataframe into a Spark dataframe.";
    m.attr("np") = py::module_::import("numpy");
    py::object pd = py::module_::import("pandas");
    py::object ps = py::module_::import("pyspark.sql");
    m.attr("pd") = pd;
    m.attr("ps") = ps;
    m.attr("PySparkException") =
        qm::import_from("pyspark.errors.exceptions.base", "PySparkException");

    // Annotations as the functions declare them; only the text type of `col_name` is enforced.
    py::object str_type = py::module_::import("builtins").attr("str");
    py::object handle = qm::def_function(m, "handle_column_mismatch", "df, col_name",
                                         py::cpp_function(&handle_column_mismatch));
    handle.attr("__doc__") = "Handle the type mismatch in the specified column.";
    handle.attr("__annotations__") =
        py::dict("df"_a = pd.attr("DataFrame"), "col_name"_a = str_type);
    qm::def_function(m, "detect_problematic_columns", "df",
                     py::cpp_function(&detect_problematic_columns))
        .attr("__doc__") = "Returns the list of columns which contain both np.nan and non-float values";
    qm::def_function(m, "pandas_clusterlift_df", "df, spark_session",
                     py::cpp_function(&pandas_clusterlift_df))
        .attr("__annotations__") =
        py::dict("df"_a = pd.attr("DataFrame"), "spark_session"_a = ps.attr("SparkSession"),
                 "return"_a = ps.attr("DataFrame"));
}
