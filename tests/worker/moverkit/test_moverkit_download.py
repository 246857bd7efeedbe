"""Downloads from a worker: the received stream written under a local folder."""
import os

import pytest

import tarvenacore.moverkit as mk
from peers.worker import NO_BODY, frame, result_footer
from tarvenacore.api_def import FileStatus

from moverkit_helpers import write


def run(h):
    assert h.load_source_file_status().success
    assert h.load_target_file_status().success
    h.transfer()


def test_download_folder_with_cut(worker, client, tmp_path, progress, core_log):
    worker.download_chunk = 1000
    a = os.urandom(2500)
    write(worker.local_path("/srv/data/a.csv"), a, 1700000000.75)
    write(worker.local_path("/srv/data/sub/b.csv"), b"bee", 1600000000)
    dl = tmp_path / "dl"
    h = mk.NodeToLocalFileTransferHandler(client, ["/srv/data"], str(dl), progress, "/srv/")
    assert h.target_path_list == [str(dl / "data")]
    run(h)
    assert os.stat(dl / "data" / "a.csv").st_mtime == 1700000000.75
    assert os.stat(dl / "data" / "sub" / "b.csv").st_atime == 1600000000  # before the file is read
    assert (dl / "data" / "a.csv").read_bytes() == a
    assert (dl / "data" / "sub" / "b.csv").read_bytes() == b"bee"
    assert progress.calls == [("/srv/data/a.csv", 1000), ("/srv/data/a.csv", 1000), ("/srv/data/a.csv", 500),
                              ("/srv/data/sub/b.csv", 3)]
    req = worker.requests("DownloadFiles")[0].request
    assert req["node_path_list"] == ["/srv/data/a.csv", "/srv/data/sub/b.csv"] and req["recursive"] is True
    assert f"Saved file {dl}/data/a.csv file op: ab" in core_log.lines("DEBUG")
    assert f"Saved file {dl}/data/a.csv file op: wb" in core_log.lines("DEBUG")


def test_download_without_cut_and_without_skipping(worker, client, tmp_path):
    write(worker.local_path("/srv/data/a.csv"), b"new")
    write(tmp_path / "dl" / "srv" / "data" / "a.csv", b"older and longer")
    h = mk.NodeToLocalFileTransferHandler(client, ["/srv/data"], str(tmp_path / "dl"), None, None, False)
    h.transfer()  # nothing listed: the request names the chosen paths themselves
    assert worker.requests("DownloadFiles")[0].request["node_path_list"] == ["/srv/data"]
    assert (tmp_path / "dl" / "srv" / "data" / "a.csv").read_bytes() == b"new"


def test_unchanged_files_are_not_downloaded(worker, client, tmp_path, core_log):
    write(worker.local_path("/w/a.csv"), b"aaa", 1700000000.5)
    write(worker.local_path("/w/b.csv"), b"bbb", 1700000000.5)
    run(mk.NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), None, "/w"))
    h = mk.NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), None, "/w")
    run(h)
    assert "Have no files to download" in core_log.lines("DEBUG")
    assert len(worker.requests("DownloadFiles")) == 1
    write(worker.local_path("/w/b.csv"), b"bbbb", 1700000000.5)
    run(mk.NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), None, "/w"))
    assert worker.requests("DownloadFiles")[-1].request["node_path_list"] == ["/w/b.csv"]


@pytest.mark.parametrize("local, wanted", [
    (FileStatus("L/a.csv", 3, 100.00005), False),
    (FileStatus("L/a.csv", 3, 100.001), True),
    (FileStatus("L/a.csv", 4, 100.0), True),
    (None, True),
])
def test_skip_rule(worker, client, tmp_path, local, wanted, core_log):
    h = mk.NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), None, "/w")
    h.source_file_status_list = [FileStatus("/w/a.csv", 3, 100.0)]
    h.target_file_status_list = [] if local is None else [
        FileStatus(local.file_path.replace("L", str(tmp_path)), local.file_size, local.file_epoch)]
    write(worker.local_path("/w/a.csv"), b"abc")
    h.transfer()
    assert bool(worker.requests("DownloadFiles")) is wanted


