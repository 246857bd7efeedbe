"""Multi-part send and file upload, against the worker peer."""
import os

import pytest

from peers.worker import frame, result_footer
from tarvenacore.socketline import WebSocketClient

MiB = 1024 * 1024


@pytest.fixture
def chunk_mb(monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl
    monkeypatch.setitem(basesettings_glbl.config["cloud"], "upload_chunk_mb", "1")


def _tree(root, files: dict):
    for rel, data in files.items():
        path = root / rel
        path.parent.mkdir(parents=True, exist_ok=True)
        path.write_bytes(data)
    return root


def settle(client):
    """Waits until the peer has handled everything sent so far (a request on the same connection)."""
    from tarvenacore.api_def import PingRequest
    assert client.api_get_op_result(PingRequest(), reconnect=False, auto_shutdown=False).success


def _chunks(worker):
    return [m for m in worker.messages if m.footer and "NODE_PATH" in m.footer]


@pytest.mark.parametrize("node_path, client_path, cut, expected", [
    ("/work/up", "C:\\data\\a.csv", None, "/work/up/C/data/a.csv"),
    ("/work/up", "C:\\data\\a.csv", "C:\\data", "/work/up/a.csv"),
    ("/work/up/", "/home/me/proj/b.py", "/home/me", "/work/up/proj/b.py"),
    ("/work/up", "rel/x.txt", None, "/work/up/rel/x.txt"),
    ("/work/up", "\\\\srv\\share\\f.txt", None, "/work/up/srv/share/f.txt"),
    ("/work/up", "/x/data/y/data/f", "data", "/work/up/x/y/data/f"),
    ("/work/up", "/home/me", "/home/me", "/work/up/"),
    ("D:\\w", "f.txt", None, "D/w/f.txt"),
    ("/work/up", "/a/////b", None, "/work/up/a//b"),
    ("/work/up", "/a/b", "", "/work/up/a/b"),
])
def test_path_for_node(node_path, client_path, cut, expected):
    assert WebSocketClient._generate_path_for_node(node_path, client_path, cut) == expected


def test_upload_a_folder_then_skip_it(worker, client, tmp_path, chunk_mb, ws_log):
    src = _tree(tmp_path / "src", {"a.csv": b"a" * 100, "sub/b.bin": os.urandom(3 * MiB + 5), "sub/deep/c": b"c",
                                   ".hidden/x": b"x", "skip.pyc": b"p"})
    os.utime(src / "a.csv", (1_600_000_000.25, 1_600_000_000.25))
    client.api_upload_files([str(src)], "/data/in", str(tmp_path), recursive=True)
    assert not client.multi_part_app_to_node and client.webs.connected
    settle(client)
    sent = len(worker.messages)
    client.api_stop_multipart_app_to_node()
    assert not client.webs.connected
    worker.wait_messages(sent + 1)  # the peer records the stop message on its own thread
    stored = worker.local_path("/data/in/src")
    for rel in ("a.csv", "sub/b.bin", "sub/deep/c"):
        assert open(os.path.join(stored, rel), "rb").read() == (src / rel).read_bytes()
        assert os.stat(os.path.join(stored, rel)).st_mtime == os.stat(src / rel).st_mtime
    assert not os.path.exists(os.path.join(stored, "skip.pyc")) and not os.path.exists(os.path.join(stored, ".hidden"))
    names = [m.name for m in worker.messages if m.request]
    assert names == ["GetFileStatus", "UploadFiles", "Ping"]
    assert worker.requests("GetFileStatus")[0].request["node_path_list"] == ["/data/in/src"]
    assert worker.requests("UploadFiles")[0].footer == {"START_MULTI_PART_APP_TO_NODE": True}
    assert worker.messages[-1].footer == {"STOP_MULTI_PART_APP_TO_NODE": True} and worker.messages[-1].body == ")NO_BODY("
    chunks = _chunks(worker)
    assert [m.footer["NODE_PATH"] for m in chunks] == ["/data/in/src/a.csv"] + ["/data/in/src/sub/b.bin"] * 4 + [
        "/data/in/src/sub/deep/c"]
    assert [("FILE_CHUNK" in m.footer) for m in chunks] == [False, False, True, True, True, False]
    assert [m.footer.get("COMPRESSION") for m in chunks] == [None, "lz4", "lz4", "lz4", None, None]
    assert chunks[0].footer == {"NODE_PATH": "/data/in/src/a.csv", "FILE_MODIFIED_EPOCH": 1_600_000_000.25}
    assert len(worker.connections) == 1  # status, start and chunks on one connection

    count = len(worker.messages)
    client.api_upload_files([str(src)], "/data/in", str(tmp_path), recursive=True)
    settle(client)
    assert _chunks(worker)[len(chunks):] == [] and len(worker.messages) == count + 3
    assert ws_log.lines().count("File not changed, will not be sent. " + str(src / "a.csv")) == 1


@pytest.mark.parametrize("epoch_shift, size_change, sent", [
    (0.0002, 0, True), (0.00005, 0, False), (-0.00005, 0, False), (0.0, 1, True)])
def test_skip_rule(worker, client, tmp_path, epoch_shift, size_change, sent):
    local = _tree(tmp_path / "l", {"f.txt": b"12345"}) / "f.txt"
    os.utime(local, ns=(1_700_000_000_000_000_000, 1_700_000_000_000_000_000))
    remote = worker.local_path("/up/f.txt")
    os.makedirs(os.path.dirname(remote))
    with open(remote, "wb") as f:
        f.write(b"x" * (5 + size_change))
    t = 1_700_000_000 + epoch_shift
    os.utime(remote, (t, t))
    client.api_upload_files([str(local)], "/up", str(local.parent))
    settle(client)
    assert bool(_chunks(worker)) is sent


def test_chunk_sizes_and_small_files(worker, client, tmp_path, chunk_mb, ws_log):
    src = _tree(tmp_path / "s", {"two": b"z" * (2 * MiB), "one": b"1", "empty": b"", "t10240": b"q" * 10240,
                                 "t10241": b"q" * 10241})
    os.utime(src / "one", (0, 0))
    client.api_upload_files([str(src)], "/u", str(tmp_path), skip_unmodified_files=False)
    settle(client)
    chunks = {}
    for m in _chunks(worker):
        chunks.setdefault(m.footer["NODE_PATH"], []).append(m.footer)
    assert [("FILE_CHUNK" in f) for f in chunks["/u/s/two"]] == [False, True]
    assert chunks["/u/s/one"] == [{"NODE_PATH": "/u/s/one"}]  # a zero time is left out
    assert "COMPRESSION" not in chunks["/u/s/t10240"][0] and chunks["/u/s/t10241"][0]["COMPRESSION"] == "lz4"
    assert "/u/s/empty" not in chunks
    assert ("WARNING", "File is empty and was not sent: " + str(src / "empty"), False) in ws_log.entries
    assert [m.name for m in worker.messages if m.request] == ["UploadFiles", "Ping"]


def test_missing_local_path_is_raised(worker, client, tmp_path):
    with pytest.raises(FileNotFoundError):
        client.api_upload_files([str(tmp_path / "nope")], "/u")
    assert worker.messages[-1].footer is not None and "STOP_MULTI_PART_APP_TO_NODE" not in worker.messages[-1].footer


def test_missing_local_path_is_never_skipped_as_unchanged(worker, client, tmp_path):
    """The worker listing the path as missing too (-1, -1.0) does not make it unchanged."""
    from peers.worker import response
    missing = {"file_path": "/u/nope", "file_size": -1, "file_epoch": -1.0}
    worker.route("GetFileStatus")(
        lambda peer, req, conn: [frame(response("GetFileStatus", file_status_list=[missing]), result_footer())])
    with pytest.raises(FileNotFoundError):
        client.api_upload_files([str(tmp_path / "nope")], "/u", str(tmp_path))
    assert [m.name for m in worker.requests()] == ["GetFileStatus", "UploadFiles"]


def test_failed_status_sends_everything_and_failed_start_sends_nothing(worker, client, tmp_path):
    local = _tree(tmp_path / "l", {"f": b"1"}) / "f"
    worker.route("GetFileStatus")(lambda peer, req, conn: [frame(")NO_BODY(", result_footer("error", "no"))])
    client.api_upload_files([str(local)], "/u", str(tmp_path))
    client.api_upload_files([str(local)], "/u", str(tmp_path))
    settle(client)
    assert len(_chunks(worker)) == 2
    worker.route("UploadFiles")(lambda peer, req, conn: [frame(")NO_BODY(", result_footer("error", "no"))])
    with pytest.raises(AssertionError):
        client.api_upload_files([str(local)], "/u", str(tmp_path))
    assert len(_chunks(worker)) == 2 and client.multi_part_app_to_node


def test_peer_dying_mid_upload_leaves_the_client_usable(worker, client, tmp_path, chunk_mb):
    from tarvenacore.api_def import PingRequest
    local = _tree(tmp_path / "l", {"big": os.urandom(24 * MiB)}) / "big"
    worker.fault("die_mid_upload")
    with pytest.raises(Exception) as info:
        client.api_upload_files([str(local)], "/u", str(tmp_path))
    assert not isinstance(info.value, AssertionError)
    assert client.api_get_op_result(PingRequest()).success


@pytest.mark.parametrize("kwargs, name", [
    ({"client_path_list": "a", "node_dir_path": "/u"}, "client_path_list"),
    ({"client_path_list": [], "node_dir_path": None}, "node_dir_path"),
    ({"client_path_list": [], "node_dir_path": "/u", "client_path_to_cut": 1}, "client_path_to_cut"),
])
def test_upload_argument_kinds(worker, client, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        client.api_upload_files(**kwargs)
    assert worker.handshakes == []


def test_send_file_in_chunks_refuses_an_integer_epoch(client):
    with pytest.raises(TypeError, match="Argument 'modified_epoch'"):
        client._send_file_in_chunks("a", "/a", 5)


def test_stop_without_an_open_send(worker, client):
    client.connect()
    client.api_stop_multipart_app_to_node()
    assert worker.wait_messages(1)[-1].raw == ')NO_BODY(<)(>{"STOP_MULTI_PART_APP_TO_NODE": true}<)(>'


@pytest.mark.parametrize("files, refused", [
    ({"job.py": b"1", "..\\..\\.bashrc": b"evil"}, ["..\\..\\.bashrc"]),
    ({"job.py": b"1", "..:..:etc:cron.d:job": b"evil"}, ["..:..:etc:cron.d:job"]),
    ({"x.csv": b"1", "d/..\\x.csv": b"2"}, ["d/..\\x.csv"]),
    ({"b.csv": b"1", ".:b.csv": b"2"}, [".:b.csv"]),
    ({"a/b.csv": b"1", "a:b.csv": b"2"}, ["a/b.csv", "a:b.csv"]),  # one worker file: both named
])
def test_upload_over_tls_sends_nothing_for_a_name_leaving_its_folder(tls_worker, ec2_node, tmp_path, files, refused):
    c = WebSocketClient(ec2_node(), 3, 30)
    src = _tree(tmp_path / "code", files)
    with pytest.raises(ValueError) as caught:
        c.api_upload_files([str(src)], "/home/u/upload", str(tmp_path), recursive=True)
    message = str(caught.value)
    if len(refused) == 1:
        assert repr(str(src / refused[0])) in message
    else:
        assert all(str(src / name) in message for name in refused)
    assert tls_worker.handshakes == [] and tls_worker.messages == []  # nothing sent, not even a connection
    for name in refused:
        os.remove(src / name)
    c.api_upload_files([str(src)], "/home/u/upload", str(tmp_path), recursive=True)
    c.api_stop_multipart_app_to_node()
    assert tls_worker.sends_ended() and tls_worker.connections[0].tls_version == "TLSv1.2"
    stored = [os.path.relpath(os.path.join(d, f), tls_worker.root) for d, _, fs in os.walk(tls_worker.root) for f in fs]
    assert sorted(stored) == sorted(f"home/u/upload/code/{name}" for name in files if name not in refused)
