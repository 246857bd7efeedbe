"""Request headers, the x-trv- reply headers and the model metadata read,
against the model host peer."""
import pytest
import requests

from serving_helpers import TOKEN, version
from tarvenacore.api_def import ModelAPIHeaderMeta, ModelConfig
from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.servingline import ModelHostClient

META = {"model_id": 42, "model_version": "3", "model_deployment_key": "dk-1", "pod_name": "pod-a",
        "model_prefix": "p1", "model_name": "churn", "traffic_weight": 100, "auth_detail": "token",
        "extra_config": '{"gpu": false}'}
DEFAULTS = vars(ModelAPIHeaderMeta())


@pytest.mark.parametrize("keyword", ["traffic_weight", "model_deployment_key", "weight"])
def test_the_peer_sends_no_reply_header_the_service_does_not(model_host, keyword):
    with pytest.raises(AssertionError, match="reply headers the service does not send"):
        model_host.add_model("p1", "churn", "3", **{keyword: 1})
    assert model_host.models == {}
    model_host.add_model("p1", "churn", "3", Model_Id=1)                 # a header name in another case is one


def test_header_builders():
    assert ModelHostClient._get_header_dict("abc") == {"Authorization": "Bearer abc"}
    headers = ModelHostClient._get_in_cluster_header_dict("abc", 42, "churn", "3")
    assert list(headers.items()) == [("Authorization", "Bearer abc"), ("x-trv-model-id", "42"),
                                     ("x-trv-model-version", "3"), ("x-trv-model-prefix", "churn")]
    assert ModelHostClient._get_header_dict("a") is not ModelHostClient._get_header_dict("a")


