// The one road of every exchange with a peer outside the process: HTTP
// through `requests`, the websocket handshake, and exchanges a library makes
// for us (the experiment service's client).
//
// requests' time-out bounds the connect and each wait for reply data: a peer
// that sends a byte every few seconds keeps a call waiting for ever, and a
// small compressed reply may inflate to gigabytes. An exchange made here has
//  - an overall deadline besides: every socket the calling thread opens
//    during the exchange is shut down when the deadline passes (and none can
//    be opened after it), and the call raises requests' ReadTimeout, also
//    when what had arrived looked complete: a cut exchange is never a reply;
//  - a bound on every body after decompression, read piece by piece: a
//    success reply (status 200 to 299) larger than its bound is an error
//    (ValueError), the body of any other reply (redirects followed on the way
//    included) is kept up to kKeptErrorBody bytes, the rest cut with a note,
//    so an error text never grows with what a peer sends; a reply that
//    carries JSON or a page is bound by the core setting
//    limits__max_reply_bytes, and only roads that carry data name a bound of
//    their own;
//  - the caller's secrets scrubbed from the header names and values of every
//    reply, from a reply that is no success (its body as its reader will see
//    it, and its reason), from every error the exchange raises, causes
//    included, and from the records logged on its thread while it runs (by
//    the package's log handlers).
// Modules reach outside peers through this road only.
#pragma once

#include "gil.hpp"

#include <cstddef>
#include <memory>
#include <string>

namespace py = pybind11;

namespace tc {

// Bytes of the body of a reply that is no success that are kept.
constexpr size_t kKeptErrorBody = 8 * 1024;
// Bytes read beyond kKeptErrorBody before a body is cut: the body is scrubbed
// of the caller's secrets first, so a secret that runs across the cut (in
// any of its written forms, each far shorter than this) is gone whole rather
// than leaving its first characters behind.
constexpr size_t kScrubbedBeyondCut = 64 * 1024;
// The note that ends a body cut at kKeptErrorBody.
std::string cut_note();
// `body` (bytes, already scrubbed) cut to its first kKeptErrorBody bytes with
// the note, when it is longer or `cut` says more came after it.
py::object cut_error_body(py::handle body, bool cut);

// What an exchange does with its reply besides keeping the deadline.
struct ReplyRules {
    // The caller's secrets (an iterable of texts), or None.
    py::object secrets = py::none();
    // The most bytes of a success body after decompression; negative: the
    // core settings' bound of replies that carry JSON or a page
    // (limits__max_reply_bytes). A road that carries data names its own.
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

// A deadline over the sockets of the calling thread: every socket the thread
// opens (makes, wraps in TLS) while the deadline lives is shut down once
// `seconds` have passed, and a socket the thread tries to open after that is
// refused with TimeoutError. Deadlines nest (each watches what its thread opens
// within it). The exchange runs on the thread that made the deadline. A socket
// a log handler opens while it handles a record (its connection to where the
// records go) is the handler's own, never the exchange's. `secrets` (an
// iterable of texts, or None) are the exchange's: the package's log handlers
// scrub them from the records logged on the thread while it runs (what the
// HTTP library logs of a reply it could not read, among them). No deadline
// can be kept when a hook of the process refuses the audit hook that watches
// the sockets: making one then raises RuntimeError. While the interpreter
// finalizes no timer can run: the sockets keep only their own time-outs then.
class SocketDeadline {
public:
    explicit SocketDeadline(double seconds, py::handle secrets = py::none());
    ~SocketDeadline();
    SocketDeadline(const SocketDeadline&) = delete;
    SocketDeadline& operator=(const SocketDeadline&) = delete;
    // Stops watching (the timer ends, later sockets are the thread's own
    // again); whether the deadline had passed. Safe to call more than once.
    bool finish();
    // Shuts down every socket opened under the deadline that is still open.
    void shut_all();
    // The sockets opened under the deadline (a list, shared with it).
    py::object sockets() const;
    // While this is the thread's innermost deadline, every reply `requests`
    // receives on the thread (in sessions a library made itself) is read by
    // `reader`, a response hook, before any other hook sees it; a reply the
    // library's adapter would retry is sent again `resends` times at most
    // (negative: as the adapter says).
    void read_replies(py::handle reader, long resends = -1);
    double seconds() const { return seconds_; }

