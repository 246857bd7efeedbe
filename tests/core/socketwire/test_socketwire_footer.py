"""APIFooter: writing and finding the footer that closes a websocket message."""
import json

import pytest

from tarvenacore.basekinds import CoreDef
from tarvenacore.socketwire import APIFooter, SysCmd
from coredef_values import set_constant

TAG = "<)(>"
NO_OPENING = "Could not get message footer. Found the end tag but not the opening tag"


def test_constants():
    names = [k for k in vars(APIFooter) if k.isupper()]
    assert names[0] == "NO_BODY" and APIFooter.NO_BODY == ")NO_BODY("
    assert len(names) == 22
    assert all(getattr(APIFooter, k) == k for k in names[1:])


@pytest.mark.parametrize("d", [
    {}, {"OP_RESULT": "success", "OP_RESULT_MSG": None, "n": 1.5, "l": [1, True]},
    {"é": "日本", "emoji": "\U0001F600"}, {"FILE_CHUNK": 3, "nested": {"a": [None]}},
    {"NODE_PATH": "a<b>c", "CLOUD_PATH": "<)(", 1: float("nan")},   # '<' stays as is without the whole tag
])
def test_generate_is_json_dumps_between_tags(d):
    text = APIFooter.generate(d)
    assert text == TAG + json.dumps(d) + TAG
    assert text.isascii()


def test_generate_empty_dict_is_ten_characters():
    assert APIFooter.generate({}) == "<)(>{}<)(>"


def test_generate_escapes_tag_inside_values():
    d = {"NODE_PATH": "/data/<)(>/x<y", "<)(>": 1}
    text = APIFooter.generate(d)
    assert text.count(TAG) == 2 and "\\u003c" in text
    assert APIFooter.locate("body" + text) == (d, 4)


@pytest.mark.parametrize("value, kind", [(None, "NoneType"), ([["OP_RESULT", 1]], "list"), ("{}", "str")])
def test_generate_refuses_non_dictionaries(value, kind):
    with pytest.raises(TypeError, match=rf"^Argument 'footer_dict' has incorrect type \(expected dict, got {kind}\)$"):
        APIFooter.generate(value)


def test_generate_refuses_non_json_values():
    with pytest.raises(TypeError):
        APIFooter.generate({"x": object()})


@pytest.mark.parametrize("message", ["", "abc", "x<)(>{}<)(>y", "a<)(>{}<)(>\n", b"", b"abc", b"a<)(>{}<)(>\n",
                                     bytearray(b"x")])
def test_no_footer(message):
    assert APIFooter.locate(message) == (None, None)


@pytest.mark.parametrize("message", ["<)(>", "abc<)(>", "1234567<)(>", "{}<)(>", b"<)(>", b"no opening tag<)(>"])
def test_closing_tag_without_opening_tag(message):
    with pytest.raises(SystemError, match=f"^{NO_OPENING}$"):
        APIFooter.locate(message)


@pytest.mark.parametrize("body", ["", "plain", "has <)(> the tag <)(>", "ünïcödé 日本 \U0001F600" * 10, APIFooter.NO_BODY])
def test_round_trip_text_and_bytes(body):
    footer = {"OP_RESULT": "success", "OP_RESULT_MSG": "héllo", "DF_TOTAL_ROWS": 10}
    text = body + APIFooter.generate(footer)
    assert APIFooter.locate(text) == (footer, len(body))
    raw = text.encode("utf-8")
    assert APIFooter.locate(raw) == (footer, len(body.encode("utf-8")))
    assert APIFooter.locate(memoryview(raw)) == (footer, len(body.encode("utf-8")))
    assert APIFooter.locate(bytearray(raw)) == (footer, len(body.encode("utf-8")))


def test_footer_with_raw_utf8_bytes_is_decoded():
    raw = b"body" + b"<)(>" + json.dumps({"k": "日本"}, ensure_ascii=False).encode() + b"<)(>"
    assert APIFooter.locate(raw) == ({"k": "日本"}, 4)


