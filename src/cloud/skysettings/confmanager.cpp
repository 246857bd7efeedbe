// CloudConfManager: the user's AWS accounts as sections "cloud_config_<n>" of
// the core settings, with the index of the default account. It keeps no copy:
// every operation reads the core settings anew and hands out new records.
#include "skysettings.hpp"

namespace skysettings {
namespace {

// The run of numbered sections that holds the accounts.
constexpr const char* kAccountRun = "cloud_config_";

std::string section_name(size_t index) { return kAccountRun + std::to_string(index); }

py::object settings(py::handle self) { return tc::attr(self, "basesettings"); }

// Logs `msg` with the trace of `e` at `level` on the manager's logger.
void log_failure(py::handle self, const char* level, const char* msg, py::error_already_set& e) {
    tc::HandledScope scope(e);
    tc::log(tc::attr(self, "logger"), level, msg, true);
}

void confmanager_init(py::handle self) {
    self.attr("basesettings") = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    self.attr("logger") = tc::logger("CORE");
    tc::attr(self, "_startup")();
}

void startup(py::handle self) {
    try {
        py::object conf = tc::attr(self, "get_default_skysettings")();
        if (!conf.is_none() && !tc::attr(conf, "cloud_auth").is_none()) {
            tc::attr(self, "_startup_with")(conf);
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_failure(self, "error", "Could not startup CloudConfManager", e);
    }
}

void startup_with(py::handle self, py::handle skysettings) {
    py::object auth = tc::attr(skysettings, "cloud_auth");
    tc::host_assert(!auth.is_none());
    try {
        tc::attr(auth, "get_ready")();
    } catch (py::error_already_set& e) {
        if (!e.matches(tc::lookup("tarvenacore.util", "SSOError"))) throw;
        tc::log(tc::attr(self, "logger"), "warning", "SSO Login feature is disabled.");
    }
}

py::object from_profile(py::handle self, py::handle profile) {
    py::object conf = own("CloudConf")(py::arg("profile") = profile);
    tc::attr(self, "_startup_with")(conf);
    return conf;
}

py::object get_default(py::handle self) {
    try {
        py::object d = tc::attr(settings(self), "cloud_default_config");
        if (d.is_none()) return py::none();
        return conf_from_dict(d, [&] {
            return "cloud_config_" + std::string(py::str(tc::attr(settings(self), "cloud__default_config_index")));
        });
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_failure(self, "warning", "Could not get default cloud conf", e);
        return py::none();
    }
}

// `items` carrying the read that `source` (a list the core settings handed
// out, or records made from one) carries.
py::object hand_out(py::handle items, py::handle source) {
    return tc::lookup("tarvenacore.basesettings", "_hand_out")(items, source);
}

// `record` carrying the read, and the identity it was read as, of `source`.
py::object carry_record(py::handle record, py::handle source) {
    return tc::lookup("tarvenacore.basesettings", "_carry_record")(record, source);
}

py::object get_list(py::handle self) {
    py::list out;
    py::object store = settings(self);
    py::object stored = tc::attr(store, "cloud_config_list");
    if (stored.is_none()) return out;
    size_t index = 0;
    for (py::handle d : stored) {
        py::object conf = conf_from_dict(d, [index] { return section_name(index); });
        ++index;
        if (!conf.is_none()) out.append(carry_record(conf, d));
    }
    // a list saved from these records is judged against this read
    return hand_out(out, stored);
}

py::object get_for_region(py::handle self, py::handle region) {
    py::object confs = tc::attr(self, "get_cloud_config_list")();
    for (py::handle conf : confs) {
        py::object conf_region = tc::attr(conf, "cloud_region");
        if (conf_region.is_none()) continue;  // an account without a region matches no region
        if (conf_region.equal(region)) return py::reinterpret_borrow<py::object>(conf);
    }
    return py::none();
}

// Runs `change` holding the settings file's lock, the core settings made what
// the file holds now first: a read, change and write of the account list as
// one step, against the list as it stands.
template <class Change>
py::object under_file_lock(py::handle self, Change change) {
    return tc::attr(settings(self), "_locked_change")(py::cpp_function(change));
}

// The default index is a place in the caller's list: it is stored as the
// place that very account has in the file once the list is saved (others may
// have added accounts before it meanwhile), never an account found again by
// its identity. An index outside the list (-1: none) is stored as it is.
void set_list(py::handle self, py::handle skysettings_list, py::handle default_index) {
    py::list dicts;
    for (py::handle conf : skysettings_list) dicts.append(carry_record(tc::attr(conf, "to_conf_dict")(), conf));
    py::object store = settings(self);
    // the list and the index as one change: see _save_cloud_config_list
    under_file_lock(self, [&] {
        tc::attr(store, "_save_cloud_config_list")(hand_out(dicts, skysettings_list), default_index);
        return py::object(py::none());
    });
}

py::object delete_conf(py::handle self, py::handle skysettings) {
    tc::host_assert(!skysettings.is_none(), "You must provide a cloud conf to delete");
    return under_file_lock(self, [&] {
        py::list confs = tc::attr(self, "get_cloud_config_list")();
        const Py_ssize_t count = static_cast<Py_ssize_t>(py::len(confs));
        Py_ssize_t found = -1;
        for (Py_ssize_t i = 0; i < count; ++i) {
            if (py::handle(PyList_GET_ITEM(confs.ptr(), i)).equal(skysettings)) {
                found = i;
                break;
            }
        }
        if (found < 0) return py::object(py::bool_(false));

        // An index that cannot be read (None) counts as no default.
        py::object stored = tc::attr(settings(self), "cloud__default_config_index");
        bool has_index = PyLong_CheckExact(stored.ptr());
        long long index = has_index ? stored.cast<long long>() : -1;
        if (PyList_SetSlice(confs.ptr(), found, found + 1, nullptr) < 0) throw py::error_already_set();

        py::object new_index = py::none();
        if (has_index && index == found) {
            new_index = py::int_(count > 1 ? 0 : -1);
        } else if (has_index && found < index) {
            // the default moves up one place with every account behind the removed one
            new_index = py::int_(index - 1);
        }
        tc::attr(self, "set_cloud_config_list")(confs, new_index);
        return py::object(py::bool_(true));
    });
}

}  // namespace

void register_conf_manager(py::module_& m) {
    tc::ClassBuilder c(m, "CloudConfManager");
    c.doc("The user's AWS accounts kept in the core settings (one section per account) with the default "
          "account's index. Every operation reads the settings anew and returns new records.");
    c.init({}, confmanager_init, "Takes the shared core settings and the CORE logger, then readies the default account "
                     "once (failures are logged, never raised).");
    c.method("from_profile", {{"profile", tc::Str}}, from_profile,
             "A new record for the named AWS profile, its credentials readied. Stores nothing.");
    c.method("get_default_skysettings", {}, get_default,
             "A new record of the default account, or None (also when it cannot be read; logged).");
    c.method("get_skysettings", {"region"}, get_for_region,
             "A new record of the first stored account whose region equals `region`, or None.");
    c.method("get_cloud_config_list", {}, get_list,
             "New records of every stored account, in stored order; the list and its records carry what\n"
             "was read (see set_cloud_config_list).");
    c.method("set_cloud_config_list",
             {{"skysettings_list", tc::Type::instance_of("builtins", "list")}, tc::opt("default_index", tc::Int)},
             set_list,
             "Stores the accounts of the list and, when given, the default index. A list that\n"
             "get_cloud_config_list handed out, or one holding its records, changes only the accounts\n"
             "that differ from that read, by the record's identity (cloud, region, profile, account id,\n"
             "user name; saved again, from what it last saved), in the list's order; a list of records\n"
             "built anew replaces every stored account. The index is a place in the list: the default\n"
             "is the account at that place, wherever the save put it in the file.");
    c.method("delete_cloud_config", {"skysettings"}, delete_conf,
             "Removes the first stored account equal to the record: True, or False when none is equal.");
    c.method("_startup", {}, startup, "Readies the default account; failures are logged.");
    c.method("_startup_with", {"skysettings"}, startup_with,
             "Readies the record's credentials; a single sign-on failure is logged and leaves them not ready.");
    c.build();
}

}  // namespace skysettings
