// Python context managers entered from C++ bodies: the one way the package runs a `with` block.
#pragma once

#include "quillmore3/glue.hpp"

#include <pybind11/detail/exception_translation.h>

#include <exception>
#include <type_traits>

namespace qm {

// Runs `body` inside the context manager `manager` as `with manager as value: body(value)` does
// (or `body()` when it takes nothing), leaving the manager on every path. When the body raises,
// `__exit__` receives the exception's type, value and traceback: a true result swallows the
// exception, as in Python; otherwise it passes on. An error that `__exit__` itself raises
// propagates, with the body's exception as its context. C++ exceptions of the body are first
// turned into the Python exceptions pybind11 would raise for them.
template <typename Body>
void within(py::object manager, Body&& body) {
    py::handle type = py::type::handle_of(manager);
    py::object exit = type.attr("__exit__");
    py::object value = type.attr("__enter__")(manager);
    try {
        if constexpr (std::is_invocable_v<Body, py::object>)
            body(value);
        else
            body();
    } catch (...) {
        std::exception_ptr pending = std::current_exception();
        py::object error_type, error, trace;
        try {
            throw;
        } catch (py::error_already_set& raised) {
            error_type = raised.type(), error = raised.value(), trace = raised.trace();
        } catch (...) {
            py::detail::try_translate_exceptions();
            py::error_already_set translated;
            error_type = translated.type(), error = translated.value(), trace = translated.trace();
            pending = std::make_exception_ptr(translated);
        }
        if (!trace) trace = py::none();  // an error raised from C++ has no traceback yet
        bool swallowed;
        try {
            swallowed = py::bool_(exit(manager, error_type, error, trace));
        } catch (py::error_already_set& from_exit) {
            PyObject* raised_by_exit = from_exit.value().ptr();
            auto context =
                py::reinterpret_steal<py::object>(PyException_GetContext(raised_by_exit));
            if (!context && !error.is(from_exit.value()))
                PyException_SetContext(raised_by_exit, error.inc_ref().ptr());
            throw;
        }
        if (!swallowed) std::rethrow_exception(pending);
        return;
    }
    exit(manager, py::none(), py::none(), py::none());
}

}  // namespace qm
