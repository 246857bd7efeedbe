"""Records told apart by the identity their records state, copies that are
their own for the store, and saves that always read back."""
import configparser
import copy

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from settings_actors import Refusing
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


@pytest.mark.parametrize("again, stored", [
    (account(profile="p", access_key="AK2"), ["AK1", "AK2"]),  # the other account of its identity
    (account(profile="p", access_key="AK1"), ["AK1"]),  # the same account: the add retried
])
def test_an_add_whose_save_failed_stays_pending_when_an_account_of_its_identity_is_added(core, again, stored):
    kept, core.write_lock = core.write_lock, Refusing()
    with pytest.raises(TimeoutError):
        core.add_cloud_config(account(profile="p", access_key="AK1"))
    core.write_lock = kept
    core.add_cloud_config(again)
    for store in (core, CoreConf()):
        assert [a["access_key"] for a in store.cloud_config_list] == stored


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


@pytest.mark.parametrize("again", ["https://a.example", "https://A.example.:443/"])
@pytest.mark.parametrize("built", [False, True])
def test_a_login_twice_in_one_list_keeps_the_last_at_the_first_place(core, core_log, built, again):
    core.save_k8s_config_list([login("https://a.example", "x@e", token="old")])
    logins = [login("https://a.example", "x@e", token="old")] if built else core.get_k8s_config_list()
    logins.append(login("https://b.example", "y@e"))
    logins.append(login(again, "x@e", token="new"))
    core.save_k8s_config_list(logins)
    back = CoreConf().get_k8s_config_list()
    assert [(r.host_url, r.refresh_token) for r in back] == [(again, "new"), ("https://b.example", "rt")]
    assert core.k8s__default_region_key == back[1].key  # the last of the kept list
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


# ---- copies ----

@pytest.mark.parametrize("change", [
    lambda c: c["network"].__setitem__("proxy_host", "scratch"),
    lambda c: c.set("network", "proxy_host", "scratch"),
    lambda c: c.read_string("[network]\nproxy_host = scratch\n"),
    lambda c: c.__setitem__("network", {"proxy_host": "scratch"}),
    lambda c: c.remove_section("network"),
])
@pytest.mark.parametrize("how", [copy.copy, copy.deepcopy])
def test_a_copy_of_config_records_nothing_for_the_store(core, core_file, change, how):
    core.network__proxy_host = "kept"
    change(how(core.config))
    assert core.config["network"]["proxy_host"] == "kept"
    core.network__proxy_port = "3128"  # a later save of the store
    assert stored(core_file)["network"]["proxy_host"] == "kept"


def test_a_list_copied_with_copy_copy_has_its_own_saved_state(core):
    for name in ("A", "B"):
        core.add_cloud_config(account(profile=name))
    listed = core.cloud_config_list
    mine = copy.copy(listed)
    mine.append(account(profile="C"))
    core.cloud_config_list = mine
    listed.pop(1)  # B
    core.cloud_config_list = listed  # judged against its read, not against what `mine` saved
    assert [a["profile"] for a in CoreConf().cloud_config_list] == ["A", "C"]


# ---- saves that read back ----

def test_the_key_rule_of_config_cannot_be_changed(core, core_file):
    before = core_file.read_text()
    with pytest.raises(AttributeError, match="optionxform"):
        core.config.optionxform = str
    core.config.read_string("[network]\nProxy_Host = y\n")
    core._save()
    assert dict(stored(core_file)["network"])["proxy_host"] == "y"
    assert "Proxy_Host" not in core_file.read_text() and before != core_file.read_text()


