"""Every HTTP exchange with an outside peer takes one road: a table of hostile
peers (header lines trickled for ever, a gzip bomb, a huge refusal, a refusal
echoing the caller's secret in another encoding or escaping) run against every
outside call site through the shared loopback peers, and a check that no module
calls `requests` for an outside peer by itself."""
from __future__ import annotations

import functools
import html
import json
import re
import threading
import tracemalloc
import traceback
from dataclasses import dataclass
from pathlib import Path

import pytest

from peers.console import API, console  # noqa: F401  (fixture)
from peers.httppeer import ECHO_FORMS, dripping, echo, gzip_bomb, huge, trickling
from peers.model_host import model_host  # noqa: F401  (fixture)

ROOT = Path(__file__).resolve().parents[2]
EMAIL = "ann@corp.example"
# quotes of both kinds (a repr escapes one) and markup characters; a letter outside ASCII where an
# echo in Latin-1 is the point
SECRET = "Pa'ss\"w<o>r&d-7f3c"
LATIN_SECRET = "Pa'ss\"w<o>r&d-\u00e4-7f3c"
BOUND = 1 << 20       # the settings' bound of replies that carry JSON or a page, for these tests
INFLATED = 64 << 20   # what the bomb inflates to
HANG = 40             # a call still running after this long hangs (the trickle never ends)
MODEL_PATH = "/p1/churn/3/"
LIST_PATH = "/k8s-templates/list.txt"
VERSIONS_PATH = "/registry/versions"


@dataclass
class Peers:
    console: object
    model_host: object
    monkeypatch: object
    folder: Path
    secret: str = SECRET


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
    return _k8s_client(p).create_connection("db", {"host": "db.example", "password": p.secret})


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
    from tarvenacore.basekinds import CoreDef
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC
    p.monkeypatch.setattr(CoreDef, "PREDICT_API_REQUEST_TIMEOUT_SEC", 2)  # three tries, each within it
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


