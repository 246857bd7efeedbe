"""The local paths a user gives a transfer (its sources and their cut, or its
target folder) may begin with "~" for the home folder; a worker's or a
bucket's paths are the worker's own and are kept as written. Every handler
kind has a row for each side, so a new kind must say which it is."""
import inspect
from pathlib import Path

import pytest

import tarvenacore.moverkit as mk
from tarvenacore.socketline import WebSocketClient

from moverkit_helpers import write

LOCAL_TARGET = {"NodeToLocalFileTransferHandler", "CloudToLocalFileTransferHandler",
                "LocalToLocalFileTransferHandler"}
OTHER_TARGET = {"CloudToCloudFileTransferHandler", "LocalToWorkerFileTransferHandler",
                "LocalToCloudFileTransferHandler", "NodeToCloudFileTransferHandler",
                "WorkerToSameWorkerFileTransferHandler",
                "UploadFileTransferHandler"}
LOCAL_SOURCE = {"LocalToLocalFileTransferHandler", "LocalToWorkerFileTransferHandler",
                "LocalToCloudFileTransferHandler", "UploadFileTransferHandler"}
OTHER_SOURCE = {"NodeToLocalFileTransferHandler", "CloudToLocalFileTransferHandler",
                "CloudToCloudFileTransferHandler", "NodeToCloudFileTransferHandler",
                "WorkerToSameWorkerFileTransferHandler"}


def test_every_handler_kind_says_where_its_target_folder_and_its_sources_are():
    kinds = {name for name, cls in inspect.getmembers(mk, inspect.isclass)
             if issubclass(cls, mk.FileTransferHandler) and cls is not mk.FileTransferHandler}
    assert kinds == LOCAL_TARGET | OTHER_TARGET == LOCAL_SOURCE | OTHER_SOURCE
    for name in kinds:
        assert getattr(mk, name)._local_target == (name in LOCAL_TARGET), name
        assert getattr(mk, name)._local_source == (name in LOCAL_SOURCE), name


@pytest.fixture
def home(tmp_path, monkeypatch):
    home = tmp_path / "home"
    home.mkdir()
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.setenv("HOME", str(home))
    monkeypatch.chdir(work)
    yield home
    assert not (work / "~").exists()


def test_a_download_into_a_home_folder_lands_there(worker, client, home):
    write(worker.local_path("/srv/data/a.csv"), b"a,b\n")
    h = mk.NodeToLocalFileTransferHandler(client, ["/srv/data"], "~/dl", None, "/srv/")
    assert h.target_dir_path == str(home / "dl") and h.target_path_list == [str(home / "dl" / "data")]
    assert h.load_source_file_status().success and h.load_target_file_status().success
    h.transfer()
    assert (home / "dl" / "data" / "a.csv").read_bytes() == b"a,b\n"

    write(worker.local_path("/proj/b.csv"), b"bee")
    client.api_download_files(["/proj/b.csv"], "~/dl2", "/proj")
    assert (home / "dl2" / "b.csv").read_bytes() == b"bee"


def test_a_local_copy_into_a_home_folder_lands_there(tmp_path, home):
    write(tmp_path / "src" / "a.txt", b"x")
    h = mk.LocalToLocalFileTransferHandler([str(tmp_path / "src" / "a.txt")], "~/copy", None, str(tmp_path / "src"))
    assert h.target_path_list == [str(home / "copy" / "a.txt")]


def test_a_worker_target_folder_is_kept_as_written(client, tmp_path):
    write(tmp_path / "a.txt", b"x")
    h = mk.LocalToWorkerFileTransferHandler(client, [str(tmp_path / "a.txt")], "~/up", None, str(tmp_path))
    assert h.target_dir_path == "~/up"


# the sources and the cut of a local copy or an upload, each written from the home folder or as its whole path
SOURCE_FORMS = [("~/src/a.txt", "~/src"), ("~/src/a.txt", "{home}/src"), ("{home}/src/a.txt", "~/src"),
                ("~/src", "~")]


@pytest.mark.parametrize("source, cut", SOURCE_FORMS)
def test_a_local_copy_from_home_sources_lists_them_and_lands_inside_its_target(source, cut, tmp_path, home):
    write(home / "src" / "a.txt", b"x")
    target = tmp_path / "copy"
    h = mk.LocalToLocalFileTransferHandler([source.format(home=home)], str(target), None, cut.format(home=home))
    rel = "src/a.txt" if cut == "~" else "a.txt"
    assert h.load_source_file_status().success
    assert [s.file_path for s in h.source_file_status_list] == [str(home / "src" / "a.txt")]
    assert h.load_target_file_status().success
    h.transfer()
    assert [str(p.relative_to(target)) for p in target.rglob("*") if p.is_file()] == [rel]


@pytest.mark.parametrize("source, cut", SOURCE_FORMS)
def test_an_upload_from_home_sources_lands_inside_its_worker_folder(source, cut, worker, client, home):
    # both upload roads: the handler, and the client's own upload
    write(home / "src" / "a.txt", b"x")
    rel = "src/a.txt" if cut == "~" else "a.txt"
    h = mk.LocalToWorkerFileTransferHandler(client, [source.format(home=home)], "/w", None, cut.format(home=home),
                                            False)
    assert h.target_path_list == ["/w/" + (rel if source.endswith("a.txt") else "src")]
    assert h.load_source_file_status().success
    h.transfer()
    client.api_upload_files([source.format(home=home)], "/w2", cut.format(home=home), True, False)
    assert worker.sends_settled()
    for folder in ("w", "w2"):
        landed = sorted(str(p.relative_to(worker.local_path("/" + folder)))
                        for p in Path(worker.local_path("/" + folder)).rglob("*") if p.is_file())
        assert landed == [rel], folder


def test_a_worker_source_and_cut_are_kept_as_written(client, tmp_path):
    h = mk.NodeToLocalFileTransferHandler(client, ["~/data/a.csv"], str(tmp_path), None, "~/data")
    assert (h.source_path_list, h.source_path_to_cut) == (["~/data/a.csv"], "~/data")
