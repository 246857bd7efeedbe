"""Loopback stand-in for the cluster console's REST service.

A `ConsolePeer` is an HTTP (or HTTPS) server on 127.0.0.1 (ephemeral port)
that answers the routes of its route table and records every request it
receives (method, raw path, query, headers, body, form fields in order).

Routes under "/console/api/" (`API`); "<id>" stands for one path segment:

    POST   auth/                         form email, password   -> {"access", "refresh"[, "username"]}
    POST   auth/refresh/                 form refresh           -> {"access"}
    POST   auth/change/                  form email, old_password, new_password -> text
    POST   auth/reset/                   form email[, temp_code, new_password]  -> text
    GET    central/clusterdefinition/                           -> `cluster_definition`
    GET    workernode/workernodetype/                           -> `worker_types`
    GET    workernode/workernodetemplate/                       -> `worker_templates`
    GET    workernode/worker-counter/                           -> {"new_counter": n} (n counts up)
    GET    workernode/workernode/                               -> `workers` (pod entries)
    POST   workernode/workernode/        form container_image, display_name, worker_node_type,
                                         [auto_shut_down_minutes], [additional_params]  -> the new pod
    DELETE workernode/workernode/<id>/   query stop_reason      -> 204; the reason kept in `stop_reasons`
    GET    conn/connection/                                     -> the connection objects
    POST   conn/connection/              form name, connection_type, connection_configuration,
                                         can_write[, tree_path]                         -> {"uuid"}
    GET    conn/connection/<id>/                                -> one object
    PUT    conn/connection/<id>/         form name, connection_configuration, can_write[, tree_path] -> {}
    DELETE conn/connection/<id>/                                -> 204
    GET    modelhost/model-prefixes/     query [with_write_access, prefix_key, prefix] -> `model_prefixes`
    GET    modelhost/models/             query [prefix_key, prefix, model_name]        -> `models`
    POST   modelhost/models/             form name, prefix_key                  -> {"id"} of the new model
    GET    modelhost/models/<id>/                                               -> one model
    POST   modelhost/model-versions/     form model_meta_id, deployment_key[, version] -> the new draft version
    PATCH  modelhost/model-versions/<id>/publish/                               -> {} (the version is no draft)
    GET    modelhost/model-deployments/                                         -> `model_deployments`
    GET    modelhost/model-auth/         form body model_id, upload             -> {"token"}
    GET    externalservice/externalservices/                                    -> `external_services`
    GET    externalservice/externalservices/auth/  form body ext_svc_key        -> {"token"}
    POST   git/push/                     multipart git_key, push_folder, files (or a plain form
                                         without files)                         -> {}; kept in `git_pushes`

Outside the API prefix:

    GET    /home/accounts/login/         the HTML login page `login_page` ("{csrf}" stands for
                                         `csrf_token`); sets the cookie csrftoken=`csrf_token`
                                         unless `csrf_cookie` is False
    POST   /home/accounts/login/         form username, password, csrfmiddlewaretoken (with the
                                         csrftoken cookie) -> 302 to /home/ with a sessionid cookie,
                                         or 403 (HTML page)
    GET    /home/                        200 with a session cookie, else 302 to the login page
    POST   /services/api/ml/gpt/         form user_query, code_language[, sample_data] -> plain text

Every route but the token, reset and web login routes wants a valid bearer
token (an access token this peer issued and that has not expired): without one
it answers 401 {"msg", "details"}. Unknown routes answer 404.
A handler returns (status, body) or (status, body, headers), headers being a
list of (name, value) pairs (e.g. "Set-Cookie", "Location").

Replies keep to the console's message tables (`peers.messages`): every reply a
handler builds (the built-in ones, those `route` adds, and so the objects the
stores below hold) is checked against the table of its route, a failed one
against "Error", and a key the table does not give, or a shape it does not
(null, a list or text where one object is), fails the request with 500 and
the reason, kept in `refused`; `stop()` then fails with the reasons.
Scripted replies are sent as they stand: a test's own probe of a reply
outside the layout.

Tests steer it with:
- `add_user(email, password, username=None)`, `issue_refresh_token(email)`,
  `make_access_token(email, ttl=None, **claims)`;
- the stores `workers`, `worker_types`, `worker_templates`, `connections`
  (uuid -> object), `cluster_definition`, `reset_codes` (email -> code),
  `stop_reasons` (instance id -> the stop reason of its termination),
  `model_prefixes`, `models`, `model_deployments`, `external_services`,
  `git_pushes`, `login_page`, `csrf_token`, `csrf_cookie`, `sessions`;
- `script(method, path, status=..., body=..., delay=..., content_type=..., headers=...)`:
  canned replies for the next calls of a route, first-in first-out. `body` is
  JSON-encoded unless it is `str` (sent as text/html unless `content_type`
  says otherwise) or `bytes`; `""` or `b""` give an empty body. `delay` holds
  the reply back (released at the latest when the peer stops): a slow route
  for client time-outs; `trickle` (seconds) sends the status line and headers
  of a long reply and then one byte of its body every `trickle` seconds, until
  the peer stops (a console that keeps a client waiting without ever going
  quiet); `arrived` (an event) is set when the call comes, and `until` (an
  event) holds the reply back until it is set (or the peer stops): calls of
  several clients put in a known order;
- `route(method, path)`: a decorator adding a handler to this peer only; a
  handler gets the `Request` and returns `(status, body)`.

`ConsolePeer(tls=True)` serves HTTPS with the host certificate of a fresh
session package of certsmith (`SSLSessionManager.get_final_package`) for the
host name "localhost"; `root_ca_pem` then holds the certificate of the root that
issued it, for a client that should trust this peer.
The pytest fixture `console` starts one HTTP peer per test and stops it after.
"""
from __future__ import annotations

