#include "addresses.hpp"

#include "errors.hpp"
#include "runtime.hpp"

namespace tc {
namespace {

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
    return py::make_tuple(scheme, attr(parts, "hostname"), port);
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
