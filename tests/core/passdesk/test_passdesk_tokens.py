"""K8sTokenManager against the loopback console peer."""
import datetime as dt
import html
import json
import logging
import threading
import time

import jwt
import pytest
import requests
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from peers.console import API
from tarvenacore.passdesk import K8sTokenManager
from tarvenacore.util import UnauthorizedError

LOGIN = API + "auth/"
REFRESH = API + "auth/refresh/"
NO_CREDENTIALS = ("Could not get a new access token since user name and password is not saved or provided. \n\n"
                  "Please restart the app to enter your credentials again. If you are using the SDK, please get a "
                  "fresh access token.")
EMAIL, PASSWORD = "ann@corp.example", "pa55-w0rd!"


@pytest.fixture
def peer(console):
    console.add_user(EMAIL, PASSWORD, username="ann")
    return console


@pytest.fixture
def core_log(capture_logs):
    """Records of the CORE channel (its logger may not propagate to the root)."""
    return capture_logs("tarvena.core")


def manager(peer, **kw):
    return K8sTokenManager(host_url=peer.host_url, **kw)


def exp_of(token):
    return jwt.decode(token, options={"verify_signature": False})["exp"]


def test_load_imports_its_collaborators_but_not_jwt(run_py):
    res = run_py("""
        import sys
        import tarvenacore.passdesk
        print(*(name in sys.modules for name in ("requests", "tarvenacore.api_k8s", "tarvenacore.util",
                                                 "tarvenacore.basesettings", "tarvenacore.journaldesk", "jwt")))
        """).check()
    assert res.stdout.split() == ["True"] * 5 + ["False"]


def test_class_members_and_fresh_manager(peer):
    assert K8sTokenManager.logger.name == "tarvena.core"
    assert (K8sTokenManager.DEFAULT_TOKEN_VALIDITY_SEC, K8sTokenManager.DEFAULT_MAX_TOKEN_VALIDITY_SEC) == (60, 300)
    m = K8sTokenManager("http://h", "r", "e", "p")
    assert list(vars(m))[:6] == ["host_url", "refresh_token", "email", "password", "_access_token",
                                 "_access_token_valid_until"]
    assert (m._access_token, m._access_token_valid_until) == (None, None)
    assert peer.requests == []


def test_refresh_then_cache(peer):
    rt = peer.issue_refresh_token(EMAIL)
    m = manager(peer, refresh_token=rt, email=EMAIL, password=PASSWORD)
    token = m.get_access_token()
    assert [r.path for r in peer.requests] == [REFRESH]
    req = peer.requests[0]
    assert req.body == f"refresh={rt}".encode() and "Authorization" not in req.headers
    assert req.headers["Content-Type"] == "application/x-www-form-urlencoded"
    assert m.get_access_token() == token and m.get_access_token(299) == token
    assert len(peer.requests) == 1
    assert m._access_token_valid_until == dt.datetime.fromtimestamp(exp_of(token), dt.timezone.utc)
    assert m._access_token_valid_until.utcoffset() is not None and m.refresh_token == rt


def test_refused_refresh_falls_back_to_login(peer, core_log):
    m = manager(peer, refresh_token="stale", email=EMAIL, password=PASSWORD)
    token = m.get_access_token()
    assert [r.path for r in peer.requests] == [REFRESH, LOGIN]
    login = peer.requests[1]
    assert login.form == {"email": EMAIL, "password": PASSWORD}
    assert login.body.decode().startswith("email=")
    assert m.refresh_token in peer.refresh_tokens and m.refresh_token != "stale"
    assert exp_of(token) > time.time()
    [record] = core_log.records
    assert record.getMessage() == "Couldn't refresh token" and record.levelno == logging.ERROR
    assert record.exc_info[0] is UnauthorizedError
    logged = core_log.text
    assert "Unable to get access token with refresh token." in logged
    assert PASSWORD not in logged and "stale" not in logged and token not in logged
    # the next renewal uses the refresh token from the login reply
    m._access_token_valid_until = None
    m.get_access_token()
    assert [r.path for r in peer.requests] == [REFRESH, LOGIN, REFRESH]


class _RefusingRenewal(K8sTokenManager):
    def _get_new_access_token_with_refresh_token(self):
        raise UnauthorizedError("refused by the override")


