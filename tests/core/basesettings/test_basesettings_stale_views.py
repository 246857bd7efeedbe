"""A change is judged against what its caller saw: a list saved from an earlier
read keeps what others saved since, a setter compares with the file as it
stands, a rule broken in a stale view does not overwrite the file's good
value; a change whose save fails stays in memory, pending, until a save
succeeds; and `_save` takes no arguments, as subclasses rely on."""
import asyncio
import configparser
import copy
import io
import os
import pickle
import shutil
import threading

import pytest
from hypothesis import HealthCheck, example, given, settings, strategies as st

from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf


def login(name):
    return K8sConfig(host_url=f"https://{name}.example", email=f"{name}@e", refresh_token="rt", username=name)


def account(name):
    return {"cloud": "AWS", "profile": name}


class Racing(CoreConf):
    """A store that runs `meanwhile` once, right after its next list read: what
    others do between a caller's read and its save."""
    meanwhile = None

    def _get_section_list(self, section_prefix, type_dict=None):
        records = super()._get_section_list(section_prefix, **({} if type_dict is None else {"type_dict": type_dict}))
        action, self.meanwhile = self.meanwhile, None
        if action is not None:
            action()
        return records


def in_thread(action):
    errors = []

    def run():
        try:
            action()
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    thread = threading.Thread(target=run)
    thread.start()
    thread.join(60)
    assert not thread.is_alive() and errors == []


OTHER_PROCESS = """
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf
c = CoreConf()
if {logins}:
    c.save_k8s_config_list(c.get_k8s_config_list() + [K8sConfig(host_url="https://other.example", email="other@e",
                                                                 refresh_token="rt", username="other")])
else:
    c.cloud_config_list = c.cloud_config_list + [{{"cloud": "AWS", "profile": "other"}}]
"""

# road: (what is stored first, the caller's change given a store, the names stored in the end)
ROADS = {
    "login": (["kept"], lambda s: s.save_k8s_config_list(s.get_k8s_config_list() + [login("mine")]),
              {"kept", "other", "mine"}),
    "logout": (["kept", "gone"], lambda s: s.save_k8s_config_list(
        [r for r in s.get_k8s_config_list() if r.username != "gone"]), {"kept", "other"}),
    "account list": (["kept"], lambda s: setattr(s, "cloud_config_list", s.cloud_config_list + [account("mine")]),
                     {"kept", "other", "mine"}),
    "account removal": (["kept", "gone"], lambda s: setattr(
        s, "cloud_config_list", [a for a in s.cloud_config_list if a["profile"] != "gone"]), {"kept", "other"}),
    "add_cloud_config": (["kept"], lambda s: (s.cloud_config_list, s.add_cloud_config(account("mine"))),
                         {"kept", "other", "mine"}),
}


def stored_names(store, logins):
    if logins:
        return {r.username for r in store.get_k8s_config_list()}
    return {a["profile"] for a in store.cloud_config_list}


@pytest.mark.parametrize("others", ["another thread saves", "another process saves, then a thread saves a setting"])
@pytest.mark.parametrize("road", list(ROADS))
def test_a_list_saved_from_an_earlier_read_keeps_what_others_saved(core, run_py, road, others):
    """Between the caller's read and its save another login or account is
    saved; only what the caller itself removed goes."""
    first, change, expected = ROADS[road]
    logins = road in ("login", "logout")
    if logins:
        core.save_k8s_config_list([login(n) for n in first])
    else:
        core.cloud_config_list = [account(n) for n in first]
    store = Racing()

    def meanwhile():
        if others == "another thread saves":
            if logins:
                in_thread(lambda: store.save_k8s_config_list(store.get_k8s_config_list() + [login("other")]))
            else:
                in_thread(lambda: store.add_cloud_config(account("other")))
        else:
            run_py(OTHER_PROCESS.format(logins=logins)).check()
            in_thread(lambda: setattr(store, "network__proxy_port", "3128"))

    store.meanwhile = meanwhile
    change(store)
    assert stored_names(CoreConf(), logins) == expected
    assert stored_names(store, logins) == expected


