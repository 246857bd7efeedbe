"""Model work through the handle on the worker peer: a build that completes at
once or after status polls (failed replies tolerated three in a row), that
fails or runs out of time; registering only a completed, clean build; model
search; and the prediction steps with the session token of the worker's region."""
import base64
import re

import pytest

import tarvenacore.taskwarden as taskwarden
from peers.worker import _ok, response
from tarvenacore.basekinds import CoreDef

pytestmark = pytest.mark.xdist_group("worker-ports")

CONFIG = {"model_name": "churn", "target": "churned", "model_dir": "/home/ubuntu/models/churn"}


@pytest.fixture
def quick_polls(monkeypatch):
    monkeypatch.setattr(taskwarden, "MODEL_BUILD_POLL_SEC", 0)


def build_replies(peer, replies):
    """The worker answers CreateModel requests from `replies` in order: each a
    (status, state, extra fields of the reply's model configuration) triple;
    returns the list the requests are recorded in."""
    plan = []
    for number, (status, state, extra) in enumerate(replies, 1):
        entry = {"status": status, "state": state, "version_name": f"v{number}", **extra}
        if status != "success":
            entry.update(msg="build refused", details=state)
        plan.append(entry)
    peer.model_builds = plan
    peer.model_requests = []
    return peer.model_requests


def test_build_completed_at_once_then_registered(loaded, peer, sdk_logs, monkeypatch):
    slept = []
    monkeypatch.setattr(taskwarden, "MODEL_BUILD_POLL_SEC", 99)
    monkeypatch.setattr("time.sleep", lambda s: slept.append(s))
    seen = build_replies(peer, [("success", "Completed", {"score": 0})])
    registered = []

    @peer.route("RegisterModel")
    def _register(peer, request, conn):
        registered.append(request["model_dir"])
        return _ok()

    config = loaded.build_model(dict(CONFIG))
    assert config.model_name == "churn" and config.version_name == "v1"
    assert slept == [] and [r["status_check"] for r in seen] == [False]
    assert "AI model build completed" in sdk_logs.lines() and "Model score: 0" in sdk_logs.lines()
    loaded.register_model()
    assert registered == ["/home/ubuntu/models/churn"]
    assert "AI model registered successfully" in sdk_logs.lines()


def test_polls_tolerate_three_failures_in_a_row(loaded, peer, quick_polls):
    seen = build_replies(peer, [("success", "Running", {})] + [("error", "x", {})] * 3 +
                         [("success", "Running", {})] + [("error", "x", {})] * 3 + [("success", "Completed", {})])
    config = loaded.build_model(dict(CONFIG))
    assert config.version_name == "v9"
    # every status request carries the configuration of the first reply
    assert [r["status_check"] for r in seen] == [False] + [True] * 8
    assert all(r["model_config"]["version_name"] == "v1" for r in seen[1:])


def test_fourth_failure_in_a_row_ends_the_build(loaded, peer, quick_polls):
    build_replies(peer, [("success", "Running", {})] + [("error", "fourth", {})] * 4)
    with pytest.raises(SystemError, match="^Could not build model.\nbuild refused\nDetails: fourth$"):
        loaded.build_model(dict(CONFIG))
    with pytest.raises(SystemError, match="The latest AI model build was not successful"):
        loaded.register_model()


def test_refused_first_reply(loaded, peer):
    build_replies(peer, [("error", "no data", {})])
    with pytest.raises(SystemError, match="^Could not build model.\nbuild refused"):
        loaded.build_model(dict(CONFIG))


def test_build_times_out_and_is_not_registered(loaded, peer, quick_polls, monkeypatch):
    now = [1000.0]

    def clock():
        now[0] += 61.0  # a minute passes between two looks at the clock
        return now[0]

    monkeypatch.setattr("time.time", clock)
    build_replies(peer, [("success", "Running", {})] * 5)
    with pytest.raises(TimeoutError) as caught:
        loaded.build_model(dict(CONFIG), timeout_min=1)
    text = str(caught.value)
    assert re.match(r"AI Model building did not finish in \d+ minutes. Please do one or more", text)
    assert text.endswith("contains relevant and sufficient data\n")
    with pytest.raises(SystemError, match=r"not completed \(state: Running\)"):
        loaded.register_model()
    assert peer.requests("RegisterModel") == []


def test_completed_with_errors_is_returned_but_not_registered(loaded, peer, sdk_logs):
    build_replies(peer, [("success", "Completed", {"errors": ["xgboost failed"]})])
    loaded.build_model(dict(CONFIG))
    assert "Error occurred while building full-fledged model:\n['xgboost failed']" in sdk_logs.lines()
    assert not any(line.startswith("Model score") for line in sdk_logs.lines())
    with pytest.raises(SystemError, match="The latest AI model build had errors"):
        loaded.register_model()


