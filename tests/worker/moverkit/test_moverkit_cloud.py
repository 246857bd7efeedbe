"""Object-storage copies and downloads: listed through the worker peer, data
moved by the handler's own S3 client against the moto server."""
import os
import threading

import pytest

import tarvenacore.moverkit as mk
from tarvenacore.api_base import S3ConnConf
from tarvenacore.api_def import FileStatus

from moverkit_helpers import SECRET

S3 = S3ConnConf(aws_region="us-east-1")
Copy = mk.CloudToCloudFileTransferHandler
Down = mk.CloudToLocalFileTransferHandler


def run(h):
    assert h.load_source_file_status().success
    assert h.load_target_file_status().success
    h.transfer()


@pytest.mark.parametrize("prefix, source, cut, key, listing", [
    ("backup/", "data/2024/a.csv", "data/", "backup/2024/a.csv", "backup/2024/a.csv"),
    ("backup/", "data/2024/", "data/", "backup/2024/", "backup/2024/"),
    ("backup", "data/2024/a.csv", "data/", "backup/2024/a.csv", "backup/2024/a.csv"),  # one "/" is put in
    ("", "/x/a.csv", "", "x/a.csv", "x/a.csv"),
    ("p/", "a/b/a/c", "a/", "p/b/a/c", "p/b/a/c"),  # first occurrence only, in both
    ("p/", "//k", "", "p//k", "p//k"),
])
def test_target_keys(prefix, source, cut, key, listing):
    assert Copy._generate_path_for_target(prefix, source, cut) == key
    assert Copy(None, S3, S3, [source], prefix, None, cut).target_path_list == [listing]


def test_copy_needs_a_cut_unless_there_is_no_source():
    with pytest.raises(AssertionError):
        Copy(None, S3, S3, ["a"], "p/")
    h = Copy(None, S3, S3, [], "p/")
    assert h.target_path_list == [] and h.current_source_key is None


def test_copy_between_buckets(storage, client, progress, core_log, all_logs):
    src, dst = storage.bucket(), storage.bucket()
    data = {"data/2024/a.csv": b"a" * 100, "data/2024/we ird+%ü&.csv": os.urandom(3000), "data/x.csv": b"x"}
    for key, body in data.items():
        storage.put(src, key, body)
    storage.put(src, "other/no.csv", b"no")
    h = Copy(client, storage.conf(src), storage.conf(dst), ["data/"], "backup/", progress, "data/")
    assert h.target_path_list == ["backup/"]
    run(h)
    assert storage.keys(dst) == sorted("backup/" + k[len("data/"):] for k in data)
    assert storage.get(dst, "backup/2024/we ird+%ü&.csv") == data["data/2024/we ird+%ü&.csv"]
    totals = {}
    for key, n in progress.calls:
        totals[key] = totals.get(key, 0) + n
    assert totals == {k: len(v) for k, v in data.items()}
    assert h.current_source_key == "data/x.csv"
    assert "Saved file backup/x.csv" in core_log.lines("DEBUG")
    assert SECRET not in all_logs.text


@pytest.mark.parametrize("target, copied", [
    (FileStatus("backup/a.csv", 3, 100.00005), False),
    (FileStatus("backup/a.csv", 3, 100.0001), True),
    (FileStatus("backup/a.csv", 4, 100.0), True),
])
def test_skip_rule(storage, client, target, copied, core_log):
    src, dst = storage.bucket(), storage.bucket()
    storage.put(src, "data/a.csv", b"abc")
    h = Copy(client, storage.conf(src), storage.conf(dst), ["data/"], "backup/", None, "data/")
    h.source_file_status_list = [FileStatus("data/a.csv", 3, 100.0)]
    h.target_file_status_list = [target, FileStatus("backup/a.csv", 99, 0.0)]  # the first entry decides
    h.transfer()
    assert (storage.keys(dst) == ["backup/a.csv"]) is copied
    assert ("File not changed, will not be copied. data/a.csv" in core_log.lines("DEBUG")) is not copied


def test_copy_without_skipping_copies_unchanged(storage, client):
    src, dst = storage.bucket(), storage.bucket()
    storage.put(src, "a.csv", b"abc")
    h = Copy(client, storage.conf(src), storage.conf(dst), ["a.csv"], "", None, "", False)
    h.source_file_status_list = [FileStatus("a.csv", 3, 100.0)]
    h.target_file_status_list = [FileStatus("a.csv", 3, 100.0)]
    h.transfer()
    assert storage.keys(dst) == ["a.csv"]


