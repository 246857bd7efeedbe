"""Loads and step runs through a worker process, against the worker peer
reached through gatewarden_glbl."""
import pandas as pd
import pytest

from peers.worker_nodes import settle
from tarvenacore.api_base import EngConf, S3ConnConf
from tarvenacore.sheetkit import ActivityState
from tarvenacore.steps import Step, StepParam, StepType

pytestmark = pytest.mark.xdist_group("worker-ports")


def s3_conf():
    return S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK", s3_bucket="b", file_path="data/a.csv")


def entries(m):
    return [(e.activity_state, e.activity_text) for e in m.sheetkit.activity_log_list]


def test_worker_load_takes_frame_meta_and_records_the_step(peer, worker_manager, core_logs):
    m = worker_manager
    peer.frame = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})
    peer.load_meta = {"DF_WORKER_ROWS": "800", "DF_TOTAL_ROWS": 950, "DF_TOTAL_ROWS_IS_ESTIMATED": "True"}
    result = m.load(s3_conf(), node_eng_conf=EngConf())
    assert result.success and result.msg.startswith("Loading ") and result.msg.endswith(" seconds")
    assert " completed in " in result.msg
    assert m.sheetkit.df.to_dict("list") == {"a": [1, 2], "b": ["x", "y"]}
    assert m.df_meta["DF_DTYPE"] == {"a": "int64", "b": "object"}
    settings = m.sheetkit.sampling_settings
    assert (settings.total_rows, settings.total_rows_is_estimated) == (800, True)
    step = m.sheetkit.load_step
    assert step.step_type == StepType.LOAD and set(step.step_params) == {"CONN_CONF", "NODE_ENG_CONF"}
    assert entries(m)[-1] == (ActivityState.SUCCESSFUL, result.msg)
    sent = peer.requests("Load")[-1].request
    assert sent["conn_conf"]["s3_bucket"] == "b"
    assert any(line.startswith("Received load request response. op_result: ") for line in core_logs.lines("DEBUG"))
    # the second load reuses the client: no new process, no latency entry
    settle()  # the pool's refill after the first process is not the load's
    client, creations = m.socketline, len(peer.requests("CreateProcess"))
    assert m.load(s3_conf()).success
    assert m.socketline is client and len(peer.requests("CreateProcess")) == creations
    assert [s.step_type for s in m.sheetkit.step_list] == [StepType.LOAD, StepType.LOAD]


def test_failed_worker_reply_keeps_frame_and_meta(peer, worker_manager):
    m = worker_manager
    peer.frame = pd.DataFrame({"a": [1]})
    assert m.load(s3_conf()).success
    before_df, before_meta = m.sheetkit.df, m.df_meta
    peer.frame = pd.DataFrame({"z": [9]})
    peer.load_result = ("error", "bucket gone")
    result = m.load(s3_conf())
    assert result.error and result.msg == "Load had an issue. Message: bucket gone"
    assert m.sheetkit.df is before_df and m.df_meta is before_meta
    assert len(m.sheetkit.step_list) == 1
    state, text = entries(m)[-1]
    assert state == ActivityState.ERROR and text.endswith(". Load had an issue. Message: bucket gone")


def test_failed_process_request(peer, worker_manager):
    m = worker_manager
    peer.max_processes = 0
    result = m.load(s3_conf(), pool=False)
    assert result.error and result.msg.startswith("Could not get new process from Worker. Message :  ")
    assert m.socketline is None and m.sheetkit.step_list == []
    assert peer.requests("Load") == []
    peer.max_processes = None
    peer.frame = pd.DataFrame({"a": [1]})
    assert m.load(s3_conf(), pool=False).success and m.socketline is not None


def test_steps_run_on_the_worker(peer, worker_manager):
    m = worker_manager
    peer.frame = pd.DataFrame({"a": [3, 1, 2]})
    assert m.load(s3_conf()).success
    recorded = list(m.sheetkit.step_list)
    step = Step(StepType.SORT, step_params={StepParam.COLUMN_LIST: ["a"]})
    result = m.run_step_list_on_node([step])
    assert result.success
    assert peer.run_steps[-1] == ([{"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"]},
                                    "run_on_node": None}], False)
    assert peer.frame["a"].tolist() == [1, 2, 3]
    assert m.sheetkit.step_list == recorded  # the caller records it
    assert m.run_step_list_on_node([], reset_steps=True).success
    assert peer.run_steps[-1] == ([], True)
    bad = Step(StepType.DELETE_COLUMNS, step_params={StepParam.COLUMN_LIST: ["nope"]})
    failed = m.run_step_list_on_node([bad])
    assert failed.error and "Step 1 (DELETE_COLUMNS) failed" in failed.msg


def test_steps_on_the_worker_need_a_client():
    from tarvenacore.sheetdesk import WorksheetManager
    with pytest.raises(AssertionError, match="If no socketline is provided"):
        WorksheetManager().run_step_list_on_node([])
