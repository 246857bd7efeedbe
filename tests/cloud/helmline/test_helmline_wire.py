"""The wire form of every console route the client calls, as the console peer records it, and the
layout of the console's replies that the peer keeps to."""
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from helm_helpers import EMAIL, PASSWORD, api_calls, region_for
from peers.console import API, ConsolePeer
from peers.messages import CONSOLE_FIELDS, CONSOLE_NESTED, CONSOLE_ROUTES, LIST, ONE, TEXT, check_console_reply
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.api_base import S3ConnConf
from tarvenacore.skyatlas import AdditionalParams, CloudInstanceConfig

FORM = "application/x-www-form-urlencoded"


def test_every_route_on_the_wire(peer, client):
    sizes, _ = client.list_instance_types()
    images, _ = client.list_instance_templates()
    client.get_new_worker_counter()
    node, _ = client.launch_node(sizes[0], CloudInstanceConfig(instance_template=images[0]), 15, AdditionalParams({}))
    client.get_cloud_nodes()
    client.terminate_node(node.instance_id, "user stopped it")
    client.get_cluster_definition()
    client.change_password(EMAIL, PASSWORD, "x-1")
    client.reset_password(EMAIL)
    uuid, _ = client.create_connection("sales", S3ConnConf(s3_bucket="b"), "team", True)
    client.get_connections()
    client.get_connection_by_uuid(uuid)
    client.update_connection(uuid, "sales", S3ConnConf(s3_bucket="c"), None, False)
    client.delete_connection(uuid)

    wire = [(r.method, r.path[len(API):], r.query, [k for k, _ in r.form_pairs],
             r.headers.get("Content-Type"), r.bearer is not None) for r in api_calls(peer)]
    pod = f"workernode/workernode/{node.instance_id}/"
    conn = f"conn/connection/{uuid}/"
    launch_fields = ["container_image", "display_name", "worker_node_type", "auto_shut_down_minutes",
                     "additional_params"]
    assert wire == [
        ("GET", "workernode/workernodetype/", {}, [], None, True),
        ("GET", "workernode/workernodetemplate/", {}, [], None, True),
        ("GET", "workernode/worker-counter/", {}, [], None, True),
        ("GET", "workernode/worker-counter/", {}, [], None, True),    # the launch names its worker
        ("POST", "workernode/workernode/", {}, launch_fields, FORM, True),
        ("GET", "workernode/workernode/", {}, [], None, True),
        ("DELETE", pod, {"stop_reason": ["userstoppedit"]}, [], None, True),
        ("GET", "central/clusterdefinition/", {}, [], None, True),
        ("POST", "auth/change/", {}, ["email", "old_password", "new_password"], FORM, True),
        ("POST", "auth/reset/", {}, ["email"], FORM, True),
        ("POST", "conn/connection/", {}, ["name", "connection_type", "connection_configuration", "can_write",
                                          "tree_path"], FORM, True),
        ("GET", "conn/connection/", {}, [], None, True),
        ("GET", conn, {}, [], None, True),
        ("PUT", conn, {}, ["name", "connection_configuration", "can_write"], FORM, True),
        ("DELETE", conn, {}, [], None, True),
    ]
    # one token refresh served the whole run: the token manager caches the bearer token
    assert len(peer.calls(API + "auth/refresh/")) == 1


