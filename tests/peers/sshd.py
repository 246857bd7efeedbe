"""OpenSSH on loopback for the tunnel tests, and a stand-in ssh client.

`sshd` (session fixture) starts `sshd -D -f <own config>` from a temporary
folder with its own host key and one authorised test key, listening on port
22 of 127.0.0.1 (or of 127.0.0.2, .3, ... when that address's port 22 is
taken). Tunnels log in as "ubuntu": the fixture creates that account when it
is missing (no usable password, key login only) and removes it afterwards.
Without root none of this can be done and the tests that use it are skipped
with the reason. Mark such tests `@pytest.mark.xdist_group("sshd")`.

The real ssh client keeps host keys in the known-hosts file of the account's
home folder (it does not read $HOME). `real_ssh(bin_dir, server)` puts an
`ssh` first on PATH that records its arguments and runs /usr/bin/ssh with the
server's own known-hosts file and no user configuration, so the tests never
touch the real account's files.

`fake_ssh(bin_dir, record)` installs a stand-in `ssh` that records its
arguments and really forwards the local port of its `-L` option (on its bind
address, 127.0.0.1 when none is given) to the port on 127.0.0.1, until it is
killed; a local port it cannot bind ends it at once with OpenSSH's messages
(as ExitOnForwardFailure=yes does); `fail=True` makes it exit at once with an
error on standard error instead.
"""
from __future__ import annotations

import json
import os
import shlex
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
from pathlib import Path

try:
    import pytest
except ImportError:  # run as the ssh program itself, without site packages
    pytest = None

LOGIN = "ubuntu"
SSHD_PROGRAMS = ("/usr/sbin/sshd", "/usr/local/sbin/sshd")
SSH_CLIENT = "/usr/bin/ssh"


class SshdServer:
    def __init__(self, folder: Path, address: str, key_path: str, known_hosts: str, proc, created_user: bool):
        self.folder, self.address, self.key_path, self.known_hosts = folder, address, key_path, known_hosts
        self.proc, self.created_user = proc, created_user


def _port_free(address: str, port: int = 22) -> bool:
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        try:
            s.bind((address, port))
        except OSError:
            return False
    return True


def _wait_listening(address: str, proc, timeout: float = 60.0) -> bool:
    end = time.monotonic() + timeout
    while time.monotonic() < end and proc.poll() is None:
        with socket.socket() as s:
            if s.connect_ex((address, 22)) == 0:
                return True
        time.sleep(0.05)
    return False


def _sshd_program() -> str | None:
    return next((p for p in SSHD_PROGRAMS if os.access(p, os.X_OK)), shutil.which("sshd"))


# Test sessions running side by side (pytest-xdist workers) share the login
# account: each registers itself in this folder while it runs, and the last one
# to leave removes the account when a test session created it.
_LOGIN_STATE = Path(tempfile.gettempdir()) / "tarvena-test-login-ubuntu"


def _login_lock():
    import fcntl
    _LOGIN_STATE.mkdir(exist_ok=True)
    f = open(_LOGIN_STATE / "lock", "w")
    fcntl.flock(f, fcntl.LOCK_EX)
    return f


def _alive(pid: int) -> bool:
    try:
        os.kill(pid, 0)
    except ProcessLookupError:
        return False
    except PermissionError:
        pass
    return True


def _enter_login():
    """Creates the login account when missing (no usable password, key login only)."""
    import pwd
    with _login_lock():
        try:
            pwd.getpwnam(LOGIN)
        except KeyError:
            subprocess.run(["useradd", "--create-home", "--shell", "/bin/sh", LOGIN], check=True,
                           stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
            # "*" is no valid password, without the "!" that sshd takes for a locked account
            subprocess.run(["usermod", "-p", "*", LOGIN], check=True, stdout=subprocess.DEVNULL)
            (_LOGIN_STATE / "created").touch()
        (_LOGIN_STATE / f"session-{os.getpid()}").touch()


def _leave_login():
    with _login_lock():
        (_LOGIN_STATE / f"session-{os.getpid()}").unlink(missing_ok=True)
        others = [p for p in _LOGIN_STATE.glob("session-*") if _alive(int(p.name.split("-")[1]))]
        if not others and (_LOGIN_STATE / "created").exists():
            subprocess.run(["userdel", "--force", "--remove", LOGIN], stdout=subprocess.DEVNULL,
                           stderr=subprocess.DEVNULL)
            (_LOGIN_STATE / "created").unlink()


def _start_sshd(program: str, folder: Path):
    """sshd on port 22 of the first loopback address where it comes up: (address, process)."""
    for i in range(1, 20):
        address = f"127.0.0.{i}"
        if not _port_free(address):
            continue
        config = folder / "sshd_config"
        config.write_text("\n".join([
            "Port 22", f"ListenAddress {address}", f"HostKey {folder / 'host_key'}", f"PidFile {folder / 'sshd.pid'}",
            f"AuthorizedKeysFile {folder / 'authorized_keys'}", "StrictModes no", "PubkeyAuthentication yes",
            "PasswordAuthentication no", "KbdInteractiveAuthentication no", "UsePAM no", f"AllowUsers {LOGIN}",
            "AllowTcpForwarding local", "PermitRootLogin no", "X11Forwarding no", "LogLevel ERROR", "",
        ]))
        proc = subprocess.Popen([program, "-D", "-e", "-f", str(config)], stdout=subprocess.DEVNULL,
                                stderr=open(folder / "sshd.log", "wb"))
        # another session may have taken the address meanwhile: then this sshd ends at once
        if _wait_listening(address, proc) and not _ended_within(proc, 0.5):
            return address, proc
        proc.kill()
        proc.wait()
    pytest.skip("sshd could not listen on port 22 of 127.0.0.1 to 127.0.0.19")


def _ended_within(proc, seconds: float) -> bool:
    try:
        proc.wait(seconds)
        return True
    except subprocess.TimeoutExpired:
        return False


def _sshd():
    if os.geteuid() != 0:
        pytest.skip("the real sshd needs root: it binds port 22 and creates the login account \"ubuntu\"")
    program = _sshd_program()
    if program is None or not os.access(SSH_CLIENT, os.X_OK):
        pytest.skip("OpenSSH (sshd and ssh) is not installed; `make test` installs openssh-server")
    folder = Path(tempfile.mkdtemp(prefix="tarvena-sshd-"))
    os.chmod(folder, 0o755)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(folder / "host_key")], check=True)
    subprocess.run(["ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", str(folder / "user_key")], check=True)
    shutil.copy(folder / "user_key.pub", folder / "authorized_keys")
    os.chmod(folder / "authorized_keys", 0o644)
    os.makedirs("/run/sshd", mode=0o755, exist_ok=True)  # the privilege separation folder
    _enter_login()
    proc = None
    try:
        address, proc = _start_sshd(program, folder)
        yield SshdServer(folder, address, str(folder / "user_key"), str(folder / "known_hosts"), proc, True)
    finally:
        if proc is not None:
            proc.terminate()
            if not _ended_within(proc, 10):
                proc.kill()
                proc.wait()
        _leave_login()
        shutil.rmtree(folder, ignore_errors=True)


