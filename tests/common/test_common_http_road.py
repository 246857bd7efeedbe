"""Every exchange with an outside peer (HTTP, the worker's websocket handshake,
the experiment service's calls MLflow's client makes) takes one road: a table
of hostile peers (header lines trickled for ever, a status line or header block
without end, a gzip bomb, a huge refusal, a refusal echoing the caller's secret
in another encoding or escaping, reply headers echoing it, a head no client can
read quoting it) run against every
outside call site through the shared loopback peers, a list of every exchange
of the package that fails when one is not in the table, and a check that no
module reaches an outside peer by itself."""
from __future__ import annotations

import base64
import functools
import html
import json
import logging
import logging.handlers
import re
import socket
import urllib.parse
import threading
import tracemalloc
import traceback
from dataclasses import dataclass
from pathlib import Path

import pytest

from peers.console import API, console  # noqa: F401  (fixture)
from peers.httppeer import (ECHO_FORMS, MALFORMED_FORMS, Hostile, dripping, echo, flooding, gzip_bomb, header_echo,
                            huge, malformed_echo, trickling)
from peers.model_host import model_host  # noqa: F401  (fixture)
from coredef_values import set_constant

ROOT = Path(__file__).resolve().parents[2]
EMAIL = "ann@corp.example"
# quotes of both kinds (a repr escapes one) and markup characters; a letter outside ASCII where an
# echo in Latin-1 is the point
SECRET = "Pa'ss\"w<o>r&d-7f3c"
LATIN_SECRET = "Pa'ss\"w<o>r&d-\u00e4-7f3c"
BOUND = 1 << 20       # the settings' bound of replies that carry JSON or a page, for these tests
INFLATED = 64 << 20   # what the bomb inflates to
HANG = 120            # a call still running after this long hangs (the trickle never ends)
MODEL_PATH = "/p1/churn/3/"
LIST_PATH = "/k8s-templates/list.txt"
VERSIONS_PATH = "/registry/versions"
WORKER_PATH = "/wn/i-1/w0/"          # the worker process's address behind the console's front door
EXPERIMENTS_ROOT = "/mlflow"          # the experiment service the console names
EXPERIMENT_BY_NAME = EXPERIMENTS_ROOT + "/api/2.0/mlflow/experiments/get-by-name"


@dataclass
class Peers:
    console: object
    model_host: object
    monkeypatch: object
    folder: Path
    secret: str = SECRET
    console_client: object = None   # the experiment service's console client, made on the site's first call


def _k8s_client(p: Peers):
    from tarvenacore.api_k8s import K8sConfig
    from tarvenacore.helmline import K8sConsoleClient
    from tarvenacore.skyatlas import K8sRegion
    p.console.add_user(EMAIL, "unused")
    conf = K8sConfig(host_url=p.console.host_url, email=EMAIL, refresh_token=p.console.issue_refresh_token(EMAIL))
    conf.set_password(p.secret)
    return K8sConsoleClient(K8sRegion(conf, name="blue"))


def sign_in(p: Peers):
    from tarvenacore.passdesk import K8sTokenManager
    return K8sTokenManager(host_url=p.console.host_url, email=EMAIL, password=p.secret).login_with_credentials()


def console_call(p: Peers):
    from tarvenacore.api_base import PostgresqlConnConf
    conf = PostgresqlConnConf(host="db.example", user_name="u", password=p.secret, database="d")
    return _k8s_client(p).create_connection("db", conf, "")


def web_session(p: Peers):
    return _k8s_client(p).get_console_browser_session_cookies()


def model_metadata(p: Peers):
    from tarvenacore.servingline import ModelHostClient
    return ModelHostClient().get_model_config(p.model_host.host_url, p.secret,
                                              model_api_url=p.model_host.host_url + MODEL_PATH)


def model_upload(p: Peers):
    from tarvenacore.servingline import ModelHostClient
    (p.folder / "model.pkl").write_bytes(b"weights")
    return ModelHostClient().upload_model_files(p.model_host.host_url, "dk-1", p.secret, "p1", 42, "churn", "3",
                                                str(p.folder))


def prediction(p: Peers):
    import pandas as pd
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC
    set_constant(p.monkeypatch, "PREDICT_API_REQUEST_TIMEOUT_SEC", 2)  # three tries, each within it
    step = Step()
    step.step_type = StepType.PREDICT_API
    step.step_params = {StepParam.PREDICT_API_URL: p.model_host.host_url + MODEL_PATH,
                        StepParam.PREDICT_API_TOKEN: p.secret}
    return TableCraftC().run_step(pd.DataFrame({"x": [1]}), step)


