"""Helpers of the process handle tests: the sales file stored on the worker
peer, a node of a local region pointing at the peer on 127.0.0.1:80, a
worker that records its process list, and waits for background threads and
fixed ports."""
from __future__ import annotations

import os
import threading
import time

import pytest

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


def release_pool():
    """Ends the pooled worker processes (nobody else owns them) and empties the pool."""
    from tarvenacore.gatewarden import gatewarden_glbl
    settle()
    cm = gatewarden_glbl.cloud_manager
    for client in list(cm.socketline_pool):
        gatewarden_glbl.kill_process(client.node, client.process_id, kill_async=False)
    cm.flush_socketline_pool(None, flush_all=True)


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
