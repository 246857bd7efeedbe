// Python callables backed by C++.
//
// A function made here is a real builtin function object with Python's own
// calling rules: parameters by position or keyword, defaults, *args and
// **kwargs, and the interpreter's usual TypeError texts for a wrong call
// ("f() got an unexpected keyword argument 'x'", ...). Its docstring carries a
// text signature, so inspect.signature() works on it.
//
// Parameters are declared once, with their name, default and declared type.
// The binder checks the declared types of the arguments the caller passed, in
// declaration order, and hands the bound values to the implementation as
// separate arguments:
//
//     c.method("rename", {{"name", tc::Str}, tc::opt("note", tc::Str)},
//              [](py::handle self, py::handle name, py::handle note) { ... });
//
// An implementation takes one py::handle per parameter (self or cls first for
// methods), optionally followed by `const tc::Args&` for *args, **kwargs and
// whether the caller passed a parameter. The count is checked when the
// function is made, so a mismatch fails the module's import, never a call.
#pragma once

#include "gil.hpp"

#include <cstddef>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

namespace py = pybind11;

namespace tc {

// The declared type of a parameter: anything, exactly one builtin type (no
// subclass), or a class looked up by name at call time (exactly, or with the
// classes derived from it). A
// wrong value raises TypeError
// "Argument '<name>' has incorrect type (expected <type>, got <type of value>)".
class Type {
public:
    Type() = default;
    explicit Type(PyTypeObject* exact) : exact_(exact) {}
    // A value of either of two exact types.
    Type(PyTypeObject* exact, PyTypeObject* other) : exact_(exact), other_(other) {}
    // `module`.`name`, looked up when a call checks it (so tests may replace it).
    static Type cls(const char* module, const char* name) {
        Type t;
        t.module_ = module;
        t.name_ = name;
        return t;
    }
    // An instance of `module`.`name` or of a class derived from it.
    static Type instance_of(const char* module, const char* name) {
        Type t = cls(module, name);
        t.derived_ = true;
        return t;
    }
    // The same type, or None.
    Type or_none() const {
        Type t = *this;
        t.optional_ = true;
        return t;
    }
    // The same type shown to introspection and in the stubs, never checked: a
    // flag read by its truth value, a value stored as passed.
    Type unchecked() const {
        Type t = *this;
        t.unchecked_ = true;
        return t;
    }
    bool is_any() const { return !exact_ && !module_; }
    bool is_checked() const { return !is_any() && !unchecked_; }
    bool optional() const { return optional_; }
    // Raises the declared-type TypeError unless `value` is of this type.
    void check(py::handle value, const std::string& param) const;
    // The annotation text a type stub shows ("str", "dict | None",
    // "tarvenacore.basekinds.OPResult"); empty for any type.
    std::string annotation() const;
    // The annotation Python shows for it (inspect.signature, __annotations__):
    // the class, `X | None`; a class of the module `own` being built that it
    // does not hold yet is its quoted name. Null for any type.
    py::object annotation_object(py::handle own) const;

private:
    PyTypeObject* exact_ = nullptr;
    PyTypeObject* other_ = nullptr;
    const char* module_ = nullptr;
    const char* name_ = nullptr;
    bool optional_ = false;
    bool derived_ = false;
    bool unchecked_ = false;
};

inline const Type Str{&PyUnicode_Type};
inline const Type Int{&PyLong_Type};
inline const Type Float{&PyFloat_Type};
inline const Type Bool{&PyBool_Type};
inline const Type Bytes{&PyBytes_Type};
inline const Type Dict{&PyDict_Type};
inline const Type List{&PyList_Type};
inline const Type Tuple{&PyTuple_Type};
// A number: an int or a float (a bool is neither).
inline const Type Number{&PyLong_Type, &PyFloat_Type};
// The declared result "none" (shown as None).
inline const Type NoneResult{Py_TYPE(Py_None)};

// One named parameter; a parameter without a default is required.
struct Param {
    std::string name;
    py::object def;  // null: required
    Type type;
    Param(const char* n) : name(n) {}  // NOLINT(google-explicit-constructor)
    Param(const char* n, py::object d) : name(n), def(std::move(d)) {}
    Param(const char* n, Type t) : name(n), type(t) {}
    Param(const char* n, Type t, py::object d) : name(n), def(std::move(d)), type(t) {}
};

// A parameter whose default is None (its declared type, when given, also
// accepts None).
inline Param opt(const char* name) { return Param(name, py::none()); }
inline Param opt(const char* name, Type t) { return Param(name, t.or_none(), py::none()); }

enum CallFlags : unsigned {
    NO_FLAGS = 0,
    VAR_ARGS = 1,  // accepts *args
    VAR_KW = 2,    // accepts **kwargs
};

struct FuncRecord;

// What a call carries besides its bound parameters.
class Args {
public:
    Args(const FuncRecord& rec, const unsigned char* given) : rec_(rec), given_(given) {}
    // Whether the caller passed the parameter `name` itself.
    bool given(const char* name) const;
    // Extra positional / keyword arguments: a tuple and a dict when the
    // function takes VAR_ARGS / VAR_KW, empty handles otherwise.
    py::object varargs;
    py::object varkw;

private:
    const FuncRecord& rec_;
    const unsigned char* given_;
};

// The type-erased form of an implementation: the bound values in declaration
// order and the call's extras.
using RawImpl = std::function<py::object(PyObject* const* values, const Args& extras)>;

namespace detail {

template <class F>
struct fn_traits : fn_traits<decltype(&std::decay_t<F>::operator())> {};
template <class R, class... A>
struct fn_traits<R (*)(A...)> {
    using ret = R;
    using args = std::tuple<A...>;
    static constexpr size_t count = sizeof...(A);
};
template <class R, class... A>
struct fn_traits<R(A...)> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...) const> : fn_traits<R (*)(A...)> {};
template <class C, class R, class... A>
struct fn_traits<R (C::*)(A...)> : fn_traits<R (*)(A...)> {};

template <class T>
constexpr bool last_is_args() {
    constexpr size_t n = std::tuple_size_v<T>;
    if constexpr (n == 0) {
        return false;
    } else {
        return std::is_same_v<std::decay_t<std::tuple_element_t<n - 1, T>>, Args>;
    }
}

template <class T, size_t... I>
constexpr bool all_handles(std::index_sequence<I...>) {
    return (std::is_same_v<std::tuple_element_t<I, T>, py::handle> && ...);
}

template <class R, class F, size_t... I>
py::object invoke(F& f, PyObject* const* v, const Args& a, std::true_type /*with_args*/,
                  std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(py::handle(v[I])..., a);
        return py::none();
    } else {
        return py::object(f(py::handle(v[I])..., a));
    }
}

