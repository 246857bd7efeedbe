"""The frame of the HTTP peers: a threading HTTP server on 127.0.0.1 (an
ephemeral port) that hands every request to the peer's `_serve`, a route table
per peer class (`builtin`) that each peer copies and may extend (`route`),
queues of scripted answers, and a release event that frees handlers waiting in
a test when the peer stops.

A peer class sets its own `ROUTES = {}` and implements `_serve(handler)`;
`tls = True` wraps the listening socket in the context `_ssl_context()` gives.

Every peer can also turn hostile on a route: `hostile(method, path, reply)`
answers every later request of that route (path without the query; HEAD
included) with a `Hostile` reply, before the peer's own routes see it. The
builders below make the hostile replies the tests of outside calls use: a
peer that trickles its header lines (`trickling`) or, after a body that looks
whole, blanks for ever (`dripping`), a status line or a header block without
end, sent as fast as the client takes it (`flooding`), a small gzip body that
inflates to a large one (`gzip_bomb`), a refusal with a huge body (`huge`),
a refusal that echoes a secret in another encoding or escaping (`echo`, in
the forms of `ECHO_FORMS`), a reply whose headers echo it (`header_echo`),
and a head no client can read that quotes it (`malformed_echo`).
"""
from __future__ import annotations

import base64
import collections
import gzip
import hashlib
import html
import json
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


@dataclass
class Hostile:
    """A reply no honest peer sends. With `trickle` (seconds) the status line
    goes out, then one header line every `trickle` seconds until the peer
    stops; with `drip` (seconds) the status, the headers and the body, then
    one blank every `drip` seconds until the peer stops (no Content-Length:
    the body ends with the connection); with `flood` "status" a status line
    that never ends, with "headers" the status line and then header lines
    without end, with "continue" 100 Continue replies without end (until the client leaves or the peer stops); otherwise the
    status, the headers and the body, as given (a Content-Length is added
    unless the headers name one)."""
    status: int = 200
    headers: list = field(default_factory=list)
    body: bytes = b""
    trickle: float = 0.0
    drip: float = 0.0
    flood: str = ""
    # a websocket handshake's acceptance (Sec-WebSocket-Accept from the request's key) among the headers; no
    # Content-Length is added, so the body is what the connection carries after the head
    websocket_accept: bool = False
    # the whole head as it stands (status line, headers and the blank line), sent instead of one made from
    # `status` and `headers`; `body` follows it
    head: bytes = b""
    # a body streamed after `body` in blocks of blanks, never held whole: `stream` bytes more (announced in
    # the Content-Length), or with -1 chunks without end (Transfer-Encoding: chunked) until the client leaves
    stream: int = 0


def trickling(every: float = 1.0) -> Hostile:
    return Hostile(trickle=every)


def dripping(body: bytes, every: float = 1.0, content_type: str = "application/json") -> Hostile:
    """A success whose body looks whole at any moment, and never ends."""
    return Hostile(200, [("Content-Type", content_type), ("Connection", "close")], body, drip=every)


def flooding(what: str, status: int = 101) -> Hostile:
    """A status line ("status"), a header block ("headers") or interim 100 replies ("continue") without end."""
    return Hostile(status, flood=what)


def gzip_bomb(prefix: bytes, inflated: int, status: int = 200, content_type: str = "application/json") -> Hostile:
    """`prefix` followed by blanks up to `inflated` bytes, sent gzip-compressed (JSON and text allow the blanks)."""
    data = gzip.compress(prefix + b" " * (inflated - len(prefix)), compresslevel=9)
    return Hostile(status, [("Content-Type", content_type), ("Content-Encoding", "gzip")], data)


def huge(size: int, status: int = 401) -> Hostile:
    return Hostile(status, [("Content-Type", "text/plain")], b"refused " + b"x" * size)


