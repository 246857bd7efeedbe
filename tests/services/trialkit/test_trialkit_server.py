"""Connecting the MLflow client to an experiment service of the console."""
import os
import sys

import pytest

from peers.console import API, add_external_service
from tarvenacore import trialkit
from tarvenacore.trialkit import MLFlowTrackingServerMgr

SERVICES = API + "externalservice/externalservices/"
TOKEN_PATH = API + "externalservice/externalservices/auth/"


@pytest.fixture
def services(peer, tokens):
    """Two experiment services, one workflow service; tracking addresses need no server here."""
    add_external_service(peer, "MLFLOW", "k1", "first", "http://127.0.0.1:9/one")
    add_external_service(peer, "AIRFLOW", "wf", "etl")
    add_external_service(peer, "MLFLOW", "k2", "second", "http://127.0.0.1:9/two")
    return peer


def console_calls(peer):
    return [r.path for r in peer.requests if not r.path.startswith(API + "auth/")]


def tracking_uri():
    import mlflow
    return mlflow.get_tracking_uri()


def test_constructor(client, monkeypatch, runtime):
    assert MLFlowTrackingServerMgr(client).k8s_client is client
    with pytest.raises(AssertionError) as info:
        MLFlowTrackingServerMgr("not a client")
    assert str(info.value) == ""
    made = MLFlowTrackingServerMgr()
    assert made.k8s_client.region.k8s_config.host_url == runtime.default_k8s_host_url
    runtime.refresh_token = None
    with pytest.raises(SystemError, match="Couldn't get refresh_token."):
        MLFlowTrackingServerMgr()
    assert MLFlowTrackingServerMgr.logger.name == "tarvena.core"


@pytest.mark.parametrize("key, name", [(None, None), ("", ""), (None, "")])
def test_neither_key_nor_name(client, services, core_log, key, name):
    mgr = MLFlowTrackingServerMgr(client)
    with pytest.raises(AssertionError, match="^One of service_key or service_name must be provided$"):
        mgr.get_tracking_server_settings(service_name=name, service_key=key)
    assert mgr.connect_to_mlflow(service_name=name, service_key=key) is None
    assert core_log.entries == [("ERROR", "Could not configure external experiment service", True)]
    assert console_calls(services) == []


def test_found_by_name_is_asked_for_by_key(client, services, tokens, core_log):
    url, token, name, res = MLFlowTrackingServerMgr(client).get_tracking_server_settings(service_name="second")
    assert (url, token, name, res.success) == ("http://127.0.0.1:9/two", tokens["k2"][0], "second", True)
    assert services.requests[-1].form == {"ext_svc_key": "k2"}
    assert core_log.lines("DEBUG")[-1] == "Getting token for service key: k2."


def test_first_listed_wins_between_key_and_name(client, services, tokens):
    _, _, name, _ = MLFlowTrackingServerMgr(client).get_tracking_server_settings(service_name="first",
                                                                                 service_key="k2")
    assert name == "first" and list(tokens) == ["k1"]


def test_unknown_name(client, services, core_log):
    mgr = MLFlowTrackingServerMgr(client)
    url, token, name, res = mgr.get_tracking_server_settings(service_name="nope")
    assert (url, token, name) == (None, None, None) and res.error
    assert res.msg == "Service with key: None name: nope not found"
    assert core_log.lines("ERROR") == [
        "Error getting external service key: None name: nope. \nMessage: Service with key: None name: nope not found"]
    assert mgr.connect_to_mlflow(service_name="nope") is None
    assert core_log.lines("ERROR")[-1] == ("Error while getting tracking server settings. \nmessage: error - "
                                           "Service with key: None name: nope not found \nurl : None")


def test_refused_token(client, services, core_log):
    services.script("GET", TOKEN_PATH, status=500, body={"msg": "vault down", "details": ""})
    url, token, name, res = MLFlowTrackingServerMgr(client).get_tracking_server_settings(service_key="k1")
    assert (url, token, name) == (None, None, None)
    assert res.msg.startswith("Could not get external service token")
    assert core_log.lines("ERROR")[-1:] == ["Getting external service token failed. service_key: k1. \n"
                                       "op_result success: False\nmsg: " + res.msgs]


def test_connect_sets_uri_and_token_and_logs_no_token(client, services, tokens, core_log):
    logs = core_log
    mgr = MLFlowTrackingServerMgr(client)
    assert mgr.connect_to_mlflow(service_key="k2") == "second"
    assert tracking_uri() == "http://127.0.0.1:9/two"
    assert os.environ["MLFLOW_TRACKING_TOKEN"] == tokens["k2"][0]
    assert "Adding MLFlow Tracking URI: http://127.0.0.1:9/two" in logs.lines("DEBUG")
    # a failed connection afterwards keeps the first one
    assert mgr.connect_to_mlflow(service_name="missing") is None
    assert tracking_uri() == "http://127.0.0.1:9/two"
    assert os.environ["MLFLOW_TRACKING_TOKEN"] == tokens["k2"][0]
    assert tokens["k2"][0] not in logs.text and "svc-" not in logs.text


@pytest.mark.parametrize("url", ["", None])
def test_service_without_address_sets_nothing(client, peer, tokens, core_log, url):
    add_external_service(peer, "MLFLOW", "k", "no-url", url=url)
    assert MLFlowTrackingServerMgr(client).connect_to_mlflow(service_key="k") is None
    assert "MLFLOW_TRACKING_TOKEN" not in os.environ
    assert core_log.entries[-1] == ("ERROR", "Could not configure external experiment service", True)


def test_without_mlflow_nothing_is_asked(client, services, core_log, monkeypatch):
    monkeypatch.setitem(sys.modules, "mlflow", None)
    assert MLFlowTrackingServerMgr(client).connect_to_mlflow(service_key="k1") is None
    assert core_log.entries == [("ERROR", "Could not configure external experiment service", True)]
    assert console_calls(services) == []


def test_reply_without_token_is_caught(client, services, core_log):
    services.script("GET", TOKEN_PATH, status=200, body={"tok": "x"})
    assert MLFlowTrackingServerMgr(client).connect_to_mlflow(service_key="k1") is None
    assert core_log.entries[-1] == ("ERROR", "Could not configure external experiment service", True)


def test_unreachable_console_is_caught(client, services, core_log):
    services.stop()
    assert MLFlowTrackingServerMgr(client).connect_to_mlflow(service_key="k1") is None
    assert core_log.entries[-1][0::2] == ("ERROR", True)


@pytest.mark.parametrize("call, named", [
    (lambda m: m.get_tracking_server_settings(service_name=1), "service_name"),
    (lambda m: m.get_tracking_server_settings(1, 2), "service_name"),
    (lambda m: m.connect_to_mlflow(service_key=b"k"), "service_key"),
])
def test_argument_types(client, call, named):
    with pytest.raises(TypeError, match=f"Argument '{named}'"):
        call(MLFlowTrackingServerMgr(client))
