"""The tunnel manager: its list, local ports, default ports, and the ending of tunnels."""
import random

import pytest

from tarvenacore import burrowkit
from tarvenacore.burrowkit import TCPTunnel, TCPTunnelManager

import time

from tunnel_helpers import Listener, Stuck, StubNode
from coredef_values import set_constant


class FakeTunnel:
    """Stands in for TCPTunnel in the manager's list; records connect and disconnect."""
    events = []

    def __init__(self, **kw):
        if kw.get("host_dns") == "bad":
            raise ValueError("cannot build")
        self.__dict__.update(kw)
        self.local_port = kw["local_port"]

    def connect(self):
        if self.host_dns == "fails":
            raise RuntimeError("thread")
        FakeTunnel.events.append(("connect", self.svc_name, self.local_port))

    def disconnect(self):
        FakeTunnel.events.append(("disconnect", self.svc_name, self.local_port))


@pytest.fixture
def manager(monkeypatch):
    FakeTunnel.events = []
    monkeypatch.setattr(burrowkit, "TCPTunnel", FakeTunnel)
    return TCPTunnelManager()


def add(m, svc="jupyter_lab", instance="i-1", port=9000):
    m.add_burrowkit(svc, instance, "host", "/k.pem", 8888, port)


def test_new_manager():
    m = TCPTunnelManager()
    assert vars(m) == {"burrowkit_list": [], "dark_mode": True}
    assert TCPTunnelManager(dark_mode=False).dark_mode is False
    assert TCPTunnelManager.SELF_STARTING_SERVICES == ["sparkui"]


def test_add_and_remove(manager, capture_logs):
    logs = capture_logs("tarvena.core")
    add(manager, port=9000)
    add(manager, port=9001)  # same service and node: two entries, in call order
    assert [t.local_port for t in manager.burrowkit_list] == [9000, 9001]
    assert FakeTunnel.events == [("connect", "jupyter_lab", 9000), ("connect", "jupyter_lab", 9001)]
    manager.remove_burrowkit("i-1", "jupyter_lab")
    assert [t.local_port for t in manager.burrowkit_list] == [9001]
    assert FakeTunnel.events[-1] == ("disconnect", "jupyter_lab", 9000)
    assert logs.lines() == ["Removed tcp tunnel for instance id: i-1"]
    manager.remove_burrowkit("i-2", "jupyter_lab")
    manager.remove_burrowkit("jupyter_lab", "i-1")  # instance id first
    assert len(manager.burrowkit_list) == 1 and len(logs.lines()) == 1
    with pytest.raises(TypeError, match="Argument 'instance_id'"):
        manager.remove_burrowkit(None, "jupyter_lab")


@pytest.mark.parametrize("host", ["bad", "fails"])
def test_failed_add_lists_nothing(manager, host):
    with pytest.raises((ValueError, RuntimeError)):
        manager.add_burrowkit("mlflow", "i-1", host, "/k.pem", 1, 2)
    assert manager.burrowkit_list == []


def test_singleton_replacement_and_disconnect_all(manager, capture_logs):
    logs = capture_logs("tarvena.core")
    node = StubNode("aws", instance_id="i-1")
    assert manager._kill_existing_tunnel_for_singleton_svc("jupyter_lab", node) == -1 and FakeTunnel.events == []
    add(manager, port=9000)
    add(manager, svc="mlflow", port=5500)
    add(manager, port=9001)
    add(manager, instance="i-2", port=9002)
    FakeTunnel.events = []
    assert manager._kill_existing_tunnel_for_singleton_svc("jupyter_lab", node) == 9001
    assert FakeTunnel.events == [("disconnect", "jupyter_lab", 9000), ("disconnect", "jupyter_lab", 9001)]
    assert len(manager.burrowkit_list) == 4
    FakeTunnel.events = []
    manager.disconnect_all_tcp_tunnels("i-2")
    assert FakeTunnel.events == [("disconnect", "jupyter_lab", 9002)]
    manager.disconnect_all_tcp_tunnels()
    assert [e[2] for e in FakeTunnel.events[1:]] == [9000, 5500, 9001, 9002]
    assert logs.lines()[-4:] == ["Disconnecting tcp tunnel for " + n for n in ("jupyter_lab", "mlflow", "jupyter_lab", "jupyter_lab")]
    assert len(manager.burrowkit_list) == 4
    with pytest.raises(TypeError, match="Argument 'instance_id'"):
        manager.disconnect_all_tcp_tunnels(5)


