"""CloudConfManager over real core settings in a temporary HOME: the account
list, the default account, regions, deletion, profiles and start-up."""
import threading

import pytest
from hypothesis import HealthCheck, given, settings, strategies as st

from settingsrace import list_change_pending_at_next_save
from skysettings_helpers import read_sections, stored_index
from tarvenacore.basesettings import CoreConf
from tarvenacore.skyatlas import CloudRegions, LocalRegion
from tarvenacore.skysettings import CloudConf, CloudConfManager


def account(user, region="us-east-1", **kw):
    kw.setdefault("access_key", "AK" + user)
    kw.setdefault("secret_key", "SK-" + user)
    return CloudConf(user_name=user, cloud_region_name=region, **kw)


@pytest.fixture
def manager(core):
    return CloudConfManager()


@pytest.fixture
def three(manager):
    """Accounts a, b, c stored; returns a function that stores them with a default."""

    def store(default):
        manager.set_cloud_config_list([account("a"), account("b", "eu-west-1"), account("c")], default)
        return manager

    return store


def users(manager):
    return [c.user_name for c in manager.get_cloud_config_list()]


def default_user(manager):
    conf = manager.get_default_skysettings()
    return None if conf is None else conf.user_name


def test_manager_attributes(core, manager, capture_logs):
    assert manager.basesettings is core
    assert manager.logger.name == "tarvena.core"


def test_nothing_stored(core, capture_logs):
    log = capture_logs("tarvena.core")
    manager = CloudConfManager()
    before = open(core.get_config_file_path()).read()
    assert manager.get_cloud_config_list() == []
    assert manager.get_skysettings(CloudRegions.find("AWS", "us-east-1")) is None
    assert manager.get_default_skysettings() is None
    assert manager.delete_cloud_config(account("x")) is False
    assert manager.delete_cloud_config("not a record") is False  # nothing to compare with
    assert open(core.get_config_file_path()).read() == before
    assert log.records == []


def test_records_are_new_on_every_call(three):
    manager = three(0)
    first, second = manager.get_cloud_config_list(), manager.get_cloud_config_list()
    assert first == second and all(a is not b for a, b in zip(first, second))
    first[0].user_name = "changed"
    assert users(manager) == ["a", "b", "c"]


def test_get_skysettings_by_region(manager):
    manager.set_cloud_config_list([account("noregion", None), account("first"), account("eu", "eu-west-1"),
                                   account("second")])
    us = CloudRegions.find("AWS", "us-east-1")
    assert manager.get_skysettings(us).user_name == "first"
    assert manager.get_skysettings(CloudRegions.find("AWS", "EU-WEST-1")).user_name == "eu"
    assert manager.get_skysettings(CloudRegions.find("AWS", "us-west-2")) is None
    for other in (None, "us-east-1", LocalRegion()):
        assert manager.get_skysettings(other) is None


def test_set_list_writes_sections_in_order(core, manager):
    manager.set_cloud_config_list([account("a"), CloudConf(profile="p")], 1)
    sections = read_sections(core)
    assert list(sections) == ["cloud_config_0", "cloud_config_1"]
    assert sections["cloud_config_0"]["user_name"] == "a"
    assert sections["cloud_config_0"]["secret_key"].startswith("enc:v1:")
    assert sections["cloud_config_1"] == {"cloud": "AWS", "profile": "p"}
    assert stored_index(core) == "1" and default_user(manager) is None  # profile record has no user
    assert manager.get_default_skysettings().profile == "p"


@pytest.mark.parametrize("index, expected", [(0, "a"), (2, "c"), (3, None), (-1, None)])
def test_set_list_default_index(three, index, expected):
    assert default_user(three(index)) == expected


def test_set_list_without_index_keeps_the_stored_one(core, three):
    manager = three(1)
    manager.set_cloud_config_list([account("x"), account("y")])
    assert stored_index(core) == "1" and default_user(manager) == "y"
    manager.set_cloud_config_list([])
    assert read_sections(core) == {} and manager.get_cloud_config_list() == []
    assert manager.get_default_skysettings() is None