def test_registry_service_git_and_assistant_routes_on_the_wire(peer, client, tmp_path, monkeypatch):
    import requests
    seen = []
    real = requests.Session.request

    def spy(self, method, url, **kw):
        seen.append((method, kw.get("timeout"), kw.get("proxies"), kw.get("verify")))
        return real(self, method, url, **kw)
    monkeypatch.setattr(requests.Session, "request", spy)
    peer.model_prefixes.append({"key": "k1", "prefix": "team"})
    peer.model_deployments.append({"key": "dep", "name": "prod"})
    peer.external_services.append({"service_type": "AIRFLOW", "key": "wf", "name": "wf", "git_key": "g"})
    (tmp_path / "dag.py").write_bytes(b"x = 1\n")

    client.get_model_prefixes(True, "team", "k1")
    model_id, _ = client.create_model("churn", "k1")
    client.get_models("k1", "team", "churn")
    client.get_model_by_id(model_id)
    version, _ = client.create_model_meta_version(model_id, "dep", "2")
    client.get_model_token(model_id, False)
    client.publish_model_meta_version(version.id)
    client.get_model_deployments()
    client.get_workflow_service_by_key("wf")
    client.get_external_service_token("wf")
    client.push_files_to_git("g", "dags", [str(tmp_path / "dag.py")])
    client.gpt_get_code("q", sample_data="")

    wire = [(r.method, r.target, [k for k, _ in r.form_pairs] or [p.name for p in r.parts],
             r.headers.get("Content-Type", "").split(";")[0] or None, r.bearer is not None)
            for r in api_calls(peer)]
    mh = API + "modelhost/"
    assert wire == [
        ("GET", mh + "model-prefixes/?with_write_access=True&prefix_key=k1&prefix=team", [], None, True),
        ("POST", mh + "models/", ["name", "prefix_key"], FORM, True),
        ("GET", mh + "models/?prefix_key=k1&prefix=team&model_name=churn", [], None, True),
        ("GET", mh + f"models/{model_id}/", [], None, True),
        ("POST", mh + "model-versions/", ["model_meta_id", "deployment_key", "version"], FORM, True),
        ("GET", mh + "model-auth/", ["model_id", "upload"], FORM, True),
        ("PATCH", mh + f"model-versions/{version.id}/publish/", [], None, True),
        ("GET", mh + "model-deployments/", [], None, True),
        ("GET", API + "externalservice/externalservices/", [], None, True),
        ("GET", API + "externalservice/externalservices/auth/", ["ext_svc_key"], FORM, True),
        ("POST", API + "git/push/", ["git_key", "push_folder", "dag.py"], "multipart/form-data", True),
        ("POST", "/services/api/ml/gpt/", ["user_query", "code_language", "sample_data"], FORM, True),
    ]
    # time-outs: 5 s for the console calls, 10 s for the git push, 60 s for the code assistant;
    # proxies and verification come from the settings
    from tarvenacore.basesettings import basesettings_glbl
    proxies, verify = basesettings_glbl.get_requests_proxy_settings()
    calls = seen[-12:]      # before them: the token refresh of the token manager
    assert [t for _, t, _, _ in calls] == [5] * 10 + [10, 60]
    assert all((p, v) == (proxies, verify) for _, _, p, v in calls)


# --- the console's reply layout ---------------------------------------------------------

def test_every_console_route_has_a_message_table_row():
    assert set(ConsolePeer.ROUTES) == set(CONSOLE_ROUTES)
    kinds = {kind for kind, _ in CONSOLE_ROUTES.values() if kind is not None} | {"Error"}
    kinds |= {owner for owner, _ in CONSOLE_NESTED} | {inner for inner, _ in CONSOLE_NESTED.values()}
    assert kinds == set(CONSOLE_FIELDS)
    assert all(field in CONSOLE_FIELDS[owner] for owner, field in CONSOLE_NESTED)


def _full(kind: str) -> dict:
    """An object of `kind` holding every key its table gives (nested objects likewise)."""
    obj = {key: "x" for key in CONSOLE_FIELDS[kind]}
    for (owner, key), (inner, shape) in CONSOLE_NESTED.items():
        if owner == kind:
            obj[key] = [_full(inner)] if shape == LIST else _full(inner)
    return obj


@pytest.mark.parametrize("method, route", [r for r, (kind, _) in CONSOLE_ROUTES.items() if kind is not None])
def test_a_reply_in_the_console_layout_passes(method, route):
    kind, shape = CONSOLE_ROUTES[(method, route)]
    check_console_reply(method, route, 200, [_full(kind)] if shape == LIST else _full(kind))
    check_console_reply(method, route, 400, _full("Error"))


