// Core settings: the INI settings store (ConfBase) and its typed view of
// core.conf (CoreConf), shared as basesettings_glbl.
#pragma once

#include "common.hpp"

#include <memory>
#include <string>

namespace basesettings {

void register_confbase(py::module_& m);  // BASESETTINGS, ConfBase
void register_coreconf(py::module_& m);  // CoreConf, basesettings_glbl

// ---- the settings held in memory (store.cpp) ----

// Takes the reader classes of the host's INI module and the settings mutex;
// called once, before ConfBase is set up.
void init_store();
// The text forms of `parts` joined (messages built from settings values).
py::str cat(std::initializer_list<py::handle> parts);
// A new, empty ConfigParser.
py::object new_parser();
// Whether a caught error is one of the INI reader's own (configparser.Error).
bool is_reader_error(py::error_already_set& e);

// Holds the process-wide mutex that orders structural changes of a store's
// settings in memory against the rendering of a save, so a save never walks
// the settings while another thread adds or removes a section or key.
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
// Refuses a section name or key that would break the written file: empty, or
// holding a line break, '=', ':', '[' or ']'. `what` names it in the message.
void check_name(py::handle name, const char* what);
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

// self._save(), unless the user file could not be read at construction (then
// the change stays in memory and the file is left as it is).
void save_if_possible(py::handle self);
// The user file could not be read at construction: its path, else None.
py::object unreadable_file(py::handle self);
// The attribute that keeps that path.
constexpr const char* kUnreadableAttr = "_unreadable_user_file";
// Sections of saved console logins: "k8s_config_<n>".
constexpr const char* kLoginPrefix = "k8s_config_";
// Stores a text under section/key of the user settings (adding the section)
// and saves.
void store_and_save(py::handle self, const char* section, const char* key, py::handle text);

// ---- the settings file shared between processes (filelock.cpp) ----

// Sets up the process's table of held settings file locks; called once.
void init_file_lock();
// Holds the lock of a store's user settings file for its lifetime: the
// process-wide mutex of settings files, then an exclusive lock (flock) on the
// lock file beside the settings file ("<file>.lock", owner-only), so saves of
// every process and thread follow each other. Reentrant on one thread.
// TimeoutError when it is not taken within 10 seconds.
class SettingsFileLock {
public:
    explicit SettingsFileLock(py::handle store);
    ~SettingsFileLock();
    SettingsFileLock(const SettingsFileLock&) = delete;
    SettingsFileLock& operator=(const SettingsFileLock&) = delete;

private:
    std::string path_;
    std::unique_ptr<tc::TimedLock> mutex_;
};
// The settings a parser holds, copied: (DEFAULT's entries, {section: entries}).
py::tuple settings_state(py::handle parser);
// Remembers the file's content (a settings_state): what this process
// changes is told from it.
void remember_file(py::handle store, py::handle state);
// Notes a prefix of numbered sections that this process rewrote as a list.
void note_section_run(py::handle store, py::handle prefix);
// Under the file's lock: reads the user settings file again and makes the
// settings in memory what it holds now with this process's own changes
// (since it was last read or written) on top. False, changing nothing, when
// the file is missing or cannot be read, or nothing was remembered of it.
bool refresh_from_file(py::handle store);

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
// Replaces, in a CoreConf's settings, every clear password (the proxy password
// and the passwords of the saved cluster logins) by its protected form; called
// by the save before it writes the file. Other stores are left alone.
void protect_saved_passwords(py::handle store);
// The proxy password from its stored text (None stays None).
py::object read_proxy_password(py::handle store, py::handle stored);

// ---- members of ConfBase, by concern ----
void add_file_members(tc::ClassBuilder& c);    // constructor, folders and file paths (files.cpp)
void add_save(tc::ClassBuilder& c);            // _save (saves.cpp)
void add_typed_reads(tc::ClassBuilder& c);     // _convert_key_value, _get, _get_list (reads.cpp)
void add_section_lists(tc::ClassBuilder& c);   // _get_section_list, _save_section_list, _save_value (saves.cpp)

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
