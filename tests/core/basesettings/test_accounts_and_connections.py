"""Stored cluster logins, cloud accounts and saved connections."""
import configparser

import pytest

from settings_helpers import count_saves
from tarvenacore.basesettings import _reveal_secret

K8sConfig = pytest.importorskip("tarvenacore.api_k8s").K8sConfig
conf_model = pytest.importorskip("tarvenacore.conf_model")


def login(host, email, user="u", token="rt", password=None):
    conf = K8sConfig(host_url=f"https://{host}", email=email, refresh_token=token, username=user,
                     region_name="r1", cluster_name="c1")
    if password:
        conf.set_password(password)
    return conf


def sections(core_file):
    parser = configparser.ConfigParser()
    parser.read(core_file)
    return {s: dict(parser[s]) for s in parser.sections()}


def test_duplicates_keep_the_last_at_the_first_place(core, core_file, core_log):
    a1, b, a2 = login("a.example", "x@e", token="old"), login("b.example", "y@e"), login("a.example", "x@e", token="new")
    core.save_k8s_config_list([a1, b, a2])
    stored = sections(core_file)
    assert stored["k8s_config_0"]["refresh_token"] == "new"
    assert stored["k8s_config_1"]["host_url"] == "https://b.example"
    assert core.k8s__default_region_key == b.key
    assert core_log.lines("INFO") == [
        "While saving region info, some regions appeared multiple times. Saved the last one."]
    assert all("new" not in m and "rt" not in m for m in core_log.lines())


def test_logins_round_trip(core, core_log):
    logins = [login("a.example", "x@e"), login("b.example", "y@e", password="pw1"), login("c.example", "z@e")]
    core.save_k8s_config_list(logins)
    back = core.get_k8s_config_list()
    assert [(r.host_dns, r.email, r.username, r.key, r.refresh_token, r.region_name, r.cluster_name,
             r.password_in_plain_text) for r in back] == [
        (r.host_dns, r.email, r.username, r.key, r.refresh_token, r.region_name, r.cluster_name,
         r.password_in_plain_text) for r in logins]
    assert core.k8s__default_region_key == logins[2].key
    assert core_log.lines("INFO") == []
    assert back is not core.get_k8s_config_list()


PERCENT_TEXTS = ["%(home)s", "100%", "50%%", "a%b%(", "%(default_region_key)s"]


def test_percent_signs_in_logins_read_back_exactly(core, core_file):
    # a user's text never reaches the settings' own interpolation
    logins = [login(f"h{i}.example", f"{text}@e", user=text, password=text) for i, text in enumerate(PERCENT_TEXTS)]
    core.save_k8s_config_list(logins)
    core._save_value("network", "proxy_user", "%(home)s")
    for store in (core, type(core)()):  # in memory and from the file
        back = store.get_k8s_config_list()
        assert [(r.username, r.email, r.password_in_plain_text) for r in back] == [
            (t, f"{t}@e", t) for t in PERCENT_TEXTS]
        assert store.k8s__default_region_key == logins[-1].key
        assert store.network__proxy_user == "%(home)s"
    core.save_k8s_config_list(back[1:])  # and the next save of the list works as well
    assert [r.username for r in type(core)().get_k8s_config_list()] == PERCENT_TEXTS[1:]


def test_a_file_that_holds_percent_forms_stays_readable(core_with):
    # a login saved before user texts were kept apart from the interpolation
    core = core_with("[k8s_config_0]\nhost_url = https://a.example\nemail = x@e\nusername = %(home)s\n"
                     "[k8s_config_1]\nhost_url = https://b.example\nemail = y@e\nusername = 50%%\n"
                     "[network]\nproxy_user = 100%\n")
    assert [r.username for r in core.get_k8s_config_list()] == ["%(home)s", "50%"]
    assert core.network__proxy_user == "100%"
    core.save_k8s_config_list(core.get_k8s_config_list() + [login("c.example", "z@e")])
    assert [r.username for r in type(core)().get_k8s_config_list()] == ["%(home)s", "50%", "u"]


def test_empty_login_list(core, core_file):
    core.save_k8s_config_list([login("a.example", "x@e")])
    key = core.k8s__default_region_key
    core.save_k8s_config_list([])
    assert not any(s.startswith("k8s_config_") for s in sections(core_file))
    assert core.k8s__default_region_key == key


def test_hand_edited_login_order(core_with):
    core = core_with("[k8s_config_10]\nhost_url = https://ten\n[k8s_config_2]\nhost_url = https://two\n")
    assert [r.host_dns for r in core.get_k8s_config_list()] == ["ten", "two"]


