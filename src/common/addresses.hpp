// Network addresses (URLs) compared by what they name, not by how they are
// spelled.
#pragma once

#include "gil.hpp"

namespace py = pybind11;

namespace tc {

// (scheme, host, port) of an address: scheme and host in lower case, the port
// filled in from the scheme where it has a default (80 for http and ws, 443
// for https and wss; None for another scheme). Raises ValueError where the
// address has a port that is not a number.
py::object origin_of(py::handle url);

// Whether two addresses name the same place: the same origin (as origin_of
// gives it), user info, path, query and fragment, where the empty path and
// "/" read alike, and so do a path with and without its trailing "/".
// Values that are not texts, and texts that are not addresses (a port that
// is not a number), are the same only when equal.
bool same_address(py::handle a, py::handle b);

// A host name as it is compared, read as the HTTP stack reads it: in lower
// case, without a trailing ".", an IP address in its one short form ("::1"
// for "0:0:0:0:0:0:0:1", "[::1]" for "[0:0:0:0:0:0:0:1]"), an
// internationalised name in the ASCII (xn--) form requests sends (the idna
// package: IDNA 2008 with the UTS 46 mapping, so "stra\u00dfe.example" is
// "xn--strae-oqa.example", not "strasse.example"), so "B\u00fccher.Example."
// and "xn--bcher-kva.example" are one host. A name the idna package refuses
// is compared in lower case as it stands.
py::object host_name_key(py::handle host);

// The host rule: what a console address names for a stored login, the one
// comparison of every road that finds, keeps apart or drops a login. Its
// host (host_name_key), its port unless it is 80 or 443, and its path
// without its trailing "/". The scheme is set aside (a login's host_dns has
// none), and with it the default port of either scheme, so the key of an
// address and of its host_dns are one: "https://H.example:443/",
// "http://h.example." and "h.example" name one host.
py::object host_key(py::handle url);

// Whether two console addresses (or host_dns texts) name one host by the
// host rule (host_key). A value that is not text names no host.
bool same_host(py::handle a, py::handle b);

}  // namespace tc
