"""Activity entries, one step run here (with the prediction-step
authorisation against the console peer), the reset to the loaded state,
local loads and the row totals of load metadata."""
import pandas as pd
import pytest

from peers.console import console  # noqa: F401  (fixture)
from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState, ActivityType
from tarvenacore.steps import Step, StepParam, StepType

EMAIL = "ann@corp.example"


def loaded():
    m = WorksheetManager()
    load = Step(StepType.LOAD, step_params={StepParam.CONN_CONF: None})
    m.load_df(pd.DataFrame({"a": [3, 1, 2], "b": ["x", "y", "z"]}), load)
    return m


def rename(old, new):
    return Step(StepType.RENAME_COLUMN, {StepParam.FROM_COLUMN_NAME: old, StepParam.TO_COLUMN_NAME: new})


def predict(url, model_id="12", token=None):
    step = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: url, StepParam.PREDICT_API_TOKEN: token,
                                       StepParam.PREDICT_API_MODEL_ID: model_id})
    return step


# --- activity entries ------------------------------------------------------------------

@pytest.mark.parametrize("op, state, kind", [("add_sys_log_loading_success", "SUCCESSFUL", "SYS_LOG"),
                                             ("add_sys_log_success", "SUCCESSFUL", "SYS_LOG"),
                                             ("add_sys_log_err", "ERROR", "SYS_LOG"),
                                             ("add_comment", "SUCCESSFUL", "COMMENT")])
def test_activity_entries(op, state, kind, monkeypatch):
    m = WorksheetManager()
    getattr(m, op)("first")
    getattr(m, op)("")
    first, second = m.sheetkit.activity_log_list
    assert (first.activity_text, second.activity_text) == ("first", "")
    assert first.activity_state == ActivityState[state] and first.activity_type == ActivityType[kind]
    assert first.activity_username == basesettings_glbl.current_username
    with pytest.raises(TypeError):
        getattr(m, op)(None)
    m.sheetkit = None
    with pytest.raises(AssertionError):
        getattr(m, op)("x")


# --- one step here ---------------------------------------------------------------------

def test_step_run_success_and_record(monkeypatch):
    m = loaded()
    result = m.run_step(rename("a", "A"))
    assert result.success and result.details is None
    assert result.msg.startswith(rename("a", "A").get_friendly_name() + " completed in ")
    assert result.msg.endswith(" seconds")
    assert list(m.sheetkit.df.columns) == ["A", "b"] and len(m.sheetkit.step_list) == 2
    assert m.sheetkit.activity_log_list[-1].activity_text == result.msg
    assert m.run_step(rename("A", "Z"), record_step=False).success
    assert list(m.sheetkit.df.columns) == ["Z", "b"] and len(m.sheetkit.step_list) == 2


def test_step_failures_are_results():
    m = loaded()
    node_step = Step(StepType.NODE_RUN_SQL, {StepParam.CODE_BLOCK: "", StepParam.TABLE_NAME: "t"})
    result = m.run_step(node_step)
    assert result.error and result.msg.endswith(" failed (Worker steps need to be run in the child class at the Worker)")
    assert "AssertionError: Worker steps need to be run" in result.details
    entry = m.sheetkit.activity_log_list[-1]
    assert entry.activity_state == ActivityState.ERROR and entry.activity_text == result.msg + "\nDetails: " + result.details
    assert len(m.sheetkit.step_list) == 1
    no_url = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_TOKEN: None, StepParam.PREDICT_API_MODEL_ID: 3,
                                         StepParam.PREDICT_API_URL: "x"})
    del no_url.step_params[StepParam.PREDICT_API_URL]
    assert m.run_step(no_url).msg.endswith(" failed (Predict api url must be provided)")
    m.sheetkit = None
    with pytest.raises(AssertionError):  # the error entry needs the worksheet too
        m.run_step(rename("a", "b"))


def test_missing_frame_waits_then_fails(monkeypatch, capture_logs):
    import tarvenacore.sheetdesk as sd
    monkeypatch.setattr(sd, "MISSING_DF_WAIT_SEC", 0)
    logs = capture_logs("tarvena.core")
    m = loaded()
    m.sheetkit.df = None
    result = m.run_step(rename("a", "b"))
    assert result.error and "Worksheet does not have df?" in logs.lines("WARNING")


def test_runner_is_reused_or_made(monkeypatch):
    import tarvenacore.sheetdesk as sd
    made = []
    real = sd.TableCraftC

    class Counting(real):
        def __init__(self):
            made.append(1)
            super().__init__()

    monkeypatch.setattr(sd, "TableCraftC", Counting)
    m = loaded()
    runner = real()
    m.run_step(rename("a", "b"), dpc=runner)
    assert made == []
    m.run_step(rename("b", "c"))
    assert made == [1]