def test_default_region_key(core_with, core_file):
    core = core_with("[other]\n")
    core.default_config.remove_section("k8s")
    saves = count_saves(core)
    assert core.k8s__default_region_key == ""
    core.k8s__default_region_key = ""
    assert saves == []
    with pytest.raises(KeyError):
        core.k8s__default_region_key = "u@host"
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        core.k8s__default_region_key = None
    core = core_with("[k8s]\ndefault_region_key = a\n")
    saves = count_saves(core)
    core.k8s__default_region_key = "a"
    assert saves == []
    core.k8s__default_region_key = "b"
    assert len(saves) == 1 and sections(core_file)["k8s"]["default_region_key"] == "b"


@pytest.mark.parametrize("method, arg", [("save_k8s_config_list", None), ("save_k8s_config_list", ()),
                                         ("_get_unique_k8s_config_list", None)])
def test_login_list_must_be_a_list(core, method, arg):
    with pytest.raises(TypeError, match="Argument 'k8s_config_list' has incorrect type"):
        getattr(core, method)(arg)


def test_default_config_index(core_with, core_file, core_log):
    core = core_with("[cloud]\ndefault_config = abc\n")
    core.default_config["cloud"]["default_config"] = "0"
    assert core.cloud__default_config_index == 0
    assert len(core_log.lines("WARNING")) == 1
    core = core_with("[other]\n")
    core.default_config.remove_option("cloud", "default_config")
    core_log.records.clear()
    assert core.cloud__default_config_index is None
    assert [r for r in core_log.entries if r[0] != "DEBUG"] == [
        ("WARNING", "Could not read default config index", True)]
    core = core_with("[cloud]\ndefault_config = 0\n")
    saves = count_saves(core)
    core.cloud__default_config_index = 2
    assert len(saves) == 1 and sections(core_file)["cloud"]["default_config"] == "2"
    core.cloud__default_config_index = 2
    assert len(saves) == 1
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        core.cloud__default_config_index = True


def test_default_config_index_is_read_back_before_it_is_saved(isolated_env, core_file):
    """A store whose read of the index has a rule: a refused index is not saved."""
    from tarvenacore.basesettings import CoreConf

    class Checked(CoreConf):
        def _get(self, section, key, key_type=str, *rules):
            if key == "default_config":
                rules = ((lambda v: v >= -1, "Must be >= -1"),)
            return super()._get(section, key, key_type, *rules)

    core = Checked()
    core.cloud__default_config_index = 1
    assert sections(core_file)["cloud"]["default_config"] == "1"
    core.cloud__default_config_index = -5
    assert core.validation_error == "Must be >= -1"
    assert core.cloud__default_config_index == 1  # the kept text is put back
    assert sections(core_file)["cloud"]["default_config"] != "-5"


ACCOUNT = {"cloud": "aws", "cloud_region": "eu-west-1", "access_key": "AKIA1", "secret_key": "topsecret"}


@pytest.mark.parametrize("index, expected", [(-1, None), (3, None), (1, {"cloud": "aws", "profile": "p1"})])
def test_default_account(core_with, index, expected):
    core = core_with(f"[cloud]\ndefault_config = {index}\n[cloud_config_-1]\ncloud = x\n"
                     "[cloud_config_0]\ncloud = aws\nprofile = p0\n[cloud_config_1]\ncloud = aws\nprofile = p1\n")
    got = core.cloud_default_config
    assert got == expected
    if got is not None:
        assert got == core.cloud_config_list[2]  # the list also holds the section numbered -1
        got["profile"] = "changed"
        assert core.cloud_config_list[2]["profile"] == "p1"


def test_adding_accounts(core, core_file, core_log):
    core.cloud_config_list = [dict(ACCOUNT), dict(ACCOUNT, cloud_region="us-east-1")]
    core.add_cloud_config_as_default(dict(ACCOUNT, account_id=123))
    assert core.cloud__default_config_index == 2
    stored = sections(core_file)
    assert stored["cloud_config_2"]["account_id"] == "123"
    default = core.cloud_default_config
    secret = default.pop("secret_key")  # kept protected, whoever hands it in
    assert default == {k: v for k, v in ACCOUNT.items() if k != "secret_key"} | {"account_id": "123"}
    assert secret.startswith("enc:v1:") and _reveal_secret(secret, "secret_key", "here") == "topsecret"
    assert "topsecret" not in core_file.read_text()
    with pytest.raises(TypeError, match="Argument 'skysettings_dict' has incorrect type"):
        core.add_cloud_config(None)
    with pytest.raises(TypeError, match="Argument 'value' has incorrect type"):
        core.cloud_config_list = None
    assert all("topsecret" not in m for m in core_log.lines())


