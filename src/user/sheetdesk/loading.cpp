// Loading data into the worksheet: the way is chosen from the kind of
// connection (a worksheet file, a local file, a frame in memory, or a worker
// process of the manager's node); one LOAD step records what was loaded and
// one activity entry the outcome.
#include "sheetdesk.hpp"

namespace sheetdesk {
namespace {

// Chooses how a connection's data reaches the worksheet and records the outcome. load() tests for
// a saved worksheet first, then for a local file, then for a frame in memory, and sends what
// remains to a worker process. The chosen way yields a result object, from which load() decides
// whether the LOAD step is kept and which log entry is written; load_from_node() therefore turns
// its failures into results. On the worker way a socketline is created on first need and kept on
// the manager, so later loads reuse it.
bool is_instance(py::handle value, const char* cls) {
    int r = PyObject_IsInstance(value.ptr(), own(cls).ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Reads the timer that load() starts, so during a load the latency entry and the final entry both
// count from the same starting point.
py::object seconds_text(py::handle self) { return tc::to_text(tc::attr(self, "timer").attr("seconds_passed")()); }

// Whether a local file holds a saved worksheet, whatever its name: a ZIP
// archive that holds the worksheet's "meta_data" member (read through the one
// file reader and archive reader; nothing but the archive's directory is read).
bool holds_worksheet(py::handle file_path) {
    // A path that is not a str, None included, is answered with false before anything touches the
    // disk.
    if (!PyUnicode_Check(file_path.ptr())) return false;
    py::object path = tc::expand_home(file_path);
    if (!tc::is_regular_file(path)) return false;
    py::object file;
    try {
        file = tc::open_regular_file(path, "rb", tc::IfSpecial::refuse);
        bool found = false;
        if (tc::is_zip_archive(file)) {
            tc::ZipArchive archive(file, tc::ArchiveKind::archive);
            found = !archive.member("meta_data").is_none();
            // The archive reads through the file object, so it is closed first and the file after
            // it.
            archive.close();
        }
        file.attr("close")();
        return found;
    } catch (py::error_already_set& e) {
        // Errors that must_propagate() picks out go on to the caller. Any other Python error, such
        // as an unreadable file, only means that this is not a saved worksheet, and load() then
        // tries the ordinary local way.
        if (tc::must_propagate(e)) throw;
        // The object is still empty when opening itself failed, and then there is nothing to
        // close.
        if (file) {
            tc::HandledScope handled(e);
            file.attr("close")();
        }
        return false;
    } catch (tc::ArchiveRefused&) {
        // ArchiveRefused is caught apart from Python errors, so this path has to close the file as
        // well.
        if (file) file.attr("close")();
        return false;
    }
}

// For a worker file the connection's own flag decides, and its content is not looked at here. A
// local file is opened only when its flag is false, because the || stops at the first true answer.
// Other kinds of connection are never worksheet files.
py::object conn_conf_is_trv_file(py::handle conn_conf) {
    if (is_instance(conn_conf, "WorkerFileConnConf")) return tc::attr(conn_conf, "is_trv_file");
    if (is_instance(conn_conf, "LocalFileConnConf")) {
        return py::bool_(tc::truthy(tc::attr(conn_conf, "is_trv_file")) || holds_worksheet(tc::attr(conn_conf, "file_path")));
    }
    return py::bool_(false);
}

// Runs one load from start to log entry. A load_step that has become None marks the worksheet-file
// way for the rest of the method, and the result's success and warning then select the text and
// the kind of entry.
py::object load(py::handle self, py::handle conn_conf, py::handle node_eng_conf, py::handle encoding,
                py::handle estimated_row_count, py::handle pool) {
    bool is_local = is_instance(conn_conf, "LocalFileConnConf");
    bool in_memory = is_instance(conn_conf, "InMemoryConnConf");
    // Checked before the timer starts and before a step is built, so this error leaves no trace in
    // the step list or the activity log.
    if (!is_local && !in_memory && tc::attr(self, "node").is_none()) {
        tc::raise(PyExc_SystemError,
                  py::str("Need a Worker for connection: ") + tc::to_text(tc::attr(conn_conf, "friendly_desc")));
    }
    tc::attr(self, "timer").attr("start")();
    py::dict params;
    params[step_param("CONN_CONF")] = conn_conf;
    // The key is left out when there is no engine configuration, which is why load_from_node()
    // tests for it before reading it.
    if (!node_eng_conf.is_none()) params[step_param("NODE_ENG_CONF")] = node_eng_conf;
    py::object load_step = own("Step")(step_type("LOAD"), py::arg("step_params") = params);

    py::object result;
    // This test has to come before is_local, since a saved worksheet on the local disk is a
    // LocalFileConnConf too and would otherwise be read as plain data.
    if (tc::truthy(own("WorksheetManager").attr("_conn_conf_is_trv_file")(conn_conf))) {
        result = self.attr("load_sheetkit")(conn_conf);
        // The file brings a whole worksheet with it, so no LOAD step is added on this way.
        load_step = py::none();
    } else if (is_local) {
        result = self.attr("_load_from_local")(load_step, encoding, estimated_row_count);
    } else if (in_memory) {
        // There is no catch around this call: an error raised by load_df leaves load() before any
        // step or entry is added.
        self.attr("load_df")(tc::attr(conn_conf, "df"));
        py::kwargs kw;
        kw["success"] = true;
        result = op_result(kw);
    } else {
        result = self.attr("_load_from_node")(load_step, pool);
    }

    // a worksheet file opened with a warning is opened: the warning stays its
    // result (load_sheetkit has entered it in the activity log)
    bool opened_with_warning = load_step.is_none() && tc::truthy(tc::attr(result, "warning"));
    if (tc::truthy(tc::attr(result, "success")) || opened_with_warning) {
        py::object text;
        if (!load_step.is_none()) {
            py::object sheetkit = tc::attr(self, "sheetkit");
            tc::host_assert(!sheetkit.is_none());
            // Added only once the data is in, so a failed load leaves no LOAD step behind.
            tc::attr(sheetkit, "step_list").attr("append")(load_step);
            text = tc::step_entry_name(load_step) + py::str(" completed in ") + seconds_text(self) +
                   py::str(" seconds");
        } else {
            text = py::str("Worksheet load completed in ") + seconds_text(self) + py::str(" seconds");
        }
        // With a warning, the result keeps the warning's message, and the completion text goes to
        // the log only.
        if (!opened_with_warning) result.attr("msg") = text;
        self.attr("add_sys_log_loading_success")(text);
    } else {
        py::object msg = tc::attr(result, "msg");
        py::object text;
        if (!load_step.is_none()) {
            // Without a message the entry is an empty text when there is a step, and "?" when a
            // worksheet file was being opened.
            text = msg.is_none() ? py::object(py::str(""))
                                 : tc::step_entry_name(load_step) + py::str(". ") +
                                       tc::step_entry_text(load_step, tc::to_text(msg));
        } else {
            text = msg.is_none() ? py::object(py::str("?")) : tc::to_text(msg);
        }
        self.attr("add_sys_log_err")(text);
    }
    return result;
}

// Sends the step's connection to the worker process and applies the reply to the manager. Failures
// come back as results, so that load() can enter them in the activity log.
py::object load_from_node(py::handle self, py::handle load_step, py::handle pool) {
    try {
        py::object params = tc::attr(load_step, "step_params");
        py::object conn_conf = params[step_param("CONN_CONF")];
        py::object eng_key = step_param("NODE_ENG_CONF");
        py::object eng_conf = contains(params, eng_key) ? py::object(params[eng_key]) : py::object(py::none());
        // None means that a client is ready; anything else is the error result, which is passed up
        // unchanged.
        py::object failed = self.attr("_create_socketline_if_needed")(pool);
        if (!failed.is_none()) return failed;
        tc::host_assert(!tc::attr(self, "sheetkit").is_none());
        py::object request = own("LoadRequest")(py::arg("conn_conf") = conn_conf, py::arg("eng_conf") = eng_conf);
        py::object reply = own("gatewarden_glbl")
                               .attr("get_df")(py::arg("request") = request,
                                               py::arg("socketline") = tc::attr(self, "socketline"));
        py::object df = reply[py::int_(0)];
        py::object meta = reply[py::int_(1)];
        py::object result = reply[py::int_(2)];
        bool ok = tc::truthy(tc::attr(result, "success"));
        tc::log(logger_of(self), "debug",
                py::str("Received load request response. op_result: ") + tc::to_text(result) + py::str(" Meta: ") +
                    tc::to_text(meta));
        // A failed reply applies neither its frame nor its metadata.
        if (ok) {
            // The metadata is set before the frame is loaded, and update_df_meta() runs last, when
            // both are in place. Either may be None in a successful reply, so each has its own
            // test; the metadata is read again from the manager because load_df() runs in between.
            self.attr("df_meta") = meta;
            if (!df.is_none()) self.attr("load_df")(df);
            if (!tc::attr(self, "df_meta").is_none()) self.attr("update_df_meta")();
        }
        py::object process_uuid = tc::attr(result, "process_uuid");
        // Taken from failed replies too, so the manager knows the process even when its load did
        // not succeed.
        if (!process_uuid.is_none()) self.attr("process_uuid") = process_uuid;
        if (ok) return result;
        py::object msg = tc::to_text(tc::attr(request, "name")) + py::str(" had an issue. Message: ") +
                         tc::to_text(tc::attr(result, "msg"));
        // The message is rewritten in the result itself, so load() picks up the text that names
        // the request.
        result.attr("msg") = msg;
        tc::log(logger_of(self), "debug", msg);
        return result;
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope handled(e);
        tc::log(logger_of(self), "error", "Error while loading from Worker.", true);
        py::kwargs kw;
        kw["msg"] = py::str("Error while loading from Worker.");
        kw["exc_info"] = true;
        return op_result(kw);
    }
}

// Returns None when the manager can go on and a result only on error. A socketline that already
// exists is kept as it is, and then pool has no effect.
py::object create_socketline_if_needed(py::handle self, py::handle pool) {
    if (!tc::attr(self, "socketline").is_none()) return py::none();
    py::object node = tc::attr(self, "node");
    tc::host_assert(!node.is_none());
    py::object made = own("gatewarden_glbl").attr("create_process")(py::arg("node") = node, py::arg("pool") = pool);
    py::object client = made[py::int_(0)];
    py::object result = made[py::int_(2)];
    // Tested before the client is stored, so a failed creation leaves socketline at None and the
    // next load tries again.
    if (tc::truthy(tc::attr(result, "error"))) {
        result.attr("msg") = py::str("Could not get new process from Worker. Message :  ") + tc::to_text(tc::attr(result, "msg"));
        return result;
    }
    self.attr("socketline") = client;
    if (!client.is_none()) self.attr("_append_latency_activity_log")(client);
    return py::none();
}

void append_latency_activity_log(py::handle self, py::handle socketline) {
    double seconds = py::float_(tc::attr(socketline, "ping_last_result_sec"));
    // A ping of zero or less gives no entry at all.
    if (seconds <= 0.0) return;
    auto ms = static_cast<long long>(seconds * 1000.0);  // truncated toward zero
    // The limits are inclusive and apply to the truncated value: 0.0305 seconds becomes 30 ms and
    // is "very fast", and 0.3005 seconds becomes 300 ms and is still "slow".
    const char* quality = ms <= 30 ? "very fast" : ms <= 50 ? "fast" : ms <= 100 ? "medium" : ms <= 300 ? "slow" : "very slow";
    py::object node = tc::attr(socketline, "node");
    py::object text = py::str("Created a dedicated Worker for this data tab in ") + seconds_text(self) +
                      py::str(" seconds.\nDNS: ") + tc::to_text(tc::attr(node, "dns_address")) + py::str(" Instance id: ") +
                      tc::to_text(tc::attr(node, "instance_id")) +
                      py::str("\nTested network connection quality, API latency is " + std::to_string(ms) +
                              " milliseconds (" + quality + ").");
    self.attr("add_sys_log_success")(text);
}

}  // namespace

// load() and load_from_node() reach their helpers by these Python names, through self or the
// class, so a name changed here has to be changed at those calls as well.
void add_loading(tc::ClassBuilder& c) {
    c.method("load",
             {{"conn_conf", tc::Type::instance_of("tarvenacore.api_base", "ConnConf")}, tc::opt("node_eng_conf"), {"encoding", tc::Str.or_none(), py::str("utf-8")},
              {"estimated_row_count", py::int_(0)}, {"pool", py::bool_(true)}},
             load,
             "Loads the connection's data into the worksheet: a worksheet file whole, a local file or a frame in "
             "memory here, anything else through a worker process of the manager's node. Records the LOAD step "
             "and one activity entry; returns the result. `conn_conf` must be a connection record (TypeError "
             "for anything else, None included).");
    c.staticmethod("_conn_conf_is_trv_file", {"conn_conf"}, conn_conf_is_trv_file,
                   "Whether the connection names a saved worksheet file: on the worker by its \".trv\" name, "
                   "a local one by its name or its content, whatever its name.");
    c.method("_load_from_node", {"load_step", {"pool", py::bool_(true)}}, load_from_node,
             "Asks the worker process to load the step's connection and takes the sample and metadata it returns.");
    c.method("_create_socketline_if_needed", {{"pool", py::bool_(true)}}, create_socketline_if_needed,
             "Obtains a worker process and its client when the manager has none; the error result when that fails.");
    c.method("_append_latency_activity_log", {"socketline"}, append_latency_activity_log,
             "Adds an entry telling how quickly the new worker process answers (when that was measured).");
}

}  // namespace sheetdesk