def test_refused_registration_is_only_logged(loaded, peer, sdk_logs):
    build_replies(peer, [("success", "Completed", {})])

    @peer.route("RegisterModel")
    def _register(peer, request, conn):
        return _ok(status="error", msg="no mlflow")

    loaded.build_model(dict(CONFIG))
    assert loaded.register_model() is None
    assert "Could not register AI model.\nno mlflow" in sdk_logs.lines()


@pytest.mark.parametrize("config, error, text", [
    (None, ValueError, "Please provide a model configuration"),
    (["a"], ValueError, "Wrong model config"),
    ('{"model_name": "m"', ValueError, "Malformed JSON"),
])
def test_bad_model_configurations(loaded, config, error, text):
    with pytest.raises(error, match=text):
        loaded.build_model(config)


def test_register_without_a_build(loaded, peer):
    with pytest.raises(SystemError, match="There is no previously built AI model"):
        loaded.register_model()


def test_find_model(loaded, peer):
    seen = []

    @peer.route("SearchModels")
    def _search(peer, request, conn):
        seen.append(request)
        if request["filter_string_b64"] == "":
            return _ok(status="error", msg="empty")
        return _ok(response("SearchModels", model_search_results={"models": [{"name": "churn"}]}))

    found = loaded.find_model("prévu")
    assert seen[0]["filter_string_b64"] == base64.b64encode("prévu".encode()).decode()
    assert seen[0]["max_results"] == 100 and found is not None
    assert loaded.find_model("") is None
    with pytest.raises(TypeError, match="model_text"):
        loaded.find_model(None)


# --- prediction steps ------------------------------------------------------------

class Region:
    def __init__(self, token):
        self.token, self.calls = token, []

    def get_model_api_session_token(self, api_url, for_upload=False):
        self.calls.append((api_url, for_upload))
        return self.token


@pytest.fixture
def steps_seen(peer):
    seen = []

    @peer.route("RunSteps")
    def _run(peer, request, conn):
        seen.extend(request["step_dict_list"])
        return _ok()

    return seen


def params_of(step_dict):
    return step_dict["step_params"]


def test_predict_with_a_session_token(loaded, owner, steps_seen):
    owner.region = Region("sess-1")
    loaded.predict("https://h/p/m/1/", "", ["units"], "pred", None, 0, 500, "")
    assert owner.region.calls == [("https://h/p/m/1/", False)]
    step, = steps_seen
    assert step["step_type"] == "PREDICT_API"
    assert params_of(step) == {"PREDICT_API_URL": "https://h/p/m/1/", "PREDICT_API_TOKEN": "sess-1",
                               "COLUMN_LIST": ["units"], "NEW_COLUMN_NAME": "pred",
                               "PREDICT_API_BATCH_SIZE": 500, "COMPRESSION_ALGO": ""}
    assert loaded.sheetdesk.sheetkit.step_list[-1].step_type.value == "PREDICT_API"
    assert loaded.get_model_api_session_token("https://h/x/", for_upload=True) == "sess-1"
    assert owner.region.calls[-1] == ("https://h/x/", True)


def test_predict_sends_nothing_without_url_or_token(loaded, owner, steps_seen, sdk_logs):
    owner.region = Region(None)
    loaded.predict("")
    loaded.predict("https://h/p/m/1/")
    assert steps_seen == []
    assert sdk_logs.lines("ERROR") == ["Please enter api_url.", "No model API session token obtained, please try "
                                       "again or request a regular model API token"]
    with pytest.raises(TypeError, match="api_url"):
        loaded.predict(None)


def test_predict_with_offline_model(loaded, steps_seen):
    loaded.predict_with_offline_model(["units"], "pred", mlflow_model_uri="runs:/1/m", model_conf_path="/m.json",
                                      future_horizon=3)
    step, = steps_seen
    assert step["step_type"] == "NODE_PREDICT"
    assert params_of(step) == {"COLUMN_LIST": ["units"], "NEW_COLUMN_NAME": "pred", "MODEL_FORECAST_HORIZON": 3,
                               "NODE_MODEL_MLFLOW_MODEL_URI": "runs:/1/m", "MODEL_CONF_FILE": "/m.json"}
    with pytest.raises(TypeError, match="future_horizon"):
        loaded.predict_with_offline_model(future_horizon=True)
    with pytest.raises(TypeError, match="column_names"):
        loaded.predict_with_offline_model(column_names=("a",))
    with pytest.raises(AssertionError):
        loaded.predict_with_offline_model(new_column_name="p")
    assert len(steps_seen) == 1
