"""Fixtures of the process handle tests: a worker peer on 127.0.0.1:80 (every
process of the node is reached there, told apart by the "w<id>/" path
segment) with a CSV file stored on it, a node of a local region pointing at
it, short waits, a worker that records its process list, and the end-of-test
check that the peer's process table holds only process 0."""
from __future__ import annotations

import os
import threading
import time

import pytest

from peers.worker import WorkerPeer, process_table
from tarvenacore.basekinds import CoreDef
from tarvenacore.gatewarden import gatewarden_glbl
from tarvenacore.skyatlas import CloudRegion, LocalCloudNode, NodeState

SALES_CSV = "city,units,price\nOslo,3,2.5\nBergen,1,4.0\nOslo,5,1.5\nTromso,2,3.0\n"
SALES_PATH = "/home/ubuntu/data/sales.csv"
SALES = {"conn_type": "WORKER_FILE", "file_path": SALES_PATH}


class RecordingWorker:
    """The owning worker as a process handle sees it: a process list that
    `remove_proc_from_cache` rebuilds without the handles of one id."""

    def __init__(self):
        self._Worker__proc_list = []
        self.removed = []

    def remove_proc_from_cache(self, proc_id):
        self.removed.append(proc_id)
        self._Worker__proc_list = [p for p in self._Worker__proc_list if p.proc_id != proc_id]


def make_node(port=80):
    region = CloudRegion("local", "container", "Container", "co")
    node = LocalCloudNode(region=region, instance_id="i-1", uuid="u-i-1", dns_address="127.0.0.1",
                          state=NodeState.RUNNING)
    node.port = port
    node.process_id_list = []
    return node


def settle(timeout=10.0):
    """Waits until the background threads that are not daemons (kills) have ended."""
    end = time.monotonic() + timeout
    for t in threading.enumerate():
        if t is not threading.current_thread() and not t.daemon:
            t.join(max(0.0, end - time.monotonic()))


def bind_or_skip(start, what, wait=5.0):
    end = time.monotonic() + wait
    while True:
        try:
            return start()
        except OSError as exc:
            if time.monotonic() >= end:
                reason = f"{what}, which cannot be bound here: {exc}"
                if os.environ.get("CI"):
                    pytest.fail(reason)
                pytest.skip(reason)
            time.sleep(0.2)


def store(peer, worker_path, text):
    path = peer.local_path(worker_path)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write(text)


@pytest.fixture
def fast(monkeypatch):
    """Connection retries, the poll pause of waits and the heartbeat shortened."""
    import tarvenacore.taskwarden as taskwarden
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    monkeypatch.setattr(CoreDef, "RETRY_AFTER_CONNECTION_REFUSED", 1)
    monkeypatch.setattr(taskwarden, "WAIT_POLL_SLEEP_SEC", 0.01)
    monkeypatch.setattr(CoreDef, "PROC_HEART_BEAT_SEC", 600)  # quiet unless a test asks for beats


@pytest.fixture
def peer(tmp_path, fast):
    """The worker peer on 127.0.0.1:80 with the sales file stored; at the end
    only process 0 may be left."""
    worker = bind_or_skip(lambda: WorkerPeer(root=str(tmp_path / "worker-root"), port=80).start(),
                          "the worker peer needs 127.0.0.1:80")
    store(worker, SALES_PATH, SALES_CSV)
    try:
        yield worker
        settle()
        gatewarden_glbl.cloud_manager.flush_socketline_pool(None, flush_all=True)
        assert sorted(process_table(worker)) == [0], "worker processes left that nobody killed"
    finally:
        worker.stop()


@pytest.fixture
def node(peer):
    return make_node()


@pytest.fixture
def owner():
    return RecordingWorker()


@pytest.fixture
def loaded(node, owner):
    """A handle loaded with the sales file on the worker peer; killed at the end."""
    from tarvenacore.taskwarden import Process
    proc = Process(node, owner)
    owner._Worker__proc_list.append(proc)
    proc.load(dict(SALES))
    yield proc
    proc.kill()


@pytest.fixture
def sdk_logs(capture_logs):
    return capture_logs("tarvena.core.sdk")