def test_a_list_made_from_the_earlier_of_two_reads(core):
    """The caller reads the list twice (the second read sees another login),
    then saves what it made from the first: the other login stays. A list
    made from the later read removes what that read showed."""
    store = CoreConf()
    store.save_k8s_config_list([login("kept")])
    first = store.get_k8s_config_list()
    in_thread(lambda: store.save_k8s_config_list(store.get_k8s_config_list() + [login("other")]))
    assert {r.username for r in store.get_k8s_config_list()} == {"kept", "other"}
    store.save_k8s_config_list(first + [login("mine")])
    assert stored_names(CoreConf(), True) == {"kept", "other", "mine"}
    seen = store.get_k8s_config_list()
    in_thread(lambda: store.save_k8s_config_list(store.get_k8s_config_list() + [login("late")]))
    store.get_k8s_config_list()
    store.save_k8s_config_list([r for r in seen if r.username != "other"])
    assert stored_names(CoreConf(), True) == {"kept", "mine", "late"}


# road: (logins or accounts, the caller's removal given a store, the names stored in the end)
REMOVALS = {
    "logout": (True, lambda s: s.save_k8s_config_list([r for r in s.get_k8s_config_list() if r.username != "other"]),
               {"kept"}),
    "logout of all": (True, lambda s: s.get_k8s_config_list() and s.save_k8s_config_list([]), set()),
    "account removal": (False, lambda s: setattr(
        s, "cloud_config_list", [a for a in s.cloud_config_list if a["profile"] != "other"]), {"kept"}),
    "account removal in place": (False, lambda s: setattr(
        s, "cloud_config_list", (lambda l: (l.pop(), l)[1])(s.cloud_config_list)), {"kept"}),
}


@pytest.mark.parametrize("road", list(REMOVALS))
def test_a_removal_made_from_the_latest_of_two_reads_removes(core, road):
    """The caller reads the list (to show it), another store saves a login or
    account, the caller takes the file in with a save of its own, reads again
    and removes what that read showed: it is gone, and only it."""
    logins, change, expected = REMOVALS[road]
    store = CoreConf()
    if logins:
        store.save_k8s_config_list([login("kept")])
        store.get_k8s_config_list()
        other = CoreConf()
        other.save_k8s_config_list(other.get_k8s_config_list() + [login("other")])
    else:
        store.cloud_config_list = [account("kept")]
        store.cloud_config_list
        CoreConf().add_cloud_config(account("other"))
    store.network__proxy_port = "3128"
    assert stored_names(store, logins) == {"kept", "other"}
    change(store)
    assert stored_names(CoreConf(), logins) == expected and stored_names(store, logins) == expected


def read_list(store, logins):
    return store.get_k8s_config_list() if logins else store.cloud_config_list


def save_extended(store, logins, read, name):
    if logins:
        store.save_k8s_config_list(read + [login(name)])
    else:
        store.cloud_config_list = read + [account(name)]


def other_store_adds(logins, name):
    other = CoreConf()
    if logins:
        other.save_k8s_config_list(other.get_k8s_config_list() + [login(name)])
    else:
        other.add_cloud_config(account(name))


@pytest.mark.parametrize("read_on", ["caller's thread", "a thread that ended"])
@pytest.mark.parametrize("logins", [True, False], ids=["login", "account"])
def test_a_list_read_on_one_thread_and_saved_on_another(core, logins, read_on):
    """The list is read on one thread and saved, extended, on another (a pool
    of workers, asyncio.to_thread): what others saved in between stays."""
    store = CoreConf()
    save_extended(store, logins, [], "kept")
    read = []
    if read_on == "caller's thread":
        read.extend(read_list(store, logins))
    else:
        in_thread(lambda: read.extend(read_list(store, logins)))
    other_store_adds(logins, "other")
    store.network__proxy_port = "3128"
    if read_on == "caller's thread":
        in_thread(lambda: save_extended(store, logins, read, "mine"))
    else:
        save_extended(store, logins, read, "mine")
    assert stored_names(CoreConf(), logins) == {"kept", "other", "mine"}


