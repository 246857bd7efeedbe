"""Loopback stand-in for the model host service.

A `ModelHostPeer` is an HTTP server on 127.0.0.1 (ephemeral port) that serves
the routes of its route table and records every request it receives (method,
raw path, query, headers in order, and for multipart bodies every part in
order: its name, file name, headers, size, SHA-256 and, up to `keep_bytes`,
its content). Bodies are read and parsed as they arrive, so a large upload
never sits in the peer's memory.

Routes ("<prefix>/<name>/<version>/" is a model version; the version segment
may be empty; "/<prefix>/<name>/" alone is the model without a version):

    GET  /<prefix>/<name>/[<version>/]?get_meta=true
         -> 200 the model's configuration (JSON), with the nine x-trv- headers
    POST /<prefix>/<name>/<version>/?upload_model=true   multipart/form-data
         -> 200 {"msg": "Model files uploaded"}; the parts are kept as the
            version's files (name -> bytes, or the size and digest when large)

Every route wants "Authorization: Bearer <token>" with a token of `tokens`:
otherwise 401 {"msg": "Token is not valid", "details": ...}, still with the
x-trv- headers of a known model (the service names the model it refused).
An unknown model answers 404 {"msg": "Model not found", "details": ...}.

Tests steer it with:
- `add_model(prefix, name, version="", config=None, **headers)`: a model
  version with its configuration body and its x-trv- header values (keyword
  names are the header names without "x-trv-" and with "_" for "-", e.g.
  model_id=7, deployment_key="dk"); returns the stored entry;
- `tokens`: the set of accepted bearer tokens;
- `accept_new_versions`: when true, an upload (with an accepted token) to a
  version that is not known yet adds it first, as the console's new versions
  arrive (the entry has no x-trv- headers until the test sets them);
- `script(method, path, status=..., body=..., delay=..., headers=..., content_type=...)`:
  canned replies for the next calls of a route (path without the query),
  first-in first-out. `body` is JSON-encoded unless it is `str` (sent as
  text/html unless `content_type` says otherwise) or `bytes`; `""` or `b""`
  give an empty body. `delay` holds the reply back after the request was read
  (released at the latest when the peer stops): a slow route for time-outs;
- `route(method, kind)`: a decorator adding (or replacing) the handler of a
  route on this peer only; `kind` is the query that selects it ("get_meta" or
  "upload_model"). A handler gets the peer, the `Request` and the model entry
  (after the token and model checks) and returns `(status, body)` or
  `(status, body, headers)`; the model's x-trv- headers go with the first form.

`ModelHostPeer` also serves requests sent to it as a proxy (absolute request
targets): tests of in-cluster addresses, which cannot resolve here, point the
proxy settings at the peer and read `target` and the "Host" header.

The pytest fixture `model_host` starts one peer per test and stops it after.
"""
from __future__ import annotations

import hashlib
import json
import re
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Callable

import pytest

from peers.httppeer import HttpPeer
from peers.messages import check_record

# the x-trv- headers of a metadata reply
META_HEADERS = ("model-id", "model-version", "deployment-key", "pod-name", "model-prefix", "model-name",
                "model-weight", "auth-detail", "extra-config")


@dataclass
class Part:
    """One part of a multipart body, as received."""
    name: str | None
    filename: str | None
    headers: list            # (name, value) pairs of the part, in order
    size: int = 0
    sha256: str = ""
    data: bytes | None = None  # the content when it is at most keep_bytes long


@dataclass
class Request:
    """One request as the peer received it. `path` is the path as sent (still
    percent-encoded), `target` the whole request target (an absolute URL when
    the peer stands in for a proxy); `header_pairs` the headers in the order sent."""
    method: str
    path: str
    query: dict
    header_pairs: list
    target: str = ""
    body: bytes = b""            # only for bodies that are not multipart
    body_size: int = 0
    parts: list = field(default_factory=list)
    params: dict = field(default_factory=dict)

    @property
    def headers(self) -> dict:
        return dict(self.header_pairs)

    def header(self, name: str) -> str | None:
        """A header's value, whatever the case of its name."""
        low = name.lower()
        return next((v for k, v in self.header_pairs if k.lower() == low), None)

    @property
    def bearer(self) -> str | None:
        auth = self.header("Authorization") or ""
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None

    @property
    def part_names(self) -> list:
        return [p.name for p in self.parts]


