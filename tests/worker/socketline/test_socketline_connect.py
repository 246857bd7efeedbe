"""Connection set-up against real sockets: ports and paths, bearer header,
time-out, HTTP proxy (a small CONNECT proxy on loopback) and TLS."""
import base64
import os
import select
import socket
import threading

import pytest

from peers.worker import WorkerPeer
from specialfiles import make_device_link, make_fifo, make_sparse, release
from threadrun import on_thread
from tarvenacore.api_def import PingRequest
from tarvenacore.socketline import WebSocketClient


def _peer_on(port, tmp_path):
    try:
        return WorkerPeer(root=str(tmp_path / f"root{port}"), port=port).start()
    except OSError:
        pytest.skip(f"port {port} is taken on this machine")


def test_local_container_port_rule(worker, local_node):
    c = WebSocketClient(local_node(), worker.process_id, 30)
    assert c.api_get_op_result(PingRequest()).success
    assert worker.connections[0].path == f"/w{worker.process_id}/"
    assert worker.connections[0].headers["host"] == f"127.0.0.1:{50000 + worker.process_id}"
    assert "authorization" not in worker.connections[0].headers


def test_the_local_container_worker_is_reached_where_the_engine_publishes_it(worker):
    """The engine publishes on 127.0.0.1 alone: the default local node is addressed there, never through a
    name that may resolve to ::1 first (where any program could take the worker's traffic)."""
    from tarvenacore.skyatlas import LocalCloudNode
    c = WebSocketClient(LocalCloudNode(), worker.process_id, 30)
    assert c.api_get_op_result(PingRequest()).success
    assert worker.connections[0].headers["host"] == f"127.0.0.1:{50000 + worker.process_id}"


@pytest.mark.xdist_group("worker-ports")
@pytest.mark.parametrize("port, process_id, path", [(50000, None, "/w0/"), (80, 7, "/w7/")])
def test_fixed_ports(tmp_path, local_node, port, process_id, path):
    peer = _peer_on(port, tmp_path)
    try:
        node = local_node()
        node.port = port
        c = WebSocketClient(node, process_id, 30)
        assert c.api_get_op_result(PingRequest()).success
        assert peer.connections[0].path == path
    finally:
        peer.stop()


@pytest.mark.parametrize("timeout, expected", [(None, 7200), (0, 7200), (2, 2)])
def test_connection_time_out(client, timeout, expected):
    client.client_timeout_sec = timeout
    client.connect()
    assert client.webs.gettimeout() == expected


def test_failed_connect_leaves_no_connection(worker, client):
    client.connect()
    worker.refuse_handshake = True
    with pytest.raises(Exception, match="401"):
        client.connect()
    assert client.webs is None


class _Tokens:
    """The token manager of a cluster node, reduced to its answer."""

    def __init__(self, token):
        self.token = token

    def get_access_token(self, token_validity_sec=None):
        return self.token


def _pod(worker, passdesk):
    from tarvenacore.skyatlas import K8sCloudNode
    return K8sCloudNode(None, "pod-7", None, "pod-uuid", "pod", "127.0.0.1", passdesk, port=50000)


def test_cluster_pod_path_and_bearer_header(worker, console):
    from tarvenacore.passdesk import K8sTokenManager
    console.add_user("me@x.io", "pw")
    manager = K8sTokenManager(console.host_url, email="me@x.io", password="pw")
    token = manager.get_access_token()
    worker.require_token = token
    c = WebSocketClient(_pod(worker, manager), worker.process_id, 30)
    assert c.api_get_op_result(PingRequest()).success
    record = worker.connections[0]
    assert record.path == f"/wn/pod-7/w{worker.process_id}/"
    assert record.headers["authorization"] == f"Bearer {token}"


