"""Every road of the region API that finds, keeps apart or drops a stored
login compares hosts by the one host rule (scheme, case, default port, a
trailing "/" or "." aside; names as the HTTP stack reads them, IDNA 2008;
IPv6 in its short form). The walk takes the members of `regions` and
`Region` from the classes themselves: each is a road with a scenario, or is
named as one that finds no stored login; a new member without a row fails."""
from __future__ import annotations

import pytest

from tarvenacore.api_k8s import K8sConfig
from tarvenacore.zonekeeper import Region, regions

# (host_url the login was saved with, the host a caller names it by): one host
SAME = [
    ("https://console.example.com/", "console.example.com"),
    ("https://Console.Example.com", "console.example.com"),
    ("https://console.example.com:443", "console.example.com"),
    ("http://console.example.com:80/", "console.example.com"),
    ("https://console.example.com.", "console.example.com"),
    ("https://[0:0:0:0:0:0:0:1]", "[::1]"),
    ("https://[::1]:8443", "[0:0:0:0:0:0:0:1]:8443"),
    ("https://bücher.example", "xn--bcher-kva.example"),
    ("https://xn--strae-oqa.example", "Straße.example"),
]
# two hosts: IDNA 2008 keeps "ß" (IDNA 2003 made it "ss"); another port or path
OTHER = [
    ("https://straße.example", "strasse.example"),
    ("https://console.example.com:8443", "console.example.com"),
    ("https://console.example.com/base", "console.example.com"),
    ("https://[::1]", "[::2]"),
]


def save(settings, url, user="ann"):
    settings.save_k8s_config_list(settings.get_k8s_config_list() + [
        K8sConfig(host_url=url, email=f"{user}@corp.example", refresh_token="rt-" + user, username=user)])


def logins(settings):
    return [c.username for c in settings.get_k8s_config_list()]


def found(call):
    try:
        return call() is not None
    except ConnectionError:
        return False


# road: (settings, saved url, host asked for) -> whether it found the login
ROADS = {
    ("regions", "logout"): lambda s, url, host: (regions.logout(f"ann@{host}"), logins(s) == [])[1],
    ("regions", "get_region"): lambda s, url, host: found(lambda: regions.get_region(f"ann@{host}")),
    ("regions", "get_default_region"): lambda s, url, host: (
        setattr(s, "k8s__default_region_key", f"ann@{host}"), found(regions.get_default_region))[1],
    ("regions", "current_region"): lambda s, url, host: (
        setattr(s, "k8s__default_region_key", f"ann@{host}"), found(regions.current_region))[1],
    ("regions", "region_factory"): lambda s, url, host: found(
        lambda: regions.region_factory({"url": f"https://{host}", "username": "ann"})),
    ("regions", "set_default_region"): lambda s, url, host: regions.set_default_region(f"ann@{host}"),
    ("Region", "logout"): lambda s, url, host: (
        Region(url=f"https://{host}", email="x@corp.example", username="ann", refresh_token="rt").logout(),
        logins(s) == [])[1],
    ("Region", "is_default"): lambda s, url, host: Region(
        url=f"https://{host}", email="x@corp.example", username="ann", refresh_token="rt").is_default,
}
# the host alone names every user's login on it
HOST_ONLY = {
    ("regions", "logout"): lambda s, url, host: (regions.logout(host), logins(s) == [])[1],
    ("regions", "get_region"): lambda s, url, host: found(lambda: regions.get_region(host)),
    ("regions", "region_factory"): lambda s, url, host: found(
        lambda: regions.region_factory({"service_url": f"http://{host}"})),
    ("regions", "set_default_region"): lambda s, url, host: regions.set_default_region(f"https://{host}"),
}
# roads that find a stored login through another road of this table, or with
# no comparison of hosts at all
THROUGH = {
    ("regions", "login"): "the login saver (save_k8s_config_list): test_login_replaces_the_login_of_its_host",
    ("regions", "get_region_list"): "every stored login, none compared",
    ("regions", "create_worker"): "region_factory",
    ("regions", "get_or_create_worker"): "region_factory",
    ("regions", "run_task"): "region_factory",
    ("regions", "get_local_worker"): "current_region",
    ("Region", "set_default"): "stores its own key",
    ("Region", "key"): "its own fields",
    ("Region", "host_dns"): "its own fields",
    ("Region", "deploy_workflow"): "its own url and token (the workflows facade finds it by current_region)",
    ("Region", "get_model_api_session_token"): "the console of its own url",
}


