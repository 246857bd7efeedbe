"""External services of the cluster, their lookups and their tokens."""
import enum
import json

import pytest

from helm_helpers import api_calls
from peers.console import API
from tarvenacore import helmline
from tarvenacore.api_k8s import ExperimentService, ExternalServiceType, ObservabilityService, WorkflowService
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.helmline import K8sResponseConverter

SERVICES, SERVICE_AUTH = API + "externalservice/externalservices/", API + "externalservice/externalservices/auth/"
convert = K8sResponseConverter.convert_ext_svc_dict_to_external_svc


def svc(kind, key, name=None, **extra):
    return {"service_type": kind, "key": key, "name": name or key, "url": f"https://{key}.example", **extra}


@pytest.fixture
def services(peer):
    peer.external_services[:] = [
        svc("AIRFLOW", "wf-1", git_key="git-1"), svc("MLFLOW", "ml-1", "B"), svc("GRAFANA", "gr-1"),
        svc("airflow", "wf-2"), svc("MLFLOW", "A", "other"), svc("AIRFLOW", "wf-1", "second")]
    return peer


def test_listing_on_the_wire_and_in_reply_order(services, client):
    all_, res = client.get_external_services()
    req = api_calls(services)[-1]
    assert (req.method, req.target, req.body) == ("GET", SERVICES, b"") and req.bearer
    assert res.success and [(type(s), s.key) for s in all_] == [
        (WorkflowService, "wf-1"), (ExperimentService, "ml-1"), (ObservabilityService, "gr-1"),
        (WorkflowService, "wf-2"), (ExperimentService, "A"), (WorkflowService, "wf-1")]
    first = all_[0]
    assert (first.name, first.url, first.git_key, first.service_type) == \
        ("wf-1", "https://wf-1.example", "git-1", ExternalServiceType.AIRFLOW)
    assert (first.oauth_key, first.db_key, first.obj_key, first.configuration) == (None, None, None, None)


@pytest.mark.parametrize("call, keys", [
    (lambda c: c.get_workflow_services(), ["wf-1", "wf-2", "wf-1"]),
    (lambda c: c.get_experiment_services(), ["ml-1", "A"]),
    (lambda c: c.get_observability_services(), ["gr-1"]),
])
def test_kind_lists_keep_the_order_and_send_one_request(services, client, call, keys):
    found, res = call(client)
    assert res.success and [s.key for s in found] == keys
    assert len(api_calls(services)) == 1


def test_kind_is_the_record_class(services, client, monkeypatch):
    class Special(WorkflowService):
        pass
    real = helmline.K8sResponseConverter.convert_ext_svc_dict_to_external_svc
    monkeypatch.setattr(helmline.K8sResponseConverter, "convert_ext_svc_dict_to_external_svc",
                        staticmethod(lambda d: Special(key="s", name="s") if d["key"] == "gr-1" else real(d)))
    found, _ = client.get_workflow_services()
    assert [s.key for s in found] == ["wf-1", "s", "wf-2", "wf-1"]


def test_empty_listing(services, client):
    services.external_services.clear()
    assert client.get_external_services()[0] == []
    for call in (client.get_workflow_services, client.get_experiment_services, client.get_observability_services):
        found, res = call()
        assert found == [] and res.success
    found, res = client.get_workflow_service_by_key("wf-9")
    assert found is None and res.msg == "Service with key : wf-9 not found" and not res.success


@pytest.mark.parametrize("status, code", [(500, OPResultErrorCode.UNKNOWN), (401, OPResultErrorCode.UNAUTHORIZED_OPERATION)])
def test_failed_listing_is_handed_on(services, client, monkeypatch, status, code):
    results = []
    real = helmline.K8sConsoleClient.get_external_services
    monkeypatch.setattr(helmline.K8sConsoleClient, "get_external_services",
                        lambda self: results.append(real(self)) or results[-1])
    for call, failed in [(lambda: client.get_external_services(), []), (lambda: client.get_workflow_services(), []),
                         (lambda: client.get_experiment_services(), []),
                         (lambda: client.get_observability_services(), []),
                         (lambda: client.get_workflow_service_by_key("wf-1"), None),
                         (lambda: client.get_experiment_service("ml-1"), None)]:
        services.script("GET", SERVICES, status=status, body={"msg": "down", "details": "svc"})
        value, res = call()
        assert value == failed and res is results[-1][1]     # the very same result object
        assert res.msg == "Could not get external services list.\ndown" and res.error_code == code


def test_workflow_service_by_key(services, client):
    found, res = client.get_workflow_service_by_key("wf-1")
    assert res.success and res.msg is None and (found.key, found.name) == ("wf-1", "wf-1")   # the earlier one
    found, res = client.get_workflow_service_by_key("ml-1")                                   # not a workflow
    assert found is None and res.msg == "Service with key : ml-1 not found"
    found, res = client.get_workflow_service_by_key("WF-1")
    assert found is None