@pytest.mark.parametrize("token, header", [(None, None), ("", "Bearer")])
def test_pod_without_token_or_with_an_empty_one(worker, token, header):
    c = WebSocketClient(_pod(worker, _Tokens(token)), worker.process_id, 30)
    assert c.api_get_op_result(PingRequest()).success
    assert worker.handshakes[0][1].get("authorization") == header


def test_wrong_token_is_refused(worker, fast_retries):
    worker.require_token = "right"
    c = WebSocketClient(_pod(worker, _Tokens("wrong")), worker.process_id, 30)
    result = c.api_get_op_result(PingRequest())
    assert result.msg == "Could not run Ping API (WebSocketBadStatusException)"


def test_refused_handshake_echoing_the_request_never_shows_the_token(worker, fast_retries, capture_logs, tmp_path):
    """The refusal's body echoes the bearer header: no result, error or log line carries the token."""
    import logging
    from tarvenacore.api_def import GetSystemStatRequest
    secret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2Vu.sig+/="
    worker.require_token = "right"
    worker.echo_refused_request = True
    logs = [capture_logs(""), capture_logs(WebSocketClient.logger), capture_logs("websocket")]
    log_file = logging.FileHandler(tmp_path / "client.log")
    WebSocketClient.logger.addHandler(log_file)
    try:
        c = WebSocketClient(_pod(worker, _Tokens(secret)), worker.process_id, 30)
        texts = []
        for result in (c.api_get_op_result(PingRequest()), c.api_get_response(GetSystemStatRequest()).op_result,
                       c.api_get_str(PingRequest())[1]):
            assert result.error
            texts += [str(result.msgs), str(result.details), str(result)]
        with pytest.raises(Exception) as info:
            c.connect()
        texts += [str(info.value), repr(info.value.args), str(getattr(info.value, "resp_body", ""))]
    finally:
        WebSocketClient.logger.removeHandler(log_file)
        log_file.close()
    formatter = logging.Formatter()
    texts += [formatter.format(r) for capture in logs for r in capture.records
              if not r.name.startswith("websockets.")]  # the peer's own server logs what it received
    texts.append((tmp_path / "client.log").read_text())
    assert "Authorization" in info.value.resp_body.decode()  # the body did echo the request
    for text in texts:
        assert secret not in text and "c2VjcmV0LXRva2Vu" not in text
    assert any("***" in t for t in texts)


def test_a_huge_refusal_is_read_only_up_to_a_bound(worker, fast_retries):
    """A worker address that refuses the handshake with an 8 MB body: at most 8 KiB of it is read, and
    neither the error nor the failed result grows with it."""
    worker.refuse_handshake = True
    worker.refusal_padding = 8 << 20
    c = WebSocketClient(_pod(worker, _Tokens("the-bearer-token")), worker.process_id, 30)
    with pytest.raises(Exception, match="401") as info:
        c.connect()
    assert len(info.value.resp_body) < 9 * 1024 and "reply cut" in str(info.value)
    assert len(str(info.value)) < 16 * 1024
    result = c.api_get_op_result(PingRequest())
    assert result.error and len(str(result)) < 64 * 1024


def _door_pod(door, token="the-bearer-token"):
    """A cluster pod reached through the console peer's front door (its path /wn/i-1/w0/)."""
    from tarvenacore.skyatlas import K8sCloudNode
    return K8sCloudNode(None, "i-1", None, "pod-uuid", "pod", f"127.0.0.1:{door.port}", _Tokens(token), port=50000)


def test_a_frame_sent_with_the_handshake_reply_is_read_first(console):
    """The head is read in pieces: what came after it in the same piece (a first frame) is the connection's,
    read before anything else from the socket."""
    from peers.httppeer import Hostile
    frame = b"\x81\x05hello"  # one unmasked text frame
    console.hostile("GET", "/wn/i-1/w0/", Hostile(101, [("Upgrade", "websocket"), ("Connection", "Upgrade")], frame,
                                                  websocket_accept=True))
    c = WebSocketClient(_door_pod(console), 0, 30)
    c.connect()
    try:
        assert c.webs.getstatus() == 101 and c.webs.recv() == "hello"
    finally:
        c.disconnect()


