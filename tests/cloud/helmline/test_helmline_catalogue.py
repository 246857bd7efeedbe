"""Worker sizes and worker images: listings and conversions."""
import base64
import binascii
import datetime as dt

import pytest
import requests

from helm_helpers import IMAGE, SIZE, api_calls
from peers.console import API
from tarvenacore.helmline import K8sResponseConverter
from tarvenacore.skyatlas import CloudInstanceTypeDef, InstanceTemplate, InstanceTemplatePayType

TYPES = API + "workernode/workernodetype/"
TEMPLATES = API + "workernode/workernodetemplate/"
to_type = K8sResponseConverter.convert_worker_node_type_dict_to_instance_type
to_template = K8sResponseConverter.convert_worker_node_template_dict_to_instance_template


def test_sizes_listing(peer, client):
    # a key the listing does not read is passed over (a probe: the console's layout gives no such key)
    peer.script("GET", TYPES, body=peer.worker_types + [{"name": "gpu", "cpu_cores": "8.5", "memory_gb": 32, "gpus": 1,
                                                         "distributed": "TRUE", "extra": "ignored"}])
    sizes, res = client.list_instance_types()
    assert res.success and [type(s) for s in sizes] == [CloudInstanceTypeDef] * 2
    small, gpu = sizes
    assert (small.instance_type, small.cpu_cores, small.memory_gb, small.default, small.distributed) == \
        ("small", 2.0, 4.0, True, False)
    assert (gpu.instance_type, gpu.cpu_cores, gpu.gpu_cores, gpu.default, gpu.distributed) == \
        ("gpu", 8.5, 1.0, False, True)
    call = api_calls(peer)[-1]
    assert (call.method, call.path, call.query, call.body) == ("GET", TYPES, {}, b"")


def test_minimal_size_entry():
    t = to_type({"name": "s", "cpu_cores": 1, "memory_gb": 2})
    assert (t.cloud, t.power, t.gpu_cores, t.discount, t.local_ssd, t.network) == ("k8s", 0.0, 0.0, 0.0, None, None)
    assert (t.instance_family_list, t.available_regions, t.default, t.distributed, t.development_instance) == \
        ([], [], False, False, False)
    assert type(t.cpu_cores) is float and type(t.gpu_cores) is float


@pytest.mark.parametrize("value, flag", [(True, True), ("true", True), ("TrUe", True), ("yes", False), (1, False),
                                         (" true", False), (False, False), (None, False)])
def test_size_flags(value, flag):
    t = to_type({"name": "s", "cpu_cores": 1, "memory_gb": 2, "default": value, "distributed": value})
    assert (t.default, t.distributed) == (flag, flag)


@pytest.mark.parametrize("gpus, got", [(True, 1.0), (2, 2.0), (0.5, 0.5)])
def test_gpus_numbers(gpus, got):
    assert to_type({"name": "s", "cpu_cores": 1, "memory_gb": 2, "gpus": gpus}).gpu_cores == got


@pytest.mark.parametrize("entry, error", [
    ({"name": "s", "cpu_cores": 1, "memory_gb": 2, "gpus": "1"}, TypeError),
    ({"name": "s", "cpu_cores": 1, "memory_gb": 2, "gpus": None}, TypeError),
    ({"name": "s", "cpu_cores": "four", "memory_gb": 2}, ValueError),
    ({"name": "s", "cpu_cores": None, "memory_gb": 2}, TypeError),
    ({"name": 3, "cpu_cores": 1, "memory_gb": 2}, TypeError),
    ({"cpu_cores": 1, "memory_gb": 2}, KeyError),
    ({"name": "s", "cpu_cores": 1}, KeyError),
])
def test_bad_size_entries(entry, error):
    with pytest.raises(error):
        to_type(entry)


def test_one_bad_size_fails_the_listing(peer, client):
    peer.worker_types.append({"name": "s", "cpu_cores": 1, "memory_gb": 2, "gpus": "1"})
    with pytest.raises(TypeError):
        client.list_instance_types()


def test_size_conversion_wants_a_dict():
    with pytest.raises(TypeError, match=r"^Argument 'wn_type_dict' has incorrect type \(expected dict, got list\)$"):
        to_type([])


