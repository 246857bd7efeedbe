// CoreConf members of the [network] section: proxy, certificate switch, AWS
// VPC and subnet, and the proxy addresses built from them.
#include "basesettings.hpp"

#include <string>
#include <string_view>

namespace basesettings {
namespace {

Py_ssize_t text_len(py::handle v) { return tc::chars(v).length; }

// The tests run in this order because text_len needs a str: None and values of other types are
// turned away before their length is taken.
bool is_text_of_at_least(py::handle v, Py_ssize_t n) {
    return !v.is_none() && PyUnicode_Check(v.ptr()) && text_len(v) >= n;
}

// user:password@ for a proxy address, both percent-encoded.
py::str quote(py::handle s) {
    return tc::module("urllib.parse").attr("quote")(s, py::arg("safe") = "");
}

// Compares code points against '0' to '9', so digits of other scripts, which Unicode also classes
// as digits, do not count. The ssh checks and the choice of scheme in get_proxy_conf_tuple rest on
// this.
bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Host-name characters only (letters, digits, '.', '-').
bool plain_host(py::handle host) {
    Py_ssize_t n = text_len(host);
    // An empty host is refused here, since the loop below would otherwise run zero times and
    // accept it.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = tc::chars(host).at(i);
        // A colon is not in the set, so neither a host with a port attached nor an IPv6 address
        // passes; spaces, quotes and shell signs fail as well.
        bool ok = ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// Digits alone are accepted: "3128" passes, while "", "-1" and "31 28" do not.
bool numeric(py::handle port) {
    Py_ssize_t n = text_len(port);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!ascii_digit(tc::chars(port).at(i))) return false;
    }
    return true;
}

// Called by get_proxy_conf_tuple and get_proxy_conf_for_ssh just before they return None results.
// Those results look the same as having no proxy, so this log entry is what tells a failure apart.
void log_error_with_trace(py::handle self, py::error_already_set& e, const char* msg) {
    tc::HandledScope scope(e);
    tc::log(self.attr("logger"), "error", msg, true);
}

// One row describes one property: key is the name in the settings file, prop the attribute name on
// the class, and host marks the key whose setter must also refresh the cached _proxy_enabled.
struct TextKey {
    const char* key;
    const char* prop;
    const char* doc;
    bool host;
};

// The accessors keep the key and prop pointers after registration, so these strings have to live
// as long as the class does; literals meet that. The proxy_pwd row supplies only its property
// name, because add_network_members gives it its own accessors and doc.
const TextKey kTextKeys[] = {
    {"proxy_host", "network__proxy_host", "Proxy host name or address (text, or None when unreadable).", true},
    {"proxy_port", "network__proxy_port", "Proxy port as text (or None).", false},
    {"proxy_user", "network__proxy_user", "Proxy user name (or None).", false},
    {"proxy_pwd", "network__proxy_pwd", "Proxy password (or None). Never logged.", false},
    {"proxy_custom_ssh", "network__proxy_custom_ssh", "A complete ssh proxy option replacing the built one.", false},
};

const TextKey kAwsKeys[] = {
    {"aws_custom_vpc", "network__aws_custom_vpc", "AWS VPC for new EC2 nodes (or None).", false},
    {"aws_custom_subnet", "network__aws_custom_subnet", "AWS subnet for new EC2 nodes (or None).", false},
};

// A text key of [network]: None when unreadable; the setter takes text only.
void add_text_property(tc::ClassBuilder& c, const TextKey& k) {
    // The fields are copied into locals so that the lambdas capture plain values and hold no
    // reference to the row.
    const char* key = k.key;
    const char* prop = k.prop;
    bool host = k.host;
    auto getter = [key](py::handle self) -> py::object {
        return read_or(self, "network", key, &PyUnicode_Type, py::none());
    };
    auto setter = [key, prop, host](py::handle self, py::handle value) {
        // An unchanged value ends the setter here, so it causes neither a save nor a refresh of
        // the cache.
        if (unchanged(self, prop, value)) return;
        save_key(self, "network", key, value);
        // Must agree with the minimum of three characters in proxy_enabled: a host of two
        // characters gives false, one of three gives true. It runs after save_key, so a save that
        // throws leaves the cached answer as it was.
        if (host) self.attr("_proxy_enabled") = py::bool_(text_len(value) > 2);
    };
    c.property(k.prop, getter, setter,
               k.doc, tc::Str);
}

// The proxy password: stored protected, given back in clear text (clear text
// of an older file is read as it is). A stored value that cannot be decrypted
// raises a ValueError naming the section and key.
py::object proxy_password(py::handle self) {
    // read_or covers only the lookup of the stored text. Decryption happens outside it, so its
    // error reaches the caller and is not turned into None.
    return read_proxy_password(self, read_or(self, "network", "proxy_pwd", &PyUnicode_Type, py::none()));
}

void set_proxy_password(py::handle self, py::handle value) {
    try {
        if (unchanged(self, "network__proxy_pwd", value)) return;
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;  // a stored password that cannot be decrypted is replaced
    }
    // the clear text must be one the settings file could hold, as for every
    // other key (the error never quotes it)
    check_value(py::str("network"), py::str("proxy_pwd"), value);
    // Empty text is saved as it is, so clearing the password leaves an empty value in the file.
    // Anything longer is encrypted, which is why the check above has to see the clear text first.
    py::object stored = text_len(value) > 0 ? py::object(protect_secret(self, value))
                                            : py::reinterpret_borrow<py::object>(value);
    save_key(self, "network", "proxy_pwd", stored);
}

// None in _proxy_enabled means not computed yet; false is a real answer and is cached too. After
// that, the setter of network__proxy_host keeps the cache in step with the host.
py::object proxy_enabled(py::handle self) {
    py::object cached = self.attr("_proxy_enabled");
    if (cached.is_none()) {
        py::object host = self.attr("network__proxy_host");
        cached = py::bool_(is_text_of_at_least(host, 3));
        self.attr("_proxy_enabled") = cached;
    }
    return cached;
}

// The fallback is false, so a switch that cannot be read leaves certificate checks on.
py::object bypass_ssl_verification(py::handle self) {
    return read_or(self, "network", "bypass_ssl_verification", &PyBool_Type, py::bool_(false));
}

void set_bypass_ssl_verification(py::handle self, py::handle value) {
    if (unchanged(self, "network__bypass_ssl_verification", value)) return;
    // The switch is saved as text. On reading, convert_value trims and lower-cases it, so a saved
    // "True" comes back as true.
    save_key(self, "network", "bypass_ssl_verification", tc::to_text(value));
}

py::object get_requests_proxy_settings(py::handle self) {
    // The HTTP caller wants the opposite of the stored switch: bypass set to true gives verify
    // false.
    py::bool_ verify(!tc::truthy(self.attr("network__bypass_ssl_verification")));
    py::object proxies = py::none();
    if (tc::truthy(self.attr("proxy_enabled"))) {
        // The pair can be two Nones even with proxy_enabled true, for example when the port is
        // missing; the map then holds None under both names.
        py::tuple pair = self.attr("get_proxy_conf_tuple")();
        py::dict d;
        d["http"] = pair[0];
        d["https"] = pair[1];
        proxies = d;
    }
    return py::make_tuple(proxies, verify);
}

void apply_proxy_settings(py::handle self, py::handle force_overwrite) {
    py::tuple pair = self.attr("get_proxy_conf_tuple")();
    // Writing through os.environ updates both Python's own view and the environment that child
    // processes inherit.
    py::object env = tc::module("os").attr("environ");
    py::object http = pair[0];
    py::object https = pair[1];
    // With no usable address, variables set by someone else stay untouched unless force_overwrite
    // asks for their removal.
    if (http.is_none() || !tc::truthy(http)) {
        if (tc::truthy(force_overwrite)) {
            for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
                // The None default keeps pop from raising KeyError for a name that is not set.
                env.attr("pop")(name, py::none());
            }
        }
        return;
    }
    // Both spellings are written because programs differ in which one they read.
    env[py::str("HTTP_PROXY")] = http;
    env[py::str("http_proxy")] = http;
    if (!https.is_none() && tc::truthy(https)) {
        env[py::str("HTTPS_PROXY")] = https;
        env[py::str("https_proxy")] = https;
    }
}