@pytest.mark.parametrize("args, message", [
    (((account("a"),), 0), "Argument 'skysettings_list' has incorrect type (expected list, got tuple)"),
    (([account("a")], "0"), "Argument 'default_index' has incorrect type (expected int, got str)"),
    (([account("a")], True), "Argument 'default_index' has incorrect type (expected int, got bool)"),
    (([account("a")], 1.0), "Argument 'default_index' has incorrect type (expected int, got float)"),
])
def test_set_list_refuses_wrong_types_before_writing(core, three, args, message):
    manager = three(2)
    before = open(core.get_config_file_path()).read()
    with pytest.raises(TypeError) as err:
        manager.set_cloud_config_list(*args)
    assert str(err.value) == message
    with pytest.raises(AttributeError):
        manager.set_cloud_config_list([account("z"), {"cloud": "AWS", "profile": "p"}], 0)
    assert open(core.get_config_file_path()).read() == before


@pytest.mark.parametrize("default, removed, left, new_default, new_index", [
    (2, "c", ["a", "b"], "a", "0"),   # the default, last of three: the first becomes the default
    (0, "a", ["b", "c"], "b", "0"),   # the default, first of three: the next one takes its place
    (2, "a", ["b", "c"], "c", "1"),   # an account before the default: the index follows it
    (1, "b", ["a", "c"], "a", "0"),
    (0, "c", ["a", "b"], "a", "0"),   # an account behind the default: the index stays
    (-1, "b", ["a", "c"], None, "-1"),
    (5, "a", ["b", "c"], None, "4"),  # no default before, none after
])
def test_delete(core, three, default, removed, left, new_default, new_index):
    manager = three(default)
    probe = account(removed, "eu-west-1" if removed == "b" else "us-east-1", access_key="other",
                    secret_key="other", mfa_device="other")  # same identity, another object
    assert manager.delete_cloud_config(probe) is True
    assert users(manager) == left
    assert default_user(manager) == new_default
    assert stored_index(core) == new_index
    assert manager.get_cloud_config_list()[0].secret_key == "SK-" + left[0]


def test_delete_keeps_the_default_another_store_chose_since(core, three):
    manager = three(-1)
    CoreConf().cloud__default_config_index = 2  # another process makes c the default
    assert manager.delete_cloud_config(account("a")) is True
    assert default_user(manager) == "c" and stored_index(core) == "1"


def test_delete_of_an_account_another_store_added_after_an_earlier_read(core, manager):
    """The list was read (to show it) before another process added b; the
    deletion of b, which reads the list anew under the file's lock, removes b."""
    manager.set_cloud_config_list([account("a")], 0)
    manager.get_cloud_config_list()
    other = CoreConf()
    other.cloud_config_list = other.cloud_config_list + [account("b").to_conf_dict()]
    assert manager.delete_cloud_config(account("b")) is True
    assert users(CloudConfManager()) == ["a"] and users(manager) == ["a"]


def in_thread(action):
    thread = threading.Thread(target=action)
    thread.start()
    thread.join(60)
    assert not thread.is_alive()


# (the caller's change given the manager and the list it read last, where it saves, the accounts stored in the end)
MANAGER_LISTS = {
    "removal after a second read": (lambda m, read: m.set_cloud_config_list([c for c in read if c.user_name != "b"]),
                                    "here", ["a"]),
    "list read here, saved on another thread": (lambda m, read: m.set_cloud_config_list(read + [account("m")]),
                                                "elsewhere", ["a", "b", "m"]),
}