HANDSHAKE_FLOOD = """
import sys
sys.path.insert(0, "tests")
from peers.console import ConsolePeer
from peers.httppeer import flooding
from tarvenacore.skyatlas import K8sCloudNode
from tarvenacore.socketline import WebSocketClient


class Tokens:
    def get_access_token(self, token_validity_sec=None):
        return "the-bearer-token"


door = ConsolePeer().start()
door.hostile("GET", "/wn/i-1/w0/", flooding({what!r}))
node = K8sCloudNode(None, "i-1", None, "u", "pod", "127.0.0.1:%d" % door.port, Tokens(), port=50000)
client = WebSocketClient(node, 0, 30)
"""


@pytest.mark.parametrize("what, error", [("status", "status line"), ("headers", "header line|head of the reply")])
def test_an_endless_status_line_or_header_block_is_refused_within_bounds(run_py, what, error):
    """A worker address that answers with a status line, or header lines, without end (as fast as the client
    reads): the handshake is refused at the bound of a line or of the head, and the memory it took (measured in
    a fresh interpreter) stays small."""
    import re
    from childmemory import run_measured
    outcome, grown = run_measured(run_py, HANDSHAKE_FLOOD.format(what=what), "client.connect()", timeout=120)
    assert outcome.startswith("WebSocketProtocolException") and re.search(error, outcome), outcome
    assert grown < 32, f"{grown} MiB more for a head bound to 256 KiB"


def test_a_redirected_handshake_is_refused_and_the_token_stays_home(worker, tmp_path, fast_retries):
    """A worker that redirects its handshake elsewhere never gets the bearer token sent on: the redirect
    is a refused handshake, the other host sees nothing."""
    import websocket
    other = WorkerPeer(root=str(tmp_path / "other"), port=0).start()
    try:
        worker.redirect_handshake = f"ws://127.0.0.1:{other.port}/w0/"
        c = WebSocketClient(_pod(worker, _Tokens("the-bearer-token")), worker.process_id, 30)
        with pytest.raises(websocket.WebSocketBadStatusException, match="redirect"):
            c.connect()
        assert c.webs is None
        assert not c.api_get_op_result(PingRequest()).success
        assert len(worker.handshakes) == 7  # connect, then the exchange's first try and 5 retries
        assert other.handshakes == [] and other.connections == []
    finally:
        other.stop()


@pytest.mark.parametrize("depth", [1, 70])  # nested deeper than any fixed limit of the walk
def test_worker_replies_echoing_the_bearer_token_never_show_it(worker, capture_logs, tmp_path, depth):
    """An error reply of the worker and its custom response dictionary echo the request's bearer token:
    the result, the dictionary handed back and the debug lines hold none of its forms."""
    import logging
    from tarvenacore.api_def import GetSystemStatRequest
    from peers.worker import frame
    secret = "eyJhbGciOiJIUzI1NiJ9.c2VjcmV0LXRva2Vu.sig+/="
    echoed = f"refused Bearer {secret} ({secret.replace('/', '%2F').replace('+', '%2B')})"
    worker.script(frame("", {"OP_RESULT": "error", "OP_RESULT_MSG": echoed, "OP_RESULT_DETAILS": echoed,
                             "CUSTOM_RESPONSE_DICT": nested(depth, {"Authorization": f"Bearer {secret}"})}))
    logs = capture_logs(WebSocketClient.logger)
    log_file = logging.FileHandler(tmp_path / "client.log")
    WebSocketClient.logger.addHandler(log_file)
    try:
        c = WebSocketClient(_pod(worker, _Tokens(secret)), worker.process_id, 30)
        reply = c.api_get_response(GetSystemStatRequest())
    finally:
        WebSocketClient.logger.removeHandler(log_file)
        log_file.close()
    texts = [str(reply.op_result.msgs), str(reply.op_result.details), repr(c.custom_response_dict)
             if hasattr(c, "custom_response_dict") else "", (tmp_path / "client.log").read_text()]
    texts += [logging.Formatter().format(r) for r in logs.records]
    assert any("Received for" in t and "***" in t for t in texts)  # the debug line was written, scrubbed
    for text in texts:
        assert "c2VjcmV0LXRva2Vu" not in text