template <class R, class F, size_t... I>
py::object invoke(F& f, PyObject* const* v, const Args& /*a*/, std::false_type /*with_args*/,
                  std::index_sequence<I...>) {
    if constexpr (std::is_void_v<R>) {
        f(py::handle(v[I])...);
        return py::none();
    } else {
        return py::object(f(py::handle(v[I])...));
    }
}

}  // namespace detail

// An implementation with the number of values it takes.
struct Impl {
    RawImpl raw;
    size_t arity = 0;

    Impl() = default;
    Impl(std::nullptr_t) {}  // NOLINT(google-explicit-constructor): "no setter"

    template <class F, class = std::enable_if_t<!std::is_same_v<std::decay_t<F>, Impl> &&
                                                !std::is_same_v<std::decay_t<F>, std::nullptr_t>>>
    Impl(F&& f) {  // NOLINT(google-explicit-constructor)
        using traits = detail::fn_traits<std::remove_pointer_t<std::decay_t<F>>>;
        using A = typename traits::args;
        using R = typename traits::ret;
        constexpr bool with_args = detail::last_is_args<A>();
        constexpr size_t n = traits::count - (with_args ? 1 : 0);
        static_assert(detail::all_handles<A>(std::make_index_sequence<n>{}),
                      "an implementation takes py::handle values (then optionally const tc::Args&)");
        static_assert(std::is_void_v<R> || std::is_convertible_v<R, py::object>,
                      "an implementation returns a Python object or nothing");
        arity = n;
        raw = [fn = std::forward<F>(f)](PyObject* const* v, const Args& a) mutable -> py::object {
            return detail::invoke<R>(fn, v, a, std::integral_constant<bool, with_args>{},
                                     std::make_index_sequence<n>{});
        };
    }

