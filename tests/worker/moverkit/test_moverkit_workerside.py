"""Transfers the worker carries out itself: a copy within one worker and an
upload from a worker into object storage, each one request."""
import os

import pytest

import tarvenacore.moverkit as mk
from peers.worker import NO_BODY, frame, result_footer
from tarvenacore.api_base import WorkerFileConnConf

from moverkit_helpers import SECRET, write

Same = mk.WorkerToSameWorkerFileTransferHandler
ToCloud = mk.NodeToCloudFileTransferHandler


def run(h):
    assert h.load_source_file_status().success
    assert h.load_target_file_status().success
    h.transfer()


def test_copy_within_the_worker(worker, client, progress, core_log):
    write(worker.local_path("/data/in/a.csv"), b"aaa")
    write(worker.local_path("/data/in/s/b.csv"), b"bb")
    h = Same(client, WorkerFileConnConf(), ["/data/in"], "/data/out", progress, "/data/in")
    assert h.target_path_list == ["/data/out/"]
    run(h)
    with open(worker.local_path("/data/out/s/b.csv"), "rb") as f:
        assert f.read() == b"bb"
    req = worker.requests("CopyFiles")[0].request
    assert (req["source_path_list"], req["target_dir_path"], req["source_path_to_cut"]) == (
        ["/data/in"], "/data/out", "/data/in")
    assert progress.calls == [("/data/in/a.csv", 3), ("/data/in/s/b.csv", 2)]
    assert "Success : True \n Msg : None" in core_log.lines("DEBUG")
    # skipping has no part here: a second copy asks the worker again and reports every file
    run(Same(client, WorkerFileConnConf(), ["/data/in"], "/data/out", progress, "/data/in/"))
    assert len(worker.requests("CopyFiles")) == 2 and len(progress.calls) == 4


@pytest.mark.parametrize("source, cut, expected", [
    ("/data/in/a.csv", "/data/in/", "/data/out/a.csv"),
    ("/data/in/a.csv", "/data/in", "/data/out/a.csv"),  # the same rule as the worker's: one leading "/" goes
    ("/x/in/y/in/a", "in/", "/data/out/x/y/in/a"),
])
def test_copy_target_paths(source, cut, expected):
    assert Same(None, None, [source], "/data/out", None, cut).target_path_list == [expected]


def test_copy_needs_a_cut_unless_there_is_no_source(worker, client):
    with pytest.raises(AssertionError):
        Same(client, None, ["/a"], "/out")
    h = Same(client, None, [], "/out")
    h.source_file_status_list = []
    h.transfer()  # the request is still sent, empty and without a cut
    req = worker.requests("CopyFiles")[0].request
    assert req["source_path_list"] == [] and req["source_path_to_cut"] is None


def test_failed_copy_is_an_error(worker, client, progress, core_log):
    write(worker.local_path("/data/in/a.csv"), b"aaa")
    h = Same(client, None, ["/data/in"], "/data/out", progress, "/data/in/")
    h.load_source_file_status()
    worker.script(frame(NO_BODY, result_footer("error", "No space left on device")))
    with pytest.raises(SystemError, match="No space left on device"):
        h.transfer()
    assert progress.calls == []
    assert any(line.startswith("Success : False \n Msg : ") and "No space" in line
               for line in core_log.lines("DEBUG"))


def test_warning_reply_is_no_success(worker, client):
    h = Same(client, None, [], "/out")
    worker.script(frame(NO_BODY, result_footer("warning", "partly copied")))
    with pytest.raises(SystemError, match="partly copied"):
        h.transfer()


def test_copy_of_a_missing_worker_path(worker, client):
    h = Same(client, None, ["/nowhere/a.csv"], "/out", None, "/nowhere/")
    run(h)  # the worker lists nothing and copies nothing
    assert h.source_file_status_list == []


def test_success_without_a_source_listing_raises_after_the_copy(worker, client):
    write(worker.local_path("/in/a"), b"a")
    h = Same(client, None, ["/in"], "/out", None, "/in")
    with pytest.raises(AssertionError):
        h.transfer()
    assert os.path.exists(worker.local_path("/out/a"))


# --- worker to object storage ------------------------------------------------

def test_upload_from_the_worker(storage, worker, client, progress, all_logs):
    bucket = storage.bucket()
    write(worker.local_path("/data/in/a.csv"), b"aaa")
    write(worker.local_path("/data/in/x/ü b.csv"), b"bbbb")
    h = ToCloud(client, storage.conf(bucket), ["/data/in"], "backup", progress, "/data/in")
    assert h.target_path_list == ["backup"]
    run(h)
    assert storage.keys(bucket) == ["backup/a.csv", "backup/x/ü b.csv"]
    assert progress.calls == [("/data/in/a.csv", 3), ("/data/in/x/ü b.csv", 4)]
    req = worker.requests("UploadWorkerFiles")[0].request
    assert req["conn_conf"]["s3_bucket"] == bucket and req["target_dir_path"] == "backup"
    assert SECRET not in all_logs.text


def test_upload_from_the_worker_target_listing(storage, worker, client):
    bucket = storage.bucket()
    storage.put(bucket, "backup/a.csv", b"old")
    write(worker.local_path("/data/in/a.csv"), b"aaa")
    h = ToCloud(client, storage.conf(bucket), ["/data/in/a.csv"], "backup/", None, "/data/in/")
    assert h.target_path_list == ["backup/a.csv"]
    run(h)
    assert [s.file_path for s in h.target_file_status_list] == ["backup/a.csv"]
    assert storage.get(bucket, "backup/a.csv") == b"aaa"


def test_upload_from_the_worker_into_a_missing_bucket(storage, worker, client, progress):
    write(worker.local_path("/data/in/a.csv"), b"aaa")
    h = ToCloud(client, storage.conf("no-such-bucket-y"), ["/data/in"], "b/", progress, "/data/in/")
    assert h.load_source_file_status().success
    with pytest.raises(SystemError, match="NoSuchBucket"):
        h.transfer()
    assert progress.calls == []


def test_upload_from_the_worker_needs_an_s3_configuration(worker, client):
    h = ToCloud(client, WorkerFileConnConf(), [], "b/")
    with pytest.raises(AssertionError):
        h.transfer()
    assert worker.messages == []


def test_upload_from_the_worker_needs_a_cut():
    with pytest.raises(AssertionError):
        ToCloud(None, None, ["/a"], "b/")
    assert ToCloud(None, None, [], "b/").target_path_list == []