def test_transfer_needs_the_listings(worker, client, tmp_path):
    h = mk.NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path))
    with pytest.raises(AssertionError):
        h.transfer()
    h.source_file_status_list = [FileStatus("/w/a", 1, 1.0)]
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.messages == []


def _stop():
    return frame(NO_BODY, result_footer(STOP_MULTI_PART_NODE_TO_APP=True))


def _leftovers(folder):
    return [n for _, _, names in os.walk(folder) for n in names if n.endswith(".part")]


def test_receive_handler_modes_and_times(worker, client, tmp_path, progress):
    h = mk.NodeToLocalFileTransferHandler(client, ["/w/x/a.bin"], str(tmp_path), progress, "/w/", False)
    target = tmp_path / "x" / "a.bin"
    worker.script(frame(b"one", {"NODE_PATH": "/w/x/a.bin", "FILE_MODIFIED_EPOCH": 1234}),
                  frame(b"two", {"NODE_PATH": "/w/x/a.bin", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 1234.5}),
                  _stop())
    h.transfer()
    assert target.read_bytes() == b"onetwo" and os.stat(target).st_mtime == 1234.5
    for value in (1, "true", False):  # only the boolean true appends
        worker.script(frame(b"again", {"NODE_PATH": "/w/x/a.bin", "FILE_CHUNK": value}), _stop())
        h.transfer()
        assert target.read_bytes() == b"again"
    before = os.stat(target).st_mtime
    worker.script(frame("text é", {"NODE_PATH": "/w/x/a.bin", "FILE_MODIFIED_EPOCH": -5}), _stop())
    h.transfer()
    assert target.read_bytes() == "text é".encode() and os.stat(target).st_mtime >= before
    assert progress.calls[:2] == [("/w/x/a.bin", 3), ("/w/x/a.bin", 3)] and _leftovers(tmp_path) == []


