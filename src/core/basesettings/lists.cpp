// Lists of records in the settings: the runs of numbered sections (cluster
// logins, cloud accounts, any prefix of ConfBase) and the saved connections.
//
// A list a getter hands out carries its base: the records as they were read,
// by identity, in a small object shared by the list and every record in it
// (attribute `_settings_base`), so a list made from those records (filtered,
// extended, sorted) carries it too; each record also knows the identity it
// was read as (attribute `_settings_read_as`), so one renamed in place is an
// edit of that record. Saving a list that carries a base applies only what
// differs from it (records added, removed, edited) to the file as it stands;
// the base itself never changes (a save is not a read), but the list object
// saved keeps what it saved (attribute `_settings_saved`), so saving it again
// is judged against that; a list made from it (copy, slice, +) starts from
// what it had saved then. A list that carries no base (built from scratch, or
// from copies of records) is the whole list wanted. The records the caller
// read and keeps take the places such records hold in the file, in the
// caller's order; records others added stay where they are, records the
// caller added go at the end. An empty list object a getter handed out (or
// one made from it) still carries its base; a new list that holds no record a
// getter handed out replaces the run, the empty list included (a comprehension
// that filters every record out is such a list), as the setter of a run does.
// A plain list(L) is judged against L's read, each time it is saved.
// Records are told apart by the identity their kind states (see "identities"
// below); only the login saver (save_k8s_config_list) keeps one record of each
// identity, before its list reaches the run.
#include "basesettings.hpp"

