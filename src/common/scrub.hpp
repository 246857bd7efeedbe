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
// None and empty ones are skipped) replaced by "***": the secret as it
// stands and percent-encoded as in an address or a form. Any other value is
// returned unchanged.
py::object scrub(py::handle text, py::handle secrets);
// An exception scrubbed in place: its text and bytes arguments and the text,
// bytes and dictionary attributes it carries (a refused handshake's body and
// headers), so its message, its details and every log of it are clean.
void scrub_exception(py::handle exc, py::handle secrets);
// A `requests` reply scrubbed in place (its body and reason), so its text
// and its JSON hold no secret.
void scrub_reply(py::handle reply, py::handle secrets);

}  // namespace tc