def _container_helper(p: Peers):
    from tarvenacore import podsmith
    helper = podsmith.ContainerHelper
    p.monkeypatch.setattr(helper, "TEMPLATE_LIST_URL", p.console.host_url + LIST_PATH)
    p.monkeypatch.setattr(helper, "REGISTRY_VERSIONS_URL", p.console.host_url + VERSIONS_PATH)
    p.monkeypatch.setattr(helper, "GHUB_READ_TOKEN", p.secret)
    return helper()


def registry_read(p: Peers):
    return _container_helper(p).get_all_images_tags_ghub()


def catalogue_read(p: Peers):
    p.monkeypatch.setenv("HOME", str(p.folder))  # the catalogue's cache lives in the settings folder
    return _container_helper(p).get_all_images_tags()


def local_probe(p: Peers):
    from tarvenacore.burrowkit import TCPTunnel
    return TCPTunnel.test_http_connection_on_port(p.console.port)


def remote_probe(p: Peers):
    from tarvenacore.burrowkit import TCPTunnel
    return TCPTunnel.test_remote_http_connection(p.console.host_url + "/wn/i-1/mlflow/",
                                                 {"Authorization": "Bearer " + p.secret})


class _Tokens:
    """The token manager of a cluster node, reduced to its answer."""

    def __init__(self, token):
        self.token = token

    def get_access_token(self, token_validity_sec=None):
        return self.token


def worker_handshake(p: Peers):
    from tarvenacore.skyatlas import K8sCloudNode
    from tarvenacore.socketline import WebSocketClient
    node = K8sCloudNode(None, "i-1", None, "pod-uuid", "pod", f"127.0.0.1:{p.console.port}", _Tokens(p.secret),
                        port=50000)
    client = WebSocketClient(node, 0, 2)  # each read may wait 2 s: a trickle's lines come sooner
    client.connect()
    return client.webs.getstatus(), client.webs.getheaders()


def _experiment_service_listed(p: Peers):
    """The console lists the experiment service (key "exp-key") and hands out its token."""
    from peers.console import add_external_service
    add_external_service(p.console, "MLFLOW", "exp-key", "Tracking", p.console.host_url + EXPERIMENTS_ROOT)
    p.console.route("GET", API + "externalservice/externalservices/auth/")(lambda peer, req: (200, {"token": p.secret}))


def experiment_service(p: Peers):
    import mlflow
    from tarvenacore.trialkit import MLFlowTrackingServerMgr
    for name in ("MLFLOW_TRACKING_TOKEN", "MLFLOW_EXPERIMENT_ID", "LOGNAME"):
        p.monkeypatch.setenv(name, "put back after the test")
    p.monkeypatch.setenv("MLFLOW_HTTP_REQUEST_TIMEOUT", "2")  # MLflow's request time-out: the calls' deadline
    _experiment_service_listed(p)
    # one console client for every call of a test: a new one brings new tokens, and the log filter's pattern of
    # the secrets in use is made anew for them (most of a second, several under the memory tracing of a
    # measured call: the console's reply would then miss its deadline before the experiment service is reached)
    if p.console_client is None:
        p.console_client = _k8s_client(p)
    try:
        _, _, on_service = result = MLFlowTrackingServerMgr(p.console_client).configure(
            service_key="exp-key", experiment_name="churn")
    finally:
        mlflow.set_tracking_uri(None)
    # tracking on the local store instead: the manager's word that the service was not used (as the Parts have
    # it, a service that cannot be reached is no error); the facade logs it as an error
    return result if on_service else None


