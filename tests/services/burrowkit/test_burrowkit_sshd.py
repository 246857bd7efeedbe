"""Tunnels through a real OpenSSH server on loopback (the `sshd` session
fixture; skipped with the reason where it cannot run), and the whole road of
a known service on a node built from an AWS image: the start request to the
worker peer, the tunnel from a free local port, reuse of that port when the
service is started again, and removal. The road also runs with the stand-in
ssh, which covers it where no sshd can be started."""
import os
import shutil
import signal
import subprocess
import sys
import time
import uuid

import pytest

from peers.sshd import calls, fake_ssh, real_ssh, sshd  # noqa: F401  (fixture)
from peers.worker import WorkerPeer, ext_svc_hits, stop_known_services
from tarvenacore import burrowkit
from tarvenacore.basekinds import CoreDef
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.burrowkit import TCPTunnel, TCPTunnelManager
from tarvenacore.hostcargo import InstanceFilesManager
from tarvenacore.skyatlas import AWSCloudNode, CloudRegions

from tunnel_helpers import Listener, Site, fast_tunnels, free_port, tunnels, wait_until  # noqa: F401  (fixtures)
from coredef_values import set_constant

pytestmark = pytest.mark.xdist_group("sshd")


@pytest.fixture
def ssh_client(sshd, tmp_path, monkeypatch):
    """The real ssh client first on PATH (own known hosts, no user configuration); its record file."""
    record = tmp_path / "ssh.jsonl"
    real_ssh(tmp_path / "bin", sshd, record)
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    if os.path.exists(sshd.known_hosts):
        os.remove(sshd.known_hosts)
    return record


@pytest.fixture
def site():
    s = Site({"/": (200, {"Server": "svc"})})
    yield s
    s.close()


def test_tunnel_through_sshd_comes_back_after_a_kill(sshd, ssh_client, site, fast_tunnels, tunnels, capture_logs,
                                                      monkeypatch):
    logs = capture_logs("tarvena.core")
    # the loop's first probe comes after the start-up delay: a login through sshd on a busy machine takes a while
    monkeypatch.setattr(burrowkit, "KEEP_ALIVE_START_DELAY_SEC", 8.0)
    t = TCPTunnel("mlflow", "i-1", sshd.address, sshd.key_path, site.port, free_port())
    tunnels.append(t)
    t.connect()
    assert wait_until(lambda: t.healthy_connection and TCPTunnel.test_http_connection_on_port(t.local_port), 60), \
        t.std_err
    assert t.is_http_connection is True
    with open(sshd.known_hosts) as f:  # a host met for the first time is recorded
        assert sshd.address in f.read()
    first = t.ssh_proc
    os.kill(first.pid, signal.SIGKILL)
    assert wait_until(lambda: t.ssh_proc is not first and TCPTunnel.test_http_connection_on_port(t.local_port), 60)
    assert "Connection issue detected" in logs.lines() and len(calls(ssh_client)) >= 2
    t.disconnect()
    assert t.ssh_proc.wait(60) is not None and wait_until(lambda: not t.keep_alive_thread_working)


def test_changed_host_key_is_refused(sshd, ssh_client, site, fast_tunnels, tunnels, tmp_path):
    other = tmp_path / "other_host_key"
    os.system(f"ssh-keygen -q -t ed25519 -N '' -f {other}")
    with open(sshd.known_hosts, "w") as f:
        f.write(f"{sshd.address} " + " ".join(other.with_suffix(".pub").read_text().split()[:2]) + "\n")
    t = TCPTunnel("mlflow", "i-1", sshd.address, sshd.key_path, site.port, free_port(), keep_alive=False)
    tunnels.append(t)
    t.connect()
    assert wait_until(lambda: t.std_err, 60)
    assert b"Host key verification failed" in t.std_err or b"HOST IDENTIFICATION HAS CHANGED" in t.std_err
    assert not TCPTunnel.test_tcp_connection_on_port(t.local_port)


def test_key_path_with_blanks_and_shell_characters(sshd, ssh_client, site, fast_tunnels, tunnels, tmp_path):
    key = tmp_path / "my keys; $(touch PWNED) `id`.pem"
    shutil.copy(sshd.key_path, key)
    os.chmod(key, 0o600)
    t = TCPTunnel("mlflow", "i-1", sshd.address, str(key), site.port, free_port(), keep_alive=False)
    tunnels.append(t)
    t.connect()
    assert wait_until(lambda: TCPTunnel.test_http_connection_on_port(t.local_port), 60), t.std_err
    assert calls(ssh_client)[0][calls(ssh_client)[0].index("-i") + 1] == str(key)
    assert not (tmp_path / "PWNED").exists()