py::object get_proxy_setup(py::handle self) {
    py::object host = self.attr("network__proxy_host");
    if (!is_text_of_at_least(host, 2)) return py::make_tuple(py::none(), py::none(), py::none());
    host = host.attr("replace")("http://", "").attr("replace")("https://", "");
    py::object port = self.attr("network__proxy_port");
    if (port.is_none() || !tc::truthy(port)) {
        // Both callers catch this error, log it and answer with None, so a host without a port
        // acts as no proxy there.
        tc::raise(PyExc_ValueError, "No proxy port defined. Please update in settings or enter using core.conf file");
    }
    py::object user_part = py::str("");
    py::object user = self.attr("network__proxy_user");
    if (is_text_of_at_least(user, 2)) {
        py::object pwd = self.attr("network__proxy_pwd");
        if (is_text_of_at_least(pwd, 2)) {
            // Encoding keeps the separators unambiguous: the password "a@b" becomes "a%40b",
            // leaving the final '@' as the only one in the user part.
            user_part = quote(user) + py::str(":") + quote(pwd) + py::str("@");
        } else {
            tc::log(self.attr("logger"), "warning", "Proxy user defined without password. User will be ignored");
        }
    }
    return py::make_tuple(user_part, host, port);
}

py::object get_proxy_conf_tuple(py::handle self) {
    try {
        py::tuple t = self.attr("_get_proxy_setup")();
        py::object host = t[1];
        if (host.is_none() || !tc::truthy(host)) return py::make_tuple(py::none(), py::none());
        py::object body = py::object(t[0]) + host + py::str(":") + py::object(t[2]);
        bool digit = ascii_digit(tc::chars(host).at(0));
        return py::make_tuple(py::str("http://") + body, py::str(digit ? "http://" : "https://") + body);
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_error_with_trace(self, e, "Could not get proxy info");
        return py::make_tuple(py::none(), py::none());
    }
}

