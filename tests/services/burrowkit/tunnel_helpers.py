"""Helpers of the tunnel tests: free ports, small loopback servers, stand-in
nodes, waits, and fixtures for the worker peer with known services and for
short keep-alive waits."""
from __future__ import annotations

import http.server
import socket
import threading
import time

import pytest

from peers.worker import WorkerPeer, stop_known_services
from tarvenacore import burrowkit
from tarvenacore.basesettings import basesettings_glbl
from coredef_values import set_constant


def free_port() -> int:
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_until(check, timeout: float = 30.0, step: float = 0.05):
    end = time.monotonic() + timeout
    while time.monotonic() < end:
        value = check()
        if value:
            return value
        time.sleep(step)
    return check()


class Listener:
    """A TCP listener on 127.0.0.1 that accepts and closes every connection."""

    def __init__(self, port: int = 0):
        self.sock = socket.socket()
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        self.sock.bind(("127.0.0.1", port))
        self.sock.listen(64)
        self.port = self.sock.getsockname()[1]
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            conn.close()

    def close(self):
        try:
            self.sock.shutdown(socket.SHUT_RDWR)
        except OSError:
            pass
        self.sock.close()


class Stuck:
    """A listener on 127.0.0.1 that never accepts: its queue is filled, so a
    further connection attempt gets no answer at all (its SYN is dropped)."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(0)
        self.port = self.sock.getsockname()[1]
        self.fillers = []
        while True:  # until a connection attempt stays unanswered
            c = socket.socket()
            c.setblocking(False)
            c.connect_ex(("127.0.0.1", self.port))
            self.fillers.append(c)
            import select
            _, writable, _ = select.select([], [c], [], 0.5)
            if not writable:
                break
            assert len(self.fillers) < 64, "the listener's queue never filled"

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


class RawHttp:
    """An HTTP server on 127.0.0.1 that answers every request with `reply` (bytes)
    and keeps the request texts it received."""

    def __init__(self, reply: bytes):
        self.reply, self.requests = reply, []
        self.listener = socket.socket()
        self.listener.bind(("127.0.0.1", 0))
        self.listener.listen(16)
        self.port = self.listener.getsockname()[1]
        threading.Thread(target=self._run, daemon=True).start()

    def _run(self):
        while True:
            try:
                conn, _ = self.listener.accept()
            except OSError:
                return
            with conn:
                data = b""
                while b"\r\n\r\n" not in data:
                    chunk = conn.recv(4096)
                    if not chunk:
                        break
                    data += chunk
                self.requests.append(data.decode("latin-1"))
                conn.sendall(self.reply)

    def close(self):
        self.listener.close()


class Site:
    """A small threaded HTTP server: path -> (status, headers); records (method, path, headers)."""

    def __init__(self, routes: dict):
        site = self
        self.hits = []

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                site.hits.append((self.command, self.path, dict(self.headers)))
                status, headers = routes.get(self.path, (404, {}))
                self.send_response(status)
                for k, v in headers.items():
                    self.send_header(k, v)
                self.send_header("Content-Length", "0")
                self.end_headers()

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        self.port = self.server.server_address[1]
        self.url = f"http://127.0.0.1:{self.port}"
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class StubNode:
    """A node of a chosen kind, with what the health test and the URLs read."""

    def __init__(self, kind="k8s", instance_id="i-1", dns_address="127.0.0.1", port=80, token=None):
        self.is_aws_ami = kind == "aws"
        self.is_local_container = kind in ("local", "local+k8s")
        self.is_k8s = kind in ("k8s", "local+k8s")
        self.instance_id, self.dns_address, self.port, self.token = instance_id, dns_address, port, token
        self.token_asked = 0
        self.uuid = "u-" + instance_id

    def get_jwt_access_token(self):
        self.token_asked += 1
        return self.token


@pytest.fixture
def fast_tunnels(monkeypatch):
    """Keep-alive passes every 0.1 s, an HTTP probe every 3rd pass, a start-up delay of 1 s."""
    set_constant(monkeypatch, "TEST_TUNNEL_CONNECTION_SEC", 0.1)
    set_constant(monkeypatch, "TEST_TUNNEL_HTTP_CONNECTION_NTH_TIME", 3)
    monkeypatch.setattr(burrowkit, "KEEP_ALIVE_START_DELAY_SEC", 1.0)  # ssh is up by then
    monkeypatch.setattr(burrowkit, "SERVICE_POLL_SEC", 0.05)
    monkeypatch.setattr(burrowkit, "PROBE_TIMEOUT_SEC", 2)
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)


@pytest.fixture
def tunnels():
    """A list the test appends its tunnels to; every one is disconnected and its ssh gone at the end."""
    made = []
    yield made
    for t in made:
        t.disconnect()
    for t in made:
        assert wait_until(lambda: t.ssh_proc is None or t.ssh_proc.poll() is not None, 30), "ssh left running"
        assert wait_until(lambda: not t.keep_alive or not t.keep_alive_thread_working or t.start_disconnect, 30)


@pytest.fixture
def service_peer(tmp_path, monkeypatch):
    """A TLS worker peer on a free port (nodes name it with `node.port`; certificate
    checks bypassed) whose system process starts known services."""
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    monkeypatch.setattr(basesettings_glbl, "network__bypass_ssl_verification", True)
    peer = WorkerPeer(root=str(tmp_path / "worker-root"), port=0, tls=True).start()
    yield peer
    stop_known_services(peer)
    peer.stop()