@pytest.mark.parametrize("kind, last_line", [
    (K8sTokenManager, "UnauthorizedError: Unable to get access token with refresh token. "),
    (_RefusingRenewal, "UnauthorizedError: refused by the override"),
])
def test_refused_refresh_is_logged_with_its_traceback(peer, core_log, kind, last_line):
    m = kind(host_url=peer.host_url, refresh_token="stale", email=EMAIL, password=PASSWORD)
    m.get_access_token()
    assert core_log.entries == [("ERROR", "Couldn't refresh token", True)]
    [record] = core_log.records
    assert record.exc_info[2] is not None
    text = core_log.text
    assert text.startswith("Couldn't refresh token\nTraceback (most recent call last):\n")
    assert "get_access_token" in text and last_line in text
    if kind is _RefusingRenewal:
        # the frames the error passed through are kept
        assert "in _get_new_access_token_with_refresh_token" in text


def test_refused_refresh_without_password(peer, core_log):
    m = manager(peer, refresh_token="stale", email=EMAIL)
    with pytest.raises(UnauthorizedError) as err:
        m.get_access_token()
    assert str(err.value) == NO_CREDENTIALS
    assert [r.getMessage() for r in core_log.records] == ["Couldn't refresh token"]
    assert m._access_token is None


def test_no_credentials_makes_no_request(peer):
    with pytest.raises(UnauthorizedError, match="^Could not get a new access token"):
        manager(peer, email=EMAIL, password="").get_access_token()
    assert peer.requests == []


def test_null_access_in_renewal_goes_to_login_without_log(peer, core_log):
    peer.script("POST", REFRESH, 200, {"access": None})
    m = manager(peer, refresh_token="rt", email=EMAIL, password=PASSWORD)
    m.get_access_token()
    assert [r.path for r in peer.requests] == [REFRESH, LOGIN] and core_log.records == []


@pytest.mark.parametrize("ttl, reused", [(61, True), (60, False), (-5, False)])
def test_cache_boundary_default_figure(peer, ttl, reused):
    m = manager(peer, email=EMAIL, password=PASSWORD)
    cached = peer.make_access_token(EMAIL, ttl=ttl)
    m._set_access_token(cached)
    got = m.get_access_token()
    assert (got == cached) is reused
    assert len(peer.requests) == (0 if reused else 1)


def test_validity_figure_bounds(peer):
    m = manager(peer, email=EMAIL, password=PASSWORD)
    m._set_access_token(peer.make_access_token(EMAIL, ttl=3600))
    assert m.get_access_token(299) == m._access_token
    with pytest.raises(AssertionError, match="^token_validity_sec must be under 300$"):
        m.get_access_token(300)
    assert peer.requests == []


def test_negative_figure_counts_as_zero(peer):
    m = manager(peer, email=EMAIL, password=PASSWORD)
    expired = peer.make_access_token(EMAIL, ttl=-30)
    m._set_access_token(expired)
    assert m._existing_access_token_is_valid(-100) is False
    assert m.get_access_token(-100) != expired
    fresh = peer.make_access_token(EMAIL, ttl=30)
    m._set_access_token(fresh)
    assert m._existing_access_token_is_valid(-100) is True and m._existing_access_token_is_valid(0) is True


def test_figures_are_read_through_the_instance(peer):
    class Patient(K8sTokenManager):
        DEFAULT_TOKEN_VALIDITY_SEC = 10
        DEFAULT_MAX_TOKEN_VALIDITY_SEC = 1000

    m = Patient(host_url=peer.host_url, email=EMAIL, password=PASSWORD)
    m._set_access_token(peer.make_access_token(EMAIL, ttl=30))
    assert m._existing_access_token_is_valid() is True
    assert m._existing_access_token_is_valid(500) is False
    m.DEFAULT_MAX_TOKEN_VALIDITY_SEC = 300.0   # a shadowing figure of another number type
    with pytest.raises(AssertionError, match=r"^token_validity_sec must be under 300\.0$"):
        m._existing_access_token_is_valid(500)
    assert m._existing_access_token_is_valid(299) is False


