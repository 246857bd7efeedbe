"""Replies a console should not send: statuses beyond the HTTP range, ok replies that are not the
object a record needs, redirects of password forms to another host, and error pages that echo
the client's secrets."""
import json

import pytest

from helm_helpers import EMAIL, PASSWORD, region_for
from peers.console import API, ConsolePeer
from tarvenacore.api_base import S3ConnConf
from tarvenacore.helmline import K8sConsoleClient

MODELS, VERSIONS, MODEL_AUTH = API + "modelhost/models/", API + "modelhost/model-versions/", API + "modelhost/model-auth/"
CONNECTIONS, SERVICE_AUTH = API + "conn/connection/", API + "externalservice/externalservices/auth/"
SECRET_KEY = "wJalrXUtnFEMI/K7MDENG+bPxRfiCYSECRETKEY"

CREATE_AND_TOKEN = [
    ("POST", MODELS, lambda c: c.create_model("churn", "k1")),
    ("POST", VERSIONS, lambda c: c.create_model_meta_version(7, "dep-a")),
    ("GET", MODEL_AUTH, lambda c: c.get_model_token(7, True)),
    ("POST", CONNECTIONS, lambda c: c.create_connection("sales", S3ConnConf(s3_bucket="b"), None)),
    ("GET", SERVICE_AUTH, lambda c: c.get_external_service_token("wf-1")),
]


@pytest.mark.parametrize("status", [600, 799, 999])
@pytest.mark.parametrize("method, path, call", CREATE_AND_TOKEN, ids=lambda v: v if isinstance(v, str) else "")
def test_status_beyond_the_http_range_is_an_error(peer, client, method, path, call, status):
    peer.script(method, path, status=status, body={"id": 1, "token": "t", "uuid": "u"})
    value, res = call(client)
    assert value is None and res.error


NO_OBJECT = [None, 5, "uuid-1", [], [1]]
# a new model's id and a new connection's uuid are read only when the reply holds them
MEMBER_IF_HELD = [CREATE_AND_TOKEN[0], CREATE_AND_TOKEN[3]]


@pytest.mark.parametrize("body", NO_OBJECT)
@pytest.mark.parametrize("method, path, call", [c for c in CREATE_AND_TOKEN if c not in MEMBER_IF_HELD],
                         ids=lambda v: v if isinstance(v, str) else "")
def test_ok_reply_that_is_no_object_gives_the_conversion_error(peer, client, method, path, call, body):
    peer.script(method, path, status=200, body=json.dumps(body).encode(), content_type="application/json")
    with pytest.raises(TypeError, match=r"has incorrect type \(expected dict, got "):
        call(client)


@pytest.mark.parametrize("body", NO_OBJECT)
@pytest.mark.parametrize("method, path, call", MEMBER_IF_HELD, ids=lambda v: v if isinstance(v, str) else "")
def test_ok_reply_that_is_no_object_holds_no_member(peer, client, method, path, call, body):
    peer.script(method, path, status=200, body=json.dumps(body).encode(), content_type="application/json")
    value, res = call(client)
    assert value is None and res.success


@pytest.fixture
def other_host():
    """A second console on another host name and port, which must never see a password form."""
    other = ConsolePeer().start()
    yield other
    other.stop()


@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("call, path, failure", [
    (lambda c: c.change_password(EMAIL, PASSWORD, "N3w-pass"), API + "auth/change/", True),
    (lambda c: c.reset_password(EMAIL, "123456", "N3w-pass"), API + "auth/reset/", True),
    (lambda c: c.get_console_browser_session_cookies(), "/home/accounts/login/", None),
])
def test_password_forms_are_never_resent_to_another_host(peer, other_host, status, call, path, failure):
    client = K8sConsoleClient(region_for(peer, password=PASSWORD))
    elsewhere = f"http://localhost:{other_host.port}{path}"
    peer.script("POST", path, status=status, body="moved", headers=[("Location", elsewhere)])
    got = call(client)
    assert other_host.requests == []
    if failure is None:
        assert got is None
    else:
        assert got.error and got.msg == f"Connection error {status}"


def test_password_form_follows_a_redirect_on_the_same_host(peer, client):
    peer.script("POST", API + "auth/change/", status=307, headers=[("Location", API + "auth/change/")], body="")
    res = client.change_password(EMAIL, PASSWORD, "N3w-pass")
    assert res.success
    assert [r.form_pairs for r in peer.calls(API + "auth/change/")] == \
        [[("email", EMAIL), ("old_password", PASSWORD), ("new_password", "N3w-pass")]] * 2


def test_error_pages_echoing_the_request_show_no_secret(peer, capture_logs):
    """A gateway's error page echoes the request: bearer token, password and keys never reach a
    result or a log line."""
    client = K8sConsoleClient(region_for(peer, password=PASSWORD))
    logs = capture_logs("tarvena.core")

    def echo(peer, req):
        lines = [f"{req.method} {req.target}"] + [f"{k}: {v}" for k, v in req.headers.items()]
        return 502, "<html><pre>" + "\n".join(lines) + "\n\n" + req.body.decode() + "</pre></html>"
    for method, path in [("POST", CONNECTIONS), ("POST", API + "auth/change/"), ("GET", MODEL_AUTH)]:
        peer.route(method, path)(echo)
    conf = S3ConnConf(s3_bucket="b", aws_access_key_id="AKIDEXAMPLE", aws_secret_access_key=SECRET_KEY)
    results = [client.create_connection("sales", conf, None)[1], client.change_password(EMAIL, PASSWORD, "N3w pass!"),
               client.get_model_token(7, True)[1]]
    token = client.k8s_token_manager._access_token
    texts = [t for r in results for t in (str(r.msgs), str(r.details))] + [logs.text]
    assert all(r.error for r in results) and "Bearer ***" in results[0].details
    for text in texts:
        for secret in (token, client.k8s_token_manager.refresh_token, PASSWORD, SECRET_KEY, "N3w pass!",
                       "N3w+pass%21"):
            assert secret not in text
