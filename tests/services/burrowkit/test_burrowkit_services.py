"""Known services: URLs, the health test per kind of node, the start request
to the worker peer's system process, and get-or-start with its polling."""
import os
import time

import pytest

from peers.sshd import fake_ssh
from peers.worker import KnownService, ext_svc_hits
from tarvenacore import burrowkit
from tarvenacore.burrowkit import TCPTunnel, TCPTunnelManager
from tarvenacore.skyatlas import CloudRegion, LocalCloudNode, NodeState

from tunnel_helpers import (Listener, Site, StubNode, fast_tunnels, free_port, service_peer,  # noqa: F401
                            tunnels, wait_until)
from coredef_values import set_constant


@pytest.mark.parametrize("name, suffix", [
    ("jupyter_lab", "jupyter"), ("MyJupyterHub", "jupyter"), ("MLflow-2", "mlflow"), ("sparkui", "sparkui"),
    ("Spark", "sparkui"), ("spark_jupyter", "jupyter"),
])
def test_service_suffix(name, suffix):
    assert TCPTunnel.get_k8s_ext_service_suffix(name) == suffix


def test_service_suffix_unknown():
    with pytest.raises(NotImplementedError, match="^tensorboard not implemented$"):
        TCPTunnel.get_k8s_ext_service_suffix("TensorBoard")


@pytest.mark.parametrize("name, port, suffix, token, url", [
    ("jupyter_lab", 443, "", False, "https://c.example/wn/i-9/jupyter/"),
    ("jupyter_lab", 80, "", False, "http://c.example/wn/i-9/jupyter/"),
    ("mlflow", 8443, "", False, "http://c.example/wn/i-9/mlflow/"),
    ("sparkui", 443, "/jobs", False, "https://c.example/wn/i-9/sparkui/jobs"),
    ("sparkui", 443, "jobs", False, "https://c.example/wn/i-9/sparkui/jobs"),
    ("sparkui", 443, "//jobs", False, "https://c.example/wn/i-9/sparkui//jobs"),
    ("jupyter_lab", 443, "", True, "https://c.example/wn/i-9/jupyter/?token={token}"),
    ("jupyter_lab", 443, "lab?x=1", True, "https://c.example/wn/i-9/jupyter/lab?x=1&token={token}"),
    ("Jupyter_lab", 443, "", True, "https://c.example/wn/i-9/jupyter/"),
    ("mlflow", 443, "", True, "https://c.example/wn/i-9/mlflow/"),
])
def test_url_on_a_cluster_node(name, port, suffix, token, url):
    node = StubNode("k8s", instance_id="i-9", dns_address="c.example", port=port)
    assert TCPTunnel.generate_ext_svc_url(name, node, suffix, token) == url


@pytest.mark.parametrize("kind", ["aws", "local", "other"])
def test_url_elsewhere(kind):
    assert TCPTunnel.generate_ext_svc_url("sparkui", StubNode(kind)) == "http://127.0.0.1:{port}/"
    assert TCPTunnel.generate_ext_svc_url("anything", StubNode(kind), "/x", True) == "http://127.0.0.1:{port}/x"
    assert TCPTunnel.generate_ext_svc_url("jupyter_lab", StubNode(kind), "", True) == "http://127.0.0.1:{port}/?token={token}"
    with pytest.raises(NotImplementedError):
        TCPTunnel.generate_ext_svc_url("anything", StubNode("k8s"))


def test_health_through_listed_tunnels(fast_tunnels, tmp_path, monkeypatch, tunnels):
    fake_ssh(tmp_path / "bin", tmp_path / "ssh.jsonl")
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    site = Site({"/": (200, {"Server": "s"})})
    m = TCPTunnelManager()
    node = StubNode("aws", instance_id="i-1")
    try:
        assert m.is_svc_connection_healthy("mlflow", node) == (False, -1)
        other = TCPTunnel("mlflow", "i-2", "h", "/k", site.port, free_port(), keep_alive=False)
        first = TCPTunnel("mlflow", "i-1", "h", "/k", site.port, free_port(), keep_alive=False)
        second = TCPTunnel("mlflow", "i-1", "h", "/k", site.port, free_port(), keep_alive=False)
        tunnels.extend([other, first, second])
        m.burrowkit_list.extend([other, first, second])
        first.connect()
        assert wait_until(lambda: m.is_svc_connection_healthy("mlflow", node) == (True, first.local_port))
        assert first.healthy_connection is True and second.healthy_connection is None
        assert other.healthy_connection is None
        site.close()
        assert m.is_svc_connection_healthy("mlflow", node) == (False, first.local_port)
        # an ended tunnel is passed over for a later one of the same node and service
        first.disconnect()
        assert wait_until(lambda: first.ssh_proc.poll() is not None)
        assert m.is_svc_connection_healthy("mlflow", node) == (False, second.local_port)
        # something else that listens on the port is not the tunnel
        second.disconnect()
        holder = Listener(first.local_port)
        try:
            assert m.is_svc_connection_healthy("mlflow", node, need_http_connection=False) == (False, first.local_port)
        finally:
            holder.close()
    finally:
        site.close()


