"""Experiment configuration: the manager's configure and the experiments
facade, against a real MLflow tracking server and the local store."""
import os
import threading
import uuid

import pytest

from peers.console import API, add_external_service
from tarvenacore.trialkit import MLFlowTrackingServerMgr, experiments

# the tests that talk to the session's MLflow server run on one worker, so one server starts
on_server = pytest.mark.xdist_group("mlflow-server")

FACADE_ERROR = ("Could not configure MLflow service. Please make sure you entered the correct service_name or "
                "service_key params.")


def server_client(server):
    from mlflow import MlflowClient
    return MlflowClient(tracking_uri=server.url)


def tracking_uri():
    import mlflow
    return mlflow.get_tracking_uri()


def fresh_name():
    return "exp-" + uuid.uuid4().hex[:10]


def test_facade_cannot_be_instantiated():
    with pytest.raises(SystemError) as info:
        experiments()
    assert str(info.value) == ("experiments class cannot be instantiated. Please call methods directly, "
                               "e.g. experiments.some_method()")


@pytest.mark.parametrize("kw", [{}, {"service_name": "", "service_key": ""}])
def test_facade_without_service_uses_the_local_store_without_a_console(local_store, monkeypatch, core_log, kw):
    def no_console():
        raise AssertionError("no console client may be built")
    monkeypatch.setattr(MLFlowTrackingServerMgr, "_create_k8s_client", staticmethod(no_console))
    db, runs = local_store
    assert experiments.configure(**kw) is None
    assert db.parent.is_dir() and runs.is_dir()
    assert tracking_uri() == "sqlite:///" + str(db)
    # the facade's error line all the same, as where an asked-for service cannot be had
    assert core_log.entries == [("ERROR", FACADE_ERROR, False)]
    assert "LOGNAME" not in os.environ


@on_server
def test_service_key_alone(tracking, runtime, core_log, tokens):
    assert MLFlowTrackingServerMgr().configure(service_key="exp-key") == (None, "Tracking", True)
    assert tracking_uri() == tracking.url and os.environ["MLFLOW_TRACKING_TOKEN"] == tokens["exp-key"][-1]
    experiments.configure(service_key="exp-key")
    assert core_log.lines("INFO")[-1] == "Configured MLflow service Tracking"
    assert "LOGNAME" not in os.environ


@on_server
def test_experiment_created_on_the_service_and_read_back(tracking, runtime, core_log, tokens, capture_logs):
    logs = capture_logs("tarvena.core")
    name = fresh_name()
    exp_id, svc, external = MLFlowTrackingServerMgr().configure(service_name="Tracking", experiment_name=name,
                                                                username="bob")
    assert (svc, external) == ("Tracking", True) and isinstance(exp_id, str)
    exp = server_client(tracking).get_experiment_by_name(name)
    assert exp.experiment_id == exp_id
    assert exp.artifact_location.startswith(os.path.join(tracking.folder, "artifacts"))  # the server's default
    assert {k: v for k, v in exp.tags.items() if k in ("tarvena", "mlflow.user")} == {"tarvena": "yes",
                                                                                        "mlflow.user": "bob"}
    assert os.environ["LOGNAME"] == "bob"
    assert core_log.lines("INFO")[-1] == "Created experiment on Mlflow service. id: " + exp_id
    # configured again through the facade: the experiment is found, its tags stay
    server_client(tracking).set_experiment_tag(exp_id, "mlflow.user", "carol")
    experiments.configure(service_key="exp-key", experiment_name=name)
    assert core_log.lines("INFO")[-2:] == ["Experiment to log name exists. id: " + exp_id,
                                           "Configured MLflow service Tracking"]
    assert server_client(tracking).get_experiment(exp_id).tags["mlflow.user"] == "carol"
    for token in tokens["exp-key"]:
        assert token not in logs.text


@on_server
def test_unknown_service_falls_back_to_the_local_store(tracking, runtime, local_store, core_log):
    db, _ = local_store
    assert MLFlowTrackingServerMgr().configure(service_name="nope") == (None, None, False)
    assert tracking_uri() == "sqlite:///" + str(db)
    experiments.configure(service_name="nope")
    assert core_log.lines("ERROR")[-1] == FACADE_ERROR


