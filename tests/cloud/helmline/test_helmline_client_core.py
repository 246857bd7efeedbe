"""K8sConsoleClient core: construction, factory, URLs, bearer header and the request envelope."""
import time

import pytest
import requests

from helm_helpers import EMAIL, api_calls, region_for
from peers.console import API, ConsolePeer
from requestspy import timeouts_asked
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.basestate import basestate_glbl
from tarvenacore.helmline import K8sConsoleClient, K8sConsoleClientFactory, K8sResponseConverter
from tarvenacore.passdesk import K8sTokenManager
from tarvenacore.skyatlas import CloudRegions, K8sRegion

TYPES = API + "workernode/workernodetype/"


def test_construction_sends_nothing_and_keeps_its_parts(peer, capture_logs):
    logs = capture_logs("tarvena.core")
    conf = K8sConfig(host_url=peer.host_url, email=EMAIL, refresh_token="rt-x")
    conf.set_password("pw-1")
    region = K8sRegion(conf)
    client = K8sConsoleClient(region)
    assert peer.requests == []
    assert logs.entries == [("DEBUG", "Creating Kubernetes client", False)]
    assert list(vars(client)) == ["region", "k8s_token_manager", "response_converter"]
    assert client.region is region and K8sConsoleClient.logger.name == "tarvena.core"
    tm = client.k8s_token_manager
    assert type(tm) is K8sTokenManager
    assert (tm.host_url, tm.refresh_token, tm.email, tm.password) == (peer.host_url, "rt-x", EMAIL, "pw-1")
    assert type(client.response_converter) is K8sResponseConverter
    assert client.response_converter.logger.name == "tarvena.core"


@pytest.mark.parametrize("region", [None, "k8s", CloudRegions.find("AWS", "eu-central-1")])
def test_region_of_another_kind_is_refused_after_the_debug_line(region, capture_logs):
    logs = capture_logs("tarvena.core")
    with pytest.raises(AssertionError) as err:
        K8sConsoleClient(region)
    assert str(err.value) == ""
    assert logs.lines("DEBUG") == ["Creating Kubernetes client"]


def test_factory_create_and_create_with_region(peer):
    client = K8sConsoleClientFactory.create(peer.host_url, None)
    conf = client.region.k8s_config
    assert type(client.region) is K8sRegion and client.region.name is None
    assert (conf.host_url, conf.refresh_token, conf.email) == (peer.host_url, None, "")
    client = K8sConsoleClientFactory.create(host_url="https://c.example", refresh_token="rt", email=EMAIL)
    assert (client.region.k8s_config.email, client.k8s_token_manager.refresh_token) == (EMAIL, "rt")
    region = region_for(peer)
    assert K8sConsoleClientFactory.create_with_region(region=region).region is region
    assert peer.requests[:0] == [] and api_calls(peer) == []


@pytest.mark.parametrize("kw, name, got", [
    ({"host_url": None, "refresh_token": "r"}, "host_url", "NoneType"),
    ({"host_url": b"http://h", "refresh_token": "r"}, "host_url", "bytes"),
    ({"host_url": "http://h", "refresh_token": "r", "email": None}, "email", "NoneType"),
])
def test_factory_create_refuses_wrong_types(kw, name, got):
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got {got}\)$"):
        K8sConsoleClientFactory.create(**kw)


@pytest.fixture
def pod_state(monkeypatch):
    """Sets the runtime context a platform pod would have."""
    def set_state(local, default_host, token, email="pod@corp.example"):
        cls = type(basestate_glbl)
        monkeypatch.setattr(cls, "is_local_k8s", property(lambda self: local))
        monkeypatch.setattr(cls, "default_k8s_host_url", property(lambda self: default_host))
        monkeypatch.setattr(cls, "user_email", property(lambda self: email))
        monkeypatch.setattr(basestate_glbl, "refresh_token", token)
    return set_state


@pytest.mark.parametrize("local, default_host, token, host", [
    (True, "https://cluster.example", "rt", basestate_glbl.internal_k8s_url),
    (False, "https://cluster.example", "rt", "https://cluster.example"),
    (False, "https://cluster.example", "", "https://cluster.example"),
])
def test_create_default(pod_state, local, default_host, token, host):
    pod_state(local, default_host, token)
    client = K8sConsoleClientFactory.create_default()
    conf = client.region.k8s_config
    assert (conf.host_url, conf.refresh_token, conf.email) == (host, token, "pod@corp.example")