import base64
import collections
import datetime as dt
import http.cookies
import json
import re
import secrets
import os
import ssl
import threading
import tempfile
import urllib.parse
from dataclasses import dataclass, field
from http.server import BaseHTTPRequestHandler
from typing import Callable

import jwt
import pytest

from peers.httppeer import HttpPeer
from peers.messages import CONSOLE_API as API, check_console_reply


@dataclass
class Request:
    """One request as the peer received it. `path` is the path as sent (still
    percent-encoded); `form_pairs` the form fields in the order sent; `parts`
    the parts of a multipart body; `cookies` the cookies sent back."""
    method: str
    path: str
    query: dict
    headers: dict
    body: bytes
    form: dict = field(default_factory=dict)
    form_pairs: list = field(default_factory=list)
    params: dict = field(default_factory=dict)   # "<id>" segments of the matched route
    parts: list = field(default_factory=list)    # multipart body: `BodyPart`s in the order sent
    target: str = ""                             # the request target as sent (path and query)

    @property
    def cookies(self) -> dict:
        jar = http.cookies.SimpleCookie(self.headers.get("Cookie", ""))
        return {name: morsel.value for name, morsel in jar.items()}

    def json(self):
        return json.loads(self.body or b"null")

    @property
    def bearer(self) -> str | None:
        auth = self.headers.get("Authorization", "")
        return auth[len("Bearer "):] if auth.startswith("Bearer ") else None


@dataclass
class BodyPart:
    """One part of a multipart body: its name, file name (None for a plain
    field), its own headers and its raw content."""
    name: str
    filename: str | None
    headers: dict
    content: bytes


def parse_multipart(content_type: str, body: bytes) -> list[BodyPart]:
    """The parts of a multipart/form-data body, in order, contents untouched."""
    boundary = re.search(r'boundary="?([^";]+)"?', content_type).group(1).encode()
    parts = []
    for chunk in body.split(b"--" + boundary)[1:-1]:
        head, _, content = chunk[2:].partition(b"\r\n\r\n")
        headers = dict(line.split(": ", 1) for line in head.decode().split("\r\n") if line)
        disposition = headers.get("Content-Disposition", "")
        name = re.search(r'\bname="([^"]*)"', disposition)
        filename = re.search(r'\bfilename="([^"]*)"', disposition)
        parts.append(BodyPart(name.group(1) if name else None, filename.group(1) if filename else None, headers,
                          content[:-2]))
    return parts


@dataclass
class Scripted:
    status: int
    body: object
    delay: float = 0.0
    content_type: str | None = None
    headers: list = field(default_factory=list)
    trickle: float = 0.0
    arrived: threading.Event | None = None
    until: threading.Event | None = None


Handler = Callable[["ConsolePeer", Request], tuple]