@pytest.mark.parametrize("case", list(MANAGER_LISTS))
def test_a_list_of_accounts_is_judged_against_the_read_it_came_from(core, manager, case):
    """The accounts are read (to show them), another process adds b, the
    settings take the file in; the list the caller saves, made from the
    accounts it read last, removes only what it left out."""
    change, where, expected = MANAGER_LISTS[case]
    manager.set_cloud_config_list([account("a")], 0)
    read = manager.get_cloud_config_list()
    other = CoreConf()
    other.cloud_config_list = other.cloud_config_list + [account("b").to_conf_dict()]
    core.network__proxy_port = "3128"
    if where == "here":
        read = manager.get_cloud_config_list()
        change(manager, read)
    else:
        in_thread(lambda: change(manager, read))
    assert users(CloudConfManager()) == expected


def test_delete_the_only_default_account(core, manager):
    manager.set_cloud_config_list([account("only")], 0)
    assert manager.delete_cloud_config(account("only")) is True
    assert read_sections(core) == {}
    assert stored_index(core) == "-1"
    assert manager.get_default_skysettings() is None


def test_delete_refusals(core, three):
    manager = three(0)
    before = open(core.get_config_file_path()).read()
    assert manager.delete_cloud_config(account("zz")) is False
    with pytest.raises(AssertionError) as err:
        manager.delete_cloud_config(None)
    assert str(err.value) == "You must provide a cloud conf to delete"
    with pytest.raises(AttributeError, match="'other' must be type of CloudConf"):
        manager.delete_cloud_config({"user_name": "a"})
    assert open(core.get_config_file_path()).read() == before


def test_from_profile_with_keys(manager, aws_profiles):
    conf = manager.from_profile("keys")
    assert conf.profile == "keys" and conf.cloud == "AWS" and conf.cloud_region is None
    assert conf.is_ready is True
    assert conf.cloud_auth.aws_access_key_id == "AKIAPROFILEKEY"
    assert manager.get_cloud_config_list() == []  # nothing stored


def test_from_profile_single_sign_on_failure(manager, aws_profiles, capture_logs):
    log = capture_logs("tarvena.core")
    conf = manager.from_profile(profile="sso")
    assert conf.is_ready is False
    assert log.entries == [("WARNING", "SSO Login feature is disabled.", False)]


def test_from_profile_failures(manager, aws_profiles):
    with pytest.raises(OSError, match="AWS local profile or TRV profile is not valid"):
        manager.from_profile("")
    with pytest.raises(TypeError, match=r"Argument 'profile' has incorrect type \(expected str, got NoneType\)"):
        manager.from_profile(None)
    with pytest.raises(AssertionError):  # the profile yields no credentials
        manager.from_profile("empty")
    from botocore.exceptions import ProfileNotFound
    with pytest.raises(ProfileNotFound):
        manager.from_profile("missing")


BROKEN = "[cloud]\ndefault_config = {index}\n\n[cloud_config_0]\ncloud = AWS\nuser_name = a\n" \
         "access_key = AKA\nsecret_key = SK-a\n\n[cloud_config_1]\ncloud = AWS\nuser_name = nokeys\n" \
         "cloud_region = us-east-1\n"


def test_stored_account_without_credentials(core_with, capture_logs):
    core = core_with(BROKEN.format(index=1))
    log = capture_logs("tarvena.core")
    manager = CloudConfManager()  # construction goes on
    assert log.entries == [("WARNING", "Could not get default cloud conf", True)]
    assert "AWS local profile or TRV profile is not valid" in log.text
    before = open(core.get_config_file_path()).read()
    for call in (manager.get_cloud_config_list,
                 lambda: manager.get_skysettings(CloudRegions.find("AWS", "us-east-1")),
                 lambda: manager.delete_cloud_config(CloudConf(user_name="a", access_key="x", secret_key="y"))):
        with pytest.raises(OSError, match="AWS local profile or TRV profile is not valid"):
            call()
    assert open(core.get_config_file_path()).read() == before
    assert manager.get_default_skysettings() is None


