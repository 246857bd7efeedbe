"""The settings file shared by processes: every change is applied, under the
file's lock, to what the file holds now. A store loaded earlier never writes
its stale values back, counters count on the file's value, the default cloud
account stays on its account, a file that no longer parses is kept, a forked
child keeps no lock, and only a regular file is read or used as the lock."""
import configparser
import contextlib
import fcntl
import os
import resource
import signal
import threading
import time

import pytest

from processrace import run_together
from settings_actors import Refusing
from settingsrace import k8s_login, list_change_pending_at_next_save, log_out_elsewhere
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf
from tarvenacore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations

OLD_PROXY_PWD = "old-Pr0xy-pw"
OLD_LOGIN_PWD = "old-L0gin-pw"


def connections(*uuids):
    return DefinedConnectionConfigurations(
        linkstore_conf_list=[DefinedConnectionConfiguration(uuid=u, key="k-" + u) for u in uuids])


def login(password):
    conf = K8sConfig(host_url="https://a.example", email="x@e", refresh_token="rt", username="u")
    conf.set_password(password)
    return conf


def test_a_store_loaded_earlier_keeps_what_another_saved(core_with, core_file):
    """An older file holds its secrets in clear text; a store loaded from it
    saves another key after a newer store changed them."""
    earlier = core_with(f"[network]\nproxy_pwd = {OLD_PROXY_PWD}\n"
                        f"[connections]\ndata = {connections('old').to_base64_str()}\n"
                        "[k8s_config_0]\nhost_url = https://a.example\nemail = x@e\nusername = u\n"
                        f"password = {OLD_LOGIN_PWD}\n")
    newer = CoreConf()
    newer.network__proxy_pwd = "new-proxy-pw"
    newer.linkstore_confs = connections("old", "new")
    newer.save_k8s_config_list([login("new-login-pw")])
    earlier.cloud__google_maps_api_key = "maps-key"
    for store in (CoreConf(), earlier):  # the file, and the earlier store's view
        assert store.network__proxy_pwd == "new-proxy-pw"
        assert [c.uuid for c in store.linkstore_confs.linkstore_conf_list] == ["old", "new"]
        assert [r.password_in_plain_text for r in store.get_k8s_config_list()] == ["new-login-pw"]
        assert store.cloud__google_maps_api_key == "maps-key"
    text = core_file.read_text()
    assert OLD_PROXY_PWD not in text and OLD_LOGIN_PWD not in text


def test_the_node_counter_counts_on_the_file_value(core):
    earlier = CoreConf()
    for _ in range(5):
        core.increment_cloud_latest_node_number()
    earlier.increment_cloud_latest_node_number()
    assert earlier.cloud__latest_node_number == 6 and CoreConf().cloud__latest_node_number == 6


COUNTING_PROCESS = """
from tarvenacore.basesettings import CoreConf
core = CoreConf()
wait_for_go()
for _ in range(count):
    core.increment_cloud_latest_node_number()
print("done", flush=True)
"""


def test_processes_counting_at_once_lose_no_increment(core, tmp_path):
    outcomes = run_together(COUNTING_PROCESS, ["a", "b", "c"], 15, tmp_path / "go")
    assert [out.strip() for out, _ in outcomes] == ["done"] * 3, [err for _, err in outcomes]
    assert CoreConf().cloud__latest_node_number == 45


ACCOUNTS = [{"cloud": "AWS", "profile": name} for name in ("x", "y", "z")]


@pytest.mark.parametrize("first", ["choice", "removal"])
@pytest.mark.parametrize("removal", ["read", "new"])
def test_the_default_account_is_a_place_in_the_list(core, first, removal):
    """Accounts x, y, z: one store makes place 1 the default while another
    removes x. A list made from a read moves the index with the account at
    its place; a new list replaces the run and leaves the number; a number
    set is stored as it is. No account is found again by its identity."""
    x, y, z = ACCOUNTS
    core.cloud_config_list = [x, y, z]
    chooser, remover = CoreConf(), CoreConf()

    def remove():
        if removal == "read":
            read = remover.cloud_config_list
            read[:] = read[1:]
            remover.cloud_config_list = read
        else:
            remover.cloud_config_list = [dict(y), dict(z)]

    steps = [lambda: setattr(chooser, "cloud__default_config_index", 1), remove]
    for step in steps if first == "choice" else steps[::-1]:
        step()
    moved = first == "choice" and removal == "read"
    back = CoreConf()
    assert back.cloud__default_config_index == (0 if moved else 1)
    assert back.cloud_default_config == (y if moved else z) and back.cloud_config_list == [y, z]