ECHOES = ["echo " + form for form in ECHO_FORMS]
BODIES = ["trickle", "drip", "bomb"]
HEADS = ["status flood", "header flood"]
# a refusal, a success and a refusal whose header bytes are the UTF-8 of the secret
HEADER_ECHOES = ["header echo", "header echo ok", "header echo utf-8"]
# heads the client cannot read, quoting the secret's UTF-8 bytes (in its errors, and in what it logs)
MALFORMED = ["malformed " + form for form in MALFORMED_FORMS]
ALL = [*BODIES, *HEADS, "huge refusal", *ECHOES, *HEADER_ECHOES, *MALFORMED]
# call site -> (the peer and route it reaches, what a successful reply's body holds, the hostile kinds it meets)
SITES = {
    "sign-in": (sign_in, "console", "POST", API + "auth/", b'{"access": "a", "refresh": "r"}', ALL),
    "console": (console_call, "console", "POST", API + "conn/connection/", b'{"uuid": "u-1"}', ALL),
    "web session page": (web_session, "console", "GET", "/home/accounts/login/", b"<html>",
                         [*BODIES, *HEADS, *HEADER_ECHOES]),
    "web session login": (web_session, "console", "POST", "/home/accounts/login/", b"<html>", ALL),
    "model metadata": (model_metadata, "model_host", "GET", MODEL_PATH, b'{"model_name": "churn"}', ALL),
    "model upload": (model_upload, "model_host", "POST", MODEL_PATH, b'{"msg": "ok"}', ALL),
    # read raw, decompressed by the step itself within its own bound
    "prediction": (prediction, "model_host", "POST", MODEL_PATH, b"label\np\n",
                   ["trickle", "drip", *HEADS, "huge refusal", *ECHOES, *HEADER_ECHOES, *MALFORMED]),
    "registry read": (registry_read, "console", "GET", VERSIONS_PATH, b"[]",
                      [*BODIES, *HEADS, "huge refusal", *HEADER_ECHOES]),
    "catalogue read": (catalogue_read, "console", "GET", LIST_PATH, b"# images\n", [*BODIES, *HEADS, "huge refusal"]),
    # no body: a HEAD; the status alone
    "local probe": (local_probe, "console", "HEAD", "/", b"", ["trickle", *HEADS]),
    "remote probe": (remote_probe, "console", "GET", "/wn/i-1/mlflow/", b"<html>", ["trickle", "bomb", *HEADS]),
    # the websocket road: a 101 reply (headers and all) or a refusal
    "worker handshake": (worker_handshake, "console", "GET", WORKER_PATH, b"",
                         ["trickle", *HEADS, "huge refusal", *ECHOES, "header echo", *MALFORMED]),
    # MLflow's client makes these calls itself: the road bounds their time and their replies and scrubs their
    # errors
    "experiment service": (experiment_service, "console", "GET", EXPERIMENT_BY_NAME,
                           b'{"experiment": {"experiment_id": "7", "name": "churn"}}',
                           ["trickle", "drip", "bomb", *ECHOES, "header echo", *MALFORMED]),
}


@functools.lru_cache(maxsize=None)
def _bomb(prefix: bytes, content_type: str):
    return gzip_bomb(prefix, INFLATED, content_type=content_type)


def hostile_reply(kind: str, prefix: bytes, secret: str):
    if kind == "trickle":
        return trickling(1.0)
    content_type = "application/json" if prefix[:1] in b"{[" else "text/html"
    if kind == "drip":
        return dripping(prefix, 1.0, content_type)
    if kind == "bomb":
        return _bomb(prefix, content_type)
    if kind == "huge refusal":
        return huge(8 << 20)
    if kind.endswith("flood"):
        return flooding("status" if kind.startswith("status") else "headers")
    if kind == "header echo ok":
        return header_echo(secret, 200, prefix)
    if kind.startswith("header echo"):
        return header_echo(secret, utf8=kind.endswith("utf-8"))
    if kind.startswith("malformed "):
        return malformed_echo(secret, kind[len("malformed "):])
    return echo(secret, kind[len("echo "):])


@dataclass
class Outcome:
    done: bool
    failed: bool
    texts: list
    peak: int


def _judge(value) -> tuple[bool, list]:
    """(whether the call reported a failure, the texts it handed back)."""
    parts = value if isinstance(value, tuple) else (value,)
    failed = value is None or value is False or (isinstance(value, list) and not value)
    texts = []
    for part in parts:
        fields = getattr(part, "__dict__", None)
        texts.append(repr(fields if fields is not None else part))
        if getattr(part, "status", None) == "error":
            failed = True
    return failed, texts


def run_site(call, peers: Peers, logs, measure: bool = False) -> Outcome:
    """The call run on a thread of its own; with `measure` its peak memory is traced (tracing slows every
    allocation several times over, which a busy machine would turn into missed deadlines)."""
    got = {"peak": 0}

    def target():
        if measure:
            tracemalloc.start()
        try:
            got["value"] = call(peers)
        except Exception as exc:  # noqa: BLE001 - a raised error is one of the outcomes
            got["error"] = exc
        finally:
            if measure:
                got["peak"] = tracemalloc.get_traced_memory()[1]
                tracemalloc.stop()

    worker = threading.Thread(target=target, daemon=True)
    worker.start()
    worker.join(HANG)
    if worker.is_alive():
        return Outcome(False, False, [], 0)
    if "error" in got:
        failed, texts = True, ["".join(traceback.format_exception(got["error"]))]
    else:
        failed, texts = _judge(got["value"])
    texts += [capture.text for capture in logs]
    return Outcome(True, failed, texts, got["peak"])


def _shown(secret: str) -> list[str]:
    """The forms in which a reader would recognise the secret."""
    misread = secret.encode().decode("latin-1")  # its UTF-8 bytes read as Latin-1 (header values are)
    return [secret, json.dumps(secret, ensure_ascii=False)[1:-1], html.escape(secret),
            html.escape(secret, quote=False), repr(secret)[1:-1],
            misread, repr(misread)[1:-1], repr(secret.encode())[2:-1]]


