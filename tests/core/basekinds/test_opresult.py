import inspect
import json

import pytest

from tarvenacore.basekinds import OPResult, OPResultErrorCode

FIELDS = ["process_uuid", "user_error", "status", "msg", "details", "error_code"]


def test_default_result():
    r = OPResult()
    assert list(vars(r)) == FIELDS
    assert (r.status, r.msg, r.details, r.error_code, r.process_uuid, r.user_error) == (
        "unknown", None, None, None, None, False)
    assert not any([r.success, r.warning, r.error, r.still_working])
    assert r.msgs == "" and str(r) == "UNKNOWN"


@pytest.mark.parametrize("kwargs, status", [
    (dict(success=True), "success"),
    (dict(success=False), "error"),
    (dict(error=False), "unknown"),
    (dict(success=None, warning=False), "unknown"),
    (dict(success=False, warning=True), "warning"),
    (dict(unknown=True, success=True), "success"),
    (dict(unknown=True), "unknown"),
    (dict(still_working=1), "still_working"),
    (dict(status="", error=True), "error"),
    (dict(status="warning", error=True, exc_info=True), "warning"),
    (dict(status="still_working", success=True), "still_working"),
])
def test_status_resolution(kwargs, status):
    r = OPResult(**kwargs)
    assert r.status == status
    if "status" in kwargs and kwargs["status"]:
        assert r.msg is None and r.details is None


@pytest.mark.parametrize("kwargs", [
    dict(status="Success"), dict(status="done"), dict(success=True, error=True),
    dict(warning=True, still_working=True), dict(success=True, exc_info=True),
])
def test_assertions(kwargs, run_py):
    with pytest.raises(AssertionError) as info:
        OPResult(**kwargs)
    assert str(info.value) == ""
    # skipped when assertions are disabled: the last rule that applies decides
    out = run_py(f"""
        from tarvenacore.basekinds import OPResult
        print(OPResult(**{kwargs!r}).status)
    """, flags=["-O"]).check().stdout.strip()
    assert out in {"Success", "done", "error", "still_working"}


def test_optimized_last_rule_wins(run_py):
    out = run_py("""
        from tarvenacore.basekinds import OPResult
        print(OPResult(success=True, warning=True).status)
    """, flags=["-O"]).check().stdout.strip()
    assert out == "warning"


@pytest.mark.parametrize("name", ["status", "msg", "details", "process_uuid"])
@pytest.mark.parametrize("bad", [5, OPResultErrorCode.UNKNOWN, b"x"])
def test_text_parameters_are_exact_str(name, bad):
    with pytest.raises(TypeError) as info:
        OPResult(**{name: bad})
    assert str(info.value) == (
        f"Argument '{name}' has incorrect type (expected str, got {type(bad).__name__})")


def test_type_checks_in_order():
    with pytest.raises(TypeError, match="'status'"):
        OPResult(status=1, msg=2)


def _raise_value_error():
    raise ValueError("t")


def test_exc_info_capture():
    try:
        _raise_value_error()
    except ValueError:
        plain = OPResult(exc_info=True)
        only_details = OPResult(exc_info=True, msg="m", exc_msg_in_details_only=True)
        with_msg = OPResult(exc_info=True, msg="m", details="d")
    summary = "ValueError occurred: t"
    assert plain.status == "error" and plain.msg == summary
    assert plain.details.startswith(summary + "\n\nTraceback (most recent call last)")
    assert "_raise_value_error" in plain.details
    assert only_details.msg == "m" and only_details.details == plain.details
    assert with_msg.msg == "m\n\n" + summary
    assert with_msg.details.startswith("d\n\n" + summary + "\n\nTraceback")


def test_exc_info_outside_handler():
    r = OPResult(exc_info=True, msg="m")
    assert r.status == "error"
    assert r.msg == "m\n\n"
    assert r.details == "NoneType: None\n"


def test_property_setters():
    r = OPResult(warning=True)
    r.success = False
    assert r.status == "error"
    r.warning = False
    assert r.status == "success"
    r.error = 1
    assert r.status == "error"
    with pytest.raises(AttributeError):
        r.still_working = True


def test_msgs_and_str():
    assert OPResult(error=True, details="d").msgs == "None\nDetails: d"
    assert OPResult(error=True, msg="m", details="d").msgs == "m\nDetails: d"
    assert OPResult(error=True, msg="m").msgs == "m"
    assert str(OPResult(error=True, msg="m")) == "ERROR: m"
    assert str(OPResult(error=True, msg="m", details="d")) == "ERROR: m\nDetails:\nd"
    assert str(OPResult(still_working=True)) == "STILL_WORKING"
    r = OPResult(error=True)
    r.msg = 5
    with pytest.raises(TypeError, match="Expected unicode, got int"):
        r.msgs


