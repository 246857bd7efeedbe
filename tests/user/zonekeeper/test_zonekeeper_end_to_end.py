"""The user's journey end to end, with nothing standing in between: log in
against the console peer, create a worker whose address leads (through the
cluster's front door on 127.0.0.1:80) to the worker peer, upload files, load
data into a process on it and kill it, run tasks, read the notebook address,
list and deploy a model through the console and the model host peer, get a
session token, open an add-on, find a saved connection, deploy a workflow,
terminate, log out. No password, refresh token or JWT shows in any log line."""
import json
import logging
import os

import pandas as pd
import pytest

from zone_values import IMAGE, SIZE
from peers.console import API
from peers.front_door import FrontDoor
from peers.model_host import ModelHostPeer
from peers.worker import WorkerPeer, known_services, stop_known_services
from peers.worker_nodes import bind_or_skip, settle
from tarvenacore.gatewarden import gatewarden_glbl
from tarvenacore.labkeeper import Worker
from tarvenacore.servingkit import models
from tarvenacore.taskwarden import Process
from tarvenacore.util import BrowserHelper
from tarvenacore.zonekeeper import regions

PODS = API + "workernode/workernode/"


class Cluster(tuple):
    """(console, worker peer, model host peer), with the front door that leads to them."""

    def __new__(cls, console, worker, host, front):
        made = super().__new__(cls, (console, worker, host))
        made.front = front
        return made


@pytest.fixture
def cluster(console, user, fast, tmp_path):
    worker = WorkerPeer(root=str(tmp_path / "worker-root"), port=0).start()
    host = ModelHostPeer().start()
    try:
        front = bind_or_skip(lambda: FrontDoor(console.port, worker.port, model_host_port=host.port),
                             "the end-to-end run needs the cluster's front door on 127.0.0.1:80")
    except BaseException:
        worker.stop()
        host.stop()
        raise

    # a worker's web services (its notebook) are reached under the cluster's address too
    front.route = lambda path: (known_services(worker)["jupyter_lab"].port
                                if b"/jupyter" in path and "jupyter_lab" in known_services(worker) else None)

    @console.route("GET", PODS)
    def pods(peer, req):  # a launched pod is running by the time it is listed
        for entry in peer.workers:
            if entry["state"] == "PENDING":
                entry["state"] = "RUNNING"
        return 200, peer.workers

    try:
        yield Cluster(console, worker, host, front)
    finally:
        stop_known_services(worker)
        settle()
        gatewarden_glbl.cloud_manager.flush_socketline_pool(None, flush_all=True)
        front.close()
        worker.stop()
        host.stop()


