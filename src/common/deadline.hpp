// The one road of every HTTP exchange with a peer outside the process.
//
// requests' time-out bounds the connect and each wait for reply data: a peer
// that sends a byte every few seconds keeps a call waiting for ever, and a
// small compressed reply may inflate to gigabytes. An exchange made here has
//  - an overall deadline besides: every socket it opens is shut down when the
//    deadline passes, and the call raises requests' ReadTimeout, also when
//    what had arrived looked complete: a cut exchange is never a reply;
//  - a bound on every body after decompression, read piece by piece: a
//    success reply (status 200 to 299) larger than its bound is an error
//    (ValueError), the body of any other reply (redirects followed on the way
//    included) is kept up to kKeptErrorBody bytes, the rest cut with a note,
//    so an error text never grows with what a peer sends;
//  - the caller's secrets scrubbed from a reply that is no success (its body
//    as its reader will see it, and its reason) and from every error the
//    exchange raises, causes included.
// Modules reach outside peers over HTTP through this road only.
#pragma once

#include "gil.hpp"

#include <cstddef>
#include <string>

namespace py = pybind11;

namespace tc {

// Bytes of the body of a reply that is no success that are kept.
constexpr size_t kKeptErrorBody = 8 * 1024;
// The note that ends a body cut at kKeptErrorBody.
std::string cut_note();

// What an exchange does with its reply besides keeping the deadline.
struct ReplyRules {
    // The caller's secrets (an iterable of texts), or None.
    py::object secrets = py::none();
    // The most bytes of a success body after decompression; negative: the
    // core settings' bound (limits__max_decompressed_reply_bytes).
    long long max_body = -1;
    // Bodies as sent, without content decoding (the caller decodes them).
    bool raw = false;
    // false: no body is read at all (a probe wants the status and headers).
    bool read_body = true;
};

// session.request(method, url, **kw) bounded by `seconds` in all: `session`
// is a requests.Session (from http_session), or None for a one-off session
// of this call (closed afterwards, as requests.request does). Connections the
// session pooled before are dropped first. The reply's body is read before
// returning, as `rules` say.
py::object request_within(py::handle session, const char* method, py::handle url, py::dict kw, double seconds,
                          const ReplyRules& rules = {});

// A requests.Session for several exchanges that share cookies.
py::object http_session();

// The deadline of a requests time-out value: the number itself, the sum of
// a (connect, read) pair, or `fallback` for anything else.
double deadline_of(py::handle timeout, double fallback);

// The deadline of an exchange that sends `body` (bytes, or a file-like form
// with a length): `seconds`, plus the time its bytes take at the slowest
// rate a sender is granted.
double sending_deadline(double seconds, py::handle body);

}  // namespace tc
