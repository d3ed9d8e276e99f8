// Bodies of the shared glue declared in quillmore3/glue.hpp.
#include "quillmore3/glue.hpp"

namespace qm {

// ---------------------------------------------------------------------------------------------
// Uses

namespace {

// This extension's declaration (the glue is linked into every extension, so one each), and what
// was wrong with it when it was built: statics cannot raise, so `fill` reports it.
const Uses* declaration = nullptr;
// A function-local static: the modules' declarations are constructed before this file's own
// globals are initialised, which would wipe a fault recorded by then.
std::string& declaration_fault() {
    static std::string fault;
    return fault;
}

// `use` is a position in the declaration's `uses_`, and so in `modules_` too, which runs parallel
// to it.
struct Entry {
    size_t use;
    bool whole_module;  // the name is the module itself (`as`)
};
// Function-local for the same reason as the fault text: `Uses` constructors in other files may add
// names before this file's globals are initialised.
std::vector<std::pair<std::string, Entry>>& entries() {
    static std::vector<std::pair<std::string, Entry>> table;
    return table;
}

// The first match wins when a name was added twice. The pointer reaches into the vector, so it
// holds only until the next entry is added; entries are added only while a `Uses` is constructed.
const Entry* find_entry(const char* name) {
    for (const auto& [key, entry] : entries())
        if (key == name) return &entry;
    return nullptr;
}

[[noreturn]] void raise_missing_name(const char* name, const char* module) {
    raise(PyExc_ImportError, format("cannot import name '{}' from '{}'", name, module));
}

// A null module gives a neutral phrase, so an error can still be worded before `fill` has stored
// the module.
std::string module_name_of(PyObject* module) {
    return module ? py::str(py::handle(module).attr("__name__")).cast<std::string>()
                  : std::string("this module");
}

}  // namespace

// Works on a copy, so calls can be chained on a temporary. Only the pointer to the alias is kept,
// so its text must outlive the declaration, as a string literal does. The alias is added beside
// the listed names and replaces none of them.
Use Use::as(const char* alias) const {
    Use use = *this;
    use.alias_ = alias;
    return use;
}

// A lazy use is neither imported nor checked by `fill`, and `bind` skips it; the first `lookup` of
// one of its names imports the module.
Use Use::on_first_use() const {
    Use use = *this;
    use.lazy_ = true;
    return use;
}

// Touches no Python object, since it may run as a static initialiser where an import or an
// exception could not be handled. `modules_` starts as one null slot per use, filled by `resolve`.
Uses::Uses(std::initializer_list<Use> uses) : uses_(uses), modules_(uses_.size(), nullptr) {
    // Faults overwrite each other, so `fill` reports the last one recorded. The address of this
    // object is kept, so it has to stay in place for as long as names are looked up.
    if (declaration) declaration_fault() = "a second declaration of uses";
    declaration = this;
    auto add = [](const char* key, Entry entry) {
        if (find_entry(key)) declaration_fault() = std::string("'") + key + "' declared twice";
        entries().emplace_back(key, entry);
    };
    for (size_t i = 0; i < uses_.size(); ++i) {
        // Compared as strings, because equal names from different places need not share a pointer.
        for (size_t j = 0; j < i; ++j)
            if (std::string(uses_[j].module_) == uses_[i].module_)
                declaration_fault() =
                    std::string("module '") + uses_[i].module_ + "' declared twice";
        for (const char* name : uses_[i].names_) add(name, {i, false});
        if (uses_[i].alias_) add(uses_[i].alias_, {i, true});
    }
}

py::handle Uses::resolve(size_t index) const {
    // The import happens once per use. `release` keeps the reference in the slot, so later handles
    // can borrow it. If the import raises, the slot stays null and the next call tries again.
    if (!modules_[index])
        modules_[index] = py::module_::import(uses_[index].module_).release().ptr();
    return modules_[index];
}

void Uses::fill(py::module_ module) const {
    if (!declaration_fault().empty())
        raise(PyExc_ImportError, module_name_of(module.ptr()) + ": " + declaration_fault());
    // The extra reference keeps the module alive for `this_module` and for error messages, which
    // only borrow `self_`.
    self_ = module.inc_ref().ptr();
    py::dict published;
    py::list on_first_use;
    for (const Use& use : uses_) {
        py::list names;
        for (const char* name : use.names_) names.append(py::str(name));
        // A use of module `a.b` with names `x` and `y` is published as `{'a.b': ('x', 'y')}`; an
        // alias does not appear.
        published[py::str(use.module_)] = py::tuple(names);
        if (use.lazy_) on_first_use.append(py::str(use.module_));
    }
    module.attr("__uses__") = published;
    module.attr("__uses_on_first_use__") = py::tuple(on_first_use);
    for (size_t i = 0; i < uses_.size(); ++i) {
        if (uses_[i].lazy_) continue;
        py::handle used_module = resolve(i);
        // Checking here makes a missing name fail while the module is being filled, not at the
        // first call that needs it. The value found is not kept: `lookup` reads it again.
        for (const char* name : uses_[i].names_)
            if (!py::hasattr(used_module, name)) raise_missing_name(name, uses_[i].module_);
    }
}

// Copies the values as they are now, so a later rebinding in the used module is not seen through
// these attributes, while `used` reads the attribute afresh each time. Aliases are not bound.
void Uses::bind(py::module_ module) const {
    for (const Use& use : uses_)
        if (!use.lazy_)
            for (const char* name : use.names_) module.attr(name) = lookup(name);
}

py::object Uses::lookup(const char* name) const {
    const Entry* entry = find_entry(name);
    if (!entry)
        raise(PyExc_RuntimeError,
              format("{} uses '{}' without declaring it", module_name_of(self_), name));
    py::handle used_module = resolve(entry->use);
    // The slot in `modules_` owns the module, so the caller gets a new reference; the attribute
    // read below already comes with one, which is stolen instead.
    if (entry->whole_module) return py::reinterpret_borrow<py::object>(used_module);
    PyObject* value = PyObject_GetAttrString(used_module.ptr(), name);
    if (value) return py::reinterpret_steal<py::object>(value);
    // A module used on first use may not define the name yet; say so as `from ... import` would.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
    // Only an AttributeError gets this far; it is dropped so that the ImportError can take its
    // place. Other errors pass through unchanged.
    PyErr_Clear();
    raise_missing_name(name, uses_[entry->use].module_);
}

py::object used(const char* name) {
    if (!declaration)
        raise(PyExc_RuntimeError, format("'{}' is used by a module that declares no uses", name));
    return declaration->lookup(name);
}

// Usable only after `fill` has stored the module.
py::module_ this_module() {
    if (!declaration || !declaration->self_)
        raise(PyExc_RuntimeError, "this module's uses are not filled yet");
    return py::reinterpret_borrow<py::module_>(declaration->self_);
}

// Goes around the declaration: the name is neither published nor checked beforehand. A dotted
// module name yields the innermost module, not its top package.
py::object import_from(const char* module, const char* name) {
    return py::module_::import(module).attr(name);
}

std::string type_name(py::handle value) {
    return py::str(py::type::handle_of(value).attr("__name__")).cast<std::string>();
}

// The Python error must be set before the throw, because `error_already_set` picks up the pending
// error when it is constructed.
void raise(PyObject* exception_type, const std::string& message) {
    PyErr_SetString(exception_type, message.c_str());
    throw py::error_already_set();
}

void raise_not_implemented() {
    PyErr_SetNone(PyExc_NotImplementedError);
    throw py::error_already_set();
}

namespace {

// With None allowed and a tuple given for `callbacks`, it reads: type of argument "callbacks" must
// be list or None; got tuple instead.
[[noreturn]] void raise_wrong_type(py::handle value, py::handle expected, const char* argument,
                                   bool none_allowed) {
    std::string wanted = py::str(expected.attr("__name__")).cast<std::string>();
    if (none_allowed) wanted += " or None";
    raise_type_error(format("type of argument \"{}\" must be {}; got {} instead", argument,
                            wanted, type_name(value)));
}

}  // namespace

// Compares the type itself, so an instance of a subclass is refused: True does not pass where int
// is expected.
void require_type(py::handle value, py::handle expected, const char* argument) {
    if (reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) != expected.ptr())
        raise_wrong_type(value, expected, argument, false);
}