def nested(depth: int, inner: dict) -> dict:
    """`inner` under `depth` levels of dictionaries and lists, in turn."""
    value = inner
    for level in range(depth):
        value = {"echo": value} if level % 2 == 0 else [value]
    return value if isinstance(value, dict) else {"echo": value}


class ConnectProxy:
    """An HTTP CONNECT proxy on loopback that records what it was asked and
    maps host names to addresses."""

    def __init__(self, hosts: dict[str, str]):
        self.hosts = hosts
        self.requests: list[tuple[str, dict]] = []
        self.server = socket.create_server(("127.0.0.1", 0))
        self.port = self.server.getsockname()[1]
        self._stop = False
        threading.Thread(target=self._accept, daemon=True).start()

    def _accept(self):
        while not self._stop:
            try:
                conn, _ = self.server.accept()
            except OSError:
                return
            threading.Thread(target=self._serve, args=(conn,), daemon=True).start()

    def _serve(self, conn):
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = conn.recv(4096)
            if not chunk:
                conn.close()
                return
            data += chunk
        head, rest = data.split(b"\r\n\r\n", 1)
        lines = head.decode().split("\r\n")
        headers = dict(line.split(": ", 1) for line in lines[1:])
        self.requests.append((lines[0], headers))
        host, port = lines[0].split()[1].rsplit(":", 1)
        upstream = socket.create_connection((self.hosts.get(host, host), int(port)))
        conn.sendall(b"HTTP/1.1 200 Connection established\r\n\r\n")
        if rest:
            upstream.sendall(rest)
        pair = {conn: upstream, upstream: conn}
        try:
            while True:
                ready, _, _ = select.select(list(pair), [], [], 5)
                if not ready:
                    break
                for s in ready:
                    chunk = s.recv(65536)
                    if not chunk:
                        raise ConnectionError
                    pair[s].sendall(chunk)
        except OSError:
            pass
        finally:
            conn.close()
            upstream.close()

    def close(self):
        self._stop = True
        self.server.close()


