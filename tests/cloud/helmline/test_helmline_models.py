"""The console's model registry: prefixes, models, versions, deployments and model tokens."""
import pytest
import requests

from helm_helpers import api_calls, region_for
from peers.console import API
from tarvenacore.api_k8s import ModelDeployment, ModelMeta, ModelMetaVersion, ModelPrefix
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.helmline import K8sConsoleClient, K8sResponseConverter

PREFIXES, MODELS = API + "modelhost/model-prefixes/", API + "modelhost/models/"
VERSIONS, DEPLOYMENTS, MODEL_AUTH = API + "modelhost/model-versions/", API + "modelhost/model-deployments/", \
    API + "modelhost/model-auth/"
FORM = "application/x-www-form-urlencoded"

PREFIX_A = {"key": "k1", "prefix": "team/a"}
DEPLOY = {"key": "dep-a", "name": "prod"}


def version(vid, text, **extra):
    return {"id": vid, "version": text, "model_deployment": DEPLOY, "stage": "staging", **extra}


@pytest.fixture
def registry(peer):
    peer.model_prefixes[:] = [dict(PREFIX_A), {"key": "k2", "prefix": "team/b"}]
    peer.model_deployments[:] = [dict(DEPLOY)]
    peer.models[:] = [{"id": 7, "name": "churn", "model_prefix": PREFIX_A, "model_versions": [version(70, "1")]}]
    return peer


def last(peer):
    return api_calls(peer)[-1]


# --- the wire ------------------------------------------------------------------------

@pytest.mark.parametrize("call, target", [
    (lambda c: c.get_model_prefixes(), PREFIXES),
    (lambda c: c.get_model_prefixes(with_write_access=True, prefix="team/a", prefix_key="k 1"),
     PREFIXES + "?with_write_access=True&prefix_key=k+1&prefix=team%2Fa"),
    (lambda c: c.get_model_prefixes(False, "", ""), PREFIXES),
    (lambda c: c.get_models("a", "b", "c"), MODELS + "?prefix_key=a&prefix=b&model_name=c"),
    (lambda c: c.get_models(model_name="churn"), MODELS + "?model_name=churn"),
    (lambda c: c.get_models(prefix="ü&="), MODELS + "?prefix=%C3%BC%26%3D"),
    (lambda c: c.get_model_by_id(42), MODELS + "42/"),
    (lambda c: c.get_model_deployments(), DEPLOYMENTS),
    (lambda c: c.get_model_prefix(prefix=""), PREFIXES),
    (lambda c: c.get_model_by_prefix_and_name("team/a", "churn"), MODELS + "?prefix=team%2Fa&model_name=churn"),
])
def test_reads_are_gets_with_their_query_only(registry, client, call, target):
    call(client)
    req = last(registry)
    assert (req.method, req.target, req.body) == ("GET", target, b"")
    assert req.bearer and "Content-Type" not in req.headers


@pytest.mark.parametrize("call, method, path, pairs", [
    (lambda c: c.create_model(name="churn", prefix_key="k1"), "POST", MODELS, [("name", "churn"), ("prefix_key", "k1")]),
    (lambda c: c.create_model_meta_version(7, "dep-a"), "POST", VERSIONS,
     [("model_meta_id", "7"), ("deployment_key", "dep-a")]),
    (lambda c: c.create_model_meta_version(7, "dep-a", version="3"), "POST", VERSIONS,
     [("model_meta_id", "7"), ("deployment_key", "dep-a"), ("version", "3")]),
    (lambda c: c.get_model_token(7, False), "GET", MODEL_AUTH, [("model_id", "7"), ("upload", "False")]),
    (lambda c: c.get_model_token(model_id=7, upload=True), "GET", MODEL_AUTH, [("model_id", "7"), ("upload", "True")]),
])
def test_writes_and_token_send_a_form_body_and_no_query(registry, client, call, method, path, pairs):
    call(client)
    req = last(registry)
    assert (req.method, req.target) == (method, path)
    assert req.headers["Content-Type"] == FORM and req.form_pairs == pairs and req.bearer


def test_create_model_body_text(registry, client):
    client.create_model("churn", "k1")
    assert last(registry).body == b"name=churn&prefix_key=k1"
    client.get_model_token(7, False)
    assert last(registry).body == b"model_id=7&upload=False"