@contextlib.contextmanager
def failing_saves(store, how):
    """The store's saves fail: its write lock held elsewhere, or the disk full
    (a file size limit, its signal ignored: the write fails once the file is read)."""
    if how == "lock":
        kept, store.write_lock = store.write_lock, Refusing()
        try:
            yield
        finally:
            store.write_lock = kept
        return
    handler = signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
    limits = resource.getrlimit(resource.RLIMIT_FSIZE)
    resource.setrlimit(resource.RLIMIT_FSIZE, (64, limits[1]))
    try:
        yield
    finally:
        resource.setrlimit(resource.RLIMIT_FSIZE, limits)
        signal.signal(signal.SIGXFSZ, handler)


@pytest.mark.parametrize("how", ["lock", "disk"])
@pytest.mark.parametrize("change, index, default", [
    pytest.param(lambda read: read[1:], 1, "z", id="x removed"),
    pytest.param(lambda read: read[::-1], 0, "z", id="reversed"),
    pytest.param(lambda read: read[:2], 2, None, id="z removed"),  # the number stays, as a list change leaves it
])
def test_a_default_place_whose_save_failed_names_its_account_when_written(core, how, change, index, default):
    """Place 2 (z) made the default while this store's saves fail; another
    store changes the list; the save that writes the place later writes the
    place z has then."""
    core.cloud_config_list = list(ACCOUNTS)
    other = CoreConf()
    with failing_saves(core, how), pytest.raises(OSError):  # TimeoutError, or the full disk's EFBIG
        core.cloud__default_config_index = 2
    read = other.cloud_config_list
    read[:] = change(read)
    other.cloud_config_list = read
    core._save()
    back = CoreConf()
    assert back.cloud__default_config_index == index
    assert (back.cloud_default_config or {}).get("profile") == default


def twin(key):
    """Accounts of one identity (us-east-1, user admin, no account id) that
    differ only in their keys."""
    return {"cloud": "AWS", "cloud_region": "us-east-1", "user_name": "admin", "access_key": key,
            "secret_key": "sk-" + key}


def _rotated(read, key):
    for a in read:
        if a["access_key"] == key:
            a["access_key"] = key + "-new"
    return read


@pytest.mark.parametrize("how", ["lock", "disk"])
@pytest.mark.parametrize("change, index, default", [
    pytest.param(lambda read: read[1:], 1, "AK2", id="first twin removed"),
    pytest.param(lambda read: read[::-1], 0, "AK2", id="reversed"),
    pytest.param(lambda read: [read[2], read[1]], 0, "AK2", id="first twin removed, reordered"),
    pytest.param(lambda read: read[:2], 2, None, id="it removed"),  # the number stays
    pytest.param(lambda read: _rotated(read, "AK1"), 2, "AK2", id="first twin's keys changed"),
    pytest.param(lambda read: _rotated(read, "AK2"), 2, "AK2-new", id="its keys changed"),
])
def test_a_default_place_whose_save_failed_names_its_twin_when_written(core, how, change, index, default):
    """Place 2 (AK2, of one identity with AK1) made the default while this
    store's saves fail; another store changes the list; the save that writes
    the place later writes the place AK2 has then, never its twin's."""
    core.cloud_config_list = [twin("AK1"), {"cloud": "AWS", "profile": "p", "access_key": "P"}, twin("AK2")]
    other = CoreConf()
    with failing_saves(core, how), pytest.raises(OSError):  # TimeoutError, or the full disk's EFBIG
        core.cloud__default_config_index = 2
    read = other.cloud_config_list
    read[:] = change(read)
    other.cloud_config_list = read
    core._save()
    back = CoreConf()
    assert back.cloud__default_config_index == index
    assert (back.cloud_default_config or {}).get("access_key") == default


@pytest.mark.parametrize("accounts, added, kept", [
    pytest.param(ACCOUNTS, {"cloud": "AWS", "profile": "w"}, ["y", "z", "w"], id="x removed"),
    pytest.param([twin("AK1")], twin("AK2"), ["AK2"], id="its twin removed"),
])
def test_an_account_added_as_default_stays_the_default_over_a_change_another_thread_has_pending(
        core, accounts, added, kept):
    """add_cloud_config_as_default: between its add's save and the default's,
    another thread of the process removes the first account through the same
    store (its change made in memory, its save waiting for the file's lock).
    The place the add gave the new one in the file moves with it when that
    removal is written."""
    core.cloud_config_list = list(accounts)

    def name(account):
        return account.get("access_key") or account["profile"]

    real, remover = core._save, []

    def save():
        real()
        if remover:
            return
        def remove():
            read = core.cloud_config_list
            read[:] = read[1:]
            core.cloud_config_list = read
        remover.append(threading.Thread(target=remove))
        remover[0].start()
        deadline = time.monotonic() + 30
        while any(name(a) == name(accounts[0]) for a in core.cloud_config_list):  # made in memory, its save waiting
            assert time.monotonic() < deadline
            time.sleep(0.001)

    core._save = save
    core.add_cloud_config_as_default(added)
    remover[0].join(30)
    del core._save
    back = CoreConf()
    assert [name(a) for a in back.cloud_config_list] == kept
    assert back.cloud__default_config_index == len(kept) - 1 and name(back.cloud_default_config) == kept[-1]