def test_negative_default_figure_counts_as_zero(peer):
    m = manager(peer, email=EMAIL, password=PASSWORD)
    m.DEFAULT_TOKEN_VALIDITY_SEC = -100
    m._set_access_token(peer.make_access_token(EMAIL, ttl=-30))
    assert m._existing_access_token_is_valid() is False


@pytest.mark.parametrize("call, arg", [
    ("get_access_token", True), ("get_access_token", 2.5), ("get_access_token", "5"),
    ("_existing_access_token_is_valid", 1.0), ("_set_access_token", None), ("_get_api_url", 3),
])
def test_declared_types(peer, call, arg):
    m = manager(peer, email=EMAIL, password=PASSWORD)
    with pytest.raises(TypeError, match=r"^Argument '\w+' has incorrect type \(expected \w+, got \w+\)$"):
        getattr(m, call)(arg)
    assert peer.requests == []


@pytest.mark.parametrize("kwargs", [{"host_url": None}, {"host_url": "h", "password": 5}, {"host_url": "h", "email": b"x"}])
def test_constructor_types(kwargs):
    with pytest.raises(TypeError, match="has incorrect type"):
        K8sTokenManager(**kwargs)


@pytest.mark.parametrize("host, api, url", [
    ("https://console.example", "auth/", "https://console.example/console/api/auth/"),
    ("https://console.example/", "auth/", "https://console.example//console/api/auth/"),
    ("http://10.0.0.1:8000", "auth/refresh/", "http://10.0.0.1:8000/console/api/auth/refresh/"),
])
def test_api_url(host, api, url):
    assert K8sTokenManager(host_url=host)._get_api_url(api) == url


def test_empty_host_fails_at_first_request_only():
    m = K8sTokenManager(host_url="", refresh_token="r")
    with pytest.raises(AssertionError, match="^Host URL for token manager cannot be empty$"):
        m.get_access_token()


def test_login_with_credentials_changes_nothing(peer):
    m = manager(peer, refresh_token="keep", email=EMAIL, password=PASSWORD)
    auth = m.login_with_credentials()
    assert type(auth).__name__ == "K8sAuthToken" and auth.username == "ann"
    assert auth.refresh_token in peer.refresh_tokens and exp_of(auth.access_token) > time.time()
    assert (m.refresh_token, m._access_token, m._access_token_valid_until) == ("keep", None, None)


def test_login_reply_without_username(console):
    console.add_user("bob@corp.example", "pw")
    auth = K8sTokenManager(host_url=console.host_url, email="bob@corp.example", password="pw").login_with_credentials()
    assert auth.username is None


def test_login_without_password_renews(peer):
    rt = peer.issue_refresh_token(EMAIL)
    peer.script("POST", REFRESH, 200, {"access": peer.make_access_token(EMAIL), "username": "ann"})
    auth = manager(peer, refresh_token=rt).login_with_credentials()
    assert (auth.refresh_token, auth.username) == (rt, "ann")
    assert peer.requests[0].form == {"refresh": rt}


def test_login_without_password_or_refresh_token(peer):
    with pytest.raises(AssertionError, match="^If no password is provided, refresh token must be$"):
        manager(peer, email=EMAIL).login_with_credentials()
    assert peer.requests == []


@pytest.mark.parametrize("status, body, details", [
    (401, {"detail": "No active account"}, "{'detail': 'No active account'}"),
    (500, "<html>Server Error</html>", "<html>Server Error</html>"),
    (403, "", ""),
])
def test_refused_login_text(peer, status, body, details):
    peer.script("POST", LOGIN, status, body)
    m = manager(peer, email=EMAIL, password=PASSWORD)
    with pytest.raises(UnauthorizedError) as err:
        m.get_access_token()
    assert str(err.value) == f"Unable to get access token for {EMAIL}. \nDetails: {details}"
    assert PASSWORD not in str(err.value)


def test_refused_login_without_email_names_none(peer):
    with pytest.raises(UnauthorizedError, match=r"^Unable to get access token for None\. \nDetails: "):
        manager(peer, password="x").login_with_credentials()


