"""A failed model host reply as an error result: the service's texts after the
caller's, the fallback for bodies that are not such a JSON object, the error
codes, and the last-resort result when building the result itself fails."""
import json

import pytest
import requests

from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.servingline import ApiErrorConverter


def reply(status, body):
    r = requests.models.Response()
    r.status_code = status
    r._content = body if isinstance(body, bytes) else (body if isinstance(body, str) else json.dumps(body)).encode()
    r.encoding = "utf-8"
    return r


HTML = "<html><body>502 Bad Gateway</body></html>"


@pytest.mark.parametrize("status, body, msg, details, out_msg, out_details, code", [
    # the service's message on the line after the caller's; its details after the caller's
    (404, {"msg": "Model not found", "details": "prefix p1"}, "Could not read model metadata for m1", "",
     "Could not read model metadata for m1\nModel not found", "prefix p1", "UNKNOWN"),
    # only "msg": the leading line break is stripped; details are the raw body
    (401, {"msg": "Token expired"}, "", "", "Token expired", '{"msg": "Token expired"}', "UNAUTHORIZED_OPERATION"),
    # backslash-n in "msg" is a line break; in "details" it stays
    (400, {"msg": "First.\\nSecond.", "details": "a\\nb"}, "", "", "First.\nSecond.", "a\\nb", "UNKNOWN"),
    # not JSON: "Connection error <status>", the caller's texts dropped
    (502, HTML, "mine", "more", "Connection error 502", HTML, "UNKNOWN"),
    (500, "", "mine", "", "Connection error 500", "", "UNKNOWN"),
    # the empty object keeps the caller's msg and appends the body to the details
    (500, {}, "mine", "d:", "mine", "d:{}", "UNKNOWN"),
    # details that are not text, and parsed values that fail the key tests or lookups
    (500, {"msg": "x", "details": {"a": 1}}, "mine", "", "Connection error 500", '{"msg": "x", "details": {"a": 1}}',
     "UNKNOWN"),
    (500, 7, "mine", "", "Connection error 500", "7", "UNKNOWN"),
    (500, ["msg"], "mine", "", "Connection error 500", '["msg"]', "UNKNOWN"),
    (500, "\"msg and details\"", "mine", "", "Connection error 500", '"msg and details"', "UNKNOWN"),
    # an array without the keys lacks both: the body is appended to the details
    (500, [1, 2], "mine", "", "mine", "[1, 2]", "UNKNOWN"),
    # a non-text "msg" is written in its text form; blanks around both are stripped
    (403, {"msg": 12, "details": "  padded \n"}, "  ", "", "12", "padded", "UNKNOWN"),
])
def test_error_result(status, body, msg, details, out_msg, out_details, code):
    res = ApiErrorConverter().get_exception_op_result(reply(status, body), msg=msg, details=details)
    assert (res.status, res.msg, res.details, res.error_code) == \
        ("error", out_msg, out_details, getattr(OPResultErrorCode, code))


def test_details_pair_keeps_blanks_and_the_last_resort():
    pair = ApiErrorConverter.get_response_err_details(reply(404, {"msg": "gone "}), "m ", " d")
    assert pair == ("m \ngone ", ' d{"msg": "gone "}')
    assert ApiErrorConverter.get_response_err_details(object()) == ("Unknown connection error.", "")


def test_a_failure_while_building_the_result_is_logged_and_keeps_the_texts(capture_logs, monkeypatch):
    conv = ApiErrorConverter()
    logs = capture_logs(ApiErrorConverter.logger)
    monkeypatch.setattr(conv, "get_response_err_details", lambda **kw: (" caller \n", 5), raising=False)
    res = conv.get_exception_op_result(reply(401, "<p>no</p>"), msg="x")
    assert (res.status, res.msg, res.error_code) == ("error", " caller \n", OPResultErrorCode.UNAUTHORIZED_OPERATION)
    assert res.details.startswith("5<p>no</p>\nResponse code:401")
    assert logs.entries == [("ERROR", "Could not parse API error response. Response status: 401", True)]


@pytest.mark.parametrize("kw, bad", [({"msg": None}, "msg"), ({"details": b""}, "details")])
def test_texts_must_be_text(kw, bad):
    for call in (ApiErrorConverter.get_response_err_details, ApiErrorConverter().get_exception_op_result):
        with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected str, got "):
            call(reply(500, {}), **kw)