@pytest.mark.parametrize("epoch, refused", [
    (1e300, True), (float("inf"), True), (1e19, True),  # beyond every file time: refused naming the file
    (-1e300, False), (float("nan"), False),  # not greater than 0: the file keeps the time of its writing
])
def test_a_worker_file_time_outside_the_platforms_is_refused(worker, client, tmp_path, epoch, refused):
    target = tmp_path / "dl" / "x" / "a.bin"
    write(target, b"older", 1600000000)
    h = mk.NodeToLocalFileTransferHandler(client, ["/w/x/a.bin"], str(tmp_path / "dl"), None, "/w/", False)
    worker.script(frame(b"one", {"NODE_PATH": "/w/x/a.bin", "FILE_MODIFIED_EPOCH": epoch}),
                  frame(b"two", {"NODE_PATH": "/w/x/a.bin", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": epoch}),
                  _stop())
    written_before = os.stat(write(tmp_path / "ref", b"r")).st_mtime
    if refused:
        with pytest.raises(OverflowError, match="'/w/x/a.bin'"):
            h.transfer()
        assert target.read_bytes() == b"older" and os.stat(target).st_mtime == 1600000000
    else:
        h.transfer()
        assert target.read_bytes() == b"onetwo" and os.stat(target).st_mtime >= written_before
    assert _leftovers(tmp_path) == []


def test_replaced_file_keeps_its_permission_bits(worker, client, tmp_path):
    write(worker.local_path("/w/run.sh"), b"echo new", 1700000000)
    write(tmp_path / "run.sh", b"echo old", 1600000000)
    os.chmod(tmp_path / "run.sh", 0o755)
    run(mk.NodeToLocalFileTransferHandler(client, ["/w/run.sh"], str(tmp_path), None, "/w"))
    assert (tmp_path / "run.sh").read_bytes() == b"echo new"
    assert os.stat(tmp_path / "run.sh").st_mode & 0o7777 == 0o755


@pytest.mark.parametrize("node_path", ["/w/link/f", "/w/link/newdir/deeper/f.txt"])
def test_link_out_of_the_target_folder_is_refused(worker, client, tmp_path, node_path):
    """No file and no folder is created through a link that leads out of the target folder."""
    target, outside = tmp_path / "target", tmp_path / "outside"
    target.mkdir()
    outside.mkdir()
    (target / "link").symlink_to(outside)
    worker.script(frame(b"x", {"NODE_PATH": node_path}), _stop())
    h = mk.NodeToLocalFileTransferHandler(client, [node_path], str(target), None, "/w", False)
    with pytest.raises(ValueError, match="leaves the target folder"):
        h.transfer()
    assert os.listdir(outside) == [] and _leftovers(tmp_path) == []


def test_a_continued_file_keeps_its_mode_and_never_reads_through_a_link(worker, client, tmp_path):
    target, outside = tmp_path / "target", tmp_path / "outside"
    target.mkdir()
    outside.mkdir()
    write(target / "part.bin", b"begun ")
    os.chmod(target / "part.bin", 0o640)
    key = outside / "id_rsa"
    write(key, b"PRIVATE KEY")
    os.chmod(key, 0o600)
    (target / "key.pem").symlink_to(key)
    h = mk.NodeToLocalFileTransferHandler(client, ["/w/part.bin"], str(target), None, "/w", False)
    worker.script(frame(b"more", {"NODE_PATH": "/w/part.bin", "FILE_CHUNK": True}), _stop())
    h.transfer()
    assert (target / "part.bin").read_bytes() == b"begun more"
    assert os.stat(target / "part.bin").st_mode & 0o7777 == 0o640
    worker.script(frame(b"more", {"NODE_PATH": "/w/key.pem", "FILE_CHUNK": True}), _stop())
    with pytest.raises(OSError):
        h.transfer()
    assert os.path.islink(target / "key.pem") and key.read_bytes() == b"PRIVATE KEY"
    assert sorted(os.listdir(target)) == ["key.pem", "part.bin"] and _leftovers(tmp_path) == []


def test_folders_of_a_deep_path_are_made_in_linear_work(worker, client, tmp_path, monkeypatch):
    depth = 200
    node_path = "/w/" + "/".join(f"d{i}" for i in range(depth)) + "/f.txt"
    resolved = []
    real = os.path.realpath
    monkeypatch.setattr(os.path, "realpath", lambda p, **kw: resolved.append(p) or real(p, **kw))
    worker.script(frame(b"one", {"NODE_PATH": node_path}), frame(b"two", {"NODE_PATH": node_path, "FILE_CHUNK": True}),
                  _stop())
    h = mk.NodeToLocalFileTransferHandler(client, [node_path], str(tmp_path), None, "/w", False)
    resolved.clear()
    h.transfer()
    local = tmp_path.joinpath(*[f"d{i}" for i in range(depth)], "f.txt")
    assert local.read_bytes() == b"onetwo"
    # each folder is looked at once; a path is resolved whole a bounded number of times per chunk, never once
    # per folder
    assert len(resolved) <= 4 * 2, len(resolved)


@pytest.mark.parametrize("footer", [None, {}, {"FILE_CHUNK": True}])
def test_receive_handler_needs_a_worker_path(client, tmp_path, footer):
    h = mk.NodeToLocalFileTransferHandler(client, [], str(tmp_path))
    with pytest.raises(AssertionError):
        h._api_download_files_request_handler(b"x", None, footer)
    assert os.listdir(tmp_path) == []


def test_worker_path_leaving_the_target_folder_is_refused(worker, client, tmp_path):
    dl = tmp_path / "dl"
    worker.fault("escape_path", path="/w/../../outside.txt")
    write(worker.local_path("/w/a.csv"), b"abc")
    h = mk.NodeToLocalFileTransferHandler(client, ["/w"], str(dl), None, "/w", False)
    with pytest.raises(ValueError, match="leaves the target folder"):
        h.transfer()
    assert not (tmp_path / "outside.txt").exists() and not os.path.exists(dl)


def test_failed_final_result(worker, client, tmp_path):
    write(tmp_path / "b.csv", b"older")
    worker.script(frame(b"abc", {"NODE_PATH": "/w/a.csv"}), frame(b"part", {"NODE_PATH": "/w/b.csv"}),
                  frame(NO_BODY, result_footer("error", "disk failed", STOP_MULTI_PART_NODE_TO_APP=True)))
    h = mk.NodeToLocalFileTransferHandler(client, ["/w/a.csv", "/w/b.csv"], str(tmp_path), None, "/w/", False)
    with pytest.raises(SystemError, match="^Cloud not download files. .*disk failed"):
        h.transfer()
    assert (tmp_path / "a.csv").read_bytes() == b"abc"  # a complete file that arrived before stays
    assert (tmp_path / "b.csv").read_bytes() == b"older" and _leftovers(tmp_path) == []


def test_stream_cut_by_the_worker_keeps_the_older_file(worker, client, tmp_path):
    import time
    received = []

    def cut_after_two_chunks(peer, request, conn):
        yield frame(b"x" * 65536, {"NODE_PATH": "/w/a.csv"})
        yield frame(b"y" * 65536, {"NODE_PATH": "/w/a.csv", "FILE_CHUNK": True})
        while len(received) < 2:  # both chunks are written before the worker dies
            time.sleep(0.01)
        yield None
    worker.route("DownloadFiles")(cut_after_two_chunks)
    write(worker.local_path("/w/a.csv"), os.urandom(200 * 1024))
    write(tmp_path / "a.csv", b"good older content")
    h = mk.NodeToLocalFileTransferHandler(client, ["/w"], str(tmp_path), lambda p, n: received.append(n), "/w",
                                          False)
    with pytest.raises(Exception) as info:
        h.transfer()
    assert not isinstance(info.value, (AssertionError, SystemError)) and received == [65536, 65536]
    assert (tmp_path / "a.csv").read_bytes() == b"good older content" and _leftovers(tmp_path) == []
    del worker.routes["DownloadFiles"]  # the peer's own download again
    worker.routes["DownloadFiles"] = type(worker).ROUTES["DownloadFiles"]
    run(h)  # the next transfer brings the whole file
    assert (tmp_path / "a.csv").read_bytes() == open(worker.local_path("/w/a.csv"), "rb").read()


# ext4 clamps a file time after 2446-05-10 without an error (see the socketline road's test)
@pytest.mark.parametrize("epoch", [1e12, 15032385600, 2 ** 62])
def test_a_worker_file_time_the_file_system_does_not_hold_is_refused(worker, client, tmp_path, epoch):
    target = tmp_path / "dl" / "x" / "a.bin"
    write(target, b"older", 1600000000)
    h = mk.NodeToLocalFileTransferHandler(client, ["/w/x/a.bin"], str(tmp_path / "dl"), None, "/w/", False)
    worker.script(frame(b"one", {"NODE_PATH": "/w/x/a.bin", "FILE_MODIFIED_EPOCH": epoch}), _stop())
    try:
        h.transfer()
    except OSError as e:
        assert "'/w/x/a.bin'" in str(e) or str(target) in str(e)
        assert target.read_bytes() == b"older" and os.stat(target).st_mtime == 1600000000
    else:
        assert os.stat(target).st_mtime == epoch
    assert _leftovers(tmp_path) == []


@pytest.mark.parametrize("epoch", [None, "1700000000"])
def test_a_worker_file_time_that_is_no_number_leaves_the_time_of_writing(worker, client, tmp_path, epoch):
    h = mk.NodeToLocalFileTransferHandler(client, ["/w/x/a.bin"], str(tmp_path / "dl"), None, "/w/", False)
    worker.script(frame(b"one", {"NODE_PATH": "/w/x/a.bin", "FILE_MODIFIED_EPOCH": epoch}), _stop())
    written_before = os.stat(write(tmp_path / "ref", b"r")).st_mtime
    h.transfer()
    target = tmp_path / "dl" / "x" / "a.bin"
    assert target.read_bytes() == b"one" and os.stat(target).st_mtime >= written_before
