"""The SDK's side of the worker peer, shared by every test that reaches it
through the API manager (`gatewarden_glbl`): nodes of a local region pointing
at the peer, waits for the manager's background work (pool refills, kills),
the end of the pooled processes, fixed-port binding, and the worker peer on
127.0.0.1:80 with the end-of-test check that no process is left."""
from __future__ import annotations

import contextlib
import os
import threading
import time

import pytest

from peers.worker import WorkerPeer, process_table
from coredef_values import set_constant


def shorten_launch_waits(monkeypatch, worker_creation=False):
    """Connection retries and the waits for a new worker shortened; with
    `worker_creation`, also the region's first check of a new worker and the
    task polls."""
    if worker_creation:
        import tarvenacore.labkeeper as labkeeper
        import tarvenacore.zonekeeper as zonekeeper
        monkeypatch.setattr(zonekeeper, "NEW_WORKER_FIRST_CHECK_SEC", 0)
        monkeypatch.setattr(labkeeper, "TASK_CHECK_INTERVAL_SEC", 0.01)
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    set_constant(monkeypatch, "LAUNCHING_NODE_INITIAL_SLEEP_SEC", 0)
    set_constant(monkeypatch, "LAUNCHING_NODE_PING_SLEEP_SEC", 0.01)
    set_constant(monkeypatch, "LAUNCHING_NODE_PING_CHECK_MAX_COUNT", 4)
    set_constant(monkeypatch, "LAUNCHING_NODE_STATUS_CHECK_MAX_COUNT", 3)


def make_region(cloud="local", name="container"):
    from tarvenacore.skyatlas import CloudRegion
    return CloudRegion(cloud, name, name.title(), name[:2])


def make_node(instance_id="i-1", uuid=None, port=80, process_ids=(), region=None):
    """A running node of a local region at 127.0.0.1 whose every process is reached on `port`."""
    from tarvenacore.skyatlas import LocalCloudNode, NodeState
    node = LocalCloudNode(region=region or make_region(), instance_id=instance_id, uuid=uuid or "u-" + instance_id,
                          dns_address="127.0.0.1", state=NodeState.RUNNING)
    node.port = port  # a local node's own port rule would put process k on 50000 + k
    node.process_id_list = list(process_ids)
    return node


def _package_thread(t: threading.Thread) -> bool:
    # the thread's target is still set while it runs; the package's own
    # background work (pool refills, kills) runs methods of its classes
    target = getattr(t, "_target", None)
    return str(getattr(target, "__module__", "") or "").startswith("tarvenacore")


def settle(timeout=30.0):
    """Waits until the package's background threads that are not daemons (pool
    refills, kills) have ended; other threads (engines' pools) are left alone."""
    end = time.monotonic() + timeout
    waited = [t for t in threading.enumerate()
              if t is not threading.current_thread() and not t.daemon and _package_thread(t)]
    for t in waited:
        t.join(max(0.0, end - time.monotonic()))
    running = [t.name for t in waited if t.is_alive()]
    assert not running, f"background work still running after {timeout} s: {running}"


def release_pool():
    """Ends the pooled worker processes (nobody else owns them) and empties the pool."""
    from tarvenacore.gatewarden import gatewarden_glbl
    settle()
    cm = gatewarden_glbl.cloud_manager
    for client in list(cm.socketline_pool):
        gatewarden_glbl.kill_process(client.node, client.process_id, kill_async=False)
    cm.flush_socketline_pool(None, flush_all=True)


def bind_or_skip(start, what, wait=5.0):
    """Runs `start` (which binds a fixed loopback port) and returns its value.
    A port held by someone else is tried again for `wait` seconds (a server of
    an earlier test may still be closing); then the test is skipped with the
    reason, or fails when running under CI, where the ports are free and the
    end-to-end runs must not go missing unnoticed."""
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


@contextlib.contextmanager
def worker_peer_on_80(root):
    """The worker peer on 127.0.0.1:80 keeping its files under `root` (every
    process of a node with port 80 is reached there); when the block ends, the
    pooled processes are ended and only process 0 may be left."""
    worker = bind_or_skip(lambda: WorkerPeer(root=str(root), port=80).start(), "the worker peer needs 127.0.0.1:80")
    try:
        yield worker
        release_pool()
        assert sorted(process_table(worker)) == [0], "worker processes left that nobody owns"
    finally:
        worker.stop()
