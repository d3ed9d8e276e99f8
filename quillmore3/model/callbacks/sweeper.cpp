// quillmore3.model.callbacks.sweeper: a full garbage collection every tenth epoch, so that
// long distributed fits do not pile up unreachable graph objects.
#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{};

void sweeper_on_epoch_end(py::object /*self*/, py::object epoch, py::object /*logs*/) {
    if (py::int_(epoch).cast<long long>() % 10 == 0) py::module_::import("gc").attr("collect")();
}

}  // namespace

PYBIND11_MODULE(sweeper, m) {
    uses.fill(m);
    m.doc() = "Garbage-collection callback.";
    py::object Callback = qm::tensors::keras().attr("callbacks").attr("Callback");
    qm::ClassDef sweeper(m, "Sweeper", py::make_tuple(Callback));
    sweeper.doc("Runs the interpreter's garbage collector at the end of every tenth epoch (0, 10, 20, ...).")
        .def("on_epoch_end", "self, epoch, logs=None", py::cpp_function(&sweeper_on_epoch_end));
    sweeper.create();
}
