// Saves of ConfBase: changes made in memory and kept pending until a save
// applies them, under the file's lock, to the file as it stands now (read,
// apply, write whole, take in what was written), single values, and lists of
// records kept as numbered sections, judged against the list their caller read.
#include "basesettings.hpp"

#include <cstdint>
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

// Age after which a working copy of the settings file is a killed save's: a
// save, or the first copy of the defaults (made without the lock), that still
// runs touches its copy well within it.
constexpr long kStaleCopySec = 60;

// ---- pending changes ----
//
// Kept beside each store (never in its __dict__): the changes made in memory
// and not yet written ("pending", in order), and "base", what the file held
// when the store last took it in, with the pending changes on top. What
// `config` holds beyond `base` the caller set itself.

py::object* g_pending = nullptr;  // weakref.WeakKeyDictionary: store -> {"pending": [...], "base": document}

py::dict pending_state(py::handle store) {
    if (!g_pending) g_pending = new py::object(tc::lookup("weakref", "WeakKeyDictionary")());
    py::object found = g_pending->attr("get")(store);
    if (!found.is_none()) return py::reinterpret_borrow<py::dict>(found);
    py::dict state;
    state["pending"] = py::list();
    {
        ConfigGuard guard;
        state["base"] = copy_document(store.attr("config"));
    }
    (*g_pending)[store] = state;
    return state;
}

py::list pending_of(py::dict state) { return py::reinterpret_borrow<py::list>(state["pending"]); }

// One difference of `config` from `base`: ("set", section, key, raw text),
// ("remove", section, key), ("drop", section); section None is DEFAULT.
// The differences keep the order of `config`, so new sections come in it.
py::list differences(py::handle base, py::handle config) {
    py::list out;
    auto compare = [&out](py::handle section, py::dict before, py::dict now) {
        for (auto item : now) {
            if (!before.contains(item.first) || !py::object(before[item.first]).equal(item.second)) {
                out.append(py::make_tuple("set", section, item.first, item.second));
            }
        }
        for (auto item : before) {
            if (!now.contains(item.first)) out.append(py::make_tuple("remove", section, item.first));
        }
    };
    compare(py::none(), defaults_of(base), defaults_of(config));
    py::dict before = sections_of(base), now = sections_of(config);
    for (auto item : now) {
        py::dict old = before.contains(item.first) ? py::dict(before[item.first]) : py::dict();
        if (!before.contains(item.first)) out.append(py::make_tuple("add", item.first));
        compare(item.first, old, py::reinterpret_borrow<py::dict>(item.second));
    }
    for (auto item : before) {
        if (!now.contains(item.first)) out.append(py::make_tuple("drop", item.first));
    }
    return out;
}

// The differences made in `document`, raw texts as they are.
void apply_differences(py::handle document, py::handle diffs) {
    py::dict sections = sections_of(document);
    for (py::handle d : diffs) {
        std::string kind(tc::utf8(d[py::int_(0)]));
        py::object section = d[py::int_(1)];
        if (kind == "add") {
            if (!sections.contains(section)) document.attr("add_section")(section);
        } else if (kind == "drop") {
            document.attr("remove_section")(section);
        } else {
            if (!section.is_none() && !sections.contains(section)) document.attr("add_section")(section);
            py::dict table = section.is_none() ? defaults_of(document) : py::dict(sections[section]);
            if (kind == "set") {
                table[d[py::int_(2)]] = d[py::int_(3)];
            } else {
                table.attr("pop")(d[py::int_(2)], py::none());
            }
        }
    }
}

// Takes `document` (what the file holds now; the caller hands it over) in as
// the settings in memory, the first `written` pending changes being in it: the
// rest stay pending and go on top of it, and so does what the caller set in
// `config` itself.
void take_in(py::handle store, py::handle document, size_t written) {
    py::dict state = pending_state(store);
    ConfigGuard guard;
    py::object config = store.attr("config");
    py::list diffs = differences(state["base"], config);
    py::list pending = pending_of(state);
    if (written > 0) {
        if (PyList_SetSlice(pending.ptr(), 0, static_cast<Py_ssize_t>(written), nullptr) < 0) {
            throw py::error_already_set();
        }
    }
    for (py::handle change : pending) change(document);
    take_contents(config, document);
    apply_differences(config, diffs);
    state["base"] = document;
}

