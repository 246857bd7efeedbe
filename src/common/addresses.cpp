#include "addresses.hpp"

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

py::object hostname_of(py::handle parts) {
    py::object host = attr(parts, "hostname");
    return host.is_none() ? host : host_name_key(host);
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
    return py::make_tuple(scheme, hostname_of(parts), port);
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

// An IP address in its one short form, None when `text` is none. The HTTP
// stack writes an IPv6 address in brackets ("[::1]"): it is compared in them.
py::object short_address(py::handle text) {
    try {
        return py::str(lookup("ipaddress", "ip_address")(text).attr("compressed"));
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_ValueError)) throw;
        return py::none();
    }
}

}  // namespace

py::object host_name_key(py::handle host) {
    py::object lower = py::reinterpret_borrow<py::object>(host).attr("lower")();
    while (truthy(lower.attr("endswith")("."))) lower = lower[py::slice(0, py::len(lower) - 1, 1)];
    py::object address = short_address(lower);
    if (!address.is_none()) return address;
    if (truthy(lower.attr("startswith")("[")) && truthy(lower.attr("endswith")("]"))) {
        address = short_address(lower[py::slice(1, py::len(lower) - 1, 1)]);
        if (!address.is_none()) return py::str("[") + py::str(address) + py::str("]");
    }
    if (truthy(lower.attr("isascii")())) return lower;
    // An internationalised name as the HTTP stack sends it: requests encodes
    // it with the idna package (IDNA 2008 with the UTS 46 mapping), which
    // keeps "\u00df" where Python's own "idna" codec (IDNA 2003) maps it to "ss".
    try {
        return lookup("idna", "encode")(lower, py::arg("uts46") = true).attr("decode")("ascii");
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_UnicodeError)) throw;  // idna.IDNAError among them
        return lower;
    }
}

py::object host_key(py::handle url) {
    py::str text = py::str(py::reinterpret_borrow<py::object>(url));
    py::object lower = text.attr("lower")();
    py::object rest = text;
    for (const char* scheme : {"https://", "http://"}) {
        if (truthy(lower.attr("startswith")(scheme))) {
            rest = text[py::slice(static_cast<Py_ssize_t>(std::string(scheme).size()), PY_SSIZE_T_MAX, 1)];
            break;
        }
    }
    py::tuple split = rest.attr("partition")("/");
    py::object netloc = split[0], path = py::str("/") + py::str(split[2]);
    if (!truthy(split[1])) path = py::str("");
    path = path.attr("rstrip")("/");
    // the port: digits after the last ':' that stands after any "]" of an IPv6 address
    py::object host = netloc, port = py::str("");
    py::tuple at = netloc.attr("rpartition")(":");
    if (truthy(at[1]) && !py::str(at[2]).contains(py::str("]")) && truthy(py::str(at[2]).attr("isdigit")())) {
        host = at[0];
        port = at[2];
    }
    // The scheme is set aside (a login's host_dns has none), so the default
    // port of either scheme is no port: the key of an address and of its
    // host_dns are one.
    if (py::str("443").equal(port) || py::str("80").equal(port)) port = py::str("");
    return py::make_tuple(host_name_key(host), port, path);
}

bool same_host(py::handle a, py::handle b) {
    if (!PyUnicode_Check(a.ptr()) || !PyUnicode_Check(b.ptr())) return false;
    return host_key(a).equal(host_key(b));
}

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