@pytest.mark.parametrize("name", ["k\n[x]\nz", "a=b", "a:b", "[a", " a", "#a", "a\rb"])
@pytest.mark.parametrize("road", ["item", "set", "mapping", "read_dict"])
def test_a_config_key_that_would_not_read_back_is_refused(core, core_file, name, road):
    core.network__proxy_host = "kept"
    before = core_file.read_text()
    with pytest.raises((ValueError, configparser.Error), match="network"):
        if road == "item":
            core.config["network"][name] = "1"
        elif road == "set":
            core.config.set("network", name, "1")
        elif road == "mapping":
            core.config["network"] = {"proxy_host": "kept", name: "1"}
        else:
            core.config.read_dict({"network": {name: "1"}})
    core._save()
    assert core_file.read_text() == before
    assert CoreConf().network__proxy_host == "kept"


@pytest.mark.parametrize("road", ["mapping", "read_dict"])
def test_a_mapping_with_two_keys_of_one_name_changes_nothing(core, core_file, road):
    core.network__proxy_host = "kept"
    before = core_file.read_text()
    with pytest.raises(ValueError, match=r"\[network\] occurs twice"):
        if road == "mapping":
            core.config["network"] = {"proxy_host": "new", "Region": "1", "region": "2"}
        else:
            core.config.read_dict({"network": {"proxy_host": "new", "Region": "1", "region": "2"}})
    assert core.config["network"]["proxy_host"] == "kept"
    core._save()
    assert core_file.read_text() == before


@pytest.mark.parametrize("value", ["a\rb = c", "a\r[evil]\rk = v"])
def test_a_value_that_would_not_read_back_is_refused_at_set(core, core_file, value):
    # a carriage return in a value set through config would end its line when the file is read
    core.network__proxy_host = "kept"
    before = core_file.read_text()
    with pytest.raises(ValueError, match=r"^The value of \[network\] proxy_host holds a carriage return"):
        core.config["network"]["proxy_host"] = value
    assert core.config["network"]["proxy_host"] == "kept"
    core._save()
    assert core_file.read_text() == before
    core.network__proxy_port = "3128"  # the change that would not read back is dropped; later saves go on
    assert CoreConf().network__proxy_port == "3128" and CoreConf().network__proxy_host == "kept"


def names(parser):
    return [(None, list(parser._defaults))] + [(s, list(keys)) for s, keys in parser._sections.items()]


# what the reader treats specially, and some it does not
NAME = st.text("aZ0 _.-\t\n\r#;=:[]%\u00e9\u00a0", max_size=6)


def refused_by_rule(section, key, road):
    """The store's rule for a name: empty, blanks at either end, a first '#'
    or ';', a line break, '=', ':', '[' or ']'. (ConfigParser's set and
    read_dict take the empty section for DEFAULT.)"""
    def bad(name):
        return (not name or name != name.strip() or name[0] in "#;"
                or any(c in name for c in "\n\r=:[]"))
    return (bad(section) and not (section == "" and road in ("set", "read_dict"))) or bad(key.lower())


@settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(section=st.one_of(st.sampled_from(["network", "cloud"]), NAME), key=NAME,
       road=st.sampled_from(["_save_value", "item", "set", "read_dict", "read_string", "record"]))
def test_every_save_reads_back_with_its_sections_and_keys(core_file, section, key, road):
    core_file.parent.mkdir(exist_ok=True)
    core_file.write_text("[network]\nproxy_host = h\n[cloud]\nupload_chunk_mb = 10\n")
    core = CoreConf()
    before = core_file.read_text()
    try:
        if road == "_save_value":
            core._save_value(section, key, "v")
        elif road == "record":
            core._save_section_list("run_", [{key: "v"}])
            section = "run_0"
        else:
            if road in ("item", "set"):  # a key of a section that is there
                section = "network"
            if road == "item":
                core.config[section][key] = "v"
            elif road == "set":
                core.config.set(section, key, "v")
            elif road == "read_dict":
                core.config.read_dict({section: {key: "v"}})
            else:
                core.config.read_string(f"[{section}]\n{key} = v\n")
            core._save()
    except (ValueError, configparser.Error):
        # refused: only for the rule's reasons (or, read from text, what the text itself does not read as)
        assert road == "read_string" or refused_by_rule(section, key, road)
        core._save()
        assert names(stored(core_file)) == names(_parsed(before))
        return
    # nothing sound is refused, and what is saved reads back with the sections and keys it holds
    assert road == "read_string" or not refused_by_rule(section, key, road)
    back = CoreConf()
    assert names(stored(core_file)) == names(core.config) == names(back.config)