@pytest.fixture(params=["real", "stand-in"])
def any_ssh(request, tmp_path, monkeypatch):
    """(address, key path, ssh record): the real client against the loopback sshd, or the
    stand-in that forwards itself, first on PATH."""
    if request.param == "real":
        server = request.getfixturevalue("sshd")
        address, key = server.address, server.key_path
        record = tmp_path / "ssh.jsonl"
        real_ssh(tmp_path / "bin", server, record)
        if os.path.exists(server.known_hosts):
            os.remove(server.known_hosts)
    else:
        address, key, record = "127.0.0.1", str(tmp_path / "key.pem"), tmp_path / "ssh.jsonl"
        with open(key, "w") as f:
            f.write("-----BEGIN OPENSSH PRIVATE KEY-----\nstand-in\n-----END OPENSSH PRIVATE KEY-----\n")
        fake_ssh(tmp_path / "bin", record)
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}:{os.environ['PATH']}")
    return address, key, record


@pytest.fixture
def aws_road(any_ssh, tmp_path, monkeypatch, fast_tunnels):
    """(node, peer, ssh record) for a node built from an AWS image: the worker peer serves its
    processes over TLS, the node's certificates and key pair copy are in its local folder, and
    ssh is the real client against the loopback sshd, or the stand-in that forwards itself."""
    address, key, record = any_ssh
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    monkeypatch.setattr(basesettings_glbl, "network__bypass_ssl_verification", True)
    base = free_port()
    set_constant(monkeypatch, "EXT_SVC_DEFAULT_PORTS", {"jupyter_lab": base, "mlflow": base, "sparkui": 4040})
    peer = WorkerPeer(root=str(tmp_path / "worker-root"), port=0, tls=True, host=address).start()
    node = AWSCloudNode(CloudRegions.find("aws", "us-east-1"), "i-0abc", None, "node-" + uuid.uuid4().hex, "ec2",
                        address)
    node.port = peer.port
    InstanceFilesManager().save_certificates(node.uuid, peer.client_files["srv_rootCA_pem"],
                                             peer.client_files["app_user_pem"], key)
    managers = []
    yield node, peer, record, managers
    for m in managers:
        m.disconnect_all_tcp_tunnels()
    for m in managers:
        for t in m.burrowkit_list:
            assert wait_until(lambda: t.ssh_proc is None or t.ssh_proc.poll() is not None, 60), "ssh left running"
    stop_known_services(peer)
    peer.stop()
    InstanceFilesManager().delete_instance_dir(node.uuid)


def test_known_service_on_an_aws_node(aws_road):
    node, peer, record, managers = aws_road
    m = TCPTunnelManager()
    managers.append(m)
    healthy, port, options = m.get_or_start_known_service("mlflow", node)
    assert healthy is True and options == {"token": "tok-mlflow"}
    request = peer.requests("StartExtSvc")[0].request
    assert request["port"] == port == CoreDef.EXT_SVC_DEFAULT_PORTS["mlflow"]
    [tunnel] = m.burrowkit_list
    key_copy = InstanceFilesManager().get_certificate_full_paths(node.uuid)[2]
    service_port = peer.__dict__["ext_services"]["mlflow"].port
    assert calls(record)[0] == ["-N", "-C", "-L", f"127.0.0.1:{port}:localhost:{service_port}",
                                "ubuntu@" + node.dns_address, "-o", "StrictHostKeyChecking=accept-new",
                                "-o", "ExitOnForwardFailure=yes", "-i", key_copy]
    assert (tunnel.instance_id, tunnel.host_dns, tunnel.remote_port, tunnel.local_port) == (
        "i-0abc", node.dns_address, service_port, port)
    assert ext_svc_hits(peer)  # the probes went through the tunnel

    # a second start of the singleton service takes over the local port of the first tunnel
    assert m.start_known_service("mlflow", node) == (port, {"token": "tok-mlflow"})
    assert peer.requests("StartExtSvc")[1].request["port"] == port
    old, new = m.burrowkit_list
    assert old is tunnel and old.start_disconnect is True and new.local_port == port
    assert wait_until(lambda: m.is_svc_connection_healthy("mlflow", node) == (True, port), 60)

    m.remove_burrowkit("i-0abc", "mlflow")
    assert m.burrowkit_list == [new] and new.start_disconnect is False
    m.remove_burrowkit("i-0abc", "mlflow")
    assert m.burrowkit_list == []
    assert new.ssh_proc.wait(60) is not None


