// Secrets out of texts that come from a peer.
//
// A peer's reply (an error page, the body of a refused handshake) may echo
// what the client sent it: its bearer token, a password, a key. Such texts are
// scrubbed of the client's own secrets before they reach a result, an error
// or a log line.
#pragma once

#include "gil.hpp"

#include <functional>

namespace py = pybind11;

namespace tc {

// What stands in a text for a secret cut out of it.
constexpr const char* kScrubbed = "***";
// A secret shorter than this (in characters) is too short to be told from a
// part of a longer word or number ("7" in "127.0.0.1"): it is cut only where
// it stands alone (no letter, digit or "_" right before or after it), and
// its base64 forms are not looked for.
constexpr Py_ssize_t kShortSecret = 8;

// `text` (str or bytes) with each secret of `secrets` (an iterable of texts;
// None and empty ones are skipped) replaced by "***", in every form a peer
// may echo it: as it stands, percent-encoded as in an address or a form
// ("%20" or "+", hex digits in either case; also twice, as an address quoted
// inside another one's query), JSON-escaped (unicode escapes,
// escaped quotes, backslashes and slashes), HTML-escaped (in a text: every
// character reference html.unescape reads, named or numeric, with or
// without its semicolon; what is cut is the stretch the secret was read
// from), as a Python repr writes it (escaped quotes, "\x", "\u" and "\U"
// escapes), its UTF-8 bytes read as Latin-1 (as the HTTP client reads a
// status line or a header) or shown by a repr of bytes, and base64-encoded
// (standard or URL-safe alphabet, at any position of a longer encoded run,
// such as the user:password of a Basic credential, its lines broken or not).
// A text is also scrubbed as a reader sees it without its NUL characters
// (UTF-16 or UTF-32 read in a one-byte charset). Any other value is returned
// unchanged.
py::object scrub(py::handle text, py::handle secrets);
// A copy of a JSON-like value (dicts, lists, tuples, texts) with every text
// in it scrubbed as `scrub` does, keys included, at any depth; other values
// are kept.
py::object scrub_deep(py::handle value, py::handle secrets);
// An exception scrubbed in place, with its causes and contexts: their
// arguments and the texts, bytes and containers they carry (a refused
// handshake's body and headers), so its message, its details and every
// traceback of it are clean.
void scrub_exception(py::handle exc, py::handle secrets);
// A `requests` reply scrubbed in place (its body and reason), so its text
// and its JSON hold no secret. The body is scrubbed as its reader will see
// it, decoded (UTF-16 and UTF-32 found as the JSON reader finds them, the
// declared charset, UTF-8, the detected charset; what does not decode
// replaced, as the reader replaces it): where a secret shows in a reading,
// the body becomes that reading scrubbed, in UTF-8.
void scrub_reply(py::handle reply, py::handle secrets);
// The header names and values of a `requests` reply scrubbed in place (a
// value is also read as the UTF-8 its Latin-1 text may stand for).
// `between`, when given, is called before each header (it may raise to stop:
// a peer may send megabytes of header text to read).
void scrub_headers(py::handle reply, py::handle secrets, const std::function<void()>& between = nullptr);
// The body of a reply (bytes) scrubbed as scrub_reply scrubs one, read in
// the charset `declared` (None: none declared) among the others.
py::object scrub_body(py::handle body, py::handle declared, py::handle secrets);

// Makes every log record of the process scrubbed of the secrets below as it
// is made (a record factory, put in once per process by the log channels'
// module), so that no handler on any logger receives one: a handler a user
// puts on a child logger of a library runs before the package's own handlers
// on its parents. Called wherever a secret comes into use.
void scrub_records_when_made();

// Secrets this process handed to a library that sends them by itself (the
// experiment service's token): the package's log handlers scrub the most
// recent of them from every record, its formatted exception included.
void remember_secret(py::handle secret);
// Whether any secret is remembered.
bool secrets_remembered();
// `text` scrubbed of the remembered secrets (other values are returned as
// they are).
py::object scrub_remembered(py::handle text);

// Secrets a call in progress hands to a library that logs what it sends (the
// credentials a cloud client signs its requests with): while one of these
// lives, the package's log handlers scrub its secrets (texts; None and empty
// ones skipped) from every record, whatever thread or logger made it.
class SecretsInUse {
public:
    explicit SecretsInUse(py::handle secrets);
    ~SecretsInUse();
    SecretsInUse(const SecretsInUse&) = delete;
    SecretsInUse& operator=(const SecretsInUse&) = delete;

private:
    py::list mine_;
};
// The secrets of the calls in progress, of every thread.
py::list secrets_in_use();

// Holds back every log record below INFO of the whole process while it lives
// (logging's own process-wide switch, so every logger and every handler):
// for a call that receives a secret no one knows before it arrives (a new
// key pair's private key), which a library writes at debug level with the
// whole reply. The switch is put back when the last holder ends, unless
// someone else changed it meanwhile.
class HoldDebugRecords {
public:
    HoldDebugRecords();
    ~HoldDebugRecords();
    HoldDebugRecords(const HoldDebugRecords&) = delete;
    HoldDebugRecords& operator=(const HoldDebugRecords&) = delete;

private:
    py::object manager_;
    py::list holds_;
};

}  // namespace tc