def _parsed(text):
    parser = configparser.ConfigParser()
    parser.read_string(text)
    return parser


# ---- saved connections: one uuid twice, none at all ----

conf_model = pytest.importorskip("tarvenacore.conf_model")


def holder_of(*records):
    return conf_model.DefinedConnectionConfigurations(linkstore_conf_list=list(records))


def conn(uuid, key):
    return conf_model.DefinedConnectionConfiguration(uuid=uuid, key=key)


def saved(store=None):
    return [(r.uuid, r.key) for r in (store or CoreConf()).linkstore_confs.linkstore_conf_list]


def test_two_connections_of_one_uuid_are_both_kept_and_a_change_acts_on_the_first(core):
    held = core.linkstore_confs
    held.linkstore_conf_list += [conn("u", "first"), conn("u", "second")]
    core.linkstore_confs = held
    assert saved() == [("u", "first"), ("u", "second")]
    held = core.linkstore_confs
    held.linkstore_conf_list[0].key = "first edited"
    core.linkstore_confs = held
    assert saved() == [("u", "first edited"), ("u", "second")]
    held = core.linkstore_confs
    del held.linkstore_conf_list[0]
    core.linkstore_confs = held
    assert saved() == [("u", "second")]
    core.linkstore_confs = holder_of(conn("u", "a"), conn("u", "b"))  # a holder built anew
    core._delete_connection("u")
    assert saved() == [("u", "b")]


@pytest.mark.parametrize("uuid", [None, ""])
def test_connections_saved_without_a_uuid_each_get_one(core, uuid):
    held = core.linkstore_confs
    held.linkstore_conf_list += [conn(uuid, "a"), conn(uuid, "b")]
    core.linkstore_confs = held
    core._save_connection(conn(uuid, "c"))
    back = saved()
    assert [k for _, k in back] == ["a", "b", "c"] and len({u for u, _ in back}) == 3 and all(u for u, _ in back)


# ---- a change is reported saved exactly when it is in the file ----

def saved_meanwhile_then_failing(store):
    """The store's save fails (a full disk) after another thread's save took
    its change in and wrote it."""
    real = store._save

    def save():
        real()
        raise OSError(28, "No space left on device")

    store._save = save


@pytest.mark.parametrize("road", ["_save_connection", "linkstore_confs", "setter"])
def test_a_change_another_save_wrote_is_reported_saved(core, road):
    saved_meanwhile_then_failing(core)
    if road == "_save_connection":
        core._save_connection(conn("x", "X"))
    elif road == "linkstore_confs":
        held = core.linkstore_confs
        held.linkstore_conf_list.append(conn("x", "X"))
        core.linkstore_confs = held
    else:
        core.network__proxy_host = "h"
    del core._save
    if road == "setter":
        assert CoreConf().network__proxy_host == "h"
    else:
        assert saved() == [("x", "X")]


def test_a_change_no_save_wrote_is_still_reported_failed(core):
    def fail():
        raise OSError(28, "No space left on device")

    core._save = fail
    with pytest.raises(OSError):
        core._save_connection(conn("x", "X"))
    del core._save
    core._save()
    assert saved() == []


# ---- a pending change older than a later saved change of the same key or record ----

def change_of(store, kind, value):
    """One proxy host set, or one account's access key edited in a list read."""
    if kind == "key":
        store.network__proxy_host = value
    else:
        listed = store.cloud_config_list
        listed[0]["access_key"] = value
        store.cloud_config_list = listed


