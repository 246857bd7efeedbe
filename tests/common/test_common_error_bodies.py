"""A refusal's body is kept up to its bound, and it is scrubbed of the
caller's secrets before it is cut there: a secret that runs across the cut
leaves none of its characters in the error or the records, on the HTTP road
and on the websocket road's refused handshake."""
from __future__ import annotations

import traceback

import pytest

from peers.console import API, console  # noqa: F401  (fixture)
from peers.httppeer import Hostile

EMAIL = "ann@corp.example"
SECRET = "rt-5b1f0c9e7a2d4e6f8a0b1c2d3e4f5a6b7c8d9e0f1"  # 43 characters, as a refresh token
KEPT = 8 * 1024  # the bytes of a refusal's body that are kept
WORKER_PATH = "/wn/i-1/w0/"


def across_the_cut(secret: str, inside: int) -> bytes:
    """A page whose echo of `secret` has its first `inside` characters before the cut."""
    head = b"<html><body>refused: "
    return head + b"." * (KEPT - inside - len(head)) + secret.encode() + b"</body></html>"


def sign_in(peer):
    from tarvenacore.passdesk import K8sTokenManager
    return K8sTokenManager(host_url=peer.host_url, email=EMAIL, password=SECRET).login_with_credentials()


class _Tokens:
    def get_access_token(self, token_validity_sec=None):
        return SECRET


def worker_handshake(peer):
    from tarvenacore.skyatlas import K8sCloudNode
    from tarvenacore.socketline import WebSocketClient
    node = K8sCloudNode(None, "i-1", None, "pod-uuid", "pod", f"127.0.0.1:{peer.port}", _Tokens(), port=50000)
    client = WebSocketClient(node, 0, 2)
    client.connect()
    return client


SITES = {"sign-in": (sign_in, "POST", API + "auth/"), "worker handshake": (worker_handshake, "GET", WORKER_PATH)}


@pytest.fixture
def direct(monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))


@pytest.mark.parametrize("inside", [6, 21, 42])
@pytest.mark.parametrize("site", SITES)
def test_a_secret_across_the_cut_leaves_nothing_behind(console, direct, capture_logs, site, inside):  # noqa: F811
    call, method, path = SITES[site]
    logs = capture_logs("tarvena.core")
    console.hostile(method, path, Hostile(401, [("Content-Type", "text/html")], across_the_cut(SECRET, inside)))
    try:
        got = call(console)
        shown = repr(getattr(got, "__dict__", got))
    except Exception as exc:  # noqa: BLE001 - the refusal may be raised
        shown = "".join(traceback.format_exception(exc))
    shown += logs.text
    assert "refused: ..." in shown  # the page was kept up to its cut
    assert not any(SECRET[i:i + 6] in shown for i in range(len(SECRET) - 5))