@dataclass
class Scripted:
    status: int
    body: object
    delay: float = 0.0
    headers: dict | None = None
    content_type: str | None = None


Handler = Callable[["ModelHostPeer", Request], tuple]

_VERSION_PATH = re.compile(r"^/(?P<prefix>[^/]*)/(?P<name>[^/]*)/(?:(?P<version>[^/]*)/)?$")


class _MultipartReader:
    """Splits a multipart body into parts while it is read from the socket."""

    def __init__(self, boundary: bytes, keep_bytes: int):
        self.delimiter = b"\r\n--" + boundary
        self.keep = keep_bytes
        self.parts: list[Part] = []
        self._buf = b"\r\n"          # the first delimiter has no line break before it
        self._part: Part | None = None
        self._hash = None
        self._data: bytearray | None = None
        self._in_headers = False
        self._done = False

    def feed(self, chunk: bytes):
        self._buf += chunk
        while not self._done:
            if self._in_headers:
                end = self._buf.find(b"\r\n\r\n")
                if end < 0:
                    return
                self._start_part(self._buf[:end])
                self._buf = self._buf[end + 4:]
                self._in_headers = False
                continue
            pos = self._buf.find(self.delimiter)
            if pos < 0:
                # keep what could be the start of a delimiter
                safe = len(self._buf) - len(self.delimiter)
                if safe > 0:
                    self._content(self._buf[:safe])
                    self._buf = self._buf[safe:]
                return
            self._content(self._buf[:pos])
            self._finish_part()
            rest = self._buf[pos + len(self.delimiter):]
            if len(rest) < 2:
                self._buf = self._buf[pos:]
                return
            if rest.startswith(b"--"):
                self._done = True
                self._buf = b""
                return
            self._buf = rest[2:]  # the line break after the delimiter
            self._in_headers = True

    def _start_part(self, raw: bytes):
        headers = []
        for line in raw.decode("latin-1").split("\r\n"):
            if ":" in line:
                k, v = line.split(":", 1)
                headers.append((k.strip(), v.strip()))
        disposition = dict(headers).get("Content-Disposition", "")
        params = dict(re.findall(r';\s*([^=;\s]+)="([^"]*)"', disposition))
        self._part = Part(params.get("name"), params.get("filename"), headers)
        self._hash = hashlib.sha256()
        self._data = bytearray()

    def _content(self, data: bytes):
        if self._part is None or not data:
            return
        self._part.size += len(data)
        self._hash.update(data)
        if self._data is not None:
            self._data += data
            if len(self._data) > self.keep:
                self._data = None

    def _finish_part(self):
        if self._part is None:
            return
        self._part.sha256 = self._hash.hexdigest()
        self._part.data = bytes(self._data) if self._data is not None else None
        self.parts.append(self._part)
        self._part = None