def test_create_default_failures(pod_state):
    pod_state(False, None, "rt")
    with pytest.raises(AssertionError) as err:
        K8sConsoleClientFactory.create_default()
    assert str(err.value) == ""
    pod_state(False, "https://cluster.example", None)
    with pytest.raises(SystemError, match=r"^Couldn't get refresh_token\.$"):
        K8sConsoleClientFactory.create_default()


@pytest.mark.parametrize("host, method, arg, url", [
    ("http://h", "_get_console_api_url", "conn/connection/", "http://h/console/api/conn/connection/"),
    ("http://h/", "_get_console_api_url", "x", "http://h//console/api/x"),
    ("http://h", "_get_console_api_url", "/x", "http://h/console/api//x"),
    ("http://h", "_get_console_url", "login/?next=a b", "http://h/login/?next=a b"),
    ("https://h:8443", "_get_services_api_url", "assist/", "https://h:8443/services/api/assist/"),
])
def test_url_builders_join_unchanged(host, method, arg, url):
    client = K8sConsoleClientFactory.create(host, None)
    assert getattr(client, method)(arg) == url
    client.region.k8s_config.host_url = "http://moved"   # read at every call
    assert getattr(client, method)(arg).startswith("http://moved/")


@pytest.mark.parametrize("method, name", [("_get_console_url", "url_part"), ("_get_console_api_url", "api_name"),
                                          ("_get_services_api_url", "api_name")])
def test_url_builders_refuse_none(method, name):
    client = K8sConsoleClientFactory.create("http://h", None)
    with pytest.raises(TypeError, match=rf"^Argument '{name}' has incorrect type \(expected str, got NoneType\)$"):
        getattr(client, method)(None)


def test_auth_header_carries_a_bearer_token(peer, client):
    header = client._get_auth_header()
    assert list(header) == ["Authorization"] and header["Authorization"].startswith("Bearer ")
    assert peer.token_email(header["Authorization"][7:]) == EMAIL


@pytest.mark.parametrize("refresh_token", [None, "rt-unknown"])
def test_no_token_gives_an_empty_header_and_a_logged_error(peer, make_client, refresh_token, capture_logs):
    client = make_client(refresh_token=refresh_token)
    logs = capture_logs("tarvena.core")
    assert client._get_auth_header() == {}
    assert ("ERROR", "Unauthorized error occurred", True) in logs.entries
    # the request then goes out without the header and the console's 401 comes back as a result
    types, res = client.list_instance_types()
    assert types == [] and res.is_unauthorized
    assert "Authorization" not in api_calls(peer, "workernodetype/")[-1].headers


def test_token_manager_returning_none_gives_an_empty_header(client, monkeypatch, capture_logs):
    logs = capture_logs("tarvena.core")
    monkeypatch.setattr(client.k8s_token_manager, "get_access_token", lambda: None)
    assert client._get_auth_header() == {}
    assert logs.lines("ERROR") == ["Unauthorized error occurred"]


def test_each_request_carries_a_fresh_header_and_nothing_else(peer, client, monkeypatch):
    tokens = iter([peer.make_access_token(EMAIL), peer.make_access_token(EMAIL, ttl=100)])
    monkeypatch.setattr(client.k8s_token_manager, "get_access_token", lambda: next(tokens))
    client.list_instance_types()
    client.list_instance_templates()
    first, second = api_calls(peer)
    assert first.bearer != second.bearer
    assert "Cookie" not in first.headers and first.body == b""


def test_status_204_with_empty_body_is_a_success(peer, client):
    peer.script("DELETE", API + "conn/connection/c1/", status=204, body=b"")
    assert client.delete_connection("c1").success


@pytest.mark.parametrize("status", [400, 401, 404, 500])
def test_failed_statuses_go_to_the_error_rules(peer, client, status):
    peer.script("GET", TYPES, status=status, body={"msg": "no"})
    types, res = client.list_instance_types()
    assert types == [] and not res.success and res.msg == "Could not get Worker types.\nno"
    assert res.is_unauthorized is (status == 401)


# (made when the test runs: every test process collects the suite and would hold them)
@pytest.mark.parametrize("body", [lambda: "<html>" + "x" * (4 << 20) + "</html>",
                                  lambda: {"msg": "m" * (4 << 20), "details": "d" * (4 << 20)}], ids=["page", "json"])
