// Process: the handle's fields, construction, scoped use and release, the
// properties that identify its process, and its two text forms (a CSV row and
// a labelled view). The class is put together here from the operation groups
// of the other files.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Identifies a process by walking from the handle to its worksheet manager in sheetdesk on each
// read: the manager's client gives the process numbers, its node the worker name and its sheetkit
// the connection. A None link on the way yields -1, None or empty text instead of an error. The
// text forms build on this: csv_row joins five of these attributes, and labelled_view splits that
// row again and pairs it with this header. Scoped exit and release both end in the handle's kill
// method.
constexpr const char* kCsvHeader = "proc_id,os_pid,alive,conn_info,worker_name";

// A new handle is not alive, so a kill before any load only logs that the process is already dead
// and asks nothing of the worker.
void handle_init(py::handle self, py::handle node, py::handle worker) {
    self.attr("worker") = worker;
    self.attr("sheetdesk") = manager_cls()(py::arg("node") = node);
    self.attr("async_op_issue_list") = py::list();
    self.attr("alive") = py::bool_(false);
    self.attr("_heart_beat_failure_count") = py::int_(0);
    // Python mangles a private __create_model_response to this name only in compiled class bodies,
    // so it is spelled out here with the class name Process.
    self.attr("_Process__create_model_response") = py::none();
}

py::object handle_enter(py::handle self) { return py::reinterpret_borrow<py::object>(self); }

// kill runs with its default kill_async of False. The three exception arguments are ignored, and
// returning nothing gives Python None, which lets an error from the scope continue. The later
// __del__ finds alive already False.
void handle_exit(py::handle self, py::handle, py::handle, py::handle) { self.attr("kill")(); }

void handle_del(py::handle self) {
    // A handle released while the interpreter finalizes does nothing: its
    // modules, logging and the channel to the worker are going or gone (the
    // exit hook has stopped every heartbeat by then, and the kill would need
    // them all).
    if (tc::interpreter_finalizing()) return;
    // This also covers a handle whose construction failed before alive was set: Python still calls
    // __del__, and kill then fails on reading the absent field.
    try {
        self.attr("kill")();
    } catch (py::error_already_set&) {
        // A release never raises: whatever the kill met stays here.
    }
}

py::object csv_header(py::handle) { return py::str(kCsvHeader); }

// A client whose process_id is 0 counts as having no process, just like no client at all. The -1
// is more than display: drop_from_worker tests for it to choose between removal by id and removal
// by identity.
py::object proc_id(py::handle self) {
    py::object client = current_client(self);
    if (client.is_none()) return py::int_(-1);
    py::object pid = tc::attr(client, "process_id");
    if (pid.equal(py::int_(0))) return py::int_(-1);
    return pid;
}

// Unlike proc_id, the client's value is returned unchanged, so it can be None while proc_id
// already holds a number.
py::object os_pid(py::handle self) {
    py::object client = current_client(self);
    if (client.is_none()) return py::int_(-1);
    return tc::attr(client, "os_pid");
}

py::object conn_conf(py::handle self) {
    py::object mgr = tc::attr(self, "sheetdesk");
    if (mgr.is_none()) return py::none();
    py::object sheet = tc::attr(mgr, "sheetkit");
    if (sheet.is_none()) return py::none();
    return tc::attr(sheet, "load_step_conn_conf");
}

// Reads the conn_conf property rather than walking the manager again, so the None cases are
// decided in one place.
py::object conn_info(py::handle self) {
    py::object conf = tc::attr(self, "conn_conf");
    if (conf.is_none()) return py::str("");
    return tc::attr(conf, "friendly_long_desc");
}

py::object worker_name(py::handle self) {
    py::object mgr = tc::attr(self, "sheetdesk");
    if (mgr.is_none()) return py::str("");
    py::object node = tc::attr(mgr, "node");
    if (node.is_none()) return py::str("");
    return tc::attr(node, "name");
}

