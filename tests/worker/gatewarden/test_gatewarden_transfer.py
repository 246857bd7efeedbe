"""File upload and download through the API manager, each on a worker process
of its own, against the worker peer."""
import time

import pytest

from peers.worker_nodes import make_node, settle
from tarvenacore.gatewarden import gatewarden_glbl as api

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")


@pytest.fixture
def files(tmp_path):
    src = tmp_path / "src"
    (src / "sub").mkdir(parents=True)
    (src / "a.csv").write_text("x,y\n1,2\n")
    (src / "sub" / "b.txt").write_bytes(b"\x00\x01" * 5000)
    return src


def order_of(messages):
    return [m.name or ("STOP" if (m.footer or {}).get("STOP_MULTI_PART_APP_TO_NODE") else "chunk")
            for m in messages]


def test_upload_then_download_on_processes_of_their_own(peer, node, files, tmp_path):
    held = api.api_get_socketline(node, 0)
    api.upload_files([str(files)], "/data", str(files.parent), True, True, make_node("ignored"), held)
    status = peer.requests("GetFileStatus")[0]
    assert peer.sends_settled()  # the peer reads the send after we left
    on_upload = [m for m in peer.messages if m.connection == status.connection]
    assert order_of(on_upload) == ["GetFileStatus", "UploadFiles", "chunk", "chunk", "STOP"]
    assert peer.connections[status.connection].path != "/w0/" and held.webs is None
    with open(peer.local_path("/data/src/a.csv")) as f:
        assert f.read() == "x,y\n1,2\n"
    settle()
    out = tmp_path / "out"
    out.mkdir()
    api.download_files(["/data/src"], str(out), "/data", recursive=True, node=node)
    assert (out / "src" / "sub" / "b.txt").read_bytes() == b"\x00\x01" * 5000
    settle()
    assert len(peer.requests("KillProcess")) == 2


@pytest.mark.parametrize("call", [
    lambda n: api.upload_files(("a",), "/x", node=n),
    lambda n: api.upload_files(["a"], None, node=n),
    lambda n: api.download_files(["a"], "/x", 5, node=n),
])
def test_argument_types_first(peer, node, call):
    with pytest.raises(TypeError, match="incorrect type"):
        call(node)
    assert peer.requests() == []


@pytest.mark.parametrize("call", [lambda: api.upload_files(["a"], "/x"), lambda: api.download_files(["a"], "/x")])
def test_a_worker_is_needed(peer, call):
    with pytest.raises(AssertionError, match="^If no socketline is provided Worker must be provided$"):
        call()


@pytest.mark.parametrize("call, text", [
    (lambda n: api.upload_files(["a"], "/x", node=n), "Could not create process for upload operation"),
    (lambda n: api.download_files(["a"], "/x", node=n), "Could not create process for download operation"),
])
def test_full_worker_fails_the_transfer_and_kills_nothing(peer, node, call, text):
    peer.max_processes = 0
    with pytest.raises(RuntimeError, match="^" + text + "$"):
        call(node)
    settle()
    assert peer.requests("KillProcess") == [] and peer.requests("CreateProcess")[0].request is not None


def test_a_question_after_an_upload_sees_the_files_a_slow_worker_stores(peer, node, files, tmp_path, monkeypatch):
    # the upload's process stores its chunks slowly; the download's process
    # answers only once the ended send is stored
    store = type(peer)._store_chunk
    monkeypatch.setattr(peer, "_store_chunk", lambda body, footer: (time.sleep(0.3), store(peer, body, footer))[1])
    api.upload_files([str(files / "a.csv")], "/data", str(files), node=node)
    api.download_files(["/data/a.csv"], str(tmp_path), "/data", node=node)
    assert (tmp_path / "a.csv").read_text() == "x,y\n1,2\n"


def test_an_upload_failing_mid_send_closes_its_connection(peer, node, files, monkeypatch):
    from tarvenacore.socketline import WebSocketClient

    def unreadable(*args):
        raise OSError("unreadable")

    monkeypatch.setattr(WebSocketClient, "_send_file_in_chunks", unreadable)
    with pytest.raises(OSError, match="unreadable"):
        api.upload_files([str(files / "a.csv")], "/data", str(files), node=node)
    assert peer.sends_ended()  # the peer sees the connection end
    settle()


def test_failed_transfer_still_ends_its_process(peer, node, files, tmp_path):
    with pytest.raises(FileNotFoundError):
        api.upload_files([str(files / "missing.csv")], "/data", node=node)
    api.upload_files([str(files / "a.csv")], "/data", str(files), node=node)
    peer.download_chunk = 4
    peer.fault("die_mid_download")
    settle()
    with pytest.raises(Exception):
        api.download_files(["/data/a.csv"], str(tmp_path), node=node)
    settle()
    assert len(peer.requests("KillProcess")) == 3