@pytest.fixture
def proxy(monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl as settings
    p = ConnectProxy({"worker.test": "127.0.0.1"})
    monkeypatch.setattr(settings, "_proxy_enabled", None)
    monkeypatch.setattr(settings, "network__proxy_host", "127.0.0.1")
    monkeypatch.setattr(settings, "network__proxy_port", str(p.port))
    yield p
    p.close()


@pytest.mark.parametrize("user, auth", [("", None), ("bob", "Basic " + base64.b64encode(b"bob:s3cret").decode())])
def test_remote_worker_through_the_proxy(worker, local_node, proxy, monkeypatch, user, auth):
    from tarvenacore.basesettings import basesettings_glbl as settings
    monkeypatch.setattr(settings, "network__proxy_user", user)
    monkeypatch.setattr(settings, "network__proxy_pwd", "s3cret")
    c = WebSocketClient(local_node("worker.test"), worker.process_id, 30)  # resolves only through the proxy
    assert c.api_get_op_result(PingRequest()).success
    port = 50000 + worker.process_id
    assert proxy.requests[0][0] == f"CONNECT worker.test:{port} HTTP/1.1"
    assert proxy.requests[0][1].get("Proxy-Authorization") == auth
    assert worker.connections[0].headers["host"] == f"worker.test:{port}"


def test_local_address_never_goes_through_the_proxy(worker, client, proxy):
    assert client.api_get_op_result(PingRequest()).success
    assert proxy.requests == []


def test_ec2_node_mutual_tls_1_2(tls_worker, ec2_node, tmp_path):
    c = WebSocketClient(ec2_node(), 3, 30)
    assert c.api_get_op_result(PingRequest()).success
    record = tls_worker.connections[0]
    assert record.tls_version == "TLSv1.2" and record.path == "/w3/"
    assert dict(x[0] for x in record.client_cert["subject"])["commonName"]


def test_ec2_node_without_its_certificates(tls_worker, ec2_node, tmp_path, fast_retries):
    c = WebSocketClient(ec2_node(save=False), 3, 30)
    result = c.api_get_op_result(PingRequest())
    assert result.error and tls_worker.connections == []


def _swap_in_folder(path):
    os.mkdir(path)


def _past_the_bound(path):
    make_sparse(path, (64 << 20) + 1)


@pytest.mark.parametrize("make", [make_fifo, make_device_link, _swap_in_folder, _past_the_bound],
                         ids=["fifo", "device", "folder", "past-the-bound"])
@pytest.mark.parametrize("which", [0, 1], ids=["root-CA", "own-certificate"])
def test_ec2_node_certificate_that_is_not_a_regular_file_is_refused(tls_worker, ec2_node, tmp_path, fast_retries, which, make):
    """The TLS library reads the certificate files by path itself: it is
    handed the files the reader opened, so a pipe at a name (which held the
    connection for good), a device or a file past the bound of what is read
    whole is refused, naming the file."""
    from tarvenacore.hostcargo import InstanceFilesManager
    node = ec2_node()
    path = InstanceFilesManager().get_certificate_full_paths(node.uuid)[which]
    os.unlink(path)
    make(path)
    try:
        result = on_thread(lambda: WebSocketClient(node, 3, 30).api_get_op_result(PingRequest()), timeout=120)
    finally:
        release(path)
    assert result.error and path in result.details and tls_worker.connections == []


@pytest.mark.parametrize("bypass", [False, True])
def test_ordinary_wss_verifies_unless_bypassed(tmp_path, local_node, monkeypatch, bypass):
    from tarvenacore.basesettings import basesettings_glbl as settings
    monkeypatch.setattr(settings, "network__bypass_ssl_verification", bypass)
    peer = WorkerPeer(root=str(tmp_path / "r"), port=0, tls=True).start()
    try:
        node = local_node()
        node.port = peer.port
        result = WebSocketClient(node, 1, 30).api_get_op_result(PingRequest())
        assert result.success is bypass
        if not bypass:
            assert "CERTIFICATE_VERIFY_FAILED" in result.details
        else:
            assert peer.connections[0].client_cert is None
    finally:
        peer.stop()


@pytest.mark.parametrize("bypass", [False, True])
def test_ec2_node_trusts_only_its_own_root_ca_unless_bypassed(tls_worker, ec2_node, tmp_path, monkeypatch, bypass):
    from tarvenacore.basesettings import basesettings_glbl as settings
    from tarvenacore.certsmith import SSLSessionManager
    from tarvenacore.hostcargo import InstanceFilesManager
    monkeypatch.setattr(settings, "network__bypass_ssl_verification", bypass)
    node = ec2_node(save=False)
    foreign_root = SSLSessionManager().get_final_package("localhost")[3]  # a root CA that did not sign the peer
    key = tmp_path / "key.pem"
    key.write_text("key")
    InstanceFilesManager().save_certificates(node.uuid, foreign_root, tls_worker.client_files["app_user_pem"], str(key))
    result = WebSocketClient(node, 3, 30).api_get_op_result(PingRequest())
    assert result.success is bypass
    if bypass:
        assert tls_worker.connections[0].tls_version == "TLSv1.2" and tls_worker.connections[0].client_cert
    else:
        assert "CERTIFICATE_VERIFY_FAILED" in result.details and tls_worker.connections == []