void require_type_or_none(py::handle value, py::handle expected, const char* argument) {
    if (!value.is_none() && reinterpret_cast<PyObject*>(Py_TYPE(value.ptr())) != expected.ptr())
        raise_wrong_type(value, expected, argument, true);
}

bool assertions_enabled() {
    // Read at call time, like the interpreter's own `assert` statement under -O.
    return py::module_::import("sys").attr("flags").attr("optimize").cast<int>() == 0;
}

// The two-argument form is needed because a C++ body has no `__class__` cell for a bare `super()`
// to read. The class must already have been set on the reference.
py::object ClassRef::super(py::handle self) const {
    return py::module_::import("builtins").attr("super")(get(), self);
}

// ---------------------------------------------------------------------------------------------
// Generated forwarding functions

namespace {

// The module's dictionary of C++ bodies, reached by generated functions through their globals.
py::dict native_table(py::module_& module) {
    if (!py::hasattr(module, "__native__")) module.attr("__native__") = py::dict();
    return module.attr("__native__").cast<py::dict>();
}

// The argument list that hands every parameter of `params` to the C++ body: ordinary and
// keyword-only parameters by position, in declaration order, then *args and **kwargs unpacked.
// A C++ body therefore takes (positional..., keyword-only..., py::args, py::kwargs).
std::string forwarding_arguments(py::dict globals, const std::string& params) {
    // Python itself parses the parameters, so commas inside defaults or annotations do no harm.
    // The probe lands in `scratch`, not in the module, while names in defaults resolve through the
    // module's globals. Defaults are evaluated here and again in the real definition.
    py::dict scratch;
    py::exec(py::str("def _probe(" + params + "): pass\n"), globals, scratch);
    py::object inspect = py::module_::import("inspect");
    py::object kinds = inspect.attr("Parameter");
    py::object signature = inspect.attr("signature")(scratch["_probe"]);
    std::string named, var_positional, var_keyword;
    for (py::handle parameter : signature.attr("parameters").attr("values")()) {
        std::string name = py::str(parameter.attr("name")).cast<std::string>();
        py::object kind = parameter.attr("kind");
        // For `self, a, *rest, b=1, **kw` the result is `self, a, b, *rest, **kw`: `b` moves ahead
        // of `*rest`, since the body takes it by position.
        if (kind.equal(kinds.attr("VAR_POSITIONAL")))
            var_positional = "*" + name;
        else if (kind.equal(kinds.attr("VAR_KEYWORD")))
            var_keyword = "**" + name;
        else
            named += (named.empty() ? "" : ", ") + name;
    }
    std::string args = named;
    for (const std::string& rest : {var_positional, var_keyword})
        if (!rest.empty()) args += (args.empty() ? "" : ", ") + rest;
    return args;
}

py::object generate_function(py::module_ module, const std::string& qualname,
                             const std::string& name, const std::string& params,
                             py::cpp_function body) {
    // The body is found by qualified name at each call, so registering the same name again
    // redirects functions generated earlier too.
    native_table(module)[py::str(qualname)] = body;
    py::dict globals = module.attr("__dict__").cast<py::dict>();
    // For `Model.fit` with `self, n=1` this builds `def fit(self, n=1):` returning
    // `__native__['Model.fit'](self, n)`. The real signature lets Python handle defaults, keywords
    // and argument errors.
    std::string source = "def " + name + "(" + params + "):\n    return __native__[" +
                         py::repr(py::str(qualname)).cast<std::string>() + "](" +
                         forwarding_arguments(globals, params) + ")\n";
    py::dict scope;
    py::exec(py::str(source), globals, scope);
    py::object function = scope[py::str(name)];
    // Executed on its own, the `def` knows only the bare name, so the class prefix is added here.
    function.attr("__qualname__") = py::str(qualname);
    return function;
}

}  // namespace

