// Saves of ConfBase: every change is one transaction on the user settings
// file as it stands now (under the file's lock: read, apply this change,
// write whole, take what was written as the settings in memory), single
// values, and lists of records kept as numbered sections.
#include "basesettings.hpp"

#include <string>

namespace basesettings {
namespace {

py::str numbered(py::handle prefix, long index) {
    return py::str(tc::to_text(prefix) + py::str(std::to_string(index)));
}

bool has_prefix(py::handle name, py::handle prefix) { return tc::truthy(name.attr("startswith")(prefix)); }

py::dict copy_dict(py::handle d) {
    PyObject* c = PyDict_Copy(d.ptr());
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(c);
}

// The transaction: `change(document)` applied to the file as it stands; with
// no change, the settings held in memory are written as they stand. The file
// is read even then: one that no longer reads as settings is never replaced.
void save(py::handle self, py::handle change) {
    py::object unreadable = unreadable_file(self);
    if (!unreadable.is_none()) {
        // the settings in memory are the only ones: the change lives there alone
        if (!change.is_none()) {
            py::object document;
            {
                ConfigGuard guard;
                document = copy_document(self.attr("config"));
            }
            change(document);
            adopt(self, document);
        }
        py::object msg = py::str("Settings file ") + tc::to_text(unreadable) +
                         py::str(" could not be read when the settings were loaded; it is not overwritten. "
                                 "Repair or remove it and start again.");
        tc::raise_object(tc::lookup("builtins", "PermissionError")(msg));
    }
    // the file's lock first (it orders the saves of every process), then the store's own
    SettingsFileLock file_lock(self);
    tc::TimedLock lock(self.attr("write_lock"), "");
    py::object document = current_document(self);
    if (!document || change.is_none()) {
        // no file to start from (it is made anew from everything in memory), or a plain save
        ConfigGuard guard;
        document = copy_document(self.attr("config"));
    }
    if (!change.is_none()) change(document);
    protect_clear_passwords(self, document);  // the file never holds a password in clear text
    py::object sio = tc::lookup("io", "StringIO")();
    document.attr("write")(sio);
    std::string data(tc::utf8(sio.attr("getvalue")()));
    py::object path = self.attr("get_config_file_path")();
    std::string target = tc::fs_encode(path);  // a link at its name is replaced, never written through
    int err;
    tc::without_gil([&] {
        err = tc::atomic_write(target, data, false);
    });
    if (err) tc::raise_errno(err, path);
    adopt(self, document);
}

py::object locked_change_method(py::handle self, py::handle change) {
    SettingsFileLock file_lock(self);
    if (unreadable_file(self).is_none()) {
        py::object document = current_document(self);
        if (document) adopt(self, document);
    }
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

// The records of `value` as the file stores them (keys as the reader keeps
// them, texts in their stored form), each checked against a scratch document
// first, so a refused list changes nothing.
py::list stored_records(py::handle config, py::handle prefix, py::handle value) {
    py::object scratch = new_parser();
    py::list records;
    long index = 0;
    for (py::handle rec : value) {
        std::string where = "Record " + std::to_string(index) + " of '" + std::string(tc::utf8(prefix)) + "'";
        if (!PyDict_Check(rec.ptr())) tc::raise(PyExc_TypeError, where + " must be a dictionary");
        py::str section = numbered(prefix, index);
        check_name(section, "Section name");
        scratch.attr("add_section")(section);
        py::dict stored;
        for (auto item : py::reinterpret_borrow<py::dict>(rec)) {
            if (!PyUnicode_Check(item.first.ptr())) tc::raise(PyExc_TypeError, where + ": keys must be text");
            std::string k(tc::utf8(item.first));
            if (item.second.is_none()) tc::raise(PyExc_ValueError, where + ": key '" + k + "' has no value");
            py::object lk = config.attr("optionxform")(item.first);
            if (stored.contains(lk)) {
                tc::raise(PyExc_ValueError, where + ": key '" + k + "' occurs twice (keys ignore case)");
            }
            py::str text = tc::to_text(item.second);
            set_option(scratch, section, item.first, text);
            stored[lk] = stored_form(text);
        }
        records.append(stored);
        ++index;
    }
    return records;
}

// The sections of a document's run, as stored, in file order: (name, entries).
py::list run_sections(py::handle document, py::handle prefix) {
    py::list run;
    for (auto item : sections_of(document)) {
        if (has_prefix(item.first, prefix)) run.append(py::make_tuple(item.first, copy_dict(item.second)));
    }
    return run;
}

// A stored value as records are compared: a protected secret by its clear
// text (each save protects it anew, with a new token).
py::object comparable_value(py::handle store, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    try {  // a value that is not protected comes back as it is
        return reveal_secret(store, value, "value", "settings");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return py::reinterpret_borrow<py::object>(value);
    }
}

py::dict comparable(py::handle store, py::handle record) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(record)) out[item.first] = comparable_value(store, item.second);
    return out;
}

py::list comparable_all(py::handle store, py::handle records) {
    py::list out;
    for (py::handle rec : records) out.append(comparable(store, rec));
    return out;
}

void save_section_list(py::handle self, py::handle section_prefix, py::handle value) {
    RunChange run(self, section_prefix, value);
    save_change(self, [run](py::handle document) { run.apply(document); });
}

void save_value(py::handle self, py::handle section, py::handle key, py::handle value) {
    check_name(key, "Key");  // before a new section is added for it
    save_key(self, section, key, value);
}

}  // namespace