def _readings(text: str) -> list[str]:
    """`text` and what a reader decodes it to: percent-decoded twice, and each base64 run of it with its line
    breaks (as they stand or escaped) left out."""
    readings = [text, urllib.parse.unquote(urllib.parse.unquote(text))]
    joined = re.sub(r"\r?\n|\\r|\\n", "", text)
    for run in re.findall(r"[A-Za-z0-9+/]{16,}", joined):
        run = run[:len(run) - (len(run) % 4 == 1)]
        readings.append(base64.b64decode(run + "=" * (-len(run) % 4)).decode("utf-8", "replace"))
    return readings


@pytest.fixture
def peers(console, model_host, monkeypatch, tmp_path, capture_logs):  # noqa: F811 - fixtures
    from tarvenacore.basesettings import basesettings_glbl
    from tarvenacore.journaldesk import Log
    settings = type(basesettings_glbl)
    monkeypatch.setattr(settings, "get_requests_proxy_settings", lambda self: (None, True))
    monkeypatch.setattr(settings, "limits__max_reply_bytes", property(lambda self: BOUND))
    from tarvenacore.burrowkit import TCPTunnel  # noqa: F401  (loaded before the memory is measured)
    import requests.compat
    if requests.compat.chardet is not None:  # the encoding guesser loads its tables on first use
        requests.compat.chardet.detect("loaded before the memory is measured: \u00e4".encode())
    from tarvenacore.journaldesk import _scrub_record
    logs = [capture_logs(member.value) for member in Log]
    # what the HTTP library logs of a reply it could not read, as the package's handlers let it through
    http_log = capture_logs("urllib3")
    http_log.addFilter(_scrub_record)
    return Peers(console, model_host, monkeypatch, tmp_path), [*logs, http_log]


CASES = [(site, kind) for site, entry in SITES.items() for kind in entry[5]]


@pytest.mark.parametrize("site, kind", CASES, ids=[f"{s}-{k}" for s, k in CASES])
def test_hostile_peers_at_every_outside_call_site(peers, site, kind):
    p, logs = peers
    if site == "experiment service":
        pytest.importorskip("mlflow", reason="the mlflow extra is not installed")
    if kind in ("echo latin-1", "header echo utf-8") or kind.startswith("malformed "):
        p.secret = LATIN_SECRET
    call, peer_name, method, path, prefix, _ = SITES[site]
    if site == "experiment service" and kind == "bomb":
        _experiment_found(p)  # MLflow's client loads what it needs on its first calls: not what a reply takes
        assert run_site(call, p, logs).done
    getattr(p, peer_name).hostile(method, path, hostile_reply(kind, prefix, p.secret))
    served = getattr(p, peer_name).hostile_served
    before = served[(method, path)]
    out = run_site(call, p, logs, measure=kind == "bomb" or kind.endswith("flood"))
    assert out.done, f"still blocked after {HANG} s"
    assert served[(method, path)] > before, f"the call never met the hostile reply: {out.texts[:1]}"
    # (a refusal may be met with a fallback, as the catalogue's; a probe judges the status of a 200 alone; a
    # success whose headers echo a secret is a success)
    if kind not in ("huge refusal", "header echo ok") and (site, kind) != ("remote probe", "bomb"):
        assert out.failed, "a hostile reply was taken for a success"
    if kind == "bomb" or kind.endswith("flood"):
        assert out.peak < INFLATED // 4, f"{out.peak} bytes taken for a body bound to {BOUND}"
    if kind == "huge refusal":
        assert sum(len(t) for t in out.texts) < 200_000
    if "echo" in kind or kind.startswith("malformed "):
        for text in out.texts:
            for reading in _readings(text.replace("\x00", "")):
                assert not any(form in reading for form in _shown(p.secret)), text[:2000]


EXPERIMENT = b'{"experiment": {"experiment_id": "7", "name": "churn", "lifecycle_stage": "active"}}'


def _experiment_found(p: Peers):
    """The experiment service answers that the experiment exists (by name, and by its id)."""
    found = Hostile(200, [("Content-Type", "application/json")], EXPERIMENT)
    p.console.hostile("GET", EXPERIMENT_BY_NAME, found)
    p.console.hostile("GET", EXPERIMENTS_ROOT + "/api/2.0/mlflow/experiments/get", found)


