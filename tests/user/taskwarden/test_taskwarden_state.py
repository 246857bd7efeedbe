"""Worker-side state, waits and frames, saving, and the activity log and
issues of a loaded handle on the worker peer."""
import datetime as dt
import json

import pytest

from tarvenacore.api_base import S3ConnConf
from tarvenacore.basekinds import OPResult
from tarvenacore.exceptions import ProcessExecutionError
from tarvenacore.sheetkit import ActivityLog, ActivityState
from tarvenacore.taskwarden import Process

pytestmark = pytest.mark.xdist_group("worker-ports")

TARGET = {"conn_type": "WORKER_FILE", "file_path": "/home/ubuntu/out/sales.csv"}


def test_wait_polls_until_free(loaded, peer, sdk_logs):
    peer.busy_plan = [True, True, False]
    before = len(peer.requests("GetSheetKitState"))
    loaded.wait_until_done(timeout_min=5)
    waits = [m.request["wait_for_free_sec"] for m in peer.requests("GetSheetKitState")[before:]]
    assert waits == [3.0, 60.0, 60.0]
    assert sdk_logs.lines("info")[-2:] == [
        "Worker is busy executing steps. \nTotal wait time is 0.0 minutes and will wait up to 5.",
        "Worker is still busy executing steps. \nTotal wait time is 0.0 minutes and will wait up to 5."]


def test_wait_times_out(loaded, peer):
    peer.busy_plan = [True]
    with pytest.raises(TimeoutError, match="^Timed out waiting for Worker to be free for 0 minutes. "
                                           "Please change timeout_min ot fix a potential issue$"):
        loaded.wait_until_done(0)


@pytest.mark.parametrize("call", [lambda p, t: p.wait_until_done(t), lambda p, t: p.get_df_copy(timeout_min=t),
                                  lambda p, t: p.save(dict(TARGET), t), lambda p, t: p.build_model({}, t)])
@pytest.mark.parametrize("value, got", [("5", "str"), (None, "NoneType"), (True, "bool"), ([1], "list")])
def test_timeout_min_of_another_type_is_the_systems_type_error(loaded, peer, call, value, got):
    before = len(peer.messages)
    with pytest.raises(TypeError, match=rf"^Argument 'timeout_min' has incorrect type \(expected int or float, "
                                        rf"got {got}\)$"):
        call(loaded, value)
    assert len(peer.messages) == before  # refused before anything is asked


def test_timeout_min_takes_a_fraction(loaded, peer):
    peer.busy_plan = [True]
    with pytest.raises(TimeoutError, match="^Timed out waiting for Worker to be free for 0.0 minutes"):
        loaded.wait_until_done(0.0)


def test_state_replaces_steps_only_when_the_worker_sends_them(loaded, peer):
    loaded.delete_columns(["price"])
    local = list(loaded.sheetdesk.sheetkit.step_list)
    peer.state_without_steps = True
    assert loaded._refresh_node_sheetkit_state() is False
    assert loaded.sheetdesk.sheetkit.step_list == local  # kept
    peer.state_without_steps = False
    loaded._refresh_node_sheetkit_state(3.0)
    assert [s.step_type.value for s in loaded.sheetdesk.sheetkit.step_list] == ["DELETE_COLUMNS"]
    peer.sheet_steps = []
    loaded._refresh_node_sheetkit_state()
    assert loaded.sheetdesk.sheetkit.step_list == []


def test_failed_state_and_frame_replies(loaded, peer):
    steps = list(loaded.sheetdesk.sheetkit.step_list)
    peer.state_result = ("error", "busy elsewhere")
    with pytest.raises(SystemError, match="^Could not load state from Worker. busy elsewhere None$"):
        loaded.wait_until_done()
    assert loaded.sheetdesk.sheetkit.step_list == steps
    del peer.state_result
    df = loaded.get_df_copy()
    assert df is loaded.sheetdesk.sheetkit.df and df["units"].tolist() == [3, 1, 5, 2]
    peer.frame = None  # the worker has no frame to send
    with pytest.raises(AssertionError, match="^Could not receive df from Worker$"):
        loaded._get_df_from_node()
    assert loaded.sheetdesk.sheetkit.df is df


def test_issues_are_gathered_shown_and_raised(loaded, peer, sdk_logs):
    peer.issues = [json.dumps({"status": "error", "msg": "Export failed", "details": "disk full"})]
    loaded.wait_until_done()
    loaded.wait_until_done()
    assert [i.msgs for i in loaded.async_op_issue_list] == ["Export failed\nDetails: disk full"] * 2
    sdk_logs.records.clear()
    with pytest.raises(ProcessExecutionError) as err:
        loaded.show_logs()
    assert str(err.value) == ""
    lines = sdk_logs.lines()
    assert lines[0] == "Displaying worker activity"
    assert lines[-3:] == ["Showing issues:"] + ["Export failed\nDetails: disk full"] * 2
    loaded.show_issues(raise_error_on_issues=False)
    assert len(loaded.async_op_issue_list) == 2


