"""The code assistant of the console's services API."""
import pytest

from helm_helpers import api_calls
from tarvenacore.basekinds import OPResultErrorCode

GPT = "/services/api/ml/gpt/"


def test_request_with_the_query_alone(peer, client):
    code, res = client.gpt_get_code("sum column a")
    req = api_calls(peer)[-1]
    assert (req.method, req.target, req.bearer is not None) == ("POST", GPT, True)
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert req.form_pairs == [("user_query", "sum column a"), ("code_language", "python")]
    assert (code, res.success, res.msg) == ("# python: sum column a\n", True, None)


@pytest.mark.parametrize("sample, pairs", [
    ("", [("user_query", "q"), ("code_language", "sql"), ("sample_data", "")]),
    ("a,b\n1,2", [("user_query", "q"), ("code_language", "sql"), ("sample_data", "a,b\n1,2")]),
    (None, [("user_query", "q"), ("code_language", "sql")]),
])
def test_sample_data_field(peer, client, sample, pairs):
    client.gpt_get_code(user_query="q", code_language="sql", sample_data=sample)
    assert api_calls(peer)[-1].form_pairs == pairs


@pytest.mark.parametrize("body, content_type, code", [
    (b"", "text/plain", ""), ("größe = 1\n".encode(), "text/plain", "größe = 1\n"),
    ("größe".encode("latin-1"), "text/plain; charset=latin-1", "größe"),
    (b'{"code": 1}', "application/json", '{"code": 1}'),
])
def test_reply_is_taken_as_text(peer, client, body, content_type, code):
    peer.script("POST", GPT, body=body, content_type=content_type)
    got, res = client.gpt_get_code("q")
    assert got == code and res.success


@pytest.mark.parametrize("status, code", [(500, OPResultErrorCode.UNKNOWN), (401, OPResultErrorCode.UNAUTHORIZED_OPERATION)])
def test_refused_request(peer, client, status, code):
    peer.script("POST", GPT, status=status, body={"msg": "assistant unavailable", "details": "quota"})
    got, res = client.gpt_get_code("q")
    # the failure text is the system's own, although it speaks of a connection
    assert got is None and (res.msg, res.details) == ("Could not create connection\nassistant unavailable", "quota")
    assert res.error_code == code


def test_without_a_token_the_request_still_goes_out(peer, make_client):
    got, res = make_client(refresh_token="rt-unknown").gpt_get_code("q")
    assert got is None and res.is_unauthorized and "Authorization" not in api_calls(peer)[-1].headers


@pytest.mark.parametrize("args, name, got", [((None,), "user_query", "NoneType"), (("q", None), "code_language", "NoneType"),
                                             (("q", "py", 5), "sample_data", "int")])
def test_argument_types(peer, client, args, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        client.gpt_get_code(*args)
    assert api_calls(peer) == []