PODS, CONN, MODELS = API + "workernode/workernode/", API + "conn/connection/", API + "modelhost/models/"
PREFIX = {"key": "k1", "prefix": "team"}


@pytest.mark.parametrize("method, route, status, body", [
    ("DELETE", CONN + "<id>/", 204, b""),                               # no body where the client reads none
    ("PUT", CONN + "<id>/", 200, {}),
    ("GET", CONN, 200, []),
    ("GET", MODELS + "<id>/", 200, {"id": 7, "name": "churn", "model_prefix": PREFIX}),  # no version list
    ("GET", CONN, 400, ["name: this field is required", {"msg": "m"}]),  # a list of messages
    ("GET", CONN, 502, "<html><body>Bad Gateway</body></html>"),        # a gateway's page
])
def test_a_reply_in_the_console_layout_with_optional_parts_left_out_passes(method, route, status, body):
    check_console_reply(method, route, status, body)


@pytest.mark.parametrize("method, route, status, body", [
    ("GET", PODS, 200, [{"instance_id": "wn-1", "state": "TERMINATING", "stop_reason": "done"}]),
    ("GET", PODS, 200, [{"instance_id": "wn-1", "wn_type": {"name": "s", "id": 3}}]),
    ("GET", PODS, 200, {"instance_id": "wn-1"}),                        # a list route answering one object
    ("POST", CONN, 201, {"uuid": "u1", "name": "sales", "conn_conf": {}}),  # the create reply holds the uuid
    ("PUT", CONN + "<id>/", 200, {"uuid": "u1", "name": "sales"}),      # a reply the client does not read
    ("POST", MODELS, 201, {"id": 7, "name": "churn", "model_versions": []}),
    ("GET", MODELS, 200, [{"id": 7, "model_versions": [{"id": 8, "model_deployment": {"key": "d", "name": "n",
                                                                                      "url": "u"}}]}]),
    ("POST", API + "git/push/", 200, {"msg": "1 files pushed"}),
    ("GET", API + "externalservice/externalservices/", 200, [{"service_type": "MLFLOW", "key": "k", "type": "x"}]),
    ("POST", API + "auth/", 401, {"detail": "No active account found with the given credentials"}),
    ("GET", API + "central/clusterdefinition/", 500, [{"msg": "m", "code": 3}]),
    ("POST", "/services/api/ml/gpt/", 200, {"code": "print(1)"}),      # a text route answering JSON
    ("GET", API + "workernode/unknown/", 200, {}),                      # a route without a row
    # shapes: extra keys one list further down, a list where one object is, one where a list is, null, text
    ("GET", PODS, 200, [[{"instance_id": "wn-1", "stop_reason": "done"}]]),
    ("GET", MODELS, 200, [{"id": 7, "model_versions": [[{"id": 8, "bogus": 1}]]}]),
    ("GET", API + "workernode/workernodetype/", 200, [1, "s", None]),
    ("GET", API + "central/clusterdefinition/", 200, [{"NAME": "blue"}]),
    ("GET", MODELS + "<id>/", 200, {"id": 7, "model_prefix": [PREFIX]}),
    ("GET", MODELS + "<id>/", 200, {"id": 7, "model_prefix": PREFIX, "model_versions": {"id": 8}}),
    ("GET", MODELS + "<id>/", 200, {"id": 7, "name": "churn", "model_prefix": None}),
    ("POST", API + "modelhost/model-versions/", 201, {"id": 8, "version": "1", "model_deployment": None}),
    ("GET", PODS, 200, [{"instance_id": "wn-1", "wn_type": None}]),
    ("POST", API + "auth/", 200, None),
    ("POST", API + "auth/", 200, '{"access": "a", "refresh_expires": 1}'),
    ("GET", CONN, 200, b'[{"uuid": "u1", "password": "p"}]'),
    ("GET", CONN, 200, ""),                                             # no body where the client reads a list
    ("PUT", CONN + "<id>/", 200, [["x"]]),
    ("GET", CONN, 400, [["x", {"code": 1}]]),
])
def test_a_reply_outside_the_console_layout_is_refused(method, route, status, body):
    with pytest.raises(AssertionError):
        check_console_reply(method, route, status, body)


