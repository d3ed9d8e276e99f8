// A test-only module that uses every capability of the shared glue once: classes with C++
// bodies on Python bases (ABC, pydantic, Mapping, Keras layer), each kind of method, super
// calls, exact-type checks, assertions, context managers and module functions that pickle by
// reference, and a declaration of uses (over standard modules, as the package's are over its own).
#include "quillmore3/compat.hpp"
#include "quillmore3/glue.hpp"
#include "quillmore3/scopes.hpp"

#include <stdexcept>

namespace {

// The json entry is held under another name, `json_module`. The graphlib entry lists a name that
// graphlib does not have; being marked for first use, it leaves that name to be met through `used`
// and not while the module loads.
const qm::Uses uses{
    qm::Use("json", {"dumps"}).as("json_module"),
    qm::Use("graphlib", {"TopologicalSorter", "no_such_name"}).on_first_use(),
};

// These references are filled by the `create` calls during module initialisation. `Shape` must be
// filled before `Square` can name it as a base, and `Scaler` before its methods can make super
// calls.
qm::ClassRef Shape;
qm::ClassRef Square;
qm::ClassRef Scaler;

// `area` is looked up on the instance, so the derived class's method answers. For a square of side
// 2.0 the text ends in "with area 4.0".
py::object shape_describe(py::object self) {
    return py::str(qm::format("{} with area {!r}", qm::type_name(self), self.attr("area")()));
}

void square_init(py::object self, py::object side) {
    // Floats, subclasses included, skip the call to `require_type`; everything else, such as the
    // int 2 or True, is left for it to judge. The attribute is set only after the check, so a
    // refused side is not stored.
    if (py::isinstance<py::bool_>(side) || !py::isinstance<py::float_>(side))
        qm::require_type(side, qm::float_type(), "side");
    self.attr("side") = side;
}

py::object square_area(py::object self) {
    double side = self.attr("side").cast<double>();
    return py::float_(side * side);
}

// Calls the class it was invoked on, so a derived class gets its own instance. The argument is a
// Python float because `square_init` checks for one.
py::object square_unit(py::object cls) { return cls(py::float_(1.0)); }

py::object square_halve(py::object value) { return py::float_(value.cast<double>() / 2); }

py::object square_perimeter(py::object self) {
    return py::float_(4 * self.attr("side").cast<double>());
}

// Unpickling calls the instance's own class with the side, so `square_init` and its check run
// again. Other instance state, such as a cached diagonal, is not carried over, and a derived class
// must accept a lone side to be restored.
py::object square_reduce(py::object self) {
    return py::make_tuple(py::type::handle_of(self), py::make_tuple(self.attr("side")));
}

py::object record_check_name(py::object cls, py::object value) {
    // pydantic turns a ValueError from a validator into part of its ValidationError. The value
    // must be returned, because the return value is what becomes the field.
    if (py::len(value) == 0) qm::raise_value_error("name must not be empty");
    return value;
}

py::object record_check_pair(py::object cls, py::dict values) {
    // Equal bounds pass. With the default high of 10, a low of 10 is accepted and a low of 11 is
    // not. Both keys can be read without a test because the validator is registered with
    // `skip_on_failure`, so it does not run after a field has failed.
    qm::check_assertion(values["low"].cast<int>() <= values["high"].cast<int>(),
                        qm::format("low {!r} above high {!r}", values["low"], values["high"]));
    return values;
}

// Mapping over a fixed list of (key, value) pairs.
py::object pairs_init(py::object self, py::list pairs) {
    // Keeps the caller's own list, not a copy, so later changes to that list show through the
    // mapping.
    self.attr("_pairs") = pairs;
    return py::none();
}
py::object pairs_getitem(py::object self, py::object key) {
    // The scan below is linear and the first matching pair wins; a later duplicate key is hidden
    // here but is still yielded by iteration and counted by the length.
    qm::require_str(key, "key");
    for (py::handle pair : self.attr("_pairs"))
        if (py::object(pair[py::int_(0)]).equal(key)) return pair[py::int_(1)];
    // It has to be a KeyError: Mapping's inherited `get` and `in` call `__getitem__` and catch
    // exactly that to mean absent.
    qm::raise_key_error(key);
}
py::object pairs_iter(py::object self) {
    py::list keys;
    for (py::handle pair : self.attr("_pairs")) keys.append(pair[py::int_(0)]);
    // The iterator runs over a fresh list of keys, so changing the pairs while iterating does not
    // disturb it.
    return keys.attr("__iter__")();
}
py::object pairs_len(py::object self) { return py::int_(py::len(self.attr("_pairs"))); }

void scaler_init(py::object self, py::object factor, py::kwargs kwargs) {
    // The base initialiser goes first because a Keras layer must be set up before attributes are
    // assigned to it. `factor` is a parameter of its own, so it is not among the keywords passed
    // on.
    Scaler.super(self).attr("__init__")(**kwargs);
    self.attr("factor") = factor;
}
py::object scaler_call(py::object self, py::object inputs) {
    return inputs * self.attr("factor");
}
py::object scaler_get_config(py::object self) {
    py::dict config = Scaler.super(self).attr("get_config")();
    // Without this entry, a layer rebuilt from its configuration would fall back to the default
    // factor of 2.0.
    config["factor"] = self.attr("factor");
    return config;
}

py::object scale_all(py::list values, py::object factor) {
    py::list out;
    // Both operands become doubles, so integers come back as floats: 1 and 2 with factor 1.5 give
    // 1.5 and 3.0. The input list is left unchanged.
    for (py::handle v : values) out.append(v.cast<double>() * factor.cast<double>());
    return out;
}

}  // namespace