def test_port_probe():
    listener = Listener()
    try:
        assert TCPTunnelManager._port_already_used(listener.port) is True
    finally:
        listener.close()
    assert TCPTunnelManager._port_already_used(listener.port) is False
    assert TCPTunnelManager._port_already_used(65536) is False and TCPTunnelManager._port_already_used(-5) is False


def test_port_probe_of_a_listener_that_never_accepts(monkeypatch):
    # a connection attempt left to the system gets its answer after two minutes and more
    monkeypatch.setattr(burrowkit, "PORT_PROBE_TIMEOUT_SEC", 0.5)
    stuck = Stuck()
    try:
        started = time.monotonic()
        assert TCPTunnelManager._port_already_used(stuck.port) is True  # taken, though it never answers
        assert TCPTunnel.test_tcp_connection_on_port(stuck.port) is False  # and no service answers there
        assert time.monotonic() - started < 60  # two probes of 0.5 s, with a generous margin
    finally:
        stuck.close()


def test_find_port_skips_ports_in_use(monkeypatch):
    for _ in range(20):
        base = random.randint(20000, 40000)
        try:
            listeners = [Listener(base), Listener(base + 1)]
        except OSError:
            continue
        break
    try:
        set_constant(monkeypatch, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": base, "mlflow": 5500, "sparkui": 4040})
        assert TCPTunnelManager._find_port("jupyter_lab") == base + 2
    finally:
        for listener in listeners:
            listener.close()


def test_find_port_with_nothing_free(monkeypatch):
    probed = []
    monkeypatch.setattr(TCPTunnelManager, "_port_already_used", staticmethod(lambda p: probed.append(p) or True))
    with pytest.raises(ConnectionError, match=r"^Could not find a suitable local port in range 9000 - 9100$"):
        TCPTunnelManager._find_port("jupyter_lab")
    assert probed == list(range(9000, 9100))
    monkeypatch.setattr(TCPTunnelManager, "_port_already_used", staticmethod(lambda p: False))
    assert TCPTunnelManager._find_port("sparkui") == 4040


@pytest.mark.parametrize("name", ["Jupyter_lab", "unknown"])
def test_find_port_unknown_name(monkeypatch, name):
    monkeypatch.setattr(TCPTunnelManager, "_port_already_used", staticmethod(lambda p: pytest.fail("probed")))
    with pytest.raises(KeyError):
        TCPTunnelManager._find_port(name)


@pytest.mark.parametrize("name, port", [("jupyter_lab", 8888), ("JUPYTER", 8888), ("jupyterhub", 8888),
                                        ("MLflow-x", 5000), ("mlflow", 5000)])
def test_default_port(name, port):
    assert TCPTunnelManager.get_default_port(name) == port


def test_default_port_unknown():
    with pytest.raises(NotImplementedError, match="^Unknown service sparkui$"):
        TCPTunnelManager.get_default_port("SPARKUI")


def test_used_port_service_names(monkeypatch):
    used = {5500, 4040}
    monkeypatch.setattr(TCPTunnelManager, "_port_already_used", staticmethod(lambda p: p in used))
    assert TCPTunnelManager.get_used_port_service_names() == ["mlflow", "sparkui"]
    used.clear()
    assert TCPTunnelManager.get_used_port_service_names() == []


def test_stop_known_service_is_not_implemented():
    with pytest.raises(NotImplementedError) as err:
        TCPTunnelManager().stop_known_service("mlflow", StubNode())
    assert str(err.value) == ""
