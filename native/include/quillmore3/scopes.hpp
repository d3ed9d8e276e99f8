// Python context managers entered from C++ bodies.
#pragma once

#include "quillmore3/glue.hpp"

namespace qm {

// Runs `body` inside the context manager `manager` (a `with` block), leaving it on every path;
// an exception from `body` passes on after the manager has been left.
template <typename Body>
void within(py::object manager, Body&& body) {
    manager.attr("__enter__")();
    try {
        body();
    } catch (...) {
        manager.attr("__exit__")(py::none(), py::none(), py::none());
        throw;
    }
    manager.attr("__exit__")(py::none(), py::none(), py::none());
}

}  // namespace qm
