"""The facade: login and logout, the region list and lookup, the default and
current region, and the region of a worker configuration."""
import json
import os

import pytest

from settingsrace import (elsewhere_as_the_lock_allows, k8s_login, log_out, log_out_elsewhere,
                          pending_as_another_threads)
from zone_values import PASSWORD
from peers.console import API
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf
from tarvenacore.util import UnauthorizedError
from tarvenacore.zonekeeper import Region, regions


def test_facade_cannot_be_instantiated():
    with pytest.raises(SystemError) as err:
        regions()
    assert str(err.value) == ("regions class cannot be instantiated. Please call methods directly, "
                              "e.g. regions.some_method()")
    assert regions.__doc__ == ("Convenience class to manage region related functionality.\n"
                               "Wraps and simplifies tarvenacore.zonekeeper")


def test_running_on_a_worker(monkeypatch):
    assert regions.running_on_a_worker() is False
    monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", "wn-1")
    assert regions.running_on_a_worker() is True


def test_password_login_saves_the_login_with_a_protected_password(console, user, settings, every_log):
    logs = every_log
    region = regions.login(console.host_url, user[0], password=user[1], save_password=True, extra="ignored")
    assert isinstance(region, Region) and region.username == "ann" and region.url == console.host_url
    assert region.refresh_token.startswith("rt-") and region.is_default
    saved, = settings.get_k8s_config_list()
    assert (saved.key, saved.refresh_token, saved.cluster_name, saved.region_name) == (
        region.key, region.refresh_token, "blue-cluster", "eu-central-1")
    assert saved.password_in_plain_text == PASSWORD
    text = open(os.path.join(os.environ["HOME"], ".tarvena", "core.conf")).read()
    assert PASSWORD not in text and region.refresh_token in text
    assert f"Logged in to region: {region.key}" in logs.lines("INFO")
    assert PASSWORD not in logs.text and region.refresh_token not in logs.text and "eyJ" not in logs.text
    # the region found by lookup equals the one login returned
    assert regions.get_region(region.key) == region


@pytest.mark.parametrize("route", [API + "auth/", API + "central/clusterdefinition/"])
def test_a_console_that_trickles_its_reply_cannot_hold_a_login(console, user, settings, route):
    """A byte every half second never lets one read wait 5 s: the whole reply has a deadline."""
    import threading
    method = "POST" if route.endswith("auth/") else "GET"
    console.script(method, route, trickle=0.5)
    outcome = []

    def login():
        try:
            outcome.append(regions.login(console.host_url, user[0], password=user[1]))
        except Exception as err:  # noqa: BLE001 - the failure of the login is the point
            outcome.append(err)

    t = threading.Thread(target=login, daemon=True)
    t.start()
    t.join(60)  # far beyond the 5 s deadline, and far short of "for ever"
    assert not t.is_alive() and outcome


def test_refresh_token_login_keeps_the_given_token_and_no_password(console, user, settings):
    @console.route("POST", API + "auth/refresh/")
    def refresh(peer, req):  # this console names the user in its refresh reply
        email = peer.refresh_tokens.get(req.form.get("refresh"))
        return 200, {"access": peer.make_access_token(email), "username": peer.users[email]["username"]}

    token = console.issue_refresh_token(user[0])
    region = regions.login(console.host_url, user[0], password="", refresh_token=token, save_password=True)
    assert region.refresh_token == token
    saved, = settings.get_k8s_config_list()
    assert saved.refresh_token == token and saved.password_in_plain_text is None
    assert console.calls(API + "auth/refresh/") and not console.calls(API + "auth/")


def test_login_without_credentials_sends_nothing(console, user):
    with pytest.raises(AssertionError, match="If no password is provided, refresh token must be"):
        regions.login(console.host_url, user[0])
    assert console.requests == []
    with pytest.raises(TypeError, match="Argument 'url' has incorrect type"):
        regions.login(None, user[0], password="x")


def test_refused_sign_in_saves_nothing_and_shows_no_password(console, user, settings):
    with pytest.raises(UnauthorizedError) as err:
        regions.login(console.host_url, user[0], password="wrong-" + PASSWORD)
    assert PASSWORD not in str(err.value)
    assert settings.get_k8s_config_list() == []


def test_failing_cluster_definition_saves_nothing(console, user, settings):
    console.script("GET", API + "central/clusterdefinition/", status=500, body={"msg": "down", "details": "db"})
    with pytest.raises(ConnectionError, match="^Could not connect to Tarvena AI region. ") as err:
        regions.login(console.host_url, user[0], password=user[1])
    assert "eyJ" not in str(err.value)
    assert settings.get_k8s_config_list() == [] and settings.k8s__default_region_key == ""


