"""Uploads in chunks through a worker process: into a worker folder and,
through the worker, into object storage."""
import os
import time

import pytest

import tarvenacore.moverkit as mk
from peers.worker import NO_BODY, frame, result_footer
from tarvenacore.api_def import FileStatus

from moverkit_helpers import SECRET, write

MB = 1024 * 1024


def plain(footer):
    """A chunk footer without the client's own compression entries."""
    return {k: v for k, v in footer.items() if k not in ("COMPRESSION", "IS_STR_BEFORE_COMPRESSION")}


def settle(worker):
    """Waits until the peer has handled the ended send, closing message included."""
    assert worker.sends_settled()
    assert any(m.footer and m.footer.get("STOP_MULTI_PART_APP_TO_NODE") for m in worker.messages), "no closing message"


def run(h, worker):
    assert h.load_source_file_status().success
    assert h.load_target_file_status().success
    h.transfer()
    settle(worker)


def chunks(worker, key="NODE_PATH", wait_for=0):
    """The chunk messages the peer received (waiting until there are `wait_for`)."""
    end = time.monotonic() + 30
    while True:
        got = [m for m in worker.messages if m.footer and key in m.footer]
        if len(got) >= wait_for or time.monotonic() > end:
            return got
        time.sleep(0.005)


@pytest.mark.parametrize("target, source, cut, expected", [
    ("/srv/files/", "C:\\data\\sub\\x y.csv", "C:\\data", "/srv/files/sub/x_y.csv"),
    ("/srv/files/", "C:\\data\\a.csv", None, "/srv/files/C/data/a.csv"),
    ("/srv/files", "C:\\data\\a.csv", "C:\\data\\", "/srv/files/a.csv"),  # one "/" is put in
    ("/srv/files", "/data/in/a.csv", "/data/in", "/srv/files/a.csv"),
    ("/t/", "/x/cut/y/cut/z", "cut/", "/t/x/y/cut/z"),  # first occurrence only, wherever it stands
    ("/my files/", "/d/a b.csv", "/d/", "/my_files/a_b.csv"),
    ("", "a.csv", None, "a.csv"),
    ("/t/", "///a", None, "/t//a"),  # one left-to-right pass of "//"
])
def test_target_path_rule(target, source, cut, expected):
    assert mk.UploadFileTransferHandler._generate_path_for_target(target, source, cut) == expected


def test_upload_to_a_worker_folder(worker, client, tmp_path, progress, core_log):
    src = tmp_path / "src"
    a = write(src / "a.csv", b"a" * 10, 1700000000.25)
    b = write(src / "sub" / "b.csv", os.urandom(2 * MB + 1), 1700000001)
    h = mk.LocalToWorkerFileTransferHandler(client, [str(src)], "/w/in", progress, str(src))
    assert h.target_path_list == ["/w/in"]
    run(h, worker)
    for local, remote in ((a, "/w/in/a.csv"), (b, "/w/in/sub/b.csv")):
        with open(local, "rb") as f1, open(worker.local_path(remote), "rb") as f2:
            assert f1.read() == f2.read()
        assert os.stat(worker.local_path(remote)).st_mtime == os.stat(local).st_mtime
    # message order: opening request, chunks (1 MiB each), closing message
    names = [m.name or ("stop" if m.footer.get("STOP_MULTI_PART_APP_TO_NODE") else "chunk")
             for m in worker.messages]
    assert names == ["GetFileStatus", "UploadFiles", "chunk", "chunk", "chunk", "chunk", "stop"]
    footers = [plain(m.footer) for m in chunks(worker)]
    assert footers[0] == {"NODE_PATH": "/w/in/a.csv", "FILE_MODIFIED_EPOCH": 1700000000.25}
    assert footers[1] == {"NODE_PATH": "/w/in/sub/b.csv", "FILE_MODIFIED_EPOCH": 1700000001.0}
    assert footers[3] == {"NODE_PATH": "/w/in/sub/b.csv", "FILE_CHUNK": True, "FILE_MODIFIED_EPOCH": 1700000001.0}
    assert len(chunks(worker)[3].body) == 1
    assert progress.calls == [(a, 10), (b, MB), (b, MB), (b, 1)]
    assert worker.messages[1].connection == worker.messages[0].connection  # the send reused the listing's connection
    lines = core_log.lines("DEBUG")
    assert f"Sending file {b} " in lines and f"Sending file {b}  additional chunk" in lines
    assert f"Sent file: {a}" in lines