@pytest.mark.parametrize("body", [[], {}, '""'])
def test_empty_catalogues(peer, client, body):
    """An empty array, an empty object or an empty JSON string."""
    peer.script("GET", TYPES, body=body, content_type="application/json")
    peer.script("GET", TEMPLATES, body=body, content_type="application/json")
    for listing in (client.list_instance_types(), client.list_instance_templates()):
        assert listing[0] == [] and listing[1].success


@pytest.mark.parametrize("body, error", [({"name": "s"}, TypeError), ('"text"', TypeError), ("5", TypeError),
                                         ("<html>ok</html>", requests.exceptions.JSONDecodeError)])
def test_catalogue_body_that_is_not_an_array_of_objects(peer, client, body, error):
    peer.script("GET", TYPES, body=body, content_type="application/json")
    with pytest.raises(error):
        client.list_instance_types()


def test_failed_catalogues_give_empty_lists(peer, client):
    peer.script("GET", TYPES, status=503, body=[dict(SIZE)])
    peer.script("GET", TEMPLATES, status=403, body={"msg": "not allowed", "details": "role"})
    sizes, res = client.list_instance_types()
    assert sizes == [] and res.msg == "Could not get Worker types."
    images, res = client.list_instance_templates()
    assert images == [] and (res.msg, res.details) == \
        ("Could not get current available Worker versions. \nnot allowed", "role")


def test_images_listing(peer, client):
    script = "#!/bin/sh\necho héllo\n"
    peer.worker_templates.append({"url": "registry.example/worker-gpu:2.0", "version": None, "min_app_version": None,
                                  "rec_app_version": "2.0",
                                  "startup_script_b64": base64.b64encode(script.encode()).decode()})
    before = dt.datetime.now()
    images, res = client.list_instance_templates()
    assert res.success and [type(i) for i in images] == [InstanceTemplate] * 2
    first, gpu = images
    assert (first.instance_template_id, first.name, first.version, first.min_app_version, first.rec_app_version,
            first.order, first.is_gpu, first.startup_script) == \
        (IMAGE["url"], "1.4", "1.4", "1.0", "1.2", 5, False, "")
    assert first.region is client.region and first.product_pay_type is InstanceTemplatePayType.DEV
    assert before <= first.created_date <= dt.datetime.now()
    assert (gpu.name, gpu.version, gpu.is_gpu, gpu.order, gpu.startup_script) == \
        ("None", None, True, -1000000, script)
    assert api_calls(peer)[-1].path == TEMPLATES


def image(**kw):
    entry = {"url": "img", "version": "1", "min_app_version": None, "rec_app_version": None}
    entry.update(kw)
    return entry


@pytest.mark.parametrize("kw, attr, value", [
    ({"order": None}, "order", None),
    ({"order": 3}, "order", 3),
    ({"url": "a-GPU"}, "is_gpu", False),
    ({"url": "agpu"}, "is_gpu", False),
    ({"url": "-gpu"}, "is_gpu", True),
    ({"url": 12}, "instance_template_id", "12"),
    ({"startup_script_b64": None}, "startup_script", ""),
    ({"startup_script_b64": ""}, "startup_script", ""),
    ({"startup_script_b64": "ZWNo\nbw=="}, "startup_script", "echo"),
])
def test_image_entries(kw, attr, value):
    assert getattr(to_template(image(**kw), None), attr) == value


@pytest.mark.parametrize("kw, error", [
    ({"version": 1.5}, TypeError), ({"order": 1.0}, TypeError), ({"order": True}, TypeError),
    ({"min_app_version": 2}, TypeError), ({"startup_script_b64": "abc"}, binascii.Error),
    ({"startup_script_b64": base64.b64encode(b"\xff\xfe").decode()}, UnicodeDecodeError),
])
def test_bad_image_entries(kw, error):
    with pytest.raises(error):
        to_template(image(**kw), None)


@pytest.mark.parametrize("missing", ["url", "version", "min_app_version", "rec_app_version"])
def test_image_required_keys(missing):
    entry = image()
    del entry[missing]
    with pytest.raises(KeyError, match=missing):
        to_template(entry, None)


def test_image_conversion_wants_a_dict():
    with pytest.raises(TypeError, match=r"^Argument 'wn_template_dict' has incorrect type \(expected dict, got str\)$"):
        to_template("x", None)


def test_each_listing_converts_anew(peer, client):
    first = client.list_instance_templates()[0][0]
    second = client.list_instance_templates()[0][0]
    assert first is not second and first.created_date <= second.created_date
