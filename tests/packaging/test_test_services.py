"""Servers the suite starts end with the test process that started them,
however it ends: a process group kept by a keeper that ends it when the
starter is gone."""
import os
import signal
import subprocess
import sys
import time
from pathlib import Path

import pytest

TESTS = Path(__file__).resolve().parents[1]

# a starter that runs a "server" with a worker of its own (a child of the server), prints their pids and waits
STARTER = r"""
import os, subprocess, sys, time
sys.path.insert(0, sys.argv[1])
from servicegroup import start_service
server = start_service([sys.executable, "-c",
    "import subprocess, sys, time; w = subprocess.Popen([sys.executable, '-c', 'import time; time.sleep(600)']); "
    "print(w.pid, flush=True); time.sleep(600)"], stdout=subprocess.PIPE)
worker = int(server.stdout.readline())
print(server.pid, worker, flush=True)
if sys.argv[2] == "exit":
    sys.stdin.readline()  # the test has seen the worker running
    sys.exit(0)
time.sleep(600)
"""


def _alive(pid: int) -> bool:
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except FileNotFoundError:
        return False


def _ends_within(pids, seconds: float) -> bool:
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        if not any(_alive(p) for p in pids):
            return True
        time.sleep(0.2)
    return False


@pytest.mark.parametrize("ending", ["exit", "SIGKILL", "SIGTERM"])
def test_a_server_and_its_workers_end_with_the_process_that_started_them(ending):
    starter = subprocess.Popen([sys.executable, "-c", STARTER, str(TESTS), ending], stdin=subprocess.PIPE,
                               stdout=subprocess.PIPE, text=True)
    try:
        keeper, worker = map(int, starter.stdout.readline().split())
        assert _alive(worker)
        if ending == "exit":
            starter.stdin.write("\n")
            starter.stdin.flush()
        else:
            starter.send_signal(getattr(signal, ending))
        starter.wait(60)
        # the keeper, the server and the server's worker: the keeper ends the group within its grace period
        assert _ends_within([keeper, worker], 60), f"left running after the starter's {ending}"
    finally:
        if starter.poll() is None:
            starter.kill()
            starter.wait()
        starter.stdout.close()
        starter.stdin.close()
        for pid in (locals().get("keeper"), locals().get("worker")):
            if pid and _alive(pid):
                os.kill(pid, signal.SIGKILL)


def test_a_child_interpreter_keeps_its_temporary_files_in_the_runs_folder(run_py):
    """A child killed in the middle of its work leaves its files in the run's
    folder, removed when the run ends, never in the machine's; this process
    and pytest's paths keep the machine's folder."""
    import tempfile
    run_folder = os.environ["TARVENA_TEST_TMP"]
    out = run_py("import tempfile; print(tempfile.mkdtemp())").check()
    made = Path(out.stdout.strip())
    assert made.parent == Path(run_folder) and made.is_dir()
    assert tempfile.gettempdir() == os.environ["TARVENA_MACHINE_TMP"] != run_folder


# a table of this module, made while the tests were collected
COLLECTED = {"cases": [("a", 1), ("b", 2)]}


def test_what_the_collection_made_is_out_of_the_garbage_collectors_walks():
    """A full collection during the run (capture_logs makes one before each test that takes it) walks what the
    tests made: the modules and tables of the collection are no longer among the objects it walks."""
    import gc
    made_now = {"cases": []}
    walked = gc.get_objects()
    assert any(o is made_now for o in walked)
    assert not any(o is COLLECTED or o is COLLECTED["cases"] for o in walked)


def test_another_threads_frame_is_read_with_no_collection_beside_it(monkeypatch):
    """Reading the frames of every thread while a garbage collection may start is a hang waiting to happen (a
    socket it finalizes lets the GIL go while the thread list is locked): the one reader of the frames turns
    collections off around it and gives the setting back, and nothing else in the suite or the package reads
    them."""
    import gc
    import threading

    from threadrun import thread_frame

    seen = []
    real = sys._current_frames
    monkeypatch.setattr(sys, "_current_frames", lambda: (seen.append(gc.isenabled()), real())[1])
    started, release = threading.Event(), threading.Event()

    def waiting_here():
        started.set()
        release.wait(60)

    worker = threading.Thread(target=waiting_here)
    worker.start()
    try:
        assert started.wait(60)
        was = gc.isenabled()
        try:
            for setting in (True, False):
                (gc.enable if setting else gc.disable)()
                frame = thread_frame(worker.ident)
                names = []
                while frame is not None:
                    names.append(frame.f_code.co_name)
                    frame = frame.f_back
                assert "waiting_here" in names
                assert gc.isenabled() == setting
        finally:
            (gc.enable if was else gc.disable)()
    finally:
        release.set()
        worker.join(60)
    assert seen == [False, False]
    assert thread_frame(worker.ident) is None
    root = TESTS.parent
    readers = sorted(str(p.relative_to(root)) for folder in ("tests", "tarvenacore", "tools", "bench")
                     for p in (root / folder).rglob("*.py")
                     if "_current_frames" in p.read_text(encoding="utf-8") and p.name not in ("threadrun.py",)
                     and p != Path(__file__).resolve())
    assert readers == []