#include "addresses.hpp"

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace basesettings {
namespace {

constexpr const char* kBaseAttr = "_settings_base";
constexpr const char* kReadAsAttr = "_settings_read_as";
constexpr const char* kSavedAttr = "_settings_saved";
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

}  // namespace

py::object login_key(py::handle host_url, py::handle email) {
    auto text = [](py::handle v) -> py::object {
        if (v.is_none() || !tc::truthy(v)) return py::none();
        return py::reinterpret_borrow<py::object>(v);
    };
    py::object host = text(host_url);
    return py::make_tuple("login", tc::host_key(host.is_none() ? py::object(py::str("")) : host), text(email));
}

namespace {

// ---- identities ----
//
// A record's identity is the one its record kind states: a cluster login is
// the pair of its host_dns (by the host rule, tc::host_key: scheme, case,
// default port, a trailing "/" or "." aside, IDNA 2008 names, IPv6 in its
// short form) and its e-mail; a cloud account is (cloud, cloud_region,
// profile, account_id, user_name), a missing cloud being "AWS" and a missing
// or empty field none, its keys taking no part; a saved connection is its
// uuid; a record of any other run is all it holds. Only the login saver keeps
// one record of each identity (before its list reaches the run); in every
// list of a run two records of one identity are two records, told apart by
// their place among the records of that identity (the first, the second,
// ...), and a change of one acts on the one at that place.

// A text field as the identity takes it: as read; missing or empty: None.
py::object field_or_none(py::dict record, const char* key) {
    py::str k(key);
    if (!record.contains(k)) return py::none();
    py::object value = as_read(record[k]);
    return tc::truthy(value) ? value : py::none();
}

// The stored form of a login holds its host_url; its host_dns is that address
// without its schemes (a record that holds a host_dns of its own is read by it).
py::object login_identity(py::handle record) {
    auto entries = py::reinterpret_borrow<py::dict>(record);
    py::object host = field_or_none(entries, "host_dns");
    if (host.is_none()) host = field_or_none(entries, "host_url");
    if (!host.is_none()) host = host.attr("replace")("https://", "").attr("replace")("http://", "");
    return login_key(host, field_or_none(entries, "email"));
}

py::object account_identity(py::handle record) {
    auto entries = py::reinterpret_borrow<py::dict>(record);
    py::object cloud = field_or_none(entries, "cloud");
    return py::make_tuple("account", cloud.is_none() ? py::object(py::str("AWS")) : cloud,
                          field_or_none(entries, "cloud_region"), field_or_none(entries, "profile"),
                          field_or_none(entries, "account_id"), field_or_none(entries, "user_name"));
}

// How the records of one list are told apart and compared.
struct Kind {
    std::function<py::object(py::handle record)> identity;
    std::function<bool(py::handle a, py::handle b)> same;
    // A record added to a list read replaces the read one of its identity
    // that the list left out (a login: the login saver keeps one of each);
    // else it is a record of its own (an account: two of one identity are two).
    bool added_replaces = false;
};

Kind run_kind(py::handle store, py::handle prefix) {
    py::object s = py::reinterpret_borrow<py::object>(store);
    auto same = [s](py::handle a, py::handle b) { return comparable(s, a).equal(comparable(s, b)); };
    std::string p(tc::utf8(prefix));
    if (p == kAccountPrefix) return {account_identity, same};
    if (p == kLoginPrefix) return {login_identity, same, true};
    return {[s](py::handle record) -> py::object {
                return py::make_tuple("record",
                                      tc::lookup("builtins", "frozenset")(comparable(s, record).attr("items")()));
            },
            same};
}

// Saved connections are told apart by uuid; the store does not make uuids
// unique, and a change acts on the first record of its uuid.
Kind connection_kind() {
    return {[](py::handle record) -> py::object {
                return py::make_tuple("connection", py::reinterpret_borrow<py::dict>(record).attr("get")("uuid"));
            },
            [](py::handle a, py::handle b) { return py::reinterpret_borrow<py::object>(a).equal(b); }};
}

// The key of each record of a list, as its changes are matched: (identity,
// its place among the records of that identity, from 0).
py::list keys_of(const Kind& kind, py::handle records) {
    py::list keys;
    py::dict seen;
    for (py::handle rec : records) {
        py::object id = kind.identity(rec);
        long n = seen.contains(id) ? py::int_(seen[id]).cast<long>() : 0;
        seen[id] = py::int_(n + 1);
        keys.append(py::make_tuple(id, py::int_(n)));
    }
    return keys;
}

// The identity within a key.
py::object identity_of(const Kind&, py::handle key) {
    return py::reinterpret_borrow<py::object>(key)[py::int_(0)];
}

// ("record", run, key) of each key, in `out` (a key tells apart records of
// one identity, so a change of the second is no change of the first).
void touch_keys(py::handle run, py::handle keys, py::set& out) {
    for (py::handle key : keys) out.add(py::make_tuple("record", run, key));
}

// ---- bases ----
//
// A base: {"kind": the run's prefix or "connections", "records": {identity:
// record as stored}, "read": the number of the last change of the process
// the read held (changes_made())}, made at the read and never changed after
// it. A list's
// saved state: {"records": None, or {identity: record} as the list object
// last saved them}.

py::dict new_base(const Kind& kind, py::handle kind_name, py::handle records, unsigned long long at) {
    py::dict by_identity;
    py::list keys = keys_of(kind, records);
    size_t i = 0;
    for (py::handle rec : records) by_identity[keys[i++]] = rec;
    py::dict base;
    base["kind"] = kind_name;
    base["records"] = by_identity;
    base["read"] = py::int_(at);
    return base;
}

py::dict new_saved(py::object records = py::none()) {
    py::dict saved;
    saved["records"] = records;
    return saved;
}

py::object attr_or_none(py::handle obj, const char* name) {
    PyObject* v = PyObject_GetAttrString(obj.ptr(), name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) throw py::error_already_set();
        PyErr_Clear();
        return py::none();
    }
    return py::reinterpret_steal<py::object>(v);
}

py::object base_attr(py::handle obj) { return attr_or_none(obj, kBaseAttr); }

// Sets an attribute of `obj`, where it can hold one (a plain dict cannot).
void set_quietly(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttrString(obj.ptr(), name, value.ptr()) < 0) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError) && !PyErr_ExceptionMatches(PyExc_TypeError)) {
            throw py::error_already_set();
        }
        PyErr_Clear();
    }
}

void mark(py::handle obj, py::handle base) { set_quietly(obj, kBaseAttr, base); }

bool of_kind(py::handle b, py::handle kind_name) {
    if (b.is_none() || !PyDict_Check(b.ptr())) return false;
    auto base = py::reinterpret_borrow<py::dict>(b);
    return base.contains("kind") && py::object(base["kind"]).equal(kind_name);
}

// What a list is judged against: the bases of kind `kind_name` that it
// carries (its own, else those of its records, each once) and, when the base
// is the list's own, the list's saved state.
struct Source {
    py::list bases;
    py::object saved = py::none();
};

Source source_of(py::handle items, py::handle kind_name) {
    Source src;
    py::object own = base_attr(items);
    if (of_kind(own, kind_name)) {
        src.bases.append(own);
        py::object saved = attr_or_none(items, kSavedAttr);
        if (PyDict_Check(saved.ptr())) src.saved = saved;
        return src;
    }
    for (py::handle item : items) {
        py::object b = base_attr(item);
        if (!of_kind(b, kind_name)) continue;
        bool have = false;
        for (py::handle h : src.bases) have = have || h.is(b);
        if (!have) src.bases.append(b);
    }
    return src;
}

