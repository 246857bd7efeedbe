"""[network]: proxy settings, addresses, the ssh option and the environment."""
import configparser
import os

import pytest

from settings_helpers import count_saves
from tarvenacore.basesettings import CoreConf


def net(core_with, **keys):
    lines = "".join(f"{k} = {v}\n" for k, v in keys.items())
    return core_with("[network]\n" + lines)


@pytest.mark.parametrize("host, enabled, pair", [
    ("ab", False, ("http://ab:8080", "https://ab:8080")),
    ("a", False, (None, None)),
    ("abc", True, ("http://abc:8080", "https://abc:8080")),
    ("http://proxy.local", True, ("http://proxy.local:8080", "https://proxy.local:8080")),
    ("https://proxy.local", True, ("http://proxy.local:8080", "https://proxy.local:8080")),
    ("http://", True, (None, None)),
    ("10.0.0.1", True, ("http://10.0.0.1:8080", "http://10.0.0.1:8080")),
])
def test_proxy_switch_and_addresses(core_with, host, enabled, pair):
    core = net(core_with, proxy_host=host, proxy_port="8080")
    assert core._proxy_enabled is None
    assert core.proxy_enabled is enabled and core._proxy_enabled is enabled
    assert core.get_proxy_conf_tuple() == pair


def test_websocket_client_receives_the_host_as_stored(core_with):
    core = net(core_with, proxy_host="https://proxy.local", proxy_port="8080")
    assert core.network__proxy_host == "https://proxy.local" and core.network__proxy_port == "8080"


def test_ssh_option(core_with):
    core = net(core_with, proxy_host="proxy.local", proxy_port="3128")
    assert core.get_proxy_conf_for_ssh() == '-o "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p"'
    custom = net(core_with, proxy_custom_ssh="-o ProxyJump=bastion")
    assert custom.get_proxy_conf_for_ssh() == "-o ProxyJump=bastion"


def test_user_and_password(core_with, core_log):
    core = net(core_with, proxy_host="proxy.local", proxy_port="3128", proxy_user="ana", proxy_pwd="s3cret")
    assert core.get_proxy_conf_tuple() == ("http://ana:s3cret@proxy.local:3128", "https://ana:s3cret@proxy.local:3128")
    # the password never reaches an ssh command line; the user is told once
    assert core.get_proxy_conf_for_ssh() == '-o "ProxyCommand=nc -X connect -x proxy.local:3128 %h %p"'
    assert core_log.lines("WARNING") == [
        "The proxy user and password are not passed to ssh; set [network] proxy_custom_ssh "
        "for an authenticated ssh proxy"]
    assert all("s3cret" not in m for m in core_log.lines())


def test_credentials_are_percent_encoded(core_with):
    core = net(core_with, proxy_host="proxy.local", proxy_port="3128", proxy_user="a@b.c", proxy_pwd="p:w/d@x")
    assert core.get_proxy_conf_tuple()[0] == "http://a%40b.c:p%3Aw%2Fd%40x@proxy.local:3128"


@pytest.mark.parametrize("user, pwd, warned", [("ana", "", True), ("ana", "x", True), ("a", "secret", False)])
def test_unusable_user(core_with, core_log, user, pwd, warned):
    core = net(core_with, proxy_host="proxy.local", proxy_port="3128", proxy_user=user, proxy_pwd=pwd)
    assert core.get_proxy_conf_tuple() == ("http://proxy.local:3128", "https://proxy.local:3128")
    assert core_log.lines("WARNING") == (
        ["Proxy user defined without password. User will be ignored"] if warned else [])


@pytest.mark.parametrize("host, port", [("proxy.local;touch /tmp/x", "3128"), ("proxy.local", "3128 -x"),
                                        ("ana:pw@proxy.local", "3128")])
def test_ssh_option_refuses_shell_text(core_with, core_log, host, port):
    core = net(core_with, proxy_host=host, proxy_port=port)
    assert core.get_proxy_conf_for_ssh() is None
    assert core_log.entries[-1][1:] == ("Could not get proxy info", True)
    assert all("pw@" not in m for m in core_log.lines())