@pytest.mark.xdist_group("worker-ports")
def test_the_user_journey(cluster, user, settings, every_log, tmp_path, monkeypatch):
    console, worker_peer, model_host = cluster
    opened = []  # the user's web browser
    monkeypatch.setattr(BrowserHelper, "smart_open", staticmethod(lambda url: opened.append(url) or True))
    logs = every_log
    email, password = user

    # log in; the login is saved (password protected) and is the default region
    region = regions.login("http://127.0.0.1", email, password=password, save_password=True)
    assert region.is_default and settings.get_k8s_config_list()[0].password_in_plain_text == password

    # a worker from the region's defaults, through the facade (the current region is the default one)
    worker = regions.create_worker()
    assert isinstance(worker, Worker) and worker.name == "Worker-1" and worker.type == SIZE["name"]
    assert console.workers[0]["container_image"] == IMAGE["url"]
    assert regions.current_region().get_worker(1).instance_id == worker.instance_id
    assert worker_peer.connections[0].path == f"/wn/{worker.instance_id}/w0/"

    # upload a folder and run a task file on this worker
    code = tmp_path / "job"
    code.mkdir()
    (code / "job.py").write_text("print('hello')\n")
    (code / "fail.py").write_text("raise SystemExit(1)\n")
    (code / ".secret").write_text("hidden")
    (code / "data.csv").write_text("city,units\nOslo,3\nBergen,1\n")
    uploaded_to = worker.upload_files(str(code))
    assert uploaded_to == "/home/ubuntu/tarvena/upload/job"
    assert worker_peer.sends_settled()  # the chunks are sent without answers
    with open(worker_peer.local_path(uploaded_to + "/job.py")) as f:
        assert f.read() == "print('hello')\n"
    assert not os.path.exists(worker_peer.local_path(uploaded_to + "/.secret"))
    task = worker.run_task(uploaded_to + "/job.py")
    assert worker.check_task(task) is True

    # a process on the worker: data loaded into it, listed by the worker, killed through it
    worker_peer.frame = pd.DataFrame({"city": ["Oslo", "Bergen"], "units": [3, 1]})
    process = worker.load({"conn_type": "WORKER_FILE", "file_path": uploaded_to + "/data.csv"})
    assert isinstance(process, Process) and process.alive and worker.proc_list == [process]
    assert worker_peer.requests("Load")[-1].request["conn_conf"]["file_path"] == uploaded_to + "/data.csv"
    worker.kill_proc(process.proc_id)
    assert not process.alive and worker.proc_list == []

    # task runs on workers of their own: success, then an ERROR run whose verdict is false
    worker_peer.task_plans = {"fail.py": ["RUNNING", "RUNNING", "ERROR"]}
    assert regions.run_task(str(code), "job.py") is True
    assert regions.current_region().run_task(str(code), "fail.py") is False
    assert [w["state"] for w in console.workers[1:]] == ["TERMINATING", "TERMINATING"]
    assert [console.stop_reasons[w["instance_id"]] for w in console.workers[1:]] == ["sdk_requested", "sdk_requested"]
    assert "Task /home/ubuntu/tarvena/upload/job/fail.py ended with an error." in logs.lines("ERROR")

    # the worker's notebook: the service starts on the worker, the address carries its token
    url = worker.open_notebook(get_url_only=True)
    assert url == f"http://127.0.0.1/wn/{worker.instance_id}/jupyter/?token=tok-jupyter_lab" and opened == []
    assert worker.open_notebook(dark_mode=False) == url and opened == [url]
    assert worker_peer.requests("StartExtSvc")[-1].request["dark_mode"] is False
    opened.clear()

    # models: list, deploy through the facade, and a session token for the deployed model
    console.model_prefixes.append({"key": "pk-1", "prefix": "pfx"})
    console.model_deployments.append({"key": "dk-1", "name": "Prod"})
    current = regions.current_region()
    assert [p.prefix for p in current.model_prefix_list] == ["pfx"]
    assert [d.key for d in current.model_deployment_list] == ["dk-1"]
    model_dir = tmp_path / "model"
    model_dir.mkdir()
    (model_dir / "model.json").write_text(json.dumps({"model_name": "churn"}))
    (model_dir / "model.pkl").write_bytes(b"weights")
    model_host.accept_new_versions = True
    model_host.tokens.update({"mt-upload-101", current.refresh_token})
    models.deploy("dk-1", "pfx", "churn", str(model_dir))
    model, = console.models
    assert model["model_versions"][0]["draft"] is False
    (key, entry), = model_host.models.items()
    assert key[:2] == ("pfx", "churn") and entry["files"]
    entry["headers"]["x-trv-model-id"] = str(model["id"])
    api_url = f"http://127.0.0.1/pfx/churn/{key[2]}/?get_meta=true"
    assert models.get_session_token(api_url) == "mt-read-101"

    # add-ons, saved connections and a workflow deployment from the region
    console.external_services.append({"key": "flow", "name": "Flow", "url": "https://flow.example/",
                                      "service_type": "AIRFLOW", "oauth_key": None, "db_key": None, "obj_key": None,
                                      "git_key": "gk-flow", "configuration": "{}"})
    console.connections["c-1"] = {"uuid": "c-1", "name": "sales", "tree_path": "team", "connection_type": "S3",
                                  "owner_email": email, "can_write": True, "conn_conf": {}}
    assert [a.key for a in current.addon_list] == ["flow"]
    current.open_addon("flow")
    assert opened == ["https://flow.example/"]
    assert current.get_connection("Team/Sales").uuid == "c-1"
    current.deploy_workflow("flow", "daily", str(code))
    push, = console.git_pushes
    assert push["git_key"] == "gk-flow" and push["push_folder"] == "ann/daily"
    assert sorted(f[1] for f in push["files"]) == ["data.csv", "fail.py", "job.py"]

    # terminate the worker, then log out of every region
    listed = current.get_worker(worker.name)
    current.terminate_worker(worker.name)
    assert listed.terminating and console.workers[0]["state"] == "TERMINATING"
    assert console.stop_reasons[console.workers[0]["instance_id"]] == "sdk_requested"
    assert worker.name not in [w.name for w in current._Region__worker_list]
    found = current.get_worker(worker.name)  # the console may list it again: as shutting down
    assert found is None or found.terminating
    regions.logout(all_regions=True)
    assert settings.get_k8s_config_list() == []

    # no secret reached a log line or the log file
    log_files = {h.baseFilename for h in logging.getLogger("tarvena.core.sdk").handlers
                 if isinstance(h, logging.FileHandler)}
    written = "".join(open(f, errors="replace").read() for f in log_files if os.path.exists(f))
    written = "\n".join(line for line in written.splitlines() if " websockets." not in line)  # the peers' library
    for text in (logs.text, written):
        assert password not in text and region.refresh_token not in text
        assert "eyJ" not in text  # JWTs (access tokens) start so
        assert "tok-jupyter_lab" not in text  # the notebook address with its token is never logged



@pytest.mark.xdist_group("worker-ports")
def test_notebook_faults(cluster, user, monkeypatch):
    console, worker_peer, _ = cluster
    opened = []
    monkeypatch.setattr(BrowserHelper, "smart_open", staticmethod(lambda url: opened.append(url) or True))
    regions.login("http://127.0.0.1", user[0], password=user[1])
    worker = regions.create_worker()
    worker_peer.ext_svc_options = {"theme": "dark"}  # a start reply without a token
    with pytest.raises(SystemError, match="^Could not receive a token for Notebook$"):
        worker.open_notebook()
    stop_known_services(worker_peer)
    worker_peer.ext_svc_refuse = ("No notebook on this image", "jupyter missing")
    with pytest.raises(ConnectionError, match="No notebook on this image"):
        worker.open_notebook()
    assert opened == []
