"""Multi-part receive and file download, against the worker peer."""
import os
import time

import pytest

from peers.worker import NO_BODY, frame, result_footer
from specialfiles import release
from tarvenacore.api_def import PingRequest
from tarvenacore.socketline import WebSocketClient


def _worker_files(worker, files: dict, epoch: float | None = 1_650_000_000.5):
    for worker_path, data in files.items():
        path = worker.local_path(worker_path)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        if epoch is not None:
            os.utime(path, (epoch, epoch))


def _stop(**extra):
    return frame(NO_BODY, result_footer(STOP_MULTI_PART_NODE_TO_APP=True, **extra))


def _leftovers(folder):
    return [n for _, _, names in os.walk(folder) for n in names if n.endswith(".part")]


@pytest.mark.parametrize("node_path, cut, windows, expected", [
    ("/project/data/a.csv", "/project", False, "/tmp/dl/data/a.csv"),
    ("/project/data/a.csv", None, False, "/tmp/dl/project/data/a.csv"),
    ("/p/x/p/y", "p", False, "/x/p/y"),  # first occurrence cut; one "/" removed; an absolute rest wins the join
    ("//abs", "", False, "/abs"),
    ("/project/data/a.csv", "/project", True, "/tmp/dl/data\\a.csv"),
])
def test_path_for_local(monkeypatch, node_path, cut, windows, expected):
    from tarvenacore.util import OSHelper
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: windows))
    assert WebSocketClient._generate_path_for_local(node_path, "/tmp/dl", cut) == expected


def test_download_a_folder_then_skip_it(worker, client, tmp_path, ws_log):
    worker.download_chunk = 1000
    big = os.urandom(3500)
    _worker_files(worker, {"/proj/a.csv": b"a,b\n1,2\n", "/proj/sub/big.bin": big, "/proj/empty": b""})
    client.api_download_files(["/proj"], str(tmp_path / "dl"), "/proj", recursive=True)
    assert (tmp_path / "dl/a.csv").read_bytes() == b"a,b\n1,2\n"
    assert (tmp_path / "dl/sub/big.bin").read_bytes() == big
    assert os.stat(tmp_path / "dl/sub/big.bin").st_mtime == 1_650_000_000.5
    assert not (tmp_path / "dl/empty").exists() and _leftovers(tmp_path) == []
    download = worker.requests("DownloadFiles")[0]
    assert download.footer == {"START_MULTI_PART_NODE_TO_APP": True}
    assert download.request["node_path_list"] == ["/proj/a.csv", "/proj/empty", "/proj/sub/big.bin"]
    assert client.multi_part_node_to_app_receive_handler is None and not client.multi_part_node_to_app
    assert not hasattr(client, "_download_pending")  # the file in progress is kept only during a download
    assert "Saved file " + str(tmp_path / "dl/sub/big.bin") + " file op: ab" in ws_log.lines()

    # unchanged files are skipped; the empty file never travels, so it is asked for again
    client.api_download_files(["/proj"], str(tmp_path / "dl"), "/proj", recursive=True)
    assert worker.requests("DownloadFiles")[1].request["node_path_list"] == ["/proj/empty"]
    os.remove(worker.local_path("/proj/empty"))
    client.api_download_files(["/proj"], str(tmp_path / "dl"), "/proj", recursive=True)
    assert len(worker.requests("DownloadFiles")) == 2 and ws_log.lines()[-1] == "Have no files to download"


