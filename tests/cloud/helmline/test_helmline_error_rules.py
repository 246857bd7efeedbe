"""The console error rules: failed replies become error OPResults."""
import json

import pytest
import requests

from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.helmline import K8sResponseConverter

UNKNOWN, UNAUTH = OPResultErrorCode.UNKNOWN, OPResultErrorCode.UNAUTHORIZED_OPERATION
HTML = "<html><body><h1>502 Bad Gateway</h1></body></html>"


def reply(status, body):
    r = requests.Response()
    r.status_code = status
    r._content = (body if isinstance(body, str) else json.dumps(body)).encode()
    r.encoding = "utf-8"
    return r


@pytest.mark.parametrize("status, body, msg, details, want_msg, want_details, code, user_error", [
    (400, {"msg": "Bad name", "details": "name: too long"}, "Could not create connection", "",
     "Could not create connection\nBad name", "name: too long", UNKNOWN, False),
    (400, {"msg": "Bad name"}, "Could not x", "", "Could not x\nBad name", '{"msg": "Bad name"}', UNKNOWN, False),
    (400, {"other": 1}, "Could not x", "", "Could not x", '{"other": 1}', UNKNOWN, False),
    (400, {"msg": "Server says"}, "", "", "Server says", '{"msg": "Server says"}', UNKNOWN, False),
    (400, {"msg": "line one\\nline two", "details": ""}, "Failed", "", "Failed\nline one\nline two", "",
     UNKNOWN, False),
    (409, {"msg": "CapacityError: no room", "details": "d"}, "Could not start a new Worker.", "",
     "Could not start a new Worker.\nCapacityError: no room", "d", UNKNOWN, True),
    (409, {"msg": "capacityerror: no room", "details": "d"}, "F", "", "F\ncapacityerror: no room", "d",
     UNKNOWN, False),
    (401, HTML, "Could not list Workers", "", "Connection error 401", HTML, UNAUTH, False),
    (401, {"msg": "Token expired", "details": ""}, "Could not x", "", "Could not x\nToken expired", "", UNAUTH, False),
    (503, "", "Could not list Workers", "", "Connection error 503", "", UNKNOWN, False),
    (500, "Internal Server Error", "Could not x", "", "Connection error 500", "Internal Server Error", UNKNOWN, False),
    (400, ["name is required", "msg"], "Could not x", "", "Could not x", '["name is required", "msg"]',
     UNKNOWN, False),
    (400, {"msg": "m", "details": "server"}, "F", "mine ", "F\nm", "mine server", UNKNOWN, False),
    (400, {"msg": "m", "details": {"field": "bad"}}, "F", "", "Connection error 400",
     '{"msg": "m", "details": {"field": "bad"}}', UNKNOWN, False),
    (400, {"msg": "m", "details": None}, "F", "", "Connection error 400", '{"msg": "m", "details": null}',
     UNKNOWN, False),
    (400, {"msg": 42, "details": "d"}, "F", "", "F\n42", "d", UNKNOWN, False),
])
def test_error_result(status, body, msg, details, want_msg, want_details, code, user_error):
    res = K8sResponseConverter().get_exception_op_result(reply(status, body), msg=msg, details=details)
    assert (res.status, res.msg, res.details, res.error_code, res.user_error) == \
        ("error", want_msg, want_details, code, user_error)
    assert res.is_unauthorized is (status == 401)


def test_log_line_shows_the_callers_texts_and_the_raw_body(capture_logs):
    logs = capture_logs("tarvena.core")
    K8sResponseConverter().get_exception_op_result(reply(401, HTML), "Could not x", "more")
    assert logs.entries == [("ERROR", f"API returned an error. \nMessage: Could not x \nDetails: more\nResponse: {HTML}",
                             False)]


def test_err_details_keeps_raw_msg_unstripped_and_never_fails():
    body = {"msg": "  spaced  "}
    assert K8sResponseConverter.get_response_err_details(reply(400, body), "c") == ("c\n  spaced  ", json.dumps(body))
    assert K8sResponseConverter.get_response_err_details(object()) == ("Unknown connection error.", "")


def test_unexpected_failure_falls_back_and_keeps_the_401(capture_logs):
    logs = capture_logs("tarvena.core")
    conv = K8sResponseConverter()

    def broken(*args):
        raise RuntimeError("cannot read")
    conv.get_response_err_details = broken
    res = conv.get_exception_op_result(reply(401, "body"), msg="Could not x ", details="d")
    assert (res.msg, res.details, res.error_code, res.user_error) == \
        ("Could not x ", "dbody\nResponse code:401", UNAUTH, False)
    assert logs.entries[-1] == ("ERROR", "Could not parse API error response. Response status: 401", True)


@pytest.mark.parametrize("kw, name, got", [({"msg": None}, "msg", "NoneType"), ({"details": 3}, "details", "int")])
def test_texts_must_be_text(kw, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        K8sResponseConverter().get_exception_op_result(reply(400, "x"), **kw)
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type"):
        K8sResponseConverter.get_response_err_details(reply(400, "x"), **kw)