    struct State;

private:
    std::shared_ptr<State> state_;
    py::object timer_;
    double seconds_;
};

// `fn()` within `seconds` in all, for a library that makes its exchanges
// itself (on the calling thread): the sockets it opens are those of a
// SocketDeadline, shut down when the call ends too (so none it pooled lives on
// outside a deadline). Every reply the library receives through `requests`
// is read within the bounds of request_within before the library sees it: a
// success body after decompression by limits__max_reply_bytes (ValueError
// beyond it), any other cut at kKeptErrorBody, headers and refusals scrubbed
// of `secrets`. What the library's own HTTP adapter would retry (its
// urllib3 Retry: a failed connection, a status of its list) is sent again at
// once within the same deadline instead, `resends` times at most (negative:
// as many times as the adapter's policy says), so every attempt's reply is
// read within those bounds (urllib3 would read a retried reply whole); each
// send waits no longer than `seconds` and goes through connection pools of
// its own (one the library pooled before, where the deadline would not see
// it, is never taken up). This policy is the call's own: the library's
// session, adapter and settings are left as they are, so its exchanges on
// other threads keep their own retries and time-outs. When the deadline
// passed, the call raises requests' ReadTimeout (its cause the library's
// error, if any), whatever it returned. Its errors are scrubbed of `secrets`,
// as are the records logged on the thread while it runs.
py::object call_within(py::handle fn, double seconds, py::handle secrets, long resends = -1);

// The cloud SDK's road: `session.send(request)` of the SDK's own HTTP
// session (botocore's, over urllib3) within `seconds` in all, plus the time
// the request's body takes at the slowest rate a sender is granted. The SDK
// reads nothing itself: the body of a reply is read here piece by piece, as
// sent (the SDK decodes nothing), a success by limits__max_reply_bytes
// (ValueError beyond it), any other cut at kKeptErrorBody as on the road
// above, and its connection closed (a later exchange never takes up a socket
// its deadline does not watch). The body of a success of an operation that
// streams its output (an object's data) is its caller's to read: one that
// announces no length (a cut body would look whole) or more than
// limits__max_decompressed_reply_bytes is refused (ValueError); its
// connection never goes back to the pool, and its sockets are shut once the
// time its announced length takes at the slowest rate granted has passed as
// well (the SDK's reader then fails on the bytes missing). The status line and each header
// line are bound by the HTTP client (64 KiB a line, 100 headers). When the
// deadline passed, the send raises requests' ReadTimeout (its cause the SDK's
// error, if any), which the SDK does not retry. The reply's headers, a reply
// that is no success and every error are scrubbed of `secrets`, as are the
// records logged on the thread while it runs.
py::object sdk_send_within(py::handle session, py::handle request, double seconds, py::handle secrets);

// The websocket road: the opening handshake of a websocket-client connection
// within one overall deadline (the connection's time-out, at most
// kHandshakeSec): the connect, an HTTP proxy's CONNECT, TLS, the request, the
// status line and headers read in pieces within bounds (kMaxHeadLine for a
// line, kMaxHeadBlock for the whole head), and a refusal's body up to
// kKeptErrorBody bytes. A redirect is never followed (the request's headers,
// a bearer token among them, go to that address only). A handshake the
// deadline cuts raises websocket's WebSocketTimeoutException. The reply's
// headers and a refusal's body are scrubbed of `secrets` (None: nothing).
constexpr double kHandshakeSec = 30.0;
constexpr size_t kMaxHeadLine = 64 * 1024;
constexpr size_t kMaxHeadBlock = 256 * 1024;
// websocket-client's connect(url, **options) on `ws`, a websocket.WebSocket
// (of a class whose connect takes this road).
void websocket_handshake(py::handle ws, py::handle url, py::dict options, py::handle secrets);
// websocket.create_connection(url, **kw) with `cls` (a websocket.WebSocket
// class whose connect takes this road): the new connection, opened within
// the deadline; its errors scrubbed of `secrets`.
py::object open_websocket(py::handle cls, py::handle url, py::dict kw, py::handle secrets);

// The secrets of the exchanges the calling thread is in now (innermost
// first; empty when it is in none).
py::list exchange_secrets();

// A requests.Session for several exchanges that share cookies.
py::object http_session();
// Imports the HTTP client the road is built on: a module whose operations
// exchange with outside peers calls it while loading, so that a missing
// client fails the load.
void require_http_client();

// The deadline of a requests time-out value: the number itself, the sum of
// a (connect, read) pair, or `fallback` for anything else.
double deadline_of(py::handle timeout, double fallback);

// The deadline of an exchange that sends `body` (bytes, or a file-like form
// with a length): `seconds`, plus the time its bytes take at the slowest
// rate a sender is granted.
double sending_deadline(double seconds, py::handle body);

}  // namespace tc
