// Cloud account settings: the record of one AWS account (CloudConf), its
// settings-section form with the secret key kept encrypted, and the manager of
// the account list in the core settings (CloudConfManager).
#pragma once

#include "common.hpp"

#include <functional>
#include <string>

namespace skysettings {

constexpr const char* kModule = "tarvenacore.skysettings";

// This module (set first thing at load), and a name of it read at call time.
void set_module(py::module_& m);
py::object own(const char* name);

// ---- protected form of secrets in the settings file (secretbox.cpp) ----

// A protected value that cannot be turned back into its secret (the key file
// is missing, unreadable, or holds another key). Thrown by reveal_secret and
// turned into a Python error by whoever knows the settings section.
struct UnreadableSecret {
    std::string key_file;
};

// "enc:v1:" followed by the Fernet token of the secret's UTF-8 bytes, under the
// key of the key file in the settings folder (created, owner-only, when missing).
py::str protect_secret(py::handle secret);
// The secret of a protected value; a value without the "enc:v1:" prefix is
// clear text and comes back unchanged. Throws UnreadableSecret.
py::object reveal_secret(py::handle value);
// ValueError naming the settings section (or, when `section` is empty, a cloud
// account section) and the key file; never the value.
[[noreturn]] void raise_unreadable(const UnreadableSecret& err, const std::string& section);

// ---- CloudConf (cloudconf.cpp) ----
void register_cloud_conf(py::module_& m);
// CloudConf.from_conf_dict that knows where the dictionary came from:
// `section` gives the section's name (empty: unknown) for the error of a
// secret key that cannot be decrypted; it is called only then.
using SectionName = std::function<std::string()>;
py::object conf_from_dict(py::handle config_dict, const SectionName& section);

// ---- CloudConfManager (confmanager.cpp) ----
void register_conf_manager(py::module_& m);

}  // namespace skysettings
