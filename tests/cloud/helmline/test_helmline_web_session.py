"""Signing in to the console's web pages as a browser and the hidden-input parser."""
import pytest

from helm_helpers import EMAIL, PASSWORD, region_for
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.helmline import HiddenInputParser, K8sConsoleClient
from tarvenacore.skyatlas import K8sRegion

LOGIN = "/home/accounts/login/"
NO_PAGE_TOKEN = "Could not find csrf token in admin console login page?"
NO_COOKIE_TOKEN = "Could not find csrf token in admin console cookies??"


@pytest.fixture
def web_client(peer):
    """A client whose login holds the e-mail and password of the peer's user."""
    return K8sConsoleClient(region_for(peer, password=PASSWORD))


def web_calls(peer):
    return [r for r in peer.requests if not r.path.startswith("/console/api/")]


def page(*inputs):
    return "<html><body><form>" + "".join(inputs) + "</form></body></html>"


def test_sign_in_returns_the_session_cookies(peer, web_client, capture_logs):
    logs = capture_logs("tarvena.core")
    cookies = web_client.get_console_browser_session_cookies()
    session = next(iter(peer.sessions))
    assert cookies == {"csrftoken": peer.csrf_token, "sessionid": session, "messages": "welcome"}
    assert peer.sessions[session] == EMAIL
    get, post, home = web_calls(peer)
    login_url = peer.host_url + LOGIN
    assert (get.method, get.target, get.body) == ("GET", LOGIN, b"")
    assert (post.method, post.target) == ("POST", LOGIN)
    assert post.form_pairs == [("username", EMAIL), ("password", PASSWORD), ("csrfmiddlewaretoken", peer.csrf_token)]
    assert post.headers["Referer"] == login_url and post.cookies == {"csrftoken": peer.csrf_token}
    assert (home.method, home.target, home.cookies["sessionid"]) == ("GET", "/home/", session)   # redirect followed
    # the browser session never carries the bearer token, nor asks for one
    assert all("Authorization" not in r.headers for r in peer.requests)
    assert peer.requests == web_calls(peer)
    assert logs.entries == []


def test_token_from_the_cookie_when_the_page_has_none(peer, web_client, capture_logs):
    logs = capture_logs("tarvena.core")
    peer.login_page = page('<input type="text" name="csrfmiddlewaretoken" value="not-hidden">')
    cookies = web_client.get_console_browser_session_cookies()
    assert cookies is not None and "sessionid" in cookies
    assert logs.lines("ERROR") == [NO_PAGE_TOKEN]
    assert web_calls(peer)[1].form["csrfmiddlewaretoken"] == peer.csrf_token


@pytest.mark.parametrize("inputs, token", [
    (['<input type="hidden" name="csrfmiddlewaretoken" value="{csrf}">',
      '<input type="hidden" name="csrfmiddlewaretoken" value="later">'], "page"),
    (['<input type="hidden" value="nameless">', '<input type="hidden" name="csrfmiddlewaretoken" value="{csrf}">'],
     "page"),
    (['<input type="hidden" name="csrfmiddlewaretoken">',
      '<input type="hidden" name="csrfmiddlewaretoken" value="later">'], "cookie"),
    (['<input type="HIDDEN" name="csrfmiddlewaretoken" value="upper">'], "cookie"),
    (['<INPUT TYPE="hidden" NAME="csrfmiddlewaretoken" VALUE="{csrf}"/>'], "page"),
])
def test_which_form_token_is_sent(peer, web_client, capture_logs, inputs, token):
    logs = capture_logs("tarvena.core")
    peer.login_page = page(*inputs)
    peer.csrf_cookie = True
    assert web_client.get_console_browser_session_cookies() is not None
    assert web_calls(peer)[1].form["csrfmiddlewaretoken"] == peer.csrf_token
    assert logs.lines("ERROR") == ([] if token == "page" else [NO_PAGE_TOKEN])


def test_empty_token_on_the_page_counts_as_found(peer, web_client, capture_logs):
    logs = capture_logs("tarvena.core")
    peer.login_page = page('<input type="hidden" name="csrfmiddlewaretoken" value="">')
    assert web_client.get_console_browser_session_cookies() is None      # the peer refuses the empty token
    assert web_calls(peer)[1].form_pairs[-1] == ("csrfmiddlewaretoken", "")
    assert logs.lines("ERROR") == ["Could not get session cookies for console admin page: Error 403"]


@pytest.mark.parametrize("status", [200, 404, 500])
def test_no_token_anywhere_ends_without_login(peer, web_client, capture_logs, status):
    logs = capture_logs("tarvena.core")
    peer.script("GET", LOGIN, status=status, body=page('<input type="hidden" name="other" value="x">'))
    assert web_client.get_console_browser_session_cookies() is None
    assert logs.lines("ERROR") == [NO_PAGE_TOKEN, NO_COOKIE_TOKEN]
    assert [r.method for r in web_calls(peer)] == ["GET"]