PYBIND11_MODULE(gluedemo, m) {
    uses.fill(m);
    qm::def_function(m, "used", "name", py::cpp_function([](std::string name) {
                         return qm::used(name.c_str());
                     }));
    py::object ABC = qm::import_from("abc", "ABC");
    qm::ClassDef shape(m, "Shape", py::make_tuple(ABC));
    shape.doc("An abstract shape.")
        .def_abstract("area", "self")
        .def("describe", "self", py::cpp_function(&shape_describe));
    shape.create(Shape);

    qm::ClassDef square(m, "Square", py::make_tuple(Shape.obj()));
    // `perimeter` is computed on every read and follows a changed side, whereas the cached
    // property keeps its first result. Setting `__hash__` to None makes squares unhashable, in
    // keeping with an equality that rests on a side that can be reassigned.
    square.def("__init__", "self, side", py::cpp_function(&square_init))
        .def("area", "self", py::cpp_function(&square_area))
        .def("unit", "cls", py::cpp_function(&square_unit), qm::Kind::classmethod)
        .def("halve", "value", py::cpp_function(&square_halve), qm::Kind::staticmethod)
        .def("perimeter", "self", py::cpp_function(&square_perimeter), qm::Kind::property)
        .def("diagonal_squared", "self",
             py::cpp_function([](py::object self) { return square_area(self) * py::int_(2); }),
             qm::Kind::cached_property)
        .def("__reduce__", "self", py::cpp_function(&square_reduce))
        .def("__eq__", "self, other", py::cpp_function([](py::object self, py::object other) {
                 // Types must match exactly, so an instance of a derived class is unequal even
                 // with the same side. The type test comes first, so `side` is not read from an
                 // unrelated object that may lack it.
                 return py::bool_(py::type::handle_of(other).is(py::type::handle_of(self)) &&
                                  self.attr("side").equal(other.attr("side")));
             }))
        .attr("__hash__", py::none());
    square.create(Square);

    py::object pydantic = py::module_::import("pydantic");
    py::object typing = py::module_::import("typing");
    qm::ClassDef record(m, "Record", py::make_tuple(pydantic.attr("BaseModel")));
    record.annotate("name", py::module_::import("builtins").attr("str"))
        .annotate("low", py::module_::import("builtins").attr("int"))
        .annotate("high", py::module_::import("builtins").attr("int"))
        .annotate("note", typing.attr("Optional")[py::module_::import("builtins").attr("str")])
        .attr("high", pydantic.attr("Field")(10, "le"_a = 100))
        .attr("note", py::none())
        .def_decorated("check_name", "cls, v", py::cpp_function(&record_check_name),
                       pydantic.attr("validator")("name"))
        .def_decorated("check_pair", "cls, values", py::cpp_function(&record_check_pair),
                       pydantic.attr("root_validator")("skip_on_failure"_a = true));
    // No reference is filled, as nothing in the C++ code refers to this class later.
    record.create();

    py::object Mapping = qm::import_from("collections.abc", "Mapping");
    qm::ClassDef pairs(m, "Pairs", py::make_tuple(Mapping));
    pairs.def("__init__", "self, pairs", py::cpp_function(&pairs_init))
        .def("__getitem__", "self, key", py::cpp_function(&pairs_getitem))
        .def("__iter__", "self", py::cpp_function(&pairs_iter))
        .def("__len__", "self", py::cpp_function(&pairs_len));
    pairs.create();

    py::object Layer = py::module_::import("tensorflow").attr("keras").attr("layers").attr("Layer");
    qm::ClassDef scaler(m, "Scaler", py::make_tuple(Layer));
    scaler.doc("Multiplies its input by a constant factor.")
        .def("__init__", "self, factor=2.0, **kwargs", py::cpp_function(&scaler_init))
        .def("call", "self, inputs", py::cpp_function(&scaler_call))
        .def("get_config", "self", py::cpp_function(&scaler_get_config));
    scaler.create(Scaler);

    // `with manager as value: return body(value)`, and a body that fails with a C++ exception.
    qm::def_function(m, "run_within", "manager, body",
                     py::cpp_function([](py::object manager, py::object body) {
                         // Stays None if the body raises and the manager suppresses the exception,
                         // since the assignment in the lambda is then not reached.
                         py::object result = py::none();
                         qm::within(manager, [&](py::object value) { result = body(value); });
                         return result;
                     }));
    qm::def_function(m, "run_within_failing", "manager, message",
                     py::cpp_function([](py::object manager, std::string message) {
                         // pybind11 translates `std::out_of_range` to IndexError, which gives the
                         // failure a Python type.
                         qm::within(manager, [&] { throw std::out_of_range(message); });
                     }));
    // The private symbols the package reaches, by accessor name, and the lookup behind them.
    qm::def_function(m, "compat_symbol", "accessor",
                     py::cpp_function([](std::string accessor) -> py::object {
                         // Each accessor is called only when its name is asked for, so a symbol
                         // gone from one library does not hinder the test of another.
                         if (accessor == "keras_functional") return qm::compat::keras_functional();
                         if (accessor == "keras_adam") return qm::compat::keras_adam();
                         if (accessor == "tensorflow_reset_context")
                             return qm::compat::tensorflow_reset_context();
                         qm::raise_value_error(qm::format("no accessor {!r}", accessor));
                     }));
    qm::def_function(m, "keras_adam_moments", "optimizer, variable",
                     py::cpp_function([](py::object optimizer, py::object variable) {
                         // This `m` hides the module of the same name; within the lambda it is the
                         // first half of the returned pair.
                         auto [m, v] = qm::compat::keras_adam_moments(optimizer, variable);
                         return py::make_tuple(m, v);
                     }));
    qm::def_function(m, "private_symbol", "module, name, library, package",
                     py::cpp_function([](std::string module, std::string name, std::string library,
                                         std::string package) {
                         return qm::compat::private_symbol(module.c_str(), name.c_str(),
                                                           library.c_str(), package.c_str());
                     }));
    qm::def_function(m, "scale_all", "values, factor=1.0", py::cpp_function(&scale_all));
    // The bare star makes `strict` keyword-only. The values 1 and -3 total -2.0, which fails the
    // check by default and is returned when `strict` is false; a total of zero passes.
    qm::def_function(m, "checked_total", "values, *, strict=True",
                     py::cpp_function([](py::object values, py::object strict) {
                         qm::require_list(values, "values");
                         double total = 0;
                         for (py::handle v : values) total += v.cast<double>();
                         if (strict.cast<bool>())
                             qm::check_assertion(total >= 0, qm::format("negative total {!r}", total));
                         return total;
                     }));
}
