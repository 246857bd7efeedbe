// The protected form of secrets in core.conf: Fernet encryption (the
// `cryptography` package) under a key kept in its own owner-only file in the
// settings folder, created when first needed. A value without the prefix is
// clear text from an older file: read as it is, written protected on the
// next save. The cloud account settings use the same form through
// `_protect_secret` and `_reveal_secret`.
#include "basesettings.hpp"

#include <string_view>

namespace basesettings {
namespace {

constexpr std::string_view kPrefix = "enc:v1:";
constexpr const char* kKeyFileName = "secrets.key";

// The secrets kept protected: [network] proxy_pwd, the password of each
// saved cluster login, the record of saved data connections and the secret
// key of each cloud account.
constexpr const char* kProxySection = "network";
constexpr const char* kProxyKey = "proxy_pwd";
constexpr const char* kLoginKey = "password";
// The saved data connections ([connections] data) hold their own passwords.
constexpr const char* kConnectionsSection = "connections";
constexpr const char* kConnectionsKey = "data";
constexpr const char* kAccountSecretKey = "secret_key";

py::object key_file_path(py::handle store) {
    return tc::lookup("os.path", "join")(store.attr("get_config_dir")(), py::str(kKeyFileName));
}

// The key of the key file, or an empty handle when nothing has its name (a
// name that holds no regular file is refused by the reader, naming it).
py::object read_key(py::handle path) {
    if (!tc::truthy(tc::lookup("os.path", "lexists")(path))) return py::object();
    return tc::attr(tc::read_regular_bytes(path), "strip")();
}

py::object fernet(py::handle key) { return tc::lookup("cryptography.fernet", "Fernet")(key); }

py::object shared_store() { return tc::lookup("tarvenacore.basesettings", "basesettings_glbl"); }

bool is_protected(py::handle value) { return tc::utf8(value).substr(0, kPrefix.size()) == kPrefix; }

// The clear value of section/key (as the getters read it), or an empty
// handle when there is nothing to protect: no such key, an empty value or a
// value already protected.
py::object clear_value(py::handle config, py::handle section, py::handle key) {
    if (!tc::truthy(config.attr("has_option")(section, key))) return py::object();
    py::object value = lookup_text(config, section, key);
    if (!PyUnicode_Check(value.ptr()) || tc::chars(value).length == 0 || is_protected(value)) {
        return py::object();
    }
    return value;
}

void protect_in_place(py::handle store, py::handle config, py::handle section, const char* key) {
    py::str k(key);
    py::object clear = clear_value(config, section, k);
    if (clear) config.attr("set")(section, k, protect_secret(store, clear));
}

}  // namespace

py::str protect_secret(py::handle store, py::handle secret) {
    py::object path = key_file_path(store);
    py::object key = read_key(path);
    if (!key) {
        py::object fresh = tc::attr(tc::lookup("cryptography.fernet", "Fernet"), "generate_key")();
        std::string target = tc::fs_encode(path);
        std::string data = py::bytes(fresh);
        int err;
        tc::without_gil([&] {
            err = tc::atomic_write(target, data, /*no_clobber=*/true);
        });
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

py::object reveal_secret(py::handle store, py::handle value, const std::string& key, const std::string& place) {
    std::string_view text = tc::utf8(value);
    if (text.substr(0, kPrefix.size()) != kPrefix) return py::reinterpret_borrow<py::object>(value);
    py::object path = key_file_path(store);
    bool readable = false;
    py::object clear;
    try {
        py::object box_key = read_key(path);
        if (box_key) {
            py::bytes token(std::string(text.substr(kPrefix.size())));
            clear = tc::attr(tc::attr(fernet(box_key), "decrypt")(token), "decode")("utf-8");
            readable = true;
        }
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        // a wrong key, a damaged token, a key file that cannot be read
    }
    if (!readable) {
        tc::raise(PyExc_ValueError, "The " + key + " of " + place + " cannot be decrypted: the key file " +
                                        std::string(py::str(path)) + " is missing or holds another key");
    }
    return clear;
}

std::string section_place(py::handle section) {
    return "settings section \"" + std::string(tc::utf8(section)) + "\"";
}

void protect_clear_passwords(py::handle store, py::handle document) {
    if (!PyObject_IsInstance(store.ptr(), tc::lookup("tarvenacore.basesettings", "CoreConf").ptr())) return;
    for (py::handle name : document.attr("sections")()) {
        if (tc::utf8(name) == kProxySection) protect_in_place(store, document, name, kProxyKey);
        if (tc::truthy(name.attr("startswith")(kLoginPrefix))) protect_in_place(store, document, name, kLoginKey);
        if (tc::utf8(name) == kConnectionsSection) protect_in_place(store, document, name, kConnectionsKey);
        if (tc::truthy(name.attr("startswith")(kAccountPrefix))) protect_in_place(store, document, name, kAccountSecretKey);
    }
}

py::object read_proxy_password(py::handle store, py::handle stored) {
    if (stored.is_none()) return py::none();
    return reveal_secret(store, stored, kProxyKey, section_place(py::str(kProxySection)));
}

void register_secretbox(py::module_& m) {
    tc::def_function(m, "_protect_secret", {{"secret", tc::Str}},
                     [](py::handle secret) -> py::object { return protect_secret(shared_store(), secret); },
                     "The protected form of a secret for the settings file: \"enc:v1:\" and a Fernet token "
                     "under the key of ~/.tarvena/secrets.key (made, owner-only, when missing).");
    tc::def_function(m, "_reveal_secret", {{"value", tc::Str}, {"key", tc::Str}, {"place", tc::Str}},
                     [](py::handle value, py::handle key, py::handle place) -> py::object {
                         return reveal_secret(shared_store(), value, std::string(tc::utf8(key)),
                                              std::string(tc::utf8(place)));
                     },
                     "The secret of a protected value (a value without \"enc:v1:\" is clear text and comes "
                     "back as it is); ValueError \"The <key> of <place> cannot be decrypted: ...\" when it "
                     "cannot be decrypted, never quoting the value.");
}

}  // namespace basesettings
