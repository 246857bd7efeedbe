// DefinedConnectionLocalReaderWriter: the saved data connections of AWS and
// local-container regions, kept as one record in the core settings
// (section "connections", key "data") and read and written whole.
//
// Every change is a change of one connection (added, replaced or removed by
// its uuid) applied by the core settings to the file as it stands, run under
// one process-wide lock (the class's `_change_lock`, taken with the system's
// time-out CoreDef.LOCK_DEFAULT_TIMEOUT_SEC), so changes made from several
// threads or processes at once are never lost and never touch another
// connection. A change whose save fails is withdrawn: what a caller is told
// was not saved never appears later.
#include "linkstore.hpp"

namespace linkstore {
namespace {

py::object store_class() { return own("DefinedConnectionLocalReaderWriter"); }

// The process-wide lock of changes, held for one read-change-write.
class ChangeGuard {
public:
    ChangeGuard()
        : lock_(tc::attr(store_class(), "_change_lock"), "Timed out waiting to change the saved connections",
                tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), "LOCK_DEFAULT_TIMEOUT_SEC").cast<double>()) {}

private:
    tc::TimedLock lock_;
};

// Runs a read, change and write of the stored record holding the settings
// file's lock, after taking in what other processes saved: no process drops
// a connection that another one saved meanwhile.
template <class Change>
py::object locked_change(py::handle self, Change change) {
    return tc::attr(tc::attr(self, "basesettings"), "_locked_change")(py::cpp_function(change));
}

void store_init(py::handle self) {
    self.attr("basesettings") = own("basesettings_glbl");
    self.attr("logger") = own("get_logger")(tc::attr(own("Log"), "CORE"));
}

py::object read_all(py::handle self) { return tc::attr(tc::attr(self, "basesettings"), "linkstore_confs"); }

// One record stored (replacing the one of its uuid) / removed, by the core settings.
void save_one(py::handle self, py::handle record) { tc::attr(self, "basesettings").attr("_save_connection")(record); }
void delete_one(py::handle self, py::handle uuid) { tc::attr(self, "basesettings").attr("_delete_connection")(uuid); }

py::list conf_list(py::handle confs) {
    py::object list = tc::attr(confs, "linkstore_conf_list");
    if (!PyList_Check(list.ptr())) tc::raise(PyExc_TypeError, "linkstore_conf_list must be a list");
    return py::reinterpret_borrow<py::list>(list);
}

// A record of this region that cannot be turned back into a connection (its
// region is gone, its settings are of an unknown kind) is left out with one
// warning naming it and the failure, never the settings it holds.
py::object get_connections(py::handle self, py::handle region) {
    py::list out;
    py::object cloud = tc::attr(region, "cloud");
    py::object name = tc::attr(region, "name");
    py::object rebuild = tc::attr(own("DefinedConnection"), "from_linkstore_conf");
    for (py::handle conf : conf_list(read_all(self))) {
        if (!equal(tc::attr(conf, "cloud"), cloud) || !equal(tc::attr(conf, "region_name"), name)) continue;
        try {
            out.append(rebuild(conf));
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            py::object kind = tc::attr(py::type::handle_of(e.value()), "__name__");
            tc::log(tc::attr(self, "logger"), "warning",
                    py::str("Skipped saved connection {} ({}): it cannot be read back ({}: {})")
                        .format(tc::attr(conf, "uuid"), tc::attr(conf, "key"), kind, e.value()));
        }
    }
    return out;
}

void add_connection(py::handle self, py::handle conn) {
    if (conn.is_none()) {
        tc::log(tc::attr(self, "logger"), "warning", "Can not add None connection!");
        return;
    }
    py::object record = tc::attr(conn, "to_linkstore_conf")();
    ChangeGuard guard;
    save_one(self, record);
}

// True when a saved record carried the connection's uuid and was replaced;
// when none did, nothing is written.
py::object update_connection(py::handle self, py::handle conn) {
    if (conn.is_none()) {
        tc::log(tc::attr(self, "logger"), "warning", "Can not update None connection!");
        return py::bool_(false);
    }
    ChangeGuard guard;
    return locked_change(self, [&] {
        py::object confs = read_all(self);
        py::list list = conf_list(confs);
        py::object uuid = tc::attr(conn, "uuid");
        const size_t n = list.size();
        for (size_t i = 0; i < n; ++i) {
            if (equal(tc::attr(list[i], "uuid"), uuid)) {
                save_one(self, tc::attr(conn, "to_linkstore_conf")());  // in its place
                return py::object(py::bool_(true));
            }
        }
        return py::object(py::bool_(false));
    });
}

void delete_connection(py::handle self, py::handle conn_uuid) {
    ChangeGuard guard;
    delete_one(self, conn_uuid);
}

}  // namespace

void register_store(py::module_& m) {
    tc::ClassBuilder c(m, "DefinedConnectionLocalReaderWriter");
    c.doc("The saved data connections of AWS and local-container regions, kept in the core settings. Every "
          "change adds, replaces or removes one connection (by its uuid) in the file as it stands, under one "
          "process-wide lock; a change whose save fails is withdrawn.");
    c.attr("_change_lock", tc::new_lock());
    c.init({}, store_init, "A store over the shared core settings.");
    c.method("get_connections", {"region"}, get_connections,
             "The saved connections of the region, in stored order; a record that cannot be read back is "
             "skipped with a warning.");
    c.method("add_connection", {"conn"}, add_connection,
             "Appends the connection's record (replacing one of its uuid) and saves the settings (None: a "
             "warning, nothing saved).");
    c.method("update_connection", {"conn"}, update_connection,
             "Replaces the first record with the connection's uuid, in place, and saves the settings. Returns "
             "whether a record was replaced; when none was, nothing is saved.");
    c.method("delete_connection", {{"conn_uuid", tc::Str}}, delete_connection,
             "Removes the first record with that uuid, of any region, and saves the settings.");
    py::object cls = c.build();
    // A forked child gets a lock of its own: a thread it does not have may
    // hold the parent's, which would then never be given back in the child.
    tc::module("os").attr("register_at_fork")(py::arg("after_in_child") = py::cpp_function([cls]() {
        cls.attr("_change_lock") = tc::new_lock();
    }));
}

}  // namespace linkstore
