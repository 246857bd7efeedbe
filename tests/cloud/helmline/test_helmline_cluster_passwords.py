"""Cluster definition and account passwords."""
import pytest

from helm_helpers import EMAIL, PASSWORD, api_calls
from peers.console import API
from tarvenacore.api_k8s import K8sClusterDefinition
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.helmline import K8sConsoleClientFactory

DEFINITION = API + "central/clusterdefinition/"
CHANGE, RESET = API + "auth/change/", API + "auth/reset/"


@pytest.mark.parametrize("body, name, region_name", [
    ({"NAME": "blue", "REGION_NAME": "eu-1", "OTHER": 1}, "blue", "eu-1"),
    ({"NAME": "blue"}, "blue", None),
    ({}, None, None),
])
def test_cluster_definition(peer, client, body, name, region_name):
    peer.script("GET", DEFINITION, body=body)  # "OTHER": a key outside the console's layout, passed over
    definition, res = client.get_cluster_definition()
    assert type(definition) is K8sClusterDefinition and (definition.name, definition.region_name) == (name, region_name)
    assert res.success and res.msg is None
    assert (api_calls(peer)[-1].method, api_calls(peer)[-1].path) == ("GET", DEFINITION)


def test_cluster_definition_401(peer, client):
    peer.script("GET", DEFINITION, status=401, body={"msg": "Session expired"})
    definition, res = client.get_cluster_definition()
    assert definition is None and res.error_code is OPResultErrorCode.UNAUTHORIZED_OPERATION
    assert res.msg == "Could not get kubernetes cluster metadata.\nSession expired"


def test_cluster_definition_html_page_is_caught(peer, client, capture_logs):
    peer.script("GET", DEFINITION, body="<html>maintenance</html>")
    logs = capture_logs("tarvena.core")
    definition, res = client.get_cluster_definition()
    host = client.region.k8s_config.host_dns
    assert definition is None and res.status == "error"
    assert res.msg == f"Could not load Tarvena AI service information for {host}"
    assert res.details.startswith("JSONDecodeError occurred: ") and "Traceback" in res.details
    assert logs.entries[-1] == ("ERROR", f"Could not load k8s details for {host}", True)


@pytest.mark.parametrize("call, msg", [
    (lambda c: c.get_cluster_definition()[1], "Could not load Tarvena AI service information for 127.0.0.1:9"),
    (lambda c: c.change_password(EMAIL, "a", "b"), "Could not change password"),
    (lambda c: c.reset_password(EMAIL), "Could not reset password"),
])
def test_no_connection_is_caught(call, msg, capture_logs):
    logs = capture_logs("tarvena.core")
    res = call(K8sConsoleClientFactory.create("http://127.0.0.1:9", None))
    assert (res.status, res.msg) == ("error", msg)
    assert res.details.startswith("ConnectionError occurred: ")
    assert logs.entries[-1][0] == "ERROR" and logs.entries[-1][2]


def test_time_out_is_caught(peer, client):
    client._get_auth_header()
    peer.script("GET", DEFINITION, body={}, delay=60)  # held far past the 5 s time-out (until the console stops)
    definition, res = client.get_cluster_definition()
    assert definition is None and res.details.startswith("ReadTimeout occurred: ")


def test_change_password(peer, client):
    res = client.change_password(EMAIL, PASSWORD, "N3w-pass")
    assert (res.status, res.msg) == ("success", "Password changed") and peer.users[EMAIL]["password"] == "N3w-pass"
    call = api_calls(peer, "auth/change/")[-1]
    assert call.form_pairs == [("email", EMAIL), ("old_password", PASSWORD), ("new_password", "N3w-pass")]
    assert call.headers["Authorization"].startswith("Bearer ")
    res = client.change_password(EMAIL, "wrong", "x")
    assert (res.msg, res.details) == ("Could not change password\nOld password is not correct", "auth.change")


@pytest.mark.parametrize("args, fields", [
    ((EMAIL,), ["email"]),
    ((EMAIL, "", "new"), ["email"]),
    ((EMAIL, "code", None), ["email"]),
    ((EMAIL, None, "new"), ["email"]),
    ((EMAIL, "code", "new"), ["email", "temp_code", "new_password"]),
])
def test_reset_password_fields(peer, client, args, fields):
    client.reset_password(*args)
    assert [k for k, _ in api_calls(peer, "auth/reset/")[-1].form_pairs] == fields


def test_reset_password_round(peer, make_client):
    client = make_client(refresh_token=None)   # no login: the header is empty, the route is open
    assert client.reset_password(EMAIL).msg == "Reset code sent"
    res = client.reset_password(email=EMAIL, temp_code=peer.reset_codes[EMAIL], new_password="Fresh-1")
    assert (res.status, res.msg) == ("success", "Password reset") and peer.users[EMAIL]["password"] == "Fresh-1"
    assert "Authorization" not in api_calls(peer, "auth/reset/")[-1].headers
    res = client.reset_password(EMAIL, "bad-code", "x")
    assert res.msg == "Could not reset password\nCode is not valid"


def test_empty_ok_reply_gives_an_empty_message(peer, client):
    peer.script("POST", CHANGE, body="")
    res = client.change_password(EMAIL, PASSWORD, "x")
    assert (res.status, res.msg) == ("success", "")


@pytest.mark.parametrize("call, name", [
    (lambda c: c.change_password(None, "a", "b"), "email"),
    (lambda c: c.change_password(EMAIL, 1, "b"), "old_password"),
    (lambda c: c.change_password(EMAIL, "a", None), "new_password"),
    (lambda c: c.reset_password(EMAIL, 5), "temp_code"),
    (lambda c: c.reset_password(EMAIL, "c", b"x"), "new_password"),
])
def test_password_argument_types(peer, client, call, name):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        call(client)
    assert api_calls(peer) == []