@pytest.mark.parametrize("first, second, named", [
    ("a b.csv", "a_b.csv", "/w/a_b.csv"),
    # "a:::b" keeps a doubled "/" after the one pass, which names the same worker file as "a/b"
    ("a:b.csv", "a:::b.csv", "/w/a/b.csv"),
])
def test_two_files_with_one_worker_name_are_refused_naming_both(first, second, named, worker, client, tmp_path):
    a = write(tmp_path / "s" / first, b"blank")
    b = write(tmp_path / "s" / second, b"underscore")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "s")], "/w", None, str(tmp_path / "s"))
    with pytest.raises(ValueError) as caught:
        h.load_source_file_status()  # refused once listed, before the target is listed
    assert named in str(caught.value) and str(a) in str(caught.value) and str(b) in str(caught.value)
    with pytest.raises(ValueError):
        h.transfer()  # a listing given by hand is checked again
    assert worker.messages == []


@pytest.mark.parametrize("name", ["..\\..\\.bashrc", "..:..:etc:cron.d:job", "sub\\..\\..\\x.csv", ".:b.csv"])
def test_a_name_leaving_the_worker_folder_is_refused_and_nothing_is_sent(name, worker, client, tmp_path, core_log):
    write(tmp_path / "code" / "job.py", b"print(1)")
    bad = write(tmp_path / "code" / name, b"export EVIL=1")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "code")], "/home/u/upload", None, str(tmp_path))
    with pytest.raises(ValueError, match="Refusing to upload the local file") as caught:
        h.load_source_file_status()
    assert repr(bad) in str(caught.value)
    # a folder's files given one by one are refused when the handler is built
    with pytest.raises(ValueError) as caught:
        mk.LocalToWorkerFileTransferHandler(client, [bad], "/home/u/upload", None, str(tmp_path))
    assert repr(bad) in str(caught.value)
    assert worker.messages == [] and worker.handshakes == []
    assert [f for _, _, files in os.walk(worker.root) for f in files] == []


def test_object_keys_differing_in_doubled_slashes_are_two_objects(storage, worker, client, tmp_path):
    src = tmp_path / "src"
    write(src / "a:b.csv", b"one")
    write(src / "a:::b.csv", b"three")
    h = mk.LocalToCloudFileTransferHandler(client, storage.conf(bucket := storage.bucket()), [str(src)], "up/", None,
                                           str(src))
    run(h, worker)
    assert sorted(storage.keys(bucket)) == ["up/a//b.csv", "up/a/b.csv"]


def test_exact_multiple_of_the_chunk_size(worker, client, tmp_path):
    write(tmp_path / "a.bin", b"z" * (2 * MB))
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.bin")], "/w/", None, str(tmp_path), False)
    h.load_source_file_status()
    h.transfer()
    settle(worker)
    assert [len(m.body) for m in chunks(worker)] == [MB, MB]


def test_unchanged_files_are_not_sent_again(worker, client, tmp_path, progress, core_log):
    a = write(tmp_path / "s" / "a.csv", b"one", 1700000000.5)
    b = write(tmp_path / "s" / "b.csv", b"two", 1700000000.5)
    run(mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "s")], "/w", None, str(tmp_path / "s")), worker)
    write(b, b"changed", 1700000000.5)
    worker.messages.clear()
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "s")], "/w", progress, str(tmp_path / "s"))
    run(h, worker)
    assert [m.footer["NODE_PATH"] for m in chunks(worker)] == ["/w/b.csv"]
    assert progress.calls == [(b, 7)]
    assert f"File not changed, will not be sent. {a}" in core_log.lines("DEBUG")


@pytest.mark.parametrize("target_entries, sent", [
    ([FileStatus("/w/a.csv", 3, 100.00005)], False),
    ([FileStatus("/w/a.csv", 3, 100.0002)], True),
    ([FileStatus("/w/a.csv", 4, 100.0)], True),
    ([FileStatus("/w/a.csv", 3, 100.0), FileStatus("/w/a.csv", 9, 1.0)], False),  # the first entry decides
    ([FileStatus("/w/a.csv", 9, 1.0), FileStatus("/w/a.csv", 3, 100.0)], True),
    ([FileStatus("/w/other", 3, 100.0)], True),
])
def test_skip_rule(worker, client, tmp_path, target_entries, sent):
    write(tmp_path / "a.csv", b"abc", 100.0)
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.csv")], "/w/", None, str(tmp_path))
    h.load_source_file_status()
    h.target_file_status_list = target_entries
    h.transfer()
    settle(worker)
    assert bool(chunks(worker)) is sent


