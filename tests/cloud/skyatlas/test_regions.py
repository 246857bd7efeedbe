"""Regions (kinds, identity, equality, dictionary form, user name) and the
region registry (AWS table, cached list, look-ups, lock)."""
import hashlib

import pytest

from tarvenacore import skyatlas as sk
from tarvenacore.api_k8s import K8sConfig
from threadrun import CountingLock, held_elsewhere

R = sk.CloudRegions


class Settings:
    """Stand-in for the core settings the registry reads."""

    def __init__(self, configs=(), container=False):
        self.configs = list(configs)
        self.cloud__local_container_enabled = container

    def get_k8s_config_list(self):
        return list(self.configs)


def conf(user="ann", region="eu", cluster="prod", host="https://console.example.com"):
    return K8sConfig(host_url=host, username=user, region_name=region, cluster_name=cluster)


@pytest.fixture
def settings(monkeypatch):
    s = Settings()
    monkeypatch.setattr(sk, "basesettings_glbl", s)
    R.reset_region_list()
    yield s
    R.reset_region_list()


# ---- region classes ----------------------------------------------------------

KINDS = {
    "aws": (lambda: sk.AWSRegion("us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"),
            ("AWS", "us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia"), "is_aws"),
    "container": (sk.LocalContainerRegion, ("local", "container", "Local Container", "Container"),
                  "is_local_container"),
    "local": (sk.LocalRegion, ("local", "local", "Local File System", "Local"), "is_local"),
}
TESTS = ("is_local", "is_local_container", "is_aws", "is_k8s")


@pytest.mark.parametrize("kind", KINDS)
def test_fixed_values_kind_tests_identity_and_text(kind):
    make, (cloud, name, long_name, short_name), true_test = KINDS[kind]
    r = make()
    assert (r.cloud, r.name, r.long_name, r.short_name) == (cloud, name, long_name, short_name)
    assert {t: getattr(r, t) for t in TESTS} == {t: t == true_test for t in TESTS}
    assert r.hash_text == f"{cloud}-{name}"
    assert r.hash_key == hashlib.md5(r.hash_text.encode()).hexdigest()
    k = r.hash_key
    assert r.uuid == f"{k[:8]}-{k[8:12]}-{k[12:16]}-{k[16:20]}-{k[20:]}"
    assert str(r) == long_name
    assert r.to_dict() == {"cloud": cloud, "name": name, "long_name": long_name, "short_name": short_name}
    # the dictionary comes back as a plain region: equal, same identity, no kind
    back = sk.CloudRegion.from_dict(r.to_dict())
    assert type(back) is sk.CloudRegion and back == r and r == back
    assert (back.hash_key, back.uuid) == (r.hash_key, r.uuid)
    assert not any(getattr(back, t) for t in TESTS)


def test_non_ascii_name_is_hashed_as_utf8():
    r = sk.CloudRegion("AWS", "são-1", "x", "y")
    assert r.hash_key == hashlib.md5("AWS-são-1".encode("utf-8")).hexdigest()


def test_local_region_keeps_but_never_writes_its_cluster_configuration():
    assert sk.LocalRegion().k8s_config is None
    r = sk.LocalRegion(conf())
    assert r.k8s_config is not None and "k8s_config" not in r.to_dict()


def test_cluster_region_identity_text_and_dictionary():
    c = conf()
    r = sk.K8sRegion(c)
    assert (r.cloud, r.name, r.long_name, r.short_name) == ("k8s", None, None, None)
    assert r.is_k8s and not (r.is_aws or r.is_local or r.is_local_container)
    assert (r.hash_text, r.hash_key) == (c.hash_text, c.hash_key)
    assert r.uuid.replace("-", "") == c.hash_key
    assert str(r) == "ann@console.example.com"
    d = r.to_dict()
    assert d == {"cloud": "k8s", "name": None, "long_name": None, "short_name": None, "k8s_config": c.to_dict()}
    back = sk.CloudRegion.from_dict(d)
    assert type(back) is sk.K8sRegion and back == r and back.hash_key == r.hash_key


def test_cluster_uuid_needs_a_key_of_32_hex_digits():
    class OddKey(K8sConfig):
        @property
        def hash_key(self):
            return "not-a-key"

    with pytest.raises(ValueError):
        sk.K8sRegion(OddKey(host_url="https://h")).uuid


def test_cloud_spelt_k8s_in_capitals_is_a_plain_region():
    back = sk.CloudRegion.from_dict({"cloud": "K8S", "name": "eu", "long_name": "l", "short_name": "s"})
    assert type(back) is sk.CloudRegion and back.cloud == "K8S"


def test_equality_ignores_class_and_configuration():
    assert sk.K8sRegion(conf(user="a"), "eu") == sk.K8sRegion(conf(user="b"), "eu")
    assert sk.AWSRegion("eu-west-1", "a", "b") != sk.AWSRegion("eu-west-2", "a", "b")
    assert sk.LocalRegion() != sk.LocalContainerRegion()
    assert (sk.LocalRegion() == "local-local") is False