ECHOES = ["echo " + form for form in ECHO_FORMS]
BODIES = ["trickle", "drip", "bomb"]
ALL = [*BODIES, "huge refusal", *ECHOES]
# call site -> (the peer and route it reaches, what a successful reply's body holds, the hostile kinds it meets)
SITES = {
    "sign-in": (sign_in, "console", "POST", API + "auth/", b'{"access": "a", "refresh": "r"}', ALL),
    "console": (console_call, "console", "POST", API + "conn/connection/", b'{"uuid": "u-1"}', ALL),
    "web session page": (web_session, "console", "GET", "/home/accounts/login/", b"<html>", BODIES),
    "web session login": (web_session, "console", "POST", "/home/accounts/login/", b"<html>", ALL),
    "model metadata": (model_metadata, "model_host", "GET", MODEL_PATH, b'{"model_name": "churn"}', ALL),
    "model upload": (model_upload, "model_host", "POST", MODEL_PATH, b'{"msg": "ok"}', ALL),
    # read raw, decompressed by the step itself within its own bound
    "prediction": (prediction, "model_host", "POST", MODEL_PATH, b"label\np\n",
                   ["trickle", "drip", "huge refusal", *ECHOES]),
    "registry read": (registry_read, "console", "GET", VERSIONS_PATH, b"[]", [*BODIES, "huge refusal"]),
    "catalogue read": (catalogue_read, "console", "GET", LIST_PATH, b"# images\n", [*BODIES, "huge refusal"]),
    # no body: a HEAD; the status alone
    "local probe": (local_probe, "console", "HEAD", "/", b"", ["trickle"]),
    "remote probe": (remote_probe, "console", "GET", "/wn/i-1/mlflow/", b"<html>", ["trickle", "bomb"]),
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
    failed = value is None or value is False or value == []
    texts = []
    for part in parts:
        fields = getattr(part, "__dict__", None)
        texts.append(repr(fields if fields is not None else part))
        if getattr(part, "status", None) == "error":
            failed = True
    return failed, texts


def run_site(call, peers: Peers, logs) -> Outcome:
    got = {}

    def target():
        tracemalloc.start()
        try:
            got["value"] = call(peers)
        except Exception as exc:  # noqa: BLE001 - a raised error is one of the outcomes
            got["error"] = exc
        finally:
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
    return [secret, json.dumps(secret, ensure_ascii=False)[1:-1], html.escape(secret),
            html.escape(secret, quote=False), repr(secret)[1:-1]]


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
    logs = [capture_logs(member.value) for member in Log]
    return Peers(console, model_host, monkeypatch, tmp_path), logs


CASES = [(site, kind) for site, entry in SITES.items() for kind in entry[5]]


@pytest.mark.parametrize("site, kind", CASES, ids=[f"{s}-{k}" for s, k in CASES])
def test_hostile_peers_at_every_outside_call_site(peers, site, kind):
    p, logs = peers
    if kind == "echo latin-1":
        p.secret = LATIN_SECRET
    call, peer_name, method, path, prefix, _ = SITES[site]
    getattr(p, peer_name).hostile(method, path, hostile_reply(kind, prefix, p.secret))
    out = run_site(call, p, logs)
    assert out.done, f"still blocked after {HANG} s"
    # (a refusal may be met with a fallback, as the catalogue's; a probe judges the status of a 200 alone)
    if kind != "huge refusal" and (site, kind) != ("remote probe", "bomb"):
        assert out.failed, "a hostile reply was taken for a success"
    if kind == "bomb":
        assert out.peak < INFLATED // 4, f"{out.peak} bytes taken for a body bound to {BOUND}"
    if kind == "huge refusal":
        assert sum(len(t) for t in out.texts) < 200_000
    if kind.startswith("echo"):
        for text in out.texts:
            text = text.replace("\x00", "")
            assert not any(form in text for form in _shown(p.secret)), text[:2000]


SIGN_IN_BOMB = """
import http.server, resource, threading, zlib
from tarvenacore.passdesk import K8sTokenManager
from tarvenacore.basesettings import basesettings_glbl

packer = zlib.compressobj(9, zlib.DEFLATED, 31)  # gzip, made piece by piece: nothing large in memory
body = packer.compress(b'{"access": "a", "refresh": "r"}')
blanks = b" " * (1 << 20)
body += b"".join(packer.compress(blanks) for _ in range(256)) + packer.flush()

class Bomb(http.server.BaseHTTPRequestHandler):
    def do_POST(self):
        self.rfile.read(int(self.headers["Content-Length"]))
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *args):
        pass

server = http.server.HTTPServer(("127.0.0.1", 0), Bomb)
threading.Thread(target=server.serve_forever, daemon=True).start()
type(basesettings_glbl).get_requests_proxy_settings = lambda self: (None, True)
before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
try:
    manager = K8sTokenManager(host_url="http://127.0.0.1:%d" % server.server_port, email="a@b", password="pw")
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


# the one road itself and what it is built from
ROAD = {"deadline.cpp"}
DIRECT = re.compile(r'lookup\("requests",\s*"(get|post|put|patch|delete|head|request|Session)"\)'
                    r'|module\("requests"\)\.attr|requests\.(get|post|put|patch|delete|head|request|Session)\(')


def test_no_module_calls_requests_for_an_outside_peer_by_itself():
    found = []
    for source in sorted((ROOT / "src").rglob("*.cpp")):
        if source.parent.name == "common" and source.name in ROAD:
            continue
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            if DIRECT.search(line):
                found.append(f"{source.relative_to(ROOT)}:{number}: {line.strip()}")
    for source in sorted((ROOT / "tarvenacore").glob("*.py")):
        for number, line in enumerate(source.read_text(encoding="utf-8").splitlines(), 1):
            if DIRECT.search(line):
                found.append(f"{source.relative_to(ROOT)}:{number}: {line.strip()}")
    assert found == []
