// Saving: the worker's data exported to a connection (between two waits for
// a free worker), the worksheet written to a local file through the
// worksheet manager, and files found beside the code that called in.
#include "taskwarden.hpp"

#include <frameobject.h>

namespace taskwarden {
namespace {

// The order is check, convert, wait, export, wait. Bad arguments are therefore reported before any
// waiting, and an export that raises skips the second wait.
void save(py::handle self, py::handle connection, py::handle timeout_min) {
    py::object mgr = manager(self);
    // Without a node there is no worker to export from, so this is checked before the connection
    // is even looked at.
    if (tc::attr(mgr, "node").is_none()) {
        tc::raise(PyExc_ConnectionError, "save() requires a Worker and no Worker defined.");
    }
    if (connection.is_none()) tc::raise(PyExc_ValueError, "Please provide a connection to save");
    // Turns the accepted forms of a connection into one dictionary, from which the factory makes
    // the record that the request carries.
    py::object conf = tc::config_dict(connection, name("JsonLoader"), tc::ConfigForms::TEXT, PyExc_ValueError,
                                      "Wrong connection. Please provide a dict, json string or path to a json file");
    py::object record = tc::attr(name("ConnConfFactory"), "create_or_get")(conf);
    // The first wait lets earlier work finish before the export is requested; the one after the
    // export holds the caller until the worker reports that it is free again. Each has the full
    // timeout to itself, so with 600 the two together may take about 1200 minutes.
    self.attr("wait_until_done")(timeout_min);
    self.attr("_save_on_node")(py::arg("conn_conf") = record);
    self.attr("wait_until_done")(timeout_min);
}

// Sends one export request and waits for its result, without waiting for a free worker; save does
// that around it. Only the target connection is filled in, and the source, engine and steps are
// sent as None.
void save_on_node(py::handle self, py::handle conn_conf) {
    py::object request = message_cls("ExportDataRequest")(
        py::arg("source_conn_conf") = py::none(), py::arg("conn_conf") = conn_conf, py::arg("eng_conf") = py::none(),
        py::arg("step_dict_list") = py::none());
    py::object client = tc::attr(manager(self), "socketline");
    py::object result;
    {
        // The block ends the exchange as soon as the result has arrived, so that the error text is
        // put together without holding the client.
        ExchangeGuard exchange(client);
        result = api().attr("get_op_result")(py::arg("socketline") = client, py::arg("request") = request);
    }
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError, join_text({py::str("Couldn't save data. Error: "), tc::attr(result, "msgs")}));
    }
}

// Goes through the worksheet manager and makes no exchange with the worker of its own. The
// sampling arguments are handed on as given, None included.
void save_sheetkit(py::handle self, py::handle file_path, py::handle sampling_method, py::handle sample_size) {
    py::object target = name("LocalFileConnConf")(py::arg("file_path") = file_path,
                                                  py::arg("sampling_method") = sampling_method,
                                                  py::arg("sample_size") = sample_size);
    py::object result = manager(self).attr("save_sheetkit")(target);
    // A worksheet that could not be written is an error for the caller, not
    // a line in a log only.
    if (!result.is_none() && !tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError, tc::to_text(tc::attr(result, "msgs")));
    }
}

// Tries the name as it stands first, then next to the source file of each outer Python frame,
// going outwards, and returns the first path that exists. If a script in /app calls a helper in
// /lib that calls this, /app is searched and the helper's own folder is passed over.
py::object file_path_in_caller_stack(py::handle file_name) {
    if (file_name.is_none()) {
        tc::host_assert(false, "No file name provided to find in caller stack");
        tc::raise(PyExc_AssertionError, "No file name provided to find in caller stack");
    }
    py::object os_path = tc::module("os").attr("path");
    // A relative name is resolved against the current folder here and returned unchanged, so the
    // result stays relative and depends on that folder remaining the same.
    if (tc::truthy(os_path.attr("exists")(file_name))) return py::reinterpret_borrow<py::object>(file_name);
    // The interpreted frames of this thread, innermost first; the innermost
    // one is the code that called in, whose own folder is not searched.
    PyFrameObject* top = PyEval_GetFrame();
    // PyEval_GetFrame returns a borrowed reference, or null when no Python code is running on this
    // thread. Borrowing adds the reference the loop needs, and null becomes None, which skips the
    // loop and leads to the FileNotFoundError.
    py::object frame = top ? py::reinterpret_borrow<py::object>(reinterpret_cast<PyObject*>(top)) : py::none();
    bool first = true;
    while (!frame.is_none()) {
        if (!first) {
            py::object source = tc::attr(tc::attr(frame, "f_code"), "co_filename");
            // A source name without a folder, such as <stdin>, has an empty dirname, and the join
            // then gives the bare name again, which was already found missing.
            py::object joined = os_path.attr("join")(os_path.attr("dirname")(source), file_name);
            if (tc::truthy(os_path.attr("exists")(joined))) return joined;
        }
        // Cleared after the innermost frame, so the skip applies to that frame and not to its
        // folder: an outer frame from the same folder still gets it searched.
        first = false;
        frame = tc::attr(frame, "f_back");
    }
    tc::raise(PyExc_FileNotFoundError,
              join_text({py::reinterpret_borrow<py::object>(file_name),
                         py::str(" could not be located in any directory in the caller stack")}));
}

}  // namespace

void add_save_ops(tc::ClassBuilder& c) {
    c.method("save", {"connection", {"timeout_min", tc::Number, py::int_(600)}}, save,
             "Waits until the worker is free, has it export its data to the connection (a dictionary, JSON "
             "text or the path of a JSON file), and waits again. SystemError when the export fails.");
    // save calls this method by its registered name and with the keyword conn_conf, so both have
    // to change together.
    c.method("_save_on_node", {"conn_conf"}, save_on_node, "Sends the export request for a connection record.");
    c.method("save_sheetkit",
             {{"file_path", tc::Str}, {"sampling_method", tc::Str.or_none(), py::str("TOP")},
              {"sample_size", tc::Int.or_none(), py::int_(1000)}},
             save_sheetkit,
             "Writes the worksheet (steps, activity log, a sample of the data) to a local worksheet file. "
             "SystemError with the worksheet manager's message when the file could not be written.");
    c.staticmethod("get_file_path_in_caller_stack", {{"file_name_or_sub_path", tc::Str.or_none()}},
                   file_path_in_caller_stack,
                   "A path at which the file exists: the name itself (relative to the current folder), else the "
                   "name beside the source of an outer caller. FileNotFoundError when there is none.");
}

}  // namespace taskwarden