# form -> (content type, how the text is sent)
ECHO_FORMS = {
    "utf-16 json": ("application/json", lambda t: json.dumps({"detail": t}, ensure_ascii=False).encode("utf-16-le")),
    "utf-16 json, charset": ("application/json; charset=utf-16",
                             lambda t: json.dumps({"detail": t}, ensure_ascii=False).encode("utf-16")),
    "utf-32 json": ("application/json", lambda t: json.dumps({"detail": t}, ensure_ascii=False).encode("utf-32-le")),
    "utf-32 json, charset": ("application/json; charset=utf-32",
                             lambda t: json.dumps({"detail": t}, ensure_ascii=False).encode("utf-32")),
    "latin-1": ("text/plain; charset=iso-8859-1", lambda t: ("refused: " + t).encode("latin-1")),
    "html": ("text/html", lambda t: ("<p>refused: " + html.escape(t) + "</p>").encode()),
    "repr": ("text/plain", lambda t: repr({"password": t}).encode()),
    # a code unit without its pair after the echo: a strict reading fails, the reader's (errors replaced) shows it
    "utf-16 json, broken": ("application/json", lambda t: json.dumps({"detail": t}, ensure_ascii=False)
                            .encode("utf-16-le") + b"\x00\xd8" + " ".encode("utf-16-le")),
    # a request dump in base64 with MIME's line breaks every 76 characters, one of them inside the secret
    "base64 lines": ("text/plain", lambda t: b"request:\n" + base64.encodebytes(b"-" * 50 + b"user:" + t.encode())),
    # an address quoted once more inside another one's query (a login page's "next")
    "percent twice": ("text/plain", lambda t: ("see /login?next=" + urllib.parse.quote(
        "/api?token=" + urllib.parse.quote(t, safe=""), safe="")).encode()),
}


def echo(secret: str, form: str, status: int = 401) -> Hostile:
    """A refusal whose body holds `secret` in one of the `ECHO_FORMS`."""
    content_type, encode = ECHO_FORMS[form]
    return Hostile(status, [("Content-Type", content_type)], encode(secret))


def header_echo(secret: str, status: int = 401, body: bytes = b"", utf8: bool = False) -> Hostile:
    """A reply whose headers echo `secret` (as a model host's metadata headers and an auth detail may), sent
    as Latin-1 or, with `utf8`, as its UTF-8 bytes; `body` follows them."""
    value = secret.encode().decode("latin-1") if utf8 else secret
    content_type = "application/json" if body[:1] in b"{[" else "text/plain"
    return Hostile(status, [("Content-Type", content_type), ("x-trv-model-id", "Bearer " + value),
                            ("x-trv-auth-detail", "token " + value + " refused"), ("X-Echo", value)],
                   body)


# form -> the head of a reply no HTTP client can read, quoting a text (its UTF-8 bytes)
MALFORMED_FORMS = {
    # the client quotes the status line read as Latin-1
    "status": lambda t: b"XTTP/1.1 401 " + t.encode() + b"\r\n\r\n",
    # a header line without a colon: the client reads past it and logs what it could not parse
    "header": lambda t: b"HTTP/1.1 401 Hostile\r\nContent-Length: 0\r\nX-Seen: 1\r\n" + t.encode() + b"\r\n\r\n",
}


def malformed_echo(secret: str, form: str) -> Hostile:
    """A reply whose head (one of the `MALFORMED_FORMS`) quotes `secret`."""
    return Hostile(head=MALFORMED_FORMS[form](secret))


