"""A tunnel's life with a stand-in ssh that really forwards its port: the
runner, keep-alive (a killed forward comes back, a forward that never works
gives up), disconnect and destruction. No ssh process outlives a test."""
import gc
import os
import signal
import threading

import pytest

from peers.sshd import calls, fake_ssh
from tarvenacore.burrowkit import TCPTunnel

from tunnel_helpers import Site, fast_tunnels, free_port, tunnels, wait_until  # noqa: F401  (fixtures)
from coredef_values import set_constant


@pytest.fixture
def ssh(tmp_path, monkeypatch):
    """ssh(fail=False): installs the stand-in ssh first on PATH; returns its record file."""
    def install(fail=False):
        record = tmp_path / f"ssh-{fail}.jsonl"
        fake_ssh(tmp_path / f"bin-{fail}", record, fail=fail)
        monkeypatch.setenv("PATH", f"{tmp_path / f'bin-{fail}'}:{os.environ['PATH']}")
        return record
    return install


@pytest.fixture
def site():
    s = Site({"/": (200, {"Server": "svc"})})
    yield s
    s.close()


def tunnel(made, remote_port, **kw):
    t = TCPTunnel(svc_name="mlflow", instance_id="i-1", host_dns="127.0.0.1", key_path="/k.pem",
                  remote_port=remote_port, local_port=free_port(), **kw)
    made.append(t)
    return t


def test_forward_without_keep_alive(ssh, site, fast_tunnels, tunnels, capture_logs):
    logs = capture_logs("tarvena.core")
    record = ssh()
    t = tunnel(tunnels, site.port, keep_alive=False)
    before = set(threading.enumerate())
    t.connect()
    assert wait_until(lambda: TCPTunnel.test_http_connection_on_port(t.local_port))
    # the runner only, no keep-alive thread (other tests' threads may start or end meanwhile)
    started = [th.name for th in set(threading.enumerate()) - before if th.name.startswith("tcp-tunnel")]
    assert len(started) == 1 and not started[0].startswith("tcp-tunnel-keep-alive")
    assert calls(record) == [t._ssh_args[1:]]
    assert t.healthy_connection is None and t.is_http_connection is None
    t.disconnect()
    assert wait_until(lambda: t.ssh_proc.poll() is not None)
    assert wait_until(lambda: "Stopped TCP tunnel. std_out: std_err:" in logs.lines())
    assert "Connecting to TCP tunnel" in logs.lines() and "Keeping tcp tunnel alive" not in logs.lines()
    assert not TCPTunnel.test_tcp_connection_on_port(t.local_port)


def test_output_of_a_failing_ssh(ssh, fast_tunnels, tunnels, capture_logs):
    logs = capture_logs("tarvena.core")
    ssh(fail=True)
    t = tunnel(tunnels, 1, keep_alive=False)
    t.connect()
    assert wait_until(lambda: t.std_err)
    assert t.std_err == b"ssh: connect to host: Connection refused\n" and t.std_out == b""
    assert wait_until(lambda: "Stopped TCP tunnel. std_out: std_err:ssh: connect to host: Connection refused\n"
                      in logs.lines())


def test_killed_forward_comes_back(ssh, site, fast_tunnels, tunnels, capture_logs):
    logs = capture_logs("tarvena.core")
    record = ssh()
    t = tunnel(tunnels, site.port)
    t.connect()
    assert wait_until(lambda: t.keep_alive_thread_working and t.healthy_connection)
    assert t.is_http_connection is True and "HTTP connection detected" in logs.lines()
    first = t.ssh_proc
    os.kill(first.pid, signal.SIGKILL)
    assert wait_until(lambda: t.ssh_proc is not first and TCPTunnel.test_http_connection_on_port(t.local_port))
    assert "Connection issue detected" in logs.lines() and len(calls(record)) >= 2
    # the loop runs the replacement itself and resumes its passes when that ends
    t.disconnect()
    assert wait_until(lambda: not t.keep_alive_thread_working)