def test_many_threads_each_save_the_list_they_read(core):
    """More threads than a store keeps reads of in all each read the list,
    then another store adds an account, then each saves its read with an
    account of its own: nothing is lost."""
    store = CoreConf()
    store.cloud_config_list = [account("kept")]
    count = 80
    read_all, saved = threading.Barrier(count + 1), threading.Barrier(count + 1)
    errors = []

    def work(i):
        try:
            read = store.cloud_config_list
            read_all.wait(60)
            saved.wait(60)
            store.cloud_config_list = read + [account(f"t{i}")]
        except BaseException as e:  # noqa: BLE001 - reported below
            errors.append(e)

    threads = [threading.Thread(target=work, args=(i,)) for i in range(count)]
    for t in threads:
        t.start()
    read_all.wait(60)
    other_store_adds(False, "other")
    store.network__proxy_port = "3128"
    saved.wait(60)
    for t in threads:
        t.join(120)
    assert errors == [] and not any(t.is_alive() for t in threads)
    assert stored_names(CoreConf(), False) == {"kept", "other"} | {f"t{i}" for i in range(count)}


STALE_SETTERS = [
    ("network__proxy_host", "x.example", "y.example"),
    ("network__proxy_pwd", "pw-x", "pw-y"),
    ("network__aws_custom_vpc", "vpc-x", "vpc-y"),
    ("network__bypass_ssl_verification", True, False),
    ("cloud__local_container_enabled", True, False),
    ("cloud__google_maps_api_key", "key-x", "key-y"),
    ("cloud__latest_node_number", 5, 9),
    ("cloud__default_config_index", 0, 1),
    ("k8s__default_region_key", "region-x", "region-y"),
    ("container__engine", "podman", "docker"),
    ("cnt_eng", "podman", "nerdctl"),
    ("development_settings__use_development_ami", True, False),
    ("org_config__refresh_interval_in_minutes", 30, 60),
    ("org_config__hash_value", "hash-x", "hash-y"),
]


@pytest.mark.parametrize("prop, mine, theirs", STALE_SETTERS)
def test_a_setter_compares_with_the_file_as_it_stands(core, prop, mine, theirs):
    """A sets X; another process sets Y; A sets X again: the file holds X."""
    core.cloud_config_list = [account("a"), account("b")]
    setattr(core, prop, mine)
    other = CoreConf()
    setattr(other, prop, theirs)
    setattr(core, prop, mine)
    assert getattr(CoreConf(), prop) == mine and getattr(core, prop) == mine


def test_a_value_fixed_elsewhere_is_not_overwritten_by_the_default(core_with, core_log):
    """A's view holds a chunk size that breaks its rule; another process has
    put a good one in the file since: A's read falls back to the default for
    itself and leaves the file's value."""
    stale = core_with("[cloud]\nupload_chunk_mb = 5000\n")
    CoreConf()._save_value("cloud", "upload_chunk_mb", "20")
    default = int(stale.default_config["cloud"]["upload_chunk_mb"])
    assert stale.cloud__upload_chunk_mb == default
    assert "[cloud] upload_chunk_mb value 5000 is not valid. Must be <= 1000" in core_log.lines("WARNING")
    assert CoreConf().cloud__upload_chunk_mb == 20 and stale.cloud__upload_chunk_mb == 20


class Refusing:
    """A write lock that refuses while `refusing` is set (at once: the wait
    itself is tested elsewhere)."""

    def __init__(self):
        self.lock, self.refusing = threading.Lock(), True

    def acquire(self, blocking=True, timeout=-1):
        return False if self.refusing else self.lock.acquire(blocking, timeout)

    def release(self):
        self.lock.release()


def sections(path):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(path)
    return {s: dict(parser[s]) for s in parser.sections()}


# change: (make it, what the store reads back, what the file holds after the next save)
PENDING = {
    "setter": (lambda c: setattr(c, "cnt_eng", "podman"), lambda c: c.cnt_eng == "podman",
               lambda f: f["container"]["engine"] == "podman"),
    "counter": (lambda c: c.increment_cloud_latest_node_number(), lambda c: c.cloud__latest_node_number == 1,
                lambda f: f["cloud"]["latest_node_number"] == "1"),
    "list": (lambda c: setattr(c, "cloud_config_list", [account("a")]), lambda c: c.cloud_config_list == [account("a")],
             lambda f: f["cloud_config_0"] == account("a")),
    "_save_value": (lambda c: c._save_value("mine", "k", "v"), lambda c: c.config["mine"]["k"] == "v",
                    lambda f: f["mine"] == {"k": "v"}),
    "set in config": (lambda c: (c.config["container"].__setitem__("engine", "podman"), c._save()),
                      lambda c: c.cnt_eng == "podman", lambda f: f["container"]["engine"] == "podman"),
}