def test_local_experiment(local_store, runtime, monkeypatch, core_log):
    db, runs = local_store
    runs.mkdir(parents=True)
    (runs / "keep.txt").write_text("kept")
    monkeypatch.setenv("TRV_USERNAME", "dora")
    mgr = MLFlowTrackingServerMgr()
    exp_id, svc, external = mgr.configure(experiment_name="local-exp", username="")
    assert (svc, external) == (None, False) and db.is_file() and (runs / "keep.txt").read_text() == "kept"
    from mlflow import MlflowClient
    exp = MlflowClient(tracking_uri="sqlite:///" + str(db)).get_experiment(exp_id)
    assert exp.name == "local-exp"
    assert exp.tags.get("tarvena") == "yes" and exp.tags.get("mlflow.user") == "dora"
    assert exp.artifact_location.endswith(str(runs))
    assert os.environ["LOGNAME"] == "dora"
    assert core_log.lines("INFO")[-1] == "Created experiment on local Mlflow. id: " + exp_id


def _next_run_experiment():
    import mlflow
    with mlflow.start_run() as run:
        pass
    return mlflow.get_experiment(run.info.experiment_id).name


def test_the_configured_local_experiment_is_where_the_next_runs_go(local_store, monkeypatch):
    monkeypatch.setenv("TRV_USERNAME", "dora")
    experiments.configure(experiment_name="active-exp")
    assert _next_run_experiment() == "active-exp"
    experiments.configure(experiment_name="second")  # created, then found: each one becomes the active one
    experiments.configure(experiment_name="active-exp")
    assert _next_run_experiment() == "active-exp"


@on_server
def test_the_configured_service_experiment_is_where_the_next_runs_go(tracking, runtime, monkeypatch):
    monkeypatch.setenv("MLFLOW_HTTP_REQUEST_MAX_RETRIES", "4")
    monkeypatch.delenv("MLFLOW_HTTP_REQUEST_TIMEOUT")
    name = fresh_name()
    experiments.configure(service_key="exp-key", experiment_name=name)
    # MLflow's client settings are the configuration's only while its calls run
    assert os.environ["MLFLOW_HTTP_REQUEST_MAX_RETRIES"] == "4" and "MLFLOW_HTTP_REQUEST_TIMEOUT" not in os.environ
    assert _next_run_experiment() == name
    assert server_client(tracking).get_experiment_by_name(name).experiment_id == \
        os.environ["MLFLOW_EXPERIMENT_ID"]  # what a child process of the user's inherits


def test_tracking_server_down(peer, tokens, runtime, core_log, capture_logs):
    from peers.console import add_external_service
    logs = capture_logs("tarvena.core")
    add_external_service(peer, "MLFLOW", "dead", "Dead", "http://127.0.0.1:9")
    with pytest.raises(Exception):
        MLFlowTrackingServerMgr().configure(service_key="dead", experiment_name=fresh_name())
    assert experiments.configure(service_key="dead", experiment_name=fresh_name()) is None
    assert core_log.entries[-1][0::2] == ("ERROR", True) and core_log.entries[-1][1] == \
        "Could not configure MLflow service"
    assert all(t not in logs.text for t in tokens["dead"])


def test_console_down_falls_back_to_the_local_store(peer, runtime, local_store, core_log):
    peer.stop()
    db, _ = local_store
    assert MLFlowTrackingServerMgr(MLFlowTrackingServerMgr._create_k8s_client()).configure(service_key="x") == \
        (None, None, False)
    assert tracking_uri() == "sqlite:///" + str(db)


@pytest.mark.parametrize("kw, named", [({"service_name": 5}, "service_name"),
                                       ({"experiment_name": 1.5}, "experiment_name")])
def test_argument_types_reach_the_caller(kw, named, core_log):
    with pytest.raises(TypeError, match=f"Argument '{named}'"):
        experiments.configure(**kw)
    assert core_log.entries == []


