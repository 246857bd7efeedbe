"""Worker creation through the console peer (the API manager's wait for the
new worker answered at once), the facade's worker and task shortcuts, task
runs that fail before the task starts, and termination of all workers."""
import pytest

from peers.console import API
from tarvenacore.gatewarden import APIManager
from tarvenacore.labkeeper import Worker
from tarvenacore.zonekeeper import regions
from zone_values import IMAGE, SIZE

PODS = API + "workernode/workernode/"


@pytest.fixture
def ready_at_once(monkeypatch, console):
    """New workers count as ready as soon as they are launched (no worker to ping here)."""
    waits = []

    @console.route("GET", PODS)
    def pods(peer, req):
        for entry in peer.workers:
            if entry["state"] == "PENDING":
                entry["state"] = "RUNNING"
        return 200, peer.workers

    def wait(self, region, instance_id, auth=None, username=None, initial_wait_secs=None,
             wait_until_cloud_provider_ready=False):
        waits.append((instance_id, initial_wait_secs))
        return True

    monkeypatch.setattr(APIManager, "wait_until_node_to_be_ready", wait)
    return waits


def test_create_worker_defaults_and_cache(region, console, ready_at_once, sdk_logs):
    worker = region.create_worker()
    assert isinstance(worker, Worker) and worker.region is region and worker.name == "Worker-1"
    assert ready_at_once == [(worker.instance_id, 3)]
    assert region._Region__worker_list == [worker] and region._Region__worker_list_last_loaded is None
    launched, = console.calls(PODS)
    assert launched.form["worker_node_type"] == SIZE["name"] and launched.form["container_image"] == IMAGE["url"]
    assert sdk_logs.lines("INFO")[:4] == [
        f"Using the default worker size '{SIZE['name']}' and image '{IMAGE['url']}'.",
        "Starting Worker-1 on region: ann@127.0.0.1:" + str(console.port),
        "Started Worker-1 on region: ann@127.0.0.1:" + str(console.port) + ". Will wait until it is ready.",
        "Worker-1 is ready."]


def test_cloud_keys_win_and_the_callers_dictionary_stays(region, console, ready_at_once):
    console.worker_types.append(dict(SIZE, name="large", default=False))
    config = {"cloud_worker_size": "large", "worker_image": "img:2"}
    region.create_worker(config)
    assert config == {"cloud_worker_size": "large", "worker_image": "img:2"}
    form = console.calls(PODS)[0].form
    assert (form["worker_node_type"], form["container_image"]) == ("large", "img:2")
    with pytest.raises(TypeError, match="Argument 'config' has incorrect type"):
        region._create_worker("{}")
    with pytest.raises(AssertionError, match="No worker_image located in Worker config"):
        region._launch_new_k8s_node({"worker_size": "large"})


@pytest.mark.parametrize("text", ["[1, 2]", '"text"', "5", "null"])
def test_a_configuration_that_loads_as_no_dictionary_is_a_type_error(region, console, text):
    with pytest.raises(TypeError, match="A worker configuration must be a dictionary"):
        region.create_worker(text)
    assert console.calls(PODS) == []


@pytest.mark.parametrize("config, error, named", [
    ({"worker_size": None}, TypeError, "worker_size"),
    ({"worker_size": ""}, ValueError, "worker_size"),
    ({"cloud_worker_size": "  ", "worker_size": "small"}, ValueError, "cloud_worker_size"),
    ({"worker_image": ""}, ValueError, "worker_image"),
    ({"worker_image": "  "}, ValueError, "worker_image"),
    ({"worker_image": "None"}, ValueError, "worker_image"),  # an Airflow variable holding the word
    ({"cloud_worker_image": 7}, TypeError, "cloud_worker_image"),
])
def test_unset_worker_settings_are_refused_before_the_console_is_asked(region, console, ready_at_once, config,
                                                                        error, named):
    with pytest.raises(error, match=f"^The Worker config's {named} "):
        region.create_worker(dict({"worker_size": SIZE["name"], "worker_image": IMAGE["url"]}, **config))
    assert console.calls(PODS) == [] and console.calls(API + "workernode/worker-counter/") == []


def test_get_or_create_without_running_workers_creates_one(region, console, ready_at_once, sdk_logs):
    console.workers.append({"instance_id": "wn-old", "name": "Worker-9", "state": "TERMINATING",
                            "wn_type": dict(SIZE), "container_image": IMAGE["url"]})
    worker = region.get_or_create_worker()
    assert worker.name == "Worker-1"
    assert "No workers found, creating a new one." in sdk_logs.lines("INFO")