class ConsolePeer(HttpPeer):
    """The console service on loopback, with a route table and a request log."""

    ROUTES: dict[tuple[str, str], Handler] = {}
    # routes answered without a bearer token
    OPEN = {API + "auth/", API + "auth/refresh/", API + "auth/reset/", "/home/accounts/login/", "/home/"}

    def __init__(self, token_ttl: int = 3600, tls: bool = False):
        super().__init__()
        self.token_ttl = token_ttl
        self.tls = tls
        self.root_ca_pem: str | None = None   # the issuer of the HTTPS certificate (tls=True)
        self.requests: list[Request] = []
        self.users: dict[str, dict] = {}
        self.refresh_tokens: dict[str, str] = {}   # refresh token -> e-mail
        self.reset_codes: dict[str, str] = {}      # e-mail -> temporary code
        self.workers: list[dict] = []
        self.stop_reasons: dict[str, str] = {}
        self.refused: list[str] = []               # replies refused for keys their table does not give
        self.worker_types: list[dict] = []
        self.worker_templates: list[dict] = []
        self.connections: dict[str, dict] = {}
        self.cluster_definition: dict = {"NAME": "blue-cluster", "REGION_NAME": "eu-central-1"}
        self.next_counter = 1
        self.model_prefixes: list[dict] = []
        self.models: list[dict] = []
        self.model_deployments: list[dict] = []
        self.external_services: list[dict] = []
        self.git_pushes: list[dict] = []
        self.login_page = ('<html><body><form method="post">'
                           '<input type="hidden" name="csrfmiddlewaretoken" value="{csrf}">'
                           '<input type="text" name="username"><input type="password" name="password">'
                           '</form></body></html>')
        self.csrf_token = "csrf-" + secrets.token_hex(8)
        self.csrf_cookie = True
        self.sessions: dict[str, str] = {}          # session id -> e-mail
        self._next_id = 100
        self._key = secrets.token_hex(16)

    # --- life cycle -------------------------------------------------------
    def _ssl_context(self) -> ssl.SSLContext:
        from tarvenacore.certsmith import SSLSessionManager
        srv_crt, srv_key, _, srv_root_pem, _ = SSLSessionManager().get_final_package("localhost")
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        with tempfile.TemporaryDirectory(prefix="console-peer-tls-") as folder:
            chain = os.path.join(folder, "srv.pem")
            with open(chain, "w") as f:
                f.write(srv_key + srv_crt)
            ctx.load_cert_chain(chain)  # read now; the file goes with the folder
        # the root bundle is its key, then its certificate: keep only the certificate
        begin = srv_root_pem.index("-----BEGIN CERTIFICATE-----")
        self.root_ca_pem = srv_root_pem[begin:]
        return ctx

    # --- steering ---------------------------------------------------------
    def script(self, method: str, path: str, status: int = 200, body: object = None, delay: float = 0.0,
               content_type: str | None = None, headers: list | None = None, trickle: float = 0.0,
               arrived: threading.Event | None = None, until: threading.Event | None = None):
        self._scripts[(method.upper(), path)].append(Scripted(status, body, delay, content_type, headers or [],
                                                              trickle, arrived, until))

    def new_id(self) -> int:
        self._next_id += 1
        return self._next_id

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

    def token_email(self, token: str | None) -> str | None:
        """The e-mail of a valid access token of this peer, else None."""
        if not token:
            return None
        try:
            return jwt.decode(token, self._key, algorithms=["HS256"])["sub"]
        except jwt.PyJWTError:
            return None

    def stop(self):
        super().stop()
        refused, self.refused = self.refused, []
        assert not refused, f"the console peer refused replies outside its message tables: {refused}"

    def calls(self, path: str, method: str = "POST") -> list[Request]:
        with self._lock:
            return [r for r in self.requests if r.path == path and r.method == method.upper()]

    # --- serving ----------------------------------------------------------
    def _match(self, method: str, path: str):
        """The handler of a request, its "<id>" segments and the route it matched."""
        handler = self.routes.get((method, path))
        if handler is not None:
            return handler, {}, path
        for (m, pattern), fn in self.routes.items():
            if m != method or "<id>" not in pattern:
                continue
            rx = "^" + re.escape(pattern).replace(re.escape("<id>"), "(?P<id>[^/]*)") + "$"
            found = re.match(rx, path)
            if found:
                return fn, {"id": urllib.parse.unquote(found.group("id"))}, pattern
        return None, {}, None

    def _serve(self, h: BaseHTTPRequestHandler):
        url = urllib.parse.urlsplit(h.path)
        length = int(h.headers.get("Content-Length") or 0)
        body = h.rfile.read(length) if length else b""
        form, pairs, parts = {}, [], []
        content_type = h.headers.get("Content-Type", "")
        if content_type.startswith("application/x-www-form-urlencoded"):
            pairs = urllib.parse.parse_qsl(body.decode(), keep_blank_values=True)
            form = {k: v[0] if len(v) == 1 else v
                    for k, v in urllib.parse.parse_qs(body.decode(), keep_blank_values=True).items()}
        elif content_type.startswith("multipart/form-data"):
            parts = parse_multipart(content_type, body)
        req = Request(h.command, url.path, urllib.parse.parse_qs(url.query, keep_blank_values=True),
                      dict(h.headers.items()), body, form, pairs, parts=parts, target=h.path)
        with self._lock:
            self.requests.append(req)
            queue = self._scripts.get((req.method, req.path))
            canned = queue.popleft() if queue else None
        ctype, headers = None, []
        if canned is not None and canned.trickle:
            self._trickle(h, canned)
            return
        if canned is not None:
            if canned.arrived is not None:
                canned.arrived.set()
            if canned.until is not None:
                while not canned.until.is_set() and not self._release.wait(0.05):
                    pass
            if canned.delay:
                self._release.wait(canned.delay)
            status, reply, ctype, headers = canned.status, canned.body, canned.content_type, canned.headers
        else:
            handler, req.params, route = self._match(req.method, req.path)
            if handler is None:
                status, reply = 404, {"msg": "Not found.", "details": req.path}
            elif req.path not in self.OPEN and self.token_email(req.bearer) is None:
                status, reply = 401, {"msg": "Authentication credentials were not provided.", "details": ""}
            else:
                with self._lock:
                    status, reply, *extra = handler(self, req)
                headers = extra[0] if extra else []
            try:
                check_console_reply(req.method, route, status, reply)
            except AssertionError as exc:
                self.refused.append(str(exc))
                status, reply, headers = 500, {"msg": "peer refused its own reply", "details": str(exc)}, []
        if isinstance(reply, bytes):
            data, ctype = reply, ctype or "application/octet-stream"
        elif isinstance(reply, str):
            data, ctype = reply.encode(), ctype or "text/html; charset=utf-8"
        else:
            data, ctype = json.dumps(reply).encode(), ctype or "application/json"
        try:
            h.send_response(status)
            if not any(name.lower() == "content-type" for name, _ in headers):
                h.send_header("Content-Type", ctype)
            h.send_header("Content-Length", str(len(data)))
            for name, value in headers:
                h.send_header(name, value)
            h.end_headers()
            h.wfile.write(data)
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError):
            pass  # the client gave up (time-out) or refused the certificate


    def _trickle(self, h: BaseHTTPRequestHandler, canned: Scripted):
        try:
            h.wfile.write(f"HTTP/1.1 {canned.status} Wait\r\nContent-Type: application/json\r\n"
                          f"Content-Length: {1 << 20}\r\n\r\n".encode())
            h.wfile.flush()
            while not self._release.wait(canned.trickle):
                h.wfile.write(b" ")
                h.wfile.flush()
        except (BrokenPipeError, ConnectionResetError, ssl.SSLError, OSError):
            pass  # the client gave up
        h.close_connection = True