def test_health_on_the_local_container_node(monkeypatch, fast_tunnels):
    listener = Listener()
    try:
        set_constant(monkeypatch, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": 9000, "mlflow": listener.port, "sparkui": 4040})
        m = TCPTunnelManager()
        for kind in ("local", "local+k8s"):  # a node inside a pod is tested as the local container
            assert m.is_svc_connection_healthy("mlflow", StubNode(kind), need_http_connection=False) == (True, listener.port)
            assert m.is_svc_connection_healthy("mlflow", StubNode(kind)) == (False, listener.port)  # no HTTP
        assert m.is_svc_connection_healthy("tensorboard", StubNode("local")) == (False, -1)
        assert m.is_svc_connection_healthy("mlflow", StubNode("other")) == (False, -1)
    finally:
        listener.close()


@pytest.mark.filterwarnings("ignore::urllib3.exceptions.InsecureRequestWarning")
@pytest.mark.parametrize("tls", [False, True])
def test_health_on_a_cluster_node_bearer_only_over_https(service_peer, fast_tunnels, tls):
    service = KnownService(service_peer, "svc", tls)
    try:
        m = TCPTunnelManager()
        node = StubNode("k8s", instance_id="i-7", dns_address=f"127.0.0.1:{service.port}", port=443 if tls else 80,
                        token="jwt-secret")
        assert m.is_svc_connection_healthy("mlflow", node, "/api") == (True, node.port)
        name, method, path, headers = ext_svc_hits(service_peer)[-1]
        assert (method, path) == ("GET", "/wn/i-7/mlflow/api")
        assert headers.get("Authorization") == ("Bearer jwt-secret" if tls else None)
        # the notebook asks for no token
        asked = node.token_asked
        assert m.is_svc_connection_healthy("jupyter_lab", node)[0] is True
        assert node.token_asked == asked and "Authorization" not in ext_svc_hits(service_peer)[-1][3]
        node.token = None
        m.is_svc_connection_healthy("sparkui", node, need_http_connection=False)
        assert "Authorization" not in ext_svc_hits(service_peer)[-1][3]
    finally:
        service.stop()
    # a service that does not answer: the node's port; a name outside the families: (False, -1)
    assert m.is_svc_connection_healthy("mlflow", node) == (False, node.port)
    assert m.is_svc_connection_healthy("tensorboard", node) == (False, -1)


def test_health_swallows_errors():
    class Broken(StubNode):
        def get_jwt_access_token(self):
            raise RuntimeError("no token")
    assert TCPTunnelManager().is_svc_connection_healthy("mlflow", Broken("k8s")) == (False, -1)
    with pytest.raises(TypeError, match="Argument 'url_suffix'"):
        TCPTunnelManager().is_svc_connection_healthy("mlflow", StubNode(), None)


def local_node(peer, instance_id="i-local"):
    region = CloudRegion("local", "container", "Container", "co")
    node = LocalCloudNode(region=region, instance_id=instance_id, uuid="u-" + instance_id, dns_address="127.0.0.1",
                          state=NodeState.RUNNING)
    node.port = peer.port
    return node


def test_start_on_the_local_container_node(service_peer, fast_tunnels):
    m = TCPTunnelManager(dark_mode=False)
    assert m.start_known_service("jupyter_lab", local_node(service_peer)) == (9000, {"token": "tok-jupyter_lab"})
    request = service_peer.requests("StartExtSvc")[0].request
    assert {k: request[k] for k in ("svc_name", "port", "dark_mode", "auto_start_after_failure",
                                    "singleton_service_per_node")} == {
        "svc_name": "jupyter_lab", "port": 9000, "dark_mode": False, "auto_start_after_failure": False,
        "singleton_service_per_node": True}
    assert service_peer.connections[0].path.rstrip("/").endswith("w0")
    assert m.burrowkit_list == []


def test_start_inside_a_pod_uses_the_catalogue_port(service_peer, fast_tunnels, monkeypatch):
    monkeypatch.setenv("KUBERNETES_SERVICE_HOST", "10.0.0.1")
    node = local_node(service_peer)
    assert node.is_k8s
    port, options = TCPTunnelManager().start_known_service("mlflow", node, auto_start_after_failure=True)
    assert port == 5500 and service_peer.requests("StartExtSvc")[0].request["auto_start_after_failure"] is True


def test_start_refused(service_peer, fast_tunnels):
    service_peer.ext_svc_refuse = ("No space left", None)
    with pytest.raises(ConnectionError) as err:
        TCPTunnelManager().start_known_service("mlflow", local_node(service_peer))
    assert str(err.value) == "Could not connect Worker mlflow endpoint.\nNo space left\nNone"


def test_start_self_starting_and_unsupported(service_peer, capture_logs):
    logs = capture_logs("tarvena.core")
    m = TCPTunnelManager()
    assert m.start_known_service("sparkui", StubNode("other")) == (-1, None)
    assert logs.lines() == ["Skipping to start service sparkui on Worker since we expect it running already"]
    with pytest.raises(NotImplementedError, match="^Using external service on this type of Worker is not supported yet$"):
        m.start_known_service("mlflow", StubNode("other"))
    with pytest.raises(KeyError):
        m.start_known_service("tensorboard", local_node(service_peer))
    with pytest.raises(TypeError, match="Argument 'svc_name'"):
        m.start_known_service(None, StubNode("other"))
    assert service_peer.requests("StartExtSvc") == []


def test_get_or_start_reuses_then_starts(service_peer, fast_tunnels, monkeypatch):
    port = free_port()
    set_constant(monkeypatch, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": 9000, "mlflow": port, "sparkui": 4040})
    service_peer.ext_svc_use_request_port = True
    m = TCPTunnelManager()
    node = local_node(service_peer)
    assert m.get_or_start_known_service("mlflow", node) == (True, port, {"token": "tok-mlflow"})
    assert len(service_peer.requests("StartExtSvc")) == 1
    assert m.get_or_start_known_service("mlflow", node) == (True, port, None)  # answers: no request
    assert len(service_peer.requests("StartExtSvc")) == 1


class Scripted(TCPTunnelManager):
    """A manager whose health answers and start requests are scripted."""

    def __init__(self, answers, start_error=None):
        super().__init__()
        self.answers, self.tests, self.starts, self.start_error = list(answers), 0, [], start_error

    def is_svc_connection_healthy(self, svc_name, node, url_suffix="", need_http_connection=True):
        self.tests += 1
        return self.answers.pop(0) if self.answers else (False, 7)

    def start_known_service(self, svc_name, node, auto_start_after_failure=False, singleton_service_per_node=True):
        self.starts.append((svc_name, auto_start_after_failure, singleton_service_per_node))
        if self.start_error:
            raise self.start_error
        return 1234, {"token": "t"}


def test_get_or_start_polls_until_healthy(fast_tunnels):
    m = Scripted([(False, 1), (False, 2), (False, 3), (True, 9)])
    assert m.get_or_start_known_service("mlflow", StubNode("local"), True, False) == (True, 9, {"token": "t"})
    assert m.tests == 4 and m.starts == [("mlflow", True, False)]


def test_get_or_start_time_limit(fast_tunnels, monkeypatch):
    # on a clock of the test's own, which only the polls' pauses move: as many polls as fit in the limit,
    # however busy the machine
    clock = [1000.0]
    monkeypatch.setattr(time, "monotonic", lambda: clock[0])
    monkeypatch.setattr(time, "sleep", lambda seconds: clock.__setitem__(0, clock[0] + seconds))
    monkeypatch.setattr(burrowkit, "SERVICE_POLL_SEC", 0.125)
    set_constant(monkeypatch, "BURROWKIT_WAIT_FOR_REMOTE_SVC_TO_RESPOND_SEC", 0.5)
    m = Scripted([])
    assert m.get_or_start_known_service("mlflow", StubNode("local")) == (False, 7, {"token": "t"})
    assert m.tests == 1 + 5 and clock == [1000.625]  # the first test, then five polls: the fifth pause passes 0.5 s


def test_get_or_start_notebook_on_a_cluster_always_starts(fast_tunnels):
    m = Scripted([(True, 443)])
    assert m.get_or_start_known_service("jupyter_lab", StubNode("k8s"), url_suffix="lab") == (True, 443, {"token": "t"})
    assert m.tests == 1 and len(m.starts) == 1


def test_get_or_start_self_starting_and_failed_start(fast_tunnels, capture_logs):
    logs = capture_logs("tarvena.core")
    m = Scripted([])
    assert m.get_or_start_known_service("sparkui", StubNode("local")) == (False, -1, None)
    assert m.starts == [] and logs.lines() == ["Skipping to start service sparkui on Worker since we expect it running already"]
    m = Scripted([], start_error=ConnectionError("refused"))
    with pytest.raises(ConnectionError, match="refused"):
        m.get_or_start_known_service("mlflow", StubNode("local"))
    assert m.tests == 1  # the reuse test only
    with pytest.raises(TypeError, match="Argument 'url_suffix'"):
        m.get_or_start_known_service("mlflow", StubNode("local"), url_suffix=None)
