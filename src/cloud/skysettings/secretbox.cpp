// This module's handle, and the protected form of the secret key in the
// settings file, which the core settings provide (the same form and key file
// as their own protected passwords).
#include "skysettings.hpp"

namespace skysettings {
namespace {

PyObject* g_module = nullptr;  // strong reference, for the life of the process

}  // namespace

void set_module(py::module_& m) {
    Py_INCREF(m.ptr());
    Py_XSETREF(g_module, m.ptr());
}

py::object own(const char* name) { return tc::attr(g_module, name); }

py::object protect_secret(py::handle secret) {
    return tc::lookup("tarvenacore.basesettings", "_protect_secret")(secret);
}

py::object reveal_secret(py::handle value, const std::string& section) {
    std::string place = section.empty() ? std::string("a cloud account settings section")
                                        : "settings section \"" + section + "\"";
    return tc::lookup("tarvenacore.basesettings", "_reveal_secret")(value, "secret_key", place);
}

}  // namespace skysettings