def test_login_without_user_name_is_saved_then_refused(console, settings):
    console.add_user("nobody@corp.example", "pw-123")
    with pytest.raises(AssertionError, match="Could not locate username for region: @127.0.0.1"):
        regions.login(console.host_url, "nobody@corp.example", password="pw-123")
    assert [c.email for c in settings.get_k8s_config_list()] == ["nobody@corp.example"]


def test_relogin_keeps_place_and_last_becomes_default(console, user, settings):
    console.add_user("bob@corp.example", "pw-bob", username="bob")
    first = regions.login(console.host_url, user[0], password=user[1])
    second = regions.login(console.host_url, "bob@corp.example", password="pw-bob")
    assert second.is_default and not first.is_default
    again = regions.login(console.host_url, user[0], password=user[1])
    assert [c.username for c in settings.get_k8s_config_list()] == ["ann", "bob"]
    assert settings.k8s__default_region_key == second.key and not again.is_default


def stored(settings, *users, host="https://console.example.com"):
    settings.save_k8s_config_list([K8sConfig(host_url=host, email=f"{u}@corp.example", refresh_token="rt-" + u,
                                             username=u) for u in users])


@pytest.mark.parametrize("key, all_regions, left, line", [
    (None, True, [], "Logged out from all 3 regions."),
    ("https://console.example.com", False, ["cy"], "Logged out from regions: ann@console.example.com, "
                                                   "bob@console.example.com"),
    ("bob@console.example.com", False, ["ann", "cy"], "Logged out from region: bob@console.example.com"),
    ("zed@console.example.com", False, ["ann", "bob", "cy"], "No regions found to logout from."),
    (None, False, ["ann", "bob", "cy"], "Please provide a region key to logout from, or set all regions "
                                        "parameter to true to logout from all regions."),
])
def test_logout(settings, sdk_logs, key, all_regions, left, line):
    stored(settings, "ann", "bob")
    settings.save_k8s_config_list(settings.get_k8s_config_list() + [
        K8sConfig(host_url="https://other.example", email="cy@corp.example", refresh_token="rt-cy", username="cy")])
    default = settings.k8s__default_region_key
    assert regions.logout(key, all_regions, "extra") is None
    assert [c.username for c in settings.get_k8s_config_list()] == left
    assert sdk_logs.lines()[-1] == line
    if not left:
        assert settings.k8s__default_region_key == default


def test_logout_edge_cases(settings, sdk_logs):
    stored(settings, "ann")
    regions.logout(all_regions=True)
    regions.logout(all_regions=True)
    assert sdk_logs.lines() == ["Logged out from 1 region.", "No regions found to logout from."]
    with pytest.raises(ValueError):
        regions.logout("a@b@console.example.com")


def test_region_list_skips_incomplete_logins(settings, sdk_logs):
    stored(settings, "ann")
    configs = settings.get_k8s_config_list()
    configs.append(K8sConfig(host_url="https://x.example", email="x@corp.example", username="x"))
    configs.append(K8sConfig(host_url="https://y.example", refresh_token="rt-y", username="y"))
    settings.save_k8s_config_list(configs)
    listed = regions.get_region_list()
    assert [r.key for r in listed] == ["ann@console.example.com"] and listed.read_only
    assert sdk_logs.lines("WARNING") == ["Could not locate refresh token for region: x@x.example",
                                         "Skipping an incomplete saved login for region: y@y.example"]
    assert "rt-y" not in sdk_logs.text


def test_lookup_by_key_host_and_remembered(settings):
    stored(settings, "ann", "bob")
    with pytest.raises(ConnectionError, match="^Could not locate region: zed@console.example.com. Please verify."):
        regions.get_region("zed@console.example.com")
    bob = regions.get_region("bob@console.example.com")
    assert regions.get_region() is bob and regions.current_region() is bob
    assert regions.get_region("https://console.example.com").username == "ann"
    assert regions.get_region(None) .username == "ann"
    regions.logout(all_regions=True)
    assert regions.get_region().username == "ann"  # remembered, whatever the settings say


def test_keyless_lookup_without_default(settings):
    with pytest.raises(SystemError, match="No region key provided and the default cannot be located"):
        regions.current_region()