py::object csv_row(py::handle self) {
    py::list items;
    // The order must match kCsvHeader, because labelled_view pairs names and values by position
    // only. A new field has to be added in both places.
    for (const char* field : {"proc_id", "os_pid", "alive", "conn_info", "worker_name"}) {
        items.append(tc::to_text(tc::attr(self, field)));
    }
    // Values are joined without quoting, so a comma inside a description or a worker name looks
    // like a separator to whoever splits the row.
    return py::str(",").attr("join")(items);
}

py::object labelled_view(py::handle self) {
    py::list header = tc::attr(self, "get_csv_header")().attr("split")(",");
    py::object row_text = tc::to_text(self);
    py::list row = row_text.attr("split")(",");
    // A connection described as "orders, 2 files" splits in two and makes six items against five
    // names. Pairing would then put values under wrong names, so the plain row is returned
    // instead.
    if (py::len(header) != py::len(row)) {
        tc::log(logger(self), "warning",
                "The header items do not match the row items; returning a simpler representation");
        return row_text;
    }
    py::list lines;
    for (size_t i = 0; i < py::len(header); ++i) {
        // For the row "7,4120,True,orders,w1" the first line becomes "proc_id: 7" and the last
        // "worker_name: w1".
        lines.append(join_text({header[i], py::str(": "), row[i]}));
    }
    return py::str("\n").attr("join")(lines);
}

}  // namespace

void add_handle_ops(tc::ClassBuilder& c) {
    c.init({"node", "worker"}, handle_init,
           "A handle for a process of `worker` on `node`: a new worksheet manager for the node, no issues, "
           "not alive. Nothing is sent to the worker until `load`.");
    c.method("__enter__", {}, handle_enter, "Scoped use: yields the handle itself.");
    c.method("__exit__", {"exc_type", "exc_val", "exc_tb"}, handle_exit,
             "Leaving the scope kills the process (synchronously); the error that ended the scope goes on.");
    c.method("__del__", {}, handle_del,
             "Releasing the handle kills its process; nothing is raised. While the interpreter finalizes "
             "(the end of a script) nothing is sent.");
    c.method("get_csv_header", {}, csv_header, "The header of the CSV row.");
    c.method("__str__", {}, csv_row, "The CSV row: proc_id, os_pid, alive, conn_info and worker_name.");
    c.method("__repr__", {}, labelled_view, "One \"header: value\" line per item of the CSV row.");
    // These properties are given no setter: what they show changes only through the manager, its
    // client or its node.
    c.property("proc_id", proc_id, nullptr, "The worker process number, or -1 without a process.");
    c.property("os_pid", os_pid, nullptr,
               "The operating-system process id of the worker process (None when unknown), or -1 without a process.");
    c.property("conn_conf", conn_conf, nullptr, "The connection of the worksheet's load step, or None.");
    c.property("conn_info", conn_info, nullptr, "The long description of that connection, or empty text.");
    c.property("worker_name", worker_name, nullptr, "The name of the worker node, or empty text.");
}

void register_process(py::module_& m) {
    tc::ClassBuilder c(m, "Process");
    c.doc("The handle on one process of a worker: load data into it, record and run data-preparation "
          "steps there, wait for it, take its data frame, save, read its logs and issues, and kill it. "
          "A heartbeat keeps the process alive while the handle is loaded.");
    // The logger sits on the class, so handles share it and kill can read it even on a handle
    // whose construction did not finish.
    c.attr("logger", tc::logger("SDK"));
    // Each group adds its methods to the same builder, and build comes after all of them. The
    // groups depend on each other by method name: __exit__ and __del__ here call the kill that
    // add_heartbeat_ops supplies.
    add_handle_ops(c);
    add_state_ops(c);
    add_step_ops(c);
    add_save_ops(c);
    add_log_ops(c);
    add_load_ops(c);
    add_builder_ops(c);
    add_code_ops(c);
    add_heartbeat_ops(c);
    add_model_ops(c);
    add_predict_ops(c);
    add_cluster_ops(c);
    add_deploy_ops(c);
    add_task_ops(c);
    c.build();
}

}  // namespace taskwarden