def test_a_huge_error_reply_gives_an_error_of_bounded_size(peer, client, capture_logs, body):
    """Only the first few KiB of a failed reply are kept (with a note that it was cut), in the result
    and in the logged error."""
    logs = capture_logs("tarvena.core")
    peer.script("GET", TYPES, status=500, body=body())
    types, res = client.list_instance_types()
    assert types == [] and not res.success
    assert len(res.msg) + len(res.details) < 20_000 and "reply cut" in res.msg + res.details
    assert all(len(r.getMessage()) < 40_000 for r in logs.records)


def test_console_that_does_not_answer_in_5_seconds_raises_the_time_out(peer, client, monkeypatch):
    client._get_auth_header()  # token first, so only the listing waits
    peer.script("GET", TYPES, body=[], delay=60)  # held until the console stops: a reply would come too late
    asked = timeouts_asked(monkeypatch)
    start = time.monotonic()
    with pytest.raises(requests.exceptions.ReadTimeout):
        client.list_instance_types()
    assert time.monotonic() - start > 4.9 and asked == [5]


def test_unreachable_console_raises_the_connection_error():
    client = K8sConsoleClientFactory.create("http://127.0.0.1:9", None)
    with pytest.raises(requests.exceptions.ConnectionError):
        client.get_cloud_nodes()


# --- proxy and TLS -----------------------------------------------------------------

@pytest.fixture
def settings_restored():
    names = ["network__proxy_host", "network__proxy_port", "network__proxy_user", "network__proxy_pwd",
             "network__bypass_ssl_verification"]
    saved = {n: getattr(basesettings_glbl, n) for n in names}
    yield basesettings_glbl
    for n, v in saved.items():
        setattr(basesettings_glbl, n, v)


def test_requests_pass_through_the_configured_proxy(peer, settings_restored, capture_logs):
    """The peer stands in for the proxy: the console's own address does not resolve."""
    s = settings_restored
    s.network__proxy_host, s.network__proxy_port = "127.0.0.1", str(peer.port)
    s.network__proxy_user, s.network__proxy_pwd = "proxyuser", "proxy-Secret-9"
    client = K8sConsoleClient(region_for(peer, host_url="http://console.invalid"))
    types, res = client.list_instance_types()
    assert res.success and [t.instance_type for t in types] == ["small"]
    call = api_calls(peer, "workernodetype/")[0]
    assert call.headers["Host"] == "console.invalid" and "Proxy-Authorization" in call.headers


@pytest.fixture
def tls_peer():
    peer = ConsolePeer(tls=True).start()   # the session certificate of certsmith, for "localhost"
    peer.add_user(EMAIL, "pw")
    peer.worker_types.append({"name": "small", "cpu_cores": 2, "memory_gb": 4})
    yield peer
    peer.stop()


@pytest.mark.parametrize("bypass, trust_root, host, outcome", [
    (False, False, "localhost", "refused"),    # checks are on by default: an unknown issuer
    (False, True, "127.0.0.1", "refused"),     # a trusted issuer, but the name is not the certificate's
    (False, True, "localhost", "ok"),          # the session chain verifies once its root is trusted
    (True, False, "127.0.0.1", "ok"),          # the user's bypass setting turns the checks off
])
def test_certificates_are_checked_unless_the_bypass_setting_is_on(tls_peer, settings_restored, monkeypatch,
                                                                  tmp_path, bypass, trust_root, host, outcome):
    assert settings_restored.get_requests_proxy_settings()[1] is True   # verification is on unless bypassed
    if bypass:
        settings_restored.network__bypass_ssl_verification = True
    if trust_root:
        bundle = tmp_path / "root.pem"
        bundle.write_text(tls_peer.root_ca_pem)
        monkeypatch.setenv("REQUESTS_CA_BUNDLE", str(bundle))
    client = K8sConsoleClient(region_for(tls_peer, host_url=f"https://{host}:{tls_peer.port}"))
    if outcome == "refused":
        with pytest.raises(requests.exceptions.SSLError):
            client.list_instance_types()
        assert api_calls(tls_peer) == []
    else:
        types, res = client.list_instance_types()
        assert res.success and types[0].instance_type == "small"