@pytest.fixture
def collector():
    """A loopback UDP socket that log records are sent to, and a handler sending them there (its socket made
    on its first record)."""
    receiver = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    receiver.bind(("127.0.0.1", 0))
    receiver.settimeout(HANG)
    handler = logging.handlers.DatagramHandler("127.0.0.1", receiver.getsockname()[1])
    yield receiver, handler
    handler.close()
    receiver.close()


# (site, what the peer does, the logger the handler serves and its level): an exchange cut by its deadline,
# where the HTTP library logs each new connection ("Starting new HTTP connection"), and the experiment service's
# calls ending well, where the experiment found is logged
@pytest.mark.parametrize("site, kind, logger, level", [
    ("sign-in", "trickle", "urllib3.connectionpool", logging.DEBUG),
    ("experiment service", "found", "tarvena.core", logging.INFO)])
def test_a_log_handler_keeps_the_socket_it_opened_during_an_exchange(peers, collector, capture_logs, site, kind,
                                                                     logger, level):
    """A log handler that opens its socket on a record logged during an exchange still sends its records once
    the exchange is over: the deadline never shuts what is not the exchange's."""
    p, logs = peers
    if site == "experiment service":
        pytest.importorskip("mlflow", reason="the mlflow extra is not installed")
    receiver, handler = collector
    call, peer_name, method, path, prefix, _ = SITES[site]
    if kind == "found":
        _experiment_found(p)
    else:
        getattr(p, peer_name).hostile(method, path, hostile_reply(kind, prefix, p.secret))
    served = logging.getLogger(logger)
    capture_logs(served)  # its records of every level made
    handler.setLevel(level)
    served.addHandler(handler)
    try:
        assert run_site(call, p, logs).done
    finally:
        served.removeHandler(handler)
    assert handler.sock is not None, "no record was logged during the exchange"
    handler.handle(logging.makeLogRecord({"msg": "after the exchange"}))
    while b"after the exchange" not in receiver.recv(1 << 16):
        pass


def test_experiment_service_calls_never_take_up_a_connection_pooled_before_them(peers):
    """A connection MLflow pooled for a call of the user's own is not taken up by the service's calls, where
    the deadline would not see it: a service that trickles its reply on it holds nobody."""
    p, logs = peers
    mlflow = pytest.importorskip("mlflow", reason="the mlflow extra is not installed")
    # the user's own calls share the client's session with the service's calls (no retries either)
    p.monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "0")
    with pytest.raises(mlflow.exceptions.MlflowException):  # the peer keeps the connection open after it
        mlflow.MlflowClient(tracking_uri=p.console.host_url + EXPERIMENTS_ROOT).get_experiment_by_name("churn")
    p.console.hostile("GET", EXPERIMENT_BY_NAME, trickling(1.0))
    out = run_site(experiment_service, p, logs)
    assert out.done, f"still blocked after {HANG} s"
    assert out.failed


REFUSED_HOOKS = """
import http.server, sys, threading, time

def no_more_hooks(event, args):
    if event == "sys.addaudithook":
        raise RuntimeError("this process takes no more audit hooks")

sys.addaudithook(no_more_hooks)
from tarvenacore.passdesk import K8sTokenManager
from tarvenacore.basesettings import basesettings_glbl

class Trickle(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.wfile.write(b"HTTP/1.1 200 OK\\r\\n")
        for n in range(1200):  # a header line every half second, for ten minutes
            self.wfile.write(b"X-Wait-%d: %d\\r\\n" % (n, n))
            self.wfile.flush()
            time.sleep(0.5)

    def log_message(self, *args):
        pass

server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Trickle)
server.daemon_threads = True
threading.Thread(target=server.serve_forever, daemon=True).start()
type(basesettings_glbl).get_requests_proxy_settings = lambda self: (None, True)
try:
    K8sTokenManager(host_url="http://127.0.0.1:%d" % server.server_port, email="a@b",
                    password="pw").login_with_credentials()
    print("signed in")
except Exception as exc:
    print(type(exc).__name__, "audit hook" in str(exc))
"""


def test_no_exchange_is_made_where_its_deadline_cannot_be_kept(run_py):
    """A process whose own audit hook refuses new ones (the host then drops the hook that watches an exchange's
    sockets without a word) makes no exchange, rather than one a trickling peer holds for ever."""
    out = run_py(REFUSED_HOOKS, timeout=HANG * 3).check()
    assert out.stdout.split() == ["RuntimeError", "True"]


@pytest.mark.parametrize("length", ["9" * 30, "-" + "9" * 30])
def test_a_worker_refusal_announcing_a_length_beyond_any_integer_is_that_refusal(peers, length):
    """The worker's refusal is reported as the refusal it is, its body as far as it came, whatever number its
    Content-Length holds."""
    import websocket
    p, _ = peers
    p.console.hostile("GET", WORKER_PATH, Hostile(401, [("Content-Length", length)], b"no entry"))
    with pytest.raises(websocket.WebSocketBadStatusException) as info:
        worker_handshake(p)
    assert info.value.status_code == 401


