// Shared glue for every quillmore3 extension module.
//
// Most classes of the package are real Python classes (Enum, ABC, pydantic models, Mapping,
// Keras layers) whose method bodies live in C++. `ClassDef` creates such a class the way a
// `class` statement would: every method is a small generated Python function with the exact
// signature, forwarding to a C++ callable kept in the module's `__native__` dictionary.
// Beside it: exact-type argument checks, assertions that `python -O` skips, and messages built
// with Python's own formatting.
#pragma once

#include <pybind11/eval.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

// Every module of the package speaks pybind11 through these two names.
namespace py = pybind11;
using namespace pybind11::literals;

namespace qm {

// ---------------------------------------------------------------------------------------------
// What a module uses of the package

// One module of the package that a module uses and the names it takes from it, like
// `from quillmore3.meta.meta import Meta`. `as` also makes the module itself a name (a namespace
// read by computed attribute names); `on_first_use` defers the import to the first lookup, for a
// module of a higher layer or one that would import this module back while it loads.
class Use {
public:
    Use(const char* module, std::vector<const char*> names = {})
        : module_(module), names_(std::move(names)) {}
    Use as(const char* alias) const;
    Use on_first_use() const;

private:
    friend class Uses;
    const char* module_;
    std::vector<const char*> names_;
    const char* alias_ = nullptr;
    bool lazy_ = false;
};

// The one declaration, near the top of each module, of everything it uses of the package:
//     const qm::Uses uses{{"quillmore3.meta.meta", {"Meta"}}, ...};
// `fill` (first in the module's init) imports the modules used at load, checks that they define
// the names, and publishes the declaration on the module as `__uses__` (module -> names) and
// `__uses_on_first_use__`. Each extension links its own copy of the glue, so the declaration
// is this extension's only one and `used` needs no handle on it.
class Uses {
public:
    Uses(std::initializer_list<Use> uses);
    void fill(py::module_ module) const;
    // Binds every name taken at load on the module, as the matching `from ... import` lines
    // would, for modules whose namespace shows them.
    void bind(py::module_ module) const;

private:
    friend py::object used(const char* name);
    friend py::module_ this_module();
    py::object lookup(const char* name) const;
    py::handle resolve(size_t index) const;

    std::vector<Use> uses_;
    mutable std::vector<PyObject*> modules_;  // imported modules, kept for the process' life
    mutable PyObject* self_ = nullptr;
};

// A declared name, read from its module on every call so that a replaced attribute (a seed
// source in a test) is seen at once.
py::object used(const char* name);
// The module being defined, whose own attributes some bodies read at call time.
py::module_ this_module();

// `from module import name` for modules outside the package (typing, pydantic, numpy ...),
// resolved on every call (the interpreter caches the module).
py::object import_from(const char* module, const char* name);

// ---------------------------------------------------------------------------------------------
// Messages

// Python's `str.format`, so that floats, lists and sets read exactly as Python prints them.
template <typename... Args>
std::string format(const char* pattern, Args&&... args) {
    return py::str(pattern).format(std::forward<Args>(args)...).template cast<std::string>();
}

// The bare name of a value's type (`type(value).__name__`).
std::string type_name(py::handle value);

// Raise a Python exception of the given type with a message; never returns.
[[noreturn]] void raise(PyObject* exception_type, const std::string& message);
[[noreturn]] inline void raise_value_error(const std::string& m) { raise(PyExc_ValueError, m); }
[[noreturn]] inline void raise_type_error(const std::string& m) { raise(PyExc_TypeError, m); }
// The key is the error's one argument, as `d[key]` gives it: a tuple key is not spread into
// several arguments, and `()` still shows.
[[noreturn]] inline void raise_key_error(py::handle key) {
    py::tuple args = py::make_tuple(key);
    PyErr_SetObject(PyExc_KeyError, args.ptr());
    throw py::error_already_set();
}
// NotImplementedError without a message, the answer of every abstract operation.
[[noreturn]] void raise_not_implemented();

// ---------------------------------------------------------------------------------------------
// Exact-type argument checks: `type(value) is expected`, so `True` is no int and a dict subclass
// is no dict. The TypeError names the argument, the expected and the given type.

void require_type(py::handle value, py::handle expected, const char* argument);
void require_type_or_none(py::handle value, py::handle expected, const char* argument);

inline py::handle str_type() { return reinterpret_cast<PyObject*>(&PyUnicode_Type); }
inline py::handle int_type() { return reinterpret_cast<PyObject*>(&PyLong_Type); }
inline py::handle float_type() { return reinterpret_cast<PyObject*>(&PyFloat_Type); }
inline py::handle bool_type() { return reinterpret_cast<PyObject*>(&PyBool_Type); }
inline py::handle dict_type() { return reinterpret_cast<PyObject*>(&PyDict_Type); }
inline py::handle list_type() { return reinterpret_cast<PyObject*>(&PyList_Type); }

inline void require_str(py::handle v, const char* a) { require_type(v, str_type(), a); }
inline void require_int(py::handle v, const char* a) { require_type(v, int_type(), a); }
inline void require_dict(py::handle v, const char* a) { require_type(v, dict_type(), a); }
inline void require_list(py::handle v, const char* a) { require_type(v, list_type(), a); }

// ---------------------------------------------------------------------------------------------
// Assertions, skipped like Python's `assert` when the interpreter runs with -O.

bool assertions_enabled();

inline void check_assertion(bool condition, const std::string& message) {
    if (!condition && assertions_enabled()) raise(PyExc_AssertionError, message);
}
// Variant whose message is only built when the check fails.
template <typename MessageFn>
void check_assertion_lazy(bool condition, MessageFn&& message) {
    if (!condition && assertions_enabled()) raise(PyExc_AssertionError, message());
}

// ---------------------------------------------------------------------------------------------
// Classes with C++ bodies

// How a generated function is placed in the class namespace.
enum class Kind {
    method,
    classmethod,
    staticmethod,
    property,
    cached_property,
};

// A class object kept for the life of the process (classes are never unloaded). Used by method
// bodies for `super(DefiningClass, self)` and `isinstance` tests.
class ClassRef {
public:
    ClassRef() = default;
    void set(py::handle cls) { ptr_ = cls.inc_ref().ptr(); }
    py::handle get() const { return ptr_; }
    py::object obj() const { return py::reinterpret_borrow<py::object>(ptr_); }
    bool is_set() const { return ptr_ != nullptr; }
    // `super(cls, self)`: the only correct super call from a C++ body.
    py::object super(py::handle self) const;
    py::object operator()(py::args args, const py::kwargs& kwargs) const {
        return obj()(*args, **kwargs);
    }

private:
    PyObject* ptr_ = nullptr;
};

class ClassDef {
public:
    // `bases` are Python classes, `keywords` the class statement's keywords (e.g. metaclass).
    ClassDef(py::module_ module, std::string name, py::tuple bases, py::dict keywords = {});