def test_first_chunk_replaces_an_older_file_and_appended_chunks_follow(worker, client, tmp_path):
    (tmp_path / "x.txt").write_bytes(b"old content that is longer")
    worker.script(frame(b"one", {"NODE_PATH": "/x.txt"}), frame(b"two", {"NODE_PATH": "/x.txt", "FILE_CHUNK": True}),
                  frame(b"three", {"NODE_PATH": "/x.txt", "FILE_CHUNK": True}), _stop())
    client.api_download_files(["/x.txt"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "x.txt").read_bytes() == b"onetwothree"
    assert worker.requests("DownloadFiles")[0].request["node_path_list"] == ["/x.txt"]
    assert worker.requests("GetFileStatus") == []


@pytest.mark.parametrize("flag", [1, "true"])
def test_chunk_flag_other_than_true_starts_afresh(worker, client, tmp_path, flag):
    worker.script(frame(b"one", {"NODE_PATH": "/x"}), frame(b"two", {"NODE_PATH": "/x", "FILE_CHUNK": flag}), _stop())
    client.api_download_files(["/x"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "x").read_bytes() == b"two"


@pytest.mark.parametrize("epoch, kept", [(None, False), (0, False), (-5, False), (1_234_567_890.0, True)])
def test_modification_time(worker, client, tmp_path, epoch, kept):
    footer = {"NODE_PATH": "/t"} if epoch is None else {"NODE_PATH": "/t", "FILE_MODIFIED_EPOCH": epoch}
    worker.script(frame(b"1", footer), frame(b"2", dict(footer, FILE_CHUNK=True)), _stop())
    client.api_download_files(["/t"], str(tmp_path), skip_unmodified_files=False)
    mtime = os.stat(tmp_path / "t").st_mtime
    assert (mtime == 1_234_567_890.0) if kept else (abs(mtime - time.time()) < 60)


@pytest.mark.parametrize("epoch, refused", [
    (1e300, True), (float("inf"), True), (1e19, True),  # beyond every file time: refused naming the file
    (-1e300, False), (float("nan"), False),  # not greater than 0: the file keeps the time of its writing
])
def test_a_worker_file_time_outside_the_platforms_is_refused(worker, client, tmp_path, epoch, refused):
    (tmp_path / "t").write_bytes(b"older")
    os.utime(tmp_path / "t", (1_600_000_000, 1_600_000_000))
    footer = {"NODE_PATH": "/t", "FILE_MODIFIED_EPOCH": epoch}
    worker.script(frame(b"1", footer), frame(b"2", dict(footer, FILE_CHUNK=True)), _stop())
    (tmp_path / "ref").write_bytes(b"r")
    written_before = os.stat(tmp_path / "ref").st_mtime
    if refused:
        with pytest.raises(OverflowError, match="'/t'"):
            client.api_download_files(["/t"], str(tmp_path), skip_unmodified_files=False)
        assert (tmp_path / "t").read_bytes() == b"older" and os.stat(tmp_path / "t").st_mtime == 1_600_000_000
        assert client.api_get_op_result(PingRequest()).success
    else:
        client.api_download_files(["/t"], str(tmp_path), skip_unmodified_files=False)
        assert (tmp_path / "t").read_bytes() == b"12" and os.stat(tmp_path / "t").st_mtime >= written_before
    assert _leftovers(tmp_path) == []


def test_text_bodies_are_written_as_utf8_and_the_stop_body_nowhere(worker, client, tmp_path):
    worker.script(frame("é ü", {"NODE_PATH": "/u.txt"}), frame("final body", result_footer(
        STOP_MULTI_PART_NODE_TO_APP=True)))
    client.api_download_files(["/u.txt"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "u.txt").read_bytes() == "é ü".encode()
    assert sorted(os.listdir(tmp_path)) == ["u.txt"]


@pytest.mark.parametrize("path", ["/../outside.txt", "/a/../../outside.txt", "//outside.txt"])
def test_chunk_leaving_the_target_folder_is_refused(worker, client, tmp_path, path):
    target = tmp_path / "target"
    target.mkdir()
    _worker_files(worker, {"/f": b"data"})
    worker.fault("escape_path", path=path)
    with pytest.raises(ValueError, match="outside.txt"):
        client.api_download_files(["/f"], str(target))
    assert os.listdir(target) == []
    assert not (tmp_path / "outside.txt").exists() and not os.path.exists("/outside.txt")
    assert client.api_get_op_result(PingRequest()).success


@pytest.mark.parametrize("node_path", ["/link/f", "/link/newdir/deeper/f.txt", "/sub/link/newdir/f"])
def test_symbolic_link_out_of_the_target_folder_is_refused(worker, client, tmp_path, node_path):
    """No file and no folder is created through a link that leads out of the target folder."""
    target, outside = tmp_path / "target", tmp_path / "outside"
    (target / "sub").mkdir(parents=True)
    outside.mkdir()
    (target / "link").symlink_to(outside)
    (target / "sub" / "link").symlink_to(outside)
    worker.script(frame(b"x", {"NODE_PATH": node_path}), _stop())
    with pytest.raises(ValueError, match=node_path):
        client.api_download_files([node_path], str(target), skip_unmodified_files=False)
    assert os.listdir(outside) == [] and _leftovers(tmp_path) == []


def test_replaced_file_keeps_its_permission_bits(worker, client, tmp_path):
    _worker_files(worker, {"/run.sh": b"echo new", "/new.txt": b"n"})
    (tmp_path / "run.sh").write_bytes(b"echo old")
    os.chmod(tmp_path / "run.sh", 0o755)
    client.api_download_files(["/run.sh", "/new.txt"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "run.sh").read_bytes() == b"echo new"
    assert os.stat(tmp_path / "run.sh").st_mode & 0o7777 == 0o755
    umask = os.umask(0)
    os.umask(umask)
    assert os.stat(tmp_path / "new.txt").st_mode & 0o7777 == 0o666 & ~umask


def test_cut_stream_keeps_the_older_file_whole(worker, client, tmp_path):
    (tmp_path / "big.bin").write_bytes(b"older")
    worker.download_chunk = 1000
    _worker_files(worker, {"/big.bin": os.urandom(5000)})
    worker.fault("die_mid_download")
    with pytest.raises(Exception) as info:
        client.api_download_files(["/big.bin"], str(tmp_path))
    assert not isinstance(info.value, (AssertionError, SystemError))
    assert (tmp_path / "big.bin").read_bytes() == b"older" and _leftovers(tmp_path) == []
    assert client.multi_part_node_to_app_receive_handler is None and not client.multi_part_node_to_app
    client.api_download_files(["/big.bin"], str(tmp_path))
    assert (tmp_path / "big.bin").read_bytes() == open(worker.local_path("/big.bin"), "rb").read()


def test_worker_closing_mid_stream_is_no_finished_download(worker, client, tmp_path):
    """A close frame in the middle of a stream is a cut connection, never an empty final reply."""
    from websocket import WebSocketConnectionClosedException
    (tmp_path / "big.bin").write_bytes(b"older")

    def closing(peer, request, conn):
        yield frame(b"first part", {"NODE_PATH": "/big.bin"})
        conn.ws.close()  # a clean closing handshake, no stop marker
    worker.route("DownloadFiles")(closing)
    with pytest.raises(WebSocketConnectionClosedException):
        client.api_download_files(["/big.bin"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "big.bin").read_bytes() == b"older" and _leftovers(tmp_path) == []
    assert not hasattr(client, "_download_pending") and not client.multi_part_node_to_app
    assert client.api_get_op_result(PingRequest()).success


@pytest.mark.parametrize("reader", [False, True], ids=["nobody-reads", "another-user-reads"])
def test_a_pipe_put_at_the_working_file_between_chunks_gets_nothing(worker, client, tmp_path, reader):
    """Another user of a shared folder swaps the working file for a named
    pipe between two chunks: the next chunk is never written into it (nobody
    reading it held the download for good; a reader took the chunk), the
    download fails naming the working file and the older file stays."""
    from threadrun import on_thread
    (tmp_path / "big.bin").write_bytes(b"older")
    taken = []

    def swapping(peer, request, conn):
        yield frame(b"first part", {"NODE_PATH": "/big.bin"})
        deadline = time.monotonic() + 30
        while not _leftovers(tmp_path) and time.monotonic() < deadline:
            time.sleep(0.01)
        (working,) = tmp_path.glob(".*.part")
        working.rename(tmp_path / "moved")
        os.mkfifo(working)
        if reader:
            taken.append(os.open(working, os.O_RDONLY | os.O_NONBLOCK))
        yield frame(b"second part", {"NODE_PATH": "/big.bin", "FILE_CHUNK": True})
        yield _stop()
    worker.route("DownloadFiles")(swapping)
    try:
        with pytest.raises(OSError, match=r"\.part"):
            on_thread(lambda: client.api_download_files(["/big.bin"], str(tmp_path), skip_unmodified_files=False),
                      timeout=120)
        if reader:
            try:
                got = os.read(taken[0], 100)
            except BlockingIOError:
                got = b""
            assert got == b""
    finally:
        for fd in taken:
            os.close(fd)
        for pipe in tmp_path.glob(".*.part"):
            release(str(pipe))
    assert (tmp_path / "big.bin").read_bytes() == b"older" and (tmp_path / "moved").read_bytes() == b"first part"


def test_failed_download_raises_and_drops_the_unfinished_file(worker, client, tmp_path):
    (tmp_path / "x").write_bytes(b"older")
    worker.script(frame(b"done", {"NODE_PATH": "/d"}), frame(b"part", {"NODE_PATH": "/x"}),
                  frame(NO_BODY, result_footer("error", "disk gone", STOP_MULTI_PART_NODE_TO_APP=True)))
    with pytest.raises(SystemError, match="^Cloud not download files. disk gone$"):
        client.api_download_files(["/d", "/x"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "d").read_bytes() == b"done" and (tmp_path / "x").read_bytes() == b"older"
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize("end", [frame(NO_BODY), frame(b"")])
def test_stream_ended_by_an_empty_body(worker, client, tmp_path, end):
    worker.script(frame(b"content", {"NODE_PATH": "/e"}), end)
    client.api_download_files(["/e"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "e").read_bytes() == b"content" and not client.multi_part_node_to_app


def test_status_error_fails_the_download(worker, client, tmp_path, local_node, fast_retries):
    """A refused or unreachable file-status listing is an error, never "nothing changed"."""
    (tmp_path / "a").write_bytes(b"old")
    worker.route("GetFileStatus")(lambda peer, req, conn: [frame(NO_BODY, result_footer("error", "no listing"))])
    with pytest.raises(SystemError, match="Cloud not download files. no listing"):
        client.api_download_files(["/a"], str(tmp_path))
    assert worker.requests("DownloadFiles") == []
    worker.stop()
    gone = WebSocketClient(local_node(), worker.process_id, 1)
    with pytest.raises(SystemError, match="Cloud not download files. "):
        gone.api_download_files(["/a"], str(tmp_path))
    assert (tmp_path / "a").read_bytes() == b"old" and not gone.multi_part_node_to_app
    client.api_download_files([], str(tmp_path), skip_unmodified_files=False)  # nothing asked: nothing sent


@pytest.mark.parametrize("local_epoch_shift, size, wanted", [
    (0.0002, 4, True), (0.00005, 4, False), (0.0, 5, True), (None, 4, True)])
def test_download_skip_rule(worker, client, tmp_path, local_epoch_shift, size, wanted):
    _worker_files(worker, {"/w/f": b"abcd"}, epoch=1_700_000_000.0)
    if local_epoch_shift is not None:
        (tmp_path / "f").write_bytes(b"x" * size)
        t = 1_700_000_000.0 + local_epoch_shift
        os.utime(tmp_path / "f", (t, t))
    client.api_download_files(["/w/f"], str(tmp_path), "/w")
    assert bool(worker.requests("DownloadFiles")) is wanted


def test_handler_preconditions(client):
    with pytest.raises(AssertionError):
        client._api_download_files_request_handler(b"x", None, {"NODE_PATH": "/a"})  # no local folder
    client._local_dir_to_download_files = "/tmp"
    for footer in (None, {}, {"OTHER": 1}):
        with pytest.raises(AssertionError):
            client._api_download_files_request_handler(b"x", None, footer)


@pytest.mark.parametrize("kwargs, name", [
    ({"node_path_list": "/a", "client_dir_path": "/t"}, "node_path_list"),
    ({"node_path_list": [], "client_dir_path": 1}, "client_dir_path"),
    ({"node_path_list": [], "client_dir_path": "/t", "node_path_to_cut": b"/"}, "node_path_to_cut"),
])
def test_download_argument_kinds(worker, client, kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}'"):
        client.api_download_files(**kwargs)
    assert worker.handshakes == []


def test_relative_and_linked_target_folders(worker, client, tmp_path, monkeypatch):
    _worker_files(worker, {"/r/a.txt": b"A"})
    monkeypatch.chdir(tmp_path)
    client.api_download_files(["/r/a.txt"], "rel", "/r")
    assert (tmp_path / "rel/a.txt").read_bytes() == b"A"
    real = tmp_path / "real"
    real.mkdir()
    (tmp_path / "via-link").symlink_to(real)
    client.api_download_files(["/r/a.txt"], str(tmp_path / "via-link"), "/r")
    assert (real / "a.txt").read_bytes() == b"A"


# ext4 holds file times up to 2446-05-10 (15032385535) and clamps a later one without an
# error (a minute past it here: a coarse file system rounds by up to 2 s); tmpfs holds all of time_t. A time is
# held exactly or refused naming the file, never another date.
@pytest.mark.parametrize("epoch", [1e12, 15032385600, 2 ** 62])
def test_a_worker_file_time_the_file_system_does_not_hold_is_refused(worker, client, tmp_path, epoch):
    (tmp_path / "t").write_bytes(b"older")
    os.utime(tmp_path / "t", (1_600_000_000, 1_600_000_000))
    worker.script(frame(b"1", {"NODE_PATH": "/t", "FILE_MODIFIED_EPOCH": epoch}), _stop())
    try:
        client.api_download_files(["/t"], str(tmp_path), skip_unmodified_files=False)
    except OSError as e:  # OverflowError is not one: the file system's own range
        assert "'/t'" in str(e) or str(tmp_path / "t") in str(e)
        assert (tmp_path / "t").read_bytes() == b"older" and os.stat(tmp_path / "t").st_mtime == 1_600_000_000
    else:
        assert os.stat(tmp_path / "t").st_mtime == epoch
    assert _leftovers(tmp_path) == []


# no number (JSON null, a text) is "nothing greater than 0": the time of the writing
@pytest.mark.parametrize("epoch", [None, "1700000000", [1]])
def test_a_worker_file_time_that_is_no_number_leaves_the_time_of_writing(worker, client, tmp_path, epoch):
    worker.script(frame(b"1", {"NODE_PATH": "/t", "FILE_MODIFIED_EPOCH": epoch}), _stop())
    (tmp_path / "ref").write_bytes(b"r")
    written_before = os.stat(tmp_path / "ref").st_mtime
    client.api_download_files(["/t"], str(tmp_path), skip_unmodified_files=False)
    assert (tmp_path / "t").read_bytes() == b"1" and os.stat(tmp_path / "t").st_mtime >= written_before
