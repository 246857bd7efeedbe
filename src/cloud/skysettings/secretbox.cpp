// This module's names, and the protected form of the secret key in the
// settings file, which the core settings provide (the same form and key file
// as their own protected passwords).
#include "skysettings.hpp"

namespace skysettings {

py::object own(const char* name) { return tc::lookup(kModule, name); }

py::object protect_secret(py::handle secret) {
    return tc::lookup("tarvenacore.basesettings", "_protect_secret")(secret);
}

py::object reveal_secret(py::handle value, const std::string& section) {
    std::string place = section.empty() ? std::string("a cloud account settings section")
                                        : "settings section \"" + section + "\"";
    return tc::lookup("tarvenacore.basesettings", "_reveal_secret")(value, "secret_key", place);
}

}  // namespace skysettings