@pytest.mark.parametrize("kind", ["key", "account"])
def test_a_pending_change_of_another_store_older_than_a_saved_one_is_dropped(core, kind):
    second = CoreConf()
    core.add_cloud_config(account(profile="x", access_key="AK0"))
    second._locked_change(lambda: None)  # it has taken the file in
    kept, second.write_lock = second.write_lock, Refusing()
    with pytest.raises(TimeoutError):
        change_of(second, kind, "older")
    second.write_lock = kept
    change_of(core, kind, "newer")
    second.cloud__google_maps_api_key = "k"  # its next save writes what else it has pending
    back = CoreConf()
    assert (back.network__proxy_host if kind == "key" else back.cloud_config_list[0]["access_key"]) == "newer"
    assert back.cloud__google_maps_api_key == "k"


def test_the_lock_time_out_says_the_change_stays_pending(core):
    import threading
    held, release = threading.Event(), threading.Event()
    holder = threading.Thread(target=core._locked_change, args=(lambda: (held.set(), release.wait(60)),))
    holder.start()
    assert held.wait(60)
    try:
        with pytest.raises(TimeoutError, match="stay pending.*written by the next save that succeeds"):
            core._save_value("network", "proxy_host", "pending")
    finally:
        release.set()
        holder.join()
    core._save()
    assert CoreConf().network__proxy_host == "pending"


def test_a_pending_change_of_another_settings_file_is_kept(core):
    from tarvenacore.seatsettings import UserNodeConf
    node = UserNodeConf()
    kept, node.write_lock = node.write_lock, Refusing()
    with pytest.raises(TimeoutError):
        node._save_value("user_settings", "auto_shut_down_minutes", "77")
    node.write_lock = kept
    core._save_value("user_settings", "auto_shut_down_minutes", "5")  # the same names in core.conf
    node._save()
    assert UserNodeConf()._get("user_settings", "auto_shut_down_minutes", int) == 77


def test_a_saved_change_of_one_of_two_like_accounts_keeps_the_pending_change_of_the_other(core):
    second = CoreConf()
    core.cloud_config_list = [account(profile="p", access_key="AK1"), account(profile="p", access_key="AK2")]
    second._locked_change(lambda: None)
    kept, second.write_lock = second.write_lock, Refusing()
    with pytest.raises(TimeoutError):
        listed = second.cloud_config_list
        listed[0]["access_key"] = "AK1-edited"
        second.cloud_config_list = listed
    second.write_lock = kept
    listed = core.cloud_config_list
    listed[1]["access_key"] = "AK2-edited"
    core.cloud_config_list = listed
    second._save()
    assert [a["access_key"] for a in CoreConf().cloud_config_list] == ["AK1-edited", "AK2-edited"]


@pytest.mark.parametrize("then", ["saved as read", "reversed", "extended"])
def test_an_account_edited_through_two_stores_and_removed_by_a_comprehension_stays_removed(core, then):
    """A added, edited through this store and a second one, removed by a
    comprehension over this store's list; the second store saves again, and a
    list read elsewhere before the edits (A in it, unedited) is saved after
    the removal: A stays removed, once and for all."""
    second, elsewhere = CoreConf(), CoreConf()
    core.add_cloud_config(account(profile="x"))
    core.add_cloud_config(account(profile="A"))
    elsewhere._locked_change(lambda: None)
    stale = elsewhere.cloud_config_list
    for store, region in ((core, "first"), (second, "second")):
        store._locked_change(lambda: None)  # the store has taken the file in
        listed = store.cloud_config_list
        for a in listed:
            if a["profile"] == "A":
                a["region"] = region
        store.cloud_config_list = listed
    listed = core.cloud_config_list
    core.cloud_config_list = [a for a in listed if a["profile"] != "A"]
    second.cloud__google_maps_api_key = "k"
    if then == "reversed":
        stale.reverse()
    elif then == "extended":
        stale.append(account(profile="y"))
    elsewhere.cloud_config_list = stale
    assert [a["profile"] for a in CoreConf().cloud_config_list] == ["x"] + (["y"] if then == "extended" else [])