// ---- judging a list against its base, and applying it ----

struct Judged {
    bool whole = false;
    bool append = false;  // the records are added at the end, matching none
    py::list records;  // whole: the records wanted; else the records added or edited
    py::list keys;     // (when not whole) the key of each of `records`
    py::set removed;   // keys removed (when not whole)
    py::list order;    // the keys of the list, in its order (when not whole)
    py::dict renamed;  // key a record was read as -> its key now
    std::vector<long> at_order;  // of each record of the list: its place in `order` (whole: in `records`)
    unsigned long long read = kMadeNow;  // (when not whole) the number of the earliest read it carries
};

// Every record of a list with its key (its keys tell apart the records of one
// identity; the login saver has kept one of each before): (key, index).
std::vector<std::pair<py::object, size_t>> one_each(const Kind& kind, py::handle records) {
    py::list keys = keys_of(kind, records);
    std::vector<std::pair<py::object, size_t>> order;
    for (size_t index = 0; index < keys.size(); ++index) order.emplace_back(keys[index], index);
    return order;
}

// What saving `ours` (whose records were read as `read_as`: a key, or None)
// against `src` changes; the list's saved state becomes what it saves.
// The keys of a list that carries a read: a record read as a key (and still
// of that identity) keeps it, so records of one identity keep their own
// places however the list moves them; the same record object twice is one
// record (its first place); any other record (added, or renamed in place)
// takes the first key of its identity that the list does not hold, and, in a
// run whose added records are records of their own (accounts), that the read
// does not hold either, so it is never taken for a record read. Without reads (saved
// connections) a record's key is its place among those of its identity.
// As (key, index); `at_order[i]`, the place in that list of the i-th record.
std::vector<std::pair<py::object, size_t>> keys_by_read(const Kind& kind, py::list ours, py::list read_as,
                                                        const std::vector<long>& same_as, const py::dict& read,
                                                        const py::dict& seen_before, std::vector<long>& at_order) {
    const size_t n = py::len(ours);
    std::vector<py::object> keys(n);
    py::set used;
    for (size_t i = 0; i < n; ++i) {  // records read keep their keys
        if (same_as[i] >= 0) continue;
        py::object was = read_as[i];
        if (was.is_none() || used.contains(was) || !(seen_before.contains(was) || read.contains(was))) continue;
        if (!identity_of(kind, was).equal(kind.identity(ours[i]))) continue;
        keys[i] = was;
        used.add(was);
    }
    for (size_t i = 0; i < n; ++i) {  // the others: a key no record read or kept holds
        if (same_as[i] >= 0 || keys[i]) continue;
        py::object id = kind.identity(ours[i]);
        long k = 0;
        py::object key;
        for (;; ++k) {
            key = py::make_tuple(id, py::int_(k));
            if (!used.contains(key) && (kind.added_replaces || !read.contains(key))) break;
        }
        keys[i] = key;
        used.add(key);
    }
    std::vector<std::pair<py::object, size_t>> each;
    at_order.assign(n, -1);
    for (size_t i = 0; i < n; ++i) {
        if (same_as[i] >= 0) {
            at_order[i] = at_order[static_cast<size_t>(same_as[i])];
            continue;
        }
        at_order[i] = static_cast<long>(each.size());
        each.emplace_back(keys[i], i);
    }
    return each;
}