def test_an_account_added_as_default_stays_the_default_over_a_change_its_save_writes_after_it(core):
    """add_cloud_config_as_default: another thread's removal of the first
    account is made in memory after the add was, before the add's save has
    begun; that save writes both, the removal after the add. The default
    names the added account, in the place the removal leaves it."""
    core.cloud_config_list = [{"cloud": "AWS", "profile": p} for p in ("x", "y")]
    with list_change_pending_at_next_save(core, drop_first):
        core.add_cloud_config_as_default({"cloud": "AWS", "profile": "w"})
    back = CoreConf()
    assert [a["profile"] for a in back.cloud_config_list] == ["y", "w"]
    assert (back.cloud_default_config or {}).get("profile") == "w"


def drop_first(accounts):
    accounts[:] = accounts[1:]


def both(*targets):
    """Runs the targets on threads of their own, the first thread's error raised here."""
    errors = []

    def run(target):
        try:
            target()
        except BaseException as e:  # noqa: BLE001 - raised on the test's thread
            errors.append(e)

    threads = [threading.Thread(target=run, args=(t,)) for t in targets]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    if errors:
        raise errors[0]


def _edit_a(core):
    read = core.cloud_config_list
    read[0]["region"] = "theirs"
    core.cloud_config_list = read


def _remove_a(core):
    read = core.cloud_config_list
    read[:] = read[1:]
    core.cloud_config_list = read


# what the other thread changes (made in memory after the list was read, its save
# waiting for the file's lock), and the accounts then stored: its change holds
THEIR_CHANGES = {
    "edit": (_edit_a, [("a", "theirs"), ("b", None)]),
    "add": (lambda core: core.add_cloud_config({"cloud": "AWS", "profile": "c"}),
            [("a", "mine"), ("b", None), ("c", None)]),
    "removal": (_remove_a, [("b", None)]),
}


@pytest.mark.parametrize("mine", ["copies", "read"])
@pytest.mark.parametrize("theirs", list(THEIR_CHANGES))
def test_a_list_read_before_another_threads_change_never_undoes_it(core, mine, theirs):
    """One thread reads the accounts under the file's lock; another thread of
    the process then changes them through the same store (in memory, its save
    waiting for the lock); the first saves what it read (rebuilt from copies,
    the whole list wanted, or the list read), a in it edited. The list was
    read before the other change existed: it never undoes it."""
    change, stored = THEIR_CHANGES[theirs]
    core.cloud_config_list = [{"cloud": "AWS", "profile": "a"}, {"cloud": "AWS", "profile": "b"}]
    was_read, made, locked = threading.Event(), threading.Event(), None
    real = core._save

    def save():
        if threading.current_thread() is not locked:
            made.set()  # its change is made in memory; its save waits for the file's lock
        real()

    def rebuild():
        nonlocal locked
        locked = threading.current_thread()
        read = core.cloud_config_list
        if mine == "copies":
            read = [dict(a) for a in read]
        read[0]["region"] = "mine"
        was_read.set()
        assert made.wait(30)
        core.cloud_config_list = read

    def theirs_then():
        assert was_read.wait(30)
        change(core)

    core._save = save
    both(lambda: core._locked_change(rebuild), theirs_then)
    del core._save
    for store in (CoreConf(), core):
        assert [(a["profile"], a.get("region")) for a in store.cloud_config_list] == stored


