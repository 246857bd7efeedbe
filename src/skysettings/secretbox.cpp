// The protected form of secrets in the settings file: Fernet encryption (the
// `cryptography` package) under a key kept in its own owner-only file in the
// settings folder, created when first needed. The settings file itself never
// holds the secret in clear text once it has been saved again.
#include "skysettings.hpp"

#include <string_view>

namespace skysettings {
namespace {

constexpr std::string_view kPrefix = "enc:v1:";
constexpr const char* kKeyFileName = "secrets.key";

PyObject* g_module = nullptr;  // strong reference, for the life of the process

py::object key_file_path() {
    py::object folder = tc::attr(tc::lookup("tarvenacore.basesettings", "basesettings_glbl"), "get_config_dir")();
    return tc::lookup("os.path", "join")(folder, py::str(kKeyFileName));
}

// The key of the key file, or an empty handle when there is no such file.
py::object read_key(py::handle path) {
    if (!tc::path_exists(path)) return py::object();
    return tc::attr(tc::read_binary_file(path), "strip")();
}

py::object fernet(py::handle key) { return tc::lookup("cryptography.fernet", "Fernet")(key); }

}  // namespace

void set_module(py::module_& m) {
    Py_INCREF(m.ptr());
    Py_XSETREF(g_module, m.ptr());
}

py::object own(const char* name) { return tc::attr(g_module, name); }

py::str protect_secret(py::handle secret) {
    py::object path = key_file_path();
    py::object key = read_key(path);
    if (!key) {
        py::object fresh = tc::attr(tc::lookup("cryptography.fernet", "Fernet"), "generate_key")();
        std::string target = tc::fs_encode(path);
        std::string data = py::bytes(fresh);
        int err;
        {
            py::gil_scoped_release nogil;
            err = tc::atomic_write(target, data, /*no_clobber=*/true);
        }
        if (err) tc::raise_errno(err, path);
        key = read_key(path);  // another process may have made it first: use the file's key
    }
    py::object box;
    try {
        box = fernet(key);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        tc::raise(PyExc_ValueError, "The key file " + std::string(py::str(path)) +
                                        " does not hold a usable key; move it away to have a new one made");
    }
    py::object token = tc::attr(box, "encrypt")(tc::attr(secret, "encode")("utf-8"));
    return py::str(std::string(kPrefix)) + tc::attr(token, "decode")("ascii");
}

py::object reveal_secret(py::handle value) {
    std::string_view text = tc::utf8(value);
    if (text.substr(0, kPrefix.size()) != kPrefix) return py::reinterpret_borrow<py::object>(value);
    py::object path = key_file_path();
    try {
        py::object key = read_key(path);
        if (!key) throw UnreadableSecret{py::str(path)};
        py::bytes token(std::string(text.substr(kPrefix.size())));
        py::object clear = tc::attr(fernet(key), "decrypt")(token);
        return tc::attr(clear, "decode")("utf-8");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // a wrong key, a damaged token, a key file that cannot be read
        throw UnreadableSecret{py::str(path)};
    }
}

void raise_unreadable(const UnreadableSecret& err, const std::string& section) {
    std::string where = section.empty() ? std::string("a cloud account settings section")
                                        : "settings section \"" + section + "\"";
    tc::raise(PyExc_ValueError, "The secret_key of " + where + " cannot be decrypted: the key file " +
                                    err.key_file + " is missing or holds another key");
}

}  // namespace skysettings