Judged judge(const Kind& kind, py::list ours, py::list read_as, const Source& src,
             const std::vector<long>* same_as = nullptr) {
    Judged j;
    if (py::len(src.bases) == 0) {
        auto each = one_each(kind, ours);
        j.whole = true;
        for (auto& [key, index] : each) {
            j.at_order.push_back(static_cast<long>(j.records.size()));
            j.records.append(ours[index]);
        }
        return j;
    }
    ConfigGuard guard;  // a list's saved state is shared between threads
    py::dict seen_before, read;
    for (py::handle b : src.bases) {
        read.attr("update")(b["records"]);
        py::object at = py::reinterpret_borrow<py::dict>(b).attr("get")("read", 0);
        j.read = std::min(j.read, at.cast<unsigned long long>());
    }
    py::object saved = src.saved.is_none() ? py::none() : py::object(src.saved["records"]);
    if (!saved.is_none()) {
        seen_before.attr("update")(saved);
    } else {
        seen_before.attr("update")(read);
    }
    std::vector<std::pair<py::object, size_t>> each;
    if (same_as) {
        each = keys_by_read(kind, ours, read_as, *same_as, read, seen_before, j.at_order);
    } else {
        each = one_each(kind, ours);
        for (size_t i = 0; i < each.size(); ++i) j.at_order.push_back(static_cast<long>(i));
    }
    py::dict now;
    py::list renames;
    for (auto& [key, index] : each) {
        py::object rec = ours[index];
        now[key] = rec;
        j.order.append(key);
        if (!seen_before.contains(key) || !kind.same(seen_before[key], rec)) {
            j.records.append(rec);
            j.keys.append(key);
        }
        py::object was = read_as[index];
        // renamed in place: read as another identity (a record only moved
        // among those of its identity is no rename)
        if (!was.is_none() && !identity_of(kind, was).equal(identity_of(kind, key)) && seen_before.contains(was)) {
            renames.append(py::make_tuple(was, key));
        }
    }
    for (py::handle r : renames) {  // a record renamed in place, its old name not kept by another
        py::object was = r[py::int_(0)];
        if (!now.contains(was) && !j.renamed.contains(was)) j.renamed[was] = r[py::int_(1)];
    }
    for (auto item : seen_before) {
        if (!now.contains(item.first)) j.removed.add(item.first);
    }
    if (!src.saved.is_none()) src.saved["records"] = now;
    return j;
}