@pytest.mark.parametrize("kind", list(PENDING))
def test_a_change_whose_save_times_out_stays_pending(core, core_file, kind):
    make, in_memory, in_file = PENDING[kind]
    core.cnt_eng  # the defaults filled in first
    before = core_file.read_text()
    core.write_lock = Refusing()
    with pytest.raises(TimeoutError) as info:
        make(core)
    assert info.value.args == () and core_file.read_text() == before
    assert in_memory(core)
    with pytest.raises(TimeoutError):  # another save that fails keeps it too
        core.network__proxy_user = "ana"
    core.write_lock.refusing = False
    in_thread(lambda: setattr(core, "network__proxy_port", "3128"))  # the next save, by any caller
    stored = sections(core_file)
    assert in_file(stored) and stored["network"]["proxy_port"] == "3128" and stored["network"]["proxy_user"] == "ana"
    assert in_memory(core) and in_memory(CoreConf())
    core.network__proxy_port = "8080"  # written once: a counter counts once
    assert in_file(sections(core_file))


def child_saves(core):
    """A forked child saves a change of its own and ends."""
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            core._save_value("child", "k", "v")
            code = 0
        finally:
            os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0


def test_a_forked_child_does_not_write_the_changes_its_parent_has_pending(core, core_file):
    """The parent's increment waits in memory (its save failed) when it
    forks; the child saves a change of its own; the parent's next save writes
    the increment: it counts once."""
    core.write_lock = Refusing()
    with pytest.raises(TimeoutError):
        core.increment_cloud_latest_node_number()
    core.write_lock.refusing = False
    child_saves(core)
    assert sections(core_file)["cloud"]["latest_node_number"] == "0"
    core.network__proxy_port = "3128"
    assert CoreConf().cloud__latest_node_number == 1 and sections(core_file)["child"] == {"k": "v"}


def _drop_login(config):
    config.remove_section("k8s_config_0")


def _set_engine(config):
    config["container"]["engine"] = "parents-own"


@pytest.mark.parametrize("edit", [_drop_login, _set_engine])
def test_a_forked_child_writes_nothing_its_parent_set_in_config(core, core_file, edit):
    """At the fork the parent's settings in memory differ from the file (as
    they do for a moment while another of its threads changes them, or for
    good when it set config without saving). The child's save carries only the
    child's change; what the parent set is the parent's to save."""
    core.save_k8s_config_list([login("kept")])
    edit(core.config)
    child_saves(core)
    stored = sections(core_file)
    assert stored["child"] == {"k": "v"} and stored["k8s_config_0"]["username"] == "kept"
    assert stored["container"]["engine"] != "parents-own"
    core._save()  # the parent's own save writes what it set
    assert ("k8s_config_0" in sections(core_file)) == (edit is not _drop_login)
    assert (sections(core_file)["container"]["engine"] == "parents-own") == (edit is _set_engine)


def test_save_takes_no_arguments(core, core_file):
    """A subclass that overrides `_save` as the store declares it."""
    calls = []

    class Counting(CoreConf):
        def _save(self):
            calls.append(1)
            super()._save()

    store = Counting()
    store.cnt_eng = "podman"
    store.increment_cloud_latest_node_number()
    store.cloud_config_list = [account("a")]
    store.save_k8s_config_list([login("a")])  # the logins and their default region: one save
    assert len(calls) == 4
    back = CoreConf()
    assert (back.cnt_eng, back.cloud__latest_node_number, back.cloud_config_list) == ("podman", 1, [account("a")])
    assert [r.username for r in back.get_k8s_config_list()] == ["a"]


# One caller (a store) reads the account list now and then and saves lists made
# from one of its reads since its last save: some records of that read left
# out, new ones added. Another store adds and removes accounts meanwhile, and
# the caller takes the file in (a save of a setting) or not.
STEP = st.one_of(
    st.just(("read",)),
    st.just(("other adds",)),
    st.tuples(st.just("other removes"), st.integers(0, 10**6)),
    st.just(("take in",)),
    st.tuples(st.just("save"), st.integers(0, 10**6), st.lists(st.booleans(), max_size=6), st.integers(0, 2)),
)


