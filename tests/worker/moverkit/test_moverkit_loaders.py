"""The file status loaders: local paths, worker paths through the worker peer,
object-storage prefixes through the worker peer and the moto server."""
import datetime as dt
import json

import pytest

import tarvenacore.moverkit as mk
from peers.worker import NO_BODY, frame, response, result_footer
from tarvenacore.api_def import FileStatus, ObjectStorageMeta

from moverkit_helpers import write
from coredef_values import set_constant


def test_local_listing(tmp_path):
    a = write(tmp_path / "d" / "a.txt", b"abc", 1000.5)
    b = write(tmp_path / "d" / "sub" / "b.txt", b"", 2000)
    result, listing = mk.LocalFileStatusLoader().load([str(tmp_path / "d"), str(tmp_path / "missing")])
    assert result.success
    assert [(s.file_path, s.file_size, s.file_epoch) for s in listing] == [
        (a, 3, 1000.5), (b, 0, 2000.0), (str(tmp_path / "missing"), -1, -1.0)]
    result, listing = mk.LocalFileStatusLoader().load([])
    assert result.success and listing == []


@pytest.mark.parametrize("cls, args", [(mk.LocalFileStatusLoader, ()), (mk.WorkerFileStatusLoader, (None,)),
                                       (mk.CloudFileStatusLoader, (None, None))])
def test_load_refuses_a_path_list_of_another_type(cls, args):
    with pytest.raises(TypeError, match="Argument 'path_list' has incorrect type"):
        cls(*args).load(("a",))


def test_worker_listing(worker, client, tmp_path):
    write(worker.local_path("/w/a.csv"), b"12345", 1234.25)
    write(worker.local_path("/w/s/b.csv"), b"1", 99)
    result, listing = mk.WorkerFileStatusLoader(client).load(["/w", "/nothing"])
    assert result.success
    assert listing == [FileStatus("/w/a.csv", 5, 1234.25), FileStatus("/w/s/b.csv", 1, 99.0)]
    req = worker.requests("GetFileStatus")[-1].request
    assert req["node_path_list"] == ["/w", "/nothing"] and req["recursive"] is True
    from tarvenacore.api_def import PingRequest
    assert client.api_get_op_result(PingRequest(), reconnect=False).success
    assert len(worker.connections) == 1  # the listing left its connection open


def test_worker_listing_of_no_paths_still_asks(worker, client):
    result, listing = mk.WorkerFileStatusLoader(client).load([])
    assert result.success and listing == []
    assert worker.requests("GetFileStatus")[-1].request["node_path_list"] == []


def test_worker_listing_failures(worker, client, monkeypatch):
    set_constant(monkeypatch, "RETRY_SEC_AFTER_CONNECTION_REFUSED", 0.0)
    worker.script(frame(NO_BODY, result_footer("error", "disk gone")))
    result, listing = mk.WorkerFileStatusLoader(client).load(["/w"])
    assert not result.success and "disk gone" in str(result.msg) and listing == []
    worker.script(frame(response("GetFileStatus", file_status_list=None), result_footer()))
    result, listing = mk.WorkerFileStatusLoader(client).load(["/w"])
    assert result.success and listing == []
    worker.stop()
    result, listing = mk.WorkerFileStatusLoader(client).load(["/w"])
    assert not result.success and listing == []


def meta(key, folder=False, children=None, size=None, last=None):
    m = ObjectStorageMeta(key=key, is_folder=folder, size=size, last_modified=last)
    m.children = children
    return m


def test_flattening_a_listing_tree():
    when = dt.datetime(2024, 1, 2, 3, 4, 5, 500000, tzinfo=dt.timezone.utc)
    tree = [meta("A/", True, [meta("A/1", size=1, last=when), meta("A/B/", True, [meta("A/B/2", size=2)]),
                              meta("A/E/", True, []), meta("A/N/", True, None)]),
            meta("C", size=3)]
    loader = mk.CloudFileStatusLoader(None, None)
    listing = loader._convert_recursive(tree)
    assert [(s.file_path, s.file_size, s.file_epoch) for s in listing] == [
        ("A/1", 1, when.timestamp()), ("A/B/2", 2, 0.0), ("C", 3, 0.0)]
    s = mk.CloudFileStatusLoader._convert_to_file_status(meta(None))
    assert (s.file_path, s.file_size, s.file_epoch) == ("?", 0, 0.0)
    s = mk.CloudFileStatusLoader._convert_to_file_status(meta("", size=0))
    assert (s.file_path, s.file_size) == ("", 0)
    with pytest.raises(TypeError, match="meta_list"):
        loader._convert_recursive(tuple(tree))


def test_object_storage_listing(storage, client, worker):
    bucket = storage.bucket()
    for key in ("data/2024/a.csv", "data/2024/deep/b.csv", "data/c.csv", "other/x.csv"):
        storage.put(bucket, key, key.encode())
    result, listing = mk.CloudFileStatusLoader(client, storage.conf(bucket)).load(["data/", "other/x.csv"])
    assert result.success and result.msg is None
    assert [(s.file_path, s.file_size) for s in listing] == [
        ("data/2024/a.csv", 15), ("data/2024/deep/b.csv", 20), ("data/c.csv", 10), ("other/x.csv", 11)]
    assert all(s.file_epoch > 1e9 for s in listing)
    assert [m.request["prefix"] for m in worker.requests("GetObjectStorageMeta")] == ["data/", "other/x.csv"]


def test_object_storage_listing_of_no_paths_sends_nothing(worker, client):
    result, listing = mk.CloudFileStatusLoader(client, None).load([])
    assert result.success and listing == []
    assert worker.requests() == []


def test_object_storage_listing_stops_at_the_first_failed_prefix(worker, client):
    first = [{"key": "p/1", "is_folder": False, "size": 1}]
    worker.script(frame(response("GetObjectStorageMeta", meta_list=first), result_footer(msg="worker note")))
    worker.script(frame(NO_BODY, result_footer("error", "NoSuchBucket")))
    result, listing = mk.CloudFileStatusLoader(client, None).load(["p/", "q/", "r/"])
    assert not result.success and "NoSuchBucket" in str(result.msg)
    assert [s.file_path for s in listing] == ["p/1"]
    assert len(worker.requests("GetObjectStorageMeta")) == 2  # the third prefix is not asked for


def test_object_storage_success_is_the_loaders_own(worker, client):
    worker.script(frame(response("GetObjectStorageMeta", meta_list=[]), result_footer(msg="worker note")))
    result, listing = mk.CloudFileStatusLoader(client, None).load(["p/"])
    assert result.success and result.msg is None and listing == []


def test_object_storage_reply_without_meta_list_raises(worker, client):
    worker.script(frame(json.dumps({"meta_type": "Response", "meta_name": "GetObjectStorageMeta",
                                    "meta_list": None}), result_footer()))
    with pytest.raises(AssertionError):
        mk.CloudFileStatusLoader(client, None).load(["p/"])
    worker.script(frame(NO_BODY, result_footer()))  # a success without a reply object
    with pytest.raises(Exception):
        mk.CloudFileStatusLoader(client, None).load(["p/"])


def test_missing_bucket_is_a_failed_listing(storage, client):
    result, listing = mk.CloudFileStatusLoader(client, storage.conf("no-such-bucket-here")).load(["a/"])
    assert not result.success and "NoSuchBucket" in str(result.msg) and listing == []
