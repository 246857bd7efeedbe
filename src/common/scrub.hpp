// Secrets out of texts that come from a peer.
//
// A peer's reply (an error page, the body of a refused handshake) may echo
// what the client sent it: its bearer token, a password, a key. Such texts are
// scrubbed of the client's own secrets before they reach a result, an error
// or a log line.
#pragma once

#include <pybind11/pybind11.h>

namespace py = pybind11;

namespace tc {

// What stands in a text for a secret cut out of it.
constexpr const char* kScrubbed = "***";

// `text` (str or bytes) with each secret of `secrets` (an iterable of texts;
// None and empty ones are skipped) replaced by "***", in every form a peer
// may echo it: as it stands, percent-encoded as in an address or a form
// ("%20" or "+", hex digits in either case) and JSON-escaped (unicode
// escapes, escaped quotes, backslashes and slashes). Any other value is returned
// unchanged.
py::object scrub(py::handle text, py::handle secrets);
// A copy of a JSON-like value (dicts, lists, tuples, texts) with every text
// in it scrubbed as `scrub` does, keys included; other values are kept.
py::object scrub_deep(py::handle value, py::handle secrets);
// An exception scrubbed in place: its text and bytes arguments and the text,
// bytes and dictionary attributes it carries (a refused handshake's body and
// headers), so its message, its details and every log of it are clean.
void scrub_exception(py::handle exc, py::handle secrets);
// A `requests` reply scrubbed in place (its body and reason), so its text
// and its JSON hold no secret.
void scrub_reply(py::handle reply, py::handle secrets);

}  // namespace tc