def test_without_skipping_the_target_listing_is_not_needed(worker, client, tmp_path):
    write(tmp_path / "a.csv", b"abc")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.csv")], "/w/", None, str(tmp_path), False)
    h.load_source_file_status()
    h.transfer()
    settle(worker)
    assert len(chunks(worker)) == 1
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.csv")], "/w/", None, str(tmp_path))
    h.load_source_file_status()
    worker.messages.clear()
    with pytest.raises(AssertionError):  # skipping on, target never listed: fails before the file is sent
        h.transfer()
    assert chunks(worker) == []


def test_empty_file_is_not_sent(worker, client, tmp_path, progress, core_log):
    e = write(tmp_path / "empty.csv", b"")
    h = mk.LocalToWorkerFileTransferHandler(client, [e], "/w/", progress, str(tmp_path), False)
    h.load_source_file_status()
    h.transfer()
    settle(worker)
    assert chunks(worker) == [] and progress.calls == []
    assert core_log.lines("WARNING") == [f"File is empty and was not sent: {e}"]
    assert f"Sent file: {e}" in core_log.lines("DEBUG")
    assert not os.path.exists(worker.local_path("/w/empty.csv"))


def test_zero_time_leaves_the_epoch_out(worker, client, tmp_path):
    write(tmp_path / "a.csv", b"abc", 0)
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.csv")], "/w/", None, str(tmp_path), False)
    h.load_source_file_status()
    h.transfer()
    settle(worker)
    assert plain(chunks(worker)[0].footer) == {"NODE_PATH": "/w/a.csv"}


def test_home_folder_source(worker, client, isolated_env, progress, core_log):
    a = write(isolated_env / "data" / "a.csv", b"home")
    h = mk.LocalToWorkerFileTransferHandler(client, ["~/data/a.csv"], "/w/", progress, None, False)
    h.source_file_status_list = [FileStatus("~/data/a.csv", 4, 5.0)]
    h.transfer()
    settle(worker)
    assert chunks(worker)[0].footer["NODE_PATH"] == "/w/~/data/a.csv"
    assert progress.calls == [(a, 4)]
    assert f"Sending file {a} " in core_log.lines("DEBUG") and "Sent file: ~/data/a.csv" in core_log.lines("DEBUG")


def test_empty_source_list_opens_and_closes(worker, client):
    h = mk.LocalToWorkerFileTransferHandler(client, [], "/w/")
    run(h, worker)
    assert [m.name for m in worker.messages][-2] == "UploadFiles"
    assert worker.messages[-1].footer["STOP_MULTI_PART_APP_TO_NODE"] is True


def test_failed_opening_reply_sends_nothing_more(worker, client, tmp_path):
    write(tmp_path / "a.csv", b"abc")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.csv")], "/w/", None, str(tmp_path), False)
    h.load_source_file_status()
    worker.script(frame(NO_BODY, result_footer("error", "no space")))
    with pytest.raises(AssertionError) as e:
        h.transfer()
    assert str(e.value) == ""
    assert [m.name for m in worker.messages] == ["UploadFiles"]


def test_transfer_before_the_source_listing(worker, client, tmp_path):
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path)], "/w/", None, None, False)
    with pytest.raises(AssertionError):
        h.transfer()
    assert [m.name for m in worker.messages] == ["UploadFiles"]


def test_missing_local_file_fails_the_transfer(worker, client, tmp_path):
    write(tmp_path / "s" / "a.csv", b"abc")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "s" / "a.csv"), str(tmp_path / "s" / "gone.csv")],
                                            "/w/", None, str(tmp_path / "s"))
    h.load_source_file_status()
    h.load_target_file_status()
    with pytest.raises(FileNotFoundError):
        h.transfer()  # a path listed as missing is never taken as unchanged
    assert [m.footer["NODE_PATH"] for m in chunks(worker, wait_for=1)] == ["/w/a.csv"]