@pytest.mark.parametrize("key, name, found_key, msg", [
    ("A", "B", "ml-1", None),                 # the first service matched by name wins over a later one by key
    ("A", None, "A", None), (None, "other", "A", None), ("", "B", "ml-1", None),
    (None, "nope", None, "Service with key: None name: nope not found"),
    ("zz", "", None, "Service with key: zz name:  not found"),
])
def test_experiment_service(services, client, key, name, found_key, msg):
    found, res = client.get_experiment_service(service_key=key, service_name=name)
    assert getattr(found, "key", None) == found_key and res.msg == msg and res.success == (msg is None)


@pytest.mark.parametrize("key, name", [(None, None), ("", None), ("", "")])
def test_experiment_service_needs_key_or_name(services, client, key, name):
    with pytest.raises(AssertionError, match="^service_key or service_name must be provided$"):
        client.get_experiment_service(key, name)
    assert api_calls(services) == []


def test_service_token(services, client):
    token, res = client.get_external_service_token("wf-2")
    req = api_calls(services)[-1]
    assert (req.method, req.target, req.body) == ("GET", SERVICE_AUTH, b"ext_svc_key=wf-2")
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded" and req.bearer
    assert (token, res.success) == ("st-wf-2", True)
    token, res = client.get_external_service_token("svc-a")
    assert token is None and res.msg == "Could not get external service token\nService not found"
    services.script("GET", SERVICE_AUTH, body={"key": "x"})
    with pytest.raises(KeyError):
        client.get_external_service_token("wf-2")


@pytest.mark.parametrize("call, name, got", [
    (lambda c: c.get_workflow_service_by_key(None), "service_key", "NoneType"),
    (lambda c: c.get_experiment_service(service_name=5), "service_name", "int"),
    (lambda c: c.get_external_service_token(1), "service_key", "int"),
])
def test_argument_types(services, client, call, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        call(client)
    assert api_calls(services) == []


# --- one bad service fails the whole listing ----------------------------------------------

@pytest.mark.parametrize("bad, error", [
    ({"service_type": "AIRFLOW", "key": "x"}, KeyError),
    ({"key": "x", "name": "x"}, KeyError),
    (svc("KAFKA", "x"), ValueError),
    (svc("AIRFLOW", "x", url=5), TypeError),
    (svc("AIRFLOW", "x", configuration="[1]"), TypeError),
    (svc("AIRFLOW", "x", configuration="{oops"), json.JSONDecodeError),
    ("not an object", TypeError),
])
def test_bad_service_fails_every_listing(services, client, bad, error):
    listed = services.external_services[:1] + [bad] + services.external_services[1:]
    for call in (client.get_external_services, client.get_workflow_services, client.get_observability_services,
                 lambda: client.get_workflow_service_by_key("wf-1"), lambda: client.get_experiment_service("A")):
        services.script("GET", SERVICES, body=listed)   # outside the console's layout: sent as it stands
        with pytest.raises(error):
            call()


class _WiderType(str, enum.Enum):
    AIRFLOW = "AIRFLOW"
    MLFLOW = "MLFLOW"
    GRAFANA = "GRAFANA"
    SUPERSET = "SUPERSET"

    @classmethod
    def from_value(cls, value):
        return cls(value.upper())

    def __str__(self):
        return self.value


def test_unsupported_service_type_fails_the_whole_listing(services, client, monkeypatch):
    monkeypatch.setattr(helmline, "ExternalServiceType", _WiderType)
    services.external_services.append({"service_type": "superset"})          # no key or name needed to fail
    for call in (client.get_external_services, client.get_experiment_services,
                 lambda: client.get_workflow_service_by_key("wf-1")):
        with pytest.raises(NotImplementedError, match=r"^Service Type: SUPERSET is not supported yet\.$"):
            call()


# --- conversion ----------------------------------------------------------------------------

@pytest.mark.parametrize("extra, configuration", [
    ({}, None), ({"configuration": None}, None), ({"configuration": ""}, None), ({"configuration": "{}"}, {}),
    ({"configuration": '{"dags": "/opt/dags"}'}, {"dags": "/opt/dags"}), ({"configuration": "null"}, None),
])
def test_configuration(extra, configuration):
    record = convert({"service_type": "GRAFANA", "key": "g", "name": "g", **extra})
    assert record.configuration == configuration and type(record.configuration) is type(configuration)


def test_conversion_fields():
    d = {"service_type": "mlflow", "key": 5, "name": None, "url": None, "oauth_key": "o", "db_key": "d",
         "obj_key": "b", "git_key": None, "extra": [1]}
    record = convert(d)
    assert type(record) is ExperimentService and record.service_type is ExternalServiceType.MLFLOW
    assert (record.key, record.name, record.url, record.oauth_key, record.db_key, record.obj_key, record.git_key) == \
        ("5", "None", None, "o", "d", "b", None)
    with pytest.raises(TypeError, match=r"^Argument 'ext_svc_dict' has incorrect type \(expected dict, got list\)$"):
        convert([])
