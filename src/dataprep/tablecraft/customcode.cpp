// Custom code step: the user's code (whose last function takes `df`) or a
// snippet (whose primary function takes the frame and its parameters) is
// wrapped as a function of one frame, run, and its result made a data frame.
//
// Running the code is the step's job, so it is not restricted; it runs with a
// copy of the module's globals, so nothing it binds or deletes reaches the
// step runner's own namespace.
#include "formula.hpp"

#include <algorithm>
#include <unordered_set>

namespace tablecraft {
namespace {

py::object builtins_mod() { return py::module_::import("builtins"); }

// Python errors that derive only from BaseException, such as KeyboardInterrupt and SystemExit,
// fail the second test. The callers rethrow whatever is not ordinary, so only plain exceptions
// become printed messages.
bool is_ordinary(py::error_already_set& e) { return !tc::must_propagate(e) && e.matches(PyExc_Exception); }

py::str error_text(py::error_already_set& e) { return tc::to_text(e.value()); }

void print_err(py::handle text) { tc::print_stderr(py::make_tuple(text)); }

bool all_space(py::handle line) {
    // str.strip() with no argument removes exactly the interpreter's white space.
    return py::len(tc::attr(line, "strip")()) == 0;
}

// The first line that is not blank sets the indent, and each line from there on loses one
// occurrence of it, so deeper nesting survives: "    if a:\n        b" becomes "if a:\nb" with
// four spaces left before b. Blank lines ahead of that line are copied as they are, because the
// indent is still empty then.
py::object remove_indents(py::handle code) {
    py::str text = tc::to_text(code);
    py::str indent("");
    py::str new_code("");
    bool found_first_statement = false;
    for (py::handle line : tc::attr(text, "splitlines")()) {
        py::str piece = py::reinterpret_borrow<py::str>(line);
        if (!found_first_statement && !all_space(piece)) {
            // The line is not blank here, so it has a character 0 to read. A first statement at
            // column 0 ends the scan with an empty indent, and what was collected so far is
            // dropped.
            if (!tc::truthy(get_item(piece, py::int_(0)).attr("isspace")())) break;
            py::object stripped = tc::attr(piece, "lstrip")();
            // The indent is the prefix that lstrip() removes, tabs included: "    x = 1" has 9
            // characters and 5 once stripped, so the slice is 0 to 4.
            indent = py::reinterpret_steal<py::str>(
                get_item(piece, builtins_mod().attr("slice")(py::int_(0), py::len(piece) - py::len(stripped)))
                    .release());
            found_first_statement = true;
        }
        if (py::len(indent) > 0) piece = py::reinterpret_steal<py::str>(tc::attr(piece, "replace")(indent, "", 1).release());
        // splitlines() drops the line ends, so each line gets "\n" back. Rebuilt code therefore
        // ends in a newline even where the input did not.
        new_code = py::reinterpret_steal<py::str>((new_code + piece + py::str("\n")).release());
    }
    // Code without an indent is handed back as the very object received, with its own line ends,
    // not as the rebuilt text.
    if (py::len(indent) == 0) return py::reinterpret_borrow<py::object>(code);
    return new_code;
}

// The Base64 text is decoded to bytes, then read as UTF-8, so invalid bytes raise instead of being
// replaced. The dedenting goes through the runner class by name, as the other calls between these
// steps do.
py::object get_custom_code_block(py::handle step) {
    tc::host_assert(tc::attr(step, "step_type").equal(kind("RUN_CODE")));
    py::object value = tc::to_text(get_param(params_of(step), "CODE_BLOCK"));
    py::object decoded = tc::module("base64").attr("b64decode")(value).attr("decode")("utf-8");
    return tc::attr(runner_class(), "remove_indents")(decoded);
}

py::str text_of(const std::string& s) { return tc::make_text(s); }

// Runs the program with a copy of the module's globals and returns what the
// registered wrapper returns for `df`, made a data frame.
py::object exec_code(py::handle df, py::handle code_block, py::handle primary_function_name) {
    py::object runner = runner_class();
    // The registering line added below starts at column 0, so the code above it has to start there
    // too, or the program would not parse as intended.
    py::str code = tc::to_text(tc::attr(runner, "remove_indents")(code_block));
    py::list registry;
    // exec() returns nothing, so the program itself hands its function out: its last line appends
    // the function to a list this method still holds.
    py::str program = py::reinterpret_steal<py::str>(
        (code + py::str("\n\n__func_registry.append(") + tc::to_text(primary_function_name) + py::str(")")).release());

    // The copy is shallow: names can be bound or deleted freely, but the objects behind them are
    // the module's own. PyDict_Copy gives a new reference, which the py::dict takes over, or null
    // with the Python error set.
    PyObject* copied = PyDict_Copy(tc::module("tarvenacore.tablecraft").attr("__dict__").ptr());
    if (!copied) throw py::error_already_set();
    py::dict globals = py::reinterpret_steal<py::dict>(copied);
    // With locals apart from globals, a top-level def lands in locals, where the bodies of other
    // functions do not look. run_code avoids this by nesting the user's code in one wrapper
    // function, whose helpers and imports see each other as enclosing names.
    py::dict locals;
    locals["__func_registry"] = registry;

    // Chained assignment in the user's code neither warns nor raises while it
    // runs; the caller's setting is restored afterwards.
    py::object pd = tc::module("pandas");
    py::object previous = pd.attr("get_option")("mode.chained_assignment");
    pd.attr("set_option")("mode.chained_assignment", py::none());
    py::object result;
    try {
        builtins_mod().attr("exec")(program, globals, locals);
        // The program's last line should leave exactly one entry. Code that rebinds the registry's
        // name leaves this list empty, and code that appends to it leaves more than one.
        if (py::len(registry) != 1) {
            tc::raise(PyExc_SystemError, py::str("Could not register function ") + tc::to_text(primary_function_name) +
                                             py::str("(). Please try again"));
        }
        // For a wrapper built by run_code, exec() only defined it; the user's statements run in
        // this call, so it has to stay inside the try, with the option still changed.
        result = registry[py::int_(0)](df);
    } catch (abi::__forced_unwind&) {
        // glibc unwinds a thread that is exiting or cancelled with this exception, and it must be
        // rethrown. No Python call is made on this path, as the thread may not be able to run the
        // interpreter any more.
        throw;
    } catch (...) {
        pd.attr("set_option")("mode.chained_assignment", previous);
        throw;
    }
    pd.attr("set_option")("mode.chained_assignment", previous);

    bool converted_from_series = false;
    try {
        // The kind is told from the lowercased text of the result's type, so a frame of another
        // library passes as a frame without that library being imported. Frames are tested first.
        py::object type_text = tc::to_text(py::type::handle_of(result)).attr("lower")();
        if (tc::truthy(type_text.attr("__contains__")("dataframe"))) {
            // already a frame
        } else if (tc::truthy(type_text.attr("__contains__")("sequence")) ||
                   tc::truthy(type_text.attr("__contains__")("series"))) {
            py::dict columns;
            columns["result"] = result;
            result = pd.attr("DataFrame")(columns);
            converted_from_series = true;
        } else {
            py::dict columns;
            // pandas refuses a dict of bare scalars without an index, so the value goes into a
            // list of one: 42 gives a single row, and the list [1, 2, 3] gives a single row whose
            // cell holds the whole list.
            py::list one;
            one.append(result);
            columns["result"] = one;
            result = pd.attr("DataFrame")(columns);
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        // An ordinary failure is only reported. The result stays as the code returned it and goes
        // on to the index step, so callers may receive something that is not a frame.
        print_err(py::str("The result is not a dataframe and could not turn it into one ") + error_text(e));
    }
    try {
        py::object index = tc::attr(result, "index");
        // The levels of a MultiIndex, as a groupby on two keys leaves, carry data and become
        // columns.
        if (py::isinstance(index, pd.attr("MultiIndex"))) {
            result = tc::attr(result, "reset_index")();
        } else {
            // A converted series keeps its old index as a column, since its labels may be the
            // group keys; for other results drop is true and the index is discarded.
            result = tc::attr(result, "reset_index")(py::arg("drop") = !converted_from_series);
        }
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        print_err(py::str("Could not reset index. ") + error_text(e));
    }
    return result;
}

// The names of the parameters that the snippet's primary function gives a
// default of any kind in its header (a constant, -1, a list, a call...).
std::unordered_set<std::string> header_defaults(py::handle code, py::handle function_name) {
    std::unordered_set<std::string> out;
    py::object tree;
    try {
        tree = tc::parse_python(code);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_SyntaxError)) throw;
        // Code that does not parse yields no defaults, so run_code then leaves the snippet's
        // parameter list as it is.
        return out;
    }
    for (py::handle node : tc::attr(tree, "body")) {
        std::string_view kind = Py_TYPE(node.ptr())->tp_name;
        if ((kind != "FunctionDef" && kind != "AsyncFunctionDef") || !tc::attr(node, "name").equal(function_name)) {
            continue;
        }
        out.clear();  // the last definition of the name is the one called
        py::object args = tc::attr(node, "args");
        // Python keeps one list of defaults for positional-only and ordinary parameters together,
        // so the two are joined before counting.
        py::list positional = tc::attr(args, "posonlyargs") + tc::attr(args, "args");
        const size_t n = py::len(positional), ndefaults = py::len(tc::attr(args, "defaults"));
        // Defaults belong to the last parameters: for def f(df, a, b=1, c=2), n is 4 and ndefaults
        // is 2, so i runs over 2 and 3 and picks b and c. The min keeps the unsigned subtraction
        // from wrapping.
        for (size_t i = n - std::min(n, ndefaults); i < n; ++i) {
            out.insert(std::string(tc::utf8(tc::attr(positional[i], "arg"))));
        }
        py::list kwonly = tc::attr(args, "kwonlyargs");
        py::list kw_defaults = tc::attr(args, "kw_defaults");
        for (size_t i = 0; i < py::len(kwonly); ++i) {
            // kw_defaults has one entry per keyword-only parameter, None where there is no
            // default. A default written as None is a Constant node, so it still counts.
            if (!kw_defaults[i].is_none()) out.insert(std::string(tc::utf8(tc::attr(kwonly[i], "arg"))));
        }
    }
    return out;
}

py::object run_code(py::handle df, py::handle step) {
    py::object params = params_of(step);
    bool is_snippet = has_param(params, "SNIPPET_PATH");
    py::object runner = runner_class();
    py::str code = tc::to_text(tc::attr(runner, "get_custom_code_block")(step));
    py::str name;
    py::str call_code_block;
    if (is_snippet) {
        py::object helper = tc::lookup("tarvenacore.recipebox", "SnippetHelper");
        py::object snippet_meta = helper.attr("get_snippet_meta")(
            py::arg("snippet_path") = get_param(params, "SNIPPET_PATH"), py::arg("code_block") = code);
        name = tc::to_text(tc::attr(snippet_meta, "primary_function_name"));
        py::object snippet_params = get_param(params, "SNIPPET_PARAMS");
        // A parameter the step leaves out whose header gives it a default is
        // left out of the call too, so that default applies.
        std::unordered_set<std::string> defaulted = header_defaults(code, name);
        if (!defaulted.empty()) {
            py::list kept;
            for (py::handle p : tc::attr(snippet_meta, "params")) {
                py::object pname = tc::attr(p, "name");
                const bool given = tc::truthy(snippet_params.attr("__contains__")(pname));
                if (given || !PyUnicode_Check(pname.ptr()) || !defaulted.count(std::string(tc::utf8(pname)))) {
                    kept.append(p);
                }
            }
            // The list is replaced on a shallow copy, so the object the helper returned keeps its
            // full parameter list.
            snippet_meta = tc::lookup("copy", "copy")(snippet_meta);
            snippet_meta.attr("params") = kept;
        }
        // The assigner writes each value as an escaped literal of the
        // interpreter, so a text parameter reaches the function exactly.
        py::str params_assigner = tc::to_text(
            helper.attr("get_snippet_params_assigner")(snippet_params, snippet_meta, 4, false, true));
        call_code_block = text_of("__wrap_df = " + std::string(tc::utf8(name)) + "(\n    __wrap_df,\n" +
                                  std::string(tc::utf8(params_assigner)) + ")");
    } else {
        py::object last_function = tc::attr(tc::lookup("tarvenacore.util", "CodeMetaUtil"), "get_last_function")(code);
        name = tc::to_text(tc::attr(last_function, "name"));
        py::object args = tc::attr(tc::attr(last_function, "args"), "args");
        // Only ordinary parameters are counted: def f(df, *, k=1) counts 1 and passes, while def
        // f(df, n=5) counts 2 and is refused.
        size_t func_arg_count = py::len(args);
        if (func_arg_count != 1) {
            tc::raise(PyExc_AttributeError, py::str("The last function in your code ") + name +
                                                py::str("() must take only one parameter named df. It takes ") +
                                                py::str(std::to_string(func_arg_count)) +
                                                py::str(" parameters. E.g. def my_operation(df): ..."));
        }
        py::str func_arg_name = tc::to_text(tc::attr(args[py::int_(0)], "arg"));
        if (!tc::text_equal(func_arg_name, py::str("df"))) {
            tc::raise(PyExc_AttributeError, py::str("The last function in your code ") + name +
                                                py::str("() must take a param named df. Current param name is ") +
                                                func_arg_name + py::str(". E.g. def my_operation(df): ..."));
        }
        call_code_block = text_of("__wrap_df = " + std::string(tc::utf8(name)) + "(__wrap_df)\n");
    }
    py::str body = py::reinterpret_steal<py::str>((code + py::str("\n\n") + call_code_block).release());
    // For a function f the wrapper is def __wrap_f(__wrap_df), holding the user's code, then
    // __wrap_df = f(__wrap_df), then the return. The call rebinds the parameter, so the return
    // gives the function's result.
    std::string wrapped = "def __wrap_" + std::string(tc::utf8(name)) + "(__wrap_df):\n";
    for (py::handle piece : body.attr("split")("\n")) wrapped.append("    ").append(tc::utf8(piece)).append("\n");
    wrapped.append("\n    return __wrap_df\n\n");
    py::str wrapper_name = text_of("__wrap_" + std::string(tc::utf8(name)));
    return tc::attr(runner, "_exec_code")(df, text_of(wrapped), wrapper_name);
}

// Something that is not callable gives the empty text silently. A callable whose source cannot be
// found, such as a built-in, gives it too, after a printed notice.
py::object get_custom_function_code(py::handle custom_function) {
    py::str code("");
    if (!PyCallable_Check(custom_function.ptr())) return code;
    try {
        code = tc::to_text(tc::module("inspect").attr("getsource")(custom_function));
    } catch (py::error_already_set& e) {
        if (!is_ordinary(e)) throw;
        tc::print_stdout(py::make_tuple(
            py::str("Could not capture code, and therefore cannot create a step. Code execution completed as usual. ") +
            error_text(e)));
    }
    return code;
}

}  // namespace

// run_code and get_custom_code_block look up their helpers on the class by these names, so a
// rename here has to be made there as well.
void add_custom_code_step(tc::ClassBuilder& c) {
    c.staticmethod("_step_run_code", {"df", "step"}, run_code,
                   "Runs the step's custom code or snippet on the frame and returns its result as a data frame.");
    c.staticmethod("get_custom_code_block", {"step"}, get_custom_code_block,
                   "The custom code of a RUN_CODE step, decoded from Base64 and without the first statement's "
                   "indentation.");
    c.staticmethod("remove_indents", {{"code", tc::Str}}, remove_indents,
                   "The code with the first statement's indentation removed from every line (unchanged when "
                   "the first statement is not indented).");
    c.staticmethod("_exec_code", {"df", {"code_block", tc::Str}, {"primary_function_name", tc::Str}}, exec_code,
                   "Runs the program, calls its registered function with the frame and returns the result made "
                   "a data frame.");
    c.staticmethod("_get_custom_function_code", {"custom_function"}, get_custom_function_code,
                   "The source text of a function, or the empty text.");
}

}  // namespace tablecraft