def test_default_and_set_default_region(settings, sdk_logs):
    stored(settings, "ann", "bob")
    assert regions.set_default_region("https://console.example.com", "extra") is True
    assert settings.k8s__default_region_key == "ann@console.example.com"
    first = regions.get_default_region()
    assert regions.set_default_region("bob@console.example.com")
    assert regions.current_region() is first and regions.get_default_region().username == "bob"
    assert regions.set_default_region("zed@console.example.com") is False
    assert sdk_logs.lines("ERROR") == ["Could not locate region: zed@console.example.com"]
    with pytest.raises(TypeError, match="Argument 'region_key' has incorrect type"):
        regions.set_default_region(None)


@pytest.mark.parametrize("by, made, errors", [
    # it waits for the lock: its logout, saved after the key, makes b the default
    ("another process", True, []),
    # its save waits for the lock: the save of the key writes the logout first, and the key holds no more
    ("another thread", False, ["Could not locate region: a@a.example"]),
])
def test_the_default_region_set_names_a_login_the_file_holds(settings, monkeypatch, sdk_logs, by, made, errors):
    """set_default_region: a logout of the login found, made just after the
    logins were read for it. The default region key names a login the file
    holds: the check and the key are one change under the file's lock, and
    the key holds only while its login is stored."""
    settings.save_k8s_config_list([k8s_login("a"), k8s_login("b")])  # b the default
    real = regions.get_region_list
    with elsewhere_as_the_lock_allows(settings) as elsewhere:
        def read():
            found = real()
            if by == "another process":
                elsewhere(lambda: log_out_elsewhere("a"))
            else:
                pending_as_another_threads(settings, lambda: log_out(settings, "a"))
            return found

        monkeypatch.setattr(regions, "get_region_list", read)
        assert regions.set_default_region("a@a.example") is made
    back = CoreConf()
    assert [r.key for r in back.get_k8s_config_list()] == ["b@b.example"]
    assert back.k8s__default_region_key == "b@b.example"
    assert sdk_logs.lines("ERROR") == errors


def another_threads_change_after_the_logins_are_read(monkeypatch, settings, change):
    """`change` made as another thread's whose save waits for the file's lock, just after set_default_region
    has read the logins."""
    real = regions.get_region_list

    def read():
        found = real()
        pending_as_another_threads(settings, change)
        return found

    monkeypatch.setattr(regions, "get_region_list", read)


def test_a_bare_host_whose_first_login_is_gone_makes_the_next_one_the_default(settings, monkeypatch, sdk_logs):
    """set_default_region with a bare host: the first login of that host is
    logged out by another thread just after the logins were read for it (its
    save waiting for the lock). The host names the next login of it, which
    becomes the default, as if the logout had come first."""
    settings.save_k8s_config_list([k8s_login("ann", "console.example"), k8s_login("bob", "console.example"),
                                   k8s_login("c")])  # c the default
    another_threads_change_after_the_logins_are_read(monkeypatch, settings, lambda: log_out(settings, "ann"))
    assert regions.set_default_region("https://console.example") is True
    back = CoreConf()
    assert [r.key for r in back.get_k8s_config_list()] == ["bob@console.example", "c@c.example"]
    assert back.k8s__default_region_key == "bob@console.example"
    assert sdk_logs.lines("ERROR") == []


def test_a_login_whose_host_was_spelled_anew_meanwhile_becomes_the_default_as_the_file_spells_it(
        settings, monkeypatch, sdk_logs):
    """set_default_region: another thread logs in again to the login found,
    its host spelled in other letter case (the same login: it takes its
    place), just after the logins were read for it. The key names that
    login by the host rule, as every lookup does: it becomes the default,
    under its key as the file now spells it."""
    settings.save_k8s_config_list([k8s_login("ann", "Console.Example"), k8s_login("b")])  # b the default

    def log_in_again():
        read = settings.get_k8s_config_list()
        read.append(k8s_login("ann", "console.example"))
        settings.save_k8s_config_list(read)

    another_threads_change_after_the_logins_are_read(monkeypatch, settings, log_in_again)
    assert regions.set_default_region("ann@console.example") is True
    back = CoreConf()
    assert [r.key for r in back.get_k8s_config_list()] == ["ann@console.example", "b@b.example"]
    assert back.k8s__default_region_key == "ann@console.example"
    assert sdk_logs.lines("ERROR") == []


