"""Helpers of the API manager tests: nodes of a local region pointing at the
worker peer, and waits for the background work (pool refills, kills)."""
from __future__ import annotations

import os
import threading
import time

import pytest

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