def test_forward_that_never_works_gives_up(ssh, fast_tunnels, tunnels, capture_logs, monkeypatch):
    logs = capture_logs("tarvena.core")
    # reconnects are counted within the give-up time: long enough for some, even on a busy machine
    set_constant(monkeypatch, "TRY_RECONNECTING_FOR_SEC", 3)
    record = ssh(fail=True)
    t = tunnel(tunnels, 1)
    t.connect()
    assert wait_until(lambda: "Cannot reconnect tcp tunnel mlflow for 3 seconds. Giving up" in logs.lines(), 60)
    assert t.is_http_connection is False and t.healthy_connection is False
    assert t.keep_alive_thread_working is True  # left set on give-up
    assert len(calls(record)) >= 3 and t.ssh_proc.poll() is not None
    count = len(calls(record))
    t.connect()  # the runner alone: no new keep-alive loop
    assert wait_until(lambda: len(calls(record)) == count + 1)
    assert logs.lines().count("Keeping tcp tunnel alive") == 1


def test_healthy_tunnel_whose_worker_disappears_gives_up(ssh, site, fast_tunnels, tunnels, capture_logs,
                                                        monkeypatch):
    logs = capture_logs("tarvena.core")
    # reconnects are counted within the give-up time: long enough for some, even on a busy machine
    set_constant(monkeypatch, "TRY_RECONNECTING_FOR_SEC", 3)
    ssh()
    t = tunnel(tunnels, site.port)
    t.connect()
    assert wait_until(lambda: t.healthy_connection)
    ssh(fail=True)  # from now on ssh cannot reach the worker
    os.kill(t.ssh_proc.pid, signal.SIGKILL)
    assert wait_until(lambda: "Cannot reconnect tcp tunnel mlflow for 3 seconds. Giving up" in logs.lines(), 60)
    assert logs.lines().count("Connection issue detected") >= 2 and t.ssh_proc.poll() is not None


def test_disconnect_stops_the_keep_alive_loop(ssh, site, fast_tunnels, tunnels):
    ssh()
    t = tunnel(tunnels, site.port)
    t.connect()
    assert wait_until(lambda: t.keep_alive_thread_working and t.healthy_connection)
    t.disconnect()
    assert wait_until(lambda: not t.keep_alive_thread_working)
    assert t.ssh_proc.wait(30) is not None and t.start_disconnect is True
    t.disconnect()  # twice: nothing raised
    # connect after disconnect: a new runner and a new loop
    t.connect()
    assert wait_until(lambda: t.keep_alive_thread_working and TCPTunnel.test_tcp_connection_on_port(t.local_port))


def test_disconnect_right_after_connect_holds(ssh, site, fast_tunnels, tunnels):
    record = ssh()
    t = tunnel(tunnels, site.port, keep_alive=False)
    t.disconnect()  # before any process: only the stop request
    assert t.start_disconnect is True
    before = set(threading.enumerate())
    t.connect()
    t.disconnect()
    # once the runner has ended, no ssh is left running and none was started again
    for runner in [th for th in set(threading.enumerate()) - before if th.name.startswith("tcp-tunnel")]:
        runner.join(30)
        assert not runner.is_alive()
    assert t.ssh_proc is None or t.ssh_proc.wait(30) is not None
    assert len(calls(record)) <= 1


def test_browser_is_asked_once_per_connect(ssh, site, fast_tunnels, tunnels, monkeypatch):
    import webbrowser
    opened = []
    monkeypatch.setattr(webbrowser, "open_new_tab", lambda url: opened.append(url))
    ssh()
    t = tunnel(tunnels, site.port, keep_alive=False, open_browser=True)
    t.connect()
    assert opened == [f"http://127.0.0.1:{t.local_port}/"]


def test_missing_ssh_program(tmp_path, monkeypatch, fast_tunnels, tunnels, capture_logs):
    logs = capture_logs("tarvena.core")
    monkeypatch.setenv("PATH", str(tmp_path / "nothing-here"))
    t = tunnel(tunnels, 1, keep_alive=False)
    t.connect()
    assert wait_until(lambda: ("ERROR", "Could not start the ssh client", True) in logs.entries)
    assert t.ssh_proc is None


def test_destruction_disconnects(ssh, site, fast_tunnels):
    ssh()
    t = TCPTunnel("mlflow", "i-1", "127.0.0.1", "/k.pem", site.port, free_port(), keep_alive=False)
    t.connect()
    assert wait_until(lambda: t.ssh_proc is not None)
    proc = t.ssh_proc
    assert wait_until(lambda: TCPTunnel.test_tcp_connection_on_port(t.local_port))
    # the runner thread keeps the tunnel; __del__ is what any holder's drop calls
    t.__del__()
    assert proc.wait(30) is not None
    del t
    gc.collect()
