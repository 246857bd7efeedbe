"""Region: construction, identity, text forms, the default flag and logout of one region."""
import pytest

from tarvenacore.api_k8s import K8sConfig
from tarvenacore.helmline import K8sConsoleClient
from tarvenacore.skyatlas import K8sRegion
from tarvenacore.zonekeeper import Region


def make(url="https://console.example.com", username="ann", email="ann@corp.example", token="rt-secret-1"):
    return Region(url=url, email=email, username=username, refresh_token=token)


def test_fields_in_order_and_own_console_client():
    region = make()
    names = list(vars(region))
    assert names[:5] == ["url", "email", "username", "refresh_token", "_console_client"]
    assert names[5:] == [f"_Region__{n}{s}" for n in ("addon_list", "worker_list", "model_prefix_list",
                                                      "model_deployment_list", "connection_list",
                                                      "worker_size_list", "worker_image_list")
                         for s in ("", "_last_loaded")]
    assert isinstance(region._console_client, K8sConsoleClient)
    assert region._console_client is not make()._console_client


@pytest.mark.parametrize("field", ["url", "email", "username", "refresh_token"])
def test_constructor_refuses_non_text(field):
    args = dict(url="https://h", email="e@x", username="u", refresh_token="t")
    args[field] = None
    with pytest.raises(TypeError, match=f"Argument '{field}' has incorrect type"):
        Region(**args)


@pytest.mark.parametrize("url, host", [
    ("https://console.example.com", "console.example.com"),
    ("http://console.example.com", "console.example.com"),
    ("https://console.example.com:8443/base", "console.example.com:8443/base"),
    ("HTTPS://console.example.com", "HTTPS://console.example.com"),
])
def test_host_and_key(url, host):
    region = make(url=url)
    assert region.host_dns == host and region.key == "ann@" + host


def test_equality_by_key_and_no_hash():
    a, b = make("https://h.example"), make("http://h.example")
    assert a == b and not (a != b) and str(a) != str(b)
    assert a != make(username="bob")
    for other in (None, a.key, 3):
        with pytest.raises(AttributeError, match="Not comparing to a region object"):
            a == other  # noqa: B015
        with pytest.raises(AttributeError):
            a != other  # noqa: B015
    with pytest.raises(TypeError):
        {a}


def test_text_forms_never_show_the_token(sdk_logs):
    region = make()
    assert region.get_csv_header() == "key,url,username,email,is_default"
    assert str(region) == "ann@console.example.com,https://console.example.com,ann,ann@corp.example,False"
    assert repr(region).splitlines() == ["key: ann@console.example.com", "url: https://console.example.com",
                                         "username: ann", "email: ann@corp.example", "is_default: False"]
    assert "rt-secret-1" not in str(region) + repr(region)
    odd = make(email="a,b@corp.example")
    assert repr(odd) == str(odd)
    assert sdk_logs.lines("WARNING") == [
        "Header items do not match string items for Region. Will return a simpler representation."]


def test_default_flag_and_set_default(settings, sdk_logs):
    a, b = make(), make(username="bob")
    assert not a.is_default
    a.set_default()
    assert a.is_default and not b.is_default and str(a).endswith(",True")
    assert settings.k8s__default_region_key == "ann@console.example.com"
    assert sdk_logs.lines("INFO") == ["Changed default region to: ann@console.example.com"]


def test_get_k8s_region_is_new_each_time_and_carries_the_user():
    region = make()
    one, two = region.get_k8s_region(), region.get_k8s_region()
    assert isinstance(one, K8sRegion) and one is not two
    conf = one.k8s_config
    assert (conf.host_url, conf.email, conf.refresh_token, conf.username) == (
        "https://console.example.com", "ann@corp.example", "rt-secret-1", "ann")
    assert str(one) == "ann@console.example.com"


def save(settings, *configs):
    settings.save_k8s_config_list(list(configs))


def conf(username, email, host="https://console.example.com"):
    return K8sConfig(host_url=host, email=email, refresh_token="rt-" + username, username=username)


def test_logout_drops_every_login_of_host_and_user(settings, sdk_logs):
    save(settings, conf("ann", "ann@a.example"), conf("bob", "bob@corp.example"), conf("ann", "ann@b.example"),
         conf("ann", "ann@c.example", host="https://other.example"))
    region = make()
    region.logout()
    left = settings.get_k8s_config_list()
    assert [(c.username, c.host_dns) for c in left] == [("bob", "console.example.com"), ("ann", "other.example")]
    assert region.refresh_token == "" and settings.k8s__default_region_key == "ann@other.example"
    region.logout()
    assert sdk_logs.lines() == ["Logged out from region: ann@console.example.com.",
                                "Could not logout from region: ann@console.example.com."]


def test_logout_of_the_only_login_keeps_the_default_key(settings):
    save(settings, conf("ann", "ann@a.example"))
    make().logout()
    assert settings.get_k8s_config_list() == []
    assert settings.k8s__default_region_key == "ann@console.example.com"
