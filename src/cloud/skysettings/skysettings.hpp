// Cloud account settings: the record of one AWS account (CloudConf), its
// settings-section form with the secret key kept encrypted, and the manager of
// the account list in the core settings (CloudConfManager).
#pragma once

#include "common.hpp"

#include <functional>
#include <string>

namespace skysettings {

constexpr const char* kModule = "tarvenacore.skysettings";

py::object own(const char* name);

// ---- protected form of the secret key (secretbox.cpp) ----

// "enc:v1:" followed by the Fernet token of the secret (the core settings'
// `_protect_secret`).
py::object protect_secret(py::handle secret);
// The secret of a protected value; a value without the "enc:v1:" prefix is
// clear text and comes back unchanged. A value that cannot be decrypted gives a
// ValueError naming the settings section (or, when `section` is empty, a cloud
// account section) and the key file; never the value.
py::object reveal_secret(py::handle value, const std::string& section);

// ---- CloudConf (cloudconf.cpp) ----
void register_cloud_conf(py::module_& m);
// CloudConf.from_conf_dict that knows where the dictionary came from:
// `section` gives the section's name (empty: unknown) for the error of a
// secret key that cannot be decrypted; it is called only for a record that
// holds a secret key.
using SectionName = std::function<std::string()>;
py::object conf_from_dict(py::handle config_dict, const SectionName& section);

// ---- CloudConfManager (confmanager.cpp) ----
void register_conf_manager(py::module_& m);

}  // namespace skysettings
