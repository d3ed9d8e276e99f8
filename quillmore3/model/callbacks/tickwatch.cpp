// quillmore3.model.callbacks.tickwatch: the training progress line, the one place that prints.
#include "quillmore3/glue.hpp"
#include "quillmore3/tensors.hpp"

namespace {

const qm::Uses uses{};

qm::ClassRef Tickwatch;

// Braille spinner frames, one per optimizer step modulo six.
const char* const kSpinnerFrames[] = {"\u280F", "\u281B", "\u2839", "\u283C", "\u2836", "\u2827"};

void tickwatch_init(py::object self, py::object monitor, py::object verbose) {
    qm::require_str(monitor, "monitor");
    qm::require_int(verbose, "verbose");
    Tickwatch.super(self).attr("__init__")();
    self.attr("monitor") = monitor;
    self.attr("_epoch") = py::int_(0);
    self.attr("verbose") = verbose;
}

long long verbosity(py::handle self) { return self.attr("verbose").cast<long long>(); }

// "epoch  1 loss=0.69  ": the shared middle of the batch and the epoch line.
std::string epoch_and_loss(py::handle self, py::handle logs) {
    py::object monitor = self.attr("monitor");
    py::object value = logs[monitor];  // None logs raise TypeError, a missing key KeyError
    py::object epoch = py::object(self.attr("_epoch")) + py::int_(1);
    return qm::format("epoch {:2d} {}={:<4.2f}  ", epoch, monitor, value);
}

void print_inline(const std::string& text) {
    py::print(py::str(text), "sep"_a = "", "end"_a = "");
}

void tickwatch_on_epoch_begin(py::object self, py::object epoch, py::object /*logs*/) {
    self.attr("_epoch") = epoch;
}

void tickwatch_on_train_batch_end(py::object self, py::object /*batch*/, py::object logs) {
    if (verbosity(self) <= 1) return;
    py::object step = self.attr("model").attr("optimizer").attr("iterations");
    long long frame = py::int_(step.attr("numpy")()).cast<long long>() % 6;
    if (frame < 0) frame += 6;
    print_inline(std::string("\r") + kSpinnerFrames[frame] + " Training " + epoch_and_loss(self, logs));
}

// Keras calls batch hooks, and first copies every logged value out of the training step, only
// when some callback asks for them: below verbose 2 this one does not, so steps run on without
// waiting for each other.
bool tickwatch_implements_train_batch_hooks(py::object self) { return verbosity(self) > 1; }

void tickwatch_on_epoch_end(py::object self, py::object /*epoch*/, py::object logs) {
    if (verbosity(self) != 1) return;
    print_inline("\rTraining " + epoch_and_loss(self, logs));
}

void tickwatch_on_train_end(py::object self, py::object logs) {
    Tickwatch.super(self).attr("on_train_end")("logs"_a = logs);
    if (verbosity(self) > 0) py::print("\nTraining Complete.");
}

}  // namespace

PYBIND11_MODULE(tickwatch, m) {
    uses.fill(m);
    m.doc() = "Training progress callback.";
    py::object Callback = qm::tensors::keras().attr("callbacks").attr("Callback");
    qm::ClassDef tickwatch(m, "Tickwatch", py::make_tuple(Callback));
    tickwatch
        .doc("Shows training progress on standard output.\n\n"
             "Args:\n    monitor: the logged value to show, also its label.\n"
             "    verbose: 0 prints nothing, 1 a line per epoch, 2 or more a line per batch with a "
             "spinner; 1 and above end with a completion line.")
        .def("__init__", "self, monitor='loss', verbose=1", py::cpp_function(&tickwatch_init))
        .def("on_epoch_begin", "self, epoch, logs=None", py::cpp_function(&tickwatch_on_epoch_begin))
        .def("on_train_batch_end", "self, batch, logs=None",
             py::cpp_function(&tickwatch_on_train_batch_end))
        .def("_implements_train_batch_hooks", "self",
             py::cpp_function(&tickwatch_implements_train_batch_hooks))
        .def("on_epoch_end", "self, epoch, logs=None", py::cpp_function(&tickwatch_on_epoch_end))
        .def("on_train_end", "self, logs=None", py::cpp_function(&tickwatch_on_train_end));
    tickwatch.create(Tickwatch);
}
