"""Every transfer kind end to end through the manager: local files in
temporary folders, worker folders on the worker peer (processes taken through
the API manager and ended afterwards), object storage on the moto server."""
from __future__ import annotations

import os

import pytest

from desk_helpers import live_processes, write
from peers.worker import process_table
from peers.worker_nodes import make_node, release_pool, settle
from tarvenacore.api_base import LocalFileConnConf, WorkerFileConnConf
from tarvenacore.moverdesk import (FileTransferDef, FileTransferManager, FileTransferManagerFactory,
                                   FileTransferStatus, FileTransferType)

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

L, W = LocalFileConnConf, WorkerFileConnConf


def run(d, peer=None, progress=None):
    """Transfers; the worker process taken for it (if any) must have been ended."""
    m = FileTransferManager(d, progress)
    result = m.transfer()
    assert (result.success, result.msg) == (True, "Transfer finished successfully"), result.msgs
    assert m.status is FileTransferStatus.FINISHED
    client = getattr(m.handler, "socketline", None)
    assert (client is None) == (peer is None)
    if client is not None:
        settle()
        assert client.process_id not in process_table(peer)
    return m


def test_local_to_local(tmp_path):
    src = tmp_path / "src"
    write(src / "a.csv", b"alpha")
    write(src / "sub" / "b.csv", b"beta")
    calls = []
    m = run(FileTransferDef(L(), None, L(), None, [str(src)], str(tmp_path / "dst"), str(src)),
            progress=lambda path, length: calls.append((path, length)))
    assert (tmp_path / "dst" / "sub" / "b.csv").read_bytes() == b"beta"
    assert sorted(calls) == [(str(src / "a.csv"), 5), (str(src / "sub" / "b.csv"), 4)]
    assert m.handler.target_file_status_list


def test_local_to_node(peer, node, tmp_path):
    a = write(tmp_path / "src" / "a.csv", b"alpha")
    run(FileTransferDef(L(), None, W(), node, [a], "/data/up", str(tmp_path / "src")), peer)
    assert peer.sends_settled()
    with open(peer.local_path("/data/up/a.csv"), "rb") as f:
        assert f.read() == b"alpha"


def test_node_to_local(peer, node, tmp_path):
    write(peer.local_path("/srv/data/a.csv"), b"from the worker")
    run(FileTransferDef(W(), node, L(), None, ["/srv/data/a.csv"], str(tmp_path / "dl"), "/srv/data"), peer)
    assert (tmp_path / "dl" / "a.csv").read_bytes() == b"from the worker"


def test_node_to_same_node(peer, node):
    write(peer.local_path("/data/in/a.csv"), b"aaa")
    run(FileTransferDef(W(), node, W(), make_node(), ["/data/in"], "/data/out", "/data/in"), peer)
    with open(peer.local_path("/data/out/a.csv"), "rb") as f:
        assert f.read() == b"aaa"


def test_node_to_cloud(peer, node, storage):
    bucket = storage.bucket()
    write(peer.local_path("/data/in/a.csv"), b"aaa")
    run(FileTransferDef(W(), node, storage.conf(bucket), None, ["/data/in"], "backup", "/data/in"), peer)
    assert storage.keys(bucket) == ["backup/a.csv"] and storage.get(bucket, "backup/a.csv") == b"aaa"


def test_local_to_cloud(peer, node, storage, tmp_path):
    bucket = storage.bucket()
    a = write(tmp_path / "s" / "a.csv", b"alpha")
    run(FileTransferDef(L(), None, storage.conf(bucket), node, [a], "up/", str(tmp_path / "s")), peer)
    assert peer.sends_settled()
    assert storage.keys(bucket) == ["up/a.csv"]
    assert storage.get(bucket, "up/a.csv") == b"alpha"


def test_cloud_to_cloud(peer, node, storage):
    src, dst = storage.bucket(), storage.bucket()
    storage.put(src, "data/2024/a.csv", b"a" * 10)
    run(FileTransferDef(storage.conf(src), node, storage.conf(dst), None, ["data/"], "backup/", "data/"), peer)
    assert storage.keys(dst) == ["backup/2024/a.csv"]


def test_cloud_to_local(peer, node, storage, tmp_path):
    bucket = storage.bucket()
    storage.put(bucket, "data/sales/a.csv", b"sales")
    run(FileTransferDef(storage.conf(bucket), node, L(), None, ["data/"], str(tmp_path / "dl"), "data/"), peer)
    assert (tmp_path / "dl" / "sales" / "a.csv").read_bytes() == b"sales"


def test_failed_worker_transfer_ends_as_an_error(peer, node, tmp_path, core_logs):
    peer.fault("die_mid_download")
    peer.download_chunk = 1
    m = FileTransferManager(FileTransferDef(W(), node, L(), None, ["/srv/a.csv"], str(tmp_path), "/srv"))
    write(peer.local_path("/srv/a.csv"), b"xyz")
    result = m.transfer()
    assert result.error and result.msg.startswith("Transfer stopped with error")
    assert m.status is FileTransferStatus.STOPPED_WITH_ERROR
    assert [e for e in core_logs.entries if e[0] == "ERROR"] == [("ERROR", "Transfer stopped with error", True)]
    settle()
    assert m.handler.socketline.process_id not in process_table(peer)


def test_factory_round_trip_transfers_identical_files_again(peer, node, tmp_path):
    local = write(tmp_path / "book" / "sheet.trv", b"worksheet")
    up = FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager(
        file_path=local, target_dir_path="/home/w", node=node)
    assert up.file_transfer_def.file_transfer_type is FileTransferType.LOCAL_TO_NODE
    up.get_ready()
    assert up.transfer().success
    assert peer.sends_settled()
    with open(peer.local_path("/home/w/sheet.trv"), "rb") as f:
        assert f.read() == b"worksheet"
    first = len(peer.messages)
    # The same file again: unchanged files are never skipped here.
    again = FileTransferManagerFactory.create_upload_to_worker_file_transfer_manager(local, "/home/w", node)
    assert again.transfer().success
    assert peer.sends_settled()
    assert any(m.footer and m.footer.get("NODE_PATH") == "/home/w/sheet.trv" for m in peer.messages[first:])
    down = FileTransferManagerFactory.create_download_from_worker_file_transfer_manager(
        file_path="/home/w/sheet.trv", target_dir_path=str(tmp_path / "back"), node=node)
    down.get_ready()
    assert down.transfer().success
    arrived = down.handler.target_file_status_list[0].file_path
    assert os.path.dirname(arrived) == str(tmp_path / "back")
    assert (tmp_path / "back" / "sheet.trv").read_bytes() == b"worksheet"


def test_factory_manager_without_node_fails_in_the_choice():
    m = FileTransferManagerFactory.create_download_from_worker_file_transfer_manager("/a/b.txt", "/tmp", None)
    with pytest.raises(AssertionError):
        m.get_ready()


def test_no_process_left_after_many_transfers(peer, node, tmp_path):
    a = write(tmp_path / "s" / "a.csv", b"alpha")
    for _ in range(3):
        run(FileTransferDef(L(), None, W(), node, [a], "/data/up", str(tmp_path / "s"), False), peer)
    release_pool()
    assert live_processes(peer) == []