// Under the file's lock: the file as it stands taken in (nothing when there
// is none, or the store works from memory alone).
void refresh(py::handle self) {
    if (!unreadable_file(self).is_none()) return;
    py::object document = current_document(self);
    if (document) take_in(self, document, 0);
}

bool nothing_pending(py::handle self) {
    py::dict state = pending_state(self);
    ConfigGuard guard;
    return py::len(pending_of(state)) == 0 && py::len(differences(state["base"], self.attr("config"))) == 0;
}

// Makes the change in memory (and in the base the differences are taken
// from) and keeps it pending.
void record(py::handle self, Change change) {
    py::object fn = py::cpp_function(std::move(change));
    py::dict state = pending_state(self);
    ConfigGuard guard;
    fn(self.attr("config"));
    fn(state["base"]);
    pending_of(state).append(fn);
}

// The transaction: under the file's lock and the write lock, every pending
// change, then what the caller set in `config` itself, applied to the file as
// it stands; the result written whole (owner-only, atomically) and taken in.
// With no file to start from, it is made anew from everything in memory. A
// failure leaves every change pending, and in memory.
void save(py::handle self) {
    py::object unreadable = unreadable_file(self);
    if (!unreadable.is_none()) {
        // the settings in memory are the only ones: the changes live there alone
        {
            py::dict state = pending_state(self);
            ConfigGuard guard;
            pending_of(state).attr("clear")();
            state["base"] = copy_document(self.attr("config"));
        }
        py::object msg = py::str("Settings file ") + tc::to_text(unreadable) +
                         py::str(" could not be read when the settings were loaded; it is not overwritten. "
                                 "Repair or remove it and start again.");
        tc::raise_object(tc::lookup("builtins", "PermissionError")(msg));
    }
    // the file's lock first (it orders the saves of every process), then the store's own
    SettingsFileLock file_lock(self);
    tc::TimedLock lock(self.attr("write_lock"), "");
    py::object path = self.attr("get_config_file_path")();
    std::string target = tc::fs_encode(path);  // a link at its name is replaced, never written through
    py::object document = current_document(self);
    const bool from_file = static_cast<bool>(document);
    py::dict state = pending_state(self);
    py::list changes, diffs;
    {
        ConfigGuard guard;
        changes = pending_of(state)[py::slice(0, PY_SSIZE_T_MAX, 1)];  // a copy: others may add meanwhile
        diffs = differences(state["base"], self.attr("config"));
        if (!from_file) document = copy_document(self.attr("config"));  // everything in memory
    }
    if (from_file) {
        for (py::handle change : changes) {
            try {
                change(document);
            } catch (py::error_already_set&) {
                ConfigGuard guard;  // a change that cannot be applied would stop every later save
                pending_of(state).attr("remove")(change);
                throw;
            }
        }
        apply_differences(document, diffs);
    }
    protect_clear_passwords(self, document);  // the file never holds a password in clear text
    py::object sio = tc::lookup("io", "StringIO")();
    document.attr("write")(sio);
    std::string data(tc::utf8(sio.attr("getvalue")()));
    int err;
    tc::without_gil([&] {
        tc::sweep_working_copies(target, kStaleCopySec);  // those of saves killed half-way
        err = tc::atomic_write(target, data, false);
    });
    if (err) tc::raise_errno(err, path);
    take_in(self, document, py::len(changes));
}