def test_progress_callback_error_ends_the_transfer(worker, client, tmp_path):
    write(tmp_path / "a.csv", b"abc")
    write(tmp_path / "b.csv", b"abc")

    def boom(path, n):
        raise RuntimeError("stop here")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path)], "/w/", boom, str(tmp_path), False)
    h.load_source_file_status()
    with pytest.raises(RuntimeError, match="stop here"):
        h.transfer()
    client.disconnect()
    assert worker.sends_settled()  # everything the client sent is handled
    assert len(chunks(worker)) == 1
    assert not worker.messages[-1].footer.get("STOP_MULTI_PART_APP_TO_NODE")


def test_unreadable_file_as_an_unprivileged_user(worker, client, open_tmp):
    from moverkit_helpers import as_nobody
    tmp_path = open_tmp
    secret = write(tmp_path / "secret.csv", b"abc")
    os.chmod(secret, 0o000)

    def attempt():
        h = mk.LocalToWorkerFileTransferHandler(client, [secret], "/w/", None, str(tmp_path), False)
        h.load_source_file_status()
        try:
            h.transfer()
        except PermissionError as e:
            return f"refused {e.filename}"
        return "sent"
    assert as_nobody(attempt) == f"refused {secret}"
    assert worker.sends_settled()
    assert chunks(worker) == []


# --- into object storage -----------------------------------------------------

def test_upload_into_object_storage(storage, worker, client, tmp_path, progress, all_logs):
    bucket = storage.bucket()
    src = tmp_path / "src"
    a = write(src / "a b.csv", b"alpha")
    b = write(src / "sub" / "ü+%.csv", os.urandom(MB + 5))
    h = mk.LocalToCloudFileTransferHandler(client, storage.conf(bucket), [str(src)], "up/", progress, str(src))
    assert h.target_path_list == ["up/"]
    run(h, worker)
    assert storage.keys(bucket) == ["up/a_b.csv", "up/sub/ü+%.csv"]
    assert storage.get(bucket, "up/sub/ü+%.csv") == open(b, "rb").read()
    footers = [plain(m.footer) for m in chunks(worker, "CLOUD_PATH")]
    assert footers[0]["CLOUD_PATH"] == "up/a_b.csv" and "NODE_PATH" not in footers[0]
    assert footers[2]["FILE_CHUNK"] is True
    assert [c[0] for c in progress.calls] == [a, b, b]
    assert SECRET not in all_logs.text


def test_unchanged_objects_are_not_uploaded_again(storage, worker, client, tmp_path):
    bucket = storage.bucket()
    a = write(tmp_path / "s" / "a.csv", b"alpha")
    conf = storage.conf(bucket)
    run(mk.LocalToCloudFileTransferHandler(client, conf, [a], "up", None, str(tmp_path / "s")), worker)
    # give the local file the object's time (object storage keeps whole seconds)
    _, listing = mk.CloudFileStatusLoader(client, conf).load(["up/a.csv"])
    os.utime(a, (listing[0].file_epoch, listing[0].file_epoch))
    worker.messages.clear()
    run(mk.LocalToCloudFileTransferHandler(client, conf, [a], "up", None, str(tmp_path / "s")), worker)
    assert chunks(worker, "CLOUD_PATH") == []


def test_object_storage_upload_needs_an_s3_configuration(worker, client, tmp_path):
    from tarvenacore.api_base import LocalFileConnConf
    write(tmp_path / "a.csv", b"abc")
    h = mk.LocalToCloudFileTransferHandler(client, LocalFileConnConf(), [str(tmp_path / "a.csv")], "up/", None,
                                           str(tmp_path), False)
    h.load_source_file_status()
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.messages == []


def test_upload_into_a_missing_bucket_fails(storage, worker, client, tmp_path):
    write(tmp_path / "a.csv", b"abc")
    h = mk.LocalToCloudFileTransferHandler(client, storage.conf("no-such-bucket-x"), [str(tmp_path / "a.csv")],
                                           "up/", None, str(tmp_path))
    h.load_source_file_status()
    result = h.load_target_file_status()
    assert not result.success
    with pytest.raises(AssertionError):
        h.transfer()
    assert chunks(worker, "CLOUD_PATH") == []