    explicit operator bool() const { return static_cast<bool>(raw); }
};

namespace detail {
template <size_t>
using handle_at = py::handle;
template <class Seq>
struct Constant;
template <size_t... I>
struct Constant<std::index_sequence<I...>> {
    static py::object none(handle_at<I>...) { return py::none(); }
    static py::object yes(handle_at<I>...) { return py::bool_(true); }
    static py::object no(handle_at<I>...) { return py::bool_(false); }
};
}  // namespace detail

// Implementations that answer a constant whatever they are given, taking N
// values (self included): abstract bodies, kind tests, no-op hooks.
template <size_t N = 1>
inline constexpr auto answer_none = &detail::Constant<std::make_index_sequence<N>>::none;
template <size_t N = 1>
inline constexpr auto answer_true = &detail::Constant<std::make_index_sequence<N>>::yes;
template <size_t N = 1>
inline constexpr auto answer_false = &detail::Constant<std::make_index_sequence<N>>::no;

// The host's wording for a list of parameter names in call errors:
// 'a'  /  'a' and 'b'  /  'a', 'b', and 'c'.
std::string quote_list(const std::vector<std::string>& names);
// Raises TypeError with `msg`.
[[noreturn]] void type_error(const std::string& msg);

// A builtin function object. `qualname` is used in call errors
// ("OPResult.__init__() missing ..."), `name` is the function's __name__.
// Raises std::logic_error when `impl` does not take one value per parameter.
py::object make_function(const std::string& module, const std::string& qualname,
                         const std::string& name, std::vector<Param> params, Impl impl,
                         const std::string& doc = "", unsigned flags = NO_FLAGS);

// A module-level function added to `m`.
void def_function(py::module_& m, const char* name, std::vector<Param> params, Impl impl,
                  const char* doc = "", unsigned flags = NO_FLAGS);

// A plain Python function that forwards every call to `fn` and shows its
// name, qualified name, module and docstring, with `__wrapped__` set to `fn`.
// Builtin functions cannot carry attributes of their own (the abstract-method
// mark, annotations): the forwarder carries them instead. Call errors still
// come from `fn`, in its own words.
py::object forwarding_function(py::handle fn);

// Annotations by parameter name, and "return" for the result, as Python
// holds them for a `def`: a class, a typing form (typing.Union[str, Enum]) or
// a text for a name written in quotes.
using Annotations = std::vector<std::pair<std::string, py::object>>;

// Gives a function made by make_function the annotations `items`: its record
// keeps them (`fn.__self__.annotations`, which the type stubs show), and the
// result, a forwarding function, shows them as `__annotations__` (parameters in
// declaration order, then "return") and in inspect.signature. Raises
// std::logic_error for a name that is neither a parameter nor "return".
py::object annotate(py::handle fn, const Annotations& items);

// The annotations of a function made by make_function from its declared
// parameter types (see Type::annotation_object; `own` is the module being
// built), followed by "return" with `result` unless it is any type. Empty for
// any other object.
Annotations declared_annotations(py::handle fn, py::handle own, const Type& result = Type());

}  // namespace tc