# a console's sign-in that answers every POST with `body` (its extra headers `headers`), at `url`, in a child
TOKEN_SERVER = """
import http.server, threading
from tarvenacore.passdesk import K8sTokenManager
from tarvenacore.basesettings import basesettings_glbl

class Tokens(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        for name, value in headers:
            self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Tokens)
threading.Thread(target=server.serve_forever, daemon=True).start()
type(basesettings_glbl).get_requests_proxy_settings = lambda self: (None, True)
url = "http://127.0.0.1:%d" % server.server_port
"""

HUGE_BOUNDS = """
body, headers = b'{"access": "a", "refresh": "r"}', []
""" + TOKEN_SERVER + """
print(basesettings_glbl.limits__max_reply_bytes == basesettings_glbl.limits__max_decompressed_reply_bytes == 2**63 - 1)
K8sTokenManager(host_url=url, email="a@b", password="pw").login_with_credentials()
print("signed in")
"""


def test_reply_bounds_beyond_any_buffer_in_the_settings_are_the_largest_one(run_py, isolated_env):
    """Bounds of replies set in the settings file beyond what any buffer holds are the largest a buffer holds:
    exchanges still run."""
    settings = isolated_env / ".tarvena"
    settings.mkdir(exist_ok=True)
    (settings / "core.conf").write_text(f"[limits]\nmax_reply_bytes = {10 ** 30}\n"
                                        f"max_decompressed_reply_bytes = {10 ** 30}\n")
    assert run_py(HUGE_BOUNDS, timeout=HANG * 3).check().stdout.split() == ["True", "signed", "in"]


SIGN_IN_BOMB = """
import resource, zlib

packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # gzip, made piece by piece: nothing large in memory
body = packer.compress(b'{"access": "a", "refresh": "r"}')
blanks = b" " * (1 << 20)
body += b"".join(packer.compress(blanks) for _ in range(256)) + packer.flush()
headers = [("Content-Encoding", "gzip")]
""" + TOKEN_SERVER + """
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    manager = K8sTokenManager(host_url=url, email="a@b", password="pw")
    manager.login_with_credentials()
    print("signed in")
except Exception as exc:
    print(type(exc).__name__)
print((resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before) // 1024)
"""


@pytest.mark.parametrize("conf, bound_mb", [(f"[limits]\nmax_reply_bytes = {BOUND}\n", 1),
                                             ("", 8)])  # the shipped bound
def test_a_sign_in_bomb_takes_no_more_memory_than_its_bound(run_py, isolated_env, conf, bound_mb):
    """A 256 MB sign-in reply gzipped to a few hundred kB: refused, and the peak memory of the process grows
    by a few times the bound of replies that carry JSON (the transfer bound of 4 GiB is not theirs)."""
    settings = isolated_env / ".tarvena"
    settings.mkdir(exist_ok=True)
    if conf:
        (settings / "core.conf").write_text(conf)
    outcome, grown = run_py(SIGN_IN_BOMB, timeout=300).check().stdout.split()
    assert outcome == "ValueError" and int(grown) < 40 + 4 * bound_mb, f"{outcome}: {grown} MB more"


# a configuration on the experiment service of the console at `url`, in a child: MLflow's client loaded and its
# calls made once (on a service under WARM_ROOT) before the memory is measured
EXPERIMENT_CALLS = """
import mlflow
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.skyatlas import K8sRegion
from tarvenacore.trialkit import MLFlowTrackingServerMgr
type(basesettings_glbl).get_requests_proxy_settings = lambda self: (None, True)
conf = K8sConfig(host_url={url!r}, email={email!r}, refresh_token={token!r})
manager = MLFlowTrackingServerMgr(K8sConsoleClient(K8sRegion(conf, name="blue")))
mlflow.MlflowClient(tracking_uri={url!r} + {warm!r}).get_experiment_by_name("churn")
"""
WARM_ROOT = "/warm-up"