def test_a_readable_default_is_not_hurt_by_a_broken_account(core_with, capture_logs):
    core_with(BROKEN.format(index=0))
    log = capture_logs("tarvena.core")
    manager = CloudConfManager()
    assert log.records == []
    assert manager.get_default_skysettings().secret_key == "SK-a"


@pytest.mark.parametrize("profile, entries", [
    ("keys", []),
    ("sso", [("WARNING", "SSO Login feature is disabled.", False)]),
    ("empty", [("ERROR", "Could not startup CloudConfManager", True)]),
    ("missing", [("ERROR", "Could not startup CloudConfManager", True)]),
])
def test_startup_readies_the_default_account(core, aws_profiles, capture_logs, monkeypatch, profile, entries):
    CloudConfManager().set_cloud_config_list([CloudConf(profile=profile)], 0)
    log = capture_logs("tarvena.core")
    readied = []
    from tarvenacore.skyatlas import AWSCloudAuth
    original = AWSCloudAuth.get_ready

    def spy(self):
        readied.append(self.aws_profile)
        return original(self)

    monkeypatch.setattr(AWSCloudAuth, "get_ready", spy)
    manager = CloudConfManager()
    monkeypatch.undo()
    assert readied == [profile]
    assert log.entries == entries
    # the readied record is not kept: a new one is handed out, not ready
    assert manager.get_default_skysettings().is_ready is False


def test_startup_without_a_default_readies_nothing(three, capture_logs, monkeypatch):
    three(-1)
    log = capture_logs("tarvena.core")
    from tarvenacore.skyatlas import AWSCloudAuth
    monkeypatch.setattr(AWSCloudAuth, "get_ready", lambda self: pytest.fail("readied"))
    CloudConfManager()
    assert log.records == []


def test_changes_through_the_settings_are_seen(core, manager):
    manager.set_cloud_config_list([account("a")], 0)
    core.cloud_config_list = core.cloud_config_list + [account("b").to_conf_dict()]
    assert users(manager) == ["a", "b"]
    core.cloud__default_config_index = 1
    assert default_user(manager) == "b"


def test_a_list_of_accounts_saved_twice_keeps_what_another_process_added(core, manager):
    """set_cloud_config_list(confs), then (confs, 1) with the same records:
    the account another process added after the read stays."""
    manager.set_cloud_config_list([account("a"), account("b")], 0)
    confs = manager.get_cloud_config_list()
    other = CoreConf()
    other.add_cloud_config(account("c").to_conf_dict())
    manager.set_cloud_config_list(confs)
    manager.set_cloud_config_list(confs, 1)
    assert users(CloudConfManager()) == ["a", "b", "c"] and default_user(CloudConfManager()) == "b"


def rotate_first(manager):
    confs = manager.get_cloud_config_list()
    confs[0].secret_key = "SK-new"
    manager.set_cloud_config_list(confs)


# case: (the caller's change given the manager, the accounts and secrets stored, the default)
EDITS = {
    "a key rotated in place": (rotate_first, [("a", "SK-new"), ("b", "SK-b")], "a"),
    "a key rotated from two reads": (
        lambda m: [m.set_cloud_config_list(confs) for confs in _rotated_twice(m)],
        [("a", "SK-2"), ("b", "SK-b")], "a"),
    "a user renamed in place": (
        lambda m: _edit_first(m, lambda c: setattr(c, "user_name", "a2")), [("a2", "SK-a"), ("b", "SK-b")], "a2"),
}


def _rotated_twice(manager):
    """Two stores read the accounts, each rotates a's key in its own list."""
    mine, theirs = manager.get_cloud_config_list(), CloudConfManager().get_cloud_config_list()
    mine[0].secret_key, theirs[0].secret_key = "SK-1", "SK-2"
    return mine, theirs


def _edit_first(manager, edit):
    confs = manager.get_cloud_config_list()
    edit(confs[0])
    manager.set_cloud_config_list(confs)


