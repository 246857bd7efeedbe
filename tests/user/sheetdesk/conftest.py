"""Fixtures of the worksheet manager tests: the worker peer on 127.0.0.1:80
reached through `gatewarden_glbl` (as the API manager tests reach it), a node
pointing at it, and a manager with a small frame loaded."""
from __future__ import annotations

import pandas as pd
import pytest

from peers.worker_nodes import make_node, worker_peer_on_80
from tarvenacore.sheetdesk import WorksheetManager
from coredef_values import set_constant


@pytest.fixture
def peer(tmp_path, monkeypatch):
    """The worker peer on 127.0.0.1:80; at the end only process 0 may be left."""
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    with worker_peer_on_80(tmp_path / "worker-root") as worker:
        yield worker


@pytest.fixture
def node(peer):
    return make_node()


@pytest.fixture
def core_logs(capture_logs):
    return capture_logs("tarvena.core")


@pytest.fixture
def manager():
    """A manager whose worksheet holds a loaded three-column frame."""
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"], "c": [1.5, None, 2.5]}))
    m.reset_col_view_stat_list()
    return m


@pytest.fixture
def worker_manager(peer, node):
    """A manager of the node; its worker process is ended when the test ends."""
    m = WorksheetManager(node=node)
    yield m
    if m.socketline is not None:
        from tarvenacore.gatewarden import gatewarden_glbl
        gatewarden_glbl.kill_process(node, m.socketline.process_id, kill_async=False)