@pytest.mark.parametrize("when", ["before", "after"])
@pytest.mark.parametrize("mine", ["copies", "read"])
@pytest.mark.parametrize("theirs", list(THEIR_CHANGES))
def test_a_list_never_undoes_a_change_another_store_is_saving(core, mine, theirs, when):
    """As above, the other thread's change made through a second store of the
    process, before or after this store's read under the file's lock (its
    save waiting for the lock, to be reported saved): this store never read
    it, and its list never undoes it."""
    change, stored = THEIR_CHANGES[theirs]
    core.cloud_config_list = [{"cloud": "AWS", "profile": "a"}, {"cloud": "AWS", "profile": "b"}]
    second = CoreConf()
    holding, was_read, made = threading.Event(), threading.Event(), threading.Event()
    real = second._save

    def save():
        made.set()  # its change is made in memory; its save waits for the file's lock
        real()

    def rebuild():
        holding.set()
        if when == "before":
            assert made.wait(30)
        read = core.cloud_config_list
        if mine == "copies":
            read = [dict(a) for a in read]
        read[0]["region"] = "mine"
        was_read.set()
        assert made.wait(30)
        core.cloud_config_list = read

    def theirs_then():
        assert (holding if when == "before" else was_read).wait(30)
        change(second)

    second._save = save
    both(lambda: core._locked_change(rebuild), theirs_then)
    del second._save
    for store in (CoreConf(), second):
        assert [(a["profile"], a.get("region")) for a in store.cloud_config_list] == stored


def test_saved_connections_read_before_another_threads_save_never_undo_it(core):
    """The saved connections read under the file's lock, u1 edited; another
    thread then saves u1 (in memory, its save waiting for the lock) and is
    told it is saved; the holder read before it is saved after it: u1 is the
    other thread's."""
    core.linkstore_confs = connections("u1", "u2")
    was_read, made, locked = threading.Event(), threading.Event(), None
    real = core._save

    def save():
        if threading.current_thread() is not locked:
            made.set()
        real()

    def mine():
        nonlocal locked
        locked = threading.current_thread()
        holder = core.linkstore_confs
        holder.linkstore_conf_list[0].key = "mine"
        was_read.set()
        assert made.wait(30)
        core.linkstore_confs = holder

    def theirs():
        assert was_read.wait(30)
        core._save_connection(DefinedConnectionConfiguration(uuid="u1", key="theirs"))

    core._save = save
    both(lambda: core._locked_change(mine), theirs)
    del core._save
    assert [(c.uuid, c.key) for c in CoreConf().linkstore_confs.linkstore_conf_list] == [("u1", "theirs"),
                                                                                         ("u2", "k-u2")]


def test_a_list_of_copies_still_replaces_what_was_read_with_it(core):
    """Another thread adds c before the accounts are read under the file's
    lock (its save waiting for the lock): the list read holds c, its copies
    keep it, and c is stored once. An account this thread added after its
    read, its save failed, is left out of the copies: it is not stored."""
    core.cloud_config_list = [{"cloud": "AWS", "profile": "a"}]
    holding, made, locked = threading.Event(), threading.Event(), None
    real = core._save

    def save():
        if threading.current_thread() is not locked:
            made.set()
        real()

    def rebuild():
        nonlocal locked
        locked = threading.current_thread()
        holding.set()
        assert made.wait(30)
        copies = [dict(a) for a in core.cloud_config_list]
        with failing_saves(core, "lock"), pytest.raises(TimeoutError):
            core.add_cloud_config({"cloud": "AWS", "profile": "mine"})
        core.cloud_config_list = copies

    def theirs():
        assert holding.wait(30)
        core.add_cloud_config({"cloud": "AWS", "profile": "c"})

    core._save = save
    both(lambda: core._locked_change(rebuild), theirs)
    del core._save
    for store in (CoreConf(), core):
        assert [a["profile"] for a in store.cloud_config_list] == ["a", "c"]


def test_a_file_that_no_longer_parses_is_kept(core, core_file):
    core.cnt_eng = "podman"
    lines = core_file.read_text().splitlines(keepends=True)
    at = lines.index("engine = podman\n") + 1
    lines.insert(at, "engine = s3cret-edit\n")  # a hand edit that repeats a key
    broken = "".join(lines)
    core_file.write_text(broken)
    for change in (lambda: setattr(core, "cnt_eng", "docker"), core.increment_cloud_latest_node_number,
                   core._save):
        with pytest.raises(PermissionError) as info:
            change()
        message = str(info.value)
        assert message.startswith(f"Settings file {core_file} ") and f"line {at + 1}" in message
        assert "s3cret" not in message and core_file.read_text() == broken
    assert core.cnt_eng == "docker"  # the refused changes stay in memory, pending
    core_file.write_text(broken.replace("engine = s3cret-edit\n", ""))  # repaired
    core.cnt_eng = "docker"
    fresh = CoreConf()  # the next save that succeeds writes them all
    assert fresh.cnt_eng == "docker" and fresh.cloud__latest_node_number == 1


def _lock_file_opened(path) -> int:
    """How often this process has the file open."""
    return sum(os.path.realpath(f"/proc/self/fd/{fd}") == str(path) for fd in os.listdir("/proc/self/fd"))


