// quillmore3.model.genset: every model of one table, a read-only mapping from the tuple of
// columns a model covers to the model. Fits the models one after another on one stream and
// merges their samples into one tensor dictionary.
#include "quillmore3/modelparts.hpp"

namespace {

// Keeps a table's models in one Python dict, _models, which is filled by __init__ and only read
// afterwards. Fitting walks it in order, giving each model the same data and counts plus the
// shared callbacks joined with the model's own. Sampling walks it in the same order and merges the
// dictionaries the models return. Lookup, iteration and length go straight to the dict, and the
// Mapping base derives keys, items, get and the in test from those three.
const qm::Uses uses{
    {"quillmore3.model.callbacks", {"Tickwatch"}},
    {"quillmore3.model.model", {"Model"}},
};

qm::ClassRef Genset;

void genset_init(py::object self, py::object models) {
    py::dict by_columns;  // a later model with the same columns replaces the earlier in place
    // The key keeps the order of the model's cols, so models over ("a", "b") and ("b", "a") are
    // two entries and both stay. A replaced model is neither fitted nor sampled.
    for (py::handle model : models) by_columns[py::tuple(model.attr("cols"))] = model;
    self.attr("_models") = by_columns;
}

py::object genset_getitem(py::object self, py::object key) {
    // Keys are always tuples, even for a single column: the model of column a is found under
    // ("a",), not under "a".
    qm::require_type(key, reinterpret_cast<PyObject*>(&PyTuple_Type), "key");
    py::dict models = self.attr("_models");
    PyObject* model = PyDict_GetItemWithError(models.ptr(), key.ptr());
    if (model == nullptr) {
        // A null result means either an absent key or a failed lookup, such as a tuple with an
        // unhashable member. Only the second leaves a Python error set, and it must be passed on
        // rather than reported as a missing key.
        if (PyErr_Occurred()) throw py::error_already_set();
        qm::raise_key_error(key);
    }
    // The dict lookup returns a borrowed reference, so the result takes one of its own.
    return py::reinterpret_borrow<py::object>(model);
}

py::object genset_iter(py::object self) { return py::iter(self.attr("_models")); }
py::int_ genset_len(py::object self) { return py::len(self.attr("_models")); }
// A new list on each call: changing it does not change the collection, but the models in it are
// the same objects.
py::list genset_models(py::object self) { return py::list(self.attr("_models").attr("values")()); }

// The callbacks every model shares: the caller's list, or one progress line when none is given.
py::list shared_callbacks(py::object callbacks, py::object verbose) {
    qm::require_callbacks(callbacks);
    // The caller's list is returned itself, not a copy, so nothing may append to it. On this path
    // verbose has no effect, since it only reaches the Tickwatch created below.
    if (!callbacks.is_none()) return py::reinterpret_borrow<py::list>(callbacks);
    py::object Tickwatch = qm::used("Tickwatch");
    py::list shared;
    shared.append(Tickwatch("monitor"_a = "loss", "verbose"_a = verbose));
    return shared;
}

// The shared callbacks followed by the model's own, in a new list.
py::object callbacks_for(py::handle model, const py::list& shared, bool distributed) {
    py::object own = model.attr("get_callbacks")("distributed"_a = distributed);
    // Adding two lists yields a new one, which keeps one model's callbacks from piling up in the
    // shared list and reaching the next model. The call returns a new reference, hence the steal
    // below.
    PyObject* joined = PyNumber_Add(shared.ptr(), own.ptr());  // a non-list fails here
    if (joined == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(joined);
}

py::object genset_fit(py::object self, py::object data, py::object epochs, py::object steps_per_epoch,
                      py::object callbacks, py::object verbose) {
    qm::require_ints({{epochs, "epochs"}, {steps_per_epoch, "steps_per_epoch"}, {verbose, "verbose"}});
    qm::modelparts::check_fit_counts(epochs, steps_per_epoch);
    py::list shared = shared_callbacks(callbacks, verbose);
    // Each model gets the full counts: with epochs=5 and steps_per_epoch=100, every model is asked
    // for 500 batches from the same data object. The models are told verbose=0 because progress is
    // left to the shared callbacks. If one fit raises, the models before it stay fitted and the
    // later ones are not reached.
    for (py::handle model : genset_models(self))
        model.attr("fit")(data, "epochs"_a = epochs, "steps_per_epoch"_a = steps_per_epoch,
                          "callbacks"_a = callbacks_for(model, shared, false), "verbose"_a = 0);
    return self;
}

py::object genset_fit_spark(py::object self, py::object tablefeed, py::object warpset,
                            py::object profileset, py::object batch_size, py::object epochs,
                            py::object steps_per_epoch, py::object num_workers, py::object callbacks,
                            py::object verbose) {
    qm::require_ints({{batch_size, "batch_size"}, {epochs, "epochs"}, {steps_per_epoch, "steps_per_epoch"},
                    {num_workers, "num_workers"}, {verbose, "verbose"}});
    qm::modelparts::check_fit_spark_counts(batch_size, epochs, steps_per_epoch, num_workers);
    py::list shared = shared_callbacks(callbacks, verbose);
    // The same walk as in genset_fit, but the models receive the table source and its encoding
    // instead of a stream, and are asked for their callbacks with distributed set to true.
    // batch_size is passed on unchanged, as the total over all tasks.
    for (py::handle model : genset_models(self))
        model.attr("fit_spark")("tablefeed"_a = tablefeed, "warpset"_a = warpset,
                                "profileset"_a = profileset, "batch_size"_a = batch_size,
                                "epochs"_a = epochs, "steps_per_epoch"_a = steps_per_epoch,
                                "num_workers"_a = num_workers,
                                "callbacks"_a = callbacks_for(model, shared, true), "verbose"_a = 0);
    return self;
}

// Every model receives the same seed unchanged, so keeping the random numbers of different columns
// apart is up to the models; Drawgen does it by keying its stream with the column's name. A
// collection without models gives an empty dictionary.
py::dict genset_sample(py::object self, py::object num_rows, py::object seed) {
    qm::modelparts::check_sample_arguments(num_rows, seed);
    py::dict merged;  // a later model wins a name clash; names keep their first position
    for (py::handle model : genset_models(self)) {
        py::dict sampled = model.attr("sample")(num_rows, seed);
        // If one model returns a and b and the next returns b and c, the result is ordered a, b,
        // c, with b taken from the second.
        for (auto item : sampled) merged[item.first] = item.second;
    }
    return merged;
}

}  // namespace

PYBIND11_MODULE(genset, m) {
    uses.fill(m);
    m.doc() = "Model collection.";
    // Bound at load, as the collection's own dependencies.
    qm::ClassDef genset(m, "Genset", py::make_tuple(qm::import_from("collections.abc", "Mapping")));
    // Mapping declares __getitem__, __iter__ and __len__ abstract, so all three have to be defined
    // for the class to be instantiable.
    genset
        .doc("The models of one table, keyed by the tuple of columns each covers.\n\n"
             "Args:\n    models: the models, read once in order; a later model over the same "
             "columns replaces the earlier one in its position.")
        .def("__init__", "self, models", py::cpp_function(&genset_init))
        .def("__getitem__", "self, key",
             "The model covering the tuple of column names `key`; KeyError with the key when none "
             "does.",
             py::cpp_function(&genset_getitem))
        .def("__iter__", "self", py::cpp_function(&genset_iter))
        .def("__len__", "self", py::cpp_function(&genset_len))
        .def("models", "self",
             "The models, in the order they are fitted and sampled.",
             py::cpp_function(&genset_models),
             qm::Kind::property)
        .def("fit", "self, data, epochs, steps_per_epoch, callbacks=None, verbose=1",
             "Fit every model, one after another, on the stream `data` of encoded batches.\n\n"
             "epochs epochs of steps_per_epoch batches; callbacks (a list of Keras callbacks, or "
             "None for one progress line) are shared by every model; verbose sets the progress "
             "line's detail.",
             py::cpp_function(&genset_fit))
        .def("fit_spark",
             "self, tablefeed, warpset, profileset, batch_size, epochs, steps_per_epoch, "
             "num_workers, callbacks=None, verbose=1",
             "Fit every model over num_workers Spark tasks reading the Spark interface "
             "`tablefeed`, encoded with `warpset` as profiled in `profileset`.\n\nbatch_size is "
             "the batch of all tasks together; the other arguments as for `fit`.",
             py::cpp_function(&genset_fit_spark))
        .def("sample", "self, num_rows, seed=None",
             "num_rows sampled rows of every model, merged into one dictionary from feature name "
             "to tensor; the same seed gives the same rows.",
             py::cpp_function(&genset_sample));
    genset.create(Genset);
}