@settings(max_examples=40, deadline=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(steps=st.lists(STEP, min_size=1, max_size=14))
@example(steps=[("read",), ("other adds",), ("take in",), ("read",), ("save", 1, [True, False], 0)])
def test_a_list_is_judged_against_the_read_it_was_made_from(isolated_env, steps):
    """The file ends with the records the other store's changes left, less
    those the caller left out of a read, plus those it added: whichever of
    its reads the list was made from."""
    shutil.rmtree(isolated_env / ".tarvena", ignore_errors=True)
    caller, other = CoreConf(), CoreConf()
    caller.cloud_config_list = [account("first")]
    reads, made = [], iter(range(10**6))
    for step in steps:
        if step[0] == "read":
            reads.append(caller.cloud_config_list)
        elif step[0] == "other adds":
            other.add_cloud_config(account(f"o{next(made)}"))
        elif step[0] == "other removes":
            accounts = other.cloud_config_list
            if accounts:
                del accounts[step[1] % len(accounts)]
                other.cloud_config_list = accounts
        elif step[0] == "take in":
            caller.network__proxy_port = str(next(made))
        elif reads:
            _, pick, leave_out, new = step
            read = reads[pick % len(reads)]
            kept = [r for r, out in zip(read, leave_out + [False] * len(read)) if not out]
            base = {r["profile"] for r in read}
            mine = kept + [account(f"c{next(made)}") for _ in range(new)]
            before = stored_names(CoreConf(), False)
            caller.cloud_config_list = mine
            ours = {r["profile"] for r in mine}
            if kept:  # judged against the read its records came from
                assert stored_names(CoreConf(), False) == (before - (base - ours)) | (ours - base)
            else:  # it holds no record a read handed out: the whole list wanted
                assert stored_names(CoreConf(), False) == ours
            reads.clear()  # a save ends the reads it was judged against


# ---- a list carries the records it was read with ----

ADD_ACCOUNT = """
from tarvenacore.basesettings import CoreConf
CoreConf().add_cloud_config({{"cloud": "AWS", "profile": "{name}"}})
"""


def profiles(store=None):
    return [a["profile"] for a in (store or CoreConf()).cloud_config_list]


def test_a_list_saved_twice_keeps_what_another_process_added(core, run_py):
    """The list is read; another process adds C; B is appended and the list
    saved; B is edited in place and the list saved again: C stays, B is the
    edited one."""
    core.cloud_config_list = [account("a")]
    read = core.cloud_config_list
    run_py(ADD_ACCOUNT.format(name="c")).check()
    read.append(account("b"))
    core.cloud_config_list = read
    read[-1]["region"] = "eu-west-1"
    core.cloud_config_list = read
    assert profiles() == ["a", "c", "b"] and CoreConf().cloud_config_list[-1]["region"] == "eu-west-1"
    read.remove(read[-1])  # saved a third time: what it last saved is its base
    core.cloud_config_list = read
    assert profiles() == ["a", "c"] and profiles(core) == ["a", "c"]


def test_two_tasks_on_one_thread(core):
    """Task 1 reads the list and awaits; task 2 adds C meanwhile through the
    same store; task 1 appends B and saves, edits B and saves again."""
    core.cloud_config_list = [account("a")]

    async def first():
        read = core.cloud_config_list
        await asyncio.sleep(0.01)
        read.append(account("b"))
        core.cloud_config_list = read
        read[-1]["region"] = "eu-west-1"
        core.cloud_config_list = read

    async def second():
        core.add_cloud_config(account("c"))

    async def both():
        await asyncio.gather(first(), second())

    asyncio.run(both())
    assert profiles() == ["a", "c", "b"]


@pytest.mark.parametrize("where", ["more reads", "another store"])
def test_a_list_saved_after_other_reads_or_through_another_store(core, where):
    """After the list is read another process adds C; the caller reads the
    list nine more times (a refresh loop), or saves through a second store of
    its own that has taken the file in: the first list less A removes A alone."""
    core.cloud_config_list = [account("a"), account("b")]
    read = core.cloud_config_list
    CoreConf().add_cloud_config(account("c"))
    target = core
    if where == "more reads":
        core.network__proxy_port = "3128"
        for _ in range(9):
            assert len(core.cloud_config_list) == 3
    else:
        target = CoreConf()
        target.network__proxy_port = "3128"
    target.cloud_config_list = [r for r in read if r["profile"] != "a"]
    assert profiles() == ["b", "c"]


# road: (records stored first, the caller's list rebuilt from copies given a store, the names in the end)
COPIES = {
    "accounts": (lambda s, names: setattr(s, "cloud_config_list", [account(n) for n in names]),
                 lambda s: setattr(s, "cloud_config_list", [dict(a) for a in s.cloud_config_list if a["profile"] != "b"]),
                 lambda s: profiles(s)),
    "logins": (lambda s, names: s.save_k8s_config_list([login(n) for n in names]),
               lambda s: s.save_k8s_config_list([K8sConfig.from_dict(r.to_dict()) for r in s.get_k8s_config_list()
                                                 if r.username != "b"]),
               lambda s: [r.username for r in s.get_k8s_config_list()]),
}


@pytest.mark.parametrize("kind", list(COPIES))
def test_a_record_left_out_of_a_list_rebuilt_from_copies_stays_out(core, kind):
    """An earlier read did not hold B; B is saved since; the list rebuilt from
    copies of the latest read, less B, is the whole list wanted: B is gone."""
    store_first, rebuild, names = COPIES[kind]
    store_first(core, ["a"])
    names(core)  # an earlier read, without b
    store_first(CoreConf(), ["a", "b"])
    core.network__proxy_port = "3128"
    rebuild(core)
    assert names(CoreConf()) == ["a"] and names(core) == ["a"]


def test_a_retried_account_add_is_stored_once(core):
    """add_cloud_config times out (its change stays pending); the caller tries
    again: one account of that identity (the pending add is older than the
    add that succeeded). An add that succeeds appends, as the setter's add
    does: adding the account once more stores a second record of it."""
    core.cloud_config_list = [account("a")]
    core.write_lock = Refusing()
    with pytest.raises(TimeoutError):
        core.add_cloud_config(account("b"))
    core.write_lock.refusing = False
    core.add_cloud_config(account("b"))
    assert profiles() == ["a", "b"]
    core.add_cloud_config(dict(account("b"), region="eu-west-1"))
    assert profiles() == ["a", "b", "b"] and CoreConf().cloud_config_list[2]["region"] == "eu-west-1"


def test_two_logins_of_one_identity_are_one(core):
    """Two processes log in to one region as one user at once (each reads the
    logins, then appends its own): one login is stored, the later one."""
    first, second = CoreConf(), CoreConf()
    read_first, read_second = first.get_k8s_config_list(), second.get_k8s_config_list()
    old, new = login("same"), login("same")
    old.refresh_token, new.refresh_token = "rt-old", "rt-new"
    first.save_k8s_config_list(read_first + [old])
    second.save_k8s_config_list(read_second + [new])
    assert [(r.key, r.refresh_token) for r in CoreConf().get_k8s_config_list()] == [("same@same.example", "rt-new")]


@pytest.mark.parametrize("road", ["config and _save", "setter"])
def test_a_value_equal_to_a_stale_view_is_written(road, run_py):
    """Process 1 loaded 60, process 2 set 77, process 1 sets 60: the file
    holds 60 (user_node.conf's setter, and a change made in `config`)."""
    from tarvenacore.seatsettings import UserNodeConf
    mine = UserNodeConf()
    assert mine.user_settings__auto_shut_down_minutes == 60
    run_py("from tarvenacore.seatsettings import UserNodeConf\n"
           "UserNodeConf().user_settings__auto_shut_down_minutes = 77\n").check()
    if road == "setter":
        mine.user_settings__auto_shut_down_minutes = 60
    else:
        mine.config["user_settings"]["auto_shut_down_minutes"] = "60"
        mine._save()
    assert UserNodeConf().user_settings__auto_shut_down_minutes == 60


def test_a_change_set_in_config_is_written_as_made(core):
    """Core settings: a key set, a key removed and a section replaced through
    `config`, each equal to what this store saw before another store changed
    the file, are written as made."""
    core._save_value("mine", "k", "1")
    core._save_value("mine", "gone", "x")
    other = CoreConf()
    other._save_value("mine", "k", "2")
    other._save_value("theirs", "t", "1")
    core.config["mine"]["k"] = "1"
    del core.config["mine"]["gone"]
    core.config["whole"] = {"a": "1"}
    core._save()
    back = CoreConf().config
    assert dict(back["mine"]) == {"k": "1"} and dict(back["whole"]) == {"a": "1"} and dict(back["theirs"]) == {"t": "1"}


FULL_DISK = """
import resource, signal
from tarvenacore import linkstore
from tarvenacore.api_base import S3ConnConf
from tarvenacore.basesettings import CoreConf
from tarvenacore.skyatlas import LocalContainerRegion
signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
mine, theirs = CoreConf(), CoreConf()

def create(store, name):
    linkstore.basesettings_glbl = store
    return linkstore.LocalSavedDefinedConnectionProvider(LocalContainerRegion()).create(name, S3ConnConf())

assert create(mine, "kept")[1].success
resource.setrlimit(resource.RLIMIT_FSIZE, (64, resource.RLIM_INFINITY))  # the disk is full
try:
    uuid, result = create(mine, "failed")
finally:
    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))
assert uuid is None and not result.success and "Couldn't write conn" in result.msg, result.msg
assert create(theirs, "theirs")[1].success  # another process, once there is space again
mine.network__proxy_port = "3128"  # this process saves anything
print("KEYS", sorted(c.key for c in CoreConf().linkstore_confs.linkstore_conf_list))
"""


def test_a_connection_whose_create_failed_never_overwrites_the_others(run_py):
    out = run_py(FULL_DISK).check()
    assert "KEYS ['kept', 'theirs']" in out.stdout, out.stdout + out.stderr


# ---- each list against its own read; the caller's order and renames ----

def _plain_copy_of_the_read(store):
    """list(L) is saved with d after L was saved less a."""
    read = store.cloud_config_list
    kept = list(read)
    store.cloud_config_list = [r for r in read if r["profile"] != "a"]
    store.cloud_config_list = kept + [account("d")]


def _copy_before_the_save(store):
    """L.copy() is saved with d after L was saved less a."""
    read = store.cloud_config_list
    kept = read.copy()
    read.pop(0)
    store.cloud_config_list = read
    kept.append(account("d"))
    store.cloud_config_list = kept


def _copy_after_the_save(store):
    """L adds d and is saved; a copy made after that save removes d."""
    read = store.cloud_config_list
    read.append(account("d"))
    store.cloud_config_list = read
    copied = read.copy()
    copied.pop()
    store.cloud_config_list = copied


def _reversed(store):
    read = store.cloud_config_list
    CoreConf().add_cloud_config(account("x"))
    store.cloud_config_list = list(reversed(read))


def _renamed(store):
    read = store.cloud_config_list
    read[0]["profile"] = "a2"
    store.cloud_config_list = read


def _emptied_in_place(store):
    read = store.cloud_config_list
    CoreConf().add_cloud_config(account("x"))
    read[:] = [r for r in read if r["profile"] == "none of them"]
    store.cloud_config_list = read


def _new_empty_list(store):
    CoreConf().add_cloud_config(account("x"))
    store.cloud_config_list = []


# case: (the caller's change given a store, the names stored in the end, the default)
OWN_READS = {
    # two lists from one read: the save of one does not move the base of the other
    "list() of the read, saved after the read saved less a": (_plain_copy_of_the_read, ["b", "c", "d"], "b"),
    "copy() of the read made before the read is saved less a": (_copy_before_the_save, ["b", "c", "d"], "b"),
    "copy() made after a save starts from what was saved": (_copy_after_the_save, ["a", "b", "c"], "a"),
    # the caller's order is stored; what others added stays in its place
    "the read reversed, another process adds x": (_reversed, ["c", "b", "a", "x"], "a"),
    # a record renamed in place is that record edited: it keeps its place
    "the first renamed in place": (_renamed, ["a2", "b", "c"], "a2"),
    # a list a getter handed out, emptied in place, still carries its read
    "the read emptied in place, another process adds x": (_emptied_in_place, ["x"], "x"),
    # a new empty list is the whole list wanted
    "a new empty list, another process adds x": (_new_empty_list, [], None),
}


@pytest.mark.parametrize("case", list(OWN_READS))
def test_each_list_is_judged_against_its_own_read(core, case):
    """Accounts a, b, c (a the default) are read; the file holds what the
    caller's lists ask, and the default index still names a (by its name)."""
    change, names, default = OWN_READS[case]
    core.cloud_config_list = [account(n) for n in "abc"]
    core.cloud__default_config_index = 0
    change(core)
    assert profiles() == names
    assert (CoreConf().cloud_default_config or {}).get("profile") == default


# host_url of a second login of user u beside "https://h.example": whether it is the same login
LOGIN_HOSTS = [
    ("https://H.example", True),
    ("https://h.example/", True),
    ("https://h.example:443", True),
    ("h.example", True),
    ("http://h.example:80/", True),
    ("https://h.example:8443", False),
    ("https://h.example/other", False),
]


@pytest.mark.parametrize("host, same", LOGIN_HOSTS)
def test_logins_are_told_apart_by_host_and_user(core, host, same):
    """The host part of a login's identity leaves out the scheme, the case of
    the host name, the scheme's default port and a '/' at the end."""
    first = K8sConfig(host_url="https://h.example", email="u@e", refresh_token="rt-1", username="u")
    core.save_k8s_config_list([first])
    read = core.get_k8s_config_list()
    core.save_k8s_config_list(read + [K8sConfig(host_url=host, email="u@e", refresh_token="rt-2", username="u")])
    stored = [(r.host_url, r.refresh_token) for r in CoreConf().get_k8s_config_list()]
    assert stored == ([(host, "rt-2")] if same else [("https://h.example", "rt-1"), (host, "rt-2")])


@pytest.mark.parametrize("copy_of", [copy.deepcopy, copy.copy, lambda c: pickle.loads(pickle.dumps(c))],
                         ids=["deepcopy", "copy", "pickle"])
def test_a_copy_of_config_records_nothing_for_the_store(core, copy_of):
    """A copy of `config` used as scratch: what is changed in it is never
    written by the store's next save."""
    core.cloud_config_list = [account("a"), account("b")]
    scratch = copy_of(core.config)
    scratch.remove_section("cloud_config_0")
    scratch["scratch"] = {"k": "1"}
    core.network__proxy_port = "3128"
    back = CoreConf()
    assert profiles(back) == ["a", "b"] and not back.config.has_section("scratch")
    assert back.network__proxy_port == "3128"


@pytest.mark.parametrize("road", ["read_string", "read_file", "read"])
def test_text_read_into_config_is_written(core, tmp_path, road):
    """Settings text read into `config` (read_string, read_file, read) is kept
    as changes and written by _save(), even a key equal to this store's view."""
    core._save_value("mine", "same", "1")
    CoreConf()._save_value("mine", "same", "2")  # another store changes it meanwhile
    text = "[mine]\nsame = 1\nk = 50%%\n[DEFAULT]\nd = 1\n"
    if road == "read_string":
        core.config.read_string(text)
    elif road == "read_file":
        core.config.read_file(io.StringIO(text))
    else:
        (tmp_path / "extra.conf").write_text(text, encoding="utf-8")
        assert core.config.read(tmp_path / "extra.conf") == [str(tmp_path / "extra.conf")]
    core._save()
    back = CoreConf().config
    assert back["mine"]["same"] == "1" and back["mine"]["k"] == "50%" and back.defaults()["d"] == "1"


def test_the_default_index_names_the_account_by_its_name(core):
    """The index is set while this store's view of the account it names is
    stale (another store edited b meanwhile): the default is b."""
    core.cloud_config_list = [account("a"), account("b")]
    other = CoreConf()
    read = other.cloud_config_list
    read[1]["region"] = "eu-west-1"
    other.cloud_config_list = read
    core.cloud__default_config_index = 1
    assert CoreConf().cloud_default_config == {"cloud": "AWS", "profile": "b", "region": "eu-west-1"}
