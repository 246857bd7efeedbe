// Which steps only a worker can carry out, how an edited step list compares
// with the applied one, and snippet names used from several paths.
#include "tablecraft.hpp"

namespace tablecraft {
namespace {

// Decides whether steps need a worker, compares an edited step list with the applied one, and
// finds snippet names shared by different paths. A single step is judged by worker_only, a list by
// has_node_only, and analyze_node_sync_steps joins that answer with a comparison of the lists
// position by position. The duplicate search stands apart and shares only the step and parameter
// helpers.
bool starts_node(py::handle step) {
    return tc::truthy(tc::to_text(tc::attr(step, "step_type")).attr("startswith")("NODE_"));
}

// The kind is tested first, so the parameters are read only for RUN_CODE steps.
bool is_snippet_step(py::handle step) {
    return tc::attr(step, "step_type").equal(kind("RUN_CODE")) && has_param(params_of(step), "SNIPPET_PATH");
}

// The four rules, tried in order; true at the first that holds.
bool worker_only(py::handle step) {
    // This rule needs only the step's own attributes, while the later ones build a connection
    // configuration or inspect code.
    if (tc::truthy(tc::attr(step, "will_run_on_node")) || starts_node(step)) return true;
    py::object step_type = tc::attr(step, "step_type");
    if (step_type.equal(kind("JOIN"))) {
        py::object conn_conf_param = tc::attr(step, "get_conn_conf")();
        py::object conn_conf =
            tc::attr(tc::lookup("tarvenacore.api_base", "ConnConfFactory"), "create_or_get")(conn_conf_param);
        int r = PyObject_IsInstance(conn_conf.ptr(), tc::lookup("tarvenacore.api_base", "InMemoryConnConf").ptr());
        // A failed instance check returns -1 with a Python error set; it has to be thrown here, or
        // the step would pass as an in-memory join with the error still pending.
        if (r < 0) throw py::error_already_set();
        if (r == 0) return true;
    }
    if (step_type.equal(kind("RUN_CODE"))) {
        py::object params = params_of(step);
        if (!has_param(params, "SNIPPET_PATH")) {
            // Code held in the step itself is judged by its last function.
            py::object code_block = tc::attr(runner_class(), "get_custom_code_block")(step);
            py::object meta = tc::lookup("tarvenacore.util", "CodeMetaUtil");
            py::object last_function_name = meta.attr("get_last_function_name")(code_block);
            if (tc::truthy(meta.attr("is_worker_required")(code_block, last_function_name))) return true;
        } else {
            py::object snippet_path = get_param(params, "SNIPPET_PATH");
            py::object code_b64 = get_param(params, "CODE_BLOCK");
            // CODE_BLOCK holds base64 of UTF-8 text, and the helper is given the decoded source.
            // Only SNIPPET_PATH was tested for, so a missing CODE_BLOCK raises a KeyError.
            py::object code = tc::module("base64").attr("b64decode")(code_b64).attr("decode")("utf-8");
            py::object helper = tc::lookup("tarvenacore.recipebox", "SnippetHelper");
            py::object snippet_meta =
                helper.attr("get_snippet_meta")(py::arg("snippet_path") = snippet_path, py::arg("code_block") = code);
            if (tc::truthy(tc::attr(snippet_meta, "worker_required"))) return true;
        }
    }
    return false;
}

// Stops at the first match, so later steps are not examined; an empty list gives false.
bool has_node_only(py::handle step_list) {
    for (py::handle step : step_list) {
        if (worker_only(step)) return true;
    }
    return false;
}

py::object has_node_only_step(py::handle step_list) { return py::bool_(has_node_only(step_list)); }

bool same_step(py::handle a, py::handle b) {
    return tc::attr(a, "step_type").equal(tc::attr(b, "step_type")) &&
           tc::attr(a, "step_params").equal(tc::attr(b, "step_params")) &&
           tc::attr(a, "run_on_node").equal(tc::attr(b, "run_on_node"));
}

// With A, B applied, the edited list A, B, C needs no rerun and only C is looked at, while A, X, C
// differs at index 1 and reruns from the beginning.
py::object analyze_node_sync_steps(py::handle current, py::handle edited) {
    py::object has_any = tc::attr(runner_class(), "has_node_only_step")(edited);
    size_t applied = py::len(current);
    size_t count = py::len(edited);
    // A shorter list has lost a step. Settling that first also keeps the loop below from indexing
    // past the end of the edited list.
    bool rerun = count < applied;
    for (size_t i = 0; !rerun && i < applied; ++i) {
        rerun = !same_step(current[py::int_(i)], edited[py::int_(i)]);
    }
    bool to_run = false;
    if (rerun) {
        // A rerun carries out the whole edited list, so the answer for the whole list applies.
        to_run = tc::truthy(has_any);
    } else {
        // The first `applied` steps are unchanged here, so only the added ones count: with 2
        // applied and 4 edited, indexes 2 and 3.
        for (size_t i = applied; i < count; ++i) {
            if (starts_node(edited[py::int_(i)])) to_run = true;
        }
    }
    return py::make_tuple(has_any, py::bool_(to_run), py::bool_(rerun));
}

// For a/clean.py and b/clean.py the second step meets the first path and reports "clean";
// a/clean.py used twice reports nothing. Names come in the order their first clash is found.
py::object get_duplicate_snippets(py::handle steps_list) {
    py::object path_cls = tc::module("pathlib").attr("Path");
    py::list snippet_path_list;
    py::list duplicate_snippet_list;
    for (py::handle step : steps_list) {
        if (!is_snippet_step(step)) continue;
        py::object snippet_path = get_param(params_of(step), "SNIPPET_PATH");
        py::object snippet_name = path_cls(snippet_path).attr("stem");
        // Each path is kept once and added before the scan, so a path also meets itself below; the
        // test for unequal paths discards that match.
        if (!snippet_path_list.contains(snippet_path)) snippet_path_list.append(snippet_path);
        for (py::handle existing : snippet_path_list) {
            py::object existing_name = path_cls(existing).attr("stem");
            if (snippet_name.equal(existing_name) && !snippet_path.equal(existing) &&
                !duplicate_snippet_list.contains(snippet_name)) {
                duplicate_snippet_list.append(snippet_name);
            }
        }
    }
    return duplicate_snippet_list;
}

}  // namespace

void add_worker_analysis(tc::ClassBuilder& c) {
    // analyze_node_sync_steps looks this method up on the class by name, so a rename must be made
    // there too.
    c.staticmethod("has_node_only_step", {{"step_list", tc::List}}, has_node_only_step,
                   "Whether at least one step of the list can only run on a worker.");
    c.staticmethod("get_duplicate_snippets", {{"steps_list", tc::List}}, get_duplicate_snippets,
                   "Snippet names that the steps use from two or more different paths, each once.");
    c.staticmethod("analyze_node_sync_steps", {{"current_steps_list", tc::List}, {"new_steps_list", tc::List}},
                   analyze_node_sync_steps,
                   "(has_any_node_only_step, has_node_only_step_to_run, rerun_from_beginning) for an edited "
                   "step list against the applied one.");
}

}  // namespace tablecraft
