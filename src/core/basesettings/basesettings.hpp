// Core settings: the INI settings store (ConfBase) and its typed view of
// core.conf (CoreConf), shared as basesettings_glbl.
#pragma once

#include "common.hpp"

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace basesettings {

void register_confbase(py::module_& m);  // BASESETTINGS, ConfBase
void register_coreconf(py::module_& m);  // CoreConf, basesettings_glbl
void register_settings_document(py::module_& m);  // SettingsDocument (saves.cpp)
void register_lists(py::module_& m);  // SettingsList, SettingsRecord, _hand_out (lists.cpp)

// ---- the settings held in memory (store.cpp) ----

// Takes the reader classes of the host's INI module and the settings mutex;
// called once, before ConfBase is set up.
void init_store();
// Gives a forked child a settings mutex of its own (the parent's may be held
// by a thread the child does not have).
void renew_config_mutex();
// The text forms of `parts` joined (messages built from settings values).
py::str cat(std::initializer_list<py::handle> parts);
// A new, empty ConfigParser.
py::object new_parser();
// configparser.ConfigParser. Its methods, called unbound on a store's
// `config`, change it without that being taken for a change of the caller's.
py::object parser_class();
// Makes the fast text lookup take the store's own settings class too.
void set_document_class(py::handle cls);
// Adds / removes a section of a document (ConfigParser's own methods: never
// taken for a change of the caller's in a store's `config`).
void add_section_raw(py::handle document, py::handle section);
void remove_section_raw(py::handle document, py::handle section);
// A parser's table of sections (name to its own entries, as stored).
py::dict sections_of(py::handle parser);
// A parser's table of DEFAULT entries, as stored.
py::dict defaults_of(py::handle parser);
// Whether a caught error is one of the INI reader's own (configparser.Error).
bool is_reader_error(py::error_already_set& e);

// Holds the process-wide mutex that orders structural changes of a store's
// settings in memory against their readers and copies, so none walks the
// settings while another thread adds or removes a section or key.
class ConfigGuard {
public:
    ConfigGuard();
    ~ConfigGuard();
    ConfigGuard(const ConfigGuard&) = delete;
    ConfigGuard& operator=(const ConfigGuard&) = delete;

private:
    py::object lock_;
};

// The text of section/key in `config` (KeyError when either is missing).
py::object lookup_text(py::handle config, py::handle section, py::handle key);
// Refuses (ValueError naming section and key, never quoting the value) a
// value that the file would not read back exactly: a carriage return, a lone
// surrogate, blanks at either end of one of its lines, a line after the first
// that starts with '#' or ';' (read as a comment), a line break at the end.
void check_value(py::handle section, py::handle key, py::handle text);
// config.set(section, key, text), the text in its stored form, so it reads
// back exactly. A key, or a value, that the file could not hold gives a
// ValueError that never quotes the value (it may be a secret).
void set_option(py::handle config, py::handle section, py::handle key, py::handle text);
// A text as the file holds it: every '%' doubled, so that the reader's
// interpolation gives back the text itself.
py::object stored_form(py::handle text);
// The text of section/key as the file holds it (no interpolation).
py::object raw_text(py::handle config, py::handle section, py::handle key);
// Adds the section to config when missing (under ConfigGuard by the caller);
// a name the file could not hold gives a ValueError.
void ensure_section(py::handle config, py::handle section);
// set_option, the section added first when missing.
void put_option(py::handle config, py::handle section, py::handle key, py::handle text);
// Refuses a section name or key that the written file would not read back:
// empty, blanks at either end, a '#' or ';' first, a line break, '=', ':',
// '[' or ']', a lone surrogate. `what` names it in the message, and so does
// `section` (the section of a key) when given.
void check_name(py::handle name, const char* what, py::handle section = py::handle());
// Every entry of a section (its keys, then DEFAULT's others), values interpolated.
py::dict section_entries(py::handle config, py::handle name);
// Re-raises an interpolation error of the reader without the value it quotes.
[[noreturn]] void raise_unquoted_interpolation(py::error_already_set& e);
bool is_interpolation_error(py::error_already_set& e);

// ---- typed reads (reads.cpp) ----

// `_convert_key_value`.
py::object convert_value(py::handle value, py::handle key_type);
// The typed read behind `_get` (section, key, key type, validation rules).
py::object typed_get(py::handle self, py::handle section, py::handle key, py::handle key_type,
                     py::handle rules);
// self._get(section, key, key_type, *rules): the getters read through the
// store's own `_get`, so a subclass or a patch of it is honoured.
py::object read_setting(py::handle self, const char* section, const char* key, PyTypeObject* key_type,
                        py::handle rules = py::handle());
// read_setting without rules; any error (but KeyboardInterrupt and
// SystemExit) gives `fallback`.
py::object read_or(py::handle self, const char* section, const char* key, PyTypeObject* key_type,
                   py::object fallback);
// The type object of a builtin type.
py::object type_obj(PyTypeObject* t);

// ---- saves (saves.cpp) ----
//
// A change of the settings is a function applied to a document (a
// ConfigParser). The store makes it at once in the settings in memory and
// keeps it pending; self._save() then applies every pending change, under the
// file's lock, to the file as it stands now (read anew), writes the result
// whole and takes it in as the settings in memory. A change whose save fails
// stays pending (and in memory) until a save succeeds, by whatever caller. A
// process thus writes only what it changes. `config` is a SettingsDocument:
// what a caller sets in it itself is kept, when set, as such a change too.

// A change of the settings file: applied to a document (a ConfigParser)
// holding what the file holds now.
using Change = std::function<void(py::handle document)>;
// Makes the store's bookkeeping of pending changes (nothing pending) and
// makes its `config` a SettingsDocument owned by it. Called at construction.
void init_pending(py::handle store);
// In a forked child: the changes the parent has pending, and what it set in
// config without saving, are the parent's to write, not the child's (which
// would write them a second time, or half made when another thread of the
// parent was changing the settings in memory at the fork): the child's
// settings are taken anew from the file as it stands (kept as they are when
// there is none that reads).
void forget_pending_in_child();
// Makes `change` in the settings in memory and keeps it pending, then saves
// through self._save(). Without `keep_on_failure` a failed save withdraws
// the change (for a road that reports it as not made).
// `touches` says what it changes (see key_touch and RunChange::touches; None
// when that cannot be told): a pending change of the process that changes
// nothing else, older than it, is dropped once it is made (or, when another
// store has it pending, once it is saved).
// `read`: the number of the read the change was made from (changes_made()
// then); a pending change of the process made by another thread after that
// read is not dropped but applied after it. kMadeNow for a change made from
// no read (a value set: it knows every change before it).
constexpr unsigned long long kMadeNow = ~0ULL;
void save_change(py::handle self, Change change, bool keep_on_failure = true, py::object touches = py::none(),
                 unsigned long long read = kMadeNow);
// The number of the last change made in the process (through any store): a
// read of the settings in memory taken now (under ConfigGuard) holds every
// change numbered up to it.
unsigned long long changes_made();
// Notes a read of the run of `prefix` through `store` on this thread, of
// the settings holding the changes numbered up to `read`.
void note_read(py::handle store, py::handle prefix, unsigned long long read);
// The number of this thread's last read of the run through `store` (a
// whole list rebuilt from copies of its records was read no later); kMadeNow
// when it read none.
unsigned long long last_read(py::handle store, py::handle prefix);
// What a change of one key changes: frozenset({("key", section, key in lower case)}).
py::object key_touch(py::handle section, py::handle key);
// Stores a text under section/key (adding the section) as one change; the
// text is checked first (check_value).
void save_key(py::handle self, py::handle section, py::handle key, py::handle text);
void save_key(py::handle self, const char* section, const char* key, py::handle text);
// Sets a text in the settings in memory alone (the section added when
// missing): a value this process takes for itself and never writes as a
// change of its own.
void set_in_memory(py::handle store, py::handle section, py::handle key, py::handle text);
// self._locked_change(change): `change()` run holding the file's lock, the
// settings in memory made what the file holds now (with this process's
// pending changes on top) first.
py::object locked_change(py::handle self, std::function<py::object()> change);
// Whether setting the property `prop` to `value` would change nothing: the
// settings in memory hold it, and so does the file as it stands (read under
// its lock), with nothing pending to write. A setter stores and saves nothing
// then.
bool unchanged(py::handle self, const char* prop, py::handle value);
// The user file could not be read at construction: its path, else None.
py::object unreadable_file(py::handle self);
// The attribute that keeps that path.
constexpr const char* kUnreadableAttr = "_unreadable_user_file";
// Sections of saved console logins: "k8s_config_<n>".
constexpr const char* kLoginPrefix = "k8s_config_";
// Sections of cloud accounts: "cloud_config_<n>".
constexpr const char* kAccountPrefix = "cloud_config_";

// A new list for the run of numbered sections of `prefix`, checked at once and
// applied to a document later (lists.cpp). A list that carries the base a
// getter handed out with it (the list itself, or its records) changes only
// the records that differ from that base (or from what that list object last
// saved), by identity, in the run as the document holds it. One that carries none
// replaces the run. Records are compared by their clear text (a protected
// value is protected anew at every save).
// Where the records went when a change rewrote a run: `file[i]`, the place
// of the record that stood at place i of the run before (-1: removed, or
// replaced by a whole list); `ours[k]`, the place of the k-th record of the
// list saved (-1: not written, another removed it).
struct Landing {
    std::vector<long> file;
    std::vector<long> ours;
};

class RunChange {
public:
    RunChange(py::handle store, py::handle prefix, py::handle records);
    // Adds one record at the end of the run, matching and removing none.
    static RunChange one(py::handle store, py::handle prefix, py::handle record);
    // The run of `document` rewritten: sections prefix + 0, 1, ... at its end.
    void apply(py::handle document) const;
    // apply, telling where the records went.
    void apply(py::handle document, Landing& landing) const;
    // Where the record at `index` of the list saved went when this change was
    // last applied (the save that wrote it, once saved); -1 when it was not
    // written, or the change has not been applied.
    long landed(size_t index) const;
    // What it changes: ("record", prefix, key) of each record it edits, adds
    // or removes by a read, ("append", prefix, (identity, all it holds)) of a record added at
    // the end, or ("run", prefix) for a whole list.
    py::object touches() const;
    // The section of `document`'s run holding the record of `record`'s
    // identity, or of the identity this change renamed it to; None when none.
    py::object find(py::handle document, py::handle record) const;
    // The number of the read it was made from (see save_change): the earliest
    // read it carries; for a whole list, this thread's last read of the run;
    // kMadeNow for one record added.
    unsigned long long read() const { return read_; }

private:
    py::object store_, prefix_;
    bool whole_ = false;
    bool append_ = false;  // ours_ added at the end
    py::list ours_;  // whole: the records wanted; else those added or edited
    py::list keys_;  // the key of each of ours_ (when not whole)
    py::set removed_;
    py::list order_;    // the identities of the list, in its order
    py::dict renamed_;  // identity read as -> identity now
    std::vector<long> at_order_;  // of each record of the list saved: its place in order_ (whole: in ours_)
    unsigned long long read_ = kMadeNow;
    std::shared_ptr<std::vector<long>> landed_ = std::make_shared<std::vector<long>>();  // shared by copies
};
// A SettingsList of `items`, it and each item (where it can hold one) carrying `base`.
py::object hand_out(py::handle items, py::handle base);
// The holder of saved connections read from the settings, it and its records
// given their base (the records as read, the settings holding the changes
// numbered up to `at`).
py::object read_connections(py::handle holder, unsigned long long at);
// Raises OSError "Could not read defined connections", caused by `e`.
[[noreturn]] void raise_unreadable_connections(py::error_already_set& e);
// Stores a holder of saved connections: judged against its base when it
// carries one, else the whole list wanted.
void write_connections(py::handle store, py::handle holder);
// A list or a dictionary, or an instance of a class derived from it: the
// lists and records a getter hands out.
inline const tc::Type kAnyList = tc::Type::instance_of("builtins", "list");
inline const tc::Type kAnyDict = tc::Type::instance_of("builtins", "dict");
// The name of the section of `document`'s run of `prefix` that holds the
// first record of `record`'s identity (an account by (cloud, cloud_region,
// profile, account_id, user_name), a login by host and e-mail; a record of
// another run by its clear text), or None; the last such section with `last`.
py::object find_record(py::handle store, py::handle document, py::handle prefix, py::handle record,
                       bool last = false);
// The records of `document`'s run of `prefix`, in file order, as stored (new
// dictionaries).
py::list run_records(py::handle document, py::handle prefix);
// The place in `document`'s run of `prefix` of the record that stood at `at`
// in `then` (the run's records as another document held them): the record of
// its identity that holds what it held (of two such, the one in its own
// turn), else, edited since, the record at its place among those of its
// identity; -1 when there is none (gone) or `at` is outside `then`. Records
// of one identity (two accounts that differ only in their keys) are thus told
// apart when others are removed or reordered before it.
long place_in(py::handle store, py::handle document, py::handle prefix, const py::list& then, long at);
// The identity of a cluster login: its host_dns by the host rule
// (tc::host_key) and its e-mail (an empty one as none). The login saver and
// the run of logins both tell logins apart by it.
py::object login_key(py::handle host_dns, py::handle email);
// The entries of one section as stored (raw texts), a new dictionary.
py::dict stored_entries(py::handle document, py::handle section);

// ---- the settings file shared between processes (filelock.cpp) ----

// Sets up the process's table of held settings file locks and what a forked
// child renews; called once.
void init_file_lock();
// Notes a store whose write lock a forked child must renew.
void register_store(py::handle store);
// Holds the lock of a store's user settings file for its lifetime: the
// process-wide mutex of settings files, then an exclusive lock (flock) on the
// lock file beside the settings file ("<file>.lock", owner-only, never
// opened through a link), so saves of every process and thread follow each
// other. Reentrant on one thread. TimeoutError when it is not taken within
// 10 seconds. A forked child holds none of the parent's locks.
class SettingsFileLock {
public:
    explicit SettingsFileLock(py::handle store);
    ~SettingsFileLock();
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

private:
    std::string path_;
    unsigned long generation_;
    std::unique_ptr<tc::TimedLock> mutex_;
};
// While this thread holds the lock of the store's settings file: which take
// of it this is (the same number from the outermost take to its release, a
// new one at every later take); 0 when this thread does not hold it.
unsigned long file_lock_hold(py::handle store);
// The user settings file's path, without creating the file.
py::object user_file_path(py::handle store);
// The user settings file as it stands, read (under the file's lock, by the
// caller) into a new document; an empty handle when there is no file. A file
// that cannot be read as settings (not a regular file, unreadable, no longer
// parsing) is refused with PermissionError naming the file and why.
py::object current_document(py::handle store);
// A new document holding what `document` holds.
py::object copy_document(py::handle document);
// Makes `config` hold what `source` holds, keeping the objects (the parser,
// its section tables and views) callers may hold. Under ConfigGuard.
void take_contents(py::handle config, py::handle source);

// ---- the settings files (files.cpp) ----

// A settings file from outside read into a new document, only when it is a
// regular file; an empty handle, with `reason` set to why (the OS error's
// text, or the reader's error kind and line, never the line itself), when it
// cannot be read as settings.
py::object read_settings_file(py::handle path, py::object* reason);
// The settings text of a file (as read_regular_text_file gives it) read into
// a new document, as every load reads it; the reader's errors pass through.
py::object parse_settings(py::handle text, py::handle source);

// ---- protected passwords and secrets (secretbox.cpp) ----

// `_protect_secret` and `_reveal_secret`, for the cloud account settings.
void register_secretbox(py::module_& m);
// "enc:v1:" followed by the Fernet token of the secret's UTF-8 bytes, under the
// key of the key file in `store`'s settings folder (created, owner-only, when
// missing).
py::str protect_secret(py::handle store, py::handle secret);
// The secret of a protected value; a value without the "enc:v1:" prefix is
// clear text and comes back unchanged. A value that cannot be decrypted gives
// the ValueError "The <key> of <place> cannot be decrypted: the key file ...",
// which never quotes the value.
py::object reveal_secret(py::handle store, py::handle value, const std::string& key, const std::string& place);
// 'settings section "<name>"', the place of a value for reveal_secret.
std::string section_place(py::handle section);
// Replaces, in a document about to be written for a CoreConf, every clear
// secret (the proxy password, the passwords of the saved cluster logins, the
// saved connections and the cloud accounts' secret keys) by its protected
// form. Other stores are left alone.
void protect_clear_passwords(py::handle store, py::handle document);
// The proxy password from its stored text (None stays None).
py::object read_proxy_password(py::handle store, py::handle stored);

// ---- members of ConfBase, by concern ----
void add_file_members(tc::ClassBuilder& c);    // constructor, folders and file paths (files.cpp)
void add_save(tc::ClassBuilder& c);            // _save (saves.cpp)
void add_typed_reads(tc::ClassBuilder& c);     // _convert_key_value, _get, _get_list (reads.cpp)
void add_section_lists(tc::ClassBuilder& c);   // _get_section_list, _save_section_list, _save_value (lists.cpp)
void add_connection_members(tc::ClassBuilder& c);  // _save_connection, _delete_connection (lists.cpp)

// ---- members of CoreConf, by concern, in the order the class lists them ----

// A property whose setter declares the type of the value it takes.
void add_cloud_sizes(tc::ClassBuilder& c);           // chunk and disk sizes (cloud.cpp)
void add_account_members(tc::ClassBuilder& c);       // cloud accounts, cluster logins, connections (accounts.cpp)
void add_node_counter(tc::ClassBuilder& c);          // cloud__latest_node_number (cloud.cpp)
void add_org_config(tc::ClassBuilder& c);            // [org_config] (sections.cpp)
void add_cloud_wait_switches(tc::ClassBuilder& c);   // the two wait switches (cloud.cpp)
void add_network_members(tc::ClassBuilder& c);       // [network] keys (network.cpp)
void add_proxy_operations(tc::ClassBuilder& c);      // proxy addresses and environment (network.cpp)
void add_development_settings(tc::ClassBuilder& c);  // [development_settings] (sections.cpp)
void add_container(tc::ClassBuilder& c);             // [container] (sections.cpp)
void add_cloud_switches(tc::ClassBuilder& c);        // local container, preview, maps key (cloud.cpp)
void add_model_host(tc::ClassBuilder& c);            // [model_host] (sections.cpp)
void add_limits(tc::ClassBuilder& c);                // [limits] (sections.cpp)

}  // namespace basesettings