def test_publish_is_a_patch_without_body(registry, client):
    registry.script("PATCH", VERSIONS + "12/publish/", body="<html>anything</html>")
    res = client.publish_model_meta_version(12)
    req = last(registry)
    assert (req.method, req.target, req.body) == ("PATCH", VERSIONS + "12/publish/", b"")
    assert res.success and res.msg is None


# --- replies -------------------------------------------------------------------------

def test_listings_convert_in_reply_order(registry, client):
    prefixes, res = client.get_model_prefixes()
    assert res.success and [(type(p), p.key, p.prefix) for p in prefixes] == \
        [(ModelPrefix, "k1", "team/a"), (ModelPrefix, "k2", "team/b")]
    deployments, res = client.get_model_deployments()
    assert res.success and [(type(d), d.key, d.name) for d in deployments] == [(ModelDeployment, "dep-a", "prod")]
    (model,), res = client.get_models()
    assert type(model) is ModelMeta and (model.model_id, model.name, model.model_prefix.key) == (7, "churn", "k1")
    (ver,) = model.model_versions
    assert type(ver) is ModelMetaVersion and (ver.id, ver.version_id, ver.version, ver.stage) == (70, 70, "1", "staging")
    assert type(ver.model_deployment) is ModelDeployment and ver.model_deployment.key == "dep-a"


@pytest.mark.parametrize("call, path", [
    (lambda c: c.get_model_prefixes(), PREFIXES), (lambda c: c.get_models(), MODELS),
    (lambda c: c.get_model_deployments(), DEPLOYMENTS)])
def test_empty_listing(registry, client, call, path):
    registry.script("GET", path, body=[])
    items, res = call(client)
    assert items == [] and res.success


@pytest.mark.parametrize("call, method, path, value, msg", [
    (lambda c: c.get_model_prefixes(), "GET", PREFIXES, [], "Could not get model prefix list."),
    (lambda c: c.get_models(), "GET", MODELS, [], "Could not get model prefix list."),
    (lambda c: c.get_model_by_id(42), "GET", MODELS + "42/", None, "Could not get model. model_id 42"),
    (lambda c: c.get_model_deployments(), "GET", DEPLOYMENTS, [], "Could not get model deployment list."),
    (lambda c: c.create_model("n", "k1"), "POST", MODELS, None, "Could not create model"),
    (lambda c: c.create_model_meta_version(7, "dep-a"), "POST", VERSIONS, None, "Could not create model"),
    (lambda c: c.get_model_token(7, True), "GET", MODEL_AUTH, None, "Could not get model auth token"),
    (lambda c: (c.publish_model_meta_version(12),), "PATCH", VERSIONS + "12/publish/", (),
     "Could not publish model meta version"),
])
@pytest.mark.parametrize("status, code", [(401, OPResultErrorCode.UNAUTHORIZED_OPERATION),
                                          (500, OPResultErrorCode.UNKNOWN)])
def test_failed_replies(registry, client, call, method, path, value, msg, status, code):
    registry.script(method, path, status=status, body={"msg": "registry down", "details": "d"})
    *got, res = call(client)
    assert got == ([] if value == () else [value]) and all(type(g) is type(value) for g in got)
    assert res.error_code == code and (res.msg, res.details) == (msg + "\nregistry down", "d")


def test_model_by_id_not_found(registry, client):
    model, res = client.get_model_by_id(42)
    assert model is None and res.msg.startswith("Could not get model. model_id 42")
    model, res = client.get_model_by_id(7)
    assert res.success and model.name == "churn"


@pytest.mark.parametrize("reply, model_id", [({"id": "42"}, 42), ({"id": 42.9}, 42), ({"id": " 7 "}, 7),
                                             ({"name": "x"}, None)])
def test_create_model_id(registry, client, reply, model_id):
    registry.script("POST", MODELS, status=201, body=reply)
    got, res = client.create_model("churn", "k1")
    assert got == model_id and type(got) is type(model_id) and res.success


@pytest.mark.parametrize("reply, error", [({"id": "x"}, ValueError), ({"id": True}, TypeError), ({"id": None}, TypeError)])
def test_create_model_id_that_is_no_integer_raises(registry, client, reply, error):
    registry.script("POST", MODELS, status=201, body=reply)
    with pytest.raises(error):
        client.create_model("churn", "k1")


