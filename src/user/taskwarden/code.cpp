// Steps whose content the user supplies as code or as a second source of
// data: custom functions (their source captured on the client), snippets
// (files in a "snippets" folder beside the user's code), SQL queries and
// joins. Code always travels as text, in a code block (Base64 of its UTF-8).
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Base64 keeps the text within ASCII: "df" becomes "ZGY=". `b64encode` returns bytes, and the last
// decode turns them into a string. `get_all_custom_code_to_review` of the worksheet undoes these
// steps in reverse, so the two have to change together.
py::object code_block(py::handle text) {
    py::object raw = text.attr("encode")("utf-8");
    return tc::module("base64").attr("b64encode")(raw).attr("decode")("ascii");
}

// Does the same as `build_and_run` of the other builders, but takes owning objects instead of
// handles, because values such as a fresh code block have no other owner while the step is being
// built.
void code_run_step(py::handle self, const char* kind, std::initializer_list<std::pair<const char*, py::object>> kv) {
    py::dict params;
    py::object keys = name("StepParam");
    for (const auto& entry : kv) params[tc::attr(keys, entry.first)] = entry.second;
    self.attr("run_step")(name("Step")(tc::attr(name("StepType"), kind), params));
}

// Leaves the reading of the source to `inspect.getsource`, which needs the source file or an
// equivalent to be available; a function typed into a plain interactive session may have none.
py::object get_custom_function_code(py::handle custom_function) {
    try {
        if (!PyCallable_Check(custom_function.ptr())) {
            // Raised inside the try block, so this error becomes the cause of the general one
            // raised below.
            tc::raise(PyExc_AttributeError, "Parameter passed as custom code is not a function (not callable)");
        }
        return tc::module("inspect").attr("getsource")(custom_function);
    } catch (py::error_already_set& e) {
        // Some exceptions, as `must_propagate` decides, go on unchanged and are not reported as a
        // failed capture.
        if (tc::must_propagate(e)) throw;
        tc::raise_from(PyExc_AttributeError, "Could not capture custom code", e);
    }
}

void run_custom_code(py::handle self, py::handle custom_function) {
    py::object text = self.attr("_get_custom_function_code")(custom_function);
    // With an empty source text no step is recorded and the call simply returns.
    if (!tc::truthy(text)) return;
    code_run_step(self, "RUN_CODE", {{"CODE_BLOCK", code_block(text)}});
}

// Turns the name into a relative path, so "clean" is looked for as clean.py in the snippets
// folder, then returns the description and the text as a pair. `run_snippet` relies on that order
// when it unpacks them.
py::object load_snippet(py::handle, py::handle snippet_name) {
    py::object os_path = tc::module("os").attr("path");
    py::object relative = os_path.attr("join")("snippets", py::str(snippet_name) + py::str(".py"));
    py::object found;
    try {
        found = tc::attr(name("Process"), "get_file_path_in_caller_stack")(relative);
        tc::host_assert(tc::truthy(os_path.attr("exists")(found)));
    } catch (py::error_already_set&) {
        // An empty object marks "not found", so an error during the search and a failed existence
        // check end in the same FileNotFoundError below.
        found = py::object();
    }
    if (!found) {
        tc::raise(PyExc_FileNotFoundError,
                  join_text({py::str("Could not locate snippet '"), py::reinterpret_borrow<py::object>(snippet_name),
                             py::str("'. Please make sure "), relative,
                             py::str(" exists in the same directory as where the snippet is run from.")}));
    }
    py::object text = tc::read_regular_text_file(found);
    py::object helper = tc::lookup("tarvenacore.recipebox", "SnippetHelper");
    // The file is read from the path that was found, but the description is built with the path
    // this helper returns, and that description supplies the SNIPPET_PATH of the step.
    py::object shared_path = helper.attr("get_snippet_sharing_friendly_path")(found);
    py::object meta = helper.attr("get_snippet_meta")(py::arg("snippet_path") = shared_path,
                                                      py::arg("code_block") = text);
    return py::make_tuple(meta, text);
}