# --- login and passwords -------------------------------------------------------

@ConsolePeer.builtin("POST", API + "auth/")
def _login(peer: ConsolePeer, req: Request):
    email, password = req.form.get("email"), req.form.get("password")
    user = peer.users.get(email)
    if user is None or user["password"] != password:
        return 401, {"msg": "No active account found with the given credentials", "details": "auth"}
    reply = {"access": peer.make_access_token(email), "refresh": peer.issue_refresh_token(email)}
    if user["username"] is not None:
        reply["username"] = user["username"]
    return 200, reply


@ConsolePeer.builtin("POST", API + "auth/refresh/")
def _refresh(peer: ConsolePeer, req: Request):
    email = peer.refresh_tokens.get(req.form.get("refresh"))
    if email is None:
        return 401, {"msg": "Token is invalid or expired", "details": "token_not_valid"}
    return 200, {"access": peer.make_access_token(email)}


@ConsolePeer.builtin("POST", API + "auth/change/")
def _change_password(peer: ConsolePeer, req: Request):
    user = peer.users.get(req.form.get("email"))
    if user is None or user["password"] != req.form.get("old_password"):
        return 400, {"msg": "Old password is not correct", "details": "auth.change"}
    user["password"] = req.form.get("new_password")
    return 200, "Password changed"


