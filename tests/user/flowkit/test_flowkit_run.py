"""An Airflow task run end to end: the worker configuration from Airflow
variables, the task's worker configuration file and the DAG run's parameters;
a worker created through the console peer and reached through the cluster's
front door on 127.0.0.1:80 at the worker peer; the DAG folder uploaded and the
task file run; a task that ends in error fails the Airflow task; the worker is
terminated every time; the refresh token reaches no log line."""
import importlib.util
import json
import os
import secrets
import textwrap

import pytest

from flow_helpers import context
from peers.console import API, ConsolePeer
from peers.front_door import FrontDoor
from peers.worker import WorkerPeer, _ok
from peers.worker_nodes import bind_or_skip, settle, shorten_launch_waits
from tarvenacore.flowkit import AirflowHelper, workflows

pytestmark = pytest.mark.xdist_group("worker-ports")

SIZE = {"name": "small", "cpu_cores": 2, "memory_gb": "4", "gpus": 0, "default": True}
IMAGE = {"url": "registry.example/worker:1.4", "version": "1.4", "min_app_version": "1.0",
         "rec_app_version": "1.2", "order": 5}


@pytest.fixture
def fast(monkeypatch):
    shorten_launch_waits(monkeypatch, worker_creation=True)


@pytest.fixture
def settings(monkeypatch, isolated_env):
    import tarvenacore.zonekeeper as zonekeeper
    from tarvenacore.basesettings import CoreConf
    from tarvenacore.zonekeeper import regions
    store = CoreConf()
    monkeypatch.setattr(zonekeeper, "basesettings_glbl", store)
    regions._regions__last_region = None
    yield store
    regions._regions__last_region = None


@pytest.fixture
def cluster(tmp_path, fast, settings):
    from tarvenacore.gatewarden import gatewarden_glbl
    console = ConsolePeer().start()
    worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=0).start()
    email = f"ann-{secrets.token_hex(3)}@corp.example"
    console.add_user(email, "pw-" + secrets.token_hex(6), username=email.split("@")[0])
    console.worker_types.append(dict(SIZE))
    console.worker_templates.append(dict(IMAGE))

    @console.route("GET", API + "workernode/workernode/")
    def pods(peer, req):  # a launched pod is running by the time it is listed
        for entry in peer.workers:
            if entry["state"] == "PENDING":
                entry["state"] = "RUNNING"
        return 200, peer.workers

    try:
        front = bind_or_skip(lambda: FrontDoor(console.port, worker.port),
                             "the task run needs the cluster's front door on 127.0.0.1:80")
    except BaseException:
        worker.stop()
        console.stop()
        raise
    try:
        yield console, worker, email, console.issue_refresh_token(email)
    finally:
        settle()
        gatewarden_glbl.cloud_manager.flush_socketline_pool(None, flush_all=True)
        front.close()
        worker.stop()
        console.stop()


def test_task_runs_on_a_worker_of_its_own(cluster, dag, variables, flow_logs, capture_logs):
    console, worker_peer, email, token = cluster
    every = [capture_logs(name) for name in ("tarvena.core.sdk", "tarvena.core", "")]
    (dag / "extract.py").write_text("print('extract')\n")
    (dag / "load.py").write_text("raise SystemExit(1)\n")
    (dag / "helpers.py").write_text("x = 1\n")
    # the service and the user from Airflow variables, the size from the task's file,
    # the image and the refresh token from the DAG run
    variables(service_url="http://127.0.0.1", email=email, worker_size="huge")
    (dag / "extract_worker.json").write_text(json.dumps({"worker_size": "small"}))
    (dag / "load_worker.json").write_text(json.dumps({"worker_size": "small"}))
    params = {"worker_image": IMAGE["url"], "refresh_token": token, "log_level": None}

    assert workflows.run_airflow_task(**context(dag, "extract", params)) is None
    pod, = console.workers
    assert pod["container_image"] == IMAGE["url"] and pod["wn_type"]["name"] == "small"
    assert pod["state"] == "TERMINATING"
    run, = worker_peer.requests("RunTask")
    assert run.request["task_file_path"] == "/home/ubuntu/tarvena/upload/dags/extract.py"
    assert os.path.exists(worker_peer.local_path("/home/ubuntu/tarvena/upload/dags/helpers.py"))
    assert flow_logs.lines("INFO")[-1] == f"Completed running task id: extract in dag folder: {dag}"

    worker_peer.task_plans = {"load.py": ["RUNNING", "ERROR"]}
    with pytest.raises(RuntimeError, match="^Task id: load ended with an error on the Worker"):
        workflows.run_airflow_task(**context(dag, "load", params))
    assert [w["state"] for w in console.workers] == ["TERMINATING", "TERMINATING"]
    assert not any(line.startswith("Completed running task id: load") for line in flow_logs.lines())

    settle()
    for capture in every + [flow_logs]:
        assert token not in capture.text


