#include "addresses.hpp"

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

// A host as what it names: without a trailing "." (the root of the name
// space), an IP address in its one short form ("::1" for
// "0:0:0:0:0:0:0:1"), a name holding letters outside ASCII in its ASCII
// (IDNA) form, as the name system reads it; lower case (urlsplit's hostname
// is). A host none of these rules can read stays as it is.
py::object host_key(py::handle hostname) {
    if (!PyUnicode_Check(hostname.ptr())) return py::reinterpret_borrow<py::object>(hostname);
    py::str host = py::reinterpret_borrow<py::str>(hostname);
    if (truthy(host.attr("endswith")(".")) && py::len(host) > 1) host = py::str(host.attr("rstrip")("."));
    try {
        return py::str(lookup("ipaddress", "ip_address")(host).attr("compressed"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
    }
    if (!truthy(host.attr("isascii")())) {
        try {
            return py::str(host.attr("encode")("idna").attr("decode")("ascii")).attr("lower")();
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_UnicodeError)) throw;
        }
    }
    return host;
}

py::object origin_of_parts(py::handle parts) {
    py::object scheme = attr(parts, "scheme");
    py::object port = attr(parts, "port");
    if (port.is_none()) {
        if (py::str("https").equal(scheme) || py::str("wss").equal(scheme)) {
            port = py::int_(443);
        } else if (py::str("http").equal(scheme) || py::str("ws").equal(scheme)) {
            port = py::int_(80);
        }
    }
    return py::make_tuple(scheme, host_key(attr(parts, "hostname")), port);
}

// What an address names: origin, user info (None without one), path without
// its trailing "/", query and fragment.
py::object address_key(py::handle url) {
    py::object parts = lookup("urllib.parse", "urlsplit")(url);
    py::str netloc(attr(parts, "netloc"));
    py::object userinfo = py::none();
    if (netloc.contains(py::str("@"))) userinfo = py::tuple(netloc.attr("rpartition")("@"))[0];
    py::str path(attr(parts, "path"));
    if (truthy(path.attr("endswith")("/"))) path = py::str(path[py::slice(0, py::len(path) - 1, 1)]);
    return py::make_tuple(origin_of_parts(parts), userinfo, path, attr(parts, "query"), attr(parts, "fragment"));
}

}  // namespace

py::object origin_of(py::handle url) { return origin_of_parts(lookup("urllib.parse", "urlsplit")(url)); }

bool same_address(py::handle a, py::handle b) {
    if (a.equal(b)) return true;
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    py::object key_a, key_b;
    try {
        key_a = address_key(a);
        key_b = address_key(b);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return false;
    }
    return key_a.equal(key_b);
}

}  // namespace tc