py::object locked_change_method(py::handle self, py::handle change) {
    SettingsFileLock file_lock(self);
    refresh(self);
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

// ---- the runs read ----
//
// A list saved from an earlier read is judged against that read. The reads of
// each run of each store are kept (raw entries as stored, the last few of
// each thread) until the thread that made them saves that run; the save is
// judged against the one its list was made from (see RunChange), whichever
// thread made it: a list read on one thread may be saved on another.

// Reads of one run kept per thread until it is saved, and of threads that ended.
constexpr size_t kReadsKept = 8;
constexpr size_t kEndedReadsKept = 64;

// WeakKeyDictionary store -> {prefix: [kept reads, oldest first]}
py::object* g_reads = nullptr;
// threading.local; .token: an object of the thread's own that marks its reads
// (weakly: it goes with the thread, so a thread that ends and one that starts
// later never share one, and the reads of ended threads are told apart);
// .chosen: {(id of store, prefix): reads} named by keep_reads_of.
py::object* g_thread = nullptr;

py::object thread_local_state() {
    if (!g_thread) g_thread = new py::object(tc::lookup("threading", "local")());
    return *g_thread;
}

py::object thread_token() {
    py::object state = thread_local_state();
    py::object token = py::getattr(state, "token", py::none());
    if (token.is_none()) {
        token = py::set();  // any object that can be weakly referenced
        state.attr("token") = token;
    }
    return token;
}

py::dict chosen_reads() {
    py::object state = thread_local_state();
    py::object chosen = py::getattr(state, "chosen", py::none());
    if (chosen.is_none()) {
        chosen = py::dict();
        state.attr("chosen") = chosen;
    }
    return py::reinterpret_borrow<py::dict>(chosen);
}

py::object chosen_key(py::handle store, py::handle prefix) {
    return py::make_tuple(py::int_(reinterpret_cast<uintptr_t>(store.ptr())), prefix);
}

py::dict reads_of(py::handle store) {
    if (!g_reads) g_reads = new py::object(tc::lookup("weakref", "WeakKeyDictionary")());
    py::object found = g_reads->attr("get")(store);
    if (!found.is_none()) return py::reinterpret_borrow<py::dict>(found);
    py::dict fresh;
    (*g_reads)[store] = fresh;
    return fresh;
}

// The sections of a document's run, as stored, in file order: (name, entries).
py::list run_sections(py::handle document, py::handle prefix) {
    py::list run;
    for (auto item : sections_of(document)) {
        if (has_prefix(item.first, prefix)) run.append(py::make_tuple(item.first, copy_dict(item.second)));
    }
    return run;
}

py::list run_entries(py::handle document, py::handle prefix) {
    py::list entries;
    for (py::handle section : run_sections(document, prefix)) entries.append(section[py::int_(1)]);
    return entries;
}

// The ids of the objects of `items`.
py::set ids_of(py::handle items) {
    py::set ids;
    for (py::handle item : items) ids.add(py::int_(reinterpret_cast<uintptr_t>(item.ptr())));
    return ids;
}

// One kept read: [raw entries as stored, the objects handed out for its
// records, the take of the file's lock it was made under (0: none), the list
// _get_section_list returned, a weak reference to the token of the thread
// that made it].
constexpr int kEntries = 0, kObjects = 1, kHold = 2, kReturned = 3, kThread = 4;

// The token of the thread that made a kept read; None once that thread ended.
py::object maker_of(py::handle read) { return py::object(read[py::int_(kThread)])(); }

bool is_thread(py::handle read, py::handle token) { return maker_of(read).is(token); }

// Drops kept reads: those of `dropped` (by identity) and, past the bounds,
// the oldest of the thread `token` and the oldest of threads that ended (a
// list one of them read may still be saved by another thread).
void drop_reads(py::list kept, py::handle token, py::list dropped) {
    py::set gone = ids_of(dropped);
    py::list left;
    size_t mine = 0, ended = 0;
    for (py::handle read : kept) {
        if (gone.contains(py::int_(reinterpret_cast<uintptr_t>(read.ptr())))) continue;
        left.append(read);
        py::object maker = maker_of(read);
        mine += maker.is(token) ? 1 : 0;
        ended += maker.is_none() ? 1 : 0;
    }
    py::list kept_now;
    for (py::handle read : left) {
        py::object maker = maker_of(read);
        if (maker.is(token) && mine > kReadsKept) {
            --mine;
            continue;
        }
        if (maker.is_none() && ended > kEndedReadsKept) {
            --ended;
            continue;
        }
        kept_now.append(read);
    }
    if (PyList_SetSlice(kept.ptr(), 0, PY_SSIZE_T_MAX, kept_now.ptr()) < 0) throw py::error_already_set();
}

py::object get_section_list(py::handle self, py::handle section_prefix, py::handle type_dict) {
    py::object config = self.attr("config");
    py::list records, read;
    {
        ConfigGuard guard;
        for (py::handle name : config.attr("sections")()) {
            if (has_prefix(name, section_prefix)) records.append(section_entries(config, name));
        }
        read = run_entries(config, section_prefix);
    }
    py::dict reads = reads_of(self);
    if (!reads.contains(section_prefix)) reads[section_prefix] = py::list();
    py::list kept = reads[section_prefix];
    py::object token = thread_token();
    py::list entry;
    entry.append(read);
    entry.append(records[py::slice(0, PY_SSIZE_T_MAX, 1)]);  // a copy: the caller may change its list
    entry.append(py::int_(file_lock_hold(self)));
    entry.append(records);
    entry.append(tc::lookup("weakref", "ref")(token));
    kept.append(entry);
    drop_reads(kept, token, py::list());
    if (!type_dict.is_none()) {
        for (py::handle rec : records) {
            convert_record(self, py::reinterpret_borrow<py::dict>(rec), py::reinterpret_borrow<py::dict>(type_dict));
        }
    }
    return records;
}

// Of `candidates` (kept reads), those that handed out the most of the objects
// in `sources`; none when none did.
py::list by_identity(py::list candidates, py::handle sources) {
    py::set ids = ids_of(sources);
    py::list best;
    size_t most = 0;
    for (py::handle read : candidates) {
        size_t n = 0;
        for (py::handle obj : py::list(read[py::int_(kObjects)])) {
            n += ids.contains(py::int_(reinterpret_cast<uintptr_t>(obj.ptr()))) ? 1 : 0;
        }
        if (n > most) {
            most = n;
            best = py::list();
        }
        if (n == most && n > 0) best.append(read);
    }
    return best;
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
            check_name(item.first, "Key");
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

// Each record as compared (see comparable), in a form that hashes (the set of
// its entries), so long lists compare in linear time.
py::list comparable_all(py::handle store, py::handle records) {
    py::object frozen = tc::lookup("builtins", "frozenset");
    py::list out;
    for (py::handle rec : records) out.append(frozen(comparable(store, rec).attr("items")()));
    return out;
}

// How many records one list holds that the other does not, both ways.
size_t records_apart(py::list a, py::list b) {
    py::set in_a(a), in_b(b);
    size_t n = 0;
    for (py::handle rec : a) n += in_b.contains(rec) ? 0 : 1;
    for (py::handle rec : b) n += in_a.contains(rec) ? 0 : 1;
    return n;
}

void save_section_list(py::handle self, py::handle section_prefix, py::handle value) {
    RunChange run(self, section_prefix, value);
    save_change(self, [run](py::handle document) { run.apply(document); });
}

void note_section_read(py::handle self, py::handle section_prefix, py::handle records, py::handle objects) {
    note_read_objects(self, section_prefix, records, objects);
}

void name_section_read(py::handle self, py::handle section_prefix, py::handle sources) {
    keep_reads_of(self, section_prefix, sources);
}

void save_value(py::handle self, py::handle section, py::handle key, py::handle value) {
    check_name(key, "Key");  // before a new section is added for it
    save_key(self, section, key, value);
}

}  // namespace

void init_pending(py::handle store) {
    pending_state(store);
}

void forget_pending_in_child() {
    if (!g_pending) return;
    for (py::handle item : py::list(g_pending->attr("items")())) {
        py::object store = item[py::int_(0)];
        py::dict state = py::reinterpret_borrow<py::dict>(item[py::int_(1)]);
        pending_of(state).attr("clear")();
        if (!unreadable_file(store).is_none()) continue;  // the settings in memory are the only ones
        // Another thread of the parent may have been half-way through a change
        // of the settings in memory (or of what they are compared with) when
        // the process forked, and what the parent set in config without saving
        // is the parent's: the child starts from the file as it stands.
        py::object document;
        try {
            document = current_document(store);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
        if (!document) continue;  // no file yet, or one that no longer reads: its save reports that
        take_contents(store.attr("config"), document);
        state["base"] = document;
    }
}

void keep_reads_of(py::handle store, py::handle prefix, py::handle sources) {
    py::dict chosen = chosen_reads();
    py::object key = chosen_key(store, prefix);
    chosen.attr("pop")(key, py::none());
    if (sources.is_none()) return;
    py::dict reads = reads_of(store);
    if (!reads.contains(prefix)) return;
    py::list named = by_identity(reads[prefix], sources);
    if (py::len(named) > 0) chosen[key] = named;
}

void note_read_objects(py::handle store, py::handle prefix, py::handle returned, py::handle objects) {
    py::dict reads = reads_of(store);
    if (!reads.contains(prefix)) return;
    for (py::handle read : py::list(reads[prefix])) {
        if (!py::object(read[py::int_(kReturned)]).is(returned)) continue;
        py::list(read[py::int_(kObjects)]).attr("extend")(objects);
        return;
    }
}

RunChange::RunChange(py::handle store, py::handle prefix, py::handle records)
    : store_(py::reinterpret_borrow<py::object>(store)), prefix_(py::reinterpret_borrow<py::object>(prefix)) {
    py::object config = store.attr("config");
    ours_ = stored_records(config, prefix, records);
    // The read the list was made from, of the reads kept: the one that handed
    // out the records the list keeps (a list filtered or extended from a read
    // keeps that read's objects), on whatever thread it was made; else, of
    // this thread's reads since it last saved the run, the latest made under
    // the file's lock this thread still holds (the file has not changed since
    // but by this thread); else, for an empty list, the latest read (it
    // removes what the caller saw last); else the read closest to the list
    // (the latest of equals), so a later read that saw what others saved
    // meanwhile is not taken for an earlier one.
    py::dict reads = reads_of(store);
    py::object token = thread_token();
    py::list all = reads.contains(prefix) ? py::list(reads[prefix]) : py::list();
    py::list mine;
    for (py::handle read : all) {
        if (is_thread(read, token)) mine.append(read);
    }
    py::object named = chosen_reads().attr("pop")(chosen_key(store, prefix), py::none());
    py::list pool = named.is_none() ? by_identity(all, records) : py::list(named);
    if (py::len(pool) == 0) pool = mine;  // no read handed out any of them
    if (reads.contains(prefix)) drop_reads(py::list(reads[prefix]), token, mine);
    if (py::len(pool) == 0) {
        ConfigGuard guard;
        base_ = run_entries(config, prefix);
        return;
    }
    py::list within;
    const unsigned long hold = file_lock_hold(store);
    for (py::handle read : pool) {
        if (hold != 0 && read[py::int_(kHold)].cast<unsigned long>() == hold) within.append(read);
    }
    if (py::len(within) > 0) pool = within;
    if (py::len(within) > 0 || py::len(ours_) == 0) {
        base_ = py::reinterpret_borrow<py::list>(pool[py::len(pool) - 1][py::int_(kEntries)]);
        return;
    }
    py::list wanted = comparable_all(store, ours_);
    size_t best = SIZE_MAX;
    for (py::handle read : pool) {
        py::list entries = read[py::int_(kEntries)];
        size_t d = records_apart(comparable_all(store, entries), wanted);
        if (d <= best) {
            best = d;
            base_ = entries;
        }
    }
}

// This caller's records, less those that others removed meanwhile (and this
// caller kept as they were), then those that others added; renumbered from 0
// at the end of the document.
void RunChange::apply(py::handle document) const {
    py::list fresh = run_entries(document, prefix_);
    py::list nb = comparable_all(store_, base_), no = comparable_all(store_, ours_), nf = comparable_all(store_, fresh);
    py::set in_base(nb), in_fresh(nf), removed_by_others, result_cmp;
    for (py::handle rec : nb) {
        if (!in_fresh.contains(rec)) removed_by_others.add(rec);
    }
    py::list result;
    for (size_t i = 0; i < ours_.size(); ++i) {
        if (removed_by_others.contains(no[i])) continue;
        result.append(ours_[i]);
        result_cmp.add(no[i]);
    }
    for (size_t i = 0; i < fresh.size(); ++i) {
        if (in_base.contains(nf[i]) || result_cmp.contains(nf[i])) continue;
        result.append(fresh[i]);
        result_cmp.add(nf[i]);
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

py::object find_record(py::handle store, py::handle document, py::handle prefix, py::handle record, bool last) {
    py::dict wanted = comparable(store, record);
    py::object found = py::none();
    for (py::handle section : run_sections(document, prefix)) {
        if (!comparable(store, section[py::int_(1)]).equal(wanted)) continue;
        found = section[py::int_(0)];
        if (!last) break;
    }
    return found;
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

void save_change(py::handle self, Change change) {
    record(self, std::move(change));
    self.attr("_save")();
}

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

void set_in_memory(py::handle store, py::handle section, py::handle key, py::handle text) {
    py::dict state = pending_state(store);
    ConfigGuard guard;
    put_option(store.attr("config"), section, key, text);
    put_option(state["base"], section, key, text);
}

py::object locked_change(py::handle self, std::function<py::object()> change) {
    return self.attr("_locked_change")(py::cpp_function(std::move(change)));
}

bool unchanged(py::handle self, const char* prop, py::handle value) {
    if (!py::getattr(self, prop).equal(value)) return false;
    py::object same = locked_change(self, [self, prop, value]() -> py::object {
        return py::bool_(nothing_pending(self) && py::getattr(self, prop).equal(value));
    });
    return tc::truthy(same);
}

void add_save(tc::ClassBuilder& c) {
    c.method("_save", {}, save,
             "Write the user settings file (owner-only, atomically) under the file's lock (a lock\n"
             "file beside it, shared with other processes) and the write lock: every change made\n"
             "since the last save (through the setters, or set in `config` directly) is applied to\n"
             "the file as it stands now, the result is written whole and becomes the settings in\n"
             "memory, so a process writes only what it changes. A change whose save fails stays in\n"
             "memory, pending, and is written by the next save that succeeds. A file that cannot be\n"
             "read as settings is not overwritten (PermissionError). TimeoutError without message\n"
             "when the write lock is not taken within 3 seconds.");
    c.method("_locked_change", {"change"}, locked_change_method,
             "Call change() holding the settings file's lock, the settings in memory made what the\n"
             "file holds now (with the changes not yet saved on top) first; its result. A read,\n"
             "change and save inside it loses no other process's save.");
}

void add_section_lists(tc::ClassBuilder& c) {
    c.method("_get_section_list", {{"section_prefix", tc::Str}, tc::opt("type_dict", tc::Dict)}, get_section_list,
             "The sections whose names start with the prefix, in file order, as dictionaries.");
    c.method("_save_section_list", {{"section_prefix", tc::Str}, {"value", tc::List}}, save_section_list,
             "Replace the sections that start with the prefix by one numbered section per record\n"
             "(prefix + 0, 1, ...) and save once. The list is judged against the read of the run it\n"
             "was made from (the one that handed out its records, on whatever thread; else this\n"
             "thread's latest fitting read): records it left out are removed, and records others\n"
             "added or removed meanwhile stay added or removed.");
    c.method("_note_section_read", {{"section_prefix", tc::Str}, {"records", tc::List}, {"objects", tc::List}},
             note_section_read,
             "Note `objects`, records of the caller's own kind made from `records` (a list that\n"
             "_get_section_list returned), as handed out by that read: a list of them saved later\n"
             "is judged against it.");
    c.method("_name_section_read", {{"section_prefix", tc::Str}, tc::opt("sources", tc::List)}, name_section_read,
             "Name, for this thread's next save of the run, the read that handed out the objects of\n"
             "`sources` (the caller's records the list it saves is made from); None forgets it.");
    c.method("_save_value", {{"section", tc::Str}, {"key", tc::Str}, {"value", tc::Str}}, save_value,
             "Set one key (adding its section when missing) and save.");
}

}  // namespace basesettings