def test_reset_steps():
    m = loaded()
    m.run_step(rename("a", "A"))
    m.sheetkit.df.loc[0, "b"] = "changed"
    m.reset_steps()
    assert [s.step_type for s in m.sheetkit.step_list] == [StepType.LOAD]
    pd.testing.assert_frame_equal(m.sheetkit.df, m.sheetkit.original_df)
    m.sheetkit.df.loc[0, "a"] = 99
    assert m.sheetkit.original_df.loc[0, "a"] == 3
    assert [v.col_name for v in m.sheetkit.col_view_stat_list] == ["a", "b"]
    m.sheetkit.step_list = [rename("a", "b")]
    m.reset_steps()
    assert m.sheetkit.step_list == []
    fresh = WorksheetManager()
    fresh.reset_steps()
    assert fresh.sheetkit.df.empty and fresh.sheetkit.step_list == [] and fresh.sheetkit.col_view_stat_list == []
    steps, df = list(m.sheetkit.step_list), m.sheetkit.df
    m.sheetkit.original_df = None
    with pytest.raises(AssertionError):
        m.reset_steps()
    assert m.sheetkit.df is df and m.sheetkit.step_list == steps


# --- prediction-step authorisation -------------------------------------------------------

@pytest.fixture
def regions(console, monkeypatch):
    """Cluster configurations of the console peer (read through the settings)."""
    console.add_user(EMAIL, "pw")
    console.models[:] = [{"id": 12, "name": "churn"}]
    confs = [K8sConfig(host_url=console.host_url, email=EMAIL, refresh_token=console.issue_refresh_token(EMAIL))]
    monkeypatch.setattr(basesettings_glbl, "get_k8s_config_list", lambda: list(confs))
    return console, confs


def token_calls(peer):
    return [r for r in peer.requests if r.path.endswith("modelhost/model-auth/")]


def test_token_is_fetched_once_and_kept(regions):
    peer, confs = regions
    step = predict(peer.host_url + "/predict")
    same, result = WorksheetManager._handle_auth(step)
    assert same is step and result.success and result.msg is None
    assert step.step_params[StepParam.PREDICT_API_TOKEN] == "mt-read-12"
    assert token_calls(peer)[-1].form_pairs == [("model_id", "12"), ("upload", "False")]
    assert WorksheetManager._handle_auth(step)[1].success and len(token_calls(peer)) == 1


def test_first_matching_region_and_refusals(regions):
    peer, confs = regions
    confs.append(K8sConfig(host_url=peer.host_url, email="other@x", refresh_token="bad"))
    assert WorksheetManager._handle_auth(predict(peer.host_url + "/p"))[1].success
    refused = predict(peer.host_url + "/p", model_id=99)
    result = WorksheetManager._handle_auth(refused)[1]
    assert result.error and "Could not get model auth token" in result.msg
    assert refused.step_params[StepParam.PREDICT_API_TOKEN] is None


@pytest.mark.parametrize("url", ["http://elsewhere.example/p", "HTTP://127.0.0.1:1/p"])
def test_no_region_for_the_host(regions, url):
    from urllib.parse import urlsplit
    result = WorksheetManager._handle_auth(predict(url))[1]
    netloc = urlsplit(url).netloc
    assert result.error and result.msg == (f"Unable to predict from url : {url} \nYou need to login for https://"
                                           f"{netloc} \nEnter your credentials from settings.")
    assert token_calls(regions[0]) == []


@pytest.mark.parametrize("step, exc, text", [
    (lambda: predict("127.0.0.1/p"), AssertionError, "Could not locate predict api dns"),
    (lambda: predict("http://h/p", model_id="x"), ValueError, "invalid literal"),
    (lambda: predict(5), TypeError, "str"),
    (lambda: predict("http://h/p", token=""), None, None),
])
def test_checks_of_the_step(regions, step, exc, text):
    if exc is None:
        assert WorksheetManager._handle_auth(step())[1].success  # an empty token is a token
        return
    with pytest.raises(exc, match=text):
        WorksheetManager._handle_auth(step())


def test_prediction_step_runs_with_the_fetched_token(regions, monkeypatch):
    import tarvenacore.sheetdesk as sd
    seen = []

    class Runner:
        def run_step(self, df, step):
            seen.append(step.step_params[StepParam.PREDICT_API_TOKEN])
            return df

    m = loaded()
    assert m.run_step(predict(regions[0].host_url + "/p"), dpc=Runner()).success
    assert seen == ["mt-read-12"]


# --- local loads ------------------------------------------------------------------------------