@pytest.mark.parametrize("case", list(EDITS))
def test_an_edited_account_keeps_its_place_and_the_default(core, manager, case):
    """Accounts are told apart by their user name: an account edited in the
    list read (its key rotated, by one store or two; renamed) stays where it
    was, once, and stays the default."""
    change, stored, default = EDITS[case]
    manager.set_cloud_config_list([account("a"), account("b")], 0)
    change(manager)
    fresh = CloudConfManager()
    assert [(c.user_name, c.secret_key) for c in fresh.get_cloud_config_list()] == stored
    assert default_user(fresh) == default


def test_the_default_index_names_an_account_of_the_callers_list(core, manager):
    """The index given with the list names the caller's record, whatever the
    file's order: another process adds c after the read, the caller appends b
    and names it (index 1); then the caller reverses the list it read and
    names its first: the order asked for is stored, and its first is the default."""
    manager.set_cloud_config_list([account("a")], 0)
    confs = manager.get_cloud_config_list()
    CoreConf().add_cloud_config(account("c").to_conf_dict())
    confs.append(account("b"))
    manager.set_cloud_config_list(confs, 1)
    assert users(CloudConfManager()) == ["a", "c", "b"] and default_user(CloudConfManager()) == "b"
    confs = manager.get_cloud_config_list()
    confs.reverse()
    manager.set_cloud_config_list(confs, 0)
    assert users(CloudConfManager()) == ["b", "c", "a"] and default_user(CloudConfManager()) == "b"


# The store's identity of an account is the record's own: two stored accounts
# are one exactly when the records their dictionaries rebuild are equal (an
# empty field is stored as none).
_FIELD = st.one_of(st.none(), st.sampled_from(["", "a", "b"]))


@settings(max_examples=80, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(fields=st.lists(st.fixed_dictionaries({
    "cloud": st.sampled_from(["AWS", "aws"]), "cloud_region_name": st.sampled_from([None, "us-east-1", "eu-west-1"]),
    "profile": _FIELD, "account_id": _FIELD, "user_name": _FIELD,
    "access_key": st.sampled_from(["AK1", "AK2"]), "secret_key": st.sampled_from(["S1", "S2"]),
    "instance_profile_name": _FIELD, "mfa_device": _FIELD}), min_size=2, max_size=2))
def test_the_settings_tell_accounts_apart_as_the_record_does(fields):
    a, b = (CloudConf(**f) for f in fields)
    store = CoreConf()
    store.cloud_config_list = [a.to_conf_dict()]
    stored = store.cloud_config_list[0]
    found = store._record_identity("cloud_config_", stored) == store._record_identity("cloud_config_", b.to_conf_dict())
    same = CloudConf.from_conf_dict(a.to_conf_dict()) == CloudConf.from_conf_dict(b.to_conf_dict())
    assert found == same


# the caller's change of the list and its default, the accounts then stored and the default
LIST_AND_DEFAULT = {
    "set with an index": (lambda m: m.set_cloud_config_list([account("x"), account("y"), account("z")], 2),
                          ["y", "z"], "z"),
    "delete before the default": (lambda m: m.delete_cloud_config(account("b", "eu-west-1")), ["c"], "c"),
}


@pytest.mark.parametrize("case", list(LIST_AND_DEFAULT))
def test_the_default_stays_on_its_account_over_a_change_the_lists_save_writes_after_it(core, three, case):
    """Another change of the list (the first account removed) is made in
    memory after the caller's list change was, before its save has begun, its
    own save waiting; the list's save writes both, the removal after the
    caller's change. The default index then names the account the caller
    named, in the place the removal leaves it."""
    change, left, default = LIST_AND_DEFAULT[case]
    manager = three(2)

    def drop_first(accounts):
        accounts[:] = accounts[1:]

    with list_change_pending_at_next_save(core, drop_first):
        change(manager)
    fresh = CloudConfManager()
    assert users(fresh) == left
    assert default_user(fresh) == default