def test_host_without_port(core_with, core_log):
    core = net(core_with, proxy_host="proxy.local", proxy_port="")
    with pytest.raises(ValueError, match="^No proxy port defined. Please update in settings or enter using "
                                         "core.conf file$"):
        core._get_proxy_setup()
    assert core.get_proxy_conf_tuple() == (None, None)
    assert core.get_proxy_conf_for_ssh() is None
    assert [r for r in core_log.entries if r[0] != "DEBUG"] == [("ERROR", "Could not get proxy info", True)] * 2
    assert core.get_requests_proxy_settings() == ({"http": None, "https": None}, True)


def test_no_host(core_with):
    core = net(core_with, proxy_host="")
    assert core._get_proxy_setup() == (None, None, None)
    assert core.get_proxy_conf_for_ssh() is None
    assert core.get_requests_proxy_settings() == (None, True)


def test_host_setter(core_with):
    core = net(core_with, proxy_host="ab")
    assert core.proxy_enabled is False
    saves = count_saves(core)
    core.network__proxy_host = "ab"
    assert saves == [] and core._proxy_enabled is False
    core.network__proxy_host = "proxy.local"
    assert len(saves) == 1 and core._proxy_enabled is True and core.proxy_enabled is True


@pytest.mark.parametrize("prop", ["network__proxy_host", "network__proxy_port", "network__proxy_user",
                                  "network__proxy_pwd", "network__proxy_custom_ssh", "network__aws_custom_vpc",
                                  "network__aws_custom_subnet"])
def test_text_setters(core_with, core_file, prop):
    core = core_with("[other]\n")
    with pytest.raises(TypeError, match="^Argument 'value' has incorrect type"):
        setattr(core, prop, None)
    setattr(core, prop, "value-1")
    parser = configparser.ConfigParser()
    parser.read(core_file)
    stored = parser["network"][prop.split("__", 1)[1]]
    # the password alone is stored encrypted; every getter gives the text set
    assert stored.startswith("enc:v1:") if prop == "network__proxy_pwd" else stored == "value-1"
    assert getattr(core, prop) == "value-1"


def test_text_that_does_not_interpolate_is_read_as_it_stands(core_with):
    core = core_with("[network]\nproxy_pwd = %(nokey)s\n")
    assert core.network__proxy_pwd == "%(nokey)s"


def test_password_with_lone_percent_reads_back(core_with, core_file):
    core = core_with("[other]\n")
    core.network__proxy_pwd = "50%secret"
    assert "secret" not in core_file.read_text()
    assert core.network__proxy_pwd == "50%secret" and CoreConf().network__proxy_pwd == "50%secret"


def test_certificate_switch(core_with, core_file):
    core = core_with("[network]\nbypass_ssl_verification = false\n")
    saves = count_saves(core)
    core.network__bypass_ssl_verification = False
    assert saves == []
    core.network__bypass_ssl_verification = True
    assert "bypass_ssl_verification = True" in core_file.read_text()
    assert core.network__bypass_ssl_verification is True
    assert core.get_requests_proxy_settings() == (None, False)


def test_requests_settings_with_proxy(core_with):
    core = net(core_with, proxy_host="proxy.local", proxy_port="3128")
    assert core.get_requests_proxy_settings() == (
        {"http": "http://proxy.local:3128", "https": "https://proxy.local:3128"}, True)


PROXY_VARS = ("HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy")


def test_apply_proxy_settings(core_with, monkeypatch):
    core = net(core_with, proxy_host="")
    monkeypatch.setenv("HTTP_PROXY", "old")
    core.apply_proxy_settings()
    assert os.environ["HTTP_PROXY"] == "old"
    core.apply_proxy_settings(force_overwrite=True)
    assert not any(v in os.environ for v in PROXY_VARS)
    core = net(core_with, proxy_host="proxy.local", proxy_port="3128")
    core.apply_proxy_settings(False)
    assert [os.environ[v] for v in PROXY_VARS] == ["http://proxy.local:3128"] * 2 + ["https://proxy.local:3128"] * 2
    for v in PROXY_VARS:
        monkeypatch.delenv(v)
