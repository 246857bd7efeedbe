"""Records told apart by the identity their records state, copies that are
their own for the store, and saves that always read back."""
import configparser
import copy

import pytest

from tarvenacore.basesettings import CoreConf

K8sConfig = pytest.importorskip("tarvenacore.api_k8s").K8sConfig


def login(host_url, email, user="admin", token="rt"):
    return K8sConfig(host_url=host_url, email=email, refresh_token=token, username=user)


def account(**fields):
    record = {"cloud": "AWS"}
    record.update(fields)
    return record


def stored(core_file):
    parser = configparser.ConfigParser()
    parser.read(core_file, encoding="utf-8")
    return parser


# ---- accounts: (cloud, cloud_region, profile, account_id, user_name) ----

SHARED = [
    # one user name, two account ids
    [account(user_name="admin", account_id="111", access_key="AK1", secret_key="SK1"),
     account(user_name="admin", account_id="222", access_key="AK2", secret_key="SK2")],
    # one profile, two regions
    [account(profile="default", cloud_region="us-east-1"), account(profile="default", cloud_region="eu-west-1")],
    # identical identities: the setter stores what it is given
    [account(profile="p", access_key="AK1"), account(profile="p", access_key="AK2")],
]


@pytest.mark.parametrize("accounts", SHARED)
@pytest.mark.parametrize("road", ["whole", "read", "add"])
def test_accounts_sharing_a_name_are_each_kept(core, accounts, road):
    if road == "whole":
        core.cloud_config_list = [dict(a) for a in accounts]
    elif road == "read":
        listed = core.cloud_config_list
        listed.extend(dict(a) for a in accounts)
        core.cloud_config_list = listed
        core.cloud_config_list = listed  # saved again: nothing changes
    else:
        for a in accounts:
            core.add_cloud_config(dict(a))
    expected = [{k: v for k, v in a.items() if k != "secret_key"} for a in accounts]
    for store in (core, CoreConf()):
        got = [{k: v for k, v in a.items() if k != "secret_key"} for a in store.cloud_config_list]
        assert got == expected


def test_an_edit_of_one_of_two_accounts_sharing_a_user_name_changes_that_one(core):
    core.cloud_config_list = [account(user_name="admin", account_id="111", access_key="AK1", secret_key="S"),
                              account(user_name="admin", account_id="222", access_key="AK2", secret_key="S")]
    listed = core.cloud_config_list
    listed[1]["access_key"] = "AK2b"
    del listed[0]
    other = CoreConf()
    other.add_cloud_config(account(user_name="admin", account_id="333", access_key="AK3", secret_key="S"))
    core.cloud_config_list = listed
    assert [(a["account_id"], a["access_key"]) for a in CoreConf().cloud_config_list] == [
        ("222", "AK2b"), ("333", "AK3")]


def test_identity_takes_no_keys_and_a_missing_cloud_is_aws(core):
    # the keys take no part: an edit of the keys is an edit of the account, not another one
    core.cloud_config_list = [{"profile": "p", "access_key": "AK1"}]
    listed = core.cloud_config_list
    listed[0]["access_key"] = "AK2"
    listed[0]["cloud"] = "AWS"  # "AWS" is what a missing cloud reads as
    CoreConf().add_cloud_config({"profile": "q"})
    core.cloud_config_list = listed
    assert [(a.get("profile"), a.get("access_key")) for a in CoreConf().cloud_config_list] == [
        ("p", "AK2"), ("q", None)]


def test_the_account_manager_keeps_accounts_of_one_profile_in_two_regions(core):
    skysettings = pytest.importorskip("tarvenacore.skysettings")
    regions = pytest.importorskip("tarvenacore.skyatlas").CloudRegions
    manager = skysettings.CloudConfManager()
    east = skysettings.CloudConf(profile="default", cloud_region_name="us-east-1")
    west = skysettings.CloudConf(profile="default", cloud_region_name="eu-west-1")
    manager.set_cloud_config_list([east, west], 0)
    assert [c.cloud_region_name for c in manager.get_cloud_config_list()] == ["us-east-1", "eu-west-1"]
    assert manager.get_skysettings(regions.find("AWS", "us-east-1")).cloud_region_name == "us-east-1"
    assert manager.get_skysettings(regions.find("AWS", "eu-west-1")).cloud_region_name == "eu-west-1"


# ---- logins: (host, email), the host compared in one place ----

def test_logins_of_one_host_and_user_with_twenty_emails_are_twenty(core):
    logins = core.get_k8s_config_list()
    for i in range(20):
        logins = core.get_k8s_config_list()
        logins.append(login("https://console.example", f"u{i}@e"))
        core.save_k8s_config_list(logins)
    assert [r.email for r in CoreConf().get_k8s_config_list()] == [f"u{i}@e" for i in range(20)]
    core.save_k8s_config_list([login("https://other.example", f"u{i}@e") for i in range(3)])
    assert len(CoreConf().get_k8s_config_list()) == 3


@pytest.mark.parametrize("built", [False, True])
def test_a_login_twice_in_one_list_keeps_the_last_at_the_first_place(core, core_log, built):
    core.save_k8s_config_list([login("https://a.example", "x@e", token="old")])
    logins = [login("https://a.example", "x@e", token="old")] if built else core.get_k8s_config_list()
    logins.append(login("https://b.example", "y@e"))
    logins.append(login("https://a.example", "x@e", token="new"))
    core.save_k8s_config_list(logins)
    back = CoreConf().get_k8s_config_list()
    assert [(r.host_dns, r.refresh_token) for r in back] == [("a.example", "new"), ("b.example", "rt")]
    assert core.k8s__default_region_key == back[1].key
    assert core_log.lines("INFO") == ["While saving region info, some regions appeared multiple times. Saved the last one."]


SAME_HOST = ["https://Console.Example", "console.example", "https://console.example:443/", "http://console.example",
             "https://console.example.", "console.example.:443"]
IDN = ["https://bücher.example", "https://xn--bcher-kva.example", "https://BÜCHER.example."]


@pytest.mark.parametrize("hosts", [SAME_HOST, IDN])
def test_one_host_however_spelled_is_one_login(core, hosts):
    for host in hosts:
        logins = core.get_k8s_config_list()
        logins.append(login(host, "x@e", token=host))
        core.save_k8s_config_list(logins)
    assert [r.refresh_token for r in CoreConf().get_k8s_config_list()] == [hosts[-1]]
    # the saver's own list: one record per pair
    core.save_k8s_config_list([login(h, "x@e", token=h) for h in hosts])
    assert [r.refresh_token for r in CoreConf().get_k8s_config_list()] == [hosts[-1]]


@pytest.mark.parametrize("a, b", [("https://a.example", "https://a.example:8443"),
                                  ("https://a.example", "https://a.example/base"),
                                  ("https://a.example", "https://b.example")])
def test_other_hosts_are_other_logins(core, a, b):
    core.save_k8s_config_list([login(a, "x@e"), login(b, "x@e")])
    assert len(CoreConf().get_k8s_config_list()) == 2
