// Lists of records in the settings: the runs of numbered sections (cluster
// logins, cloud accounts, any prefix of ConfBase) and the saved connections.
//
// A list a getter hands out carries its base: the records as they were read,
// by identity, in a small object shared by the list and every record in it
// (attribute `_settings_base`), so a list made from those records (filtered,
// extended, sorted) carries it too. Saving a list that carries a base applies
// only what differs from it (records added, removed, edited) to the file as
// it stands, and the base becomes what was saved; a list that carries none
// (built from scratch, or from copies of records) is the whole list wanted.
// Records are told apart by their identity: a login by its host and user, an
// account by its name (its profile), a connection by its id; a record of any
// other run by all it holds. An added record replaces the one of its identity.
#include "basesettings.hpp"

#include <cstdint>
#include <string>

namespace basesettings {
namespace {

constexpr const char* kBaseAttr = "_settings_base";
constexpr const char* kConnectionsKind = "connections";

py::str numbered(py::handle prefix, long index) {
    return py::str(tc::to_text(prefix) + py::str(std::to_string(index)));
}

bool has_prefix(py::handle name, py::handle prefix) { return tc::truthy(name.attr("startswith")(prefix)); }

py::dict copy_dict(py::handle d) {
    PyObject* c = PyDict_Copy(d.ptr());
    if (!c) throw py::error_already_set();
    return py::reinterpret_steal<py::dict>(c);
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

// A stored text with its doubled '%' single, so a value this store wrote
// ("50%%") and one a file holds without the doubling ("%(home)s", read as
// it stands) compare as they read.
py::object as_read(py::handle text) {
    if (!PyUnicode_Check(text.ptr())) return py::reinterpret_borrow<py::object>(text);
    return text.attr("replace")("%%", "%");
}

// A stored value as records are compared: as read, a protected secret by its
// clear text (each save protects it anew, with a new token).
py::object comparable_value(py::handle store, py::handle value) {
    if (!PyUnicode_Check(value.ptr())) return py::reinterpret_borrow<py::object>(value);
    try {  // a value that is not protected comes back as it is
        return as_read(reveal_secret(store, value, "value", "settings"));
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        return as_read(value);
    }
}

py::dict comparable(py::handle store, py::handle record) {
    py::dict out;
    for (auto item : py::reinterpret_borrow<py::dict>(record)) out[item.first] = comparable_value(store, item.second);
    return out;
}

// ---- identities ----

// How the records of one list are told apart and compared.
struct Kind {
    std::function<py::object(py::handle record)> identity;
    std::function<bool(py::handle a, py::handle b)> same;
    bool one_per_identity;  // a whole list keeps one record of each identity
};

py::object text_or_empty(py::dict record, const char* key) {
    py::str k(key);
    return record.contains(k) ? as_read(record[k]) : py::object(py::str(""));
}

Kind run_kind(py::handle store, py::handle prefix) {
    py::object s = py::reinterpret_borrow<py::object>(store);
    auto same = [s](py::handle a, py::handle b) { return comparable(s, a).equal(comparable(s, b)); };
    auto whole = [s](py::handle record) -> py::object {
        return py::make_tuple("record", tc::lookup("builtins", "frozenset")(comparable(s, record).attr("items")()));
    };
    std::string p(tc::utf8(prefix));
    if (p == kAccountPrefix) {
        return {[whole](py::handle record) -> py::object {
                    py::object name = text_or_empty(py::reinterpret_borrow<py::dict>(record), "profile");
                    if (!tc::truthy(name)) return whole(record);
                    return py::make_tuple("profile", name);
                },
                same, true};
    }
    if (p == kLoginPrefix) {
        return {[](py::handle record) -> py::object {
                    auto entries = py::reinterpret_borrow<py::dict>(record);
                    // host_dns of the login record: its address without the schemes
                    py::object host = text_or_empty(entries, "host_url").attr("replace")("https://", "")
                                          .attr("replace")("http://", "");
                    return py::make_tuple("login", host, text_or_empty(entries, "username"));
                },
                same, true};
    }
    return {whole, same, false};
}

// Saved connections are told apart by uuid; the store does not make uuids
// unique, and a change acts on the first record of its uuid.
Kind connection_kind() {
    return {[](py::handle record) -> py::object {
                return py::make_tuple("connection", py::reinterpret_borrow<py::dict>(record).attr("get")("uuid"));
            },
            [](py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a).equal(b); }, false};
}

// ---- bases ----
//
// A base: {"kind": the run's prefix or "connections", "records": {identity: record as stored}}.

py::dict new_base(const Kind& kind, py::handle kind_name, py::handle records) {
    py::dict by_identity;
    for (py::handle rec : records) by_identity[kind.identity(rec)] = rec;
    py::dict base;
    base["kind"] = kind_name;
    base["records"] = by_identity;
    return base;
}

py::object base_attr(py::handle obj) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), kBaseAttr);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

