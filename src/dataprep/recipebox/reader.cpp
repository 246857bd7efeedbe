// Reading one snippet text into its SnippetMeta. The text is parsed with the
// host's syntax-tree parser and never executed. Problems of the text itself
// (it does not parse, defines no function, lacks its primary function) are
// recorded in the returned record; a primary function that breaks the df rule
// raises.
#include "recipebox.hpp"

namespace recipebox {
namespace {

py::str as_text(py::handle v) { return tc::to_text(v); }

// Functions are tried in source order, so of two with the same name the first is taken. None, not
// an exception, reports that there is no match.
py::object first_named(py::handle functions, py::handle name) {
    for (py::handle f : functions) {
        if (tc::attr(f, "name").equal(name)) return py::reinterpret_borrow<py::object>(f);
    }
    return py::none();
}

// Whether a top-level class is an enumeration of the snippet: exactly two
// bases, plain names, "str" then "Enum".
bool is_enum_class(py::handle cls_def) {
    py::list bases = tc::attr(cls_def, "bases");
    if (slen(bases) != 2) return false;
    py::object first = bases[0];
    py::object second = bases[1];
    // A base written with a dot, such as enum.Enum, is an Attribute node without an id, so a class
    // declared that way is not collected.
    if (!has_attr(first, "id") || !has_attr(second, "id")) return false;
    return tc::attr(first, "id").equal(py::str("str")) && tc::attr(second, "id").equal(py::str("Enum"));
}

// The value a default expression of the function header stands for: a
// constant's value, or the value of a member of one of the snippet's
// enumerations written as Class.MEMBER; None for anything else.
py::object default_of(py::handle cls, py::handle expr, py::handle enum_classes) {
    // Literals such as 5, "a" or True are Constant nodes and already carry the Python value. A
    // call or a list display is neither Constant nor Attribute and gives None.
    if (is_node(expr, "Constant")) return tc::attr(expr, "value");
    if (!is_node(expr, "Attribute")) return py::none();
    py::object front = tc::attr(expr, "value");
    // In Color.RED the front part is the name node Color, with an id. In a.Color.RED the front
    // part is itself an attribute without an id, so that default gives None.
    if (!has_attr(front, "id")) return py::none();
    py::object enum_name = tc::attr(front, "id");
    py::object member = tc::attr(expr, "attr");
    if (!PyUnicode_Check(enum_name.ptr()) || slen(enum_name) == 0) return py::none();
    // The search goes through the class, which returns either None or a sequence of entries with
    // "key" and "value". The member name is compared with the key, and the matching entry's value
    // becomes the default.
    py::object choices = cls.attr("find_enum_values")(py::arg("enum_classes") = enum_classes,
                                                      py::arg("param_type") = enum_name);
    if (choices.is_none()) return py::none();
    for (py::handle choice : choices) {
        if (as_text(choice[py::str("key")]).equal(member)) return choice[py::str("value")];
    }
    return py::none();
}

}  // namespace

py::object get_snippet_meta(py::handle cls, py::handle snippet_path, py::handle code_block,
                            py::handle system_snippet, py::handle category) {
    py::object meta_cls = module_class("SnippetMeta");
    // This first record serves two purposes: it supplies the primary function's name, and it
    // carries the error text if the snippet cannot be read. On success it is dropped and a second,
    // complete record is returned.
    py::object record = meta_cls(py::arg("snippet_path") = snippet_path, py::arg("system_snippet") = system_snippet,
                                 py::arg("category") = category, py::arg("short_desc") = py::str(""),
                                 py::arg("long_desc") = py::str(""), py::arg("params") = py::list());
    py::object tree;
    try {
        tree = tc::parse_python(code_block);
    } catch (py::error_already_set& e) {
        // Errors that must_propagate selects go on to the caller. Any other Python error from
        // parsing ends as a record with has_errors set.
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(tc::attr(cls, "logger"), "error", py::str("Could not parse snippet code for ") + as_text(snippet_path),
                true);
        py::object err = e.value();
        py::object message = as_text(err);
        py::object kind = tc::attr(py::type::handle_of(err), "__name__");
        // The short text joins the error's class and message, as in "ERROR: SyntaxError: "
        // followed by the message. The long text repeats the message and adds the traceback.
        record.attr("short_desc") = py::str("ERROR: ") + kind + py::str(": ") + message;
        // format_exc reports the exception that Python is currently handling, so this call must
        // stay inside the scope opened above.
        record.attr("long_desc") = message + py::str("\n") + tc::lookup("traceback", "format_exc")();
        record.attr("has_errors") = py::bool_(true);
        return record;
    }
    py::list functions;
    py::list enum_classes;
    // Only statements at the top level of the text are looked at. Methods, nested functions and
    // functions inside an if block are not found, and neither is an async def, which is a
    // different node kind.
    for (py::handle stmt : tc::attr(tree, "body")) {
        if (is_node(stmt, "FunctionDef")) {
            functions.append(stmt);
        } else if (is_node(stmt, "ClassDef") && is_enum_class(stmt)) {
            enum_classes.append(stmt);
        }
    }
    if (slen(functions) == 0) {
        record.attr("short_desc") = py::str("ERROR: No functions found in snippet file");
        record.attr("has_errors") = py::bool_(true);
        return record;
    }
    py::object primary = tc::attr(record, "primary_function_name");
    // Checking here turns a missing primary function into an error record. Without it the
    // assertion in parse_func would reach the caller as an exception.
    if (first_named(functions, primary).is_none()) {
        record.attr("short_desc") =
            py::str("ERROR: ") + primary + py::str("() could not be located in snippet file.");
        record.attr("has_errors") = py::bool_(true);
        return record;
    }
    // The call goes through the class attribute, so a replaced _parse_func takes effect. It stands
    // outside the try block above, so its exceptions reach the caller.
    py::tuple parsed = cls.attr("_parse_func")(py::arg("primary_function_name") = primary,
                                               py::arg("functions") = functions,
                                               py::arg("enum_classes") = enum_classes);
    py::object code_meta = tc::lookup("tarvenacore.util", "CodeMetaUtil");
    py::object worker_required = code_meta.attr("is_worker_required_parsed")(tree, primary);
    py::object engines = code_meta.attr("get_supported_engines_parsed")(tree, primary);
    // None and a list are the only accepted answers. Anything else, even a tuple, raises instead
    // of being recorded in the snippet's record.
    if (!engines.is_none() && !PyList_Check(engines.ptr())) {
        tc::raise(PyExc_TypeError, "supported engines must be a list or None, got " +
                                       std::string(tc::utf8(tc::attr(py::type::handle_of(engines), "__name__"))));
    }
    return meta_cls(py::arg("snippet_path") = snippet_path, py::arg("system_snippet") = system_snippet,
                    py::arg("category") = category, py::arg("short_desc") = parsed[1],
                    py::arg("long_desc") = parsed[2], py::arg("params") = parsed[0],
                    py::arg("worker_required") = worker_required, py::arg("supported_engines") = engines);
}

py::object parse_func(py::handle cls, py::handle primary_function_name, py::handle functions,
                      py::handle enum_classes) {
    // The function is searched for again because this method can be called on its own, without the
    // check made in get_snippet_meta.
    py::object func = first_named(functions, primary_function_name);
    if (func.is_none()) {
        tc::raise_object(py::handle(PyExc_AssertionError)(py::str("Could not locate ") +
                                                          py::reinterpret_borrow<py::object>(primary_function_name) +
                                                          py::str("()")));
    }
    // get_docstring returns None for a function without a docstring, so parse_docstring must be
    // able to take None.
    py::object doc = tc::lookup("ast", "get_docstring")(func);
    py::object docs_dict = module_class("DocStringParser").attr("parse_docstring")(doc);
    py::object arguments = tc::attr(func, "args");
    // This list holds the ordinary parameters. Keyword-only ones, *args and **kwargs are kept in
    // other fields of the node and do not become snippet parameters.
    py::list args = tc::attr(arguments, "args");
    py::list defaults = tc::attr(arguments, "defaults");
    const Py_ssize_t arg_count = slen(args);
    const Py_ssize_t defaults_count = slen(defaults);
    py::list default_values;
    // Python stores defaults only for the last parameters, so the front is filled with None to
    // make both lists line up. For (df, a, b=1, c=2) there are 4 parameters and 2 defaults, which
    // gives [None, None, 1, 2].
    if (defaults_count > 0) {
        for (Py_ssize_t i = 0; i < arg_count - defaults_count; ++i) default_values.append(py::none());
        for (py::handle expr : defaults) default_values.append(default_of(cls, expr, enum_classes));
    }
    py::object name = tc::attr(func, "name");
    if (arg_count == 0) {
        tc::raise_object(py::handle(PyExc_AttributeError)(
            py::str("Primary function ") + name + py::str("() must take at lease one parameter, df. E.g. def ") + name +
            py::str("(df, ..):")));
    }
    py::list params;
    for (Py_ssize_t i = 0; i < arg_count; ++i) {
        py::object arg = args[i];
        // df is checked by name and then left out of the result, as it is not a value the user
        // supplies. The loop still counts it, which keeps index i valid for default_values.
        if (i == 0) {
            if (!tc::attr(arg, "arg").equal(py::str("df"))) {
                tc::raise_object(py::handle(PyExc_AttributeError)(
                    py::str("The first parameter of the primary function ") + name + py::str("() must be df. E.g. def ") +
                    name + py::str("(df, ..):")));
            }
            continue;
        }
        // The list is empty when the function has no defaults at all, so it must not be indexed
        // then. A parameter without a default and one whose default is None both arrive as None.
        py::object def = slen(default_values) > 0 ? py::object(default_values[i]) : py::object(py::none());
        params.append(cls.attr("_parse_arg")(py::arg("arg") = arg, py::arg("default_value") = def,
                                             py::arg("docs_dict") = docs_dict,
                                             py::arg("enum_classes") = enum_classes));
    }
    // get_snippet_meta reads this tuple by position: parameters, short description, long
    // description.
    return py::make_tuple(params, docs_dict[py::str("short_description")], docs_dict[py::str("long_description")]);
}

}  // namespace recipebox