# (made when the test runs: every test process collects the suite, and would hold them from then on)
@pytest.mark.parametrize("reply", [
    lambda: gzip_bomb(EXPERIMENT, 128 << 20),  # a quarter of a megabyte on the wire
    lambda: Hostile(200, [("Content-Type", "application/json")], EXPERIMENT + b" " * (64 << 20)),
], ids=["gzip 128 MiB", "plain 64 MiB"])
def test_an_experiment_service_reply_takes_no_more_memory_than_its_bound(peers, run_py, isolated_env, reply):
    """A success reply of the experiment service, gzipped or not, beyond the bound of replies that carry JSON
    fails the configuration, and MLflow's client never holds it (measured in a child process of its own)."""
    pytest.importorskip("mlflow", reason="the mlflow extra is not installed")
    from childmemory import run_measured
    p, _ = peers
    settings = isolated_env / ".tarvena"
    settings.mkdir(exist_ok=True)
    (settings / "core.conf").write_text(f"[limits]\nmax_reply_bytes = {BOUND}\n")
    _experiment_service_listed(p)
    p.console.hostile("GET", WARM_ROOT + "/api/2.0/mlflow/experiments/get-by-name",
                      Hostile(200, [("Content-Type", "application/json")], EXPERIMENT))
    p.console.hostile("GET", EXPERIMENT_BY_NAME, reply())
    p.console.add_user(EMAIL, "unused")
    setup = EXPERIMENT_CALLS.format(url=p.console.host_url, email=EMAIL, token=p.console.issue_refresh_token(EMAIL),
                                    warm=WARM_ROOT)
    outcome, grown = run_measured(run_py, setup, 'manager.configure(service_key="exp-key", experiment_name="churn")')
    assert f"is larger than {BOUND} bytes" in outcome, outcome
    assert grown < 40, f"{grown:.1f} MiB more for a reply bound to 1 MiB"  # (the configuration's own work: ~17)


# the one road itself and what it is built from (the scrubbing of replies, the loopback probe)
ROAD = {"deadline.cpp", "handshake.cpp", "scrub.cpp", "loopback.cpp"}
# Modules that can reach a peer by themselves. A source names one however it looks it up: lookup("requests.api",
# "get"), tc::module("http.client"), py::module_::import("socket").attr("create_connection"), a helper handed
# "mlflow.utils.rest_utils"; so every text naming one (or a module inside it) as a call's first argument or a
# brace pair's first item is a reference, and so are imports and dotted uses in Python.
NET = r"(?:requests|urllib3|http\.client|urllib\.request|socket|ssl|websocket|mlflow|httpx|aiohttp|pycurl|ftplib" \
      r"|smtplib|xmlrpc\.client)"
CPP_REF = re.compile(r'(?:(?<!str)(?<!contains)(?<!startswith)(?<!"\))\(|\{)\s*"(' + NET + r'(?:\.[\w.]+)?)"')
NAME_AFTER = re.compile(r'\s*,\s*"(\w+)"|\s*\)\s*\.attr\(\s*"(\w+)"')
PY_REF = re.compile(r'^\s*(?:import|from)\s+(' + NET + r')\b|(?<![\w.])(' + NET + r')\.(\w+)')
# What makes no exchange: types, exceptions and constants (module, names; None: any name of it).
NO_EXCHANGE = {
    "requests.exceptions": None, "requests.structures": None,
    "websocket": {"ABNF", "WebSocketConnectionClosedException", "WebSocketTimeoutException",
                  "WebSocketBadStatusException", "WebSocketProxyException", "WebSocketException"},
    "websocket._logging": {"isEnabledForTrace"},
    "ssl": {"TLSVersion", "PROTOCOL_TLS_CLIENT", "CERT_NONE", "CERT_REQUIRED", "SSLContext"},
    "mlflow.types": None, "mlflow.types.schema": None, "mlflow.models.signature": None,
}
# Modules that use a client on a road themselves: the experiment service's client (its calls run under
# call_within), and the worker's websocket, whose frames are read through its own bounds on a connection the
# handshake road opened (its class is the one whose connect takes that road).
ON_A_ROAD = {
    "src/services/trialkit/experiment.cpp": {"mlflow"},
    "src/services/trialkit/server.cpp": {"mlflow"},
    "src/worker/socketline/connect.cpp": {"websocket", "ssl"},
    "src/worker/socketline/wsio.cpp": {"websocket", "socket"},
    "src/worker/socketline/exchange.cpp": {"websocket"},
    "src/worker/socketline/client.cpp": {"websocket"},
    "src/worker/socketline/module.cpp": {"websocket"},
}
# what no module but the road may name, whoever it is
ALWAYS_OFF = re.compile(r"^(websocket\._(http|handshake|app)|mlflow\.utils\.rest_utils)$|create_connection|WebSocketApp")