JSON_ROUTES = [r for r, (kind, shape) in CONSOLE_ROUTES.items() if shape != TEXT]
LEAF = st.one_of(st.none(), st.booleans(), st.integers(), st.text(max_size=5))


@st.composite
def console_value(draw, kind, shape, depth=0):
    """A reply value of `kind` in `shape` holding any keys of its table (nested objects and lists likewise), and
    the places inside it as (holder, key or index, kind, shape): where a mutation can put the layout wrong."""
    if shape == LIST:
        items = [draw(console_value(kind, ONE, depth + 1)) for _ in range(draw(st.integers(0, 2 if depth < 3 else 0)))]
        value = [v for v, _ in items]
        return value, [(value, i, kind, ONE) for i in range(len(value))] + [p for _, ps in items for p in ps]
    keys = draw(st.lists(st.sampled_from(CONSOLE_FIELDS[kind]), unique=True)) if CONSOLE_FIELDS[kind] else []
    value, places = {}, []
    for key in keys:
        inner = CONSOLE_NESTED.get((kind, key))
        if inner is None:
            value[key] = draw(LEAF)
        else:
            value[key], inner_places = draw(console_value(*inner, depth + 1))
            places += [(value, key, *inner)] + inner_places
    return value, places


@st.composite
def console_reply(draw):
    method, route = draw(st.sampled_from(JSON_ROUTES))
    kind, shape = CONSOLE_ROUTES[(method, route)]
    value, places = draw(console_value(kind, shape))
    return method, route, kind, shape, value, places


PROPERTY = settings(max_examples=150, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(console_reply())
def test_any_reply_built_from_the_console_tables_passes(reply):
    method, route, _, _, value, _ = reply
    check_console_reply(method, route, 200, value)


@PROPERTY
@given(console_reply(), st.data())
def test_a_reply_put_out_of_the_console_layout_at_any_depth_is_refused(reply, data):
    method, route, kind, shape, value, places = reply
    holder, key, inner, inner_shape = data.draw(st.sampled_from([(None, None, kind, shape)] + places))
    wrong = data.draw(st.sampled_from(["key", "null", "text", "shape"]))
    if wrong == "key":  # an extra key (a key of the table in another case counts as one) in an object there
        target = data.draw(console_value(inner, ONE))[0] if inner_shape == LIST else (
            value if holder is None else holder[key])
        if inner_shape == LIST:
            (value if holder is None else holder[key]).append(target)
        extra = data.draw(st.sampled_from([k.upper() for k in CONSOLE_FIELDS[inner] if k.upper() != k] + ["zz"]))
        target[extra] = 1
        assert extra not in CONSOLE_FIELDS[inner]
    else:
        bad = {"null": None, "text": "{}",
               "shape": [{}] if inner_shape == ONE else {}}[wrong]
        if holder is None:
            value = bad
        else:
            holder[key] = bad
    with pytest.raises(AssertionError):
        check_console_reply(method, route, 200, value)


def test_the_peer_refuses_a_stored_object_outside_the_layout_and_says_so_when_it_stops():
    peer = ConsolePeer().start()
    try:
        peer.add_user(EMAIL, PASSWORD)
        peer.workers.append({"instance_id": "wn-1", "name": "pod-1", "state": "RUNNING", "container_image": "i",
                             "wn_type": {"name": "s", "cpu_cores": 1, "memory_gb": 1}, "stop_reason": "old"})
        nodes, res = K8sConsoleClient(region_for(peer)).get_cloud_nodes()
        assert nodes == [] and not res.success and "stop_reason" in res.details
    finally:
        with pytest.raises(AssertionError, match=r"WorkerPod record with fields .*stop_reason"):
            peer.stop()