def members(cls, name):
    return {(name, m) for m in vars(cls) if not m.startswith("__")}


# members of the classes that hold no stored login at all: the facade's
# remembered region and worker probe; a region's own console client, cached
# lists, workers, models, add-ons, connections and text forms
NO_LOGIN = {("regions", "_regions__last_region"), ("regions", "running_on_a_worker")} | {("Region", m) for m in (
    "_Region__conn_list_sort_key", "_Region__worker_image_list_sort_key", "_create_console_client",
    "_create_worker", "_launch_new_k8s_node", "addon_list", "connection_list", "create_worker", "deploy_model",
    "get_addon", "get_connection", "get_csv_header", "get_default_worker_image", "get_default_worker_size",
    "get_k8s_region", "get_local_worker", "get_or_create_worker", "get_worker", "logger", "model_deployment_list",
    "model_prefix_list", "open_addon", "reload_addon_list", "reload_connection_list", "reload_model_deployment_list",
    "reload_model_prefix_list", "reload_worker_image_list", "reload_worker_list", "reload_worker_size_list",
    "remove_worker_from_cache", "run_task", "terminate_all_workers", "terminate_worker", "worker_image_list",
    "worker_list", "worker_size_list")}


def test_every_member_has_a_row():
    """A member of `regions` or `Region` that has no row fails: a new road
    must bring its scenario."""
    walked = members(regions, "regions") | members(Region, "Region")
    assert walked - set(ROADS) - set(THROUGH) - NO_LOGIN == set()
    assert set(ROADS) | set(THROUGH) | NO_LOGIN <= walked  # no row for a member that is gone


@pytest.mark.parametrize("road", sorted(ROADS), ids="-".join)
@pytest.mark.parametrize("url, host", SAME + OTHER)
def test_each_road_finds_a_login_by_the_host_rule(settings, road, url, host):
    save(settings, url)
    assert ROADS[road](settings, url, host) is ((url, host) in SAME)


@pytest.mark.parametrize("road", sorted(HOST_ONLY), ids="-".join)
@pytest.mark.parametrize("url, host", SAME[:2] + OTHER[:1])
def test_a_host_alone_finds_a_login_by_the_host_rule(settings, road, url, host):
    save(settings, url)
    assert HOST_ONLY[road](settings, url, host) is ((url, host) in SAME)


def test_logout_drops_the_stored_token_of_a_login_pasted_from_the_browser(settings, sdk_logs):
    def core_file():
        with open(settings.get_config_file_path(), encoding="utf-8") as f:
            return f.read()

    save(settings, "https://console.example.com/")
    save(settings, "https://Console.Example.com:443", user="bob")
    regions.logout("ann@console.example.com")
    assert logins(settings) == ["bob"] and "rt-ann" not in core_file()
    assert sdk_logs.lines()[-1] == "Logged out from region: ann@console.example.com/"
    regions.logout("console.example.com")
    assert logins(settings) == [] and "rt-bob" not in core_file()


def test_login_replaces_the_login_of_its_host(console, user, settings):
    """The login saver: a login saved with another spelling of the console's
    address (a trailing "/") and the same e-mail is one login."""
    settings.save_k8s_config_list([K8sConfig(host_url=console.host_url + "/", email=user[0],
                                             refresh_token="rt-old", username="ann")])
    regions.login(console.host_url, user[0], password=user[1])
    stored = settings.get_k8s_config_list()
    assert [(c.host_url, c.refresh_token != "rt-old") for c in stored] == [(console.host_url, True)]