def test_copy_into_a_missing_bucket_stops(storage, client):
    src = storage.bucket()
    storage.put(src, "a.csv", b"a")
    storage.put(src, "b.csv", b"b")
    h = Copy(client, storage.conf(src), storage.conf("no-such-bucket-z"), [""], "", None, "")
    h.load_source_file_status()
    h.target_file_status_list = []
    from botocore.exceptions import ClientError
    with pytest.raises(ClientError, match="NoSuchBucket"):
        h.transfer()
    assert h.current_source_key == "a.csv"  # stopped at the first object


def test_copy_needs_the_listings(storage, client):
    h = Copy(client, storage.conf("x"), storage.conf("y"), [], "")
    with pytest.raises(AssertionError):
        h.transfer()
    h.source_file_status_list = [FileStatus("a", 1, 1.0)]
    with pytest.raises(AssertionError):
        h.transfer()


def test_progress_from_library_threads(storage, client):
    """A large object is copied in parts: reports may come from the library's threads, all under one key."""
    src, dst = storage.bucket(), storage.bucket()
    size = 9 * 1024 * 1024
    storage.put(src, "big.bin", os.urandom(size))
    calls, threads = [], set()

    def record(key, n):
        calls.append((key, n))
        threads.add(threading.get_ident())
    h = Copy(client, storage.conf(src), storage.conf(dst), ["big.bin"], "c/", record, "")
    run(h)
    assert {k for k, _ in calls} == {"big.bin"} and sum(n for _, n in calls) == size


def test_empty_listing_copies_nothing(storage, client, progress, core_log):
    src, dst = storage.bucket(), storage.bucket()
    h = Copy(client, storage.conf(src), storage.conf(dst), ["nothing/"], "b/", progress, "")
    run(h)
    assert storage.keys(dst) == [] and progress.calls == [] and core_log.lines() == []


# --- download ---------------------------------------------------------------------

def test_download_objects(storage, client, tmp_path, progress, all_logs):
    bucket = storage.bucket()
    data = {"data/sales/a.csv": b"a" * 10, "data/sales/odd name+%ü.csv": b"odd", "raw/data/x.csv": b"xx"}
    for key, body in data.items():
        storage.put(bucket, key, body)
    old = tmp_path / "dl" / "sales" / "a.csv"
    old.parent.mkdir(parents=True)
    old.write_bytes(b"stale content")
    h = Down(client, storage.conf(bucket), None, ["data/", "raw/"], str(tmp_path / "dl"), progress, "data/")
    assert h.target_path_list == [str(tmp_path / "dl") + "/", str(tmp_path / "dl" / "raw") + "/"]
    run(h)
    assert (tmp_path / "dl" / "sales" / "a.csv").read_bytes() == b"a" * 10  # replaced
    assert (tmp_path / "dl" / "sales" / "odd name+%ü.csv").read_bytes() == b"odd"
    assert (tmp_path / "dl" / "raw" / "x.csv").read_bytes() == b"xx"  # the cut removed in the middle
    totals = {}
    for key, n in progress.calls:
        totals[key] = totals.get(key, 0) + n
    assert totals == {k: len(v) for k, v in data.items()}
    assert h.current_source_key == "raw/data/x.csv"
    assert SECRET not in all_logs.text


def test_download_replaces_even_unchanged_files(storage, client, tmp_path):
    bucket = storage.bucket()
    storage.put(bucket, "a.csv", b"new")
    (tmp_path / "a.csv").write_bytes(b"old")
    h = Down(client, storage.conf(bucket), None, ["a.csv"], str(tmp_path), None, None, True)
    h.source_file_status_list = [FileStatus("a.csv", 3, 1.0)]
    h.target_file_status_list = [FileStatus(str(tmp_path / "a.csv"), 3, 1.0)]
    h.transfer()
    assert (tmp_path / "a.csv").read_bytes() == b"new"


def test_download_keeps_modes_and_never_writes_through_a_link_out(storage, client, tmp_path):
    bucket = storage.bucket()
    storage.put(bucket, "run.sh", b"echo new")
    storage.put(bucket, "link/newdir/f.txt", b"out")
    (tmp_path / "dl").mkdir()
    (tmp_path / "outside").mkdir()
    (tmp_path / "dl" / "link").symlink_to(tmp_path / "outside")
    (tmp_path / "dl" / "run.sh").write_bytes(b"echo old")
    os.chmod(tmp_path / "dl" / "run.sh", 0o755)
    h = Down(client, storage.conf(bucket), None, [""], str(tmp_path / "dl"), None, "", False)
    h.source_file_status_list = [FileStatus("run.sh", 8, 1.0), FileStatus("link/newdir/f.txt", 3, 1.0)]
    with pytest.raises(ValueError, match="leaves the target folder"):
        h.transfer()
    assert (tmp_path / "dl" / "run.sh").read_bytes() == b"echo new"
    assert os.stat(tmp_path / "dl" / "run.sh").st_mode & 0o7777 == 0o755
    assert os.listdir(tmp_path / "outside") == [] and sorted(os.listdir(tmp_path / "dl")) == ["link", "run.sh"]