@pytest.mark.parametrize("last, key_read", [
    ("b", True),   # the default before: another login
    ("a", True),   # the one set
    ("b", False),  # another, read from a file without [k8s]: the section comes from the defaults
])
def test_the_default_region_set_once_the_file_is_gone_names_a_login_the_new_file_holds(
        settings, monkeypatch, sdk_logs, last, key_read):
    """set_default_region after the settings file was removed: the save makes
    it anew from the shipped defaults, which hold no login. The login found
    in memory is not in the file written, so the key is not set there and the
    call says so, as for an unknown key; the key in memory equal to it is no
    key the file holds."""
    import tarvenacore.zonekeeper as zonekeeper
    settings.save_k8s_config_list([k8s_login(n) for n in "ab" if n != last] + [k8s_login(last)])
    if not key_read:
        settings.config.remove_section("k8s")
        settings._save()
        monkeypatch.setattr(zonekeeper, "basesettings_glbl", CoreConf())
    os.remove(settings.get_config_file_path())
    assert regions.set_default_region("a@a.example") is False
    back = CoreConf()
    assert back.get_k8s_config_list() == [] and back.k8s__default_region_key == ""
    assert sdk_logs.lines("ERROR") == ["Could not locate region: a@a.example"]


@pytest.mark.parametrize("config", [None, "", {}])
def test_factory_without_configuration_gives_the_current_region(settings, config):
    stored(settings, "ann")
    assert regions.region_factory(config) is regions.current_region()


@pytest.mark.parametrize("config, key", [
    ({"url": "https://console.example.com", "email": "bob@corp.example"}, "bob@console.example.com"),
    ({"url": "https://console.example.com", "email": "bob", "username": "ann"}, "ann@console.example.com"),
    ({"service_url": "http://console.example.com"}, "ann@console.example.com"),
    ({"url": "https://console.example.com", "service_url": "nowhere"}, "ann@console.example.com"),
])
def test_factory_looks_up_saved_logins(settings, config, key, tmp_path):
    stored(settings, "ann", "bob")
    path = tmp_path / "conf.json"
    path.write_text(json.dumps(config))
    assert regions.region_factory(config).key == key
    assert regions.region_factory(str(path)).key == key


def test_factory_builds_a_region_from_a_refresh_token(settings, sdk_logs):
    stored(settings, "ann")
    current = regions.current_region()
    made = regions.region_factory({"url": "https://far.example", "email": "zoe@corp.example", "refresh_token": 7})
    assert (made.url, made.username, made.refresh_token) == ("https://far.example", "zoe", "7")
    assert regions.current_region() is current
    assert regions.region_factory({"worker_size": "small"}) is current
    assert sdk_logs.lines("DEBUG")[-1] == "No url located in worker configuration. Will use current or default region."


def test_factory_reads_every_configuration_through_the_loader(settings, monkeypatch):
    from tarvenacore import zonekeeper
    from tarvenacore.util import JsonLoader
    seen = []

    class Recording:
        @staticmethod
        def load_json(value):
            seen.append(value)
            return JsonLoader.load_json(value)

    monkeypatch.setattr(zonekeeper, "JsonLoader", Recording)
    stored(settings, "ann")
    config = {"worker_size": "small"}
    assert regions.region_factory(config) is regions.current_region()
    assert len(seen) == 1 and seen[0] is config


@pytest.mark.parametrize("config, error, named", [
    ({"service_url": None, "email": "zoe@corp.example", "refresh_token": "t"}, TypeError, "service_url"),
    ({"service_url": "", "email": "zoe@corp.example", "refresh_token": "t"}, ValueError, "service_url"),
    ({"service_url": " \t", "email": "zoe@corp.example"}, ValueError, "service_url"),
    ({"url": "None", "email": "zoe@corp.example", "refresh_token": "t"}, ValueError, "url"),
])
def test_an_unset_console_address_is_refused_naming_it(console, config, error, named):
    with pytest.raises(error, match=f"^The Worker config's {named} "):
        regions.region_factory(config)
    assert console.requests == []


@pytest.mark.parametrize("config, error, text", [
    ({"url": "h", "refresh_token": "t"}, ValueError, "If a refresh token is provided, email must also be provided."),
    ({"url": "h", "email": "", "refresh_token": "t"}, AssertionError, "No email located"),
    ({"url": "h", "email": "bob"}, ValueError, "Invalid email bob"),
    ({"url": "h", "email": "@corp.example", "refresh_token": "t"}, AssertionError, "No username located"),
    (5, TypeError, ""),
    ("[1, 2]", TypeError, "^A worker configuration must be a dictionary, got list$"),
    ("5", TypeError, "^A worker configuration must be a dictionary, got int$"),
])
def test_factory_refuses_broken_configurations(config, error, text):
    with pytest.raises(error, match=text):
        regions.region_factory(config)