@pytest.mark.parametrize("holder", ["the saving thread", "another thread", "a thread waiting for it"])
def test_a_forked_child_keeps_no_lock(core, core_file, holder):
    """A child forked while the settings file's lock is held, or while a thread
    waits for it (its lock file open): the parent, and the child itself, save
    as usual while the child lives on."""
    held, release = threading.Event(), threading.Event()
    read_end, write_end = os.pipe()
    not_the_childs = []  # descriptors of this test's own, which a child gives up

    def fork():
        pid = os.fork()
        if pid == 0:  # the child: one save, then it lives on until told
            code = 1
            try:
                for fd in not_the_childs:
                    os.close(fd)
                CoreConf()._save_value("child", "k", "v")
                code = 0
            finally:
                os.read(read_end, 1)
                os._exit(code)
        return pid

    if holder == "the saving thread":
        pid = core._locked_change(fork)
    elif holder == "a thread waiting for it":
        lock = core_file.parent / "core.conf.lock"
        with open(lock, "a") as other:  # another process's hold, as the thread sees it
            fcntl.flock(other, fcntl.LOCK_EX)
            not_the_childs.append(other.fileno())
            thread = threading.Thread(target=core._save_value, args=("waiting", "k", "v"))
            thread.start()
            deadline = time.monotonic() + 60
            while _lock_file_opened(lock) < 2:
                assert time.monotonic() < deadline, "the saving thread never waited for the lock"
                time.sleep(0.005)
            pid = fork()
        thread.join()  # the hold ended: the thread took the lock, saved and let it go
    else:
        thread = threading.Thread(target=core._locked_change, args=(lambda: (held.set(), release.wait(60)),))
        thread.start()
        assert held.wait(60)
        pid = fork()
        release.set()
        thread.join()
    try:
        core._save_value("parent", "k", "v")
    finally:
        os.write(write_end, b"x")
        _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    parser = configparser.ConfigParser()
    parser.read(core_file)
    assert parser["child"]["k"] == "v" and parser["parent"]["k"] == "v"
    assert holder != "a thread waiting for it" or parser["waiting"]["k"] == "v"


def test_a_link_at_the_lock_name_is_not_followed(core, core_file, tmp_path):
    outside = tmp_path / "outside.lock"
    lock = core_file.parent / "core.conf.lock"
    lock.unlink(missing_ok=True)
    lock.symlink_to(outside)
    with pytest.raises(OSError):
        core.cnt_eng = "podman"
    assert not outside.exists() and "podman" not in core_file.read_text()


PIPE_SNIPPET = """
import os
path = os.path.join(os.environ["HOME"], ".tarvena", "core.conf")
if {at_load}:
    os.makedirs(os.path.dirname(path), exist_ok=True)
    os.mkfifo(path)
from tarvenacore.basesettings import basesettings_glbl as g
if not {at_load}:
    os.remove(path)
    os.mkfifo(path)
print(g.cnt_eng)
try:
    g.cnt_eng = "podman"
except PermissionError as e:
    print("refused:", e)
print(os.path.exists(path) and not os.path.isfile(path))
"""


@pytest.mark.parametrize("at_load", [True, False])
def test_a_pipe_at_the_settings_name_is_never_read(run_py, isolated_env, at_load):
    path = isolated_env / ".tarvena" / "core.conf"
    out = run_py(PIPE_SNIPPET.format(at_load=at_load), timeout=60).check().stdout.splitlines()
    if at_load:
        assert out[0] == (f"WARNING: Could not read {path} (Not a regular file); using the default settings. "
                          "The file is left unchanged until it is repaired or removed.")
        out = out[1:]
    assert out[0] == "docker" and out[2] == "True"
    assert out[1].startswith(f"refused: Settings file {path} ")
    assert at_load or "Not a regular file" in out[1]


def test_the_default_login_is_one_of_the_logins_the_save_of_the_list_wrote(core):
    """save_k8s_config_list: another process logs out of the login just
    saved right after the list reached the file. Whichever comes first, the
    default region key names a login the file holds: the logins and their
    default are one change."""
    core.save_k8s_config_list([k8s_login("a")])
    real, hooked = core._save, []

    def save():
        real()
        if not hooked:
            hooked.append(True)
            log_out_elsewhere("b")

    core._save = save
    try:
        core.save_k8s_config_list(core.get_k8s_config_list() + [k8s_login("b")])
    finally:
        del core._save
    back = CoreConf()
    keys = [r.key for r in back.get_k8s_config_list()]
    assert back.k8s__default_region_key in keys, (back.k8s__default_region_key, keys)
