"""Worker pods: listing, launch, termination, the worker counter and the pod conversion."""
import base64
import json

import pytest
import requests

from tarvenacore.api_k8s import K8sConfig

from helm_helpers import EMAIL, IMAGE, SIZE, api_calls, region_for
from peers.console import API
from tarvenacore.helmline import K8sConsoleClient, K8sResponseConverter
from tarvenacore.skyatlas import (AdditionalParams, CloudInstanceConfig, CloudInstanceTypeDef, InstanceTemplate,
                                  K8sCloudNode, NodeState)

PODS = API + "workernode/workernode/"
COUNTER = API + "workernode/worker-counter/"


def pod(**kw):
    entry = {"instance_id": "wn-1", "name": "pod-a", "wn_type": dict(SIZE), "state": "RUNNING",
             "container_image": "registry.example/worker:1.4"}
    entry.update(kw)
    return {k: v for k, v in entry.items() if v is not ...}


def size_def():
    return K8sResponseConverter.convert_worker_node_type_dict_to_instance_type(dict(SIZE))


def config(client, name=None, image="registry.example/worker:1.4"):
    tmpl = InstanceTemplate(instance_template_id=image, region=client.region) if image else None
    return CloudInstanceConfig(instance_template=tmpl, name=name)


# --- listing ---------------------------------------------------------------------

def test_listing_converts_each_pod_in_order(peer, client):
    peer.workers += [pod(), pod(instance_id=123, name="pod-b", display_name="Worker-7", state="TERMINATING",
                                additional_params_dict=None),
                     pod(instance_id="wn-3", additional_params_dict={"spark": {"cores": 2}})]
    nodes, res = client.get_cloud_nodes()
    assert res.success and res.msg is None
    assert [type(n) for n in nodes] == [K8sCloudNode] * 3
    assert [(n.instance_id, n.uuid, n.name, n.state) for n in nodes] == [
        ("wn-1", "wn-1", "pod-a", NodeState.RUNNING), ("123", "123", "Worker-7", NodeState.SHUTTING_DOWN),
        ("wn-3", "wn-3", "pod-a", NodeState.RUNNING)]
    first = nodes[0]
    assert (first.region, first.dns_address, first.port, first.passdesk) == \
        (client.region, client.region.k8s_config.host_dns, 80, client.k8s_token_manager)
    assert first.additional_params is None
    assert type(nodes[1].additional_params) is AdditionalParams
    assert nodes[2].additional_params.to_dict()["spark"] == {"cores": 2}
    tmpl = first.instance_config.instance_template
    assert (tmpl.instance_template_id, tmpl.region, first.instance_config.name) == \
        ("registry.example/worker:1.4", client.region, None)
    assert first.instance_type_def.instance_type == "small"


def test_listing_port_follows_the_consoles_scheme(peer, client, monkeypatch):
    region = region_for(peer, host_url="https://console.example:8443")
    node = K8sResponseConverter().convert_pod_dict_to_hostforge(pod(), 443, region, None)
    assert (node.port, node.dns_address) == (443, "console.example:8443")
    peer.workers.append(pod())
    assert client.get_cloud_nodes()[0][0].port == 80
    monkeypatch.setattr(K8sConfig, "ssl", property(lambda self: True))
    assert client.get_cloud_nodes()[0][0].port == 443


def test_empty_and_failed_listings(peer, client):
    assert client.get_cloud_nodes()[0] == []
    peer.script("GET", PODS, status=500, body={"msg": "db down", "details": "x"})
    nodes, res = client.get_cloud_nodes()
    assert nodes == [] and (res.status, res.msg) == ("error", "Could not list Workers\ndb down")


@pytest.mark.parametrize("entry, error, text", [
    (pod(name=...), KeyError, "'name'"),
    (pod(name=..., display_name="W"), KeyError, "'name'"),
    (pod(wn_type=...), KeyError, "'wn_type'"),
    (pod(state=...), KeyError, "'state'"),
    (pod(container_image=...), AssertionError, ""),
    (pod(instance_id=...), AssertionError, ""),
    (pod(state="Running"), ValueError, "K8s state Running is not a valid Worker state"),
    (pod(name=5), TypeError, "Argument 'name' has incorrect type (expected str, got int)"),
    (pod(additional_params_dict=[1]), TypeError, None),
    (pod(wn_type={"name": "s", "cpu_cores": 1, "memory_gb": 1, "gpus": "1"}), TypeError, None),
    ("not a pod", TypeError, "Argument 'pod' has incorrect type (expected dict, got str)"),
])
def test_one_bad_entry_fails_the_whole_listing(peer, client, entry, error, text):
    peer.script("GET", PODS, body=[pod(), entry])   # outside the console's layout: sent as it stands
    with pytest.raises(error) as err:
        client.get_cloud_nodes()
    if text is not None:
        assert str(err.value) == text