// Gives `obj` the base, where it can hold one (a plain dict cannot).
void mark(py::handle obj, py::handle base) {
    if (PyObject_SetAttrString(obj.ptr(), kBaseAttr, base.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
}

// The bases of kind `kind_name` that `items` carries (the list's own, else
// those of its records), each once.
py::list bases_of_kind(py::handle items, py::handle kind_name) {
    py::list found;
    auto take = [&](py::handle b) {
        if (b.is_none() || !PyDict_Check(b.ptr())) return;
        auto base = py::reinterpret_borrow<py::dict>(b);
        if (!base.contains("kind") || !py::object(base["kind"]).equal(kind_name)) return;
        for (py::handle have : found) {
            if (have.is(b)) return;
        }
        found.append(b);
    };
    take(base_attr(items));
    if (py::len(found) > 0) return found;
    for (py::handle item : items) take(base_attr(item));
    return found;
}

// ---- judging a list against its base, and applying it ----

struct Judged {
    bool whole = false;
    py::list records;  // whole: the records wanted; else the records added or edited
    py::set removed;   // identities removed (when not whole)
};

// One record of each identity: the last one's content at the first one's place.
py::list one_each(const Kind& kind, py::handle records) {
    py::dict at;
    py::list order;
    for (py::handle rec : records) {
        py::object id = kind.identity(rec);
        if (!at.contains(id)) order.append(id);
        at[id] = rec;
    }
    py::list out;
    for (py::handle id : order) out.append(at[id]);
    return out;
}

// What saving `ours` against `bases` changes; each base becomes what was saved.
Judged judge(const Kind& kind, py::handle ours, py::list bases) {
    Judged j;
    if (py::len(bases) == 0) {
        j.whole = true;
        j.records = kind.one_per_identity ? one_each(kind, ours) : py::reinterpret_borrow<py::list>(ours);
        return j;
    }
    ConfigGuard guard;  // the bases are shared between threads
    py::dict seen_before;
    for (py::handle b : bases) seen_before.attr("update")(b["records"]);
    py::list mine = one_each(kind, ours);
    py::dict now;
    for (py::handle rec : mine) {
        py::object id = kind.identity(rec);
        now[id] = rec;
        if (!seen_before.contains(id) || !kind.same(seen_before[id], rec)) j.records.append(rec);
    }
    for (auto item : seen_before) {
        if (!now.contains(item.first)) j.removed.add(item.first);
    }
    for (py::handle b : bases) b["records"] = now;
    return j;
}

// `current` (the records as the file holds them now) with the judged change.
py::list merged(const Kind& kind, const Judged& j, py::handle current) {
    if (j.whole) return j.records;
    py::dict upserts;
    py::list order;
    for (py::handle rec : j.records) {
        py::object id = kind.identity(rec);
        if (!upserts.contains(id)) order.append(id);
        upserts[id] = rec;
    }
    // A kind of one record per identity keeps one; another (saved
    // connections may share a uuid) changes the first of that identity only.
    py::set placed, gone;
    py::list out;
    for (py::handle rec : current) {
        py::object id = kind.identity(rec);
        if (j.removed.contains(id) && (kind.one_per_identity || !gone.contains(id))) {
            gone.add(id);
            continue;
        }
        if (upserts.contains(id) && (kind.one_per_identity || !placed.contains(id))) {
            if (!placed.contains(id)) out.append(upserts[id]);  // a second of that identity goes
            placed.add(id);
            continue;
        }
        out.append(rec);
    }
    for (py::handle id : order) {
        if (!placed.contains(id)) out.append(upserts[id]);
    }
    return out;
}

// Converts the keys of `record` named in `types`; a value that does not
// convert stays text, with a warning.
void convert_record(py::handle self, py::handle record, py::dict types) {
    for (auto item : types) {
        if (!tc::truthy(record.attr("__contains__")(item.first))) continue;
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
    py::list records, read;
    {
        ConfigGuard guard;
        for (py::handle name : config.attr("sections")()) {
            if (has_prefix(name, section_prefix)) records.append(section_entries(config, name));
        }
        read = run_entries(config, section_prefix);
    }
    py::dict base = new_base(run_kind(self, section_prefix), section_prefix, read);
    py::object record_cls = tc::lookup("tarvenacore.basesettings", "SettingsRecord");
    py::list out;
    for (py::handle rec : records) {
        py::object r = record_cls(rec);
        if (!type_dict.is_none()) convert_record(self, r, py::reinterpret_borrow<py::dict>(type_dict));
        out.append(r);
    }
    return hand_out(out, base);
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

void save_section_list(py::handle self, py::handle section_prefix, py::handle value) {
    RunChange run(self, section_prefix, value);
    save_change(self, [run](py::handle document) { run.apply(document); });
}

void save_value(py::handle self, py::handle section, py::handle key, py::handle value) {
    check_name(key, "Key");  // before a new section is added for it
    save_key(self, section, key, value);
}

// ---- saved connections ----

py::object connection_records(py::handle holder) {
    py::list out;
    for (py::handle r : holder.attr("linkstore_conf_list")) out.append(r.attr("to_dict")());
    return out;
}

// The saved connections of `document` as records (to_dict's form).
py::list connections_in(py::handle store, py::handle document) {
    py::str section("connections"), key("data");
    try {
        if (!tc::truthy(document.attr("has_option")(section, key))) return py::list();
        py::object text = lookup_text(document, section, key);
        if (!tc::truthy(text)) return py::list();
        text = reveal_secret(store, text, "data", section_place(section));
        if (!tc::truthy(text)) return py::list();
        py::object holder =
            tc::lookup("tarvenacore.conf_model", "DefinedConnectionConfigurations").attr("from_base64_str")(text);
        return connection_records(holder);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        raise_unreadable_connections(e);
    }
}

void put_connections(py::handle store, py::handle document, py::handle records) {
    py::object one = tc::lookup("tarvenacore.conf_model", "DefinedConnectionConfiguration").attr("from_dict");
    py::list confs;
    for (py::handle r : records) confs.append(one(r));
    py::object holder = tc::lookup("tarvenacore.conf_model", "DefinedConnectionConfigurations")(
        py::arg("linkstore_conf_list") = confs);
    put_option(document, py::str("connections"), py::str("data"), protect_secret(store, holder.attr("to_base64_str")()));
}

// Saves `j` as a change of the saved connections.
void save_connections(py::handle self, Judged j, bool keep_on_failure) {
    py::object store = py::reinterpret_borrow<py::object>(self);
    save_change(self, [store, j](py::handle document) {
        Kind kind = connection_kind();
        put_connections(store, document, merged(kind, j, connections_in(store, document)));
    }, keep_on_failure);
}

void save_connection(py::handle self, py::handle conf) {
    Judged j;
    j.records.append(conf.attr("to_dict")());
    save_connections(self, j, false);
}

void delete_connection(py::handle self, py::handle uuid) {
    Judged j;
    j.removed.add(connection_kind().identity(py::dict(py::arg("uuid") = uuid)));
    save_connections(self, j, false);
}

}  // namespace

void raise_unreadable_connections(py::error_already_set& e) {
    py::object err = tc::lookup("builtins", "OSError")("Could not read defined connections");
    py::object cause = e.value();
    PyException_SetCause(err.ptr(), cause.inc_ref().ptr());
    PyException_SetContext(err.ptr(), cause.inc_ref().ptr());
    tc::raise_object(err);
}

py::object hand_out(py::handle items, py::handle base) {
    py::object out = tc::lookup("tarvenacore.basesettings", "SettingsList")(items);
    mark(out, base);
    for (py::handle item : out) mark(item, base);
    return out;
}

RunChange::RunChange(py::handle store, py::handle prefix, py::handle records)
    : store_(py::reinterpret_borrow<py::object>(store)), prefix_(py::reinterpret_borrow<py::object>(prefix)) {
    ours_ = stored_records(store.attr("config"), prefix, records);
    Kind kind = run_kind(store, prefix);
    Judged j = judge(kind, ours_, bases_of_kind(records, prefix));
    whole_ = j.whole;
    ours_ = j.records;
    removed_ = j.removed;
}

RunChange RunChange::one(py::handle store, py::handle prefix, py::handle record) {
    py::list records;
    records.append(record);
    py::dict base;  // judged against a base that holds nothing: the record added, nothing removed
    base["kind"] = prefix;
    base["records"] = py::dict();
    py::object list = tc::lookup("tarvenacore.basesettings", "SettingsList")(records);
    mark(list, base);
    return RunChange(store, prefix, list);
}

// The run of `document` rewritten: sections prefix + 0, 1, ... at its end.
void RunChange::apply(py::handle document) const {
    Judged j;
    j.whole = whole_;
    j.records = ours_;
    j.removed = removed_;
    py::list result = merged(run_kind(store_, prefix_), j, run_entries(document, prefix_));
    py::dict sections = sections_of(document);
    for (py::handle name : py::list(sections.attr("keys")())) {
        if (has_prefix(name, prefix_)) remove_section_raw(document, name);
    }
    long index = 0;
    for (py::handle rec : result) {
        py::str name = numbered(prefix_, index++);
        add_section_raw(document, name);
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

py::object read_connections(py::handle holder) {
    py::dict base = new_base(connection_kind(), py::str(kConnectionsKind), connection_records(holder));
    mark(holder, base);
    for (py::handle item : holder.attr("linkstore_conf_list")) mark(item, base);
    return py::reinterpret_borrow<py::object>(holder);
}

void write_connections(py::handle store, py::handle holder) {
    py::object text = holder.attr("to_base64_str")();  // checks the records first
    py::list bases = bases_of_kind(py::make_tuple(holder), py::str(kConnectionsKind));  // the holder's own
    if (py::len(bases) == 0) bases = bases_of_kind(holder.attr("linkstore_conf_list"), py::str(kConnectionsKind));
    if (py::len(bases) == 0) {  // a holder not read from the settings: the whole list wanted
        save_key(store, "connections", "data", protect_secret(store, text));
        return;
    }
    Kind kind = connection_kind();
    save_connections(store, judge(kind, connection_records(holder), bases), true);
}

namespace {

// A list made from a SettingsList as a whole (extended, copied, sliced)
// carries its base too, even when it holds none of its records (a list read
// empty, then extended).
py::object carrying(py::handle self, py::object made) {
    py::object out = tc::lookup("tarvenacore.basesettings", "SettingsList")(made);
    mark(out, base_attr(self));
    return out;
}

py::object list_method(const char* name) { return tc::lookup("builtins", "list").attr(name); }

}  // namespace

void register_lists(py::module_& m) {
    tc::ClassBuilder l(m, "SettingsList", py::make_tuple(tc::lookup("builtins", "list")));
    l.method("__add__", {"other"}, [](py::handle self, py::handle other) -> py::object {
        py::object made = list_method("__add__")(self, other);
        if (made.is(py::handle(Py_NotImplemented))) return made;
        return carrying(self, made);
    }, "list + other, carrying this list's read.");
    l.method("__radd__", {"other"}, [](py::handle self, py::handle other) -> py::object {
        if (!PyList_Check(other.ptr())) return py::reinterpret_borrow<py::object>(Py_NotImplemented);
        return carrying(self, list_method("__add__")(other, self));
    }, "other + list, carrying this list's read.");
    l.method("copy", {}, [](py::handle self) -> py::object { return carrying(self, list_method("copy")(self)); },
             "A copy of the list, carrying its read.");
    l.method("__getitem__", {"index"}, [](py::handle self, py::handle index) -> py::object {
        py::object got = list_method("__getitem__")(self, index);
        if (!PySlice_Check(index.ptr())) return got;
        return carrying(self, got);
    }, "An item, or a slice carrying this list's read.");
    l.doc("A list of records handed out by a settings getter. It and each of its records carry the\n"
          "records as they were read, so a list saved from them, however it was made (filtered,\n"
          "extended, sorted, edited in place, saved again), changes only the records that differ\n"
          "from what was read. A copy of a record (dict(record), a record rebuilt from its\n"
          "dictionary) carries nothing.");
    l.build();
    tc::ClassBuilder r(m, "SettingsRecord", py::make_tuple(tc::lookup("builtins", "dict")));
    r.doc("A record (a dictionary) handed out by a settings getter, carrying the records of the\n"
          "read it came from.");
    r.build();
    tc::def_function(m, "_hand_out", {"items", "source"},
                     [](py::handle items, py::handle source) -> py::object {
                         py::list found;
                         py::object b = base_attr(source);
                         if (b.is_none()) {
                             for (py::handle item : source) {
                                 b = base_attr(item);
                                 if (!b.is_none()) break;
                             }
                         }
                         if (b.is_none()) return tc::lookup("builtins", "list")(items);
                         return hand_out(items, b);
                     },
                     "A SettingsList of `items` carrying the base that `source` (a list a getter handed\n"
                     "out, or records of one) carries: records of another kind made from them are judged\n"
                     "against the same read. A plain list when `source` carries none.");
}

void add_section_lists(tc::ClassBuilder& c) {
    c.method("_get_section_list", {{"section_prefix", tc::Str}, tc::opt("type_dict", tc::Dict)}, get_section_list,
             "The sections whose names start with the prefix, in file order, as dictionaries: a\n"
             "SettingsList of SettingsRecords that carry the records as read.");
    c.method("_save_section_list", {{"section_prefix", tc::Str}, {"value", kAnyList}}, save_section_list,
             "Store the records of the run that starts with the prefix (sections prefix + 0, 1, ...)\n"
             "and save once. A list that carries what a read handed out (the list itself, or any of\n"
             "its records) changes only the records that differ from that read, by identity (a login\n"
             "by host and user, an account by its profile, any other record by all it holds): those\n"
             "it left out are removed, those it added or edited replace the file's record of their\n"
             "identity or are added; what others saved meanwhile stays. Saved again, it is judged\n"
             "against what it last saved. A list that carries no read (built from scratch, or from\n"
             "copies of records) is the whole list wanted: it replaces the run.");
    c.method("_save_value", {{"section", tc::Str}, {"key", tc::Str}, {"value", tc::Str}}, save_value,
             "Set one key (adding its section when missing) and save.");
}

void add_connection_members(tc::ClassBuilder& c) {
    c.method("_save_connection", {"conf"}, save_connection,
             "Store one saved connection (a DefinedConnectionConfiguration): it replaces the first record\n"
             "of its uuid, in place, or is appended; one save. When the save fails the change is\n"
             "withdrawn: a connection reported as not saved never appears later.");
    c.method("_delete_connection", {{"uuid", tc::Str}}, delete_connection,
             "Remove the first saved connection of that uuid; one save, withdrawn when it fails.");
}

}  // namespace basesettings