py::object def_function(py::module_ module, const std::string& name, const std::string& params,
                        py::cpp_function body) {
    py::object function = generate_function(module, name, name, params, std::move(body));
    module.attr(name.c_str()) = function;
    return function;
}

// ---------------------------------------------------------------------------------------------
// ClassDef

ClassDef::ClassDef(py::module_ module, std::string name, py::tuple bases, py::dict keywords)
    : module_(std::move(module)), name_(std::move(name)), bases_(std::move(bases)),
      keywords_(std::move(keywords)), doc_(py::none()) {}

ClassDef& ClassDef::doc(const char* text) {
    doc_ = py::str(text);
    return *this;
}

// Entries keep their order and are assigned one after another in `create`, so in a plain dict
// namespace a repeated name ends with its last value.
ClassDef& ClassDef::attr(const std::string& name, py::object value) {
    entries_.emplace_back(name, std::move(value));
    return *this;
}

ClassDef& ClassDef::annotate(const std::string& name, py::object annotation) {
    annotations_[py::str(name)] = std::move(annotation);
    return *this;
}

// The class name in the qualified name keeps equally named methods of two classes apart in the
// module's table.
py::object ClassDef::make_function(const std::string& name, const std::string& params,
                                   py::cpp_function body) {
    return generate_function(module_, name_ + "." + name, name, params, std::move(body));
}