@pytest.mark.parametrize("message", ["body<)(><)(>", b"<)(><)(>", "x<)(>{broken<)(>", b"x<)(>\xff<)(>",
                                     'x<)(>{"a": "<)(>"}<)(>'])
def test_undecodable_footer_raises_value_error(message):
    with pytest.raises(ValueError):
        APIFooter.locate(message)


def footer_of_length(n):
    # a JSON string of exactly n characters
    return json.dumps("x" * (n - 2))


@pytest.mark.parametrize("kind", [str, bytes])
def test_scan_bound(kind):
    limit = CoreDef.API_MAX_MESSAGE_FOOTER_LEN
    ok = "body" + TAG + footer_of_length(limit - 1) + TAG
    too_long = "body" + TAG + footer_of_length(limit) + TAG
    if kind is bytes:
        ok, too_long = ok.encode(), too_long.encode()
    assert APIFooter.locate(ok) == ("x" * (limit - 3), 4)
    with pytest.raises(SystemError, match=NO_OPENING):
        APIFooter.locate(too_long)


def test_scan_bound_is_read_on_every_call(monkeypatch):
    msg = "b" + TAG + footer_of_length(10) + TAG
    assert APIFooter.locate(msg)[1] == 1
    set_constant(monkeypatch, "API_MAX_MESSAGE_FOOTER_LEN", 10)
    with pytest.raises(SystemError):
        APIFooter.locate(msg)
    set_constant(monkeypatch, "API_MAX_MESSAGE_FOOTER_LEN", 11)
    assert APIFooter.locate(msg)[1] == 1


@pytest.mark.parametrize("width", ["a", "\u00e9", "\u65e5", "\U0001F600"])
def test_long_text_of_every_width_matches_rfind(width):
    body = width * 300_000 + "<)(>"
    footer = {"DF_META": width}
    msg = body + APIFooter.generate(footer)
    pos = msg.rfind(TAG, 0, len(msg) - 4)
    assert APIFooter.locate(msg) == (json.loads(msg[pos + 4:-4]), pos) == (footer, len(body))


def test_locate_rejects_other_types():
    with pytest.raises(TypeError):
        APIFooter.locate(None)
    with pytest.raises(TypeError):
        APIFooter.locate(12)


def test_syscmd():
    assert SysCmd.CREATE_EXT_SVC_NAME == "EXT_SVC_NAME" and SysCmd.EXT_SVC_PORT == "EXT_SVC_PORT"
    assert not hasattr(SysCmd, "EXT_SVC_NAME")
    assert (SysCmd.SYS_PROCESS_COUNT, SysCmd.MAX_SYS_DICT_SIZE, SysCmd.INTERNAL_PORT_RANGE_BEGIN) == (1, 10000, 50000)
    keys = [k for k in vars(SysCmd) if k.isupper()]
    assert len(keys) == 33 and keys[0] == "SYS_PROCESS_COUNT" and keys[-1] == "BC_MSG_VAL"
    for k in keys:
        v = getattr(SysCmd, k)
        assert isinstance(v, int) or v == k or k == "CREATE_EXT_SVC_NAME"


@pytest.mark.parametrize("text", [
    '{"OP_RESULT": "success"}', '[1, 2.5, null]', '{ "a" : [true, {"b": "\\u00e9"}] }', '{"a": NaN, "b": 1e400}',
    '{"a": 1} ', '{"a": 1}{"b": 2}', '{"a": }', '{"a": 1', '{"a": "x\\ud800"}', '{}', '[]', '{"a": 1}]',
])
@pytest.mark.parametrize("kind", [str, bytes])
def test_footer_json_is_read_as_json_loads_reads_it(text, kind):
    """The footer's JSON: json.loads's value, or its error (type and text)."""
    message = kind("body" + TAG + text + TAG) if kind is str else ("body" + TAG + text + TAG).encode()
    try:
        expected = (json.loads(text), 4)
    except ValueError as e:
        with pytest.raises(type(e)) as got:
            APIFooter.locate(message)
        assert str(got.value) == str(e)
        return
    got = APIFooter.locate(message)
    assert repr(got) == repr(expected)  # NaN compares unequal to itself