@ConsolePeer.builtin("POST", API + "auth/reset/")
def _reset_password(peer: ConsolePeer, req: Request):
    email = req.form.get("email")
    if email not in peer.users:
        return 404, {"msg": "Unknown e-mail address", "details": ""}
    if "temp_code" not in req.form:
        peer.reset_codes[email] = secrets.token_hex(3)
        return 200, "Reset code sent"
    if peer.reset_codes.get(email) != req.form["temp_code"]:
        return 400, {"msg": "Code is not valid", "details": ""}
    peer.users[email]["password"] = req.form.get("new_password")
    del peer.reset_codes[email]
    return 200, "Password reset"


# --- cluster and catalogues ------------------------------------------------------

@ConsolePeer.builtin("GET", API + "central/clusterdefinition/")
def _cluster_definition(peer: ConsolePeer, req: Request):
    return 200, peer.cluster_definition


@ConsolePeer.builtin("GET", API + "workernode/workernodetype/")
def _worker_types(peer: ConsolePeer, req: Request):
    return 200, peer.worker_types


@ConsolePeer.builtin("GET", API + "workernode/workernodetemplate/")
def _worker_templates(peer: ConsolePeer, req: Request):
    return 200, peer.worker_templates


# --- workers ------------------------------------------------------------------

@ConsolePeer.builtin("GET", API + "workernode/worker-counter/")
def _worker_counter(peer: ConsolePeer, req: Request):
    number, peer.next_counter = peer.next_counter, peer.next_counter + 1
    return 200, {"new_counter": number}


@ConsolePeer.builtin("GET", API + "workernode/workernode/")
def _list_workers(peer: ConsolePeer, req: Request):
    return 200, peer.workers


@ConsolePeer.builtin("POST", API + "workernode/workernode/")
def _launch_worker(peer: ConsolePeer, req: Request):
    size = next((t for t in peer.worker_types if t.get("name") == req.form.get("worker_node_type")), None)
    if size is None:
        return 400, {"msg": "CapacityError: no worker size " + str(req.form.get("worker_node_type")),
                     "details": "worker_node_type"}
    pod = {"instance_id": "wn-" + secrets.token_hex(4), "name": "pod-" + secrets.token_hex(3),
           "display_name": req.form.get("display_name"), "wn_type": size, "state": "PENDING",
           "container_image": req.form.get("container_image")}
    if "additional_params" in req.form:
        pod["additional_params_dict"] = json.loads(base64.b64decode(req.form["additional_params"]))
    peer.workers.append(pod)
    return 201, pod


@ConsolePeer.builtin("DELETE", API + "workernode/workernode/<id>/")
def _terminate_worker(peer: ConsolePeer, req: Request):
    pod = next((p for p in peer.workers if p["instance_id"] == req.params["id"]), None)
    if pod is None:
        return 404, {"msg": "Worker not found", "details": req.params["id"]}
    pod["state"] = "TERMINATING"
    peer.stop_reasons[pod["instance_id"]] = req.query.get("stop_reason", [""])[0]
    return 204, b""


# --- data connections -------------------------------------------------------------

def _connection_from_form(req: Request, obj: dict) -> dict:
    obj["name"] = req.form["name"]
    obj["conn_conf"] = json.loads(req.form["connection_configuration"])
    obj["can_write"] = req.form.get("can_write") == "True"
    if "tree_path" in req.form:
        obj["tree_path"] = req.form["tree_path"]
    return obj


@ConsolePeer.builtin("GET", API + "conn/connection/")
def _list_connections(peer: ConsolePeer, req: Request):
    return 200, list(peer.connections.values())


@ConsolePeer.builtin("POST", API + "conn/connection/")
def _create_connection(peer: ConsolePeer, req: Request):
    uuid = secrets.token_hex(8)
    obj = {"uuid": uuid, "connection_type": req.form["connection_type"],
           "owner_email": peer.token_email(req.bearer)}
    peer.connections[uuid] = _connection_from_form(req, obj)
    return 201, {"uuid": uuid}