def test_terminate_all_workers(region, console, ready_at_once, sdk_logs, fast):
    first, second = region.create_worker(), region.create_worker()
    region.worker_list  # loaded from the console: two fresh handles
    region.terminate_worker("anything", all_workers=True)
    assert [w["state"] for w in console.workers] == ["TERMINATING", "TERMINATING"]
    assert region._Region__worker_list == [] and sdk_logs.lines("INFO")[-1] == "Terminated all workers."


def test_terminate_all_workers_never_reports_a_refused_termination_as_done(region, console, ready_at_once, fast,
                                                                             sdk_logs):
    region.create_worker(), region.create_worker()
    refused = console.workers[0]
    kept, = [w for w in region.worker_list if w._node.instance_id == refused["instance_id"]]
    console.script("DELETE", PODS + refused["instance_id"] + "/", status=500, body={"msg": "cannot stop"})
    region.terminate_all_workers()
    assert [w["state"] for w in console.workers] == ["RUNNING", "TERMINATING"]
    assert "Terminated all workers." not in sdk_logs.lines("INFO")
    assert sdk_logs.lines("ERROR")[-1] == f"Could not terminate all workers; still running: {kept.name}"


def test_termination_through_a_reloaded_list_ends_the_processes_of_every_handle(region, console, ready_at_once,
                                                                                fast):
    import tarvenacore.taskwarden as taskwarden
    held = region.create_worker()

    def opened():  # a loaded process on the handle the user holds
        proc = taskwarden.Process(held._node, held)
        proc.alive = True
        held._Worker__proc_list.append(proc)
        return proc
    before = opened()
    region.reload_worker_list()
    after, ended = opened(), opened()
    fresh = region.get_worker(held.name)
    assert fresh is not held and fresh.proc_list == [before, after, ended]
    ended.kill()  # gone from the list of every handle
    assert fresh.proc_list == [before, after]
    region.terminate_worker(held.name)
    assert (before.alive, after.alive) == (False, False)
    assert console.workers[0]["state"] == "TERMINATING"
    held.remove_proc_from_cache(-1)
    assert fresh.proc_list == []


def test_task_run_whose_upload_fails_terminates_its_worker(region, console, ready_at_once, fast, tmp_path,
                                                           monkeypatch):
    (tmp_path / "job.py").write_text("print(1)\n")

    def refused(self, files_dir):
        raise RuntimeError("Error occurred while upload. op_result: refused")

    monkeypatch.setattr(Worker, "upload_files", refused)
    with pytest.raises(RuntimeError, match="refused"):
        region.run_task(str(tmp_path), "job.py", None, "extra", more=1)
    assert [w["state"] for w in console.workers] == ["TERMINATING"]
    assert console.stop_reasons[console.workers[0]["instance_id"]] == "sdk_requested"


@pytest.mark.parametrize("files, task, exc, text", [
    ([], "job.py", AssertionError, "Source path list is empty. No files to upload."),
    ([".job.py"], ".job.py", AssertionError, "Source path list is empty"),  # hidden names are not uploaded
    (["data.csv"], "job.py", FileNotFoundError, "The task file 'job.py' is not among the files uploaded"),
    (["sub/job.py"], "job.py", AssertionError, "Source path list is empty"),  # only the folder's own files go
])
def test_a_task_run_checks_its_files_before_the_console_is_asked(region, console, tmp_path, files, task, exc, text):
    for name in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_text("x")
    before = len(console.requests)
    with pytest.raises(exc, match=text):
        region.run_task(str(tmp_path), task)
    assert console.workers == [] and len(console.requests) == before


def test_facade_shortcuts(region, console, ready_at_once, settings, tmp_path, monkeypatch):
    with pytest.raises(TypeError, match="Argument 'file_name' has incorrect type"):
        regions.run_task(str(tmp_path), None)
    console.add_user("bob@corp.example", "pw-bob", username="bob")
    regions.login(console.host_url, "bob@corp.example", password="pw-bob")  # bob becomes the default
    worker = regions.create_worker({"url": console.host_url, "username": "ann"}, "extra", x=1)
    assert worker.region.username == "ann" and regions.current_region().username == "ann"
    assert regions.get_or_create_worker().region.username == "ann"
    with pytest.raises(SystemError, match="Your code is not running on a Tarvena AI Worker"):
        regions.get_local_worker()
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-here")
    assert regions.get_local_worker(1, y=2).region is regions.current_region()