def test_model_token_reply(registry, client):
    token, res = client.get_model_token(7, False)
    assert (token, res.success) == ("mt-read-7", True)
    registry.script("GET", MODEL_AUTH, body={"access": "x"})
    with pytest.raises(KeyError):
        client.get_model_token(7, False)


def test_deploying_a_model_through_the_registry(registry, client):
    prefix = client.get_model_prefix(prefix="team/b")
    model_id, res = client.create_model(name="fraud", prefix_key=prefix.key)
    assert res.success and isinstance(model_id, int)
    ver, res = client.create_model_meta_version(model_id=model_id, deployment_key="dep-a")
    assert res.success and type(ver) is ModelMetaVersion and ver.version == "1"
    assert client.get_model_by_prefix_and_name("team/b", "fraud")[0].model_versions == []   # still a draft
    token, res = client.get_model_token(model_id, True)
    assert token == f"mt-upload-{model_id}"
    assert client.publish_model_meta_version(ver.id).success
    model, res = client.get_model_by_prefix_and_name(prefix="team/b", model_name="fraud")
    assert res.success and model.model_id == model_id and [v.id for v in model.model_versions] == [ver.id]


# --- lookups built on the listings ------------------------------------------------------

def test_model_prefix_lookup(registry, client):
    assert client.get_model_prefix(prefix_key="k2").prefix == "team/b"
    assert client.get_model_prefix(prefix="").key == "k1"           # an empty text filters nothing
    assert client.get_model_prefix(prefix="nope") is None
    registry.script("GET", PREFIXES, status=500, body={"msg": "down"})
    assert client.get_model_prefix(prefix="team/a") is None
    registry.script("GET", PREFIXES, body=[{"key": "x", "prefix": "p"}, {"key": "y", "prefix": "p"}])
    assert client.get_model_prefix(prefix="p").key == "x"


def test_model_prefix_needs_a_filter(registry, client):
    with pytest.raises(AssertionError) as info:
        client.get_model_prefix()
    assert str(info.value) == "You must either provide prefix or prefix_key. prefix: None , prefix_key :None"
    assert api_calls(registry) == []


def test_model_by_prefix_and_name(registry, client):
    model, res = client.get_model_by_prefix_and_name("team/a", "nope")
    assert model is None and res.success
    registry.script("GET", MODELS, body=[{"id": 1, "name": "m", "model_prefix": PREFIX_A},
                                         {"id": 2, "name": "m", "model_prefix": PREFIX_A}])
    assert client.get_model_by_prefix_and_name("team/a", "m")[0].model_id == 1
    registry.script("GET", MODELS, status=500, body={"msg": "down", "details": ""})
    model, res = client.get_model_by_prefix_and_name("team/a", "m")
    assert model is None and res.msg.startswith("Could not get model prefix list.")


@pytest.mark.parametrize("prefix, name, text", [("", "m", "prefix must not be None"),
                                                ("team/a", "", "model_name must not be None")])
def test_model_by_prefix_and_name_needs_both(registry, client, prefix, name, text):
    with pytest.raises(AssertionError, match=f"^{text}$"):
        client.get_model_by_prefix_and_name(prefix, name)
    assert api_calls(registry) == []


@pytest.mark.parametrize("call, name, expected, got", [
    (lambda c: c.get_model_by_id("7"), "model_id", "int", "str"),
    (lambda c: c.get_model_token(7.0, True), "model_id", "int", "float"),
    (lambda c: c.publish_model_meta_version(None), "model_meta_version_id", "int", "NoneType"),
    (lambda c: c.get_models(prefix=1), "prefix", "str", "int"),
    (lambda c: c.get_model_prefix(prefix_key=b"k"), "prefix_key", "str", "bytes"),
    (lambda c: c.create_model("n", None), "prefix_key", "str", "NoneType"),
    (lambda c: c.create_model_meta_version(7, "d", version=3), "version", "str", "int"),
    (lambda c: c.get_model_by_prefix_and_name(None, "m"), "prefix", "str", "NoneType"),
])
def test_argument_types(registry, client, call, name, expected, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected {expected}, got {got}\)$"):
        call(client)
    assert api_calls(registry) == []