@pytest.mark.parametrize("call, arg", [
    (lambda: sk.AWSRegion(None, "a", "b"), "name"),
    (lambda: sk.AWSRegion("x", 1, "b"), "long_name"),
    (lambda: sk.CloudRegion("AWS", "x", "y", None), "short_name"),
    (lambda: sk.K8sRegion(conf(), 5), "name"),
    (lambda: sk.CloudRegion.from_dict([]), "d"),
    (lambda: sk.K8sRegion.from_dict("x"), "d"),
    (lambda: sk.K8sRegion.from_dict({"k8s_config": conf().to_dict(), "name": 1, "long_name": None,
                                     "short_name": None}), "name"),
])
def test_wrong_argument_kinds_name_the_argument(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call()


@pytest.mark.parametrize("d, missing", [
    ({"name": "n", "long_name": "l", "short_name": "s"}, "cloud"),
    ({"cloud": "AWS", "long_name": "l", "short_name": "s"}, "name"),
    ({"cloud": "k8s", "name": "n", "long_name": "l", "short_name": "s"}, "k8s_config"),
])
def test_from_dict_missing_key(d, missing):
    with pytest.raises(KeyError, match=missing):
        sk.CloudRegion.from_dict(d)


def test_properties_are_read_only():
    r = sk.LocalRegion()
    for name in ("is_local", "hash_key", "uuid", "username"):
        with pytest.raises(AttributeError):
            setattr(r, name, "x")


@pytest.mark.parametrize("behaviour", ["raise", "not text"])
def test_username_falls_back_when_the_login_name_cannot_be_read(monkeypatch, behaviour):
    import getpass

    def getuser():
        if behaviour == "raise":
            raise OSError("no user")
        return None

    monkeypatch.setattr(getpass, "getuser", getuser)
    assert sk.LocalRegion().username == "tarvena_ai"


class BrokenConf(K8sConfig):
    @property
    def username(self):
        raise RuntimeError("boom")

    @username.setter
    def username(self, value):
        pass


def test_cluster_username_from_configuration_or_fallback(monkeypatch, capsys):
    monkeypatch.setattr("getpass.getuser", lambda: "local-user")
    assert sk.K8sRegion(conf(user="ann")).username == "ann"
    assert sk.K8sRegion(conf(user=None)).username is None
    assert sk.K8sRegion(BrokenConf(host_url="https://h")).username == "local-user"
    assert capsys.readouterr().out == "ERROR: Could not get user name from k8s_config. Err: boom\n"


# ---- AWS region table --------------------------------------------------------

def test_aws_region_table():
    regions = R.get_aws_regions()
    assert len(regions) == 26
    assert all(type(r) is sk.AWSRegion and r.cloud == "AWS" and r.is_aws for r in regions)
    first, last = regions[0], regions[-1]
    assert (first.name, first.long_name, first.short_name) == ("us-east-1", "AWS US East (N. Virginia)",
                                                                "AWS N. Virginia")
    assert last.name == "us-gov-west-1"
    names = [r.name for r in regions]
    assert len(set(names)) == 26
    assert names.index("ap-northeast-3") < names.index("ap-northeast-2")
    assert names[17:20] == ["eu-south-1", "eu-south-2", "eu-west-3"]
    sao = regions[names.index("sa-east-1")]
    assert (sao.long_name, sao.short_name) == ("AWS South America (São Paulo)", "AWS São Paulo")
    shorts = {r.name: r.short_name for r in regions}
    assert (shorts["af-south-1"], shorts["ca-central-1"], shorts["us-gov-east-1"]) == (
        "AWS Africa", "AWS Canada", "AWS US GovCloud East")
    again = R.get_aws_regions()
    assert again is not regions and all(a is not b and a.to_dict() == b.to_dict() for a, b in zip(again, regions))
    d1, d2 = R.get_default_aws_region(), R.get_default_aws_region()
    assert d1 is not d2 and (d1.name, d1.long_name) == ("us-east-1", "AWS US East (N. Virginia)")


# ---- registry ----------------------------------------------------------------

def test_registry_declares_its_cached_list_only():
    assert R.__annotations__ == {"_region_list": "Optional[List[CloudRegion]]"}


def test_available_list_is_cached_until_reset(settings):
    regions = R.get_available_regions_list()
    assert len(regions) == 27 and type(regions[0]) is sk.LocalContainerRegion
    assert [r.name for r in regions[1:]] == [r.name for r in R.get_aws_regions()]
    assert R.get_available_regions_list() is regions and R._region_list is regions
    R.reset_region_list()
    assert R._region_list is None
    assert R.get_available_regions_list() is not regions


def test_cluster_regions_from_settings(settings):
    settings.configs = [conf(user="a", region="eu"), conf(user="b", region="us", cluster="dev")]
    regions = R.get_available_regions_list()
    assert len(regions) == 29
    assert [(r.name, r.long_name, r.short_name) for r in regions[1:3]] == [("eu", "prod (eu)", "eu"),
                                                                         ("us", "dev (us)", "us")]
    assert R.find("K8S", "EU") is regions[1]
    # settings saved after the cache was built are seen by get_k8s_regions only
    settings.configs.append(conf(user="c", region="ap"))
    assert len(R.get_k8s_regions()) == 3
    with pytest.raises(SystemError, match="Cold not find k8s ap"):
        R.find("k8s", "ap")


def test_cluster_region_names_without_region_name(settings):
    settings.configs = [conf(user="a", region=""), conf(user="b", region=None)]
    empty, absent = R.get_k8s_regions()
    assert (empty.name, empty.long_name, empty.short_name) == ("", "prod", "")
    assert (absent.name, absent.long_name, absent.short_name) == (None, "prod", None)
    with pytest.raises(SystemError):
        R.find("k8s", "None")  # a region without a name never matches


@pytest.mark.parametrize("cloud, name", [("AWS", "US-East-1"), ("aws", "us-east-1"), ("Aws", "US-EAST-1")])
def test_find_folds_case_on_both_sides(settings, cloud, name):
    assert R.find(cloud, name) is R.get_available_regions_list()[1]


def test_find_failures_and_hash_key_lookup(settings):
    assert R.find("local", "container") is R.get_available_regions_list()[0]
    with pytest.raises(SystemError) as e:
        R.find("local", "local")
    assert str(e.value) == "Cold not find local local"
    with pytest.raises(SystemError, match="^Cold not find AWS xx-1$"):
        R.find("AWS", "xx-1")
    with pytest.raises(SystemError):
        R.find("AWS", " us-east-1")
    cached = R.get_available_regions_list()[5]
    assert R.find_with_hash_key(cached.hash_key) is cached
    assert R.find_with_hash_key(cached.hash_key.upper()) is None
    assert R.find_with_hash_key("0" * 32) is None


def test_empty_stored_list_counts_as_built(settings):
    R._set_region_list([])
    assert R.get_available_regions_list() == []
    with pytest.raises(SystemError):
        R.find("AWS", "us-east-1")
    assert R.find_with_hash_key(sk.LocalContainerRegion().hash_key) is None


@pytest.mark.parametrize("enabled", [False, True])
def test_local_container_region_follows_the_setting(settings, enabled):
    settings.cloud__local_container_enabled = enabled
    found = R.get_local_container_region()
    first = R.get_available_regions_list()[0]
    assert type(first) is sk.LocalContainerRegion
    assert found is (first if enabled else None)


def test_local_region_is_new_and_not_cached(settings):
    a, b = R.get_local_region(), R.get_local_region()
    assert type(a) is sk.LocalRegion and a is not b and a.k8s_config is None
    assert R._region_list is None


def test_region_lists_same():
    same = R.are_region_lists_same
    assert same([], []) is False
    assert same(R.get_aws_regions(), R.get_aws_regions()) is True
    a = R.get_aws_regions()
    assert same(a, a[::-1]) is False
    assert same(a, a[:-1]) is False
    # the identity key decides, not the class
    assert same([sk.AWSRegion("x", "a", "b")], [sk.CloudRegion("AWS", "x", "other", "names")]) is True


def test_region_lists_with_garbage_entries():
    same = R.are_region_lists_same
    with pytest.raises(AttributeError, match="hash_key"):
        same(["garbage"], [sk.LocalRegion()])
    with pytest.raises(AttributeError):
        same([None, None], [None, None])
    # answered before the garbage is reached
    assert same([sk.LocalRegion(), 1], [sk.LocalContainerRegion(), 1]) is False
    assert same([1], [1, 2]) is False


@pytest.mark.parametrize("call, arg", [
    (lambda: R.find(None, "x"), "cloud"),
    (lambda: R.find("AWS", 1), "region_name"),
    (lambda: R.find_with_hash_key(None), "hash_key"),
    (lambda: R._set_region_list((sk.LocalRegion(),)), "region_list"),
    (lambda: R.are_region_lists_same((), []), "region_list1"),
    (lambda: R.are_region_lists_same([], None), "region_list2"),
])
def test_registry_argument_kinds(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call()


def test_writers_time_out_while_the_lock_is_held(settings, monkeypatch):
    regions = R.get_available_regions_list()
    monkeypatch.setattr(R, "_region_list_lock", CountingLock())
    lock = R._region_list_lock
    with held_elsewhere(lock):
        with pytest.raises(TimeoutError) as e:
            R.reset_region_list()
        assert lock.takes == [(3, False)]  # the 3 s lock time-out, once
        assert e.value.args == ()
        assert R._region_list is regions
    assert not lock.locked()
    R._set_region_list([])
    assert R._region_list == [] and not lock.locked()