def test_error_page_with_a_cookie_still_signs_in(peer, web_client):
    peer.script("GET", LOGIN, status=404, body="<html>Not found</html>",
                headers=[("Set-Cookie", f"csrftoken={peer.csrf_token}; Path=/")])
    assert "sessionid" in web_client.get_console_browser_session_cookies()


def test_refused_login(peer, make_client, capture_logs):
    logs = capture_logs("tarvena.core")
    client = K8sConsoleClient(region_for(peer, password="wrong-Secret-7"))
    assert client.get_console_browser_session_cookies() is None
    assert logs.lines("ERROR") == ["Could not get session cookies for console admin page: Error 403"]
    assert logs.lines("DEBUG")[-1] == ("Session cookies error response: "
                                       "<html><body>Please enter a correct e-mail and password.</body></html>")
    assert "wrong-Secret-7" not in logs.text and peer.csrf_token not in logs.text


def test_login_without_a_stored_password_leaves_the_field_out(peer, client):
    assert client.k8s_token_manager.password is None
    assert client.get_console_browser_session_cookies() is None
    assert [k for k, _ in web_calls(peer)[1].form_pairs] == ["username", "csrfmiddlewaretoken"]


def test_unreachable_console(peer, capture_logs):
    logs = capture_logs("tarvena.core")
    conf = K8sConfig(host_url=peer.host_url, email=EMAIL, refresh_token="rt")
    conf.set_password(PASSWORD)
    client = K8sConsoleClient(K8sRegion(conf, name="blue"))
    peer.stop()
    assert client.get_console_browser_session_cookies() is None
    assert logs.entries[1:] == [("ERROR", "Could not generate session cookie for service", True)]
    assert PASSWORD not in logs.text


def test_both_requests_wait_at_most_ten_seconds(peer, web_client, monkeypatch):
    import requests
    seen = []
    real = requests.Session.request

    def spy(self, method, url, **kw):
        seen.append((method, kw.get("timeout"), kw.get("proxies"), kw.get("verify")))
        return real(self, method, url, **kw)
    monkeypatch.setattr(requests.Session, "request", spy)
    web_client.get_console_browser_session_cookies()
    # proxies and verification of the settings are not applied: the HTTP client's defaults
    assert seen == [("GET", 10, None, None), ("POST", 10, None, None)]


def test_settings_proxy_is_not_used(peer, capture_logs):
    """With the settings' proxy pointing at the peer, the REST calls reach a console whose own
    address does not resolve; the browser session does not take that proxy and fails."""
    from tarvenacore.basesettings import basesettings_glbl as s
    names = ["network__proxy_host", "network__proxy_port"]
    saved = {n: getattr(s, n) for n in names}
    try:
        s.network__proxy_host, s.network__proxy_port = "127.0.0.1", str(peer.port)
        conf = K8sConfig(host_url="http://console.invalid", email=EMAIL, refresh_token=peer.issue_refresh_token(EMAIL))
        conf.set_password(PASSWORD)
        client = K8sConsoleClient(K8sRegion(conf, name="blue"))
        assert client.get_model_prefixes()[1].success
        logs = capture_logs("tarvena.core")
        assert client.get_console_browser_session_cookies() is None
        assert logs.lines("ERROR") == ["Could not generate session cookie for service"]
    finally:
        for n, v in saved.items():
            setattr(s, n, v)


# --- the parser ------------------------------------------------------------------------

@pytest.mark.parametrize("html, collected", [
    ('<input type="hidden" name="a" value="x&amp;y">', [{"type": "hidden", "name": "a", "value": "x&y"}]),
    ('<INPUT Type="hidden" NAME="b" disabled>', [{"type": "hidden", "name": "b", "disabled": None}]),
    ('<input type="HIDDEN" name="c">', []),
    ('<input type="hidden" name="d"/>', [{"type": "hidden", "name": "d"}]),
    ('<input name="e">', []), ('<div type="hidden">', []),
    ('<input type="text" type="hidden" name="f">', [{"type": "hidden", "name": "f"}]),
    ('<input type="hidden" name="g"><p><input type="hidden" name="h" value="">',
     [{"type": "hidden", "name": "g"}, {"type": "hidden", "name": "h", "value": ""}]),
])
def test_hidden_input_parser(html, collected):
    parser = HiddenInputParser()
    assert parser.hidden_inputs == []
    parser.feed(html)
    assert parser.hidden_inputs == collected


def test_parser_is_an_html_parser():
    import html.parser
    assert issubclass(HiddenInputParser, html.parser.HTMLParser)
    assert HiddenInputParser.__module__ == "tarvenacore.helmline"