def test_saved_connections(core_with, core_file):
    holder_type = conf_model.DefinedConnectionConfigurations
    record_type = conf_model.DefinedConnectionConfiguration
    core = core_with("[other]\n")
    assert core.linkstore_confs.linkstore_conf_list == []
    assert core_with("[connections]\ndata =\n").linkstore_confs.linkstore_conf_list == []
    holder = holder_type(linkstore_conf_list=[record_type(uuid="u1", key="k1"), record_type(uuid="u2", key="k2")])
    saves = count_saves(core)
    core.linkstore_confs = holder
    core.linkstore_confs = holder
    assert len(saves) == 2
    assert list(sections(core_file))[-1] == "connections"
    back = core.linkstore_confs
    assert back is not holder and [r.uuid for r in back.linkstore_conf_list] == ["u1", "u2"]
    text = core.config["connections"]["data"]
    back.linkstore_conf_list.append(record_type(uuid="u3"))
    assert core.config["connections"]["data"] == text


def test_unreadable_saved_connections(core_with, core_log):
    core = core_with("[connections]\ndata = not-base64-at-all!\n")
    with pytest.raises(OSError) as info:
        core.linkstore_confs
    assert str(info.value) == "Could not read defined connections"
    assert info.value.__cause__ is not None
    assert core.config["connections"]["data"] == "not-base64-at-all!"
    assert core_log.entries == []


# ---- the default account is a place in the list ----

def twin(key):
    """Accounts of one identity (us-east-1, user admin, no account id) that
    differ only in their keys."""
    return {"cloud": "AWS", "cloud_region": "us-east-1", "user_name": "admin", "access_key": key,
            "secret_key": "sk-" + key}


def default_key(store=None):
    from tarvenacore.basesettings import CoreConf
    return (CoreConf().cloud_default_config or {}).get("access_key")


@pytest.mark.parametrize("road", ["index", "as_default", "add_after", "manager", "manager_read", "reorder", "remove"])
def test_the_default_of_two_accounts_of_one_identity_stays_at_its_place(core, monkeypatch, road):
    """Two accounts that differ only in their keys: every setter and the
    account manager keep the default at the place asked for, never at the
    first account of its identity."""
    import tarvenacore.basesettings as basesettings
    from tarvenacore.skysettings import CloudConf, CloudConfManager
    monkeypatch.setattr(basesettings, "basesettings_glbl", core)  # the manager's settings
    core.cloud_config_list = [twin("AK1")]
    if road == "as_default":
        core.add_cloud_config_as_default(twin("AK2"))
        assert core.cloud__default_config_index == 1 and default_key() == "AK2"
        return
    core.add_cloud_config(twin("AK2"))
    if road == "index":
        core.cloud__default_config_index = 1
    elif road == "add_after":  # adding any account leaves the default where it is
        core.cloud__default_config_index = 1
        core.add_cloud_config(twin("AK3"))
        core.add_cloud_config({"cloud": "AWS", "profile": "other"})
    elif road.startswith("manager"):
        manager = CloudConfManager()
        confs = manager.get_cloud_config_list() if road == "manager_read" else [
            CloudConf.from_conf_dict(d) for d in core.cloud_config_list]
        manager.set_cloud_config_list(confs, 1)
    elif road == "reorder":  # the list read, reversed: the default follows its account to its new place
        core.cloud__default_config_index = 1
        read = core.cloud_config_list
        read.reverse()
        core.cloud_config_list = read
        assert core.cloud__default_config_index == 0 and default_key() == "AK2"
        return
    else:  # the first removed: the default moves up with its account
        core.cloud__default_config_index = 1
        read = core.cloud_config_list
        read[:] = read[1:]
        core.cloud_config_list = read
        assert core.cloud__default_config_index == 0 and default_key() == "AK2"
        return
    assert core.cloud__default_config_index == 1 and default_key() == "AK2"


def test_the_manager_deletes_an_account_before_the_default_of_its_twin(core, monkeypatch):
    import tarvenacore.basesettings as basesettings
    from tarvenacore.skysettings import CloudConfManager
    monkeypatch.setattr(basesettings, "basesettings_glbl", core)
    core.cloud_config_list = [twin("AK1"), {"cloud": "AWS", "profile": "p"}, twin("AK2")]
    core.cloud__default_config_index = 2
    manager = CloudConfManager()
    assert manager.delete_cloud_config(manager.get_cloud_config_list()[1])
    assert core.cloud__default_config_index == 1 and default_key() == "AK2"
