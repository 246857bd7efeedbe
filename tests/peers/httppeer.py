"""The frame of the HTTP peers: a threading HTTP server on 127.0.0.1 (an
ephemeral port) that hands every request to the peer's `_serve`, a route table
per peer class (`builtin`) that each peer copies and may extend (`route`),
queues of scripted answers, and a release event that frees handlers waiting in
a test when the peer stops.

A peer class sets its own `ROUTES = {}` and implements `_serve(handler)`;
`tls = True` wraps the listening socket in the context `_ssl_context()` gives.
"""
from __future__ import annotations

import collections
import threading
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer


class HttpPeer:
    ROUTES: dict = {}
    tls = False

    def __init__(self):
        self.routes: dict = dict(self.ROUTES)
        self._scripts: dict[tuple[str, str], collections.deque] = collections.defaultdict(collections.deque)
        self._release = threading.Event()
        self._lock = threading.Lock()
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
                peer._serve(self)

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