    ClassDef& doc(const char* text);
    // A plain value in the namespace (an Enum member, a pydantic field default, a constant).
    ClassDef& attr(const std::string& name, py::object value);
    // A field annotation for pydantic models, in declaration order.
    ClassDef& annotate(const std::string& name, py::object annotation);

    // A function `name(params)` forwarding to `body`, placed as `kind`; `abstract` wraps it in
    // `abc.abstractmethod` first. `params` is the exact Python parameter list, including `self`
    // or `cls`, defaults evaluated in the module's namespace. The body receives the ordinary and
    // keyword-only parameters by position in declaration order, then py::args, py::kwargs.
    ClassDef& def(const std::string& name, const std::string& params, py::cpp_function body,
                  Kind kind = Kind::method, bool abstract = false);
    // The same with the function's documentation, which `help` shows beside the signature.
    ClassDef& def(const std::string& name, const std::string& params, const char* doc,
                  py::cpp_function body, Kind kind = Kind::method);
    ClassDef& def_abstract(const std::string& name, const std::string& params,
                           Kind kind = Kind::method);
    // A function wrapped by an arbitrary decorator, e.g. `pydantic.validator("x")`.
    ClassDef& def_decorated(const std::string& name, const std::string& params,
                            py::cpp_function body, py::object decorator);
    // A read/write property from two bodies.
    ClassDef& def_property(const std::string& name, py::cpp_function getter,
                           py::cpp_function setter);

    // Create the class with `types.new_class`, bind it on the module and return it.
    py::object create();
    // Same, remembering the class in `ref`.
    py::object create(ClassRef& ref);

private:
    py::object make_function(const std::string& name, const std::string& params,
                             py::cpp_function body);
    ClassDef& place(const std::string& name, py::object function, Kind kind, bool abstract);

    py::module_ module_;
    std::string name_;
    py::tuple bases_;
    py::dict keywords_;
    py::object doc_;
    py::dict annotations_;
    std::vector<std::pair<std::string, py::object>> entries_;
};

// Define a module-level function with an exact Python signature forwarding to `body`, bound on
// the module under `name`. Such functions pickle by reference, so Spark can ship them.
py::object def_function(py::module_ module, const std::string& name, const std::string& params,
                        py::cpp_function body);

}  // namespace qm
