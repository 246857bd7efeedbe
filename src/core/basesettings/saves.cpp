// Saves of ConfBase: changes made in memory and kept pending until a save
// applies them, under the file's lock, to the file as it stands now (read,
// apply, write whole, take in what was written); single values; and the
// store's own settings document, which keeps what a caller sets in it as a
// change. Lists of records are lists.cpp.
#include "basesettings.hpp"

#include <cstdint>
#include <string>

namespace basesettings {
namespace {

// Age after which a working copy of the settings file is a killed save's: a
// save, or the first copy of the defaults (made without the lock), that still
// runs touches its copy well within it.
constexpr long kStaleCopySec = 60;

// ---- pending changes ----
//
// Kept beside each store (never in its __dict__): the changes made in memory
// and not yet written, in the order a save applies them. The settings in
// memory are what the file held when the store last took it in, with these
// changes on top. Each is kept as (change, its number in the process, what
// it changes, whether a save wrote it, the number of the read it was made
// from, the thread that made it, whether its save is under way). What it
// changes is a frozenset of ("key", section, key), ("record", run, key of a
// record) and ("append", run, (identity, all the record holds)) entries,
// ("run", run) standing for every record of a run; None when that cannot be
// told. A change knows the changes that existed when what it was made from
// was read (a list: its read; a value: every change before it) and those
// its own thread made before it. A pending change is dropped once a later
// change of the process, through any store, that changes all it changes and
// knows it is made (same store) or saved (another store, unless its own
// save is under way: it is written after it): the later change decides what
// those keys and records hold. One it does not know (made by another thread
// after the read) is applied after it.

py::object* g_pending = nullptr;  // weakref.WeakKeyDictionary: store -> [(change, number, touches, ...), ...]
py::object* g_reads = nullptr;  // weakref.WeakKeyDictionary: store -> {(thread, run): number at its last read}
unsigned long long g_change_number = 0;  // under the GIL

unsigned long long number_of(py::handle item) { return item[py::int_(1)].cast<unsigned long long>(); }
unsigned long long read_of(py::handle item) { return item[py::int_(4)].cast<unsigned long long>(); }
py::object thread_of(py::handle item) { return item[py::int_(5)]; }
py::object this_thread() { return py::int_(PyThread_get_thread_ident()); }

// A new pending item; `read`, the number of the read the change was made
// from (kMadeNow: it knows every change made before it).
py::object pending_item(py::object fn, py::object touches, unsigned long long read = kMadeNow) {
    const unsigned long long number = ++g_change_number;
    // the fourth member, empty while the change is not in the file, holds True once a save wrote it
    return py::make_tuple(fn, py::int_(number), touches, py::list(), py::int_(read < number ? read : number),
                          this_thread(), py::list());
}

// The seventh member of a pending item: True in it while the save its
// change was made for runs (that save writes it after what others saved).
py::list in_flight(py::handle item) { return py::reinterpret_borrow<py::list>(item[py::int_(6)]); }

// The save `item`'s change was made for has ended (written, or failed).
void land(py::handle item) {
    ConfigGuard guard;
    in_flight(item).attr("clear")();
}

// Whether the change of `later` knew that of `earlier` (older than it) when
// it was made: it existed at the read `later` was made from, or `later`'s
// own thread made it.
bool knows(py::handle later, py::handle earlier) {
    return number_of(earlier) <= read_of(later) || thread_of(earlier).equal(thread_of(later));
}

bool was_written(py::handle item) { return py::len(item[py::int_(3)]) > 0; }

void apply_pending(py::handle item, py::handle document) { item[py::int_(0)](document); }

// Whether `later` (what a change changes) covers all of `earlier`.
bool covers(py::handle later, py::handle earlier) {
    if (later.is_none() || earlier.is_none() || !tc::truthy(earlier)) return false;
    auto whole = py::reinterpret_borrow<py::object>(later);
    for (py::handle t : earlier) {
        if (tc::truthy(whole.attr("__contains__")(t))) continue;
        py::tuple entry = py::reinterpret_borrow<py::tuple>(t);
        if (py::len(entry) == 3 && (py::str("record").equal(entry[0]) || py::str("append").equal(entry[0])) &&
            tc::truthy(whole.attr("__contains__")(py::make_tuple("run", entry[1])))) {
            continue;
        }
        return false;
    }
    return true;
}

py::list pending_of(py::handle store) {
    if (!g_pending) g_pending = new py::object(tc::lookup("weakref", "WeakKeyDictionary")());
    py::object found = g_pending->attr("get")(store);
    if (!found.is_none()) return py::reinterpret_borrow<py::list>(found);
    py::list fresh;
    (*g_pending)[store] = fresh;
    return fresh;
}

// Drops `changes` (by identity) from the store's pending changes.
void forget(py::list pending, py::handle changes) {
    py::set gone;
    for (py::handle c : changes) gone.add(py::int_(reinterpret_cast<uintptr_t>(c.ptr())));
    py::list left;
    for (py::handle c : pending) {
        if (!gone.contains(py::int_(reinterpret_cast<uintptr_t>(c.ptr())))) left.append(c);
    }
    if (PyList_SetSlice(pending.ptr(), 0, PY_SSIZE_T_MAX, left.ptr()) < 0) throw py::error_already_set();
}

// Takes `document` (what the file holds now; the caller hands it over) in as
// the settings in memory, `written` (changes already in it) no longer
// pending: the rest go on top of it.
void take_in(py::handle store, py::handle document, py::handle written) {
    py::list pending = pending_of(store);
    ConfigGuard guard;
    forget(pending, written);
    for (py::handle change : written) py::list(change[py::int_(3)]).append(py::bool_(true));
    for (py::handle change : pending) apply_pending(change, document);
    take_contents(store.attr("config"), document);
}

// After `written` (pending items of `store`) reached the file: the changes
// other stores of the process have pending for the same file that are older
// than one of them and change nothing it does not change are dropped.
void drop_superseded_elsewhere(py::handle store, py::handle written) {
    if (!g_pending || py::len(written) == 0) return;
    py::object file;  // the settings file of `store`, once another store has something pending
    for (py::handle item : py::list(g_pending->attr("items")())) {
        py::object other = item[py::int_(0)];
        py::list theirs = py::reinterpret_borrow<py::list>(item[py::int_(1)]);
        if (other.is(store) || py::len(theirs) == 0) continue;
        if (!file) file = user_file_path(store);
        if (!user_file_path(other).equal(file)) continue;  // another settings file (user_node.conf)
        ConfigGuard guard;
        py::list gone;
        for (py::handle mine : theirs) {
            // a change whose save is under way is written after this one: its caller is told it is saved
            if (py::len(in_flight(mine))) continue;
            for (py::handle w : written) {
                if (number_of(w) > number_of(mine) && knows(w, mine) && covers(w[py::int_(2)], mine[py::int_(2)])) {
                    gone.append(mine);
                    break;
                }
            }
        }
        if (py::len(gone)) forget(theirs, gone);
    }
}

// Under the file's lock: the file as it stands taken in (nothing when there
// is none, or the store works from memory alone).
void refresh(py::handle self) {
    if (!unreadable_file(self).is_none()) return;
    py::object document = current_document(self);
    if (document) take_in(self, document, py::list());
}

bool nothing_pending(py::handle self) {
    py::list pending = pending_of(self);
    ConfigGuard guard;
    return py::len(pending) == 0;
}

// Makes the change in memory and keeps it pending, the item kept. The
// pending changes it covers and knows are dropped; those it covers and does
// not know (another thread made them after the read it was made from) are
// applied after it, in memory and at the save, so it never undoes them.
py::object record(py::handle self, Change change, py::object touches, unsigned long long read) {
    py::object fn = py::cpp_function(std::move(change));
    py::list pending = pending_of(self);
    ConfigGuard guard;
    py::object config = self.attr("config");
    fn(config);
    py::object item = pending_item(fn, touches, read);
    py::list gone, after;
    for (py::handle older : pending) {
        if (!covers(touches, older[py::int_(2)])) continue;
        (knows(item, older) ? gone : after).append(older);
    }
    if (py::len(gone) || py::len(after)) {
        for (py::handle later : after) gone.append(later);
        forget(pending, gone);
    }
    pending.append(item);
    for (py::handle later : after) pending.append(later);
    for (py::handle later : after) apply_pending(later, config);  // they change only what this one changes
    return item;
}

// The text `document` is written as.
std::string written_text(py::handle document) {
    py::object sio = tc::lookup("io", "StringIO")();
    document.attr("write")(sio);
    return std::string(tc::utf8(sio.attr("getvalue")()));
}

// The names of a document: [(section or None for DEFAULT, [key, ...]), ...].
py::list names_of(py::handle document) {
    py::list out;
    out.append(py::make_tuple(py::none(), py::list(defaults_of(document).attr("keys")())));
    for (auto item : sections_of(document)) out.append(py::make_tuple(item.first, py::list(item.second.attr("keys")())));
    return out;
}

// Where `text`, read back by the reader every load uses, would not give the
// sections and keys of `document`: (section, key) of the first name that
// differs (a section read back wrongly: key None), or None when it reads back.
py::object unreadable_name(py::handle document, const std::string& text) {
    py::object back;
    py::list ours = names_of(document);
    try {
        back = parse_settings(tc::decode_as_text_file(text, "utf-8"), py::str("<settings to be saved>"));
    } catch (py::error_already_set& e) {
        if (!is_reader_error(e)) throw;
        back = py::none();
    }
    py::list theirs = back.is_none() ? py::list() : names_of(back);
    for (size_t i = 0; i < ours.size(); ++i) {
        py::object section = ours[i][py::int_(0)];
        if (i >= theirs.size() || !section.equal(theirs[i][py::int_(0)])) {
            py::list keys = ours[i][py::int_(1)];
            return py::make_tuple(section, keys.size() ? py::object(keys[0]) : py::object(py::none()));
        }
        py::list mine = ours[i][py::int_(1)], read = theirs[i][py::int_(1)];
        for (size_t k = 0; k < mine.size(); ++k) {
            if (k >= read.size() || !mine[k].equal(read[k])) return py::make_tuple(section, mine[k]);
        }
        if (read.size() > mine.size()) return py::make_tuple(section, read[mine.size()]);
    }
    if (theirs.size() > ours.size()) return py::make_tuple(theirs[ours.size()][py::int_(0)], py::none());
    return py::none();
}

// The first entry of `document` whose name or value the file would not read
// back as it stands (check_name, check_value): (section, key), the section
// None for DEFAULT, the key None for a section name; None when every entry
// reads back. Checked before the text is made: a lone surrogate cannot be
// written at all.
py::object unstorable_entry(py::handle document) {
    auto bad = [](py::handle section, py::handle key, py::handle value) -> bool {
        try {
            if (key.is_none()) {
                check_name(section, "Section name");
            } else {
                check_name(key, "Key", section);
                check_value(section, key, value);
            }
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            return true;
        }
        return false;
    };
    py::str default_name("DEFAULT");
    for (auto item : defaults_of(document)) {
        if (bad(default_name, item.first, item.second)) return py::make_tuple(py::none(), item.first);
    }
    for (auto section : sections_of(document)) {
        if (bad(section.first, py::none(), py::none())) return py::make_tuple(section.first, py::none());
        for (auto item : py::reinterpret_borrow<py::dict>(section.second)) {
            if (bad(section.first, item.first, item.second)) return py::make_tuple(section.first, item.first);
        }
    }
    return py::none();
}

// What of `document` the next load would not read back as it stands: an
// entry (unstorable_entry), else a name the written text loses
// (unreadable_name); None when it all reads back.
py::object unstorable(py::handle document) {
    py::object entry = unstorable_entry(document);
    if (!entry.is_none()) return entry;
    return unreadable_name(document, written_text(document));
}

// Refuses a save whose text would not read back: the change that brought the
// name that does not (found by applying the changes one by one to `start`, a
// document of the file as it stands) is dropped, and ValueError names the
// section and key; the file is not touched.
[[noreturn]] void refuse_unreadable(py::handle self, py::handle bad, py::object start, py::list changes) {
    if (start) {
        for (py::handle change : changes) {
            apply_pending(change, start);
            if (!unstorable(start).is_none()) {
                ConfigGuard guard;
                forget(pending_of(self), py::make_tuple(change));
                break;
            }
        }
    }
    py::object section = bad[py::int_(0)], key = bad[py::int_(1)];
    std::string where = section.is_none() ? "the DEFAULT section" : "section [" + std::string(tc::utf8(tc::to_text(section))) + "]";
    std::string what = key.is_none() ? where : "key " + std::string(tc::utf8(py::repr(key))) + " of " + where;
    tc::raise(PyExc_ValueError, "The settings are not saved: " + what +
                                    " would not read back as written (a name with a line break, '=' or ':', a "
                                    "first '[', or one another key of its section folds to; a value with a carriage "
                                    "return, a lone surrogate, blanks at either end of a line, a line after the "
                                    "first starting with '#' or ';', or a line break at its end); the file is left "
                                    "as it was");
}

// The transaction: under the file's lock and the write lock, every pending
// change applied to the file as it stands; the result written whole
// (owner-only, atomically) and taken in. With no file to start from, it is
// made anew from everything in memory. A failure leaves every change pending,
// and in memory.
void save(py::handle self) {
    py::object unreadable = unreadable_file(self);
    if (!unreadable.is_none()) {
        // the settings in memory are the only ones: the changes live there alone
        {
            py::list pending = pending_of(self);
            ConfigGuard guard;
            pending.attr("clear")();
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
    py::list pending = pending_of(self);
    py::list changes;
    {
        ConfigGuard guard;
        changes = pending[py::slice(0, PY_SSIZE_T_MAX, 1)];  // a copy: others may add meanwhile
        if (!from_file) document = copy_document(self.attr("config"));  // everything in memory
    }
    if (from_file) {
        for (py::handle change : changes) {
            try {
                apply_pending(change, document);
            } catch (py::error_already_set&) {
                ConfigGuard guard;  // a change that cannot be applied would stop every later save
                forget(pending, py::make_tuple(change));
                throw;
            }
        }
    }
    protect_clear_passwords(self, document);  // the file never holds a password in clear text
    // what the next load could not read back is never written
    py::object bad = unstorable_entry(document);
    std::string data;
    if (bad.is_none()) {
        data = written_text(document);
        bad = unreadable_name(document, data);
    }
    if (!bad.is_none()) refuse_unreadable(self, bad, from_file ? current_document(self) : py::object(), changes);
    int err;
    tc::without_gil([&] {
        tc::sweep_working_copies(target, kStaleCopySec);  // those of saves killed half-way
        err = tc::atomic_write(target, data, false);
    });
    if (err) tc::raise_errno(err, path);
    take_in(self, document, changes);
    drop_superseded_elsewhere(self, changes);
}

// ---- the store's own settings document ----
//
// `config` is a ConfigParser of the store's own class: a change made through
// it (config[s][k] = v, set, remove_option, add_section, remove_section,
// config[s] = {...}) is kept, when it is made, as a change of that key or
// section, and written as made by the next save, whatever this process saw
// before. The store's own code changes `config` through ConfigParser's
// methods called unbound, which are not taken for a caller's change.

constexpr const char* kOwnerAttr = "_settings_owner";  // weakref to the store

// The store whose `config` is `document`, or None.
py::object owner_of(py::handle document) {
    py::object ref = py::getattr(document, kOwnerAttr, py::none());
    return ref.is_none() ? ref : ref();
}

// Keeps `change` pending for the owner of `document` (made there already).
void keep_made(py::handle document, Change change, py::object touches = py::none()) {
    py::object store = owner_of(document);
    if (store.is_none()) return;
    pending_of(store).append(pending_item(py::cpp_function(std::move(change)), touches));
}

bool is_default_section(py::handle document, py::handle section) {
    return !tc::truthy(section) || section.equal(document.attr("default_section"));
}

void ensure_raw_section(py::handle document, py::handle section) {
    if (is_default_section(document, section) || tc::truthy(document.attr("has_section")(section))) return;
    add_section_raw(document, section);
}

py::object doc_set(py::handle self, py::handle section, py::handle option, py::handle value) {
    check_name(option, "Key", section);  // a name the file would not read back as written
    check_value(section, option, value);  // and a value (before memory changes)
    ConfigGuard guard;
    parser_class().attr("set")(self, section, option, value);
    py::object s = py::reinterpret_borrow<py::object>(section), o = py::reinterpret_borrow<py::object>(option),
               v = py::reinterpret_borrow<py::object>(value);
    keep_made(self, [s, o, v](py::handle document) {
        ensure_raw_section(document, s);
        parser_class().attr("set")(document, s, o, v);
    }, key_touch(s, o));
    return py::none();
}

py::object doc_remove_option(py::handle self, py::handle section, py::handle option) {
    ConfigGuard guard;
    py::object removed = parser_class().attr("remove_option")(self, section, option);
    py::object s = py::reinterpret_borrow<py::object>(section), o = py::reinterpret_borrow<py::object>(option);
    keep_made(self, [s, o](py::handle document) {
        if (is_default_section(document, s) || tc::truthy(document.attr("has_section")(s))) {
            parser_class().attr("remove_option")(document, s, o);
        }
    }, key_touch(s, o));
    return removed;
}

py::object doc_add_section(py::handle self, py::handle section) {
    check_name(section, "Section name");
    ConfigGuard guard;
    add_section_raw(self, section);
    py::object s = py::reinterpret_borrow<py::object>(section);
    keep_made(self, [s](py::handle document) { ensure_raw_section(document, s); });
    return py::none();
}

py::object doc_remove_section(py::handle self, py::handle section) {
    ConfigGuard guard;
    py::object removed = parser_class().attr("remove_section")(self, section);
    py::object s = py::reinterpret_borrow<py::object>(section);
    keep_made(self, [s](py::handle document) { remove_section_raw(document, s); });
    return removed;
}

// The keys of a mapping for `section`, as the key rule makes them: each one
// the file reads back as written, none twice (keys ignore case); and each
// value, in the text form the reader gives it, one the file reads back.
void check_mapping_keys(py::handle self, py::handle section, py::handle mapping) {
    py::set folded;
    for (py::handle item : py::reinterpret_borrow<py::object>(mapping).attr("items")()) {
        py::handle key = item[py::int_(0)];
        py::object name = self.attr("optionxform")(py::str(key));
        check_name(name, "Key", section);
        py::object value = item[py::int_(1)];
        if (!value.is_none()) check_value(section, name, py::str(value));
        if (folded.contains(name)) {
            tc::raise(PyExc_ValueError, "Key " + std::string(tc::utf8(py::repr(key))) + " of section [" +
                                            std::string(tc::utf8(tc::to_text(section))) +
                                            "] occurs twice (keys ignore case)");
        }
        folded.add(name);
    }
}

// config[section] = mapping: the section becomes what the mapping holds.
py::object doc_setitem(py::handle self, py::handle section, py::handle value) {
    // every name checked before the section is touched: a refused mapping changes nothing
    if (!is_default_section(self, section)) check_name(section, "Section name");
    if (PyMapping_Check(value.ptr())) check_mapping_keys(self, section, value);
    ConfigGuard guard;
    py::object owner = py::getattr(self, kOwnerAttr, py::none());
    py::setattr(self, kOwnerAttr, py::none());  // the keys it sets are this one change
    try {
        parser_class().attr("__setitem__")(self, section, value);
    } catch (py::error_already_set&) {
        py::setattr(self, kOwnerAttr, owner);
        throw;
    }
    py::setattr(self, kOwnerAttr, owner);
    const bool is_default = is_default_section(self, section);
    py::dict entries = py::reinterpret_borrow<py::dict>(
        is_default ? py::object(defaults_of(self)) : py::object(sections_of(self)[section]));
    py::dict held(entries.attr("copy")());
    py::object s = py::reinterpret_borrow<py::object>(section);
    keep_made(self, [s, held, is_default](py::handle document) {
        ensure_raw_section(document, s);
        py::dict table = is_default ? defaults_of(document) : py::dict(sections_of(document)[s]);
        table.clear();
        table.attr("update")(held);
    });
    return py::none();
}

// read_dict(): every name checked first, so a refused mapping changes
// nothing; then ConfigParser's own, each key kept as a change through set().
py::object doc_read_dict(py::handle self, py::handle dictionary, py::handle source) {
    for (auto item : py::reinterpret_borrow<py::object>(dictionary).attr("items")()) {
        py::str section(item[py::int_(0)]);
        if (!is_default_section(self, section)) check_name(section, "Section name");
        check_mapping_keys(self, section, item[py::int_(1)]);
    }
    return parser_class().attr("read_dict")(self, dictionary, source);
}

// read(), read_file() and read_string(): what the text holds is merged in as
// the reader merges it, each key read kept as a change of that key.
py::object doc_read(py::handle self, py::handle fp, py::handle fpname) {
    py::object scratch = new_parser();  // the key rule of every settings document
    parser_class().attr("_read")(scratch, fp, fpname);  // refused as a whole, nothing taken, when it does not read
    py::list entries;  // (section, key, value as read); section None: DEFAULT
    for (auto item : defaults_of(scratch)) {
        check_name(item.first, "Key", scratch.attr("default_section"));
        check_value(scratch.attr("default_section"), item.first, item.second);
        entries.append(py::make_tuple(py::none(), item.first, item.second));
    }
    for (auto section : sections_of(scratch)) {
        check_name(section.first, "Section name");
        entries.append(py::make_tuple(section.first, py::none(), py::none()));  // the section, even empty
        for (auto item : py::reinterpret_borrow<py::dict>(section.second)) {
            check_name(item.first, "Key", section.first);
            check_value(section.first, item.first, item.second);
            entries.append(py::make_tuple(section.first, item.first, item.second));
        }
    }
    auto take = [entries](py::handle document) {
        for (py::handle e : entries) {
            py::object section = e[py::int_(0)], key = e[py::int_(1)];
            if (section.is_none()) {
                defaults_of(document)[key] = e[py::int_(2)];
                continue;
            }
            if (!tc::truthy(document.attr("has_section")(section))) add_section_raw(document, section);
            if (!key.is_none()) py::dict(sections_of(document)[section])[key] = e[py::int_(2)];
        }
    };
    ConfigGuard guard;
    take(self);
    keep_made(self, take);
    return py::none();
}

// A copy of the settings in memory (copy.copy, copy.deepcopy, pickle) is a
// document of its own: what is changed in it, through it or its section
// views, is no change of the store's.
py::object doc_copy(py::handle self) {
    py::object copy = py::type::handle_of(self)();
    ConfigGuard guard;
    take_contents(copy, self);
    return copy;
}

// The key rule is the file's reader's (keys in lower case): a settings
// document under another rule would hold keys the next load folds together.
py::object doc_optionxform(py::handle self) { return parser_class().attr("optionxform").attr("__get__")(self); }

py::object doc_set_optionxform(py::handle, py::handle) {
    tc::raise(PyExc_AttributeError,
              "The key rule (optionxform) of the settings cannot be changed: keys are stored in lower case, "
              "as the settings file is read back");
}

py::object doc_getstate(py::handle self) {
    py::dict state(self.attr("__dict__").attr("copy")());
    if (state.contains(kOwnerAttr)) state.attr("pop")(kOwnerAttr);
    return state;
}

py::object locked_change_method(py::handle self, py::handle change) {
    SettingsFileLock file_lock(self);
    refresh(self);
    return py::reinterpret_borrow<py::object>(change)();
}

// The reads of `store`: {(thread, run prefix): number of the last change made before it}.
py::dict reads_of(py::handle store) {
    if (!g_reads) g_reads = new py::object(tc::lookup("weakref", "WeakKeyDictionary")());
    py::object found = g_reads->attr("get")(store);
    if (!found.is_none()) return py::reinterpret_borrow<py::dict>(found);
    py::dict fresh;
    (*g_reads)[store] = fresh;
    return fresh;
}

}  // namespace

unsigned long long changes_made() { return g_change_number; }

void note_read(py::handle store, py::handle prefix, unsigned long long read) {
    reads_of(store)[py::make_tuple(this_thread(), prefix)] = py::int_(read);
}

unsigned long long last_read(py::handle store, py::handle prefix) {
    py::dict reads = reads_of(store);
    py::object key = py::make_tuple(this_thread(), prefix);
    if (!reads.contains(key)) return kMadeNow;
    return py::int_(reads[key]).cast<unsigned long long>();
}

py::object key_touch(py::handle section, py::handle key) {
    py::set t;
    py::object k = py::reinterpret_borrow<py::object>(key);
    if (PyUnicode_Check(k.ptr())) k = tc::lower(k);
    t.add(py::make_tuple("key", section, k));
    return tc::lookup("builtins", "frozenset")(t);
}

void init_pending(py::handle store) {
    pending_of(store);
    // the settings in memory become a document of the store's own class, so
    // what a caller changes in them is kept as its change
    py::object config = store.attr("config");
    py::object own = tc::lookup("tarvenacore.basesettings", "SettingsDocument")();
    take_contents(own, config);
    py::setattr(own, kOwnerAttr, tc::lookup("weakref", "ref")(store));
    store.attr("config") = own;
}

void forget_pending_in_child() {
    if (!g_pending) return;
    for (py::handle item : py::list(g_pending->attr("items")())) {
        py::object store = item[py::int_(0)];
        py::list(item[py::int_(1)]).attr("clear")();
        if (!unreadable_file(store).is_none()) continue;  // the settings in memory are the only ones
        // Another thread of the parent may have been half-way through a change
        // of the settings in memory when the process forked, and what the
        // parent changed without saving is the parent's: the child starts
        // from the file as it stands.
        py::object document;
        try {
            document = current_document(store);
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
        }
        if (!document) continue;  // no file yet, or one that no longer reads: its save reports that
        take_contents(store.attr("config"), document);
    }
}

py::object unreadable_file(py::handle self) {
    py::object d = py::reinterpret_borrow<py::object>(self).attr("__dict__");
    return d.attr("get")(kUnreadableAttr);
}

void save_change(py::handle self, Change change, bool keep_on_failure, py::object touches,
                 unsigned long long read) {
    // A change is reported saved exactly when it is in the file: a save of
    // another thread may have written it while this one's failed.
    py::object made = record(self, std::move(change), std::move(touches), read);
    {
        ConfigGuard guard;
        in_flight(made).append(py::bool_(true));
    }
    try {
        self.attr("_save")();
    } catch (py::error_already_set& e) {
        land(made);
        if (tc::must_propagate(e)) throw;
        if (keep_on_failure) {
            ConfigGuard guard;
            if (was_written(made)) return;
            throw;
        }
        {
            ConfigGuard guard;
            forget(pending_of(self), py::make_tuple(made));
        }
        try {  // the settings in memory without it: the file as it stands, the other changes on top
            SettingsFileLock file_lock(self);  // after any save that took it in has ended
            refresh(self);
        } catch (py::error_already_set& inner) {
            if (tc::must_propagate(inner)) throw;  // else the next save that succeeds takes the file in
        }
        ConfigGuard guard;
        if (was_written(made)) return;
        throw;
    }
    land(made);
}

void save_key(py::handle self, py::handle section, py::handle key, py::handle text) {
    check_value(section, key, text);
    py::object s = py::reinterpret_borrow<py::object>(section), k = py::reinterpret_borrow<py::object>(key),
               t = py::reinterpret_borrow<py::object>(text);
    save_change(self, [s, k, t](py::handle document) {
        put_option(document, s, k, t);
    }, true, key_touch(s, k));
}

void save_key(py::handle self, const char* section, const char* key, py::handle text) {
    save_key(self, py::str(section), py::str(key), text);
}

void set_in_memory(py::handle store, py::handle section, py::handle key, py::handle text) {
    ConfigGuard guard;
    put_option(store.attr("config"), section, key, text);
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

void register_settings_document(py::module_& m) {
    tc::ClassBuilder c(m, "SettingsDocument", py::make_tuple(parser_class()));
    c.doc("The settings of a store held in memory (its `config`): a ConfigParser whose changes\n"
          "(config[section][key] = value, set, remove_option, add_section, remove_section,\n"
          "config[section] = mapping, read, read_file, read_string, read_dict) are each kept,\n"
          "when made, as a change of that key or section, and written as made by the next\n"
          "_save(), whatever the file held before. A copy of it (copy.copy, copy.deepcopy)\n"
          "belongs to no store: what is changed in it is never written.");
    c.method("set", {"section", "option", tc::opt("value")}, doc_set, "ConfigParser.set, kept as a change.");
    c.method("remove_option", {"section", "option"}, doc_remove_option,
             "ConfigParser.remove_option, kept as a change.");
    c.method("add_section", {"section"}, doc_add_section, "ConfigParser.add_section, kept as a change.");
    c.method("remove_section", {"section"}, doc_remove_section, "ConfigParser.remove_section, kept as a change.");
    c.method("read_dict", {"dictionary", tc::Param("source", py::str("<dict>"))}, doc_read_dict,
             "ConfigParser.read_dict, every name checked first; each key kept as a change.");
    c.method("_read", {"fp", "fpname"}, doc_read,
             "Reads settings text (read, read_file, read_string): each key read is kept as a change.");
    c.method("__getstate__", {}, doc_getstate,
             "The state copied or pickled: without the store it belongs to (a copy records nothing).");
    c.method("__copy__", {}, doc_copy,
             "copy.copy: a document of its own (its own sections and section views), belonging to no store.");
    c.property("optionxform", doc_optionxform, doc_set_optionxform,
               "The key rule: keys in lower case, as the settings file is read back. It cannot be changed.");
    c.method("__setitem__", {"key", "value"}, doc_setitem,
             "config[section] = mapping: the section holds what the mapping holds, kept as one change.");
    set_document_class(c.build());
}

void add_save(tc::ClassBuilder& c) {
    c.method("_save", {}, save,
             "Write the user settings file (owner-only, atomically) under the file's lock (a lock\n"
             "file beside it, shared with other processes) and the write lock: every change made\n"
             "since the last save (through the setters, or through `config` itself: each key or\n"
             "section set there is kept as a change when it is set) is applied to the file as it\n"
             "stands now, the result is written whole and becomes the settings in memory, so a\n"
             "process writes only what it changes, and writes it even where the file held the\n"
             "same as this process's older view. A change whose save fails stays in memory,\n"
             "pending, as that change (a key, a record), and is written by the next save that\n"
             "succeeds. A file that cannot be read as settings is not overwritten\n"
             "(PermissionError). TimeoutError without message when the write lock is not taken\n"
             "within 3 seconds.");
    c.method("_locked_change", {"change"}, locked_change_method,
             "Call change() holding the settings file's lock, the settings in memory made what the\n"
             "file holds now (with the changes not yet saved on top) first; its result. A read,\n"
             "change and save inside it loses no other process's save.");
}

}  // namespace basesettings