class ModelHostPeer(HttpPeer):
    """The model host service on loopback, with a route table and a request log."""

    ROUTES: dict[tuple[str, str], Handler] = {}

    def __init__(self, keep_bytes: int = 1 << 20):
        super().__init__()
        self.keep_bytes = keep_bytes
        self.requests: list[Request] = []
        self.models: dict[tuple[str, str, str], dict] = {}
        self.tokens: set[str] = {"tok-1"}
        self.accept_new_versions = False

    # --- steering ---------------------------------------------------------
    def script(self, method: str, path: str, status: int = 200, body: object = None, delay: float = 0.0,
               headers: dict | None = None, content_type: str | None = None):
        self._scripts[(method.upper(), path)].append(Scripted(status, body, delay, headers, content_type))

    def add_model(self, prefix: str, name: str, version: str = "", config: dict | None = None, **headers) -> dict:
        check_record("ModelConfig", config)
        # header names are read whatever their case
        unknown = sorted("x-trv-" + k.replace("_", "-") for k in headers
                         if k.replace("_", "-").lower() not in META_HEADERS)
        assert not unknown, f"model host reply headers the service does not send: {unknown}"
        meta = {"x-trv-" + k.replace("_", "-"): str(v) for k, v in headers.items()}
        entry = {"config": config if config is not None else {"model_name": name, "version_name": version},
                 "headers": meta, "files": {}}
        self.models[(prefix, name, version)] = entry
        return entry

    def calls(self, method: str | None = None) -> list[Request]:
        with self._lock:
            return [r for r in self.requests if method is None or r.method == method.upper()]

    # --- serving ----------------------------------------------------------
    def _read_body(self, h: BaseHTTPRequestHandler, req: Request):
        length = int(h.headers.get("Content-Length") or 0)
        ctype = h.headers.get("Content-Type", "")
        found = re.search(r'boundary="?([^";]+)"?', ctype)
        reader = _MultipartReader(found.group(1).encode(), self.keep_bytes) \
            if ctype.startswith("multipart/form-data") and found else None
        body = bytearray()
        left = length
        while left > 0:
            chunk = h.rfile.read(min(left, 1 << 20))
            if not chunk:
                break
            left -= len(chunk)
            req.body_size += len(chunk)
            if reader is not None:
                reader.feed(chunk)
            elif len(body) <= self.keep_bytes:
                body += chunk
        if reader is not None:
            req.parts = reader.parts
        req.body = bytes(body)

    def _serve(self, h: BaseHTTPRequestHandler):
        url = urllib.parse.urlsplit(h.path)
        req = Request(h.command, url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True),
                      list(h.headers.items()), h.path)
        self._read_body(h, req)
        with self._lock:
            self.requests.append(req)
            queue = self._scripts.get((req.method, req.path))
            canned = queue.popleft() if queue else None
        extra, ctype = {}, None
        if canned is not None:
            if canned.delay:
                self._release.wait(canned.delay)
            status, reply, extra, ctype = canned.status, canned.body, canned.headers or {}, canned.content_type
        else:
            status, reply, extra = self._dispatch(req)
        if isinstance(reply, bytes):
            data, ctype = reply, ctype or "application/octet-stream"
        elif isinstance(reply, str):
            data, ctype = reply.encode(), ctype or "text/html; charset=utf-8"
        else:
            data, ctype = json.dumps(reply).encode(), ctype or "application/json"
        try:
            h.send_response(status)
            h.send_header("Content-Type", ctype)
            for k, v in extra.items():
                h.send_header(k, v)
            h.send_header("Content-Length", str(len(data)))
            h.end_headers()
            h.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # the client gave up (time-out)

    def _dispatch(self, req: Request) -> tuple:
        query = "get_meta" if "get_meta" in req.query else "upload_model" if "upload_model" in req.query else ""
        handler = self.routes.get((req.method, query))
        found = _VERSION_PATH.match(req.path)
        if handler is None or found is None:
            return 404, {"msg": "Not found", "details": req.method + " " + req.path}, {}
        req.params = {k: urllib.parse.unquote(v or "") for k, v in found.groupdict().items()}
        model = self.models.get((req.params["prefix"], req.params["name"], req.params["version"]))
        headers = dict(model["headers"]) if model else {}
        if req.bearer not in self.tokens:
            return 401, {"msg": "Token is not valid", "details": "model host " + req.path}, headers
        if model is None and query == "upload_model" and self.accept_new_versions:
            model = self.add_model(req.params["prefix"], req.params["name"], req.params["version"])
        if model is None:
            return 404, {"msg": "Model not found", "details": "prefix " + req.params["prefix"]}, {}
        with self._lock:
            out = handler(self, req, model)
        return out if len(out) == 3 else (*out, headers)


@ModelHostPeer.builtin("GET", "get_meta")
def _get_meta(peer: ModelHostPeer, req: Request, model: dict):
    return 200, model["config"]


@ModelHostPeer.builtin("POST", "upload_model")
def _upload(peer: ModelHostPeer, req: Request, model: dict):
    for part in req.parts:
        model["files"][part.name] = part.data if part.data is not None else (part.size, part.sha256)
    return 200, {"msg": "Model files uploaded"}


@pytest.fixture
def model_host():
    """A running model host peer for one test."""
    peer = ModelHostPeer().start()
    try:
        yield peer
    finally:
        peer.stop()