class HttpPeer:
    ROUTES: dict = {}
    tls = False

    def __init__(self):
        self.routes: dict = dict(self.ROUTES)
        self._scripts: dict[tuple[str, str], collections.deque] = collections.defaultdict(collections.deque)
        self._release = threading.Event()
        self._lock = threading.Lock()
        self._hostile: dict[tuple[str, str], Hostile] = {}
        # (method, path) -> how many requests a hostile reply answered
        self.hostile_served: collections.Counter = collections.Counter()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # --- life cycle -------------------------------------------------------
    def start(self):
        peer = self

        class _Handler(BaseHTTPRequestHandler):
            protocol_version = "HTTP/1.1"

            def log_message(self, *args):  # keep test output quiet
                pass

            def _handle(self):
                if not peer._answer_hostile(self):
                    peer._serve(self)

            def do_HEAD(self):
                if not peer._answer_hostile(self):
                    self.send_error(501)

            do_GET = do_POST = do_PUT = do_PATCH = do_DELETE = _handle

        self._server = ThreadingHTTPServer(("127.0.0.1", 0), _Handler)
        self._server.daemon_threads = True
        if self.tls:
            self._server.socket = self._ssl_context().wrap_socket(self._server.socket, server_side=True)
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def _ssl_context(self):
        raise NotImplementedError

    def _serve(self, h: BaseHTTPRequestHandler):
        raise NotImplementedError

    def stop(self):
        self._release.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()

    @property
    def port(self) -> int:
        return self._server.server_address[1]

    @property
    def host_url(self) -> str:
        """Scheme, host and port, without a trailing slash."""
        return f"{'https' if self.tls else 'http'}://127.0.0.1:{self.port}"

    # --- hostile replies ----------------------------------------------------
    def hostile(self, method: str, path: str, reply: Hostile):
        """Every later request of the route gets `reply`."""
        self._hostile[(method.upper(), path)] = reply

    def _answer_hostile(self, h: BaseHTTPRequestHandler) -> bool:
        route = (h.command, h.path.split("?", 1)[0])
        reply = self._hostile.get(route)
        if reply is None:
            return False
        with self._lock:
            self.hostile_served[route] += 1
        left = int(h.headers.get("Content-Length") or 0)
        while left > 0:  # the request's body is read (and dropped) first
            chunk = h.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
        h.close_connection = True
        try:
            if reply.flood:
                self._flood(h, reply)
                return True
            if reply.head:
                h.wfile.write(reply.head + reply.body)
                h.wfile.flush()
                return True
            h.wfile.write(f"HTTP/1.1 {reply.status} Hostile\r\n".encode())
            if reply.trickle:
                n = 0
                while not self._release.wait(reply.trickle):
                    n += 1
                    h.wfile.write(f"X-Wait-{n}: {n}\r\n".encode())
                    h.wfile.flush()
                return True
            headers = list(reply.headers)
            if reply.websocket_accept:
                key = h.headers.get("Sec-WebSocket-Key", "") + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11"
                headers.append(("Sec-WebSocket-Accept", base64.b64encode(hashlib.sha1(key.encode()).digest()).decode()))
            elif reply.stream < 0:
                headers.append(("Transfer-Encoding", "chunked"))
            elif not reply.drip and not any(name.lower() == "content-length" for name, _ in headers):
                headers.append(("Content-Length", str(len(reply.body) + reply.stream)))
            h.wfile.write("".join(f"{k}: {v}\r\n" for k, v in headers).encode("latin-1") + b"\r\n")
            if h.command != "HEAD":
                if reply.stream:
                    self._stream(h, reply)
                else:
                    h.wfile.write(reply.body)
            h.wfile.flush()
            while reply.drip and not self._release.wait(reply.drip):
                h.wfile.write(b" ")
                h.wfile.flush()
        except OSError:
            pass  # the client gave up
        return True

    def _stream(self, h: BaseHTTPRequestHandler, reply: Hostile):
        block = b" " * 65536
        if reply.stream < 0:
            h.wfile.write(b"%x\r\n%s\r\n" % (len(reply.body), reply.body) if reply.body else b"")
            chunk = b"%x\r\n%s\r\n" % (len(block), block)
            while not self._release.is_set():
                h.wfile.write(chunk)
            return
        h.wfile.write(reply.body)
        left = reply.stream
        while left > 0 and not self._release.is_set():
            h.wfile.write(block[:left])
            left -= len(block)

    def _flood(self, h: BaseHTTPRequestHandler, reply: Hostile):
        if reply.flood == "status":
            h.wfile.write(f"HTTP/1.1 {reply.status} ".encode())
            block = b"x" * 65536
        elif reply.flood == "continue":
            block = b"HTTP/1.1 100 Continue\r\n\r\n" * 2500
        else:
            h.wfile.write(f"HTTP/1.1 {reply.status} Hostile\r\n".encode())
            block = b"".join(b"X-Flood-%d: %s\r\n" % (n, b"y" * 100) for n in range(500))
        while not self._release.is_set():
            h.wfile.write(block)
            h.wfile.flush()

    # --- steering ---------------------------------------------------------
    @classmethod
    def builtin(cls, method: str, path: str):
        """Adds a handler to the table every peer of this class starts with."""
        def deco(fn):
            cls.ROUTES[(method.upper(), path)] = fn
            return fn
        return deco

    def route(self, method: str, path: str):
        """Adds (or replaces) a handler on this peer only."""
        def deco(fn):
            self.routes[(method.upper(), path)] = fn
            return fn
        return deco


class BarePeer(HttpPeer):
    """A peer with no service of its own: a request no hostile reply answers gets 404. It stands for an
    endpoint a client is pointed at (an emulator, a compatible service) that the tests turn hostile."""

    def _serve(self, h: BaseHTTPRequestHandler):
        h.send_error(404)
