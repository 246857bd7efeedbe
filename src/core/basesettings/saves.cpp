// Saves of ConfBase: the whole-file save under the write lock, single
// values, and lists of records kept as numbered sections.
#include "basesettings.hpp"

#include <string>

namespace basesettings {
namespace {

py::str numbered(py::handle prefix, long index) {
    return py::str(tc::to_text(prefix) + py::str(std::to_string(index)));
}

bool has_prefix(py::handle name, py::handle prefix) { return tc::truthy(name.attr("startswith")(prefix)); }

void save(py::handle self) {
    py::object unreadable = unreadable_file(self);
    if (!unreadable.is_none()) {
        py::object msg = py::str("Settings file ") + tc::to_text(unreadable) +
                         py::str(" could not be read when the settings were loaded; it is not overwritten. "
                                 "Repair or remove it and start again.");
        tc::raise_object(tc::lookup("builtins", "PermissionError")(msg));
    }
    // the file's lock first (it orders the saves of every process), then the store's own
    SettingsFileLock file_lock(self);
    tc::TimedLock lock(self.attr("write_lock"), "");
    protect_saved_passwords(self);  // the file never holds a password in clear text
    // what other processes saved meanwhile, with this process's changes on top
    refresh_from_file(self);
    py::object path = self.attr("get_config_file_path")();
    py::object sio = tc::lookup("io", "StringIO")();
    py::object written;
    {
        ConfigGuard guard;
        self.attr("config").attr("write")(sio);
        written = settings_state(self.attr("config"));
    }
    std::string data(tc::utf8(sio.attr("getvalue")()));
    std::string target = tc::fs_encode(tc::module("os").attr("path").attr("realpath")(path));
    int err;
    {
        py::gil_scoped_release nogil;
        err = tc::atomic_write(target, data, false);
    }
    if (err) tc::raise_errno(err, path);
    remember_file(self, written);
}

// Runs `change` holding the settings file's lock, after taking in what other
// processes saved: a read, change and save inside it loses nothing.
py::object locked_change(py::handle self, py::handle change) {
    SettingsFileLock file_lock(self);
    if (unreadable_file(self).is_none()) refresh_from_file(self);
    return py::reinterpret_borrow<py::object>(change)();
}

// Converts the keys of `record` named in `types`; a value that does not
// convert stays text, with a warning.
void convert_record(py::handle self, py::dict record, py::dict types) {
    for (auto item : types) {
        if (!record.contains(item.first)) continue;
        py::object text = record[item.first];
        try {
            record[item.first] = convert_value(text, item.second);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            tc::HandledScope scope(e);
            py::str msg = py::str("Unable to convert ") + tc::to_text(text) + py::str(" to type :") +
                          tc::to_text(item.second);
            tc::log(self.attr("logger"), "warning", msg, true);
        }
    }
}

py::object get_section_list(py::handle self, py::handle section_prefix, py::handle type_dict) {
    py::object config = self.attr("config");
    py::list records;
    {
        ConfigGuard guard;
        for (py::handle name : config.attr("sections")()) {
            if (has_prefix(name, section_prefix)) records.append(section_entries(config, name));
        }
    }
    if (!type_dict.is_none()) {
        for (py::handle rec : records) {
            convert_record(self, py::reinterpret_borrow<py::dict>(rec), py::reinterpret_borrow<py::dict>(type_dict));
        }
    }
    return records;
}

// The (key, text) pairs of each record, checked against a scratch document
// before the old run is touched, so a refused list leaves it whole.
py::list prepared_records(py::handle config, py::handle prefix, py::handle value) {
    py::object scratch = new_parser();
    py::list prepared;
    long index = 0;
    for (py::handle rec : value) {
        std::string where = "Record " + std::to_string(index) + " of '" + std::string(tc::utf8(prefix)) + "'";
        if (!PyDict_Check(rec.ptr())) tc::raise(PyExc_TypeError, where + " must be a dictionary");
        py::str section = numbered(prefix, index);
        check_name(section, "Section name");
        scratch.attr("add_section")(section);
        py::set seen;
        py::list entries;
        for (auto item : py::reinterpret_borrow<py::dict>(rec)) {
            if (!PyUnicode_Check(item.first.ptr())) tc::raise(PyExc_TypeError, where + ": keys must be text");
            std::string k(tc::utf8(item.first));
            if (item.second.is_none()) tc::raise(PyExc_ValueError, where + ": key '" + k + "' has no value");
            py::object lk = config.attr("optionxform")(item.first);
            if (seen.contains(lk)) {
                tc::raise(PyExc_ValueError, where + ": key '" + k + "' occurs twice (keys ignore case)");
            }
            seen.add(lk);
            py::str text = tc::to_text(item.second);
            set_option(scratch, section, item.first, text);
            entries.append(py::make_tuple(item.first, text));
        }
        prepared.append(entries);
        ++index;
    }
    return prepared;
}

void save_section_list(py::handle self, py::handle section_prefix, py::handle value) {
    py::object config = self.attr("config");
    py::list prepared = prepared_records(config, section_prefix, value);
    {
        ConfigGuard guard;
        note_section_run(self, section_prefix);
        for (py::handle name : config.attr("sections")()) {
            if (has_prefix(name, section_prefix)) config.attr("remove_section")(name);
        }
        long index = 0;
        for (py::handle entries : prepared) {
            py::str name = numbered(section_prefix, index++);
            config.attr("add_section")(name);
            for (py::handle kv : entries) config.attr("set")(name, kv[py::int_(0)], stored_form(kv[py::int_(1)]));
        }
    }
    self.attr("_save")();
}

void save_value(py::handle self, py::handle section, py::handle key, py::handle value) {
    check_name(key, "Key");  // before a new section is added for it
    {
        ConfigGuard guard;
        py::object config = self.attr("config");
        ensure_section(config, section);
        set_option(config, section, key, value);
    }
    self.attr("_save")();
}

}  // namespace

py::object unreadable_file(py::handle self) {
    py::object d = py::reinterpret_borrow<py::object>(self).attr("__dict__");
    return d.attr("get")(kUnreadableAttr);
}

void save_if_possible(py::handle self) {
    if (!unreadable_file(self).is_none()) return;
    self.attr("_save")();
}

void store_and_save(py::handle self, const char* section, const char* key, py::handle text) {
    {
        ConfigGuard guard;
        py::object config = self.attr("config");
        ensure_section(config, py::str(section));
        set_option(config, py::str(section), py::str(key), text);
    }
    self.attr("_save")();
}

void add_save(tc::ClassBuilder& c) {
    c.method("_save", {}, save,
             "Write the user settings file (owner-only, atomically) under the file's lock (a lock\n"
             "file beside it, shared with other processes) and the write lock: the file is read\n"
             "again and this process's changes since it last read or wrote it are put on top, so\n"
             "nothing another process saved is lost. TimeoutError when the write lock is not\n"
             "taken within 3 seconds.");
    c.method("_locked_change", {"change"}, locked_change,
             "Call change() holding the settings file's lock, after taking in what other processes\n"
             "saved; its result. A read, change and save inside it loses no other process's save.");
}

void add_section_lists(tc::ClassBuilder& c) {
    c.method("_get_section_list", {{"section_prefix", tc::Str}, tc::opt("type_dict", tc::Dict)}, get_section_list,
             "The sections whose names start with the prefix, in file order, as dictionaries.");
    c.method("_save_section_list", {{"section_prefix", tc::Str}, {"value", tc::List}}, save_section_list,
             "Replace the sections that start with the prefix by one numbered section per record\n"
             "(prefix + 0, 1, ...) and save once.");
    c.method("_save_value", {{"section", tc::Str}, {"key", tc::Str}, {"value", tc::Str}}, save_value,
             "Set one key (adding its section when missing) and save.");
}

}  // namespace basesettings
