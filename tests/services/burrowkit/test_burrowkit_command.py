"""A tunnel's record and its ssh command: the exact text form, the argument
list ssh is started from, the proxy option and the masked debug line."""
import pytest

from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.burrowkit import TCPTunnel

from tunnel_helpers import fast_tunnels, tunnels, wait_until  # noqa: F401  (fixtures)
from peers.sshd import calls, fake_ssh

FIELDS = ["ssh_proc", "svc_name", "instance_id", "host_dns", "key_path", "remote_port", "local_port", "keep_alive",
          "keep_alive_thread_working", "open_browser", "ssh_conn_str", "_ssh_args", "is_http_connection",
          "healthy_connection", "start_disconnect", "std_out", "std_err"]


def make(**kw):
    args = dict(svc_name="jupyter_lab", instance_id="i-1", host_dns="ec2.example", key_path="/k/key.pem",
                remote_port=9000, local_port=9000)
    args.update(kw)
    return TCPTunnel(**args)


@pytest.fixture
def proxy(monkeypatch):
    """proxy(custom_ssh_text, password): a proxy in force with that custom ssh option."""
    def set_proxy(custom, password=None):
        monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", True)
        monkeypatch.setattr(type(basesettings_glbl), "proxy_enabled", property(lambda self: True))
        monkeypatch.setattr(type(basesettings_glbl), "get_proxy_conf_for_ssh", lambda self: custom)
        monkeypatch.setattr(type(basesettings_glbl), "network__proxy_pwd", property(lambda self: password))
    monkeypatch.setattr(type(basesettings_glbl), "proxy_enabled", property(lambda self: False))
    return set_proxy


def test_record_and_command(proxy, capture_logs):
    logs = capture_logs("tarvena.core")
    t = make()
    assert list(vars(t)) == FIELDS
    assert t.ssh_conn_str == ('ssh -N -C -L 9000:localhost:9000 ubuntu@ec2.example '
                              '-o StrictHostKeyChecking=accept-new -i "/k/key.pem"    ')
    # ssh listens on 127.0.0.1 alone and ends when it cannot (a port taken after the search)
    assert t._ssh_args == ["ssh", "-N", "-C", "-L", "127.0.0.1:9000:localhost:9000", "ubuntu@ec2.example", "-o",
                           "StrictHostKeyChecking=accept-new", "-o", "ExitOnForwardFailure=yes", "-i", "/k/key.pem"]
    assert (t.ssh_proc, t.is_http_connection, t.healthy_connection, t.start_disconnect) == (None, None, None, False)
    assert (t.std_out, t.std_err, t.keep_alive, t.open_browser, t.keep_alive_thread_working) == (b"", b"", True, False, False)
    assert logs.lines() == ["Opening SStunnel using command:" + t.ssh_conn_str]
    assert not hasattr(t, "compress")
    assert TCPTunnel.logger.name == "tarvena.core" and TCPTunnel.basesettings is basesettings_glbl


def test_without_compression_and_other_ports(proxy):
    t = make(compress=0, local_port=9003, remote_port=41234, keep_alive=False, open_browser=1)
    assert t.ssh_conn_str.startswith("ssh -N  -L 9003:localhost:41234 ubuntu@")
    assert "-C" not in t._ssh_args and (t.keep_alive, t.open_browser) == (False, 1)


def test_custom_proxy_option(proxy):
    proxy('-o "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p"')
    t = make()
    assert t.ssh_conn_str.endswith('"/k/key.pem"   -o "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p" ')
    assert t._ssh_args[-2:] == ["-o", "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p"]


@pytest.mark.parametrize("value", [None, ""])
def test_no_proxy_text(proxy, value):
    proxy(value)
    assert make().ssh_conn_str.endswith('"/k/key.pem"    ')


def test_proxy_option_of_another_kind(proxy):
    proxy(42)
    with pytest.raises(TypeError):
        make()


def test_proxy_password_is_masked_in_the_debug_line(proxy, capture_logs):
    logs = capture_logs("tarvena.core")
    password = 'p@ss"; rm -rf / $(id) `x`'
    option = f'-o "ProxyCommand=nc -X connect -x proxy.local:3128 -P ann:{password} %h %p"'
    proxy(option, password)
    t = make()
    assert password in t.ssh_conn_str
    line = logs.lines()[0]
    assert line.startswith("Opening SStunnel using command:ssh -N -C") and password not in line
    assert "ann:********" in line


@pytest.mark.parametrize("name, value", [
    ("svc_name", None), ("instance_id", 1), ("host_dns", b"h"), ("key_path", None), ("remote_port", "9000"),
    ("local_port", 9000.0), ("local_port", True),
])
def test_typed_arguments_refused_before_anything(proxy, capture_logs, name, value):
    logs = capture_logs("tarvena.core")
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        make(**{name: value})
    assert logs.lines() == []


@pytest.mark.parametrize("host, key", [
    ("h; touch PWNED", "/k/key.pem"), ("$(touch PWNED)", "/k/a b;touch PWNED.pem"), ("-oProxyCommand=touch PWNED", "`touch PWNED`"),
])
def test_shell_characters_reach_ssh_as_plain_arguments(tmp_path, monkeypatch, fast_tunnels, tunnels, proxy, host, key):
    """No shell sees the values: they arrive at ssh unchanged, each one argument."""
    monkeypatch.chdir(tmp_path)
    record = tmp_path / "ssh.jsonl"
    fake_ssh(tmp_path / "bin", record, fail=True)
    monkeypatch.setenv("PATH", f"{tmp_path / 'bin'}:/usr/bin:/bin")
    t = make(host_dns=host, key_path=key, keep_alive=False)
    tunnels.append(t)
    t.connect()
    assert wait_until(lambda: calls(record))
    assert calls(record)[0] == t._ssh_args[1:]
    assert ("ubuntu@" + host) in calls(record)[0] and key in calls(record)[0]
    assert not (tmp_path / "PWNED").exists()


def test_constructor_starts_nothing(proxy):
    import threading
    before = set(threading.enumerate())
    t = make()
    started = [th for th in set(threading.enumerate()) - before if th.name.startswith("tcp-tunnel")]
    assert t.ssh_proc is None and started == []
