"""Exchange with a worker: worksheet files saved to and opened from a worker
path (through the transfer manager), spreadsheet import, data profiles and
model file uploads, against the worker peer reached through gatewarden_glbl."""
import os
import time

import pandas as pd
import pytest

from peers.worker import NO_BODY, frame, result_footer
from tarvenacore.api_base import WorkerFileConnConf
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState
from coredef_values import set_constant

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")


@pytest.fixture
def sync(tmp_path, monkeypatch):
    up, down = tmp_path / "sync" / "upload", tmp_path / "sync" / "download"
    set_constant(monkeypatch, "SYNC_UPLOAD_FOLDER_IN_LOCAL", str(up))
    set_constant(monkeypatch, "SYNC_DOWNLOAD_FOLDER_IN_LOCAL", str(down))
    return up, down


def with_frame(m):
    m.load_df(pd.DataFrame({"a": [1, 2, 3], "b": ["x", "y", "z"]}))
    return m


def test_save_to_a_worker_path_and_open_it_again(peer, worker_manager, sync):
    up, down = sync
    m = with_frame(worker_manager)
    worker_path = "/home/ubuntu/x/home/ubuntu/sheets/a.trv"
    result = m.save_sheetkit(WorkerFileConnConf(file_path=worker_path))
    assert (result.success, result.msg) == (True, "Worksheet successfully saved to location : " + worker_path)
    staged = up / "localhost" / "x" / "home" / "ubuntu" / "sheets" / "a.trv"
    assert staged.is_file()  # the staged copy stays
    assert peer.sends_settled() and os.path.isfile(peer.local_path(worker_path))
    assert [e.activity_text for e in m.sheetkit.activity_log_list][-1] == "Saving to a.trv"

    opened = WorksheetManager(node=m.node)
    try:
        assert opened.load_sheetkit(WorkerFileConnConf(file_path=worker_path)).success
        # only the leading home folder is cut
        assert (down / "localhost" / "x" / "home" / "ubuntu" / "sheets" / "a.trv").is_file()
        assert opened.sheetkit.df["a"].tolist() == [1, 2, 3]
        assert opened.socketline is not None
    finally:
        if opened.socketline is not None:
            from tarvenacore.gatewarden import gatewarden_glbl
            gatewarden_glbl.kill_process(m.node, opened.socketline.process_id, kill_async=False)


@pytest.mark.parametrize("worker_path", ["/home/ubuntu/../../../../etc/a.trv", "/home/ubuntu/", "../../x.trv"])
def test_worker_paths_leaving_the_sync_folder_are_refused(peer, worker_manager, sync, worker_path):
    up, down = sync
    m = with_frame(worker_manager)
    result = m.save_sheetkit(WorkerFileConnConf(file_path=worker_path))
    assert result.error and "local sync folder" in result.msg
    assert m.sheetkit.activity_log_list[-1].activity_state == ActivityState.ERROR
    opened = m.load_sheetkit(WorkerFileConnConf(file_path=worker_path))
    assert opened.error
    assert not up.exists() and not down.exists()
    assert peer.requests("UploadFiles") == [] and peer.requests("DownloadFiles") == []


def test_save_to_a_worker_path_without_a_folder(peer, worker_manager, sync):
    """The one-file upload cuts the staged file's folder as os.path.dirname gives it, so its
    name keeps a leading "/"; under the empty folder of "a.trv" that is no absolute path of the worker's own."""
    m = with_frame(worker_manager)
    result = m.save_sheetkit(WorkerFileConnConf(file_path="a.trv"))
    assert (result.success, result.msg) == (True, "Worksheet successfully saved to location : a.trv")

def test_node_names_leaving_the_sync_folder_are_refused(peer, worker_manager, sync):
    up, _ = sync
    m = with_frame(worker_manager)
    m.node.name = ".."
    result = m.save_sheetkit(WorkerFileConnConf(file_path="/home/ubuntu/a.trv"))
    assert result.error and not up.exists() and not (up.parent / "a.trv").exists()


def test_worker_file_missing_on_the_worker(peer, worker_manager, sync):
    m = worker_manager
    previous = m.sheetkit
    result = m.load_sheetkit(WorkerFileConnConf(file_path="/home/ubuntu/none/b.trv"))
    assert result.error and "Unable to download file(s) : ['/home/ubuntu/none/b.trv'] from node" in result.msg
    assert m.sheetkit is previous


def test_worker_destination_needs_a_node(tmp_path):
    with pytest.raises(AssertionError):
        WorksheetManager().save_sheetkit(WorkerFileConnConf(file_path="/home/ubuntu/a.trv"))


