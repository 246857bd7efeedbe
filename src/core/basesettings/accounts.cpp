// CoreConf members of the stored accounts: the default cloud account index,
// the cloud accounts (sections cloud_config_0, 1, ...), the cluster logins
// (sections k8s_config_0, 1, ...) with the default region key, and the saved
// data connections ([connections] data).
#include "basesettings.hpp"

#include "addresses.hpp"

#include <memory>
#include <string>

namespace basesettings {
namespace {

py::object default_config_index(py::handle self) {
    try {
        return py::int_(read_setting(self, "cloud", "default_config", &PyLong_Type));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "warning", "Could not read default config index", true);
        return py::none();
    }
}

constexpr const char* kCloudSection = "cloud";
constexpr const char* kIndexKey = "default_config";

// The default index `document` holds, when it is a number; else None.
py::object stored_index(py::handle document) {
    try {
        return convert_value(lookup_text(document, py::str(kCloudSection), py::str(kIndexKey)), type_obj(&PyLong_Type));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::none();
    }
}

void store_index(py::handle document, py::handle index) {
    put_option(document, py::str(kCloudSection), py::str(kIndexKey), tc::to_text(index));
}

// The place `index` names in `document`: the place there of the account that
// stood at it in the list it was named against (`against`, that list's
// accounts as stored; see place_in). When it named no account of that list,
// or that account is gone, the number as set: the rule of a list change that
// removes the default account (the number stays).
py::object place_now(py::handle store, py::handle document, py::handle index, const py::list& against) {
    py::object as_set = py::reinterpret_borrow<py::object>(index);
    long place = place_in(store, document, py::str(kAccountPrefix), against, as_set.cast<long>());
    return place < 0 ? as_set : py::object(py::int_(place));
}

// Stores the new index, reads it back through the getter, and saves only
// when it passes; the settings in memory are put back either way (the save
// brings the new index). The index is a place in the list: the number names
// the account at that place in the list as the file holds it when set (read
// under the file's lock, held from the trial to the save), so a save that
// succeeds stores the number as it is; one that fails (the write lock held
// elsewhere, a full disk) leaves it pending, and the save that writes it
// later writes the place that account has in the list then written. Not the
// list of the settings in memory: another thread of the process may have a
// change made there, its save waiting for the lock, that a caller who has
// just saved under the lock (add_cloud_config_as_default, a list rebuilt and
// its default named anew) did not see. An account is never found again by
// its identity.
void set_default_config_index(py::handle self, py::handle value) {
    if (unchanged(self, "cloud__default_config_index", value)) return;
    py::object config = self.attr("config");
    py::str section(kCloudSection), key(kIndexKey);
    SettingsFileLock file_lock(self);  // no save of this process takes the trial value in meanwhile
    bool refused;
    {
        py::object old;
        {
            ConfigGuard guard;
            py::object stored = config[section];
            if (!stored.contains(key)) tc::raise_object(tc::lookup("builtins", "KeyError")(key));
            old = lookup_text(config, section, key);
            set_option(config, section, key, tc::to_text(value));
        }
        try {
            self.attr("validation_error") = py::str("");
            py::getattr(self, "cloud__default_config_index");  // the read-back sets validation_error when it fails
            refused = tc::truthy(self.attr("validation_error"));
        } catch (py::error_already_set&) {
            ConfigGuard guard;
            set_option(config, section, key, old);
            throw;
        }
        ConfigGuard guard;
        set_option(config, section, key, old);
    }
    if (refused) return;
    py::object store = py::reinterpret_borrow<py::object>(self), index = py::reinterpret_borrow<py::object>(value);
    py::list against;  // the list the place is named in
    py::object file;
    try {
        file = current_document(self);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;  // a file that no longer reads: the save says so, the change pending
    }
    if (file) {
        against = run_records(file, py::str(kAccountPrefix));
    } else {  // no file yet: the save makes it from the settings in memory
        ConfigGuard guard;
        against = run_records(config, py::str(kAccountPrefix));
    }
    save_change(self, [store, index, against](py::handle document) {
        store_index(document, place_now(store, document, index, against));
    }, true, key_touch(section, key));
}


py::object cloud_config_list(py::handle self) { return self.attr("_get_section_list")(kAccountPrefix); }

// The run is changed as _save_section_list changes it; the default index is
// a place in the list, and stays with the account that stood there in the
// file as the change found it: where the change moved that very account (the
// records before it that the caller removed, say), the index moves with it;
// when it is gone, or a whole new list replaced the run, the index is left as
// it was. An account is never found again by its identity.
void save_accounts(py::handle self, const RunChange& run) {
    save_change(self, [run](py::handle document) {
        py::object index = stored_index(document);
        Landing landing;
        run.apply(document, landing);
        if (index.is_none()) return;
        long at = index.cast<long>();
        if (at < 0 || static_cast<size_t>(at) >= landing.file.size()) return;
        long now = landing.file[static_cast<size_t>(at)];
        if (now >= 0 && now != at) store_index(document, py::int_(now));
    }, true, run.touches(), run.read());
}

void set_cloud_config_list(py::handle self, py::handle value) {
    save_accounts(self, RunChange(self, py::str(kAccountPrefix), value));
}

// The setter's change, telling where each account of `value` now stands in
// the file (-1 for one not written). With `default_index` (a place in
// `value`), the default is set in the same change: the place that account
// lands in (the number as given when it names none of the list, or that
// account is not written), so a change another thread of the process made
// after this one, that the same save writes after it (a record before it
// removed, say), moves the index with the account as every list change
// moves it. Set by a second save, the place would be that of the file before
// that change was written.
py::object save_cloud_config_list(py::handle self, py::handle value, py::handle default_index) {
    RunChange run(self, py::str(kAccountPrefix), value);
    if (default_index.is_none()) {
        save_accounts(self, run);
    } else {
        py::object wanted = py::reinterpret_borrow<py::object>(default_index);
        int overflow = 0;
        long long at = PyLong_AsLongLongAndOverflow(wanted.ptr(), &overflow);
        if (at == -1 && PyErr_Occurred()) throw py::error_already_set();
        const long count = static_cast<long>(py::len(value));
        const long place = overflow == 0 && at >= 0 && at < count ? static_cast<long>(at) : -1;
        py::object touches = run.touches();
        if (!touches.is_none()) touches = touches.attr("union")(key_touch(py::str(kCloudSection), py::str(kIndexKey)));
        save_change(self, [run, wanted, place](py::handle document) {
            run.apply(document);
            long landed = place >= 0 ? run.landed(static_cast<size_t>(place)) : -1;
            store_index(document, landed >= 0 ? py::object(py::int_(landed)) : wanted);
        }, true, touches, run.read());
    }
    py::list places;
    for (size_t i = 0; i < py::len(value); ++i) places.append(py::int_(run.landed(i)));
    return places;
}

constexpr const char* kRegionSection = "k8s";
constexpr const char* kRegionKey = "default_region_key";

py::object default_region_key(py::handle self) {
    return read_or(self, "k8s", "default_region_key", &PyUnicode_Type, py::str(""));
}

// The section of the default region key must be there: KeyError otherwise
// (the setters add no section).
void require_region_section(py::handle self) {
    ConfigGuard guard;
    py::object section = self.attr("config")[py::str(kRegionSection)];
    (void)section;
}

void set_default_region_key(py::handle self, py::handle value) {
    if (unchanged(self, "k8s__default_region_key", value)) return;
    require_region_section(self);
    save_key(self, kRegionSection, kRegionKey, value);
}

// The key, as `document` spells it, of the cluster login that `key` names
// (K8sConfig.key: user name, '@' and host_dns): the login of that very key,
// else the first of that user name whose host is that host by the host rule
// (another spelling of it, as every lookup of a login finds it); None when
// none. A stored record that does not rebuild names none.
py::object login_named(py::handle document, py::handle key) {
    py::object record = tc::lookup("tarvenacore.api_k8s", "K8sConfig");
    py::str wanted = py::reinterpret_borrow<py::str>(key);
    py::object spelled = py::none();
    for (py::handle d : run_records(document, py::str(kLoginPrefix))) {
        try {
            py::object login = record.attr("from_dict")(d);
            py::object stored_key = login.attr("key");
            if (stored_key.equal(wanted)) return stored_key;
            if (!spelled.is_none()) continue;
            py::object user = login.attr("username");
            py::str prefix = py::str(user.is_none() ? py::str("") : tc::to_text(user)) + py::str("@");
            if (tc::truthy(wanted.attr("startswith")(prefix)) &&
                tc::same_host(login.attr("host_dns"), wanted[py::slice(py::len(prefix), py::len(wanted), 1)])) {
                spelled = stored_key;
            }
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
    }
    return spelled;
}

// The default region key set to the key of a stored login as one change that
// holds only while a login that key names is stored (login_named): applied
// to the file as it stands at the save, so a logout of it that the save
// writes first (another thread's, made after the caller read the logins, its
// save waiting for the lock) leaves the key as that logout left it, never
// naming the login gone; a login in again with its host spelled anew is the
// default under its key as the file spells it then.
// True when the file written holds the login (the key is set there), else
// False: what the save wrote, not what the settings in memory held, which
// differ when the file was removed (the save makes it anew from the
// defaults) or another thread's change was applied before this one.
py::object set_default_login_key(py::handle self, py::handle value) {
    py::str section(kRegionSection), name(kRegionKey);
    check_value(section, name, value);
    // An equal key saves nothing while the file holds it. A file removed
    // holds none: the save makes it anew, from the defaults, and says whether
    // the login is there. (The getter runs first either way.)
    const bool same = unchanged(self, "k8s__default_region_key", value);
    const bool removed = unreadable_file(self).is_none() && !tc::path_exists(user_file_path(self));
    if (same && !removed) {
        ConfigGuard guard;
        return py::bool_(!login_named(self.attr("config"), value).is_none());
    }
    require_region_section(self);  // after the getter, which may bring it from the defaults
    // -1 until applied: made in the settings in memory first, then at every
    // save that applies it to the file; the last of those is the one written
    auto held_in_memory = std::make_shared<int>(-1), held_in_file = std::make_shared<int>(-1);
    py::object key = py::reinterpret_borrow<py::object>(value), memory = self.attr("config");
    save_change(self, [section, name, key, memory, held_in_memory, held_in_file](py::handle document) {
        py::object login = login_named(document, key);
        *(document.is(memory) ? held_in_memory : held_in_file) = login.is_none() ? 0 : 1;
        if (!login.is_none()) put_option(document, section, name, login);
    }, true, key_touch(section, name));
    // a save that makes the file from the settings in memory alone applies no change
    return py::bool_((*held_in_file >= 0 ? *held_in_file : *held_in_memory) == 1);
}

constexpr const char* kLoginPassword = "password";

// The records of the cluster login sections with their passwords decrypted
// (clear text from an older file is taken as it is).
// `items` carrying the base `source` carries (records made from those of a read).
py::object hand_out_like(py::handle items, py::handle source) {
    return tc::lookup("tarvenacore.basesettings", "_hand_out")(items, source);
}

// `record` carrying the read, and the identity it was read as, of `source`.
py::object carry_record(py::handle record, py::handle source) {
    return tc::lookup("tarvenacore.basesettings", "_carry_record")(record, source);
}

py::object get_k8s_config_list(py::handle self) {
    py::object record = tc::lookup("tarvenacore.api_k8s", "K8sConfig");
    py::list names;  // the section of each record, for the error of a password that cannot be decrypted
    {
        ConfigGuard guard;
        for (py::handle name : self.attr("config").attr("sections")()) {
            if (tc::truthy(name.attr("startswith")(kLoginPrefix))) names.append(name);
        }
    }
    py::list out;
    size_t index = 0;
    py::object read = self.attr("_get_section_list")(kLoginPrefix);
    for (py::handle d : read) {
        if (PyDict_Check(d.ptr())) {
            auto entries = py::reinterpret_borrow<py::dict>(d);
            py::str key(kLoginPassword);
            if (entries.contains(key) && PyUnicode_Check(py::object(entries[key]).ptr())) {
                py::object section = index < names.size() ? py::object(names[index])
                                                          : py::object(py::str(kLoginPrefix + std::to_string(index)));
                entries[key] = reveal_secret(self, entries[key], kLoginPassword, section_place(section));
            }
        }
        ++index;
        out.append(carry_record(record.attr("from_dict")(d), d));
    }
    return hand_out_like(out, read);  // a list made from these logins is judged against this read
}

// One record per identity (its host_dns and e-mail, login_key): the last one,
// at the place of the first.
py::object unique_k8s_config_list(py::handle, py::handle k8s_config_list) {
    py::dict table;
    for (py::handle r : k8s_config_list) table[login_key(r.attr("host_dns"), r.attr("email"))] = r;
    return py::list(table.attr("values")());
}

void save_k8s_config_list(py::handle self, py::handle k8s_config_list) {
    py::list unique = self.attr("_get_unique_k8s_config_list")(k8s_config_list);
    py::list dicts;
    py::str password(kLoginPassword);
    for (py::handle r : unique) {
        py::object d = r.attr("to_dict")();
        if (PyDict_Check(d.ptr())) {
            auto entries = py::reinterpret_borrow<py::dict>(d);
            if (entries.contains(password)) {
                py::object clear = entries[password];
                if (PyUnicode_Check(clear.ptr()) && tc::chars(clear).length > 0) {
                    entries[password] = protect_secret(self, clear);
                }
            }
        }
        dicts.append(carry_record(d, r));
    }
    // judged against the read these logins came from, when they came from one
    RunChange run(self, py::str(kLoginPrefix), hand_out_like(dicts, k8s_config_list));
    py::object touches = run.touches();
    py::object key = py::none();  // the default region: set in the same change, so no save of another
                                  // process comes between the logins and the login they name
    if (unique.size() > 0) {
        key = unique[unique.size() - 1].attr("key");
        check_value(py::str(kRegionSection), py::str(kRegionKey), key);
        if (!touches.is_none()) touches = touches.attr("union")(key_touch(py::str(kRegionSection), py::str(kRegionKey)));
    }
    save_change(self, [run, key](py::handle document) {
        run.apply(document);
        if (!key.is_none()) put_option(document, py::str(kRegionSection), py::str(kRegionKey), key);
    }, true, touches, run.read());
    if (unique.size() < py::len(k8s_config_list)) {
        tc::log(self.attr("logger"), "info",
                "While saving region info, some regions appeared multiple times. Saved the last one.");
    }
}

py::object linkstore_confs(py::handle self) {
    py::object holder = tc::lookup("tarvenacore.conf_model", "DefinedConnectionConfigurations");
    const unsigned long long at = changes_made();  // before the read: every change up to it is in what is read
    try {
        py::object config = self.attr("config");
        if (tc::truthy(config.attr("has_section")("connections")) &&
            tc::truthy(config.attr("has_option")("connections", "data"))) {
            py::object text = read_setting(self, "connections", "data", &PyUnicode_Type);
            // the record holds the connections' own passwords: kept protected
            if (tc::truthy(text)) text = reveal_secret(self, text, "data", section_place(py::str("connections")));
            if (tc::truthy(text)) return read_connections(holder.attr("from_base64_str")(text), at);
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        raise_unreadable_connections(e);
    }
    return read_connections(holder(py::arg("linkstore_conf_list") = py::list()), at);
}

void set_linkstore_confs(py::handle self, py::handle value) { write_connections(self, value); }

py::object cloud_default_config(py::handle self) {
    py::object index = self.attr("cloud__default_config_index");
    if (index.is_none()) return py::none();
    py::str name = py::str(kAccountPrefix) + tc::to_text(index);
    py::object config = self.attr("config");
    ConfigGuard guard;
    if (tc::truthy(config.attr("has_section")(name)) && index >= py::int_(0)) return section_entries(config, name);
    return py::none();
}

// One record added at the end of the run; the default index stays.
void add_cloud_config(py::handle self, py::handle skysettings_dict) {
    save_accounts(self, RunChange::one(self, py::str(kAccountPrefix), skysettings_dict));
}

// Under the file's lock: the account added and the index set to the place
// the add gives it, as one change, so a change another thread of the process
// has pending and that the same save applies after it (a record before it
// removed, say), or one that later saves make, moves the index with the
// account, as every list change moves it. The place is the one the add gives
// it in the file as it stands at the save (the last one), whatever other
// processes and threads added meanwhile.
void add_cloud_config_as_default(py::handle self, py::handle skysettings_dict) {
    py::object store = py::reinterpret_borrow<py::object>(self), record = py::reinterpret_borrow<py::object>(skysettings_dict);
    locked_change(self, [store, record]() {
        RunChange run = RunChange::one(store, py::str(kAccountPrefix), record);
        py::object touches = run.touches();
        if (!touches.is_none()) touches = touches.attr("union")(key_touch(py::str(kCloudSection), py::str(kIndexKey)));
        save_change(store, [run](py::handle document) {
            run.apply(document);
            long at = run.landed(0);
            store_index(document, at >= 0 ? py::int_(at)
                                          : py::int_(py::len(run_records(document, py::str(kAccountPrefix))) - 1));
        }, true, touches, run.read());
        return py::object(py::none());
    });
}

}  // namespace

void add_account_members(tc::ClassBuilder& c) {
    c.property("cloud__default_config_index", default_config_index, set_default_config_index,
               "Place of the default cloud account in the list (None when unreadable; negative: none). It\n"
               "is a place, never an account found again by its identity: the number names the account\n"
               "at that place in the list as the file holds it when set (read under the file's lock), and\n"
               "is stored as set; when its save fails, the save that writes it later stores the place that\n"
               "account has then (the number as set when it named none, or that account is gone).", tc::Int);
    c.property("cloud_config_list", cloud_config_list, set_cloud_config_list,
               "The cloud accounts (dictionaries of texts), stored as sections cloud_config_0, 1, ...\n"
               "An account is (cloud, cloud_region, profile, account_id, user_name), a missing cloud being\n"
               "AWS; its keys, instance profile and MFA device take no part, and two accounts of one\n"
               "identity are both stored. The list read carries what it read: a list saved from it or\n"
               "from its records (filtered, extended, reordered, edited or renamed in place, saved again)\n"
               "changes only the accounts that differ from the read; an account read keeps its own place\n"
               "among those of its identity, and the default index moves with the account at its place\n"
               "(a new list leaves the number as it is). A list filtered down to nothing carries its read only as the list object read\n"
               "(emptied in place: L[:] = [r for r in L if ...]); a new list, empty (a comprehension\n"
               "[a for a in L if ...] that filters every account out included) or of new dictionaries or\n"
               "copies (dict(record)), replaces every account, as the setter does. A plain list(L) is\n"
               "judged against L's read each time it is saved.",
               kAnyList);
    c.property("k8s__default_region_key", default_region_key, set_default_region_key,
               "Key of the default cluster login ('' when none or unreadable).", tc::Str);
    c.method("_set_default_login_key", {{"value", tc::Str}}, set_default_login_key,
             "Make `value`, the key of a stored cluster login (K8sConfig.key), the default region key, as\n"
             "one change that holds only while a login that key names is stored (that very key, else the\n"
             "user name and the host by the host rule): at the save it is applied to the file as it\n"
             "stands, sets the key of that login as the file spells it, and leaves the key as it is\n"
             "there when that login is gone. True when the file written holds the login, else False\n"
             "(nothing set there). An equal key saves nothing while the file holds it.");
    c.method("get_k8s_config_list", {}, get_k8s_config_list,
             "The stored cluster logins (K8sConfig records), in section order; the list and its records\n"
             "carry what was read (see save_k8s_config_list).");
    c.method("_get_unique_k8s_config_list", {{"k8s_config_list", kAnyList}}, unique_k8s_config_list,
             "One record per (host_dns, email): the last one, at the place of the first. Hosts are\n"
             "compared by the host rule: scheme, case, default port, a trailing '/' or '.' aside, names\n"
             "as the HTTP stack reads them (IDNA 2008), IPv6 in its short form.");
    c.method("save_k8s_config_list", {{"k8s_config_list", kAnyList}}, save_k8s_config_list,
             "Store the cluster logins, one per host and e-mail (the last record of a pair at the place\n"
             "of the first); the last one kept becomes the default region. Two logins of one host and\n"
             "user name with two e-mails are two logins. A list that get_k8s_config_list handed out, or\n"
             "one holding its records, changes only the logins that differ from that read; a list of\n"
             "logins built anew or rebuilt from copies (K8sConfig.from_dict), the empty list included,\n"
             "replaces every stored login.");
    c.property("linkstore_confs", linkstore_confs, set_linkstore_confs,
               "The saved data connections (a new DefinedConnectionConfigurations on every read). A\n"
               "holder read here carries what was read, and so do its records: setting it (or a holder\n"
               "of its records) changes only the connections that differ from that read, by uuid; a\n"
               "holder built anew replaces every saved connection.");
    c.property("cloud_default_config", cloud_default_config, nullptr,
               "The default cloud account (a new dictionary), or None.");
    c.method("add_cloud_config", {{"skysettings_dict", kAnyDict}}, add_cloud_config,
             "Add a cloud account at the end of the stored list and save (as the setter's add: an\n"
             "account of an identity already stored is stored a second time). An add whose save\n"
             "failed, still pending, is dropped when the very same account (all it holds) is added again;\n"
             "one of its identity with other keys is added beside it.");
    c.method("_save_cloud_config_list", {{"value", kAnyList}, tc::opt("default_index", tc::Int)},
             save_cloud_config_list,
             "Store the accounts as the cloud_config_list setter does; the place each account of the\n"
             "list now has in the file (-1 for one not written). With default_index (a place in the\n"
             "list), the default index is set in the same change to the place that account lands in\n"
             "(the number as given when it names no account of the list, or one not written).");
    c.method("add_cloud_config_as_default", {{"skysettings_dict", kAnyDict}}, add_cloud_config_as_default,
             "Add a cloud account (as add_cloud_config) and make its place the default: the place the\n"
             "add gave it in the file (the last).");
    add_connection_members(c);
}

}  // namespace basesettings