RunChange::RunChange(py::handle store, py::handle prefix, py::handle records)
    : store_(py::reinterpret_borrow<py::object>(store)), prefix_(py::reinterpret_borrow<py::object>(prefix)) {
    py::object config = store.attr("config");
    ours_ = stored_records(config, prefix, records);
    ConfigGuard guard;
    for (py::handle section : run_sections(config, prefix)) base_.append(section[py::int_(1)]);
}

// This process's records, less those that another process removed meanwhile
// (and this one kept as they were), then those that another process added;
// renumbered from 0 at the end of the document.
void RunChange::apply(py::handle document) const {
    py::list fresh;
    for (py::handle section : run_sections(document, prefix_)) fresh.append(section[py::int_(1)]);
    py::list nb = comparable_all(store_, base_), no = comparable_all(store_, ours_), nf = comparable_all(store_, fresh);
    py::list removed_by_others;
    for (py::handle rec : nb) {
        if (!nf.contains(rec)) removed_by_others.append(rec);
    }
    py::list result, result_cmp;
    for (size_t i = 0; i < ours_.size(); ++i) {
        if (removed_by_others.contains(no[i])) continue;
        result.append(ours_[i]);
        result_cmp.append(no[i]);
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (nb.contains(nf[i]) || result_cmp.contains(nf[i])) continue;
        result.append(fresh[i]);
        result_cmp.append(nf[i]);
    }
    py::dict sections = sections_of(document);
    for (py::handle name : py::list(sections.attr("keys")())) {
        if (has_prefix(name, prefix_)) document.attr("remove_section")(name);
    }
    long index = 0;
    for (py::handle rec : result) {
        py::str name = numbered(prefix_, index++);
        document.attr("add_section")(name);
        py::dict target = py::reinterpret_borrow<py::dict>(sections[name]);
        for (auto item : py::reinterpret_borrow<py::dict>(rec)) target[item.first] = item.second;
    }
}

py::object find_record(py::handle store, py::handle document, py::handle prefix, py::handle record) {
    py::dict wanted = comparable(store, record);
    for (py::handle section : run_sections(document, prefix)) {
        if (comparable(store, section[py::int_(1)]).equal(wanted)) return section[py::int_(0)];
    }
    return py::none();
}

py::dict stored_entries(py::handle document, py::handle section) {
    py::dict sections = sections_of(document);
    if (!sections.contains(section)) return py::dict();
    return copy_dict(sections[section]);
}

py::object unreadable_file(py::handle self) {
    py::object d = py::reinterpret_borrow<py::object>(self).attr("__dict__");
    return d.attr("get")(kUnreadableAttr);
}

void save_change(py::handle self, Change change) { self.attr("_save")(py::cpp_function(std::move(change))); }

void save_key(py::handle self, py::handle section, py::handle key, py::handle text) {
    check_value(section, key, text);
    py::object s = py::reinterpret_borrow<py::object>(section), k = py::reinterpret_borrow<py::object>(key),
               t = py::reinterpret_borrow<py::object>(text);
    save_change(self, [s, k, t](py::handle document) {
        put_option(document, s, k, t);
    });
}

void save_key(py::handle self, const char* section, const char* key, py::handle text) {
    save_key(self, py::str(section), py::str(key), text);
}

py::object locked_change(py::handle self, std::function<py::object()> change) {
    return self.attr("_locked_change")(py::cpp_function(std::move(change)));
}

void add_save(tc::ClassBuilder& c) {
    c.method("_save", {tc::opt("change")}, save,
             "Write the user settings file (owner-only, atomically) under the file's lock (a lock\n"
             "file beside it, shared with other processes) and the write lock. With `change`, a\n"
             "callable taking a document (a ConfigParser): the file is read as it stands now,\n"
             "change(document) is applied to it, the result is written whole and becomes the\n"
             "settings in memory, so a process writes only what it changes. Without it, the\n"
             "settings in memory are written as they stand. A file that cannot be read as\n"
             "settings is not overwritten (PermissionError; when it could not be read at load,\n"
             "the change is made in memory alone). TimeoutError when the write lock is\n"
             "not taken within 3 seconds.");
    c.method("_locked_change", {"change"}, locked_change_method,
             "Call change() holding the settings file's lock, the settings in memory made what the\n"
             "file holds now first; its result. A read, change and save inside it loses no other\n"
             "process's save.");
}

void add_section_lists(tc::ClassBuilder& c) {
    c.method("_get_section_list", {{"section_prefix", tc::Str}, tc::opt("type_dict", tc::Dict)}, get_section_list,
             "The sections whose names start with the prefix, in file order, as dictionaries.");
    c.method("_save_section_list", {{"section_prefix", tc::Str}, {"value", tc::List}}, save_section_list,
             "Replace the sections that start with the prefix by one numbered section per record\n"
             "(prefix + 0, 1, ...) and save once. Records another process added or removed since\n"
             "this store last read the file stay added or removed.");
    c.method("_save_value", {{"section", tc::Str}, {"key", tc::Str}, {"value", tc::Str}}, save_value,
             "Set one key (adding its section when missing) and save.");
}

}  // namespace basesettings
