"""A local target folder a user gives a transfer may begin with "~" for the home
folder; a worker's or a bucket's target folder is the worker's own and is kept
as written. Every handler kind has a row, so a new kind must say which it is."""
import inspect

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


def test_every_handler_kind_says_where_its_target_folder_is():
    kinds = {name for name, cls in inspect.getmembers(mk, inspect.isclass)
             if issubclass(cls, mk.FileTransferHandler) and cls is not mk.FileTransferHandler}
    assert kinds == LOCAL_TARGET | OTHER_TARGET
    for name in kinds:
        assert getattr(mk, name)._local_target == (name in LOCAL_TARGET), name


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
