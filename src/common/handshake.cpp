// The websocket road: websocket-client's opening handshake with the steps
// that read what the peer sends taken over, so that the whole handshake
// keeps one deadline and its head is read in pieces within bounds.
//
// websocket-client reads a reply head one byte at a time, one bytes object
// per byte, with no bound on a line or on the head, each read waiting up to
// the connection's time-out (hours for a worker): a peer that sends one
// header line a second, or an endless status line, holds the caller and
// fills its memory. Here the connect, an HTTP proxy's CONNECT, TLS, the
// request, the head and a refusal's body run under one SocketDeadline, and a
// line or head past its bound is refused. Bytes read past the head (a first
// frame sent at once) are handed to the connection's frame buffer, which its
// reader reads before the socket.
#include "deadline.hpp"

#include <algorithm>
#include <string>
#include <utility>

#include "errors.hpp"
#include "runtime.hpp"
#include "scrub.hpp"

namespace tc {
namespace {

constexpr size_t kHeadPiece = 4096;

py::object ws(const char* name) { return lookup("websocket", name); }

// The head of an HTTP reply as websocket-client reads one: the status, its
// reason (or None), the headers under lower-case names (Set-Cookie values
// joined with "; ") and what was read after the head.
struct Head {
    py::object status = py::none();
    py::object reason = py::none();
    py::dict headers;
    std::string rest;
};

// One line of the head (without its line end), decoded and stripped as the
// library does; false: the blank line that ends the head.
bool take_line(Head& head, const std::string& raw) {
    PyObject* decoded = PyUnicode_DecodeUTF8(raw.data(), static_cast<Py_ssize_t>(raw.size()), "strict");
    if (!decoded) {
        PyErr_Clear();
        raise_object(ws("WebSocketException")(
            py::str("Invalid header line, not valid UTF-8: {!r}").format(py::bytes(raw.substr(0, 200)))));
    }
    py::str line = py::reinterpret_steal<py::str>(decoded).attr("strip")();
    if (py::len(line) == 0) return false;
    if (head.status.is_none()) {
        py::list parts = line.attr("split")(" ", 2);
        try {
            if (py::len(parts) < 2) raise(PyExc_ValueError, "no status");
            head.status = py::int_(parts[1]);
        } catch (py::error_already_set& e) {
            if (!e.matches(PyExc_ValueError)) throw;
            raise_object(ws("WebSocketException")(py::str("Invalid status line: {!r}").format(line)));
        }
        if (py::len(parts) > 2) head.reason = parts[2];
        return true;
    }
    py::list kv = line.attr("split")(":", 1);
    if (py::len(kv) != 2) raise_object(ws("WebSocketException")(py::str("Invalid header")));
    py::object key = kv[0].attr("lower")();
    py::object value = kv[1].attr("strip")();
    if (key.equal(py::str("set-cookie")) && head.headers.contains(key) && truthy(head.headers[key])) {
        head.headers[key] = py::str(head.headers[key]) + py::str("; ") + value;
    } else {
        head.headers[key] = value;
    }
    return true;
}

// Reads the head of a reply from `sock` in pieces, each line within
// kMaxHeadLine and the head within kMaxHeadBlock bytes.
Head read_head(py::handle sock) {
    py::object recv = lookup("websocket._socket", "recv");
    Head head;
    std::string buf;
    size_t line_start = 0, scanned = 0;
    auto too_long = [&head](size_t length) {
        if (length <= kMaxHeadLine) return;
        raise_object(ws("WebSocketProtocolException")(
            py::str("The {} of the reply is longer than {} bytes")
                .format(head.status.is_none() ? "status line" : "header line", kMaxHeadLine)));
    };
    for (;;) {
        py::bytes piece = recv(sock, std::min(kHeadPiece, kMaxHeadBlock + 1 - buf.size()));
        buf.append(PyBytes_AS_STRING(piece.ptr()), static_cast<size_t>(PyBytes_GET_SIZE(piece.ptr())));
        for (; scanned < buf.size(); ++scanned) {
            if (buf[scanned] != '\n') continue;
            too_long(scanned - line_start);
            std::string line = buf.substr(line_start, scanned - line_start);
            line_start = scanned + 1;
            if (!take_line(head, line)) {
                head.rest = buf.substr(line_start);
                return head;
            }
        }
        too_long(buf.size() - line_start);
        if (buf.size() > kMaxHeadBlock) {
            raise_object(ws("WebSocketProtocolException")(
                py::str("The head of the reply is longer than {} bytes").format(kMaxHeadBlock)));
        }
    }
}

// The body of a refusal: at most kKeptErrorBody + kScrubbedBeyondCut bytes of what its
// Content-Length announces (none without one), what came with the head
// first; a read that fails leaves the refusal with what arrived.
std::string refusal_body(py::handle sock, const Head& head, bool* cut) {
    py::object length = head.headers.attr("get")("content-length");
    *cut = false;
    if (length.is_none()) return {};
    py::int_ announced;
    try {
        announced = py::int_(length);
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
        return {};
    }
    // compared as Python ints: a peer may announce more than any C++ integer holds
    // read beyond what is kept, so the body is scrubbed before it is cut
    const size_t read_at_most = kKeptErrorBody + kScrubbedBeyondCut;
    *cut = announced > py::int_(read_at_most);
    size_t want = *cut ? read_at_most : announced < py::int_(0) ? 0 : announced.cast<size_t>();
    std::string body = head.rest.substr(0, want);
    py::object recv = lookup("websocket._socket", "recv");
    try {
        while (body.size() < want) body += std::string(py::bytes(recv(sock, want - body.size())));
    } catch (py::error_already_set& e) {
        if (must_propagate(e)) throw;
    }
    return body;
}

// The refused handshake as websocket-client reports one (its reason, headers
// and body scrubbed of `secrets`).
[[noreturn]] void refuse(py::handle sock, const Head& head, py::handle secrets) {
    bool cut = false;
    py::object body = py::bytes(refusal_body(sock, head, &cut));
    py::object headers = scrub_deep(head.headers, secrets);
    py::object reason = scrub(head.reason, secrets);
    body = cut_error_body(scrub_body(body, lookup("requests.utils", "get_encoding_from_headers")(head.headers), secrets),
                          cut);
    py::object refused = ws("WebSocketBadStatusException");
    py::object status = head.status;  // None: the head began with a blank line
    if (PyLong_Check(status.ptr()) && status >= py::int_(300) && status < py::int_(400)) {
        raise_object(refused(py::str("Handshake status 3xx: the peer answered with a redirect, which is not followed"),
                             status, reason, headers, body));
    }
    py::object shown = py::len(body) ? py::object(body.attr("decode")("utf-8", "replace")) : py::object(py::none());
    raise_object(refused(py::str("Handshake status {} {} -+-+- {} -+-+- {}").format(status, reason, headers, shown),
                         status, reason, headers, body));
}

// An HTTP proxy's tunnel to host:port (websocket-client's CONNECT, the
// reply's head read within the bounds).
void tunnel(py::handle sock, py::handle host, py::handle port, py::handle auth) {
    py::str request = py::str("CONNECT {}:{} HTTP/1.1\r\nHost: {}:{}\r\n").format(host, port, host, port);
    if (truthy(auth) && truthy(auth[py::int_(0)])) {
        py::str credential = auth[py::int_(0)];
        if (truthy(auth[py::int_(1)])) credential = py::str(credential + py::str(":") + auth[py::int_(1)]);
        py::object encoded = lookup("base64", "b64encode")(credential.attr("encode")()).attr("decode")();
        request = py::str(request + py::str("Proxy-Authorization: Basic {}\r\n").format(encoded));
    }
    request = py::str(request + py::str("\r\n"));
    lookup("websocket._socket", "send")(sock, request);
    py::object failed = ws("WebSocketProxyException");
    Head head;
    try {
        head = read_head(sock);
    } catch (py::error_already_set& e) {
        if (!e.matches(PyExc_OSError) && !e.matches(ws("WebSocketException"))) throw;
        py::object proxy_error = failed(py::str(e.value()));
        proxy_error.attr("__cause__") = e.value();
        raise_object(proxy_error);
    }
    if (!head.status.equal(py::int_(200))) {
        raise_object(failed(py::str("failed CONNECT via proxy status: {}").format(head.status)));
    }
    // the tunnel's far end speaks only after the client
    if (!head.rest.empty()) raise_object(failed(py::str("The proxy sent more than the head of its reply")));
}

// websocket-client's connect step (socket, HTTP proxy tunnel, TLS) with the
// tunnel's reply read on this road: the socket and (host, port, resource).
std::pair<py::object, py::tuple> open_socket(py::handle url, py::handle sock_opt, py::dict options) {
    py::object http = module("websocket._http");
    py::object proxy = http.attr("proxy_info")(**options);
    py::object given = options.attr("pop")("socket", py::none());
    bool socks = truthy(proxy.attr("proxy_host")) && !py::str("http").equal(proxy.attr("proxy_protocol"));
    if (!given.is_none() || socks) {
        // a socket of the caller's, a SOCKS proxy: the library's own steps,
        // within the deadline all the same
        py::tuple made = http.attr("connect")(url, sock_opt, proxy, given);
        return {made[0], made[1]};
    }
    py::tuple parsed = lookup("websocket._url", "parse_url")(url);
    py::object host = parsed[0], port = parsed[1], resource = parsed[2];
    bool secure = truthy(parsed[3]);
    py::tuple found = http.attr("_get_addrinfo_list")(host, port, py::bool_(secure), proxy);
    if (!truthy(found[0])) {
        raise_object(ws("WebSocketException")(py::str("Host not found.: {}:{}").format(host, port)));
    }
    py::object sock = http.attr("_open_socket")(found[0], sock_opt.attr("sockopt"), sock_opt.attr("timeout"));
    try {
        if (truthy(found[1])) tunnel(sock, host, port, found[2]);
        if (secure) sock = http.attr("_ssl_socket")(sock, sock_opt.attr("sslopt"), host);
    } catch (py::error_already_set&) {
        sock.attr("close")();
        throw;
    }
    return {sock, py::make_tuple(host, port, resource)};
}

}  // namespace

void websocket_handshake(py::handle conn, py::handle url, py::dict options_in, py::handle secrets) {
    py::dict options(options_in.attr("copy")());
    py::object sock_opt = conn.attr("sock_opt");
    if (options.contains("timeout")) sock_opt.attr("timeout") = options["timeout"];
    double seconds = kHandshakeSec;
    py::object timeout = sock_opt.attr("timeout");
    if ((PyLong_Check(timeout.ptr()) || PyFloat_Check(timeout.ptr())) && !PyBool_Check(timeout.ptr())) {
        double per_read = timeout.cast<double>();
        if (per_read > 0) seconds = std::min(seconds, per_read);
    }
    SocketDeadline deadline(seconds, secrets);
    py::object sock = py::none();
    try {
        auto [opened, address] = open_socket(url, sock_opt, options);
        sock = opened;
        conn.attr("sock") = sock;
        py::object handshake = module("websocket._handshake");
        auto [lines, key] = unpack2(handshake.attr("_get_handshake_headers")(address[2], url, address[0], address[1],
                                                                              options));
        lookup("websocket._socket", "send")(sock, py::str("\r\n").attr("join")(lines));
        Head head = read_head(sock);
        if (!head.status.equal(py::int_(101))) refuse(sock, head, secrets);
        auto [valid, subprotocol] =
            unpack2(handshake.attr("_validate")(head.headers, key, options.attr("get")("subprotocols")));
        if (!truthy(valid)) raise_object(ws("WebSocketException")(py::str("Invalid WebSocket Header")));
        if (deadline.finish()) raise(PyExc_TimeoutError, "the deadline cut the handshake");
        conn.attr("handshake_response") =
            handshake.attr("handshake_response")(head.status, scrub_deep(head.headers, secrets), subprotocol);
        if (!head.rest.empty()) {
            py::list ahead;
            ahead.append(py::bytes(head.rest));
            conn.attr("frame_buffer").attr("recv_buffer") = ahead;
        }
        conn.attr("connected") = true;
    } catch (py::error_already_set& e) {
        bool expired = deadline.finish();
        if (!sock.is_none()) {
            try {
                sock.attr("close")();
            } catch (py::error_already_set& ignored) {
                if (must_propagate(ignored)) throw;
            }
        }
        conn.attr("sock") = py::none();
        if (must_propagate(e) || !expired) throw;
        py::object timed_out =
            ws("WebSocketTimeoutException")(py::str("No complete handshake within {} seconds: {}").format(seconds, url));
        timed_out.attr("__cause__") = e.value();
        raise_object(timed_out);
    }
}

py::object open_websocket(py::handle cls, py::handle url, py::dict kw, py::handle secrets) {
    // websocket.create_connection, whose connect takes the road above
    py::dict options(kw.attr("copy")());
    py::object timeout = options.attr("pop")("timeout", py::none());
    py::dict made;
    made["sockopt"] = options.attr("pop")("sockopt", py::list());
    made["sslopt"] = options.attr("pop")("sslopt", py::dict());
    made["fire_cont_frame"] = options.attr("pop")("fire_cont_frame", false);
    made["enable_multithread"] = options.attr("pop")("enable_multithread", true);
    made["skip_utf8_validation"] = options.attr("pop")("skip_utf8_validation", false);
    try {
        py::object conn = py::reinterpret_borrow<py::object>(cls)(**made, **options);
        conn.attr("settimeout")(timeout.is_none() ? ws("getdefaulttimeout")() : timeout);
        websocket_handshake(conn, url, options, secrets);
        return conn;
    } catch (py::error_already_set& e) {
        // a refusal's body may echo the request: the error never carries
        // what the handshake was given to keep
        if (!must_propagate(e)) scrub_exception(e.value(), secrets);
        throw;
    }
}

}  // namespace tc