def test_worker_terminated_when_the_task_cannot_start(cluster, dag, variables):
    console, worker_peer, email, token = cluster
    (dag / "extract.py").write_text("print('extract')\n")
    variables(service_url="http://127.0.0.1", email=email, worker_size="small", worker_image=IMAGE["url"],
              refresh_token=token)
    @worker_peer.route("RunTask")
    def _refuse(peer, request, conn):
        return _ok(status="error", msg="no python on this worker")

    with pytest.raises(RuntimeError, match="no python on this worker"):
        workflows.run_airflow_task(**context(dag, "extract"))
    assert [w["state"] for w in console.workers] == ["TERMINATING"]


@pytest.mark.parametrize("worker, error", [
    ({"worker_size": "huge", "worker_image": IMAGE["url"]}, "no worker size huge"),
    # an Airflow variable that is not set reads as None
    ({"worker_size": "small"}, "^The Worker config's worker_image must be the image's text, got None$"),
], ids=["unknown-size", "unset-image"])
def test_launch_refused(cluster, dag, variables, worker, error):
    console, worker_peer, email, token = cluster
    (dag / "extract.py").write_text("print('extract')\n")
    variables(service_url="http://127.0.0.1", email=email, refresh_token=token, **worker)
    with pytest.raises((SystemError, TypeError), match=error):
        workflows.run_airflow_task(**context(dag, "extract"))
    assert console.workers == []


DAG_FILE = textwrap.dedent("""
    from airflow.providers.standard.operators.python import PythonOperator
    from airflow.sdk import DAG

    from tarvenacore.flowkit import workflows

    with DAG("daily", schedule=None, params=workflows.get_airflow_params()) as dag:
        PythonOperator(task_id="extract", python_callable=workflows.run_airflow_task)
""")


def load_dag(path):
    spec = importlib.util.spec_from_file_location("dag_" + secrets.token_hex(4), path)
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module.dag


def test_dag_run_in_airflow(cluster, dag, variables, flow_logs):
    """A DAG whose parameters are the runner's own and whose task is the runner,
    run by Airflow itself: the run's settings reach the worker as values."""
    console, worker_peer, email, token = cluster
    (dag / "daily.py").write_text(DAG_FILE)
    (dag / "extract.py").write_text("print('extract')\n")
    variables(service_url="http://127.0.0.1", email=email, worker_size="huge")
    run = load_dag(dag / "daily.py").test(run_conf={"worker_size": "small", "worker_image": IMAGE["url"],
                                                    "refresh_token": token, "log_level": "DEBUG"})
    assert run.state == "success"
    pod, = console.workers
    assert pod["container_image"] == IMAGE["url"] and pod["wn_type"]["name"] == "small"
    assert pod["state"] == "TERMINATING"
    task, = worker_peer.requests("RunTask")
    assert task.request["task_file_path"] == "/home/ubuntu/tarvena/upload/dags/extract.py"
    assert flow_logs.lines()[0] == "Changed log level to: DEBUG"
    assert f"Worker configuration file {dag}/extract_worker.json not found. Airflow DAG must provide settings via " \
           "params passed from run DAG UI or global Airflow configuration." in flow_logs.lines("INFO")
    assert not any(attached for _, _, attached in flow_logs.entries)
    assert flow_logs.lines("INFO")[-1] == f"Completed running task id: extract in dag folder: {dag}"
    settle()
    assert token not in flow_logs.text


@pytest.fixture
def elsewhere():
    """A second console, at an address a DAG run names."""
    peer = ConsolePeer().start()
    yield peer
    peer.stop()


@pytest.mark.parametrize("stored_in", ["variables", "file"])
def test_stored_token_goes_only_to_its_own_console(cluster, dag, variables, elsewhere, stored_in):
    """A DAG run that names another console gets no stored refresh token: the
    run is refused naming service_url; a run that brings its own token uses it
    there, and the stored one never leaves for that address."""
    console, worker_peer, email, token = cluster
    (dag / "daily.py").write_text(DAG_FILE)
    (dag / "extract.py").write_text("print('extract')\n")
    worker = {"service_url": "http://127.0.0.1", "email": email, "worker_size": "small",
              "worker_image": IMAGE["url"], "refresh_token": token}
    if stored_in == "variables":
        variables(**worker)
    else:
        variables(email=email)
        (dag / "extract_worker.json").write_text(json.dumps(worker))
    address = f"http://127.0.0.1:{elsewhere.port}"
    dag_object = load_dag(dag / "daily.py")

    run = dag_object.test(run_conf={"service_url": address})
    assert run.state == "failed"
    assert elsewhere.requests == [] and console.workers == []
    with pytest.raises(ValueError, match="'service_url'.*refresh_token"):
        AirflowHelper._generate_worker_config(dag_folder=str(dag), task_id="extract",
                                              params={"service_url": address})

    own = elsewhere.issue_refresh_token(email)
    elsewhere.add_user(email, "pw", username=email.split("@")[0])
    dag_object.test(run_conf={"service_url": address, "refresh_token": own})
    sent = [r.form.get("refresh") for r in elsewhere.calls(API + "auth/refresh/")]
    assert sent and set(sent) == {own}
    assert all(token not in r.body.decode(errors="replace") for r in elsewhere.requests)
