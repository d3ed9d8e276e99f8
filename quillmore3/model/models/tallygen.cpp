// quillmore3.model.models.tallygen: the model of one integer column whose sampled values number
// the rows: start, start + step, start + 2 * step, ... in the column's own integer dtype. It
// learns nothing; the table's transformer collections pass its values through unchanged.
#include "quillmore3/modelparts.hpp"
#include "quillmore3/tensors.hpp"

#include <pybind11/numpy.h>

#include <cstdint>

namespace {

// Defines the Python class Tallygen out of free functions that take self as their first argument.
// tallygen_init checks the column and stores its meta, dtype, start and step on the instance, and
// the later calls work from those attributes. Fitting only checks its arguments, so sampling
// depends on nothing but construction: it tests the sequence's range with Python integers, then
// fills an array in C++ and wraps it in a tensor. get_config and from_config carry start and step
// through a plain dict and back into the constructor.
const qm::Uses uses{
    {"quillmore3.meta", {"Profileset"}},
    {"quillmore3.meta.metas", {"Wholeprofile", "Widewholeprofile"}},
    {"quillmore3.model.model", {"Model"}},
    {"quillmore3.utils", {"assert_dict_is_config_for_class"}},
};

// Passed to create at the end of module initialisation; tallygen_init needs it to reach the base
// class's __init__.
qm::ClassRef Tallygen;

// start + i * step for i = 0 .. n - 1 into a new array of T. The caller has checked that every
// value fits T; the sums are formed modulo 2^64, which is exact for values that fit.
template <typename T>
py::array_t<T> enumerate_rows(uint64_t start, uint64_t step, py::ssize_t n) {
    // The new array's memory is not initialised, so the loop must write all n elements; n = 0
    // gives an empty array.
    py::array_t<T> values(n);
    T* out = values.mutable_data();
    {
        // The loop touches only raw memory and integers, so other Python threads may run
        // meanwhile. The block ends before the return, so the lock is held again when Python
        // objects are next handled.
        py::gil_scoped_release unlocked;
        // Unsigned, because wrapping is then well defined. With start=5 and step=-2 (held as 2^64
        // - 2) the values run 5, 3, 1, then 2^64 - 1, which the cast through int64_t turns into
        // -1.
        uint64_t value = start;
        for (py::ssize_t i = 0; i < n; ++i, value += step)
            out[i] = static_cast<T>(static_cast<int64_t>(value));
    }
    return values;
}

void tallygen_init(py::object self, py::object profileset, py::object start, py::object step,
                   py::object name) {
    qm::require_int(start, "start");
    qm::require_int(step, "step");
    qm::require_str(name, "name");
    Tallygen.super(self).attr("__init__")("profileset"_a = profileset);
    py::list metas(profileset.attr("metas"));
    qm::check_assertion(py::len(metas) == 1, "Tallygen only supports single columns.");
    py::object meta = metas[py::int_(0)];
    py::object Wholeprofile = qm::used("Wholeprofile");
    py::object Widewholeprofile = qm::used("Widewholeprofile");
    // Refused whether or not assertions run: numbering another column would decode garbage.
    if (!py::isinstance(meta, Wholeprofile) && !py::isinstance(meta, Widewholeprofile))
        qm::raise_value_error(qm::format(
            "Tallygen only supports Wholeprofile or Widewholeprofile: column {0!r} is profiled as "
            "{1} (type {2}), not as whole numbers. Give {0!r} to Latentgen or Drawgen instead, or "
            "number a column of int32 or int64.",
            meta.attr("name"), qm::type_name(meta), meta.attr("observed_dtype").attr("value")));
    qm::check_assertion(!step.equal(py::int_(0)), "Tallygen does not support step=0.");
    self.attr("meta") = meta;
    py::module_ tf = qm::tensors::tf();
    // The check above lets only two profiles through, so whatever is not a Wholeprofile here is a
    // Widewholeprofile. tallygen_sample picks its C++ element type by this dtype.
    self.attr("dtype") = tf.attr("dtypes").attr(py::isinstance(meta, Wholeprofile) ? "int32" : "int64");
    self.attr("_name") = name;
    // Both stay Python integers, so check_sequence_fits can calculate without overflow and
    // get_config returns them as given.
    self.attr("start") = start;
    self.attr("step") = step;
}

py::object tallygen_fit(py::object self, py::object, py::object epochs, py::object steps_per_epoch,
                        py::object, py::object) {
    qm::modelparts::check_fit_counts(epochs, steps_per_epoch);
    return self;
}

py::object tallygen_fit_spark(py::object self, py::object, py::object, py::object,
                              py::object batch_size, py::object epochs, py::object steps_per_epoch,
                              py::object num_workers, py::object, py::object) {
    qm::modelparts::check_fit_spark_counts(batch_size, epochs, steps_per_epoch, num_workers);
    return self;
}

// Refuses a sequence whose first or last value lies outside the column's integer type; the
// bounds are worked out with Python's unbounded integers, so nothing wraps on the way.
void check_sequence_fits(py::handle self, py::handle dtype, const py::int_& num_rows) {
    // With no rows, the formula below would give start - step, a value no row holds, and could
    // refuse a valid start at the edge of the range.
    if (num_rows.equal(py::int_(0))) return;
    py::object start = self.attr("start"), step = self.attr("step");
    // The sequence only rises or only falls, so its two ends bound every value. For int32 with
    // start=1 and step=1, 2147483647 rows just fit and one more is refused.
    py::object last = start + step * (num_rows - py::int_(1));
    py::object low = dtype.attr("min"), high = dtype.attr("max");
    for (const py::object& value : {start, last})
        if (value < low || value > high)
            qm::raise_value_error(qm::format(
                "Tallygen cannot number {} rows of column '{}' from start={} with step={}: the "
                "values run from {} to {}, outside the range of {} [{}, {}].",
                num_rows, self.attr("meta").attr("name"), start, step, start, last,
                dtype.attr("name"), low, high));
}

py::dict tallygen_sample(py::object self, py::object num_rows, py::object seed) {
    qm::modelparts::check_sample_arguments(num_rows, seed);
    py::object dtype = self.attr("dtype");
    // Must precede the masking below, which drops high bits silently and would let an oversized
    // start wrap into a wrong number.
    check_sequence_fits(self, dtype, num_rows);
    auto start = PyLong_AsUnsignedLongLongMask(self.attr("start").ptr());
    // A step wider than int64 can still be valid: two rows from -2^63 with step 2^64 - 1 end at
    // 2^63 - 1.
    auto step = PyLong_AsUnsignedLongLongMask(self.attr("step").ptr());
    // The mask call reports failure by returning 2^64 - 1, which is also the proper result for -1,
    // so only the error flag tells them apart.
    if (PyErr_Occurred()) throw py::error_already_set();
    py::ssize_t n = num_rows.cast<py::ssize_t>();
    py::object values = dtype.equal(qm::tensors::tf().attr("int32"))
                            ? py::object(enumerate_rows<int32_t>(start, step, n))
                            : py::object(enumerate_rows<int64_t>(start, step, n));
    py::dict sampled;
    sampled[self.attr("meta").attr("name")] =
        qm::tensors::tf().attr("convert_to_tensor")(values, "dtype"_a = dtype);
    return sampled;
}

py::dict tallygen_get_config(py::object self) {
    py::dict config;
    // Taken from the instance's own type, so a subclass records its own name. The dtype is left
    // out because tallygen_init derives it again from the column.
    config["__class__"] = py::type::handle_of(self).attr("__name__");
    config["profileset"] = self.attr("profileset").attr("get_config")();
    config["start"] = self.attr("start");
    config["step"] = self.attr("step");
    return config;
}

py::object tallygen_from_config(py::object cls, py::object config, py::object /*custom_objects*/) {
    py::object profileset = qm::modelparts::profileset_from_config(cls, config);
    // Goes through the constructor, so a restored configuration meets the same checks as a new
    // model.
    return cls("profileset"_a = profileset, "start"_a = config[py::str("start")],
               "step"_a = config[py::str("step")]);
}

}  // namespace