def references(source, text):
    """(line number, module, name or None) of every module of NET the source names."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        if source.suffix == ".py":
            for m in PY_REF.finditer(line.split("#")[0]):
                found.append((number, m.group(1) or m.group(2), m.group(3)))
            continue
        code = line.split("//")[0]
        for m in CPP_REF.finditer(code):
            after = NAME_AFTER.match(code, m.end())
            found.append((number, m.group(1), (after.group(1) or after.group(2)) if after else None))
    return found


def bypasses(source, text, relative):
    out = []
    for number, module, name in references(source, text):
        allowed = NO_EXCHANGE.get(module, set())
        clean = allowed is None or name in allowed
        root = module.split(".")[0] if module not in ("http.client", "urllib.request", "xmlrpc.client") else module
        sanctioned = root in ON_A_ROAD.get(relative, set())
        if ALWAYS_OFF.search(module) or (name and ALWAYS_OFF.search(name)) or not (clean or sanctioned):
            out.append(f"{relative}:{number}: {module} {name}")
    return out


# Every exchange with a peer outside the process, by the source that makes it (on the road: request_within for
# HTTP, open_websocket for the worker's handshake, call_within for the calls MLflow's client makes), and the sites
# of the table above that run it against hostile peers.
EXCHANGES = {
    "src/core/passdesk/tokens.cpp": ["sign-in"],
    "src/cloud/helmline/client.cpp": ["console"],
    "src/cloud/helmline/websession.cpp": ["web session page", "web session login"],
    "src/services/servingline/client.cpp": ["model metadata"],
    "src/services/servingline/upload.cpp": ["model upload"],
    "src/dataprep/tablecraft/predict.cpp": ["prediction"],
    "src/cloud/podsmith/registry.cpp": ["registry read"],
    "src/cloud/podsmith/catalogue.cpp": ["catalogue read"],
    "src/services/burrowkit/probes.cpp": ["local probe", "remote probe"],
    "src/worker/socketline/connect.cpp": ["worker handshake"],
    "src/services/trialkit/experiment.cpp": ["experiment service"],
}
ON_ROAD = re.compile(r"\btc::(request_within|open_websocket|call_within)\(")


def _sources():
    for source in sorted((ROOT / "src").rglob("*.cpp")):
        if source.parent.name == "common" and source.name in ROAD:
            continue
        yield source, source.read_text(encoding="utf-8")
    for source in sorted((ROOT / "tarvenacore").glob("*.py")):
        yield source, source.read_text(encoding="utf-8")


def test_no_module_calls_requests_for_an_outside_peer_by_itself():
    found = []
    for source, text in _sources():
        found += bypasses(source, text, str(source.relative_to(ROOT)))
    assert found == []


@pytest.mark.parametrize("line, found", [
    ('py::object get = tc::lookup("requests.api", "get");', True),
    ('tc::lookup("socket", "create_connection")(py::make_tuple(host, port));', True),
    ('py::object client = py::module_::import("http.client");', True),
    ('py::object rest = tc::module("mlflow.utils.rest_utils");', True),
    ('call(tc::lookup("urllib.request", "urlopen"), {url});', True),
    ('tc::module("requests").attr("Session")();', True),
    ('tc::module("websocket").attr("create_connection")(url);', True),
    ('tc::import_names(m, {{"requests", "post"}});', True),
    ('if (e.matches(tc::lookup("requests.exceptions", "ReadTimeout"))) return;', False),
    ('text_list({"root", "requests", "urllib3", "urllib3.connectionpool"});', False),
    ('if (name.contains(py::str("mlflow"))) return py::str("mlflow");', False),
    ('tc::lookup("mlflow.types.schema", "ColSpec");', False),
])
def test_the_scan_finds_a_client_however_it_is_looked_up(line, found):
    assert bool(bypasses(Path("x.cpp"), line, "src/x/x.cpp")) is found


@pytest.mark.parametrize("source, found", [
    ("import requests\n", True),
    ("from urllib.request import urlopen\n", True),
    ("import socket\nsocket.create_connection((h, p))\n", True),
    ("from urllib.parse import quote\n# requests.get(url)\n", False),
])
def test_the_scan_finds_a_client_in_python(source, found):
    assert bool(bypasses(Path("x.py"), source, "tarvenacore/x.py")) is found


def test_every_outside_exchange_takes_the_road_and_meets_the_hostile_peers():
    on_road = {str(source.relative_to(ROOT)) for source, text in _sources() if ON_ROAD.search(text)}
    # the experiment service's client is MLflow's: only the module whose calls run on the road uses it
    mlflow_users = {str(source.relative_to(ROOT)) for source, text in _sources()
                    if re.search(r'(lookup|module)\("mlflow("|\.tracking|\.client)|^\s*(import|from)\s+mlflow\b',
                                 text, re.M)}
    assert on_road == set(EXCHANGES), "an exchange missing from the list (and the table), or one gone"
    assert mlflow_users <= {"src/services/trialkit/experiment.cpp", "src/services/trialkit/server.cpp"}
    assert {site for sites in EXCHANGES.values() for site in sites} == set(SITES)
