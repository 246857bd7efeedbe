"""Fixtures of the API manager tests: a worker peer reached on 127.0.0.1:80
(every process of a node with port 80 is reached there, told apart by the
"w<id>/" path segment), nodes of a local region pointing at it, short waits,
and the end-of-test check that no worker process is left that nobody owns."""
from __future__ import annotations

import threading
import time

import pytest

from peers.console import console  # noqa: F401  (fixture)
from peers.worker import WorkerPeer, process_table
from tarvenacore.basekinds import CoreDef
from tarvenacore.gatewarden import gatewarden_glbl
from tarvenacore.skyatlas import CloudRegion, LocalCloudNode, NodeState


def make_region(cloud="local", name="container"):
    return CloudRegion(cloud, name, name.title(), name[:2])


def make_node(instance_id="i-1", uuid=None, port=80, process_ids=(), region=None):
    node = LocalCloudNode(region=region or make_region(), instance_id=instance_id, uuid=uuid or "u-" + instance_id,
                          dns_address="127.0.0.1", state=NodeState.RUNNING)
    node.port = port  # a local node's own port rule would put process k on 50000 + k
    node.process_id_list = list(process_ids)
    return node


def settle(timeout=10.0):
    """Waits until the background threads (pool refills, kills) have ended."""
    end = time.monotonic() + timeout
    for t in threading.enumerate():
        if t is not threading.current_thread() and not t.daemon:
            t.join(max(0.0, end - time.monotonic()))


def release_pool():
    """Ends the pooled processes (nobody else owns them) and empties the pool."""
    settle()
    cm = gatewarden_glbl.cloud_manager
    for client in list(cm.socketline_pool):
        gatewarden_glbl.kill_process(client.node, client.process_id, kill_async=False)
    cm.flush_socketline_pool(None, flush_all=True)


@pytest.fixture
def fast(monkeypatch):
    """Connection retries and the waits for a new worker shortened."""
    monkeypatch.setattr(CoreDef, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_INITIAL_SLEEP_SEC", 0)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_SLEEP_SEC", 0.01)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 4)
    monkeypatch.setattr(CoreDef, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 3)


@pytest.fixture
def peer(tmp_path, fast):
    """The worker peer on 127.0.0.1:80; at the end only process 0 may be left."""
    try:
        worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=80).start()
    except OSError:
        pytest.skip("port 80 is taken")
    try:
        yield worker
        release_pool()
        assert sorted(process_table(worker)) == [0], "worker processes left that nobody owns"
    finally:
        worker.stop()


@pytest.fixture
def node(peer):
    return make_node()


@pytest.fixture
def core_logs(capture_logs):
    return capture_logs("tarvena.core")