// `current` (the records as the file holds them now) with the judged change.
// The records of the list that the file holds take the places they hold
// there, in the list's order; others' records stay where they are; the list's
// records the file lacks (added, or edited after another removed them) go at
// the end. `landing`, when given, is filled with where each record went.
py::list merged(const Kind& kind, const Judged& j, py::handle current, Landing* landing) {
    const size_t n_current = py::len(current);
    if (landing) {
        landing->file.assign(n_current, -1);
        landing->ours.assign(j.whole || j.append ? j.records.size() : j.order.size(), -1);
    }
    if (j.whole) {
        if (landing) {
            for (size_t k = 0; k < landing->ours.size(); ++k) landing->ours[k] = static_cast<long>(k);
        }
        return j.records;
    }
    if (j.append) {
        py::list out = py::list(py::reinterpret_borrow<py::object>(current));
        for (py::handle rec : j.records) out.append(rec);
        if (landing) {
            for (size_t i = 0; i < n_current; ++i) landing->file[i] = static_cast<long>(i);
            for (size_t k = 0; k < landing->ours.size(); ++k) landing->ours[k] = static_cast<long>(n_current + k);
        }
        return out;
    }
    py::dict upserts;
    for (size_t i = 0; i < j.records.size(); ++i) upserts[j.keys[i]] = j.records[i];
    py::list out;
    py::set wanted(j.order);
    py::dict held;  // key -> the file's record of it
    std::vector<size_t> slots;
    std::vector<py::object> file_keys(n_current);  // the key of each of current that stays; None when removed
    std::vector<long> others(n_current, -1);       // where each of others' records stays
    py::list keys = keys_of(kind, current);
    size_t index = 0;
    for (py::handle rec : current) {
        size_t at = index;
        py::object key = keys[index++];
        if (j.renamed.contains(key)) {
            key = j.renamed[key];
        } else if (j.removed.contains(key)) {
            continue;
        }
        if (wanted.contains(key)) {
            held[key] = rec;
            file_keys[at] = key;
            slots.push_back(py::len(out));
            out.append(py::none());
            continue;
        }
        others[at] = static_cast<long>(py::len(out));
        out.append(rec);
    }
    py::dict place;  // key of the list -> where its record went
    size_t slot = 0;
    for (py::handle key : j.order) {
        if (!held.contains(key)) continue;
        place[key] = py::int_(slots[slot]);
        out[slots[slot++]] = upserts.contains(key) ? upserts[key] : held[key];
    }
    for (py::handle key : j.order) {
        if (held.contains(key) || !upserts.contains(key)) continue;
        place[key] = py::int_(py::len(out));
        out.append(upserts[key]);
    }
    if (landing) {
        for (size_t i = 0; i < n_current; ++i) {
            if (others[i] >= 0) landing->file[i] = others[i];
            else if (file_keys[i] && place.contains(file_keys[i])) landing->file[i] = py::int_(place[file_keys[i]]).cast<long>();
        }
        size_t k = 0;
        for (py::handle key : j.order) {
            if (place.contains(key)) landing->ours[k] = py::int_(place[key]).cast<long>();
            ++k;
        }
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
    unsigned long long at;
    {
        ConfigGuard guard;
        for (py::handle name : config.attr("sections")()) {
            if (has_prefix(name, section_prefix)) records.append(section_entries(config, name));
        }
        read = run_entries(config, section_prefix);
        at = changes_made();  // every change up to it is in what was read
    }
    note_read(self, section_prefix, at);
    Kind kind = run_kind(self, section_prefix);
    py::dict base = new_base(kind, section_prefix, read, at);
    py::list read_keys = keys_of(kind, read);
    py::object record_cls = tc::lookup("tarvenacore.basesettings", "SettingsRecord");
    py::list out;
    size_t index = 0;
    for (py::handle rec : records) {
        py::object r = record_cls(rec);
        if (!type_dict.is_none()) convert_record(self, r, py::reinterpret_borrow<py::dict>(type_dict));
        set_quietly(r, kReadAsAttr, read_keys[index++]);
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
            check_name(item.first, "Key", section);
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
    save_change(self, [run](py::handle document) { run.apply(document); }, true, run.touches(), run.read());
}

void save_value(py::handle self, py::handle section, py::handle key, py::handle value) {
    check_name(key, "Key", section);  // before a new section is added for it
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

// The identity each item of `items` was read as (None for one not read).
py::list read_as_of(py::handle items) {
    py::list out;
    for (py::handle item : items) out.append(attr_or_none(item, kReadAsAttr));
    return out;
}

// Saves `j` as a change of the saved connections.
void save_connections(py::handle self, Judged j, bool keep_on_failure) {
    py::object store = py::reinterpret_borrow<py::object>(self);
    py::set t;
    py::str run(kConnectionsKind);
    touch_keys(run, j.keys, t);
    touch_keys(run, j.removed, t);
    save_change(self, [store, j](py::handle document) {
        put_connections(store, document, merged(connection_kind(), j, connections_in(store, document), nullptr));
    }, keep_on_failure, j.whole ? py::object(py::none()) : py::object(tc::lookup("builtins", "frozenset")(t)), j.read);
}

// A saved connection without a uuid (None or empty) gets one when it is
// stored (the canonical text of a random UUID), so connections appended
// without one are each their own.
void give_uuid(py::handle conf) {
    py::object uuid = conf.attr("uuid");
    if (!uuid.is_none() && tc::truthy(uuid)) return;
    conf.attr("uuid") = py::str(tc::lookup("uuid", "uuid4")());
}

// The key of the first saved connection of that uuid.
py::object first_of_uuid(py::handle uuid) {
    return py::make_tuple(connection_kind().identity(py::dict(py::arg("uuid") = uuid)), py::int_(0));
}

void save_connection(py::handle self, py::handle conf) {
    give_uuid(conf);
    Judged j;
    py::dict record = conf.attr("to_dict")();
    py::object key = first_of_uuid(record.attr("get")("uuid"));
    j.records.append(record);
    j.keys.append(key);
    j.order.append(key);
    save_connections(self, j, false);
}

void delete_connection(py::handle self, py::handle uuid) {
    Judged j;
    j.removed.add(first_of_uuid(uuid));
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
    set_quietly(out, kSavedAttr, new_saved());
    for (py::handle item : out) mark(item, base);
    return out;
}

RunChange::RunChange(py::handle store, py::handle prefix, py::handle records)
    : store_(py::reinterpret_borrow<py::object>(store)), prefix_(py::reinterpret_borrow<py::object>(prefix)) {
    py::list stored = stored_records(store.attr("config"), prefix, records);
    Kind kind = run_kind(store, prefix);
    std::vector<long> same_as;  // of each record: the earlier place of the same object, or -1
    {
        std::vector<PyObject*> seen;
        for (py::handle rec : records) {
            long at = -1;
            for (size_t k = 0; k < seen.size() && at < 0; ++k) {
                if (seen[k] == rec.ptr()) at = static_cast<long>(k);
            }
            same_as.push_back(at);
            seen.push_back(rec.ptr());
        }
    }
    Judged j = judge(kind, stored, read_as_of(records), source_of(records, prefix), &same_as);
    at_order_ = j.at_order;
    whole_ = j.whole;
    // a whole list (copies, or built anew) was read no later than this thread's last read of the run
    read_ = j.whole ? last_read(store, prefix) : j.read;
    ours_ = j.records;
    keys_ = j.keys;
    removed_ = j.removed;
    order_ = j.order;
    renamed_ = j.renamed;
}

long RunChange::landed(size_t index) const {
    if (index >= at_order_.size() || at_order_[index] < 0) return -1;
    size_t at = static_cast<size_t>(at_order_[index]);
    return at < landed_->size() ? (*landed_)[at] : -1;
}

RunChange RunChange::one(py::handle store, py::handle prefix, py::handle record) {
    py::list records;
    records.append(py::dict(py::reinterpret_borrow<py::object>(record)));  // a plain copy carries no read
    RunChange run(store, prefix, records);  // checked; nothing matched
    run.whole_ = false;
    run.append_ = true;
    return run;
}

// The run of `document` rewritten: sections prefix + 0, 1, ... at its end.
void RunChange::apply(py::handle document) const {
    Landing landing;
    apply(document, landing);
}

void RunChange::apply(py::handle document, Landing& landing) const {
    Judged j;
    j.whole = whole_;
    j.append = append_;
    j.records = ours_;
    j.keys = keys_;
    j.removed = removed_;
    j.order = order_;
    j.renamed = renamed_;
    py::list result = merged(run_kind(store_, prefix_), j, run_entries(document, prefix_), &landing);
    *landed_ = landing.ours;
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
    Kind kind = run_kind(store, prefix);
    py::object wanted = kind.identity(record);
    py::object found = py::none();
    for (py::handle section : run_sections(document, prefix)) {
        if (!kind.identity(section[py::int_(1)]).equal(wanted)) continue;
        found = section[py::int_(0)];
        if (!last) break;
    }
    return found;
}

py::list run_records(py::handle document, py::handle prefix) { return run_entries(document, prefix); }

long place_in(py::handle store, py::handle document, py::handle prefix, const py::list& then, long at) {
    if (at < 0 || static_cast<size_t>(at) >= then.size()) return -1;
    Kind kind = run_kind(store, prefix);
    py::object wanted = then[static_cast<size_t>(at)];
    py::object id = kind.identity(wanted);
    long nth = 0, equal_before = 0;  // its place among the records of its identity, and among those equal to it
    for (long i = 0; i < at; ++i) {
        py::object other = then[static_cast<size_t>(i)];
        if (!kind.identity(other).equal(id)) continue;
        ++nth;
        if (kind.same(other, wanted)) ++equal_before;
    }
    py::list now = run_entries(document, prefix);
    std::vector<long> equal;  // the places of the records of its identity that hold what it held
    long at_key = -1, seen = 0;
    for (size_t i = 0; i < now.size(); ++i) {
        if (!kind.identity(now[i]).equal(id)) continue;
        if (seen++ == nth) at_key = static_cast<long>(i);
        if (kind.same(now[i], wanted)) equal.push_back(static_cast<long>(i));
    }
    if (!equal.empty()) return equal[std::min(static_cast<size_t>(equal_before), equal.size() - 1)];
    return at_key;
}

py::object RunChange::touches() const {
    py::set t;
    Kind kind = run_kind(store_, prefix_);
    if (whole_) {
        t.add(py::make_tuple("run", prefix_));
    } else if (append_) {
        // the account as added, all it holds: adding the very same one again (a retry) replaces a
        // pending add, another of its identity (other keys) is an account of its own
        py::object frozen = tc::lookup("builtins", "frozenset");
        for (py::handle rec : ours_) {
            t.add(py::make_tuple("append", prefix_,
                                 py::make_tuple(kind.identity(rec), frozen(comparable(store_, rec).attr("items")()))));
        }
    } else {
        touch_keys(prefix_, keys_, t);
        touch_keys(prefix_, removed_, t);
        touch_keys(prefix_, renamed_, t);
        touch_keys(prefix_, renamed_.attr("values")(), t);
    }
    return tc::lookup("builtins", "frozenset")(t);
}

py::object RunChange::find(py::handle document, py::handle record) const {
    Kind kind = run_kind(store_, prefix_);
    py::object id = kind.identity(record);
    py::object wanted = id;
    for (auto item : renamed_) {
        if (identity_of(kind, item.first).equal(id)) {
            wanted = identity_of(kind, item.second);
            break;
        }
    }
    for (py::handle section : run_sections(document, prefix_)) {
        if (kind.identity(section[py::int_(1)]).equal(wanted)) return section[py::int_(0)];
    }
    return py::none();
}

py::dict stored_entries(py::handle document, py::handle section) {
    py::dict sections = sections_of(document);
    if (!sections.contains(section)) return py::dict();
    return copy_dict(sections[section]);
}

// What each holder of saved connections read from the settings last saved,
// kept beside it (never in its __dict__): a copy of a holder (copy.copy,
// copy.deepcopy, pickle) carries the read but has no saved state of its own
// yet, so what one of them saves is never taken for what the other saved.
namespace {
py::object holder_saved_table() {
    static py::object* table = nullptr;
    if (!table) table = new py::object(tc::lookup("weakref", "WeakKeyDictionary")());
    return *table;
}
}  // namespace

py::object read_connections(py::handle holder, unsigned long long at) {
    py::dict base = new_base(connection_kind(), py::str(kConnectionsKind), connection_records(holder), at);
    mark(holder, base);
    holder_saved_table()[holder] = new_saved();
    for (py::handle item : holder.attr("linkstore_conf_list")) mark(item, base);
    return py::reinterpret_borrow<py::object>(holder);
}

void write_connections(py::handle store, py::handle holder) {
    for (py::handle conf : holder.attr("linkstore_conf_list")) give_uuid(conf);
    py::object text = holder.attr("to_base64_str")();  // checks the records first
    Source src;  // the holder's own base, else its records'
    py::object own = base_attr(holder);
    if (of_kind(own, py::str(kConnectionsKind))) {
        src.bases.append(own);
        ConfigGuard guard;  // the table is shared between threads
        py::object table = holder_saved_table();
        py::object saved = table.attr("get")(holder);
        if (!PyDict_Check(saved.ptr())) {  // a copy of a holder read: its own saved state from now on
            saved = new_saved();
            table[holder] = saved;
        }
        src.saved = saved;
    } else {
        src = source_of(holder.attr("linkstore_conf_list"), py::str(kConnectionsKind));
    }
    if (py::len(src.bases) == 0) {  // a holder not read from the settings: the whole list wanted
        save_key(store, "connections", "data", protect_secret(store, text));
        return;
    }
    py::list records = connection_records(holder);
    py::list read_as;
    for (size_t i = 0; i < records.size(); ++i) read_as.append(py::none());
    save_connections(store, judge(connection_kind(), records, read_as, src), true);
}

namespace {

// A list made from a SettingsList as a whole (extended, copied, sliced)
// carries its base too, even when it holds none of its records (a list read
// empty, then extended).
// It starts from what `self` had saved when it was made.
py::object carrying(py::handle self, py::object made) {
    py::object out = tc::lookup("tarvenacore.basesettings", "SettingsList")(made);
    mark(out, base_attr(self));
    py::object saved = attr_or_none(self, kSavedAttr);
    py::object records = py::none();
    if (PyDict_Check(saved.ptr())) {
        ConfigGuard guard;
        records = py::reinterpret_borrow<py::dict>(saved)["records"];
        if (!records.is_none()) records = copy_dict(records);
    }
    set_quietly(out, kSavedAttr, new_saved(records));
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
    auto copy = [](py::handle self) -> py::object { return carrying(self, list_method("copy")(self)); };
    l.method("copy", {}, copy, "A copy of the list, carrying its read, with a saved state of its own.");
    l.method("__copy__", {}, copy, "copy.copy(list): as list.copy().");
    l.method("__getitem__", {"index"}, [](py::handle self, py::handle index) -> py::object {
        py::object got = list_method("__getitem__")(self, index);
        if (!PySlice_Check(index.ptr())) return got;
        return carrying(self, got);
    }, "An item, or a slice carrying this list's read.");
    l.doc("A list of records handed out by a settings getter. It and each of its records carry the\n"
          "records as they were read, so a list saved from them, however it was made (filtered,\n"
          "extended, sorted, edited in place, saved again), changes only the records that differ\n"
          "from what was read. L.copy(), copy.copy(L), slices and L + M carry the read with a saved\n"
          "state of their own. A plain list(L) is judged against L's read each time it is saved. A\n"
          "copy of a record (dict(record), a record rebuilt from its dictionary) carries nothing, so a\n"
          "new list holding none of the records handed out (the empty list, or a comprehension that\n"
          "filters every record out, included) replaces the stored list, as the setter does.");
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
                         py::object out = hand_out(items, b);
                         py::object saved = attr_or_none(source, kSavedAttr);
                         if (!base_attr(source).is_none() && PyDict_Check(saved.ptr())) {
                             set_quietly(out, kSavedAttr, saved);  // what it saves, `source` has saved
                         }
                         return out;
                     },
                     "A SettingsList of `items` carrying the base that `source` (a list a getter handed\n"
                     "out, or records of one) carries: records of another kind made from them are judged\n"
                     "against the same read; a list `source` itself keeps what the new list saves. A plain\n"
                     "list when `source` carries none.");
    tc::def_function(m, "_carry_record", {"record", "source"},
                     [](py::handle record, py::handle source) -> py::object {
                         py::object out = py::reinterpret_borrow<py::object>(record);
                         if (PyDict_CheckExact(record.ptr())) {  // a plain dict holds no attribute
                             out = tc::lookup("tarvenacore.basesettings", "SettingsRecord")(record);
                         }
                         for (const char* name : {kBaseAttr, kReadAsAttr}) {
                             py::object v = attr_or_none(source, name);
                             if (!v.is_none()) set_quietly(out, name, v);
                         }
                         return out;
                     },
                     "`record` (a plain dict made a SettingsRecord) carrying the read that `source` (a record\n"
                     "a getter handed out, or one made from it) carries and the identity it was read as: a\n"
                     "record of another kind made from it is the same record of the same read.");
}

void add_section_lists(tc::ClassBuilder& c) {
    c.method("_get_section_list", {{"section_prefix", tc::Str}, tc::opt("type_dict", tc::Dict)}, get_section_list,
             "The sections whose names start with the prefix, in file order, as dictionaries: a\n"
             "SettingsList of SettingsRecords that carry the records as read.");
    c.method("_save_section_list", {{"section_prefix", tc::Str}, {"value", kAnyList}}, save_section_list,
             "Store the records of the run that starts with the prefix (sections prefix + 0, 1, ...)\n"
             "and save once. A list that carries what a read handed out (the list itself, or any of\n"
             "its records) changes only the records that differ from that read, by identity (a login\n"
             "by host and e-mail, an account by (cloud, cloud_region, profile, account_id, user_name),\n"
             "any other record by all it holds; two records of one identity are two records, told\n"
             "apart by their order; save_k8s_config_list keeps one login of each before): those it left\n"
             "out are removed,\n"
             "those it added or edited (renamed in place included) replace the file's record of their\n"
             "identity, in its place, or are added at the end; the records it kept take the places\n"
             "such records hold in the file, in the\n"
             "list's order; what others saved meanwhile stays where it is. The read is not changed by\n"
             "a save: the list object saved keeps what it saved and is judged against that when saved\n"
             "again; another list made from the same read is judged against the read. A list object a\n"
             "getter handed out carries its read even when emptied in place (L.clear(), L[:] = ...);\n"
             "a list that carries no read (a new list, empty or built from scratch or from copies of\n"
             "records, or a comprehension that filtered every record out) is the whole list wanted:\n"
             "it replaces the run. A plain list(L) is judged against L's read each time it is saved.\n"
             "A list never undoes a change another thread of the process made after it was read (a\n"
             "list of copies: after this thread's last read of the run), its save still pending: that\n"
             "change is written after it.");
    c.method("_record_identity", {{"section_prefix", tc::Str}, {"record", kAnyDict}},
             [](py::handle self, py::handle prefix, py::handle record) -> py::object {
                 return run_kind(self, prefix).identity(record);
             },
             "The identity by which the run of the prefix tells its records apart (a login by its\n"
             "host_dns, by the host rule, and e-mail; an account by (cloud, cloud_region, profile,\n"
             "account_id, user_name); any other record by all it holds).");
    c.method("_save_value", {{"section", tc::Str}, {"key", tc::Str}, {"value", tc::Str}}, save_value,
             "Set one key (adding its section when missing) and save.");
}

void add_connection_members(tc::ClassBuilder& c) {
    c.method("_save_connection", {"conf"}, save_connection,
             "Store one saved connection (a DefinedConnectionConfiguration; one without a uuid gets one):\n"
             "it replaces the first record of its uuid, in place, or is appended; one save. It is\n"
             "reported saved exactly when it is in the file: when its save fails and no other save\n"
             "wrote it, the change is withdrawn, and a connection reported as not saved never appears.");
    c.method("_delete_connection", {{"uuid", tc::Str}}, delete_connection,
             "Remove the first saved connection of that uuid; one save, withdrawn when it fails.");
}

}  // namespace basesettings
