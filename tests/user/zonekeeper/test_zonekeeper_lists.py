"""The cached lists of a region (staleness, read-only copies, order), worker
sizes and images, the worker list and lookup, termination by name, and
worker creation up to its faults."""
import datetime as dt

import pytest

from zone_values import IMAGE, SIZE
from peers.console import API
from tarvenacore.labkeeper import Worker, WorkerImage, WorkerSize
from coredef_values import set_constant

PODS = API + "workernode/workernode/"


def pod(console, name, memory, state="RUNNING"):
    entry = {"instance_id": f"wn-{name}", "name": name, "display_name": name, "state": state,
             "wn_type": {"name": "t", "cpu_cores": 2, "memory_gb": str(memory), "gpus": 0},
             "container_image": IMAGE["url"]}
    console.workers.append(entry)
    return entry


def ago(seconds):
    return dt.datetime.now() - dt.timedelta(seconds=seconds)


def test_sizes_images_and_defaults(region, console, sdk_logs):
    console.worker_types[:] = [dict(SIZE, name="a", default=False), dict(SIZE, name="b"), dict(SIZE, name="c")]
    console.worker_templates[:] = [dict(IMAGE, url="i1", order=1), dict(IMAGE, url="i5", order=5),
                                   dict(IMAGE, url="in", order=None), dict(IMAGE, url="i5b", order=5)]
    sizes = region.worker_size_list
    assert [s.name for s in sizes] == ["a", "b", "c"] and all(isinstance(s, WorkerSize) for s in sizes)
    assert sizes.read_only and region.get_default_worker_size() == "b"
    images = region.worker_image_list
    assert [i.url for i in images] == ["i5", "i5b", "i1", "in"] and isinstance(images[0], WorkerImage)
    assert region.get_default_worker_image() == "i5"
    assert len(console.calls(API + "workernode/workernodetype/", "GET")) == 1  # cached since
    console.worker_types[:] = [dict(SIZE, name="x", default=False), dict(SIZE, name="y", default=False)]
    region.reload_worker_size_list()
    assert region.get_default_worker_size() == "x"
    assert sdk_logs.lines("WARNING") == ["Could not retrieve the default cloud worker size since no size was set "
                                         "as default. Will default to first one."]


def test_sort_keys():
    from types import SimpleNamespace as Obj

    from tarvenacore.zonekeeper import Region
    image_key = Region._Region__worker_image_list_sort_key
    assert [image_key(Obj(order=o)) for o in (None, 5, "7", 2.9, -3)] == [-1, 5, 7, 2, -3]
    names = [Obj(name=n) for n in ("beta", "Alpha", "alpha")]
    assert sorted(names, key=Region._Region__conn_list_sort_key) == [names[1], names[2], names[0]]


def test_no_sizes_or_images_and_refused_listing(region, console):
    console.worker_types.clear()
    with pytest.raises(SystemError, match="could not retrieve default worker sizes"):
        region.get_default_worker_size()
    console.script("GET", API + "workernode/workernodetemplate/", status=503, body={"msg": "busy", "details": "d"})
    with pytest.raises(ConnectionError, match="^Could not load Worker Images: "):
        region.worker_image_list
    assert region._Region__worker_image_list_last_loaded is None
    console.worker_templates.clear()
    with pytest.raises(SystemError, match="could not retrieve default worker images"):
        region.get_default_worker_image()


def test_staleness_and_copies(region, console, monkeypatch):
    console.model_prefixes.append({"key": "pk", "prefix": "pfx"})
    first = region.model_prefix_list
    second = region.model_prefix_list
    assert first is not second and first == second and first[0] is second[0] and second.read_only
    assert not region._Region__model_prefix_list.read_only
    calls = lambda: len(console.calls(API + "modelhost/model-prefixes/", "GET"))  # noqa: E731
    assert calls() == 1
    set_constant(monkeypatch, "SDK_RELOAD_MODEL_PREFIXES_SEC", 10)
    region._Region__model_prefix_list_last_loaded = ago(9)
    region.model_prefix_list
    assert calls() == 1
    region._Region__model_prefix_list_last_loaded = ago(11)
    console.model_prefixes.clear()
    assert list(region.model_prefix_list) == [] and calls() == 2 and first[0].key == "pk"


def test_refused_model_lists_keep_the_previous_list(region, console, sdk_logs):
    console.model_deployments.append({"key": "dk", "name": "Prod"})
    assert [d.key for d in region.model_deployment_list] == ["dk"]
    console.script("GET", API + "modelhost/model-deployments/", status=500, body={"msg": "no", "details": "x"})
    region.reload_model_deployment_list()
    assert [d.key for d in region.model_deployment_list] == ["dk"]
    assert sdk_logs.lines("ERROR")[0].startswith("Could not load model deployment: ")