ClassDef& ClassDef::place(const std::string& name, py::object function, Kind kind,
                          bool abstract) {
    // Must come before the wrapping below: `abstractmethod` marks the plain function, and
    // classmethod, staticmethod and property pass the mark on from what they wrap.
    if (abstract) function = py::module_::import("abc").attr("abstractmethod")(function);
    py::object builtins = py::module_::import("builtins");
    switch (kind) {
        case Kind::method: break;
        case Kind::classmethod: function = builtins.attr("classmethod")(function); break;
        case Kind::staticmethod: function = builtins.attr("staticmethod")(function); break;
        case Kind::property: function = builtins.attr("property")(function); break;
        case Kind::cached_property:
            function = py::module_::import("functools").attr("cached_property")(function);
            break;
    }
    entries_.emplace_back(name, function);
    return *this;
}

ClassDef& ClassDef::def(const std::string& name, const std::string& params,
                        py::cpp_function body, Kind kind, bool abstract) {
    return place(name, make_function(name, params, std::move(body)), kind, abstract);
}

ClassDef& ClassDef::def(const std::string& name, const std::string& params, const char* doc,
                        py::cpp_function body, Kind kind) {
    py::object function = make_function(name, params, std::move(body));
    // Set before `place`, because `property` copies the getter's docstring when it is built.
    function.attr("__doc__") = py::str(doc);
    return place(name, function, kind, false);
}

ClassDef& ClassDef::def_abstract(const std::string& name, const std::string& params,
                                 Kind kind) {
    // The body accepts whatever the generated function forwards, so one lambda fits any parameter
    // list.
    return def(name, params, py::cpp_function([](py::args, py::kwargs) -> py::object {
                   raise_not_implemented();
               }),
               kind, true);
}

ClassDef& ClassDef::def_decorated(const std::string& name, const std::string& params,
                                  py::cpp_function body, py::object decorator) {
    // The decorator's result is stored as it is, without the wrapping by kind that `place` does.
    entries_.emplace_back(name, decorator(make_function(name, params, std::move(body))));
    return *this;
}

ClassDef& ClassDef::def_property(const std::string& name, py::cpp_function getter,
                                 py::cpp_function setter) {
    py::object get = make_function(name, "self", std::move(getter));
    // The setter needs a name of its own, or its body would replace the getter's in the native
    // table. It is not added to the entries, so the class gets no attribute of that name.
    py::object set = make_function(name + "__set", "self, value", std::move(setter));
    entries_.emplace_back(name, py::module_::import("builtins").attr("property")(get, set));
    return *this;
}

py::object ClassDef::create() {
    std::string module_name = py::str(module_.attr("__name__")).cast<std::string>();
    // Entries go in through the namespace's own __setitem__ (Enum's namespace is no plain dict).
    auto fill_namespace = [this, module_name](py::object ns) {
        // Set explicitly, because there is no Python class body here to supply the module name.
        ns[py::str("__module__")] = py::str(module_name);
        ns[py::str("__qualname__")] = py::str(name_);
        if (!doc_.is_none()) ns[py::str("__doc__")] = doc_;
        if (py::len(annotations_) > 0) ns[py::str("__annotations__")] = annotations_;
        for (auto& [key, value] : entries_) ns[py::str(key)] = value;
    };
    // `new_class` works out the metaclass from the bases and keywords, has it prepare the
    // namespace, and calls the filler during this call, so the captured `this` stays valid.
    py::object cls = py::module_::import("types").attr("new_class")(
        py::str(name_), bases_, keywords_, py::cpp_function(fill_namespace));
    module_.attr(name_.c_str()) = cls;
    // The class now holds the values, so the builder lets go of its own references; members do not
    // carry over to another `create`.
    entries_.clear();
    return cls;
}

// The reference is set only once the class exists, so bodies that go through it, as
// `ClassRef::super` does, must not run before this returns.
py::object ClassDef::create(ClassRef& ref) {
    py::object cls = create();
    ref.set(cls);
    return cls;
}

}  // namespace qm
