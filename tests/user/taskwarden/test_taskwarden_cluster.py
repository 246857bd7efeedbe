"""The handle's cluster operations through the console, worker and model host
peers: the cluster context, model and workflow deployment, uploads to a pod
named by its instance id and task runs there (the run's process is killed)."""
import json
import os
import sys

import pytest

from cluster_helpers import HOST, cluster, pod_proc  # noqa: F401  (fixtures)
from peers.console import add_external_service
from peers.worker import process_table
from peers.worker_nodes import make_node, release_pool, settle
from tarvenacore.taskwarden import Process

pytestmark = pytest.mark.xdist_group("worker-ports")


def test_cluster_context(cluster, pod_proc):
    assert pod_proc.my_k8s_worker.instance_id == "wn-1"
    region = pod_proc.my_k8s_region
    client = pod_proc.get_console_client()
    assert client.region.k8s_config.host_url == region.k8s_config.host_url == HOST
    assert client.region.k8s_config.refresh_token == cluster.token and client.region.k8s_config.email == ""
    # a host without a token is dropped: the region's console is used
    assert pod_proc.get_console_client(host_url="http://elsewhere").region.k8s_config.host_url == HOST


def test_context_refuses_other_nodes(tmp_path):
    nodeless = Process(None, None)
    with pytest.raises(AssertionError, match=r"SHEETKIT manager has no worker\?"):
        nodeless.get_console_client()
    # both values given: the node is not consulted
    assert nodeless.get_console_client("http://c.example", "rt").region.k8s_config.host_url == "http://c.example"
    local = Process(make_node(), None)  # a local container node of a region that is not a cluster
    assert local.my_k8s_worker is local.sheetdesk.node
    with pytest.raises(AssertionError, match="Only Kubernetes regions are supported"):
        local.my_k8s_region


def test_call_func(tmp_path, monkeypatch):
    (tmp_path / "jobmod_tw.py").write_text("calls = []\ndef job(a, b):\n    calls.append((a, b))\n    return 5\n")
    monkeypatch.syspath_prepend(str(tmp_path))
    proc = Process(None, None)
    assert proc.call_func("jobmod_tw", "job", 1, 2) is None
    assert sys.modules["jobmod_tw"].calls == [(1, 2)]
    assert proc.call_func("math", "sqrt", 4) is None  # built-in functions are not called
    with pytest.raises(ModuleNotFoundError):
        proc.call_func("no_such_module_tw", "job")


# --- model deployment ---------------------------------------------------------------

@pytest.fixture
def model_dir(tmp_path):
    folder = tmp_path / "model"
    folder.mkdir()
    (folder / "model.json").write_text(json.dumps({"model_name": "churn"}))
    (folder / "model.pkl").write_bytes(b"weights")
    return str(folder)


def test_deploy_model_registers_uploads_and_publishes(cluster, pod_proc, model_dir, capture_logs):
    logs = capture_logs("tarvena.core.sdk")
    console, host = cluster.console, cluster.host
    console.model_prefixes.append({"key": "pk-1", "prefix": "pfx"})
    console.model_deployments.append({"key": "dk-1", "name": "Prod"})
    host.accept_new_versions = True
    host.tokens.update({"mt-upload-101", cluster.token})
    assert pod_proc.deploy_model("dk-1", "pfx", "churn", model_dir) is None
    model, = console.models
    assert model["id"] == 101 and model["model_prefix"]["key"] == "pk-1"
    assert [v["draft"] for v in model["model_versions"]] == [False]
    (key, entry), = host.models.items()
    assert key[:2] == ("pfx", "churn") and entry["files"]
    assert any(line.startswith("Model metadata URL: ") for line in logs.lines())
    # the model exists now: a second version, no new model
    pod_proc.deploy_model("dk-1", "pfx", "churn", model_dir)
    assert len(console.models) == 1 and len(model["model_versions"]) == 2
    assert "mt-upload-101" not in logs.text


def test_deploy_model_failures(cluster, pod_proc, model_dir):
    console, host = cluster.console, cluster.host
    with pytest.raises(SystemError, match="^Could not upload model files \nModelPrefix not found with prefix : nope$"):
        pod_proc.deploy_model("dk-1", "nope", "churn", model_dir)
    assert console.models == []
    console.model_prefixes.append({"key": "pk-1", "prefix": "pfx"})
    console.model_deployments.append({"key": "dk-1", "name": "Prod"})
    host.accept_new_versions = True  # but the upload token is not one the host accepts
    with pytest.raises(SystemError, match="^Could not upload model files. \n"):
        pod_proc.deploy_model("dk-1", "pfx", "churn", model_dir)
    model, = console.models
    assert [v["draft"] for v in model["model_versions"]] == [True]  # created, never published
    with pytest.raises(SystemError, match="^Could not create model version for model upload. \n"):
        pod_proc.deploy_model("unknown-deployment", "pfx", "churn", model_dir)
    with pytest.raises(TypeError, match="deployment_key"):
        pod_proc.deploy_model(None, "pfx", "churn")


