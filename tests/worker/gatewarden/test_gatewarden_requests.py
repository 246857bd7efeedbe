"""Single requests to one worker process, ping, logs and the checks of failed
pings, against the worker peer."""

import pytest

from peers.worker import NO_BODY, frame, result_footer
from peers.worker_nodes import make_node
from tarvenacore.api_base import EmptyResponse
from tarvenacore.api_def import GetDFRequest, PingRequest
from tarvenacore.basekinds import OPResult
from tarvenacore.gatewarden import APIManager, gatewarden_glbl as api
from tarvenacore.socketline import WebSocketClient

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

NO_TARGET = "If no socketline is provided Worker and process_id must be provided"


def paths(peer):
    return [c.path for c in peer.connections]


def unreachable():
    """A local node whose process 9999 listens nowhere (port 59999)."""
    node = make_node("gone")
    node.port = 50000
    return node


def test_shared_instance_binds_the_process_wide_objects():
    from tarvenacore.basesettings import basesettings_glbl
    from tarvenacore.hostforge import cloud_manager_glbl
    from tarvenacore.seatsettings import seatsettings_glbl
    assert (api.basesettings, api.seatsettings, api.cloud_manager) == (
        basesettings_glbl, seatsettings_glbl, cloud_manager_glbl)
    assert APIManager.logger.name == "tarvena.core" and type(api) is APIManager


def test_given_client_wins_over_node_and_process_id(peer, node):
    client = api.api_get_socketline(node, 0)
    other = make_node("other")
    assert api.get_op_result(PingRequest(), other, 5, client).success
    assert paths(peer) == ["/w0/"]


def test_node_and_process_zero_make_a_client_per_request(peer, node):
    assert api.get_op_result(PingRequest(), node=node, process_id=0).success
    client = api.api_get_socketline(node)
    assert api.get_op_result(PingRequest(), socketline=client).success
    assert api.get_op_result(PingRequest(), socketline=client).success
    assert len(peer.connections) == 3  # default flags: each request its own connection


@pytest.mark.parametrize("call", [
    lambda n: api.get_str(PingRequest(), node=n),
    lambda n: api.get_response(PingRequest(), process_id=5),
    lambda n: api.get_op_result(PingRequest(), node=n, process_id=None),
    lambda n: api.get_df(GetDFRequest(), process_id=0),
    lambda n: api.start_multipart_node_to_app(PingRequest(), print, node=n),
    lambda n: api.ping(n),
    lambda n: api.ping(),
    lambda n: api.view_logs(node=n),
    lambda n: APIManager.clone_logs(node=n),
])
def test_a_target_is_needed_without_a_client(peer, node, call):
    with pytest.raises(AssertionError, match="^" + NO_TARGET + "$"):
        call(node)
    assert peer.handshakes == []


@pytest.mark.parametrize("call", [
    lambda n, c: api.get_op_result(PingRequest(), socketline=c, process_id="0"),
    lambda n, c: api.ping(socketline=c, process_id="1"),
    lambda n, c: api.view_logs(node=n, process_id="0"),
    lambda n, c: APIManager.clone_logs(c, process_id=1.0),
    lambda n, c: api.api_get_socketline(n, os_pid=None),
    lambda n, c: api.api_get_socketline(n, client_timeout_sec="2"),
])
def test_argument_types_are_checked_before_sending(peer, node, call):
    with pytest.raises(TypeError, match="incorrect type"):
        call(node, api.api_get_socketline(node))
    assert peer.handshakes == []


def test_api_get_socketline_makes_fresh_unconnected_clients(node):
    a, b = api.api_get_socketline(node), api.api_get_socketline(node)
    assert type(a) is WebSocketClient and a is not b
    assert (a.process_id, a.client_timeout_sec, a.os_pid, a.webs) == (0, None, -1, None)


def test_unreachable_worker_gives_error_results_never_exceptions(fast):
    node = unreachable()
    text, result = api.get_str(PingRequest(), node=node, process_id=9999)
    assert text == "" and result.error
    frame_, meta, result = api.get_df(GetDFRequest(), node=node, process_id=9999)
    assert (frame_, meta, result.error) == (None, None, True)
    reply = api.get_response(PingRequest(), node=node, process_id=9999)
    assert type(reply) is EmptyResponse and reply.op_result.error
    secs, result = api.ping(node, 9999)
    assert secs is None and result.error


