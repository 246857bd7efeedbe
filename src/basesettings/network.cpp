// CoreConf members of the [network] section: proxy, certificate switch, AWS
// VPC and subnet, and the proxy addresses built from them.
#include "basesettings.hpp"

#include <string>

namespace basesettings {
namespace {

// Compares as Python's == does, except that an object always counts as equal to itself. A negative
// result means the comparison raised, so the pending Python error is thrown on as a C++ exception.
bool eq(py::handle a, py::handle b) {
    int r = PyObject_RichCompareBool(a.ptr(), b.ptr(), Py_EQ);
    if (r < 0) throw py::error_already_set();
    return r != 0;
}

// Counts code points, not bytes. The macro needs a real str object, so callers must have checked
// the type first.
Py_ssize_t text_len(py::handle v) { return PyUnicode_GET_LENGTH(v.ptr()); }

// The None and type tests must stay in front of the length test, which may only touch a str. For n
// = 3, "ab" gives false and "abc" true.
bool is_text_of_at_least(py::handle v, Py_ssize_t n) {
    return !v.is_none() && PyUnicode_Check(v.ptr()) && text_len(v) >= n;
}

// user:password@ for a proxy address, both percent-encoded.
py::str quote(py::handle s) {
    // With an empty safe set even '/' is encoded: "p@s/1" becomes "p%40s%2F1". A ':' or '@' inside
    // a name or password therefore cannot be taken for a separator of the address.
    return tc::module("urllib.parse").attr("quote")(s, py::arg("safe") = "");
}

bool ascii_digit(Py_UCS4 c) { return c >= '0' && c <= '9'; }

// Host-name characters only (letters, digits, '.', '-').
bool plain_host(py::handle host) {
    Py_ssize_t n = text_len(host);
    // An empty text has to be refused here, because the loop below would find nothing wrong with
    // it.
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        Py_UCS4 c = PyUnicode_READ_CHAR(host.ptr(), i);
        bool ok = ascii_digit(c) || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '.' || c == '-';
        if (!ok) return false;
    }
    return true;
}

// True for one or more ASCII digits. Digits of other scripts are refused, as are signs and spaces:
// "3128" passes, "+3128" and "" do not.
bool numeric(py::handle port) {
    Py_ssize_t n = text_len(port);
    if (n == 0) return false;
    for (Py_ssize_t i = 0; i < n; ++i) {
        if (!ascii_digit(PyUnicode_READ_CHAR(port.ptr(), i))) return false;
    }
    return true;
}

void log_error_with_trace(py::handle self, py::error_already_set& e, const char* msg) {
    // The scope has to be open during the logger call: with exc_info=True Python's logging takes
    // the exception being handled at that moment.
    tc::HandledScope scope(e);
    self.attr("logger").attr("error")(msg, py::arg("exc_info") = true);
}

// One row describes one text option of [network]: its key in the section, the property it appears
// as and the property's doc. `host` marks the row whose setter must also refresh the cached
// _proxy_enabled.
struct TextKey {
    const char* key;
    const char* prop;
    const char* doc;
    bool host;
};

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

// Turns one table row into a property. The getter asks the store on each access; the setter writes
// the option, saves and, for the host row, brings the cached proxy switch up to date.
void add_text_property(tc::ClassBuilder& c, const TextKey& k) {
    // Copied into strings that the lambdas capture by value, so they hold their own text for as
    // long as the property exists.
    std::string key = k.key;
    std::string prop = k.prop;
    bool host = k.host;
    c.property(k.prop,
        [key](tc::Args& a) -> py::object {
            return get_or(a[0], "network", key.c_str(), type_obj(&PyUnicode_Type), py::none());
        },
        [key, prop, host](tc::Args& a) -> py::object {
            py::handle self = a[0];
            py::handle value = a[1];
            tc::check_str(value, "value");
            // Assigning the value already set ends here: nothing is written, _save is not called
            // and the cached switch stays as it is.
            if (eq(self.attr(prop.c_str()), value)) return py::none();
            {
                // The inner block ends the guard's life before _save is called below.
                ConfigGuard guard;
                py::object config = self.attr("config");
                ensure_section(config, py::str("network"));
                set_option(config, py::str("network"), py::str(key), value);
            }
            self.attr("_save")();
            // "Longer than 2" is the same rule as the "at least 3" in proxy_enabled, and the two
            // must change together. The line follows _save, so a save that raises leaves the old
            // cached value in place.
            if (host) self.attr("_proxy_enabled") = py::bool_(text_len(value) > 2);
            return py::none();
        },
        k.doc);
}

}  // namespace