PYBIND11_MODULE(tallygen, m) {
    uses.fill(m);
    m.doc() = "Enumeration model.";
    py::module_ tf = py::module_::import("tensorflow");
    qm::ClassDef tallygen(m, "Tallygen", py::make_tuple(qm::used("Model")));
    tallygen
        .doc("Model that enumerates row indexes.\n\n"
             "Args:\n"
             "    profileset: the profileset of one Wholeprofile or Widewholeprofile column.\n"
             "    start: the first value.\n"
             "    step: the difference between consecutive values; not 0, may be negative.\n"
             "    name: the model's name.")
        .annotate("dtype", tf.attr("dtypes").attr("DType"))
        .def("__init__", "self, profileset, start=1, step=1, name='Tallygen'",
             py::cpp_function(&tallygen_init))
        .def("fit", qm::modelparts::kFitParameters,
             "Nothing to learn from rows: the model only numbers rows. The arguments are those "
             "every model's fit takes.",
             py::cpp_function(&tallygen_fit))
        .def("fit_spark", qm::modelparts::kFitSparkParameters,
             qm::modelparts::kFitSparkWithoutJobDoc,
             py::cpp_function(&tallygen_fit_spark))
        .def("sample", "self, num_rows, seed=None",
             qm::modelparts::kSampleDoc,
             py::cpp_function(&tallygen_sample))
        .def("get_config", "self",
             qm::modelparts::kGetConfigDoc,
             py::cpp_function(&tallygen_get_config))
        .def("from_config", "cls, config, custom_objects=None",
             qm::modelparts::kFromConfigDoc,
             py::cpp_function(&tallygen_from_config), qm::Kind::classmethod);
    tallygen.create(Tallygen);
}