def test_local_load_expands_only_the_leading_home(isolated_env):
    (isolated_env / "d").mkdir()
    pd.DataFrame({"a": [1, 2]}).to_csv(isolated_env / "d" / "x.csv", index=False)
    pd.DataFrame({"a": [3]}).to_csv(isolated_env / "dx.part", index=False)
    for given, expanded in [("~/d/x.csv", str(isolated_env) + "/d/x.csv"), ("~dx.part", "~dx.part")]:
        m = WorksheetManager()
        conf = LocalFileConnConf(file_path=given)
        step = Step(StepType.LOAD, {StepParam.CONN_CONF: conf})
        result = m._load_from_local(step, None, 0)
        assert conf.file_path == expanded
        if given.endswith(".csv"):
            assert result.success and m.sheetkit.df["a"].tolist() == [1, 2]


@pytest.mark.parametrize("name, ok", [("x.json", True), ("x.pickle", True), ("x.CSV", False), ("x.txt", False)])
def test_local_load_readers(tmp_path, name, ok, core_logs):
    df = pd.DataFrame({"a": [1, 2]})
    path = tmp_path / name
    if name.endswith(".json"):
        df.to_json(path)
    elif name.endswith(".pickle"):
        df.to_pickle(path)
    else:
        df.to_csv(path, index=False)
    m = WorksheetManager()
    result = m._load_from_local(Step(StepType.LOAD, {StepParam.CONN_CONF: LocalFileConnConf(file_path=str(path))}),
                                encoding=None, estimated_row_count=0)
    assert result.success is ok
    if not ok:
        assert result.msg.startswith("Error while loading file\n\n") and m.sheetkit.df.empty
        assert "Error while loading file" in core_logs.lines("ERROR")


def test_local_load_refusals():
    m = WorksheetManager()
    step = Step(StepType.LOAD, {StepParam.CONN_CONF: None})
    assert m._load_from_local(step, None, 0).error
    with pytest.raises(TypeError, match="estimated_row_count"):
        m._load_from_local(step, None, None)
    with pytest.raises(TypeError, match="encoding"):
        m._load_from_local(step, 5, 0)


# --- row totals -------------------------------------------------------------------------------

@pytest.mark.parametrize("meta, expected", [
    (None, (10, 123, False)),
    ({}, (10, 123, False)),
    ({"DF_WORKER_ROWS": 800, "DF_TOTAL_ROWS": 950}, (800, 123, False)),
    ({"DF_TOTAL_ROWS": "950"}, (950, None, False)),
    ({"DF_WORKER_ROWS": 12.9}, (12, 123, False)),
    ({"DF_WORKER_ROWS": " -7 "}, (-7, 123, False)),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": "TRUE"}, (10, 123, True)),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": True}, (10, 123, True)),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": "yes"}, (10, 123, False)),
    ({"DF_TOTAL_ROWS_IS_ESTIMATED": 1}, (10, 123, False)),
])
def test_row_totals(meta, expected):
    m = WorksheetManager()
    s = m.sheetkit.sampling_settings
    s.total_rows, s.total_size_in_bytes, s.total_rows_is_estimated = 10, 123, False
    m.df_meta = meta
    m._update_df_meta_total_rows()
    assert (s.total_rows, s.total_size_in_bytes, s.total_rows_is_estimated) == expected


@pytest.mark.parametrize("value", ["abc", "1_000", "1.5"])
def test_row_totals_that_are_no_integers(value):
    m = WorksheetManager()
    s = m.sheetkit.sampling_settings
    s.total_rows, s.total_size_in_bytes = 10, 5
    m.df_meta = {"DF_TOTAL_ROWS": value, "DF_TOTAL_ROWS_IS_ESTIMATED": "true"}
    with pytest.raises(ValueError):
        m._update_df_meta_total_rows()
    assert (s.total_rows, s.total_size_in_bytes) == (10, 5)


@pytest.mark.parametrize("stored, given", [
    ("http://127.0.0.1:{port}/", "http://127.0.0.1:{port}/p"),  # a stored console address ending in "/"
    ("http://127.0.0.1:{port}", "http://127.0.0.1.:{port}/p"),  # the host with its root dot
    ("http://localhost:{port}", "http://LOCALHOST:{port}/p"),  # the host in other letters
])
def test_the_region_of_a_prediction_address_is_found_by_the_host_rule(regions, stored, given):
    peer, confs = regions
    confs[:] = [K8sConfig(host_url=stored.format(port=peer.port), email=EMAIL,
                          refresh_token=peer.issue_refresh_token(EMAIL))]
    step = predict(given.format(port=peer.port))
    assert WorksheetManager._handle_auth(step)[1].success
    assert step.step_params[StepParam.PREDICT_API_TOKEN] == "mt-read-12"