def test_get_str_and_get_df_pass_the_reply_on(peer, node):
    import pandas as pd
    peer.script(frame("plain text", result_footer()))
    assert api.get_str(PingRequest(), node=node, process_id=0)[0] == "plain text"
    peer.frame = pd.DataFrame({"a": [1, 2]})
    df, meta, result = api.get_df(GetDFRequest(), node=node, process_id=0)
    assert result.success and list(df["a"]) == [1, 2] and meta["rows"] == 2


def test_ping_answers_seconds_and_a_fresh_success(peer, node):
    peer.script(frame(NO_BODY, result_footer("success", "pong from worker")))
    secs, result = api.ping(node, 0)
    assert type(secs) is float and secs >= 0
    assert result.success and result.msg is None


def test_multipart_stream_reaches_the_new_handler_in_order(peer, node):
    peer.script(frame("a"), frame("b"), frame(b"c"), frame(NO_BODY, result_footer("success", "done")))
    client = api.api_get_socketline(node)
    client.multi_part_node_to_app_receive_handler = lambda *a: pytest.fail("old handler called")
    seen = []
    result = api.start_multipart_node_to_app(PingRequest(), lambda body, res, footer: seen.append(body),
                                             socketline=client)
    assert seen == ["a", "b", b"c"] and result.msg == "done"


@pytest.mark.parametrize("text, size, expected", [
    ("héllo wörld\n", None, "héllo wörld\n"),
    ("", None, None),
    ("€" * 400_000, 1, "\ufffd" + "€" * 349_525),  # the 1 MB cut splits a character
])
def test_view_logs_decodes_the_log(peer, node, text, size, expected):
    peer.log_text = text
    args = {} if size is None else {"log_size_mb": size}
    log, second, result = api.view_logs(node=node, process_id=0, **args)
    assert (log, second, result.success) == (expected, None, True)
    request = peer.requests("ViewLogs")[0].request
    assert (request["view_tarvena_log"], request["log_size_mb"]) == (True, 10 if size is None else size)


def test_view_logs_failure_is_returned(peer, node):
    peer.script(frame(NO_BODY, result_footer("error", "no log here")))
    log, second, result = api.view_logs(False, 3, node, 0)
    assert (log, second, result.msg) == (None, None, "no log here")


def test_clone_logs_reports_only_failures(peer, node):
    assert APIManager.clone_logs(node=node, process_id=0) is None
    peer.script(frame(NO_BODY, result_footer("error", "disk full")))
    other = make_node("elsewhere")
    assert api.clone_logs(api.api_get_socketline(node), other, 7) == "disk full"
    assert len(peer.requests("CloneLogs")) == 2 and paths(peer) == ["/w0/", "/w0/"]


@pytest.mark.parametrize("result, expected", [
    (OPResult(success=True, details="websocket"), False),
    (OPResult(error=True, msg="x", details="WebSocket closed"), True),
    (OPResult(error=True, msg="x"), False),
])
def test_is_webs_error(result, expected):
    assert APIManager.is_webs_error(result) is expected


@pytest.mark.parametrize("mac, hint", [(True, "run Install Certificates.command"),
                                       (False, "Install SSL certificates")])
def test_certificate_failure_of_a_ping_raises(monkeypatch, mac, hint):
    from tarvenacore import gatewarden
    monkeypatch.setattr(gatewarden.OSHelper, "is_mac", staticmethod(lambda: mac))
    APIManager._check_for_ping_err(OPResult(error=True, msg="refused"))
    with pytest.raises(ConnectionError) as info:
        APIManager._check_for_ping_err(OPResult(error=True, msg="x", details="[SSL: CERTIFICATE_VERIFY_FAILED]"))
    assert str(info.value) == ("SSL certificate failure. You computer does not have up to date ssl certificates."
                               "\n\nYu can install Python and then " + hint)


def test_a_client_made_for_one_call_is_closed_after_it(peer, node, monkeypatch):
    from tarvenacore import gatewarden
    made = []

    class Recorded(WebSocketClient):
        def __init__(self, *args, **kwargs):
            super().__init__(*args, **kwargs)
            made.append(self)

    monkeypatch.setattr(gatewarden, "WebSocketClient", Recorded)
    assert api.get_op_result(PingRequest(), node=node, process_id=0, auto_shutdown=False).success
    assert APIManager.clone_logs(node=node, process_id=0) is None
    kept = api.api_get_socketline(node)
    api.get_op_result(PingRequest(), socketline=kept, auto_shutdown=False)
    assert [c.webs.connected for c in made] == [False, False, True]  # the caller's own client stays open
    kept.disconnect()