def test_start_without_singleton_searches_a_port(aws_road):
    node, peer, record, managers = aws_road
    m = TCPTunnelManager()
    managers.append(m)
    first, _ = m.start_known_service("mlflow", node)
    assert wait_until(lambda: TCPTunnel.test_tcp_connection_on_port(first), 60)
    second, _ = m.start_known_service("mlflow", node, singleton_service_per_node=False)
    assert second != first and m.burrowkit_list[0].start_disconnect is False


def test_a_local_port_taken_after_the_search_is_never_healthy(any_ssh, site, fast_tunnels, tunnels, capture_logs):
    logs = capture_logs("tarvena.core")
    address, key, _ = any_ssh
    holder = Listener()  # another program took the port between the search and ssh
    try:
        t = TCPTunnel("mlflow", "i-1", address, key, site.port, holder.port)
        tunnels.append(t)
        m = TCPTunnelManager()
        m.burrowkit_list.append(t)
        node = type("Node", (), {"is_aws_ami": True, "instance_id": "i-1"})()
        t.connect()
        for _ in range(30):  # whatever ssh is doing meanwhile, nothing reports the holder's port healthy
            assert m.is_svc_connection_healthy("mlflow", node, need_http_connection=False) == (False, holder.port)
            assert t.healthy_connection is not True
            time.sleep(0.1)
        assert wait_until(lambda: b"Could not request local forwarding" in t.std_err, 60), t.std_err
        assert wait_until(lambda: f"The tunnel of mlflow could not forward local port {holder.port}: another "
                          "program holds it" in logs.lines("WARNING"))
    finally:
        holder.close()


def test_two_tunnels_on_one_port(any_ssh, site, fast_tunnels, tunnels):
    """Two managers that found the same free port: the second tunnel is not the first one's."""
    address, key, _ = any_ssh
    port = free_port()
    first = TCPTunnel("mlflow", "i-1", address, key, site.port, port, keep_alive=False)
    second = TCPTunnel("mlflow", "i-2", address, key, site.port, port, keep_alive=False)
    tunnels.extend([first, second])
    first.connect()
    assert wait_until(lambda: first.test_http_connection(), 60), first.std_err
    second.connect()
    assert wait_until(lambda: second.ssh_proc is not None and second.ssh_proc.poll() is not None, 60)
    assert second.test_tcp_connection() is False and first.test_tcp_connection() is True


TUNNEL_CHILD = """
import sys, time
from tarvenacore.burrowkit import TCPTunnel
address, key, remote, local, mode = sys.argv[1:]
t = TCPTunnel("mlflow", "i-1", address, key, int(remote), int(local))
t.connect()
end = time.monotonic() + 60
while not t.test_tcp_connection() and time.monotonic() < end:
    time.sleep(0.05)
print(t.ssh_proc.pid if t.test_tcp_connection() else "no tunnel", flush=True)
sys.stdin.readline()  # the test has seen the tunnel
if mode == "exit":
    sys.exit(0)
time.sleep(600)
"""


def running(pid: int) -> bool:
    """Whether the process exists and has not ended (a zombie has ended)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] not in ("Z", "X")
    except OSError:
        return False


@pytest.mark.parametrize("ending", ["exit", "kill"])
def test_no_ssh_outlives_the_interpreter(any_ssh, site, ending):
    address, key, _ = any_ssh
    port = free_port()
    env = dict(os.environ, PYTHONPATH=os.pathsep.join(sys.path))
    child = subprocess.Popen([sys.executable, "-c", TUNNEL_CHILD, address, key, str(site.port), str(port), ending],
                             env=env, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                             text=True)
    try:
        line = child.stdout.readline().strip()
        assert line.isdigit(), line + child.stderr.read() if child.poll() is not None else line
        ssh_pid = int(line)
        assert running(ssh_pid) and TCPTunnel.test_tcp_connection_on_port(port)
        child.stdin.write("go\n")
        child.stdin.flush()
        if ending == "kill":
            child.send_signal(signal.SIGKILL)
        assert child.wait(60) in (0, -signal.SIGKILL)
        assert wait_until(lambda: not running(ssh_pid), 30), "ssh left running"
        assert not TCPTunnel.test_tcp_connection_on_port(port)
    finally:
        if child.poll() is None:
            child.kill()
            child.wait()
