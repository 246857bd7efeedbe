// The names the module binds when it loads, and the helpers the operation
// groups share: call-time lookups, result texts and the per-client exchange lock.
#include "taskwarden.hpp"

namespace taskwarden {

py::object name(const char* n) { return tc::lookup(kModule, n); }

py::object coredef(const char* n) { return tc::attr(name("CoreDef"), n); }

py::object api() { return tc::lookup("tarvenacore.gatewarden", "gatewarden_glbl"); }

py::object message_cls(const char* n) { return tc::lookup("tarvenacore.api_def", n); }

py::object manager_cls() { return tc::lookup("tarvenacore.sheetdesk", "WorksheetManager"); }

py::object manager(py::handle self) {
    py::object mgr = tc::attr(self, "sheetdesk");
    tc::host_assert(!mgr.is_none());
    return mgr;
}

py::object logger(py::handle self) { return tc::attr(self, "logger"); }

py::str join_text(std::initializer_list<py::object> parts) {
    py::str out("");
    for (const py::object& p : parts) out = py::str(out + tc::to_text(p));
    return out;
}

py::str msg_and_details(py::handle result) {
    return join_text({tc::attr(result, "msg"), py::str(" "), tc::attr(result, "details")});
}

void raise_failed(const char* lead, py::handle result) {
    tc::raise(PyExc_SystemError, py::str(lead) + msg_and_details(result));
}

py::object current_client(py::handle self) {
    py::object mgr = tc::attr(self, "sheetdesk");
    if (mgr.is_none()) return py::none();
    return tc::attr(mgr, "socketline");
}

py::object client_lock(py::handle client) {
    // One (re-entrant) lock per client object, kept beside it (weakly) for as long as the
    // client lives; the table itself is guarded so two threads asking for the
    // first time get the same lock.
    py::object table = name("_client_locks");
    tc::TimedLock guard(name("_client_locks_guard"), "");
    py::object lock = table.attr("get")(client);
    if (lock.is_none()) {
        lock = tc::module("threading").attr("RLock")();
        table[client] = lock;
    }
    return lock;
}

ExchangeGuard::ExchangeGuard(py::handle client) {
    if (client.is_none()) return;
    py::object lock = client_lock(client);
    // The exchange in hand may take as long as the worker takes to answer.
    py::object taken = lock.attr("acquire")(py::arg("timeout") = -1);
    if (tc::truthy(taken)) lock_ = lock;
}

ExchangeGuard::~ExchangeGuard() {
    if (!lock_) return;
    tc::cleanup_python([&] {
        PyObject* r = PyObject_CallMethod(lock_.ptr(), "release", nullptr);
        if (!r) PyErr_Clear();
        Py_XDECREF(r);
    });
}

void register_imports(py::module_& m) {
    // Loaded with the handle, though it binds no name of them: the transfers,
    // the console client, the model host client and the worksheet manager
    // (whose class is looked up when a handle is built).
    for (const char* dep : {"tarvenacore.moverdesk", "tarvenacore.helmline", "tarvenacore.servingline",
                            "tarvenacore.flowlauncher", "tarvenacore.sheetdesk"}) {
        tc::module(dep);
    }
    tc::import_names(m, {
        {"tarvenacore.gatewarden", "gatewarden_glbl"},
        {"tarvenacore.skyatlas", "CloudNode"},
        {"tarvenacore.skyatlas", "LocalCloudNode"},
        {"tarvenacore.skyatlas", "K8sCloudNode"},
        {"tarvenacore.skyatlas", "K8sRegion"},
        {"tarvenacore.helmline", "K8sConsoleClientFactory"},
        {"tarvenacore.servingline", "ModelHostClient"},
        {"tarvenacore.flowlauncher", "WorkflowDeployMgrFactory"},
        {"tarvenacore.moverdesk", "FileTransferManager"},
        {"tarvenacore.basekinds", "OPResult"},
        {"tarvenacore.basekinds", "CoreDef"},
        {"tarvenacore.basekinds", "TRVEng"},
        {"tarvenacore.journaldesk", "get_logger"},
        {"tarvenacore.journaldesk", "Log"},
        {"tarvenacore.steps", "Step"},
        {"tarvenacore.steps", "StepType"},
        {"tarvenacore.steps", "StepParam"},
        {"tarvenacore.socketline", "WebSocketClient"},
        {"tarvenacore.socketwire", "APIFooter"},
        {"tarvenacore.sheetkit", "Worksheet"},
        {"tarvenacore.api_base", "ConnConf"},
        {"tarvenacore.api_base", "ConnConfFactory"},
        {"tarvenacore.api_base", "EngConfFactory"},
        {"tarvenacore.api_base", "LocalFileConnConf"},
        {"tarvenacore.api_base", "WorkerFileConnConf"},
        {"tarvenacore.util", "JsonLoader"},
    });
    m.attr("pd") = tc::module("pandas");
    // The pause between two polls of a wait for a busy worker, in seconds,
    // read at every use.
    m.attr("WAIT_POLL_SLEEP_SEC") = py::int_(3);
    // A model build: the pause before each status request, in seconds, and
    // the failed status replies in a row that are tolerated; read at every use.
    m.attr("MODEL_BUILD_POLL_SEC") = py::int_(20);
    m.attr("MODEL_BUILD_FAILURES_TOLERATED") = py::int_(3);
    m.attr("_client_locks") = tc::module("weakref").attr("WeakKeyDictionary")();
    m.attr("_client_locks_guard") = tc::new_lock();
}

}  // namespace taskwarden
