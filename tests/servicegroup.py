"""Servers a test session starts (an MLflow server and its workers, sshd) as a
process group that ends with the session, however the session ends.

`start_service(argv, ...)` starts a small keeper process that runs the server
as the leader of a process group of its own. The keeper holds the read end of
a pipe whose write end only this test process holds: when this process ends
(a normal end, an exception, SIGKILL of a pytest-xdist worker, Ctrl-C of
`make test`), the kernel closes the write end, the keeper sees the end of its
input and ends the server's whole group (SIGTERM, then SIGKILL after a grace
period). When the server ends by itself, the keeper ends what is left of its
group and exits with the server's status, so `poll()` and `wait()` on the
handle it returns tell about the server.

`stop_service(proc)` ends the group and waits for the keeper.
"""
from __future__ import annotations

import os
import signal
import subprocess
import sys

# the keeper: argv[1:] is the server's command line
_KEEPER = r"""
import os, select, signal, subprocess, sys, time
child = subprocess.Popen(sys.argv[1:], stdin=subprocess.DEVNULL, process_group=0)


def end_group(status):
    for sig, grace in ((signal.SIGTERM, 10), (signal.SIGKILL, 0)):
        try:
            os.killpg(child.pid, sig)
        except ProcessLookupError:
            break
        deadline = time.monotonic() + grace
        while child.poll() is None and time.monotonic() < deadline:
            time.sleep(0.1)
        time.sleep(0.5)   # the server's workers end after it
    child.poll()
    sys.exit(status)


while True:
    ready, _, _ = select.select([0], [], [], 0.5)
    if ready and not os.read(0, 4096):
        end_group(0)                 # the test process is gone, or stops us
    status = child.poll()
    if status is not None:
        end_group(status if status >= 0 else 128 - status)
"""


def start_service(argv: list[str], **popen_kw) -> subprocess.Popen:
    """Start `argv` in a process group that ends when this process ends. `popen_kw` is passed on (cwd, env,
    stdout, stderr): the server inherits the keeper's output streams."""
    for key in ("stdin", "start_new_session", "preexec_fn", "process_group"):
        if key in popen_kw:
            raise TypeError(f"start_service sets {key} itself")
    return subprocess.Popen([sys.executable, "-c", _KEEPER, *argv], stdin=subprocess.PIPE,
                            start_new_session=True, **popen_kw)


def stop_service(proc: subprocess.Popen, grace: float = 30) -> None:
    """End the service's whole group (the keeper's end of input) and wait for the keeper; a keeper that does not
    end within `grace` seconds is killed."""
    if proc.stdin is not None and not proc.stdin.closed:
        proc.stdin.close()
    try:
        proc.wait(grace)
    except subprocess.TimeoutExpired:
        proc.kill()
        proc.wait()