def test_worker_list_lookup_and_removal(region, console):
    pod(console, "Worker-123", 8)
    pod(console, "Worker-7", 8)
    assert region.get_worker(123).name == "Worker-123"
    assert region.get_worker("WORKER-123") is region.get_worker("123")
    assert len(console.calls(PODS, "GET")) == 1
    assert region.get_worker("Worker-1234") is None and region.get_worker("Worker-123 ") is None
    assert len(console.calls(PODS, "GET")) == 1  # misses within 3 seconds ask nothing
    pod(console, "Worker-9", 8)
    region._Region__worker_list_last_loaded = ago(10)
    assert region.get_worker(9).name == "Worker-9" and len(console.calls(PODS, "GET")) == 2
    before = region.worker_list
    loaded = region._Region__worker_list_last_loaded
    region.remove_worker_from_cache("worker-7")
    assert [w.name for w in region.worker_list] == ["Worker-123", "Worker-9"]
    assert len(before) == 3 and region._Region__worker_list_last_loaded == loaded
    with pytest.raises(TypeError, match="Argument 'worker_name'"):
        region.remove_worker_from_cache(7)


def test_refused_worker_listing_keeps_the_cache(region, console):
    pod(console, "Worker-1", 8)
    assert len(region.worker_list) == 1
    loaded = region._Region__worker_list_last_loaded
    console.script("GET", PODS, status=502, body={"msg": "gateway", "details": "down"})
    with pytest.raises(ConnectionError, match="^Could not load Workers: Could not list Workers"):
        region.reload_worker_list()
    assert len(region._Region__worker_list) == 1 and region._Region__worker_list_last_loaded == loaded


def test_get_or_create_reuses_the_largest_running_worker(region, console, sdk_logs, monkeypatch):
    for name, mem in (("Worker-1", 8), ("Worker-2", 16), ("Worker-3", 16)):
        pod(console, name, mem)
    pod(console, "Worker-4", 64, state="TERMINATING")
    assert region.get_or_create_worker(None, "extra", key=1).name == "Worker-2"
    assert sdk_logs.lines("INFO")[-1] == "Re-using existing Worker-2 (has the largest memory of running)."
    console.workers[:] = console.workers[1:2] + console.workers[:1]
    region.reload_worker_list()
    assert region.get_or_create_worker().name == "Worker-2"
    assert sdk_logs.lines("INFO")[-1] == "Re-using existing Worker-2."
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-local")
    local = region.get_or_create_worker()
    assert local.region is region and local not in region.worker_list
    assert sdk_logs.lines("INFO")[-1] == "Code running on a worker, returning self."


def test_terminate_worker_that_is_not_there(region, console, sdk_logs):
    region.terminate_worker("Worker-123")
    region.terminate_all_workers()
    assert sdk_logs.lines("WARNING") == ["Could not locate worker: Worker-123"]
    assert sdk_logs.lines("INFO")[-1] == "No worker found."


def test_local_worker_only_on_a_worker(region, monkeypatch):
    with pytest.raises(SystemError, match="Your code is not running on a Tarvena AI Worker"):
        region.get_local_worker()
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-local")
    one, two = region.get_local_worker(1, x=2), region.get_local_worker()
    assert isinstance(one, Worker) and one is not two and one.region is region
    assert one._node.region.k8s_config.username == "ann"


@pytest.mark.parametrize("value, error, text", [
    (5, ValueError, "Unknown distributed_conf param: 5 Please use a dictionary or json string"),
    ("[1, 2]", TypeError, "distributed_conf_dict"),
    ("{nope", ValueError, ""),
])
def test_creation_refuses_bad_distributed_settings_before_launch(region, console, value, error, text):
    with pytest.raises(error, match=text):
        region.create_worker({"worker_size": "small", "worker_image": "img", "distributed_conf_dict": value})
    assert console.calls(PODS) == []


def test_a_worker_that_never_gets_ready(region, console, fast, sdk_logs):
    @console.route("GET", PODS)
    def failed(peer, req):
        for entry in peer.workers:
            entry["state"] = "FAILED"
        return 200, peer.workers

    config = {"k8s_pull_new_image": "TRUE", "bypass_ssl_verification": True, "distributed_conf_dict": "{}"}
    with pytest.raises(SystemError) as err:
        region.create_worker(config)
    launched, = console.workers
    assert str(err.value).startswith(launched["display_name"] + " did not get ready. Please try again later.")
    assert launched["instance_id"] in str(err.value) and launched["display_name"] == "Worker-1"
    assert launched["additional_params_dict"]["image_pull_policy"] == "Always"
    assert launched["additional_params_dict"]["bypass_ssl_verification"] is True
    assert "distributed_conf_dict" not in launched["additional_params_dict"] or \
        not launched["additional_params_dict"]["distributed_conf_dict"]
    assert config == {"k8s_pull_new_image": "TRUE", "bypass_ssl_verification": True, "distributed_conf_dict": "{}"}
    assert region._Region__worker_list == []
    assert sdk_logs.lines("INFO")[:2] == ["Using the default worker size 'small'.",
                                          "Using the default worker image 'registry.example/worker:1.4'."]


def test_a_refused_launch(region, console):
    with pytest.raises(SystemError, match="^Could not launch kubernetes Worker 'Worker-1': "):
        region.create_worker({"worker_size": "huge", "worker_image": "img"})
