"""Loads that need no worker (local files, frames in memory), the refusals
before any load, and the latency entry of a new worker process."""
import types

import pandas as pd
import pytest

from tarvenacore.api_base import EngConf, InMemoryConnConf, LocalFileConnConf, S3ConnConf, WorkerFileConnConf
from tarvenacore.basekinds import OPResult
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState
from tarvenacore.steps import Step, StepParam, StepType


def last_entry(m):
    e = m.sheetkit.activity_log_list[-1]
    return e.activity_state, e.activity_text


def test_in_memory_frame_never_reaches_the_worker():
    df = pd.DataFrame({"a": [1, 2]})
    m = WorksheetManager(node=object())  # a node that cannot be used
    result = m.load(InMemoryConnConf(df=df))
    assert result.success and result.msg.endswith(" seconds") and " completed in " in result.msg
    assert m.sheetkit.df is df and m.socketline is None and m.df_meta is None
    step = m.sheetkit.load_step
    assert list(step.step_params) == [StepParam.CONN_CONF]  # no engine configuration given
    assert last_entry(m) == (ActivityState.SUCCESSFUL, result.msg)


def test_local_file_loads_here(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    (tmp_path / "a.csv").write_text("x,y\n1,a\n2,b\n")
    m = WorksheetManager()
    result = m.load(LocalFileConnConf(file_path="~/a.csv"), node_eng_conf=EngConf())
    assert result.success, result.msg
    assert m.sheetkit.df.to_dict("list") == {"x": [1, 2], "y": ["a", "b"]}
    assert m.sheetkit.original_df.equals(m.sheetkit.df)
    assert set(m.sheetkit.load_step.step_params) >= {"CONN_CONF", "NODE_ENG_CONF"}
    assert m.sheetkit.busy is False
    assert m.sheetkit.load_step.step_params[StepParam.CONN_CONF].file_path == str(tmp_path / "a.csv")


def test_unreadable_local_file(tmp_path, core_logs):
    m = WorksheetManager()
    result = m.load(LocalFileConnConf(file_path=str(tmp_path / "missing.csv")))
    assert result.error and result.msg.startswith("Error while loading file")
    assert m.sheetkit.step_list == []
    state, text = last_entry(m)
    assert state == ActivityState.ERROR and text.startswith("Loading ") and ". Error while loading file" in text
    assert "Error while loading file" in core_logs.lines("ERROR")


@pytest.mark.parametrize("conf, ending", [
    (WorkerFileConnConf(file_path="/w/a.csv"), "a.csv"),
    (WorkerFileConnConf(file_path="/w/a.trv"), "a.trv"),
    (S3ConnConf(s3_bucket="b"), "s3://b/"),
])
def test_worker_connection_without_node(conf, ending):
    m = WorksheetManager()
    with pytest.raises(SystemError, match="^Need a Worker for connection: "):
        m.load(conf)
    try:
        m.load(conf)
    except SystemError as exc:
        assert str(exc).endswith(ending)
    assert m.sheetkit.activity_log_list == []


@pytest.mark.parametrize("node", [None, object()], ids=["without a node", "with a node"])
@pytest.mark.parametrize("conf, given", [(None, "NoneType"), ({"conn_type": "DISKVIEW"}, "dict")])
def test_a_load_of_no_connection_record_names_what_was_given(node, conf, given):
    m = WorksheetManager(node=node)
    with pytest.raises(TypeError) as refused:
        m.load(conf)
    assert str(refused.value) == f"Argument 'conn_conf' has incorrect type (expected ConnConf, got {given})"
    assert m.sheetkit.activity_log_list == [] and m.sheetkit.step_list == []


@pytest.mark.parametrize("load, told", [
    (lambda m: m.load(LocalFileConnConf()),
     "A local load takes a LocalFileConnConf with the path of a file (or of a folder of CSV files) in file_path, "
     "got one whose file_path is None"),
    (lambda m: m._load_from_local(Step(StepType.LOAD, step_params={StepParam.CONN_CONF: S3ConnConf(s3_bucket="b")}),
                                  "utf-8", 0),
     "A local load takes a LocalFileConnConf, got S3ConnConf"),
], ids=["no path", "another kind"])
def test_a_local_load_names_what_it_was_given(load, told, core_logs):
    m = WorksheetManager()
    result = load(m)
    assert result.error and result.msg == "Error while loading file\n\nAssertionError occurred: " + told
    assert m.sheetkit.step_list == []


def test_encoding_must_be_text():
    with pytest.raises(TypeError, match="encoding"):
        WorksheetManager().load(InMemoryConnConf(df=pd.DataFrame()), encoding=b"utf-8")


@pytest.mark.parametrize("conf, expected", [
    (LocalFileConnConf(file_path="/a.trv"), True), (WorkerFileConnConf(file_path="/a.TRV"), True),
    (LocalFileConnConf(file_path="/a.csv"), False), (InMemoryConnConf(), False), (None, False),
])
def test_trv_file_test(conf, expected):
    assert WorksheetManager._conn_conf_is_trv_file(conf) is expected


def test_worksheet_file_way_and_its_entries(monkeypatch):
    m = WorksheetManager()
    replies = [OPResult(success=True), OPResult(error=True), OPResult(error=True, msg="broken archive")]
    monkeypatch.setattr(WorksheetManager, "load_sheetkit", lambda self, conf: replies.pop(0), raising=False)
    r = m.load(LocalFileConnConf(file_path="/a.trv"))
    assert r.msg.startswith("Worksheet load completed in ") and m.sheetkit.step_list == []
    assert last_entry(m) == (ActivityState.SUCCESSFUL, r.msg)
    m.load(LocalFileConnConf(file_path="/a.trv"))
    assert last_entry(m) == (ActivityState.ERROR, "?")
    m.load(LocalFileConnConf(file_path="/a.trv"))
    assert last_entry(m) == (ActivityState.ERROR, "broken archive")


def test_failed_load_without_message_writes_an_empty_entry(monkeypatch):
    m = WorksheetManager()
    monkeypatch.setattr(WorksheetManager, "_load_from_local", lambda self, *a: OPResult(error=True))
    m.load(LocalFileConnConf(file_path="/a.csv"))
    assert last_entry(m) == (ActivityState.ERROR, "")


@pytest.mark.parametrize("seconds, text", [
    (0.0305, "30 milliseconds (very fast)"), (0.031, "31 milliseconds (fast)"), (0.05, "50 milliseconds (fast)"),
    (0.1, "100 milliseconds (medium)"), (0.3, "300 milliseconds (slow)"), (0.301, "301 milliseconds (very slow)"),
])
def test_latency_entry(seconds, text):
    m = WorksheetManager()
    node = types.SimpleNamespace(dns_address="10.0.0.1", instance_id="i-9")
    m._append_latency_activity_log(types.SimpleNamespace(ping_last_result_sec=seconds, node=node))
    entry = m.sheetkit.activity_log_list[-1].activity_text
    assert entry.startswith("Created a dedicated Worker for this data tab in ")
    assert " seconds.\nDNS: 10.0.0.1 Instance id: i-9\nTested network connection quality, API latency is " in entry
    assert entry.endswith(text + ".")


@pytest.mark.parametrize("seconds", [-1.0, 0.0])
def test_no_latency_entry_without_a_measure(seconds):
    m = WorksheetManager()
    m._append_latency_activity_log(types.SimpleNamespace(ping_last_result_sec=seconds))
    assert m.sheetkit.activity_log_list == []