@pytest.mark.parametrize("args, bad, expected", [
    ((None, 1, "p", "v"), "token", "str"),
    (("t", "42", "p", "v"), "model_id", "int"),
    (("t", True, "p", "v"), "model_id", "int"),
    (("t", 1, None, "v"), "prefix", "str"),
    (("t", 1, "p", 3), "version", "str"),
])
def test_in_cluster_headers_refuse_wrong_types(args, bad, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected {expected}, got "):
        ModelHostClient._get_in_cluster_header_dict(*args)


def test_metadata_read(client, host):
    meta, config, res = client.get_model_config(host.host_url, TOKEN, prefix="p1", model_name="churn",
                                                version_info=version("3"))
    assert res.success and type(meta) is ModelAPIHeaderMeta and vars(meta) == META
    assert type(config) is ModelConfig and (config.model_name, config.version_name, config.score) == ("churn", "3", 0.9)
    (call,) = host.requests
    assert (call.method, call.target, call.body_size) == ("GET", "/p1/churn/3/?get_meta=true", 0)
    assert call.header("Authorization") == "Bearer " + TOKEN
    assert not [k for k, _ in call.header_pairs if k.lower().startswith("x-trv")]


def test_given_model_address_is_used_exactly(client, host):
    host.script("GET", "/direct/", body={"model_name": "d"})
    meta, config, res = client.get_model_config("not used", TOKEN, model_api_url=host.host_url + "/direct/",
                                                prefix="p1", model_name="churn")
    assert res.success and config.model_name == "d"
    assert [r.target for r in host.requests] == ["/direct/"]
    # an empty address counts as not given
    meta, config, res = client.get_model_config(host.host_url, TOKEN, model_api_url="", prefix="p1",
                                                model_name="churn", version_info=version("3"))
    assert res.success and host.requests[-1].target == "/p1/churn/3/?get_meta=true"


@pytest.mark.parametrize("kw, text", [
    ({"model_name": "churn"}, "no model prefix provided"),
    ({"model_api_url": "", "prefix": "", "model_name": "churn"}, "no model prefix provided"),
    ({"prefix": "p1"}, "no model_name provided"),
    ({"prefix": "p1", "model_name": ""}, "no model_name provided"),
])
def test_missing_address_parts_are_refused_before_sending(client, host, kw, text):
    with pytest.raises(AssertionError, match=f"^{text}$"):
        client.get_model_config(host.host_url, TOKEN, **kw)
    assert host.requests == []


@pytest.mark.parametrize("args, bad", [((None, TOKEN), "host_url"), (("h", None), "token"), ((b"h", TOKEN), "host_url")])
def test_host_and_token_must_be_text(client, host, args, bad):
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected str, got "):
        client.get_model_config(*args, model_api_url=host.host_url + "/p1/churn/3/?get_meta=true")
    assert host.requests == []


def test_refused_token_still_fills_the_header_record(client, host):
    meta, config, res = client.get_model_config(host.host_url, "stale", prefix="p1", model_name="churn",
                                                version_info=version("3"))
    assert meta.model_id == 42 and config is None
    assert (res.status, res.error_code) == ("error", OPResultErrorCode.UNAUTHORIZED_OPERATION)
    assert res.msg == "Could not read model metadata for churn v3\nToken is not valid"


@pytest.mark.parametrize("kw, msg", [
    ({"prefix": "p1", "model_name": "gone", "version_info": version("3")},
     "Could not read model metadata for gone v3\nModel not found"),
    ({"prefix": "p1", "model_name": "gone", "version_info": version("")},
     "Could not read model metadata for gone\nModel not found"),
    ({"prefix": "p1", "model_name": "gone"}, "Could not read model metadata for gone\nModel not found"),
])
def test_not_found_names_the_model(client, host, kw, msg):
    meta, config, res = client.get_model_config(host.host_url, TOKEN, **kw)
    assert (vars(meta), config, res.msg, res.details, res.error_code) == \
        (DEFAULTS, None, msg, "prefix p1", OPResultErrorCode.UNKNOWN)


def test_failed_reply_without_model_name_or_json_body(client, host):
    host.script("GET", "/x/", status=404, body={"msg": "nope"})
    _, _, res = client.get_model_config("h", TOKEN, model_api_url=host.host_url + "/x/")
    assert res.msg == "Could not read model metadata for None\nnope"
    host.script("GET", "/x/", status=404, body="<h1>Not Found</h1>")
    _, _, res = client.get_model_config("h", TOKEN, model_api_url=host.host_url + "/x/", model_name="m")
    assert (res.msg, res.details) == ("Connection error 404", "<h1>Not Found</h1>")


@pytest.mark.parametrize("status, body, content_type", [
    (204, b"", None), (200, b"", None), (200, "<html>login</html>", None), (200, b"{not json", "application/json"),
    (200, [1, 2], None),  # JSON that the configuration record rejects
])
def test_successful_reply_without_a_configuration_is_an_error_result(client, host, status, body, content_type):
    host.script("GET", "/x/", status=status, body=body, content_type=content_type, headers={"x-trv-model-id": "5"})
    meta, config, res = client.get_model_config("h", TOKEN, model_api_url=host.host_url + "/x/")
    assert meta.model_id == 5 and config is None
    assert res.status == "error" and res.msg.startswith("Couldn't convert model_conf data from json.")
    assert "Error occurred" in res.msg or "occurred" in res.details


def test_header_names_any_case_and_a_bad_integer_stop_the_filling(client, host, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    host.script("GET", "/x/", body={}, headers={
        "X-TRV-MODEL-ID": "9", "X-Trv-Model-Version": "2", "x-trv-deployment-key": "dk", "x-trv-pod-name": "pod",
        "x-trv-model-prefix": "p", "x-trv-model-name": "n", "x-trv-model-weight": "heavy",
        "x-trv-auth-detail": "a", "x-trv-extra-config": "e"})
    meta, config, res = client.get_model_config("h", TOKEN, model_api_url=host.host_url + "/x/")
    assert res.success and type(config) is ModelConfig
    assert vars(meta) == {**DEFAULTS, "model_id": 9, "model_version": "2", "model_deployment_key": "dk",
                          "pod_name": "pod", "model_prefix": "p", "model_name": "n"}
    assert [e for e in logs.entries if "header" in e[1]] == [("ERROR", "Could not parse model api headers", True)]


def test_header_record_of_no_headers(client, capture_logs):
    logs = capture_logs(ModelHostClient.logger)
    meta = client.get_model_api_header_meta(None)
    assert type(meta) is ModelAPIHeaderMeta and vars(meta) == DEFAULTS and logs.records == []
    assert client.get_model_api_header_meta({"x-trv-model-weight": " 7 "}).traffic_weight == 7


def test_transport_errors_reach_the_caller(client):
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_model_config("http://127.0.0.1:9", TOKEN, prefix="p", model_name="m")


def test_requests_take_proxies_and_verification_from_the_settings(client, host, monkeypatch):
    """The peer stands in for the proxy: the model host's own name does not resolve."""
    proxy = host.host_url
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: ({"http": proxy, "https": proxy},
                                                                                  False))
    meta, config, res = client.get_model_config("http://models.invalid", TOKEN, prefix="p1", model_name="churn",
                                                version_info=version("3"))
    assert res.success and meta.model_id == 42
    (call,) = host.requests
    assert call.target == "http://models.invalid/p1/churn/3/?get_meta=true" and call.header("Host") == "models.invalid"
