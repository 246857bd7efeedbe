"""Loopback stand-in for the cluster console's REST service.

A `ConsolePeer` is an HTTP server on 127.0.0.1 (ephemeral port) that answers
the routes of its route table and records every request it receives. It starts
with the two token routes under "/console/api/":

    POST auth/          form "email", "password"  -> {"access", "refresh", "username"}
    POST auth/refresh/  form "refresh"            -> {"access"}

Unknown users, wrong passwords and unknown refresh tokens get 401 with a JSON
"detail". Access tokens are JWTs (HS256, signed with the peer's own key) whose
"exp" lies `token_ttl` seconds ahead.

Tests steer it with:
- `add_user(email, password, username=None)`, `issue_refresh_token(email)`;
- `script(method, path, status=..., body=..., delay=...)`: canned replies for
  the next calls of a route, taken first-in first-out; `body` is JSON-encoded
  unless it is `str`/`bytes` (sent as is); `delay` holds the reply back
  (released at the latest when the peer stops), to exercise client time-outs;
- `route(method, path)`: decorator adding a handler to the table; a handler
  gets the `Request` and returns `(status, body)`.

Later work adds routes the same way (`ConsolePeer.ROUTES` holds the built-in
table; `route` extends one instance).

The pytest fixture `console` starts one peer per test and stops it after.
"""
from __future__ import annotations

import collections
import datetime as dt
import json
import secrets
import threading
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from typing import Callable

import jwt
import pytest

API = "/console/api/"


@dataclass
class Request:
    """One request as the peer received it."""
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    form: dict = field(default_factory=dict)

    def json(self):
        return json.loads(self.body or b"null")


@dataclass
class Scripted:
    status: int
    body: object
    delay: float = 0.0


Handler = Callable[["ConsolePeer", Request], tuple]


class ConsolePeer:
    """The console service on loopback, with a route table and a request log."""

    ROUTES: dict[tuple[str, str], Handler] = {}

    def __init__(self, token_ttl: int = 3600):
        self.token_ttl = token_ttl
        self.requests: list[Request] = []
        self.users: dict[str, dict] = {}
        self.refresh_tokens: dict[str, str] = {}   # refresh token -> e-mail
        self.routes: dict[tuple[str, str], Handler] = dict(self.ROUTES)
        self._scripts: dict[tuple[str, str], collections.deque] = collections.defaultdict(collections.deque)
        self._key = secrets.token_hex(16)
        self._release = threading.Event()
        self._lock = threading.Lock()
        self._server: ThreadingHTTPServer | None = None
        self._thread: threading.Thread | None = None

    # --- life cycle -------------------------------------------------------
    def start(self) -> "ConsolePeer":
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
        self._thread = threading.Thread(target=self._server.serve_forever, kwargs={"poll_interval": 0.05},
                                        daemon=True)
        self._thread.start()
        return self

    def stop(self):
        self._release.set()
        if self._server:
            self._server.shutdown()
            self._server.server_close()

    @property
    def host_url(self) -> str:
        """Scheme, host and port, without a trailing slash."""
        return f"http://127.0.0.1:{self._server.server_address[1]}"

    # --- steering ---------------------------------------------------------
    @classmethod
    def builtin(cls, method: str, path: str):
        """Adds a handler to the table every peer starts with."""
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

    def script(self, method: str, path: str, status: int = 200, body: object = None, delay: float = 0.0):
        self._scripts[(method.upper(), path)].append(Scripted(status, body, delay))

    def add_user(self, email: str, password: str, username: str | None = None):
        self.users[email] = {"password": password, "username": username}

    def issue_refresh_token(self, email: str) -> str:
        token = "rt-" + secrets.token_hex(8)
        self.refresh_tokens[token] = email
        return token

    def make_access_token(self, email: str, ttl: float | None = None, **claims) -> str:
        exp = dt.datetime.now(dt.timezone.utc) + dt.timedelta(seconds=self.token_ttl if ttl is None else ttl)
        payload = {"sub": email, "exp": int(exp.timestamp()), **claims}
        return jwt.encode(payload, self._key, algorithm="HS256")

    def calls(self, path: str, method: str = "POST") -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path and r.method == method.upper()]

    # --- serving ----------------------------------------------------------
    def _serve(self, h: BaseHTTPRequestHandler):
        url = urllib.parse.urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        form = {}
        if h.headers.get("Content-Type", "").startswith("application/x-www-form-urlencoded"):
            form = {k: v[0] if len(v) == 1 else v
                    for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        req = Request(h.command, url.path, urllib.parse.parse_qs(url.query), dict(h.headers.items()), body, form)
        with self._lock:
            self.requests.append(req)
            queue = self._scripts.get((req.method, req.path))
            canned = queue.popleft() if queue else None
        if canned is not None:
            if canned.delay:
                self._release.wait(canned.delay)
            status, reply = canned.status, canned.body
        else:
            handler = self.routes.get((req.method, req.path))
            if handler is None:
                status, reply = 404, {"detail": "Not found."}
            else:
                status, reply = handler(self, req)
        if isinstance(reply, bytes):
            data, ctype = reply, "application/octet-stream"
        elif isinstance(reply, str):
            data, ctype = reply.encode(), "text/html; charset=utf-8"
        else:
            data, ctype = json.dumps(reply).encode(), "application/json"
        try:
            h.send_response(status)
            h.send_header("Content-Type", ctype)
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            h.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (time-out)


@ConsolePeer.builtin("POST", API + "auth/")
def _login(peer: ConsolePeer, req: Request):
    email, password = req.form.get("email"), req.form.get("password")
    user = peer.users.get(email)
    if user is None or user["password"] != password:
        return 401, {"detail": "No active account found with the given credentials"}
    reply = {"access": peer.make_access_token(email), "refresh": peer.issue_refresh_token(email)}
    if user["username"] is not None:
        reply["username"] = user["username"]
    return 200, reply


@ConsolePeer.builtin("POST", API + "auth/refresh/")
def _refresh(peer: ConsolePeer, req: Request):
    email = peer.refresh_tokens.get(req.form.get("refresh"))
    if email is None:
        return 401, {"detail": "Token is invalid or expired", "code": "token_not_valid"}
    return 200, {"access": peer.make_access_token(email)}


@pytest.fixture
def console():
    """A running console peer for one test."""
    peer = ConsolePeer().start()
    try:
        yield peer
    finally:
        peer.stop()