@pytest.mark.parametrize("key", ["../escape.csv", "data/../../escape.csv", "//etc/escape.csv"])
def test_object_key_leaving_the_target_folder_is_refused(storage, client, tmp_path, key):
    bucket = storage.bucket()
    storage.put(bucket, key, b"evil")
    dl = tmp_path / "a" / "dl"
    dl.parent.mkdir()
    h = Down(client, storage.conf(bucket), None, [""], str(dl), None, "")
    h.source_file_status_list = [FileStatus(key, 4, 1.0)]
    with pytest.raises(ValueError, match="leaves the target folder"):
        h.transfer()
    assert not dl.exists() and sorted(os.listdir(tmp_path)) == ["a"] and os.listdir(tmp_path / "a") == []
    with pytest.raises(ValueError):  # a chosen path that leaves the folder is refused at construction
        Down(client, storage.conf(bucket), None, [key], str(dl), None, "")


def test_download_of_a_missing_object_and_missing_bucket(storage, client, tmp_path):
    from botocore.exceptions import ClientError
    bucket = storage.bucket()
    h = Down(client, storage.conf(bucket), None, ["a"], str(tmp_path), None, None)
    h.source_file_status_list = [FileStatus("gone.csv", 3, 1.0)]
    with pytest.raises(ClientError):
        h.transfer()
    h = Down(client, storage.conf(None), None, ["a"], str(tmp_path), None, None)
    h.source_file_status_list = [FileStatus("sub/a.csv", 3, 1.0)]
    with pytest.raises(AssertionError):
        h.transfer()  # no bucket named: fails at the first object, after its folder was made
    assert (tmp_path / "sub").is_dir() and h.current_source_key == "sub/a.csv"


def test_download_needs_the_source_listing(storage, client, tmp_path):
    h = Down(client, storage.conf("b"), None, [], str(tmp_path))
    assert h.target_path_list == []
    with pytest.raises(AssertionError):
        h.transfer()
    h.source_file_status_list = []
    h.transfer()  # an empty listing downloads nothing


def test_download_failed_listing(storage, client, tmp_path):
    h = Down(client, storage.conf("no-such-bucket-w"), None, ["a/"], str(tmp_path))
    result = h.load_source_file_status()
    assert not result.success and h.source_file_status_list == []


def test_refused_credentials(storage, worker, client, tmp_path, monkeypatch, all_logs):
    """With access checks on, the unknown key pair is refused: by the worker's listing
    (a failed result) and by the handler's own client (an error); the secret is logged nowhere."""
    from botocore.exceptions import ClientError
    from moto import settings
    bucket = storage.bucket()
    storage.put(bucket, "a.csv", b"abc")
    monkeypatch.setattr(settings, "INITIAL_NO_AUTH_ACTION_COUNT", 0)
    h = Down(client, storage.conf(bucket), None, ["a.csv"], str(tmp_path), None, None)
    result = h.load_source_file_status()
    assert not result.success and "InvalidAccessKeyId" in str(result.msg)
    h.source_file_status_list = [FileStatus("a.csv", 3, 1.0)]
    with pytest.raises(ClientError, match="InvalidAccessKeyId|403|Forbidden"):
        h.transfer()
    assert not (tmp_path / "a.csv").exists()
    assert SECRET not in all_logs.text


def test_a_download_is_written_into_the_working_file_it_opened(storage, client, tmp_path):
    """The storage client is handed the open working file: a file it made
    under a name of its own would take the usual default permission bits
    while it is written, open to users an owner-only file keeps out, and a
    name it opens anew follows whatever was put there meanwhile."""
    bucket = storage.bucket()
    storage.put(bucket, "private.csv", os.urandom(20 << 20))
    dl = tmp_path / "dl"
    dl.mkdir()
    target = dl / "private.csv"
    target.write_bytes(b"old")
    os.chmod(target, 0o600)
    seen = {}

    def peek(path, length):
        for entry in os.scandir(dl):
            if entry.name != "private.csv":
                seen[entry.name] = entry.stat(follow_symlinks=False).st_mode & 0o777

    h = Down(client, storage.conf(bucket), None, [""], str(dl), peek, "", False)
    h.source_file_status_list = [FileStatus("private.csv", 20 << 20, 1.0)]
    h.transfer()
    assert target.read_bytes() == storage.get(bucket, "private.csv") and os.stat(target).st_mode & 0o777 == 0o600
    assert seen and all(name.endswith(".part") for name in seen), seen
    assert all(mode & 0o077 == 0 for mode in seen.values()), seen
    assert os.listdir(dl) == ["private.csv"]