def test_spreadsheet_import(peer, worker_manager, tmp_path):
    m = worker_manager
    book = tmp_path / "in" / "deep" / "book.xlsx"
    book.parent.mkdir(parents=True)
    book.write_bytes(b"PK fake workbook")
    with pytest.raises(AssertionError):
        m.import_from_xl(str(book))  # no worker process yet
    assert m._create_socketline_if_needed() is None
    content, warnings, result = m.import_from_xl(str(book))
    assert result.success and content == "# from book.xlsx\ncol[total] = col[a] + 1\n" and warnings == ""
    assert os.path.isfile(peer.local_path("~/excel_cache/book.xlsx"))
    assert peer.requests("XLImport")[-1].request["file_name"] == "book.xlsx"
    steps, _ = WorksheetManager.process_dp_commands(content)
    assert len(steps) == 1
    # unchanged: no data sent again, the request still goes out
    chunks = len([x for x in peer.messages if x.footer and "NODE_PATH" in x.footer])
    assert m.import_from_xl(str(book))[2].success
    assert len([x for x in peer.messages if x.footer and "NODE_PATH" in x.footer]) == chunks
    assert len(peer.requests("XLImport")) == 2
    os.remove(peer.local_path("~/excel_cache/book.xlsx"))
    os.remove(book)
    with pytest.raises(FileNotFoundError, match="^Excel file .*book.xlsx not found$"):
        m.import_from_xl(str(book))


def test_refused_import_and_profiles(peer, worker_manager, tmp_path, monkeypatch):
    m = worker_manager
    assert m._create_socketline_if_needed() is None
    (tmp_path / "b.xlsx").write_bytes(b"x")
    monkeypatch.chdir(tmp_path)
    peer.xl_import_reply = {"dp_content": "Sort(col[a])", "dp_err_warning": None}
    assert m.import_from_xl("b.xlsx")[:2] == ("Sort(col[a])", None)  # a bare name: no folder to cut
    peer.route("XLImport")(lambda p, r, c: [frame(NO_BODY, result_footer("error", "cannot read"))])
    content, warnings, result = m.import_from_xl("b.xlsx")
    assert (content, warnings, result.error) == (None, None, True) and "cannot read" in result.msg

    result = m.create_profile(m.socketline, "p-1", "Sales")
    assert result.success and peer.profiles[-1] == {"profile_uuid": "p-1", "title": "Sales", "compare_to_original": False}
    peer.profile_result = ("error", "no data")
    result = m.create_profile(m.socketline, profile_uuid="p-2", profile_title="T", compare_to_original=True)
    assert result.error and "no data" in result.msg and peer.profiles[-1]["compare_to_original"] is True
    for bad in ({"profile_uuid": None}, {"profile_title": 3}):
        kw = {"profile_uuid": "u", "profile_title": "t", **bad}
        with pytest.raises(TypeError, match=next(iter(bad))):
            m.create_profile(m.socketline, **kw)
    with pytest.raises(AssertionError):
        m.create_profile(None, "u", "t")
    assert len(peer.profiles) == 2


def test_model_files_go_to_the_model_cache(peer, worker_manager, tmp_path):
    m = worker_manager
    assert m._create_socketline_if_needed() is None
    folder = tmp_path / "model"
    (folder / "sub").mkdir(parents=True)
    (folder / "weights.bin").write_bytes(b"w")
    (folder / "sub" / "vocab.txt").write_text("v")
    (folder / "model.pkl").write_bytes(b"m")
    conf = folder / "model.conf"
    conf.write_text("[model]\nmodel_file = model.pkl\nmodel_artifacts = weights.bin, sub*\n")
    result = m._upload_model_files(str(conf))
    assert result.success and result.msg is None
    for local in (folder / "weights.bin", conf, folder / "model.pkl"):
        assert peer.sends_settled() and os.path.isfile(peer.local_path("~/model_cache/" + str(local).lstrip("/")))
    with pytest.raises(TypeError, match="model_conf_path"):
        m._upload_model_files(None)


def test_failed_upload_and_failed_writer(peer, worker_manager, sync, monkeypatch):
    m = with_frame(worker_manager)
    peer.max_processes = 0  # no worker process for the transfer
    result = m.save_sheetkit(WorkerFileConnConf(file_path="/home/ubuntu/b.trv"))
    peer.max_processes = None
    assert result.error and result.msg.startswith("Save to location : /home/ubuntu/b.trv failed.\n\n")
    assert m.sheetkit.activity_log_list[-1].activity_state == ActivityState.ERROR
    assert (sync[0] / "localhost" / "b.trv").is_file()  # the staged copy stays
    # a writer that fails: its result, and no transfer at all
    import tarvenacore.moverdesk as moverdesk
    made = []
    monkeypatch.setattr(moverdesk.FileTransferManagerFactory, "create_upload_to_worker_file_transfer_manager",
                        staticmethod(lambda **kw: made.append(kw)))
    monkeypatch.setattr(WorksheetManager, "save_sheetkit_to_local_path",
                        lambda self, **kw: __import__("tarvenacore.basekinds", fromlist=["OPResult"]).OPResult(
                            error=True, msg="Could not save Worksheet"))
    result = m.save_sheetkit(WorkerFileConnConf(file_path="/home/ubuntu/c.trv"))
    assert (result.error, result.msg) == (True, "Could not save Worksheet") and made == []
    texts = [e.activity_text for e in m.sheetkit.activity_log_list]
    assert texts[-2:] == ["Saving to c.trv", "Could not save Worksheet"]