@ConsolePeer.builtin("GET", API + "conn/connection/<id>/")
def _get_connection(peer: ConsolePeer, req: Request):
    obj = peer.connections.get(req.params["id"])
    return (200, obj) if obj is not None else (404, {"msg": "Connection not found", "details": ""})


@ConsolePeer.builtin("PUT", API + "conn/connection/<id>/")
def _update_connection(peer: ConsolePeer, req: Request):
    obj = peer.connections.get(req.params["id"])
    if obj is None:
        return 404, {"msg": "Connection not found", "details": ""}
    _connection_from_form(req, obj)
    return 200, {}


@ConsolePeer.builtin("DELETE", API + "conn/connection/<id>/")
def _delete_connection(peer: ConsolePeer, req: Request):
    if peer.connections.pop(req.params["id"], None) is None:
        return 404, {"msg": "Connection not found", "details": ""}
    return 204, b""


# --- model registry -------------------------------------------------------------

def _query(req: Request, name: str):
    return req.query.get(name, [None])[0]


@ConsolePeer.builtin("GET", API + "modelhost/model-prefixes/")
def _model_prefixes(peer: ConsolePeer, req: Request):
    return 200, [p for p in peer.model_prefixes
                 if _query(req, "prefix_key") in (None, p["key"]) and _query(req, "prefix") in (None, p["prefix"])]


@ConsolePeer.builtin("GET", API + "modelhost/models/")
def _models(peer: ConsolePeer, req: Request):
    return 200, [m for m in peer.models
                 if _query(req, "prefix_key") in (None, m["model_prefix"]["key"])
                 and _query(req, "prefix") in (None, m["model_prefix"]["prefix"])
                 and _query(req, "model_name") in (None, m["name"])]


@ConsolePeer.builtin("POST", API + "modelhost/models/")
def _create_model(peer: ConsolePeer, req: Request):
    prefix = next((p for p in peer.model_prefixes if p["key"] == req.form.get("prefix_key")), None)
    if prefix is None:
        return 404, {"msg": "Model prefix not found", "details": str(req.form.get("prefix_key"))}
    model = {"id": peer.new_id(), "name": req.form["name"], "model_prefix": prefix, "model_versions": []}
    peer.models.append(model)
    return 201, {"id": model["id"]}


@ConsolePeer.builtin("GET", API + "modelhost/models/<id>/")
def _get_model(peer: ConsolePeer, req: Request):
    model = next((m for m in peer.models if str(m["id"]) == req.params["id"]), None)
    return (200, model) if model is not None else (404, {"msg": "Model not found", "details": req.params["id"]})


@ConsolePeer.builtin("POST", API + "modelhost/model-versions/")
def _create_version(peer: ConsolePeer, req: Request):
    model = next((m for m in peer.models if str(m["id"]) == req.form.get("model_meta_id")), None)
    deployment = next((d for d in peer.model_deployments if d["key"] == req.form.get("deployment_key")), None)
    if model is None or deployment is None:
        return 400, {"msg": "Unknown model or deployment", "details": ""}
    version = {"id": peer.new_id(), "version": req.form.get("version", str(len(model["model_versions"]) + 1)),
               "model_deployment": deployment, "stage": "staging", "draft": True}
    model["model_versions"].append(version)
    return 201, version


@ConsolePeer.builtin("PATCH", API + "modelhost/model-versions/<id>/publish/")
def _publish_version(peer: ConsolePeer, req: Request):
    for model in peer.models:
        for version in model["model_versions"]:
            if str(version["id"]) == req.params["id"]:
                version["draft"] = False
                return 200, {}
    return 404, {"msg": "Model version not found", "details": req.params["id"]}


@ConsolePeer.builtin("GET", API + "modelhost/model-deployments/")
def _model_deployments(peer: ConsolePeer, req: Request):
    return 200, peer.model_deployments


@ConsolePeer.builtin("GET", API + "modelhost/model-auth/")
def _model_token(peer: ConsolePeer, req: Request):
    if not any(str(m["id"]) == req.form.get("model_id") for m in peer.models):
        return 404, {"msg": "Model not found", "details": str(req.form.get("model_id"))}
    kind = "upload" if req.form.get("upload") == "True" else "read"
    return 200, {"token": f"mt-{kind}-{req.form['model_id']}"}


# --- external services and git ----------------------------------------------------

@ConsolePeer.builtin("GET", API + "externalservice/externalservices/")
def _external_services(peer: ConsolePeer, req: Request):
    return 200, peer.external_services


