// One HTTP exchange of `requests` bounded as a whole.
//
// requests' time-out bounds the connect and each wait for reply data: a peer
// that sends a byte every few seconds keeps a call waiting for ever. An
// exchange made here has an overall deadline besides: every socket it opens
// is shut down when the deadline passes, and the call raises requests'
// ReadTimeout. The body of a reply that is no success (status 300 and above)
// is read only up to a fixed bound; the rest is cut, with a note, so an error
// text never grows with what a peer sends.
#pragma once

#include <pybind11/pybind11.h>

#include <cstddef>

namespace py = pybind11;

namespace tc {

// Bytes of the body of a reply with a status of 300 and above that are kept.
constexpr size_t kKeptErrorBody = 8 * 1024;

// session.request(method, url, **kw) bounded by `seconds` in all: `session`
// is a requests.Session, or None for a one-off session of this call (closed
// afterwards, as requests.request does). Connections the session pooled
// before are dropped first. The reply's body is read before returning.
py::object request_within(py::handle session, const char* method, py::handle url, py::dict kw, double seconds);

// The deadline of a requests time-out value: the number itself, the sum of
// a (connect, read) pair, or `fallback` for anything else.
double deadline_of(py::handle timeout, double fallback);

}  // namespace tc