void add_network_members(tc::ClassBuilder& c) {
    c.property("proxy_enabled", [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        // None stands for "not computed yet", while a stored False is a valid answer and is not
        // computed again. The attribute must already exist on the object, or this read raises
        // AttributeError.
        py::object cached = self.attr("_proxy_enabled");
        if (cached.is_none()) {
            py::object host = self.attr("network__proxy_host");
            cached = py::bool_(is_text_of_at_least(host, 3));
            self.attr("_proxy_enabled") = cached;
        }
        return cached;
    }, nullptr, "Whether a proxy host (of three or more characters) is set; computed once, then cached.");
    for (const TextKey& k : kTextKeys) add_text_property(c, k);
    c.property("network__bypass_ssl_verification",
        [](tc::Args& a) -> py::object {
            return get_or(a[0], "network", "bypass_ssl_verification", type_obj(&PyBool_Type), py::bool_(false));
        },
        [](tc::Args& a) -> py::object {
            py::handle self = a[0];
            // Python equality decides here, so assigning 1 while the switch is True counts as no
            // change and nothing is saved.
            if (eq(self.attr("network__bypass_ssl_verification"), a[1])) return py::none();
            {
                ConfigGuard guard;
                py::object config = self.attr("config");
                ensure_section(config, py::str("network"));
                set_option(config, py::str("network"), py::str("bypass_ssl_verification"), tc::to_text(a[1]));
            }
            self.attr("_save")();
            return py::none();
        },
        "Whether TLS certificate checks are switched off (False when unreadable).");
    c.method("get_requests_proxy_settings", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        // The stored switch says "bypass" but the result says "verify", hence the negation: bypass
        // True gives verify False.
        py::bool_ verify(!tc::truthy(self.attr("network__bypass_ssl_verification")));
        py::object proxies = py::none();
        // When a host is set but no address can be built, for instance without a port,
        // get_proxy_conf_tuple gives two Nones. The result is then a map with None under both
        // keys, not None in place of the map.
        if (tc::truthy(self.attr("proxy_enabled"))) {
            py::tuple pair = self.attr("get_proxy_conf_tuple")();
            py::dict d;
            d["http"] = pair[0];
            d["https"] = pair[1];
            proxies = d;
        }
        return py::make_tuple(proxies, verify);
    }, "(proxies map for HTTP calls or None, certificate verification switch).");
    for (const TextKey& k : kAwsKeys) add_text_property(c, k);
}