@pytest.mark.parametrize("status, body", [(500, "oops"), (401, {"detail": "expired"}), (400, "")])
def test_renewal_refusal_text(peer, status, body):
    peer.script("POST", REFRESH, status, body)
    m = manager(peer, refresh_token="rt")
    with pytest.raises(UnauthorizedError) as err:
        m._get_new_access_token_with_refresh_token()
    text = body if isinstance(body, str) else '{"detail": "expired"}'
    assert str(err.value) == (f"Unable to get access token with refresh token. \nurl: {peer.host_url}{REFRESH}"
                              f"\n details: {text}")


def test_console_error_on_refresh_still_logs_in(peer):
    peer.script("POST", REFRESH, 500, "Internal Server Error")
    m = manager(peer, refresh_token="rt", email=EMAIL, password=PASSWORD)
    assert m.get_access_token()
    assert [r.path for r in peer.requests] == [REFRESH, LOGIN]


@pytest.mark.parametrize("route, reply, error, text", [
    (REFRESH, "not json", ValueError, ""),
    (REFRESH, {"token": "x"}, KeyError, ""),
    (LOGIN, "not json", ValueError, ""),
    # a sign-in reply says what it lacked
    (LOGIN, {"access": "x"}, UnauthorizedError, "the console's reply holds no \"refresh\""),
    (LOGIN, {"refresh": "x"}, UnauthorizedError, "the console's reply holds no \"access\""),
    (LOGIN, ["access", "refresh"], UnauthorizedError, "the console's reply holds no \"refresh\""),
])
def test_bad_success_replies_reach_the_caller(peer, route, reply, error, text):
    peer.script("POST", route, 200, reply)
    kw = {"refresh_token": "rt"} if route == REFRESH else {"email": EMAIL, "password": PASSWORD}
    with pytest.raises(error) as info:
        manager(peer, **kw).get_access_token()
    assert text in str(info.value)
    assert len(peer.requests) == 1


@pytest.mark.parametrize("new_token, error", [
    (jwt.encode({"sub": EMAIL}, "k" * 32, algorithm="HS256"), KeyError),            # no "exp"
    (jwt.encode({"exp": "soon"}, "k" * 32, algorithm="HS256"), TypeError),          # "exp" not a number
    ("not-a-jwt", jwt.DecodeError),
], ids=["no-exp", "exp-not-a-number", "not-a-jwt"])
def test_unreadable_expiry_clears_expiry(peer, new_token, error):
    m = manager(peer, refresh_token="rt")
    # an old token that still has 50 seconds: too old for the default figure
    m._set_access_token(peer.make_access_token(EMAIL, ttl=50))
    assert m._existing_access_token_is_valid(0) is True
    peer.script("POST", REFRESH, 200, {"access": new_token})
    with pytest.raises(error):
        m.get_access_token()
    # the new token is stored; the old expiry is not kept for it
    assert m._access_token == new_token and m._access_token_valid_until is None
    assert m._existing_access_token_is_valid(0) is False


def test_undecodable_token(peer):
    peer.script("POST", REFRESH, 200, {"access": "not-a-jwt"})
    m = manager(peer, refresh_token="rt")
    with pytest.raises(jwt.DecodeError):
        m.get_access_token()


def test_silent_console_times_out(peer):
    # held past the 5 s time-out asked (test_proxies_verification_and_timeout_passed): a reply would come too late
    peer.script("POST", REFRESH, 200, {"access": None}, delay=30)
    m = manager(peer, refresh_token="rt", email=EMAIL, password=PASSWORD)
    start = time.monotonic()
    with pytest.raises(requests.Timeout):
        m.get_access_token()
    assert time.monotonic() - start > 4.5


def test_unreachable_console():
    m = K8sTokenManager(host_url="http://127.0.0.1:9", refresh_token="rt")
    with pytest.raises(requests.ConnectionError):
        m.get_access_token()