# ---- the host rule of the login saver, and what it reads ----

@pytest.mark.parametrize("hosts, one", [
    (["https://[::1]", "https://[0:0:0:0:0:0:0:1]"], True),  # IPv6 in brackets, in its short form
    (["https://[::1]:8443/", "http://[0::1]:8443"], True),
    (["https://straße.example", "https://xn--strae-oqa.example", "https://STRASSE.example"], False),  # IDNA 2008
    (["https://bücher.example", "https://xn--bcher-kva.example/"], True),
    (["http://console.example:80", "https://console.example:443/", "console.example"], True),
])
def test_the_login_saver_takes_the_http_stacks_reading_of_hosts(core, hosts, one):
    core.save_k8s_config_list([login(h, "x@e", token=h) for h in hosts])
    tokens = [r.refresh_token for r in CoreConf().get_k8s_config_list()]
    if one:
        assert tokens == [hosts[-1]]
    else:  # straße and its xn-- form are one host; strasse another
        assert tokens == [hosts[1], hosts[2]]


class HostDnsOnly:
    """A login record as the login saver's identity states it: host_dns and
    email, and no host_url."""

    def __init__(self, host_dns, email, token):
        self.host_dns, self.email, self.refresh_token = host_dns, email, token


def test_the_login_identity_reads_host_dns_and_email(core):
    records = [HostDnsOnly("console.example", "x@e", "1"), HostDnsOnly("Console.Example:443/", "x@e", "2"),
               HostDnsOnly("console.example", "y@e", "3")]
    assert [r.refresh_token for r in core._get_unique_k8s_config_list(records)] == ["2", "3"]
    assert core._record_identity("k8s_config_", {"host_dns": "console.example", "email": "x@e"}) == \
        core._record_identity("k8s_config_", {"host_url": "https://CONSOLE.example/", "email": "x@e"})


def test_a_login_list_built_from_scratch_replaces_the_run_whole(core, core_log):
    """_save_section_list writes what it is given: two records of one host
    and e-mail are two sections (only the login saver keeps one of each)."""
    records = [login("https://a.example", "x@e", token="1").to_dict(),
               login("https://A.example/", "x@e", token="2").to_dict()]
    core._save_section_list("k8s_config_", records)
    assert [r.refresh_token for r in CoreConf().get_k8s_config_list()] == ["1", "2"]
    assert core_log.lines("INFO") == []


# ---- copies of the settings holders ----

def test_a_copy_of_the_saved_connections_is_its_own_holder(core):
    from tarvenacore.conf_model import DefinedConnectionConfiguration

    def conn(name):
        return DefinedConnectionConfiguration(uuid="u-" + name, key=name)

    core.linkstore_confs = type(core.linkstore_confs)(linkstore_conf_list=[conn("a")])
    holder = core.linkstore_confs
    other = copy.copy(holder)
    other.linkstore_conf_list = other.linkstore_conf_list + [conn("b")]
    core.linkstore_confs = other  # a connection added through the copy
    core.linkstore_confs = holder  # the original, as read, saved again
    assert [c.key for c in CoreConf().linkstore_confs.linkstore_conf_list] == ["a", "b"]
    holder.linkstore_conf_list.append(conn("c"))
    core.linkstore_confs = holder
    assert [c.key for c in CoreConf().linkstore_confs.linkstore_conf_list] == ["a", "b", "c"]


def test_the_same_record_twice_in_a_list_is_one_record(core):
    core.cloud_config_list = [account(profile="a"), account(profile="b")]
    read = core.cloud_config_list
    read.append(read[0])
    core.cloud_config_list = read
    assert [a["profile"] for a in CoreConf().cloud_config_list] == ["a", "b"]
    # a copy of a record is another record
    read = core.cloud_config_list
    read.append(copy.copy(read[1]))
    core.cloud_config_list = read
    assert [a["profile"] for a in CoreConf().cloud_config_list] == ["a", "b", "b"]