def test_without_a_token_the_request_goes_out_bare(registry, make_client, capture_logs):
    logs = capture_logs("tarvena.core")
    client = make_client(refresh_token="rt-unknown")
    prefixes, res = client.get_model_prefixes()
    assert prefixes == [] and res.error_code == OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert "Authorization" not in last(registry).headers
    assert "Unauthorized error occurred" in logs.lines("ERROR")


def test_transport_failure_raises(registry):
    region = region_for(registry)
    registry.stop()
    with pytest.raises(requests.exceptions.ConnectionError):
        K8sConsoleClient(region).get_models()


# --- conversions ------------------------------------------------------------------------

conv = K8sResponseConverter()


def test_draft_versions_are_left_out():
    versions = [version(1, "a", draft=True), version(2, "b", draft="TRUE"), version(3, "c", draft=False),
                version(4, "d", draft=None), version(5, "e"), {"draft": "true"}]
    model = conv.convert_model_dict_to_model_meta({"id": "17", "name": 3, "model_prefix": PREFIX_A,
                                                   "model_versions": versions})
    assert (model.model_id, model.name) == (17, "3") and [v.version for v in model.model_versions] == ["c", "d", "e"]


@pytest.mark.parametrize("versions", [None, {}, "", []])
def test_no_versions(versions):
    d = {"id": 1, "name": "m", "model_prefix": PREFIX_A}
    if versions is not None:
        d["model_versions"] = versions
    assert conv.convert_model_dict_to_model_meta(d).model_versions == []


@pytest.mark.parametrize("d, error", [
    ({"id": "x", "name": "m", "model_prefix": PREFIX_A}, ValueError),
    ({"name": "m", "model_prefix": PREFIX_A}, KeyError),
    ({"id": 1, "name": "m", "model_prefix": None}, TypeError),
    ({"id": 1, "name": "m", "model_prefix": PREFIX_A, "model_versions": [version(2, "b", model_deployment=None)]},
     TypeError),
    ({"id": 1, "name": "m", "model_prefix": PREFIX_A, "model_versions": [{"id": 2, "version": "b"}]}, KeyError),
    ({"id": 1, "name": "m", "model_prefix": PREFIX_A, "model_versions": ["v1"]}, TypeError),
])
def test_bad_model_objects(d, error):
    with pytest.raises(error):
        conv.convert_model_dict_to_model_meta(d)


def test_bad_version_fails_the_whole_listing(registry, client):
    model = dict(registry.models[0], model_versions=[version(70, "1"), version(71, "2", model_deployment=None)])
    registry.script("GET", MODELS, body=[model])   # outside the console's layout: sent as it stands
    with pytest.raises(TypeError):
        client.get_models()


def test_deployment_and_prefix_conversions():
    d = K8sResponseConverter.convert_model_deployment_dict_to_model_deployment({"key": 5, "name": "prod", "x": 1})
    assert (d.key, d.name) == ("5", "prod")
    p = K8sResponseConverter.convert_model_prefix_dict_to_model_prefix({"key": None, "prefix": True})
    assert (p.key, p.prefix) == ("None", "True")
    with pytest.raises(KeyError):
        K8sResponseConverter.convert_model_deployment_dict_to_model_deployment({"key": "k"})
    with pytest.raises(TypeError, match=r"^Argument 'model_depl_dict' has incorrect type"):
        K8sResponseConverter.convert_model_deployment_dict_to_model_deployment([])


def test_argument_checks_are_assertions_skipped_under_optimisation(run_py):
    res = run_py("""
        from helm_helpers import EMAIL, region_for
        from peers.console import ConsolePeer
        from tarvenacore.helmline import K8sConsoleClient
        peer = ConsolePeer().start()
        peer.add_user(EMAIL, "pw")
        peer.model_prefixes.append({"key": "k1", "prefix": "p"})
        client = K8sConsoleClient(region_for(peer))
        print(client.get_model_prefix().key)
        print(client.get_model_by_prefix_and_name("", "")[1].success)
        print(client.get_experiment_service()[1].msg)
        print(*[r.target for r in peer.requests if "/auth/" not in r.path], sep=",")
        peer.stop()
        """, flags=["-O"], env={"PYTHONPATH": "tests:tests/cloud/helmline:."})
    assert res.check().stdout.splitlines()[-4:] == [
        "k1", "True", "Service with key: None name: None not found",
        "/console/api/modelhost/model-prefixes/,/console/api/modelhost/models/,"
        "/console/api/externalservice/externalservices/"]