@ConsolePeer.builtin("GET", API + "externalservice/externalservices/auth/")
def _service_token(peer: ConsolePeer, req: Request):
    key = req.form.get("ext_svc_key")
    if not any(s.get("key") == key for s in peer.external_services):
        return 404, {"msg": "Service not found", "details": str(key)}
    return 200, {"token": "st-" + key}


@ConsolePeer.builtin("POST", API + "git/push/")
def _git_push(peer: ConsolePeer, req: Request):
    if req.parts:
        fields = {p.name: p.content.decode() for p in req.parts if p.filename is None}
        files = [(p.name, p.filename, p.content) for p in req.parts if p.filename is not None]
    else:
        fields, files = req.form, []
    peer.git_pushes.append({"git_key": fields.get("git_key"), "push_folder": fields.get("push_folder"),
                            "files": files})
    return 200, {}


# --- web login and code assistant ----------------------------------------------------

@ConsolePeer.builtin("GET", "/home/accounts/login/")
def _login_page(peer: ConsolePeer, req: Request):
    headers = [("Set-Cookie", f"csrftoken={peer.csrf_token}; Path=/")] if peer.csrf_cookie else []
    return 200, peer.login_page.replace("{csrf}", peer.csrf_token), headers


@ConsolePeer.builtin("POST", "/home/accounts/login/")
def _web_login(peer: ConsolePeer, req: Request):
    if req.form.get("csrfmiddlewaretoken") != peer.csrf_token or req.cookies.get("csrftoken") != peer.csrf_token:
        return 403, "<html><body>CSRF verification failed. Request aborted.</body></html>"
    user = peer.users.get(req.form.get("username"))
    if user is None or user["password"] != req.form.get("password"):
        return 403, "<html><body>Please enter a correct e-mail and password.</body></html>"
    session = "s-" + secrets.token_hex(8)
    peer.sessions[session] = req.form["username"]
    return 302, "", [("Location", "/home/"), ("Set-Cookie", f"sessionid={session}; Path=/; HttpOnly")]


@ConsolePeer.builtin("GET", "/home/")
def _home(peer: ConsolePeer, req: Request):
    if req.cookies.get("sessionid") not in peer.sessions:
        return 302, "", [("Location", "/home/accounts/login/")]
    return 200, "<html><body>Console</body></html>", [("Set-Cookie", "messages=welcome; Path=/")]


@ConsolePeer.builtin("POST", "/services/api/ml/gpt/")
def _code_assistant(peer: ConsolePeer, req: Request):
    code = f"# {req.form.get('code_language')}: {req.form.get('user_query')}\n"
    if "sample_data" in req.form:
        code += f"# sample: {req.form['sample_data']}\n"
    return 200, code.encode(), [("Content-Type", "text/plain; charset=utf-8")]


@pytest.fixture
def console():
    """A running console peer for one test."""
    peer = ConsolePeer().start()
    try:
        yield peer
    finally:
        peer.stop()


# --- external services of the connection, workflow and experiment tests -----------------

def add_external_service(peer: ConsolePeer, kind: str, key: str, name: str | None = None,
                         url: str | None = "auto", **fields) -> dict:
    """Registers one external service on `peer` ("AIRFLOW", "MLFLOW" or "GRAFANA"; the entry
    the console lists) and returns its entry. `url="auto"` gives https://<key>.example; None
    leaves the url out; `fields` adds entries such as git_key."""
    entry = {"service_type": kind, "key": key, "name": name if name is not None else key, **fields}
    if url == "auto":
        url = f"https://{key}.example"
    if url is not None:
        entry["url"] = url
    peer.external_services.append(entry)
    return entry


def issue_service_tokens(peer: ConsolePeer) -> dict[str, list[str]]:
    """From now on `peer` answers each service-token request for a listed service with a
    fresh random token; returns the record of tokens handed out (service key -> tokens)."""
    issued: dict[str, list[str]] = collections.defaultdict(list)

    @peer.route("GET", API + "externalservice/externalservices/auth/")
    def _fresh_service_token(peer: ConsolePeer, req: Request):
        key = req.form.get("ext_svc_key")
        if not any(s.get("key") == key for s in peer.external_services):
            return 404, {"msg": "Service not found", "details": str(key)}
        token = "svc-" + secrets.token_urlsafe(24)
        issued[key].append(token)
        return 200, {"token": token}

    return issued