def test_local_store_stays_inside_a_home_with_query_and_percent_signs(tmp_path, run_py):
    home = tmp_path / "ann?x=1%41 #b"
    home.mkdir()
    run_py("""
        import os
        from mlflow import MlflowClient
        from tarvenacore.basekinds import CoreDef
        from tarvenacore.trialkit import experiments

        experiments.configure(experiment_name="in-home")
        exp = MlflowClient().get_experiment_by_name("in-home")
        assert exp is not None and exp.artifact_location.endswith(CoreDef.MLFLOW_DEFAULT_ARTIFACTS_DIR)
    """, home=home, env={"TRV_USERNAME": "ann"}).check()
    assert (home / "tarvena" / "mlflow" / "mlflow.db").is_file()
    assert os.listdir(tmp_path) == [home.name]


def test_a_service_token_quoted_by_the_http_library_never_reaches_the_log_file(peer, runtime, core_log):
    """A token ending with a line feed is refused by the HTTP library, whose error (and MLflow's around it)
    quotes the header: the record the package's file handler writes holds no form of it."""
    import logging
    import logging.handlers
    from peers.console import add_external_service
    token = "svc-" + uuid.uuid4().hex + "\n"
    add_external_service(peer, "MLFLOW", "lf-key", "Lf", "http://127.0.0.1:9")

    @peer.route("GET", API + "externalservice/externalservices/auth/")
    def token_with_line_feed(peer, req):
        return 200, {"token": token}

    experiments.configure(service_key="lf-key", experiment_name=fresh_name())
    level, message, traced = core_log.entries[-1]
    assert (level, message, traced) == ("ERROR", "Could not configure MLflow service", True)
    file_handler = next(h for h in logging.getLogger("tarvena.core").handlers
                        if isinstance(h, logging.handlers.RotatingFileHandler))
    file_handler.flush()
    with open(file_handler.baseFilename, encoding="utf-8") as f:
        written = f.read()
    assert "| Could not configure MLflow service\nTraceback" in written and "***" in written
    assert token.strip() not in written


# MLflow's client settings a configuration replaces while its calls run
CLIENT_SETTINGS = ("MLFLOW_HTTP_REQUEST_TIMEOUT", "MLFLOW_HTTP_REQUEST_MAX_RETRIES",
                   "MLFLOW_HTTP_REQUEST_BACKOFF_FACTOR", "MLFLOW_HTTP_REQUEST_BACKOFF_JITTER")


def test_configurations_on_two_threads_leave_mlflows_settings_as_they_were(peer, tokens, runtime):
    """Two threads configure at once, the first ending first: MLflow's client settings of the process are
    those it had before either began (the last to end puts them back, not the values the first had set)."""
    before = {name: os.environ.get(name) for name in CLIENT_SETTINGS}
    add_external_service(peer, "MLFLOW", "exp-key", "Tracking", peer.host_url + "/mlflow")
    found = {"experiment": {"experiment_id": "7", "name": "churn", "lifecycle_stage": "active"}}
    first_in, second_in, first_done = threading.Event(), threading.Event(), threading.Event()
    # the first configuration's call waits until the second one's is made, which waits until the first
    # configuration has ended
    peer.script("GET", "/mlflow/api/2.0/mlflow/experiments/get-by-name", body=found, arrived=first_in,
                until=second_in)
    peer.script("GET", "/mlflow/api/2.0/mlflow/experiments/get-by-name", body=found, arrived=second_in,
                until=first_done)
    for _ in range(2):
        peer.script("GET", "/mlflow/api/2.0/mlflow/experiments/get", body=found)
    results = {}

    def configure(which):
        results[which] = MLFlowTrackingServerMgr().configure(service_key="exp-key", experiment_name="churn")

    first = threading.Thread(target=configure, args=("first",))
    second = threading.Thread(target=configure, args=("second",))
    first.start()
    assert first_in.wait(60)
    second.start()
    first.join(60)
    first_done.set()
    second.join(60)
    assert results == {"first": ("7", "Tracking", True), "second": ("7", "Tracking", True)}
    assert {name: os.environ.get(name) for name in CLIENT_SETTINGS} == before
