"""The handler choice: which node gives the worker process, the checks made
before and after it is taken, and what happens when no process can be had."""
from __future__ import annotations

import pytest

from desk_helpers import live_processes
from peers.worker_nodes import make_node, release_pool
from tarvenacore.api_base import LocalFileConnConf, S3ConnConf, WorkerFileConnConf
from tarvenacore.basekinds import OPResult
from tarvenacore.gatewarden import gatewarden_glbl
from tarvenacore.moverdesk import FileTransferDef, FileTransferManager, FileTransferStatus
import tarvenacore.moverkit as mk

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

L, W, S = LocalFileConnConf, WorkerFileConnConf, S3ConnConf


def manager(source, target, source_node=None, target_node=None, callback=None):
    d = FileTransferDef(source, source_node, target, target_node, ["/in/a.csv"], "/out", "/in")
    return FileTransferManager(d, callback)


class FakeClient:
    def __init__(self, node):
        self.node, self.process_id = node, 5

    def disconnect(self):
        pass


@pytest.fixture
def api(monkeypatch):
    """create_process of the API manager answered by the test; kills recorded."""
    state = {"made": [], "killed": [], "answer": None}

    def create_process(self, node, pool=True):
        state["made"].append(node)
        if state["answer"] is not None:
            return state["answer"]
        return FakeClient(node), 5, OPResult(success=True)

    def kill_process(self, node, process_id, kill_async=True, process_uuid=None):
        state["killed"].append((node, process_id))
        return OPResult(success=True)
    monkeypatch.setattr(type(gatewarden_glbl), "create_process", create_process)
    monkeypatch.setattr(type(gatewarden_glbl), "kill_process", kill_process)
    return state


SRC, DST = make_node("i-src"), make_node("i-dst")


@pytest.mark.parametrize("source, target, cls, node, extra", [
    (L, W, mk.LocalToWorkerFileTransferHandler, DST, ()),
    (W, L, mk.NodeToLocalFileTransferHandler, SRC, ()),
    (L, S, mk.LocalToCloudFileTransferHandler, DST, ("target_conn_conf",)),
    (S, S, mk.CloudToCloudFileTransferHandler, SRC, ("source_conn_conf", "target_conn_conf")),
    (S, L, mk.CloudToLocalFileTransferHandler, SRC, ("source_conn_conf", "target_conn_conf")),
    (W, S, mk.NodeToCloudFileTransferHandler, SRC, ("target_conn_conf",)),
])
def test_worker_kinds_take_their_process_on_the_right_node(api, source, target, cls, node, extra):
    m = manager(source(), target(), SRC, DST)
    h = m._get_handler()
    assert type(h) is cls and api["made"] == [node] and h.socketline.node is node
    d = m.file_transfer_def
    for name in extra:
        assert getattr(h, name) is getattr(d, name)
    assert h.source_path_list is d.source_path_list and h.on_file_package_transferred is None
    assert (h.source_path_to_cut, h.skip_unmodified_files) == ("/in", True)
    assert m.handler is None  # the choice stores nothing


def test_same_worker_copy(api):
    same = make_node("i-src")
    m = manager(W(), W(), SRC, same)
    h = m._get_handler()
    assert type(h) is mk.WorkerToSameWorkerFileTransferHandler and api["made"] == [SRC]
    assert h.source_conn_conf is m.file_transfer_def.source_conn_conf


def test_local_copy_never_asks_for_a_process(api):
    h = manager(L(), L(), SRC, DST)._get_handler()
    assert type(h) is mk.LocalToLocalFileTransferHandler and api["made"] == []


def test_two_choices_take_two_processes(api):
    m = manager(W(), L(), SRC)
    assert m._get_handler() is not m._get_handler() and len(api["made"]) == 2


def change(m, **fields):
    for k, v in fields.items():
        setattr(m.file_transfer_def, k, v)
    return m


@pytest.mark.parametrize("m", [
    pytest.param(lambda: manager(L(), W(), SRC, None), id="upload-without-target-node"),
    pytest.param(lambda: manager(W(), L(), None, DST), id="download-without-source-node"),
    pytest.param(lambda: manager(L(), S(), SRC, None), id="local-to-cloud-without-target-node"),
    pytest.param(lambda: manager(S(), L(), None, DST), id="cloud-without-source-node"),
    pytest.param(lambda: manager(W(), W(), None, None), id="same-node-without-nodes"),
    pytest.param(lambda: change(manager(W(), W(), SRC, SRC), target_node=DST), id="same-node-changed"),
    pytest.param(lambda: change(manager(W(), W(), SRC, SRC), target_node=None), id="same-node-one-none"),
    pytest.param(lambda: change(manager(W(), S(), SRC), target_conn_conf=L()), id="node-to-cloud-bad-conf"),
])
def test_failed_checks_before_a_process_is_taken(api, m):
    m = m()
    with pytest.raises(AssertionError) as err:
        m.get_ready()
    assert str(err.value) == "" and api["made"] == []
    assert m.status is FileTransferStatus.INITIAL and m.handler is None
    with pytest.raises(AssertionError):
        m.transfer()


@pytest.mark.parametrize("source, target, changed", [
    (S, L, {"target_conn_conf": S()}),
    (S, S, {"source_conn_conf": L()}),
])
def test_failed_checks_after_a_process_is_taken_end_it(api, source, target, changed):
    m = change(manager(source(), target(), SRC), **changed)
    with pytest.raises(AssertionError):
        m._get_handler()
    assert api["made"] == [SRC] and api["killed"] == [(SRC, 5)]


@pytest.mark.parametrize("answer, text", [
    ((None, None, OPResult(error=True, msg="No free process capacity", details="d")), "No free process capacity"),
    ((None, None, OPResult(warning=True, msg="hm")), "Could not create connection. (socketline)"),
    ((None, 3, OPResult(success=True)), "Could not create connection. (socketline)"),
])
def test_no_process_to_be_had(api, answer, text):
    api["answer"] = answer
    m = manager(L(), W(), None, DST)
    with pytest.raises(ConnectionError) as err:
        m.transfer()
    assert str(err.value) == text and m.status is FileTransferStatus.INITIAL and m.handler is None


def test_errors_of_the_api_manager_pass_through(monkeypatch):
    def create_process(self, node, pool=True):
        raise SystemError("Could not create Node worker")
    monkeypatch.setattr(type(gatewarden_glbl), "create_process", create_process)
    with pytest.raises(SystemError, match="^Could not create Node worker$"):
        manager(W(), L(), SRC).get_ready()


def test_failed_load_ends_the_process(api, monkeypatch):
    monkeypatch.setattr(mk.NodeToLocalFileTransferHandler, "load_source_file_status",
                        lambda self: OPResult(error=True, msg="cannot list"))
    m = manager(W(), L(), SRC)
    result = m.transfer()
    assert result.msg == "Couldn't start transfer. FileTransfer is not ready." and "cannot list" in result.details
    assert api["killed"] == [(SRC, 5)]


def test_real_worker_process_is_ended_after_a_failed_check(peer, node, storage):
    m = change(manager(S(), L(), node), target_conn_conf=storage.conf(storage.bucket()))
    with pytest.raises(AssertionError):
        m.get_ready()
    assert live_processes(peer) != []  # the pool's refill
    release_pool()
    assert live_processes(peer) == []