def test_listing_body_that_is_not_json_raises(peer, client):
    peer.script("GET", PODS, body="<html>ok</html>")
    with pytest.raises(requests.exceptions.JSONDecodeError):
        client.get_cloud_nodes()


def test_conversion_with_a_launch_configuration_keeps_it(peer, client):
    conf = config(client, name="Mine")
    params = AdditionalParams({"a": 1})
    node = client.response_converter.convert_pod_dict_to_hostforge(
        pod=pod(container_image=...), port=443, region=client.region, passdesk=client.k8s_token_manager,
        instance_config=conf, additional_params=params)
    assert node.instance_config is conf and node.additional_params is params and node.port == 443


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"pod": [], "port": 80}, "pod", "dict", "list"), ({"pod": {}, "port": "80"}, "port", "int", "str"),
    ({"pod": {}, "port": 80.0}, "port", "int", "float"),
])
def test_conversion_argument_types(client, kw, name, expected, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        client.response_converter.convert_pod_dict_to_hostforge(region=client.region, passdesk=None, **kw)


@pytest.mark.parametrize("text, state", [("UNKNOWN", NodeState.UNKNOWN), ("PENDING", NodeState.PENDING),
                                         ("RUNNING", NodeState.RUNNING), ("TERMINATING", NodeState.SHUTTING_DOWN),
                                         ("CAPACITY_NOT_AVAILABLE", NodeState.CAPACITY_NOT_AVAILABLE),
                                         ("FAILED", NodeState.FAILED)])
def test_pod_states(text, state):
    assert K8sResponseConverter.convert_pod_state_to_node_state(text) is state


def test_pod_state_must_be_text():
    with pytest.raises(TypeError, match=r"^Argument 'pod_state' has incorrect type \(expected str, got NoneType\)$"):
        K8sResponseConverter.convert_pod_state_to_node_state(None)


# --- launch ------------------------------------------------------------------------

def test_launch_names_the_worker_and_sends_the_form(peer, client):
    peer.next_counter = 17
    conf = config(client)
    node, res = client.launch_node(instance_type_def=size_def(), instance_config=conf)
    assert res.success and conf.name == "Worker-17"
    launch = api_calls(peer, "workernode/workernode/")[-1]
    assert launch.method == "POST" and launch.path == PODS
    assert launch.form_pairs == [("container_image", "registry.example/worker:1.4"), ("display_name", "Worker-17"),
                                 ("worker_node_type", "small")]
    assert launch.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert type(node) is K8sCloudNode and node.name == "Worker-17" and node.instance_config is conf
    assert node.instance_id == peer.workers[0]["instance_id"] and node.state is NodeState.PENDING
    assert node.additional_params is None and node.passdesk is client.k8s_token_manager


@pytest.mark.parametrize("name", ["Given", ""])
def test_a_named_configuration_draws_no_number(peer, client, name):
    conf = config(client, name=name)
    client.launch_node(size_def(), conf)
    assert conf.name == name and api_calls(peer, "worker-counter/") == []
    assert api_calls(peer, "workernode/workernode/")[-1].form["display_name"] == name


@pytest.mark.parametrize("minutes, sent", [(None, None), (0, None), (30, "30")])
def test_auto_shut_down_field(peer, client, minutes, sent):
    client.launch_node(size_def(), config(client, name="W"), auto_shut_down_minutes=minutes)
    assert api_calls(peer, "workernode/workernode/")[-1].form.get("auto_shut_down_minutes") == sent


def test_launch_parameters_travel_as_base64_json(peer, client):
    params = AdditionalParams({"note": "café", "n": 1})
    node, res = client.launch_node(size_def(), config(client, name="W"), 0, params)
    field = api_calls(peer, "workernode/workernode/")[-1].form["additional_params"]
    raw = base64.b64decode(field, validate=True)
    assert json.loads(raw) == params.to_dict() and b"\\u00e9" in raw
    assert node.additional_params is params


def test_launch_without_image_template_sends_nothing(peer, client):
    conf = config(client, image=None)
    with pytest.raises(AssertionError) as err:
        client.launch_node(size_def(), conf)
    assert str(err.value) == "" and conf.name == "Worker-1"
    assert api_calls(peer, "workernode/workernode/") == []


def test_launch_refused_by_the_console(peer, client):
    unknown = CloudInstanceTypeDef(cloud="k8s", instance_type="huge", power=0.0, cpu_cores=64.0, memory_gb=512.0,
                                   gpu_cores=0.0, local_ssd=None, network=None, instance_family_list=[],
                                   available_regions=[], discount=0.0)
    conf = config(client)
    node, res = client.launch_node(unknown, conf)
    assert node is None and res.user_error and res.msg.startswith("Could not start a new Worker.\nCapacityError")
    assert conf.name == "Worker-1"   # the name stays, whatever the outcome


def test_launch_reply_that_cannot_be_read_is_logged_then_raised(peer, client, capture_logs):
    logs = capture_logs("tarvena.core")
    peer.script("POST", PODS, status=201, body={"instance_id": "wn-9", "name": "pod-9", "state": "RUNNING"})
    with pytest.raises(KeyError):
        client.launch_node(size_def(), config(client, name="W"))
    assert logs.lines("ERROR") == ["The console started a Worker whose reply could not be read: "
                                   "instance_id wn-9, name pod-9"]


def test_launch_debug_line_masks_parameters_and_proxy_credentials(peer, client, capture_logs, monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl
    proxies = {"http": "http://proxyuser:proxy-Secret-9@127.0.0.1:1", "https": "http://proxyuser:proxy-Secret-9@127.0.0.1:1"}
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (proxies, True))
    logs = capture_logs("tarvena.core")
    with pytest.raises(requests.exceptions.ProxyError):
        client.launch_node(size_def(), config(client, name="W"), 5, AdditionalParams({"aws_secret_access_key": "S3KR1T"}))
    line = next(l for l in logs.lines("DEBUG") if l.startswith("Launching worker with api: "))
    assert line.startswith(f"Launching worker with api: {peer.host_url}{PODS} \nrequest: ")
    assert "('display_name', 'W')" in line and "('auto_shut_down_minutes', '5')" in line
    assert " \nproxies: " in line and "127.0.0.1:1" in line and line.endswith(" verify: True")
    for secret in ("S3KR1T", "proxy-Secret-9", "proxyuser", base64.b64encode(b'"S3KR1T"')[:6].decode()):
        assert secret not in logs.text


# --- terminate -----------------------------------------------------------------------

@pytest.mark.parametrize("reason, sent", [(None, "api_requested"), ("", "api_requested"),
                                          ("user stopped  it", "userstoppedit"), ("sdk_requested", "sdk_requested"),
                                          ("a&b=c", "a&b=c")])
def test_terminate_sends_the_stop_reason(peer, client, reason, sent):
    peer.workers.append(pod())
    assert client.terminate_node("wn-1", reason).success
    call = api_calls(peer, "wn-1/")[-1]
    assert (call.method, call.path, call.query) == ("DELETE", PODS + "wn-1/", {"stop_reason": [sent]})
    assert peer.stop_reasons["wn-1"] == sent and call.body == b""


def test_terminate_puts_the_id_in_one_path_segment(peer, client):
    peer.script("DELETE", PODS + "a%20b%3Ac/", status=204, body=b"")
    assert client.terminate_node("a b:c").success


def test_terminate_failure_and_argument_types(peer, client):
    res = client.terminate_node("wn-missing")
    assert (res.status, res.msg, res.details) == ("error", "Could not terminate Worker.\nWorker not found", "wn-missing")
    with pytest.raises(TypeError, match=r"^Argument 'instance_id' has incorrect type \(expected str, got NoneType\)$"):
        client.terminate_node(None)
    with pytest.raises(TypeError, match=r"^Argument 'stop_reason' has incorrect type \(expected str, got int\)$"):
        client.terminate_node("wn-1", 3)
    assert api_calls(peer, "wn-missing/") and len(api_calls(peer)) == 1


# --- worker counter --------------------------------------------------------------------

@pytest.mark.parametrize("body, number", [({"new_counter": 17}, 17), ({"new_counter": "42"}, 42),
                                          ({"new_counter": 7.9}, 7)])
def test_counter_from_the_console(peer, client, body, number):
    peer.script("GET", COUNTER, body=body)
    assert client.get_new_worker_counter() == number


@pytest.mark.parametrize("script, warning, trace", [
    ({"body": {"other": 1}}, "new_counter not found ins response while getting new worker counter", False),
    ({"status": 500, "body": "boom"}, "Issue getting new worker counter: boom", False),
    ({"body": "<html>"}, "Issue getting new worker counter", True),
    ({"body": {"new_counter": "x"}}, "Issue getting new worker counter", True),
])
def test_counter_falls_back_to_a_random_number(peer, client, capture_logs, script, warning, trace):
    peer.script("GET", COUNTER, **script)
    logs = capture_logs("tarvena.core")
    number = client.get_new_worker_counter()
    assert type(number) is int and 10000 <= number <= 100000
    assert [e for e in logs.entries if e[0] == "WARNING"] == [("WARNING", warning, trace)]


def test_counter_without_console_and_both_bounds(monkeypatch, capture_logs):
    import random
    from tarvenacore.helmline import K8sConsoleClientFactory
    client = K8sConsoleClientFactory.create("http://127.0.0.1:9", None)
    logs = capture_logs("tarvena.core")
    draws = []
    monkeypatch.setattr(random, "randint", lambda a, b: draws.append((a, b)) or b)
    assert client.get_new_worker_counter() == 100000 and draws == [(10000, 100000)]
    assert ("WARNING", "Issue getting new worker counter", True) in logs.entries
