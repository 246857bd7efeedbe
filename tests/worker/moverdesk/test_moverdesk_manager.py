"""The transfer manager's state machine and results, on local-to-local
transfers of temporary files through a recording handler."""
from __future__ import annotations

import pytest

from desk_helpers import write
from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.basekinds import OPResult
from tarvenacore.moverdesk import FileTransferDef, FileTransferManager, FileTransferStatus

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

St = FileTransferStatus


@pytest.fixture
def files(tmp_path):
    src = tmp_path / "src"
    write(src / "a.txt", b"alpha")
    write(src / "sub" / "b.txt", b"beta")
    return src, tmp_path / "dst"


def local_manager(files, callback=None):
    src, dst = files
    d = FileTransferDef(LocalFileConnConf(), None, LocalFileConnConf(), None,
                        [str(src / "a.txt"), str(src / "sub" / "b.txt")], str(dst), str(src))
    return FileTransferManager(d, callback) if callback else FileTransferManager(d)


def test_new_manager(files):
    m = local_manager(files)
    assert m.status is St.INITIAL and m.handler is None and m.on_file_package_transferred is None
    assert m.logger.name == "tarvena.core"


def test_transfer_alone_does_the_whole_job(files, recorder):
    m = local_manager(files)
    result = m.transfer()
    assert (result.success, result.msg) == (True, "Transfer finished successfully")
    assert recorder.calls == ["source", "target", "transfer"]
    assert m.status is St.FINISHED and m.handler is recorder.built[0]
    _, dst = files
    assert (dst / "a.txt").read_bytes() == b"alpha" and (dst / "sub" / "b.txt").read_bytes() == b"beta"
    assert m.handler.target_file_status_list[0].file_path == str(dst / "a.txt")


def test_get_ready_then_transfer_loads_once(files, recorder):
    m = local_manager(files)
    ready = m.get_ready()
    assert ready.success and m.status is St.READY
    assert m.transfer().success
    assert recorder.calls == ["source", "target", "transfer"] and len(recorder.built) == 1
    # A second transfer runs the same handler again, without reloading.
    again = m.transfer()
    assert (again.success, again.msg) == (True, "Transfer finished successfully")
    assert recorder.calls[3:] == ["transfer"] and len(recorder.built) == 1


def test_handler_gets_the_definition_fields_and_callback(files, recorder):
    calls = []
    m = local_manager(files, lambda path, length: calls.append((path, length)))
    assert m.transfer().success
    d = m.file_transfer_def
    args = recorder.built[0].args
    assert args[:2] == (d.source_path_list, d.target_dir_path) and args[2] is m.on_file_package_transferred
    assert args[3:] == (d.source_path_to_cut, True)
    assert calls  # the handler reported progress


@pytest.mark.parametrize("failing, calls", [("source", ["source"]), ("target", ["source", "target"])])
def test_failed_load(files, recorder, failing, calls):
    bad = OPResult(error=True, msg="cannot list", details="disk gone")
    recorder.plan[failing] = bad
    m = local_manager(files)
    assert m.get_ready() is bad
    assert recorder.calls == calls and m.status is St.INITIAL
    recorder.calls.clear()
    result = m.transfer()
    assert (result.error, result.msg) == (True, "Couldn't start transfer. FileTransfer is not ready.")
    assert "cannot list" in result.details and "disk gone" in result.details
    assert recorder.calls == calls and m.status is St.INITIAL and len(recorder.built) == 2
    # Once the side can be listed, a later transfer chooses a new handler and goes through.
    del recorder.plan[failing]
    assert m.transfer().success and len(recorder.built) == 3 and m.status is St.FINISHED


def test_failed_get_ready_leaves_ready_status(files, recorder):
    m = local_manager(files)
    assert m.get_ready().success
    recorder.plan["target"] = OPResult(error=True, msg="x")
    assert m.get_ready().error
    assert m.status is St.READY and m.handler is recorder.built[1]


@pytest.mark.parametrize("returned", [None, False, OPResult(error=True, msg="ignored"), "odd"])
def test_whatever_the_handler_returns_the_transfer_succeeded(files, recorder, returned):
    recorder.plan["transfer"] = OPResult(success=True) if returned is None else returned
    result = local_manager(files).transfer()
    assert (result.success, result.msg) == (True, "Transfer finished successfully")


@pytest.mark.parametrize("exc", [RuntimeError("disk full"), SystemError("Cloud not download files. gone"),
                                 AssertionError()])
def test_failing_handler_gives_an_error_result(files, recorder, core_logs, exc):
    recorder.plan["transfer"] = exc
    m = local_manager(files)
    result = m.transfer()
    assert (result.error, m.status) == (True, St.STOPPED_WITH_ERROR)
    assert result.msg.startswith("Transfer stopped with error")
    assert type(exc).__name__ + " occurred: " in result.msgs and "Traceback" in result.details
    errors = [e for e in core_logs.entries if e[0] == "ERROR"]
    assert errors == [("ERROR", "Transfer stopped with error", True)]
    # The manager stays usable: the same handler runs again.
    del recorder.plan["transfer"]
    assert m.transfer().success and m.status is St.FINISHED and len(recorder.built) == 1


def test_interrupt_is_not_absorbed(files, recorder):
    recorder.plan["transfer"] = KeyboardInterrupt()
    with pytest.raises(KeyboardInterrupt):
        local_manager(files).transfer()


def test_errors_of_a_load_reach_the_caller(files, recorder):
    recorder.plan["source"] = OSError("boom")
    m = local_manager(files)
    with pytest.raises(OSError, match="boom"):
        m.transfer()
    assert m.status is St.INITIAL


def test_a_kind_changed_afterwards_is_not_implemented(files):
    m = local_manager(files)
    m.file_transfer_def.file_transfer_type = 42
    with pytest.raises(NotImplementedError, match=r"^File transfer type: 42 not supported\.$"):
        m.get_ready()
    assert m.handler is None and m.status is St.INITIAL