# --- workflow deployment --------------------------------------------------------------

def test_deploy_workflow(cluster, pod_proc, tmp_path, capture_logs, monkeypatch):
    logs = capture_logs("tarvena.core.sdk")
    add_external_service(cluster.console, "AIRFLOW", "flow", git_key="gk-flow")
    dags = tmp_path / "dags"
    dags.mkdir()
    (dags / "daily.py").write_text("dag = 1\n")
    (dags / ".env").write_text("x")
    monkeypatch.chdir(dags)
    pod_proc.deploy_workflow("flow", "daily")  # the current folder
    push, = cluster.console.git_pushes
    user = pod_proc.get_console_client().region.username or "tarvena_ai"
    assert push["git_key"] == "gk-flow" and push["push_folder"] == f"{user}/daily"
    assert [f[1] for f in push["files"]] == ["daily.py"]
    assert "Deploy workflow files finished." in logs.lines()
    with pytest.raises(SystemError, match="^Could not deploy workflow files. \n"):
        pod_proc.deploy_workflow("missing", "daily", str(dags))
    with pytest.raises(TypeError, match="workflow_key"):
        pod_proc.deploy_workflow("flow", None)


# --- uploads to a pod and task runs there ---------------------------------------------

def test_get_all_files(tmp_path):
    top = tmp_path / "project"
    (top / "sub").mkdir(parents=True)
    (top / ".git").mkdir()
    (top / "a.csv").write_text("a")
    (top / ".env").write_text("e")
    (top / "sub" / "b.csv").write_text("b")
    (top / ".git" / "config").write_text("c")
    files = Process._get_all_files(str(top))
    assert files[0] == f"{top}/a.csv" and sorted(files[1:]) == [f"{top}/.git/config", f"{top}/sub/b.csv"]
    assert Process._get_all_files(str(top) + "/")[0] == f"{top}/a.csv"
    assert Process._get_all_files(str(tmp_path / "missing")) == []


def test_upload_and_run_tasks_on_a_pod(cluster, pod_proc, tmp_path, capture_logs):
    logs = capture_logs("tarvena.core.sdk")
    code = tmp_path / "job"
    (code / "lib").mkdir(parents=True)
    (code / "job.py").write_text("print('hello')\n")
    (code / "lib" / "util.py").write_text("x = 1\n")
    uploaded = pod_proc.upload_files(str(code), "wn-1")
    assert uploaded == "/home/ubuntu/tarvena/upload/job"
    assert cluster.worker.sends_settled()
    assert os.path.exists(cluster.worker.local_path(uploaded + "/lib/util.py"))
    assert os.path.exists(cluster.worker.local_path(uploaded + "/job.py"))
    settle()

    assert pod_proc.run_task(uploaded + "/job.py", "wn-1") is None
    request = cluster.worker.requests("RunTask")[-1].request
    assert request["task_file_path"] == uploaded + "/job.py" and request["task_uuid"] is None
    with pytest.raises(RuntimeError, match="^Run Task Failed. msgs: Task file not found"):
        pod_proc.run_task(uploaded + "/missing.py", "wn-1")
    lines = logs.lines("DEBUG")
    ran = [line for line in lines if line.startswith("run_task op_result: ")]
    killed = [line for line in lines if line.startswith("Killed process with id : ")]
    assert ran[0] == "run_task op_result: True : " and ran[1].startswith("run_task op_result: False : ")
    assert len(killed) == 2 and all(line.endswith(" on node :wn-1") for line in killed)
    assert killed[0] != killed[1]  # two runs, two processes
    release_pool()  # the transfer's pooled process; the task runs' processes are gone already
    assert sorted(process_table(cluster.worker)) == [0]


def test_upload_from_a_folder_in_the_home_folder(cluster, pod_proc, isolated_env):
    (isolated_env / "job").mkdir()
    (isolated_env / "job" / "job.py").write_text("print('hello')\n")
    uploaded = pod_proc.upload_files("~/job", "wn-1")
    assert uploaded == "/home/ubuntu/tarvena/upload/job"
    assert cluster.worker.sends_settled()
    assert os.path.exists(cluster.worker.local_path(uploaded + "/job.py"))
    settle()
    release_pool()


def test_unknown_pod(cluster, pod_proc, tmp_path):
    with pytest.raises(AssertionError, match="^node_instance_id : WN-1 not found$"):
        pod_proc.upload_files(str(tmp_path), "WN-1")
    with pytest.raises(AssertionError, match="^node_instance_id : wn-9 not found$"):
        pod_proc.run_task("/x.py", "wn-9")
    with pytest.raises(AssertionError, match="^Source path list is empty. No files to upload.$"):
        pod_proc.upload_files(str(tmp_path / "missing"), "wn-1")
    assert cluster.worker.requests("RunTask") == []