void add_proxy_operations(tc::ClassBuilder& c) {
    c.method("apply_proxy_settings", {tc::Param("force_overwrite", py::bool_(false))}, [](tc::Args& a) -> py::object {
        py::tuple pair = a[0].attr("get_proxy_conf_tuple")();
        py::object env = tc::module("os").attr("environ");
        py::object http = pair[0];
        py::object https = pair[1];
        // Without a proxy address the environment is changed only under force_overwrite; otherwise
        // variables set by someone else stay as they were.
        if (http.is_none() || !tc::truthy(http)) {
            if (tc::truthy(a[1])) {
                for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy"}) {
                    // The None default keeps pop from raising KeyError for a variable that is not
                    // set.
                    env.attr("pop")(name, py::none());
                }
            }
            return py::none();
        }
        // Both spellings are written because programs differ in which one they read.
        env[py::str("HTTP_PROXY")] = http;
        env[py::str("http_proxy")] = http;
        if (!https.is_none() && tc::truthy(https)) {
            env[py::str("HTTPS_PROXY")] = https;
            env[py::str("https_proxy")] = https;
        }
        return py::none();
    }, "Copy the proxy addresses into HTTP_PROXY/http_proxy/HTTPS_PROXY/https_proxy; with no proxy\n"
       "and `force_overwrite`, remove them.");

    // Collects and checks the parts that both address builders share. A missing port is reported
    // by raising, and those callers catch the error, log it and answer with None values.
    c.method("_get_proxy_setup", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        py::object host = self.attr("network__proxy_host");
        if (!is_text_of_at_least(host, 2)) return py::make_tuple(py::none(), py::none(), py::none());
        host = host.attr("replace")("http://", "").attr("replace")("https://", "");
        py::object port = self.attr("network__proxy_port");
        if (port.is_none() || !tc::truthy(port)) {
            tc::raise(PyExc_ValueError, "No proxy port defined. Please update in settings or enter using core.conf file");
        }
        py::object user_part = py::str("");
        py::object user = self.attr("network__proxy_user");
        // A user name of fewer than two characters is treated as absent without a warning. A
        // usable name without a usable password is logged and dropped, leaving the user part
        // empty.
        if (is_text_of_at_least(user, 2)) {
            py::object pwd = self.attr("network__proxy_pwd");
            if (is_text_of_at_least(pwd, 2)) {
                user_part = quote(user) + py::str(":") + quote(pwd) + py::str("@");
            } else {
                self.attr("logger").attr("warning")("Proxy user defined without password. User will be ignored");
            }
        }
        return py::make_tuple(user_part, host, port);
    }, "(user part 'user:password@' or '', host without scheme, port), or three Nones.");

    c.method("get_proxy_conf_tuple", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        try {
            py::tuple t = self.attr("_get_proxy_setup")();
            py::object host = t[1];
            if (host.is_none() || !tc::truthy(host)) return py::make_tuple(py::none(), py::none());
            py::object body = py::object(t[0]) + host + py::str(":") + py::object(t[2]);
            bool digit = ascii_digit(PyUnicode_READ_CHAR(host.ptr(), 0));
            return py::make_tuple(py::str("http://") + body, py::str(digit ? "http://" : "https://") + body);
        } catch (py::error_already_set& e) {
            // Errors that must_propagate picks out go on to the caller; the others are logged and
            // look like "no proxy".
            if (tc::must_propagate(e)) throw;
            log_error_with_trace(self, e, "Could not get proxy info");
            return py::make_tuple(py::none(), py::none());
        }
    }, "(HTTP proxy address, HTTPS proxy address), or two Nones.");

    c.method("get_proxy_conf_for_ssh", {}, [](tc::Args& a) -> py::object {
        py::handle self = a[0];
        try {
            py::object custom = self.attr("network__proxy_custom_ssh");
            // The custom option is returned unchanged and ahead of the host and port checks, which
            // apply only to the option built below.
            if (!custom.is_none() && tc::truthy(custom)) return custom;
            py::tuple t = self.attr("_get_proxy_setup")();
            py::object host = t[1];
            if (host.is_none() || !tc::truthy(host)) return py::none();
            py::object port = t[2];
            if (tc::truthy(t[0])) {
                // a password on a command line is visible to every local user
                self.attr("logger").attr("warning")(
                    "The proxy user and password are not passed to ssh; set [network] proxy_custom_ssh "
                    "for an authenticated ssh proxy");
            }
            // the option runs through a shell: only plain host names and ports
            if (!plain_host(host)) {
                tc::raise(PyExc_ValueError, "The proxy host for ssh may hold only letters, digits, '.' and '-'");
            }
            // Like the host error above, this one is raised inside the try block, so it normally
            // ends as a log entry and a None result.
            if (!numeric(port)) tc::raise(PyExc_ValueError, "The proxy port for ssh must be a number");
            // ssh itself replaces %h and %p with the target host and port. Host "proxy.lan" and
            // port "3128" give -o "ProxyCommand=nc -X connect -x proxy.lan:3128 %h %p".
            return py::str("-o \"ProxyCommand=nc -X connect -x ") + host + py::str(":") + port + py::str(" %h %p\"");
        } catch (py::error_already_set& e) {
            if (tc::must_propagate(e)) throw;
            log_error_with_trace(self, e, "Could not get proxy info");
            return py::none();
        }
    }, "The ssh proxy option (-o \"ProxyCommand=nc ...\"), the custom one when set, or None.");
}

}  // namespace basesettings
