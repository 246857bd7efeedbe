// Core settings: the INI settings store (ConfBase) and its typed view of
// core.conf (CoreConf), shared as basesettings_glbl.
#pragma once

#include "common.hpp"

namespace basesettings {

// This module, for call-time lookups of its own classes.
void set_module(py::module_& m);
py::object own(const char* name);

void register_confbase(py::module_& m);  // BASESETTINGS, ConfBase
void register_coreconf(py::module_& m);  // CoreConf, basesettings_glbl

// ---- store internals shared by ConfBase and CoreConf (confbase.cpp) ----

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

// The typed read `_get` (section, key, key type, validation rules).
py::object typed_get(py::handle self, py::handle section, py::handle key, py::handle key_type,
                     py::handle rules);
// `_get` with no rules that turns any error (but KeyboardInterrupt and
// SystemExit) into `fallback`.
py::object get_or(py::handle self, const char* section, const char* key, py::handle key_type,
                  py::object fallback);
// `_convert_key_value`.
py::object convert_value(py::handle value, py::handle key_type);
// config.set(section, key, text); a value the interpolation refuses gives a
// ValueError that does not quote the value (it may be a secret).
void set_option(py::handle config, py::handle section, py::handle key, py::handle text);
// Adds the section to config when missing (under ConfigGuard by the caller).
void ensure_section(py::handle config, py::handle section);
// Every entry of a section (its keys, then DEFAULT's others), values interpolated.
py::dict section_entries(py::handle config, py::handle name);
// self._save(), unless the user file could not be read at construction (then
// the change stays in memory and the file is left as it is).
void save_if_possible(py::handle self);

py::object type_obj(PyTypeObject* t);

// ---- CoreConf members of the network section (network.cpp) ----
void add_network_members(tc::ClassBuilder& c);
void add_proxy_operations(tc::ClassBuilder& c);

}  // namespace basesettings