def test_proxies_verification_and_timeout_passed(peer, monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl

    proxies = {"http": "http://127.0.0.1:1", "https": "http://127.0.0.1:1"}
    monkeypatch.setattr(type(basesettings_glbl), "get_requests_proxy_settings", lambda self: (proxies, False), raising=False)
    seen = []
    real_request = requests.Session.request

    def spy(self, method, url, **kw):
        seen.append(kw)
        return real_request(self, method, url, data=kw["data"], timeout=kw["timeout"])

    monkeypatch.setattr(requests.Session, "request", spy)
    manager(peer, email=EMAIL, password=PASSWORD).get_access_token()
    assert [(k["proxies"], k["verify"], k["timeout"]) for k in seen] == [(proxies, False, 5)]


def test_concurrent_callers_renew_once(peer):
    m = manager(peer, refresh_token=peer.issue_refresh_token(EMAIL))
    results, barrier = [], threading.Barrier(4)

    def call():
        barrier.wait()
        results.append(m.get_access_token())

    threads = [threading.Thread(target=call) for _ in range(4)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    assert len(set(results)) == 1 and len(peer.requests) == 1


def test_held_lock_times_out(peer):
    m = manager(peer, email=EMAIL, password=PASSWORD)
    m._lock.acquire()
    try:
        start = time.monotonic()
        with pytest.raises(TimeoutError):
            m.get_access_token()
        assert time.monotonic() - start >= 2.9
    finally:
        m._lock.release()
    assert peer.requests == []


@pytest.mark.parametrize("status", [307, 308])
@pytest.mark.parametrize("route, kw", [(LOGIN, {"email": EMAIL, "password": PASSWORD}),
                                       (REFRESH, {"refresh_token": "rt-secret-1"})])
def test_login_forms_are_never_resent_to_another_host(peer, status, route, kw):
    from peers.console import ConsolePeer
    other = ConsolePeer().start()
    try:
        peer.script("POST", route, status, "moved", headers=[("Location", f"http://localhost:{other.port}{route}")])
        m = manager(peer, **kw)
        call = m.login_with_credentials if "password" in kw else m._get_new_access_token_with_refresh_token
        with pytest.raises(UnauthorizedError):
            call()
        assert other.requests == []
    finally:
        other.stop()


@pytest.mark.parametrize("route, kw", [(LOGIN, {"email": EMAIL, "password": PASSWORD}),
                                       (REFRESH, {"refresh_token": "rt-secret-1"})])
def test_refusals_echoing_the_form_show_no_secret(peer, route, kw):
    peer.route("POST", route)(lambda p, req: (502, "<pre>" + req.body.decode() + "</pre>"))
    m = manager(peer, **kw)
    call = m.login_with_credentials if "password" in kw else m._get_new_access_token_with_refresh_token
    with pytest.raises(UnauthorizedError) as err:
        call()
    text = str(err.value)
    assert "***" in text and "rt-secret-1" not in text and PASSWORD not in text and "pa55-w0rd%21" not in text


@pytest.mark.parametrize("token", ["rt-secret-1\n", " rt-secret-1\r\n"])
def test_a_refresh_token_with_its_line_end_is_scrubbed_as_echoed_without_it(peer, token, capture_logs):
    """A token pasted with its line end: the console echoes the bare token, which no text shows."""
    logs = capture_logs("")
    peer.route("POST", REFRESH)(lambda p, req: (401, {"msg": f"unknown token {req.form['refresh'].strip()}"}))
    with pytest.raises(UnauthorizedError) as err:
        manager(peer, refresh_token=token)._get_new_access_token_with_refresh_token()
    texts = [str(err.value)] + [logging.Formatter().format(r) for r in logs.records]
    assert "unknown token ***" in str(err.value)
    assert not [t for t in texts if "rt-secret-1" in t]


@pytest.mark.parametrize("password", ["pässwörd-€-😀", 'pa"ss\\wd/1', "pa ss+w%rd"])
@pytest.mark.parametrize("echo", [
    lambda req: json.dumps({"detail": "bad login", "sent": dict(req.form)}),           # unicode escapes, \" and \\
    lambda req: json.dumps({"sent": dict(req.form)}, ensure_ascii=False).replace("/", "\\/"),
    lambda req: "<pre>" + req.body.decode() + "</pre>",                                # the form as sent
    lambda req: "<pre>" + req.body.decode().lower() + "</pre>",                        # its escapes lower-cased
])
def test_refusals_echoing_a_password_in_any_escaped_form_show_none_of_it(peer, password, echo, capture_logs):
    import urllib.parse
    logs = capture_logs("")
    peer.route("POST", LOGIN)(lambda p, req: (400, echo(req), [("Content-Type", "application/json")]))
    m = manager(peer, email=EMAIL, password=password)
    with pytest.raises(UnauthorizedError) as err:
        m.login_with_credentials()
    texts = [str(err.value), repr(err.value.args)] + [logging.Formatter().format(r) for r in logs.records]
    forms = {password, urllib.parse.quote(password, safe=""), urllib.parse.quote_plus(password),
             json.dumps(password)[1:-1], json.dumps(password, ensure_ascii=False)[1:-1]}
    forms |= {f.lower() for f in forms} | {f.replace("/", "\\/") for f in forms}
    assert "***" in str(err.value)  # the refusal's text came back, scrubbed
    for text in texts:
        assert not [f for f in forms if f in text]

def _b64(data: bytes, urlsafe: bool = False) -> str:
    import base64
    return (base64.urlsafe_b64encode if urlsafe else base64.b64encode)(data).decode()


# forms of a password a refusal may echo, beyond the escapes above: every HTML character reference html.unescape
# reads (named ones, with or without their semicolon), base64 (alone, inside a longer encoded run, URL-safe) and
# the user:password of a Basic credential
ENCODED_ECHOES = {
    "named entity": lambda pw: html.escape(pw).replace("\u00e4", "&auml;"),
    "named entity, no semicolon": lambda pw: html.escape(pw).replace("\u00e4", "&auml"),
    "every character a reference": lambda pw: "".join(f"&#x{ord(c):x}" for c in pw),
    "base64": lambda pw: _b64(pw.encode()),
    "base64 inside a run": lambda pw: _b64(b"session=1;pw=" + pw.encode() + b";end"),
    "base64 url-safe": lambda pw: _b64(b"\xfb\xff" + pw.encode(), urlsafe=True),
    "basic credential": lambda pw: "Authorization: Basic " + _b64(f"{EMAIL}:{pw}".encode()),
}


def _refuse_echoing(peer, encode):
    peer.route("POST", LOGIN)(lambda p, req: (401, "refused: " + encode(req.form["password"]),
                                              [("Content-Type", "text/plain; charset=utf-8")]))


def _shown_forms(password: str) -> set[str]:
    forms = {password, html.escape(password), _b64(password.encode()), _b64(f"{EMAIL}:{password}".encode())}
    return forms | {f.rstrip("=") for f in forms}


@pytest.mark.parametrize("form", list(ENCODED_ECHOES))
def test_a_refused_sign_in_echoing_the_password_encoded_shows_none_of_it(peer, form, capture_logs):
    logs = capture_logs("")
    password = "P\u00e4sswort-7f3c"
    _refuse_echoing(peer, ENCODED_ECHOES[form])
    with pytest.raises(UnauthorizedError) as err:
        manager(peer, email=EMAIL, password=password).login_with_credentials()
    texts = [str(err.value), repr(err.value.args)] + [logging.Formatter().format(r) for r in logs.records]
    assert "***" in str(err.value)
    for text in texts:
        assert not [f for f in _shown_forms(password) if f in text], text


@settings(max_examples=25, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(password=st.text(st.characters(blacklist_categories=("Cs", "Cc", "Zl", "Zp")), min_size=8, max_size=20),
       form=st.sampled_from(sorted(ENCODED_ECHOES)))
def test_no_encoded_echo_of_any_password_shows_it(peer, password, form):
    _refuse_echoing(peer, ENCODED_ECHOES[form])
    with pytest.raises(UnauthorizedError) as err:
        manager(peer, email=EMAIL, password=password).login_with_credentials()
    assert not [f for f in _shown_forms(password) if f in str(err.value)], str(err.value)


@pytest.mark.parametrize("token", ["7", "a1"])
def test_a_secret_too_short_to_be_one_is_cut_only_where_it_stands_alone(peer, token):
    """A refresh token given as the int 7 is sent as "7": the refusal's "127.0.0.1" and "a1b" stay whole."""
    peer.route("POST", REFRESH)(lambda p, req: (
        401, f"token {req.form['refresh']} unknown at 127.0.0.1 (a1b, {req.form['refresh']}.)",
        [("Content-Type", "text/plain")]))
    with pytest.raises(UnauthorizedError) as err:
        manager(peer, refresh_token=token)._get_new_access_token_with_refresh_token()
    assert "token *** unknown at 127.0.0.1 (a1b, ***.)" in str(err.value)
