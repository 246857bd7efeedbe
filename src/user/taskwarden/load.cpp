// Loading data into a process: `load` (connection forms, engine record, the
// two values a record may lack, the load, then alive and the heartbeat and
// one summary line), `_load_from_node` (a failed result becomes an error),
// binding to another node, and the probe of the local worker service.
#include "taskwarden.hpp"

namespace taskwarden {
namespace {

// Turns the caller's connection and engine into records, passes them to the worksheet manager
// through _load_from_node, and only then marks the handle alive and starts its heartbeat. A failed
// load raises before those last steps, so it does not itself make a handle alive. The exchange
// with the worker runs under the client's lock, which the heartbeat also respects. Rebinding to
// another node replaces the manager, and the local service probe needs no handle.
constexpr const char* kLoadNoWorker =
    "load() requires a Worker and no Worker defined. To load dataframes locally use __init__() e.g. "
    "VezuZeruvuva(df=your_df_here)";
constexpr const char* kLoadWrongConn =
    "Wrong connection. Please provide a dict, json string or path to a json file, or a ConnConf instance";

// PyObject_IsInstance returns -1 with a Python error set, and that error has to be thrown here
// rather than read as a yes or no.
bool is_instance(py::handle v, py::handle cls) {
    int r = PyObject_IsInstance(v.ptr(), cls.ptr());
    if (r < 0) throw py::error_already_set();
    return r == 1;
}

// Sets a field the record may derive itself: a read-only derived value (a
// property without a setter) is the record's own and stays as it is.
void load_fill_field(py::handle record, const char* field, py::handle value) {
    // getattr_static finds the property object itself without running its getter. Assigning to a
    // property without a setter would raise AttributeError, hence the early return. A field that
    // does not exist yields None here and is simply set.
    py::object described = tc::module("inspect").attr("getattr_static")(record, field, py::none());
    if (is_instance(described, py::module_::import("builtins").attr("property")) &&
        described.attr("fset").is_none()) {
        return;
    }
    record.attr(field) = value;
}

// Runs after the load has succeeded, so an ordinary error while composing the text becomes a
// warning and does not make load fail. Only errors that must_propagate selects go on to the
// caller.
void load_summary(py::handle self, py::handle record) {
    try {
        py::object mgr = manager(self);
        py::object settings = tc::attr(tc::attr(mgr, "sheetkit"), "sampling_settings");
        py::str text = join_text({py::str("Completed loading "), tc::attr(record, "friendly_long_desc"),
                                  py::str("\nSampling: "), settings});
        py::object meta = tc::attr(mgr, "df_meta");
        py::object key = tc::attr(name("APIFooter"), "DF_DTYPE");
        // The columns line is added only when the manager has metadata with this key; otherwise
        // the summary ends with the sampling settings.
        if (!meta.is_none() && meta.contains(key)) {
            text = join_text({text, py::str("\nColumns: "), meta[key]});
        }
        tc::log(logger(self), "info", text);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(logger(self), "warning", "Could not parse metadata after load", true);
    }
}

void load(py::handle self, py::handle conn_conf, py::handle engine) {
    py::object mgr = manager(self);
    // Checked before the connection is parsed, so a handle without a node reports ConnectionError
    // even when conn_conf is unusable too.
    if (tc::attr(mgr, "node").is_none()) tc::raise(PyExc_ConnectionError, kLoadNoWorker);
    py::object record = py::reinterpret_borrow<py::object>(conn_conf);
    // A ConnConf instance is used as it is, so the two fills below write to the caller's own
    // object. Other forms are first reduced to a dictionary, from which the factory supplies the
    // record.
    if (!is_instance(record, name("ConnConf"))) {
        record = tc::config_dict(record, name("JsonLoader"), tc::ConfigForms::TEXT, PyExc_ValueError, kLoadWrongConn);
        record = tc::attr(name("ConnConfFactory"), "create_or_get")(record);
    }
    py::object eng_conf = tc::attr(name("EngConfFactory"), "create_or_get")(engine);
    // Only None is replaced by 5, so an explicit 0 is kept. The name below is tested for truth
    // instead, so an empty name is replaced as well.
    if (tc::attr(record, "sample_size_app").is_none()) load_fill_field(record, "sample_size_app", py::int_(5));
    if (!tc::truthy(tc::attr(record, "sheetkit_name"))) {
        load_fill_field(record, "sheetkit_name", tc::attr(record, "friendly_long_desc"));
    }
    // Goes through the Python method, which raises on a failed result and so skips everything
    // below. pool is passed because that method defaults it to True; encoding and row count keep
    // their defaults.
    self.attr("_load_from_node")(py::arg("conn_conf") = record, py::arg("node_eng_conf") = eng_conf,
                                 py::arg("pool") = false);
    // This must precede the heartbeat: its loop first checks alive and returns at once when it is
    // False.
    self.attr("alive") = py::bool_(true);
    self.attr("_start_heartbeat")();
    // Set before load_summary, which reads the same settings object for its sampling line.
    tc::attr(tc::attr(manager(self), "sheetkit"), "sampling_settings").attr("run_steps_only_on_cloud") =
        py::bool_(true);
    load_summary(self, record);
}

void load_from_node(py::handle self, py::handle conn_conf, py::handle node_eng_conf, py::handle encoding,
                    py::handle estimated_row_count, py::handle pool) {
    py::object mgr = manager(self);
    py::object result;
    {
        // A further load on a loaded handle goes through the client it holds.
        ExchangeGuard exchange(tc::attr(mgr, "socketline"));
        // The lock is held for the whole load. A heartbeat that comes due meanwhile tries the lock
        // without waiting and skips its beat. On a first load with no client yet, the guard takes
        // no lock.
        result = mgr.attr("load")(py::arg("conn_conf") = conn_conf, py::arg("node_eng_conf") = node_eng_conf,
                                  py::arg("encoding") = encoding,
                                  py::arg("estimated_row_count") = estimated_row_count, py::arg("pool") = pool);
    }
    // The result is judged after the guard's scope has closed, so the lock is already released
    // when the error is raised.
    if (!tc::truthy(tc::attr(result, "success"))) {
        tc::raise(PyExc_SystemError, join_text({py::str("Couldn't load data. Error: "), msg_and_details(result)}));
    }
}

// Only sheetdesk is replaced; alive, worker and a running heartbeat stay as they were. proc_id,
// conn_info and the other derived properties read from the new manager from then on.
void connect_to_existing_node(py::handle self, py::handle node) {
    self.attr("sheetdesk") = manager_cls()(py::arg("node") = node);
}

// Each call builds its own local node and client, so no handle's client or lock is involved. The
// reply's success value is returned unchanged, and an error raised by the ping reaches the caller.
py::object is_local_svc_active() {
    py::object ping = message_cls("PingRequest");
    py::object node = name("LocalCloudNode")();
    py::object client = name("WebSocketClient")(node);
    py::object result = client.attr("api_get_op_result")(ping());
    return tc::attr(result, "success");
}

}  // namespace

void add_load_ops(tc::ClassBuilder& c) {
    c.method("load", {"conn_conf", {"engine", py::str("AUTO")}}, load,
             "Loads data into a newly created worker process, marks the handle alive and starts its heartbeat.\n"
             ":param conn_conf: a ConnConf record, a connection dictionary, JSON text or the path of a JSON file\n"
             ":param engine: the engine (\"AUTO\", \"PANDAS\", \"SPARK\", ...)\n"
             "ConnectionError without a worker node, ValueError for a connection of another kind, "
             "SystemError when the worker refuses the load.");
    // Called directly, this method pools by default and leaves alive and the heartbeat alone;
    // those belong to load.
    c.method("_load_from_node",
             {"conn_conf", tc::opt("node_eng_conf"), {"encoding", tc::Str.or_none(), py::str("utf-8")},
              {"estimated_row_count", py::int_(0)}, {"pool", py::bool_(true)}},
             load_from_node, "Loads through the worksheet manager; SystemError when the result is a failure.");
    c.method("connect_to_existing_node", {"node"}, connect_to_existing_node,
             "Binds the handle to another node through a new, empty worksheet manager (nothing is sent).");
    // Static, so a script can ask before it has any handle.
    c.staticmethod("is_local_tarvena_svc_active", {}, is_local_svc_active,
                   "Whether the worker service on this machine answers a ping.");
}

}  // namespace taskwarden
