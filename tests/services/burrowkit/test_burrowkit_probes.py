"""Connection probes: TCP on a local port, HTTP HEAD on a local port, GET of a remote address."""
import pytest

from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.burrowkit import TCPTunnel

from refusedport import refusing_port
from tunnel_helpers import Listener, RawHttp, Site


def test_tcp_probe():
    listener = Listener()
    try:
        assert TCPTunnel.test_tcp_connection_on_port(listener.port) is True
        assert TCPTunnel.test_http_connection_on_port(listener.port) is False  # accepts, speaks no HTTP
    finally:
        listener.close()
    with refusing_port() as closed:
        assert TCPTunnel.test_tcp_connection_on_port(closed) is False
        assert TCPTunnel.test_http_connection_on_port(closed) is False
    assert TCPTunnel.test_tcp_connection_on_port(70000) is False and TCPTunnel.test_tcp_connection_on_port(-1) is False


def test_a_listener_on_the_other_loopback_is_not_the_tunnel():
    """ssh listens on 127.0.0.1: a program on [::1] at the same port is never taken for the tunnel."""
    import socket
    try:
        other = socket.socket(socket.AF_INET6)
        other.bind(("::1", 0))
    except OSError:
        pytest.skip("no IPv6 loopback here")
    try:
        other.listen()
        port = other.getsockname()[1]
        try:
            Listener(port).close()  # the port is free on 127.0.0.1 itself
        except OSError:
            pytest.skip("the port is taken on 127.0.0.1 too")
        assert TCPTunnel.test_tcp_connection_on_port(port) is False
        assert TCPTunnel.test_http_connection_on_port(port) is False
    finally:
        other.close()


@pytest.mark.parametrize("reply, answer", [
    (b"HTTP/1.1 404 Not Found\r\nServer: x\r\nConnection: close\r\n\r\n", True),
    (b"HTTP/1.1 500 Oops\r\nContent-Length: 0\r\n\r\n", True),
    (b"HTTP/1.1 200 OK\r\nserver: x\r\ncontent-type: a\r\ncontent-length: 0\r\n\r\n", False),
    (b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nServer: x\r\n\r\n", True),
    (b"HTTP/1.1 302 Found\r\nLocation: http://127.0.0.1:1/\r\nConnection: close\r\n\r\n", False),
])
def test_local_http_probe_judges_header_names(reply, answer):
    server = RawHttp(reply)
    try:
        assert TCPTunnel.test_http_connection_on_port(server.port) is answer
        assert server.requests[0].startswith("HEAD / HTTP/1.1\r\n")
        # the loopback address ssh listens on, never a name that may resolve to ::1 first
        assert f"\r\nHost: 127.0.0.1:{server.port}\r\n" in server.requests[0]
        assert len(server.requests) == 1  # a redirect target is not requested
    finally:
        server.close()


def test_local_http_probe_ignores_proxies(monkeypatch):
    server = RawHttp(b"HTTP/1.1 200 OK\r\nServer: x\r\nContent-Length: 0\r\n\r\n")
    monkeypatch.setenv("HTTP_PROXY", "http://127.0.0.1:1")
    monkeypatch.setenv("http_proxy", "http://127.0.0.1:1")
    monkeypatch.setenv("NO_PROXY", "")
    try:
        assert TCPTunnel.test_http_connection_on_port(server.port) is True
    finally:
        server.close()


@pytest.fixture
def site(monkeypatch):
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (None, True))
    s = Site({"/ok": (200, {}), "/moved": (302, {"Location": "/ok"}), "/empty": (204, {}), "/auth": (401, {})})
    yield s
    s.close()


@pytest.mark.parametrize("path, answer", [("/ok", True), ("/moved", True), ("/empty", False), ("/auth", False),
                                          ("/missing", False)])
def test_remote_probe_status(site, path, answer):
    assert TCPTunnel.test_remote_http_connection(site.url + path) is answer


def test_remote_probe_headers(site):
    assert TCPTunnel.test_remote_http_connection(site.url + "/ok", {"Authorization": "Bearer t0k"})
    assert TCPTunnel.test_remote_http_connection(site.url + "/ok", None)
    assert site.hits[0][2]["Authorization"] == "Bearer t0k" and "Authorization" not in site.hits[1][2]


def test_remote_probe_uses_the_settings_proxy_and_verification(site, monkeypatch):
    seen = []

    def settings():
        seen.append(True)
        return {"http": "http://127.0.0.1:1", "https": "http://127.0.0.1:1"}, False
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: settings())
    assert TCPTunnel.test_remote_http_connection(site.url + "/ok") is False  # the dead proxy is used
    assert seen and site.hits == []

    def broken():
        raise RuntimeError("settings unreadable")
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: broken())
    assert TCPTunnel.test_remote_http_connection(site.url + "/ok") is False


@pytest.mark.parametrize("call", [
    lambda: TCPTunnel.test_tcp_connection_on_port("9000"), lambda: TCPTunnel.test_http_connection_on_port(None),
    lambda: TCPTunnel.test_remote_http_connection(None), lambda: TCPTunnel.test_remote_http_connection("u", ["h"]),
])
def test_wrong_argument_types_raise(call):
    with pytest.raises(TypeError, match="has incorrect type"):
        call()