py::object get_proxy_conf_for_ssh(py::handle self) {
    try {
        py::object custom = self.attr("network__proxy_custom_ssh");
        // A custom option is returned word for word, before the host, port and character checks
        // below, which apply only to the built option.
        if (!custom.is_none() && tc::truthy(custom)) return custom;
        py::tuple t = self.attr("_get_proxy_setup")();
        py::object host = t[1];
        if (host.is_none() || !tc::truthy(host)) return py::none();
        py::object port = t[2];
        if (tc::truthy(t[0])) {
            // a password on a command line is visible to every local user
            tc::log(self.attr("logger"), "warning",
                    "The proxy user and password are not passed to ssh; set [network] proxy_custom_ssh "
                    "for an authenticated ssh proxy");
        }
        // the option runs through a shell: only plain host names and ports
        if (!plain_host(host)) {
            tc::raise(PyExc_ValueError, "The proxy host for ssh may hold only letters, digits, '.' and '-'");
        }
        if (!numeric(port)) tc::raise(PyExc_ValueError, "The proxy port for ssh must be a number");
        // Host "proxy" and port "3128" give -o "ProxyCommand=nc -X connect -x proxy:3128 %h %p".
        // ssh itself replaces %h and %p with the target host and port, so they must stay literal
        // here.
        return py::str("-o \"ProxyCommand=nc -X connect -x ") + host + py::str(":") + port + py::str(" %h %p\"");
    } catch (py::error_already_set& e) {
        if (tc::must_propagate(e)) throw;
        log_error_with_trace(self, e, "Could not get proxy info");
        return py::none();
    }
}

}  // namespace

void add_network_members(tc::ClassBuilder& c) {
    c.property("proxy_enabled", proxy_enabled, nullptr,
               "Whether a proxy host (of three or more characters) is set; computed once, then cached.");
    for (const TextKey& k : kTextKeys) {
        // The string_view makes this a comparison of characters; comparing the two const char
        // pointers would test addresses instead.
        if (std::string_view(k.key) == "proxy_pwd") {
            c.property(k.prop, proxy_password, set_proxy_password,
                       "Proxy password in clear text (or None when unreadable); stored encrypted. Never logged.",
                       tc::Str);
        } else {
            add_text_property(c, k);
        }
    }
    c.property("network__bypass_ssl_verification", bypass_ssl_verification, set_bypass_ssl_verification,
               "Whether TLS certificate checks are switched off (False when unreadable).", tc::Bool);
    c.method("get_requests_proxy_settings", {}, get_requests_proxy_settings,
             "(proxies map for HTTP calls or None, certificate verification switch).");
    for (const TextKey& k : kAwsKeys) add_text_property(c, k);
}

void add_proxy_operations(tc::ClassBuilder& c) {
    c.method("apply_proxy_settings", {tc::Param("force_overwrite", py::bool_(false))}, apply_proxy_settings,
             "Copy the proxy addresses into HTTP_PROXY/http_proxy/HTTPS_PROXY/https_proxy; with no proxy\n"
             "and `force_overwrite`, remove them.");
    c.method("_get_proxy_setup", {}, get_proxy_setup,
             "(user part 'user:password@' or '', host without scheme, port), or three Nones.");
    c.method("get_proxy_conf_tuple", {}, get_proxy_conf_tuple,
             "(HTTP proxy address, HTTPS proxy address), or two Nones.");
    c.method("get_proxy_conf_for_ssh", {}, get_proxy_conf_for_ssh,
             "The ssh proxy option (-o \"ProxyCommand=nc ...\"), the custom one when set, or None.");
}

}  // namespace basesettings