@pytest.mark.parametrize("kwargs, expected", [
    (dict(error=True, error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION), True),
    (dict(success=True, error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION), False),
    (dict(error=True, error_code=OPResultErrorCode.ACCESS_DENIED), False),
    (dict(error=True), False),
    (dict(error=True, error_code="UNAUTHORIZED_OPERATION"), False),  # a text is not the member
])
def test_is_unauthorized(kwargs, expected):
    assert OPResult(**kwargs).is_unauthorized is expected


def test_json_round_trip():
    r = OPResult(error=True, msg="ü", details="d", process_uuid="p", user_error=True,
                 error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION)
    r.extra = [1]
    text = r.to_json()
    assert text == ('{"process_uuid": "p", "user_error": true, "status": "error", "msg": "\\u00fc", '
                    '"details": "d", "error_code": "UNAUTHORIZED_OPERATION", "extra": [1]}')
    del r.extra
    back = OPResult.from_json(r.to_json())
    assert vars(back) == vars(r)
    # a known code comes back as the member, so the rebuilt error stays unauthorised
    assert back.error_code is OPResultErrorCode.UNAUTHORIZED_OPERATION and back.is_unauthorized
    assert OPResult.from_json('{"error_code": "SOMETHING"}').error_code == "SOMETHING"


def test_success_json_text():
    assert OPResult(success=True).to_json() == (
        '{"process_uuid": null, "user_error": false, "status": "success", "msg": null, '
        '"details": null, "error_code": null}')


@pytest.mark.parametrize("text, exc, message", [
    ("null", TypeError, r"^argument after \*\* must be a mapping, not NoneType$"),
    ('{"bogus": 1}', TypeError, "unexpected keyword argument 'bogus'"),
    ("5", TypeError, "not iterable"),
    ("{nope", json.JSONDecodeError, "Expecting property name"),
])
def test_from_json_errors(text, exc, message):
    with pytest.raises(exc, match=message):
        OPResult.from_json(text)


def test_from_json_pairs_and_missing_status():
    assert OPResult.from_json('[["success", true], ["msg", "m"]]').status == "success"
    assert OPResult.from_json("{}").status == "unknown"
    with pytest.raises(TypeError, match="Argument 'json_str' has incorrect type"):
        OPResult.from_json(None)


def test_to_json_unencodable():
    r = OPResult()
    r.msg = object()
    with pytest.raises(TypeError, match="not JSON serializable"):
        r.to_json()


def test_call_errors_and_signature():
    with pytest.raises(TypeError, match="takes from 1 to 14 positional arguments but 15 were given"):
        OPResult(*range(14))
    with pytest.raises(TypeError, match="multiple values for argument 'unknown'"):
        OPResult(True, unknown=True)
    params = inspect.signature(OPResult.__init__).parameters
    assert list(params)[1:] == ["unknown", "success", "warning", "error", "still_working", "status",
                                "msg", "details", "exc_info", "exc_msg_in_details_only",
                                "error_code", "process_uuid", "user_error"]
    assert params["exc_msg_in_details_only"].default is False


FLAG = bool | None


@pytest.mark.parametrize("member, shown", [
    ("__init__", {"unknown": FLAG, "success": FLAG, "warning": FLAG, "error": FLAG, "still_working": FLAG,
                  "status": str | None, "msg": str | None, "details": str | None, "exc_info": FLAG,
                  "exc_msg_in_details_only": bool, "error_code": OPResultErrorCode | None,
                  "process_uuid": str | None, "return": None}),
    ("to_json", {"return": str}),
    ("from_json", {"json_str": str, "return": "OPResult"}),
    ("__str__", {"return": str}),
])
def test_declared_types_are_shown_at_run_time(member, shown):
    fn = getattr(OPResult, member)
    assert fn.__annotations__ == shown
    sig = inspect.signature(fn)
    assert {n: p.annotation for n, p in sig.parameters.items() if p.annotation is not p.empty} == \
        {k: v for k, v in shown.items() if k != "return"}
    assert sig.return_annotation == shown["return"]
    if member == "__init__":  # user_error is declared with no type; the class shows the same signature
        assert sig.parameters["user_error"].annotation is inspect.Parameter.empty
        assert str(inspect.signature(OPResult)) == str(sig.replace(parameters=list(sig.parameters.values())[1:]))


def test_shown_flag_and_code_types_are_not_checked():
    # flags are read by their truth value and the error code is stored as passed
    r = OPResult(success="yes", exc_msg_in_details_only=0, error_code="NOT_A_CODE")
    assert r.status == "success" and r.error_code == "NOT_A_CODE"


def test_error_code_members_are_text():
    assert [m.value for m in OPResultErrorCode] == [
        "OPT_IN_REQUIRED", "DRY_RUN_OPERATION", "UNAUTHORIZED_OPERATION", "ACCESS_DENIED",
        "SSO_ERROR", "UNKNOWN"]
    assert OPResultErrorCode.SSO_ERROR == "SSO_ERROR" and isinstance(OPResultErrorCode.SSO_ERROR, str)
    assert OPResult(success=True, error_code=OPResultErrorCode.UNKNOWN).error_code is OPResultErrorCode.UNKNOWN