if pytest is not None:
    sshd = pytest.fixture(scope="session", name="sshd")(_sshd)


def _install(bin_dir, name: str, argv: list[str]) -> Path:
    bin_dir = Path(bin_dir)
    bin_dir.mkdir(parents=True, exist_ok=True)
    program = bin_dir / name
    program.write_text("#!/bin/sh\nexec " + " ".join(shlex.quote(a) for a in argv) + ' "$@"\n')
    program.chmod(0o755)
    return program


def real_ssh(bin_dir, server: SshdServer, record) -> Path:
    """`ssh` that records its arguments and runs the real client against the server's known hosts."""
    return _install(bin_dir, "ssh", [sys.executable, "-S", os.path.abspath(__file__), "real", str(record),
                                     server.known_hosts])


def fake_ssh(bin_dir, record, fail: bool = False) -> Path:
    """`ssh` that records its arguments and forwards its -L port on loopback (or fails at once)."""
    return _install(bin_dir, "ssh", [sys.executable, "-S", os.path.abspath(__file__), "fake", str(record),
                                     "fail" if fail else "forward"])


def calls(record) -> list[list[str]]:
    path = Path(record)
    return [json.loads(line) for line in path.read_text().splitlines()] if path.exists() else []


def _record(record: str, argv: list[str]):
    with open(record, "a", encoding="utf-8") as f:
        f.write(json.dumps(argv) + "\n")


def _pipe(src: socket.socket, dst: socket.socket):
    try:
        while True:
            data = src.recv(65536)
            if not data:
                break
            dst.sendall(data)
    except OSError:
        pass
    finally:
        for s in (src, dst):
            try:
                s.shutdown(socket.SHUT_RDWR)
            except OSError:
                pass


def _forward(argv: list[str]) -> int:
    forwarding = argv[argv.index("-L") + 1].split(":")
    bind_address = forwarding.pop(0) if len(forwarding) == 4 else "127.0.0.1"
    local, _host, remote = forwarding
    server = socket.socket()
    server.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
    try:
        server.bind((bind_address, int(local)))
    except OSError:
        # as OpenSSH with ExitOnForwardFailure=yes
        sys.stderr.write(f"bind [{bind_address}]:{local}: Address already in use\r\n"
                         f"channel_setup_fwd_listener_tcpip: cannot listen to port: {local}\r\n"
                         "Could not request local forwarding.\r\n")
        return 255
    server.listen(16)
    while True:
        client, _ = server.accept()
        try:
            upstream = socket.create_connection(("127.0.0.1", int(remote)))
        except OSError:
            client.close()
            continue
        for a, b in ((client, upstream), (upstream, client)):
            threading.Thread(target=_pipe, args=(a, b), daemon=True).start()


def main(argv: list[str]) -> int:
    mode, record = argv[0], argv[1]
    if mode == "real":
        known_hosts, args = argv[2], argv[3:]
        _record(record, args)
        os.execv(SSH_CLIENT, [SSH_CLIENT, "-F", "none", "-o", "UserKnownHostsFile=" + known_hosts,
                              "-o", "BatchMode=yes", *args])
    behaviour, args = argv[2], argv[3:]
    _record(record, args)
    if behaviour == "fail":
        sys.stderr.write("ssh: connect to host: Connection refused\n")
        return 255
    return _forward(args)


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