// Sends the text of the snippet along with its path, so the step carries the code itself. It
// shares the RUN_CODE kind with `run_custom_code` and differs by its path and parameter entries.
void run_snippet(py::handle self, py::handle snippet_name, const tc::Args& extra) {
    auto [meta, text] = tc::unpack2(self.attr("_load_snippet")(snippet_name));
    py::dict params;
    // `varkw` can be null, so it is tested before the loop; SNIPPET_PARAMS is then sent as an
    // empty dictionary instead of being left out.
    if (extra.varkw) {
        for (auto item : py::reinterpret_borrow<py::dict>(extra.varkw)) params[item.first] = item.second;
    }
    code_run_step(self, "RUN_CODE", {{"SNIPPET_PATH", tc::attr(meta, "snippet_path")},
                                     {"CODE_BLOCK", code_block(text)},
                                     {"SNIPPET_PARAMS", params}});
}

// The query travels in the same CODE_BLOCK form as Python code; the RUN_SQL kind tells them apart.
void run_custom_sql(py::handle self, py::handle custom_sql, py::handle sql_table_name) {
    code_run_step(self, "RUN_SQL", {{"CODE_BLOCK", code_block(custom_sql)},
                                    {"TABLE_NAME", py::reinterpret_borrow<py::object>(sql_table_name)}});
}

// The connection is checked and converted before the step is built, so a bad one raises and no
// step is run. The parameters follow the order of the registration below, not that of the keys in
// the step, where the right sheetkit name comes first.
void join(py::handle self, py::handle conn_conf, py::handle left_key, py::handle right_key, py::handle right_name,
          py::handle technique, py::handle suffix, py::handle summary) {
    // Refuses any falsy value, so an empty dictionary or an empty string gets this message as None
    // does.
    if (!tc::truthy(conn_conf)) tc::raise(PyExc_ValueError, "Right conn_conf to join must be provided");
    py::object conf =
        tc::config_dict(conn_conf, name("JsonLoader"), tc::ConfigForms::TEXT, PyExc_ValueError,
                        "Wrong conn_conf. Please provide a dict, json string or path to a json file");
    py::object record = tc::attr(name("ConnConfFactory"), "create_or_get")(conf);
    // Turns the borrowed handles into owning objects, the form `code_run_step` takes.
    auto keep = [](py::handle h) { return py::reinterpret_borrow<py::object>(h); };
    code_run_step(self, "JOIN", {{"CONN_CONF", record},
                                 {"RIGHT_SHEETKIT_NAME", keep(right_name)},
                                 {"LEFT_KEY_COLUMN_NAME", keep(left_key)},
                                 {"RIGHT_KEY_COLUMN_NAME", keep(right_key)},
                                 {"JOIN_TECHNIQUE", keep(technique)},
                                 {"JOIN_SUFFIX_FOR_OVERLAP", keep(suffix)},
                                 {"JOIN_SUMMARY_COLUMN", keep(summary)}});
}

}  // namespace

void add_code_ops(tc::ClassBuilder& c) {
    c.method("run_custom_code", {"custom_function"}, run_custom_code,
             "Runs a function of yours on the worker as a step: its source is captured here and sent as text. "
             "The function takes the frame as a parameter named df and returns the new frame.");
    c.method("_load_snippet", {{"snippet_name", tc::Str}}, load_snippet,
             "Finds snippets/<name>.py (under the current folder, else beside the source of an outer caller), "
             "reads it and describes it: (SnippetMeta, text).");
    c.method("run_snippet", {{"snippet_name", tc::Str}}, run_snippet,
             "Runs the snippet snippets/<snippet_name>.py as a step; keyword arguments are its parameter values.",
             tc::VAR_KW);
    c.method("run_custom_sql", {{"custom_sql", tc::Str}, {"sql_table_name", tc::Str}}, run_custom_sql,
             "Runs an SQL query as a step; the query names the process's data `sql_table_name`.");
    // Static because it needs no instance, yet `run_custom_code` calls it through `self`, so a
    // subclass can replace it.
    c.staticmethod("_get_custom_function_code", {"custom_function"}, get_custom_function_code,
                   "The source text of a function; AttributeError \"Could not capture custom code\" otherwise.");
    c.method("join",
             {"conn_conf", {"left_key_col_name", tc::Str}, {"right_key_col_name", tc::Str},
              tc::opt("right_sheetkit_name"), {"join_technique", py::str("Left")},
              {"suffix_for_overlap", py::str("_right")}, {"summary_column", py::bool_(false)}},
             join,
             "Runs a step that joins the data of another connection (a dictionary, JSON text or the path of a "
             "JSON file) on the key columns.");
}

}  // namespace taskwarden