def test_activity_log_text_and_levels(sdk_logs):
    proc = Process(None, None)
    at = dt.datetime(2024, 3, 1, 14, 5, 9)
    entries = [(ActivityState.SUCCESSFUL, "A\\nB"), (ActivityState.ERROR, ""), (ActivityState.WARNING, ""),
               (ActivityState.IN_PROGRESS, "C")]
    for state, text in entries:
        entry = ActivityLog(activity_state=state, activity_text=text)
        entry.log_time = at
        proc.sheetdesk.sheetkit.activity_log_list.append(entry)
    assert proc.get_sheetkit_activity_log() == ("2024-03-01 02:05:09 : A\nB\n\n2024-03-01 02:05:09 : ERROR: \n\n"
                                                "2024-03-01 02:05:09 : C\n\n")
    proc.show_logs()
    assert [(r.levelname, r.getMessage()) for r in sdk_logs.records] == [
        ("INFO", "Displaying worker activity"), ("INFO", "A\\nB (2024-03-01 14:05:09)"),
        ("ERROR", " (2024-03-01 14:05:09)"), ("WARNING", " (2024-03-01 14:05:09)"),
        ("ERROR", "Still in progress: C (2024-03-01 14:05:09)")]
    proc.show_issues()  # no issues: nothing raised


def test_save_exports_between_two_waits(loaded, peer):
    loaded.delete_columns(["price"])
    first = len(peer.messages)
    loaded.save(json.dumps(TARGET))
    names = [m.name for m in peer.messages[first:] if m.request]
    assert names == ["GetSheetKitState", "ExportData", "GetSheetKitState"]
    export = peer.requests("ExportData")[-1].request
    assert export["conn_conf"]["file_path"] == TARGET["file_path"] and export["source_conn_conf"] is None
    assert export["eng_conf"] is None and export["step_dict_list"] is None
    with open(peer.local_path(TARGET["file_path"])) as f:
        assert f.read() == "city,units\nOslo,3\nBergen,1\nOslo,5\nTromso,2\n"
    peer.export_result = ("error", "No space", "disk full")
    with pytest.raises(SystemError, match="^Couldn't save data. Error: No space\nDetails: disk full$"):
        loaded.save(TARGET)
    assert [m.name for m in peer.messages[-2:]] == ["GetSheetKitState", "ExportData"]


def test_save_refusals(loaded):
    with pytest.raises(ValueError, match="^Please provide a connection to save$"):
        loaded.save(None)
    with pytest.raises(ValueError, match="^Wrong connection. Please provide a dict, json string or path to a json file$"):
        loaded.save(S3ConnConf(s3_bucket="b"))
    for conn in ("[1]", " 5 "):
        with pytest.raises(ValueError) as err:
            loaded.save(conn)
        assert str(err.value) == "Wrong connection. Please provide a dict, json string or path to a json file"
    with pytest.raises(ConnectionError, match=r"^save\(\) requires a Worker and no Worker defined.$"):
        Process(None, None).save(None)


def test_save_sheetkit_hands_the_target_on_and_raises_on_failure(tmp_path):
    proc = Process(None, None)
    got = []
    proc.sheetdesk.save_sheetkit = lambda target: got.append(target) or OPResult(success=True)
    proc.save_sheetkit(str(tmp_path / "w.trv"))
    assert (got[0].file_path, got[0].sampling_method, got[0].sample_size) == (str(tmp_path / "w.trv"), "TOP", 1000)
    proc.sheetdesk.save_sheetkit = lambda target: OPResult(error=True, msg="Could not save Worksheet",
                                                           details="disk full")
    with pytest.raises(SystemError, match="^Could not save Worksheet\nDetails: disk full$"):
        proc.save_sheetkit("w.trv", None, None)
    with pytest.raises(TypeError, match="Argument 'file_path' has incorrect type"):
        proc.save_sheetkit(None)
    with pytest.raises(TypeError, match="Argument 'sample_size' has incorrect type"):
        proc.save_sheetkit("w.trv", "TOP", "10")


def test_show_head(loaded, capsys):
    Process(None, None).show_head()
    assert "Empty DataFrame" in capsys.readouterr().out
    loaded.show_head()
    assert capsys.readouterr().out == str(loaded.sheetdesk.sheetkit.df.head()) + "\n"


def test_file_in_caller_stack(tmp_path, monkeypatch):
    (tmp_path / "here.txt").write_text("x")
    monkeypatch.chdir(tmp_path)
    assert Process.get_file_path_in_caller_stack("here.txt") == "here.txt"
    with pytest.raises(AssertionError, match="^No file name provided to find in caller stack$"):
        Process.get_file_path_in_caller_stack(None)
    with pytest.raises(FileNotFoundError, match="^nowhere.txt could not be located in any directory in the caller stack$"):
        Process.get_file_path_in_caller_stack("nowhere.txt")
    monkeypatch.chdir("/")
    # beside the source of an outer caller (pytest's own files), never of the innermost one
    import _pytest.python
    import os
    found = Process.get_file_path_in_caller_stack("python.py")
    assert found == os.path.join(os.path.dirname(_pytest.python.__file__), "python.py")
    with pytest.raises(FileNotFoundError):  # only beside the innermost caller's own source
        Process.get_file_path_in_caller_stack(os.path.basename(__file__))
