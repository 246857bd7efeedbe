"""Processes that change one settings file at once, for the model-based test:
each runs some threads, each thread runs the changes sent to it in order
(through the public operations of the settings and the saved connections)
and reports every change with its outcome and the monotonic times it started
and ended (one clock for every process of the machine). A change may fork the
process: the child makes changes of its own, reports them and ends. After
each change the thread looks at the file as it stands (through a new store)
and reports what it holds, and when.

A list is changed as callers change it: read, worked on (a pause), extended
or cut in place and saved; saved twice (edited in place between); saved from
another thread, an asyncio task or a second store of the process; saved after
many other reads; rebuilt from copies (the whole list wanted). A save may fail
(the write lock held elsewhere, a full disk; a default place set meanwhile
among them): the change stays pending, or, for a saved connection, is reported
as not made."""
from __future__ import annotations

import asyncio
import configparser
import contextlib
import copy
import errno
import io
import json
import os
import queue
import resource
import select
import signal
import threading
import time
import traceback

# Loaded once, by the server the processes are started from, and set up before
# any thread starts: a child forked while another thread loads a module, or
# sets up a library, for the first time waits for that for ever (the
# interpreter's import locks, the encryption library's one-time set-up), so
# what the store first uses on demand (the encryption of secrets, the saved
# connections' records) is loaded and used once here.
import cryptography.fernet
import tarvenacore.conf_model  # noqa: F401
import tarvenacore.linkstore  # noqa: F401
from tarvenacore.api_base import S3ConnConf
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf
from tarvenacore.skyatlas import LocalContainerRegion

from settingsrace import Refusing  # noqa: F401 - the actors' tests take it from here

MODEL_KEYS = "model_keys"  # the section of the keys set through config
# With SETTINGS_MODEL_TRACE set, every outcome also carries what its thread saw
# of the accounts right after it: in the file, and in memory in both stores.
TRACE = bool(os.environ.get("SETTINGS_MODEL_TRACE"))

_box = cryptography.fernet.Fernet(cryptography.fernet.Fernet.generate_key())
_box.decrypt(_box.encrypt(b"set up"))


def _login(name, password):
    record = K8sConfig(host_url=f"https://{name}.example", email=f"{name}@e", refresh_token="rt-" + name,
                       username=name)
    record.set_password(password)
    return record


def meanwhile(pause):
    """What a caller does between reading a list and saving it again (a region
    login, for one, builds the record it appends): a moment, of a length the
    test draws, in which other threads and processes go on."""
    time.sleep(pause)


def accounts_of(text):
    """The default place and the accounts (id:region, in order) of a settings text."""
    parser = configparser.ConfigParser(interpolation=None)
    parser.read_string(text)
    places = sorted((int(s.rsplit("_", 1)[1]), s) for s in parser.sections() if s.startswith("cloud_config_"))
    accounts = [f"{parser[s].get('account_id')}:{parser[s].get('region', '-')}" for _, s in places]
    return f"default={parser.get('cloud', 'default_config', fallback='?')} {accounts}"


def trace(core, second):
    """What the thread sees of the accounts now: in the file, and in memory."""
    def in_memory(store):
        if store is None:
            return None
        out = io.StringIO()
        try:
            store.config.write(out)  # another thread may change it meanwhile
        except RuntimeError as e:
            return f"unread: {e}"
        return accounts_of(out.getvalue())

    try:
        text = open(core.get_config_file_path(), encoding="utf-8").read()
    except OSError:
        text = ""
    return {"at": time.monotonic(), "pid": os.getpid(), "thread": threading.current_thread().name,
            "file": accounts_of(text), "view": in_memory(core), "second": in_memory(second)}


def observe():
    """What the file holds now: the logins, accounts and connections by name,
    and the node counter (seen through a new store, without any lock: the
    file is only ever replaced whole)."""
    store = CoreConf()
    return {"logins": sorted(r.username for r in store.get_k8s_config_list()),
            "accounts": sorted(a["account_id"] for a in store.cloud_config_list),
            "connections": sorted(r.key for r in store.linkstore_confs.linkstore_conf_list),
            "counter": store.cloud__latest_node_number}


class NotMade(Exception):
    """A change its road reported as not made (a saved connection whose save failed)."""


_failing_lock = threading.Lock()
_second_failing = threading.Lock()
_failing = {"lock": 0, "disk": 0}
_this_thread = threading.local()  # .failing: this thread's saves fail ("thread"), others' go on


def fail_on_this_thread(store):
    """Makes the store's saves fail on a thread that asks for it (a full disk
    seen by that save alone), a moment after they begin, while other threads'
    saves go on (and may write what the failing one has pending)."""
    real = store._save

    def save():
        if getattr(_this_thread, "failing", False):
            time.sleep(0.003)
            raise OSError(errno.EFBIG, "File too large")
        real()

    store._save = save


@contextlib.contextmanager
def failing_saves(core, how):
    """Within the block every save of this process fails: the write lock is
    held elsewhere ("lock"), or the disk is full ("disk": the file size limit,
    its signal ignored, makes every write fail with EFBIG)."""
    if how == "thread":
        _this_thread.failing = True
        try:
            yield
        finally:
            _this_thread.failing = False
        return
    with _failing_lock:  # threads of the process fail their saves together; the last one out ends it
        if _failing[how] == 0:
            if how == "lock":
                _failing["kept"], core.write_lock = core.write_lock, Refusing()
            else:
                resource.setrlimit(resource.RLIMIT_FSIZE, (16, resource.RLIM_INFINITY))
        _failing[how] += 1
    try:
        yield
    finally:
        with _failing_lock:
            _failing[how] -= 1
            if _failing[how] == 0:
                if how == "lock":
                    core.write_lock = _failing.pop("kept")
                else:
                    resource.setrlimit(resource.RLIMIT_FSIZE, (resource.RLIM_INFINITY, resource.RLIM_INFINITY))


def _account(name, shared=None):
    """An account named by its account id; `shared` gives it the profile,
    user name or region of others (its identity stays its own)."""
    record = {"cloud": "AWS", "profile": name, "account_id": name, "access_key": "AK-" + name,
              "secret_key": "sk-" + name}
    record.update(shared or {})
    return record


def on_thread(fn):
    errors = []

    def run():
        try:
            fn()
        except BaseException as e:  # noqa: BLE001 - raised on the caller's thread
            errors.append(e)

    t = threading.Thread(target=run)
    t.start()
    t.join()
    if errors:
        raise errors[0]


def saving(writes, save):
    """Runs `save`, the saves of a change that writes `writes`; returns them.
    When one fails (timed out, a full disk) what the change made stays
    pending and a later save may write it: the error carries `writes`. A
    login list saved, its default region key failing next, leaves that key
    pending: the last of the caller's list, which run_writes cannot tell."""
    try:
        save()
    except OSError as e:
        e.writes = writes
        raise
    return writes


def run_writes(change):
    """What a change writes to the one-value settings, as far as it can be
    told without making it."""
    kind = change[0]
    if kind == "set":
        return {change[2]: change[3]}
    if kind == "login":
        return {"default_region_key": f"{change[1]}@{change[1]}.example"}
    if kind == "config_key":
        return {"option:" + change[1].lower(): change[2]}
    if kind == "config_copy":
        return {change[3]: change[4]}
    if (kind == "add_account" and change[3]) or kind == "default_failed":
        return {"default_account": change[1]}
    if kind == "failed_save":
        return run_writes(change[2])
    return {}


def run_change(core, provider, made, change, second=None):
    """Runs one change; returns what it wrote to a one-value setting
    ({register: value}) besides the lists, and, for a list rebuilt from
    copies, the names it held ({"wrote": [...]}) and the default it named anew."""
    kind = change[0]
    if kind == "set":
        _, prop, register, value = change
        setattr(core, prop, value)
        return {register: value}
    if kind == "increment":
        core.increment_cloud_latest_node_number()
        return {}
    if kind == "login":  # as a region login does: the list read, the new login appended, saved
        _, name, password, pause = change
        logins = core.get_k8s_config_list()
        meanwhile(pause)
        return saving({"default_region_key": f"{name}@{name}.example"},
                      lambda: core.save_k8s_config_list(logins + [_login(name, password)]))
    if kind == "logout":  # as a region logout does: the list read, its records dropped in place, saved
        _, name, pause = change
        logins = core.get_k8s_config_list()
        logins[:] = [r for r in logins if not (r.host_dns == f"{name}.example" and r.username == name)]
        meanwhile(pause)
        return saving({"default_region_key": logins[-1].key} if logins else {},
                      lambda: core.save_k8s_config_list(logins))
    if kind == "config_key":  # a key of any shape set through config, and saved
        _, key, value = change
        with contextlib.suppress(configparser.DuplicateSectionError):  # another thread added it first
            if not core.config.has_section(MODEL_KEYS):
                core.config.add_section(MODEL_KEYS)
        core.config[MODEL_KEYS][key] = value
        core._save()
        return {"option:" + key.lower(): value}
    if kind == "config_copy":  # a copy of config changed (never written), then config itself
        _, section, key, register, value = change
        scratch = copy.copy(core.config)
        scratch[section][key] = "scratch"
        scratch.set(section, "proxy_user", "scratch")
        core.config[section][key] = value
        core._save()
        return {register: value}
    if kind == "add_account":
        _, name, secret, as_default = change[:4]
        account = dict(_account(name, change[4] if len(change) > 4 else None), secret_key=secret)
        if as_default:
            core.add_cloud_config_as_default(account)
            return {"default_account": name}
        core.add_cloud_config(account)
        return {}
    if kind in ("remove_account", "remove_after_reads"):  # cut in place; a refresh loop may read meanwhile
        _, name, pause = change[:3]
        accounts = core.cloud_config_list
        for _ in range(change[3] if kind == "remove_after_reads" else 0):
            len(core.cloud_config_list)
        accounts[:] = [a for a in accounts if a.get("account_id") != name]
        meanwhile(pause)
        core.cloud_config_list = accounts
        return {}
    if kind == "account_twice":  # saved, edited in place, saved again
        _, name, pause = change
        accounts = core.cloud_config_list
        meanwhile(pause)
        accounts.append(_account(name))
        core.cloud_config_list = accounts
        accounts[-1]["region"] = "edited"
        core.cloud_config_list = accounts
        return {}
    if kind == "account_elsewhere":  # read here, saved on another thread, in a task or through another store
        _, name, how, pause = change
        accounts = core.cloud_config_list

        def save(store=core):
            store.cloud_config_list = accounts + [_account(name)]

        if how == "thread":
            meanwhile(pause)
            on_thread(save)
        elif how == "store":
            meanwhile(pause)
            second._locked_change(lambda: None)  # the second store has taken the file in
            save(second)
            core._locked_change(lambda: None)  # the caller's own store sees it, to remove it later
        else:
            async def reader():
                for _ in range(5):
                    len(core.cloud_config_list)
                    await asyncio.sleep(pause / 5)

            async def saver():
                nonlocal accounts
                accounts = core.cloud_config_list
                await asyncio.sleep(pause)
                save()

            async def both():
                await asyncio.gather(saver(), reader())

            asyncio.run(both())
        return {}
    if kind == "edit_two_stores":  # added, edited through both stores, removed by a comprehension
        _, name, pause = change
        core.add_cloud_config(_account(name))
        for store, region in ((core, "first"), (second, "second")):
            store._locked_change(lambda: None)  # the store has taken the file in
            accounts = store.cloud_config_list
            for a in accounts:
                if a.get("account_id") == name:
                    a["region"] = region
            store.cloud_config_list = accounts
        meanwhile(pause)
        removal_start = time.monotonic()  # there until its removal, gone after it
        accounts = core.cloud_config_list
        kept = [a for a in accounts if a.get("account_id") != name]
        # a comprehension that filters every account out is a new list: it replaces every account
        return saving({"removal_start": removal_start, **({} if kept else {"wrote": []})},
                      lambda: setattr(core, "cloud_config_list", kept))
    if kind == "failed_edit_elsewhere":  # an edit through the second store fails; a later one through the first
        _, name = change
        core.add_cloud_config(_account(name))
        second._locked_change(lambda: None)
        theirs = second.cloud_config_list
        for a in theirs:
            if a.get("account_id") == name:
                a["region"] = "stale"
        with _second_failing:  # the second store's write lock held elsewhere, for this save alone
            kept, second.write_lock = second.write_lock, Refusing()
            try:
                second.cloud_config_list = theirs
            except TimeoutError:
                pass
            finally:
                second.write_lock = kept
        mine = core.cloud_config_list
        for a in mine:
            if a.get("account_id") == name:
                a["region"] = "edited"
        core.cloud_config_list = mine
        second.cloud__google_maps_api_key = "from-second"  # the second store saves again
        return {"google_maps_api_key": "from-second"}
    if kind == "default_failed":  # an account added, its place made the default while saves fail: written later
        _, name = change
        core.add_cloud_config(_account(name))

        def choose():  # the place of the account in the list as the file holds it now (a new store reads it)
            core.cloud__default_config_index = [a["account_id"] for a in CoreConf().cloud_config_list].index(name)

        with failing_saves(core, "lock"):
            core._locked_change(choose)
        return {"default_account": name}
    if kind == "add_retry":  # the first try times out (pending), the caller tries again
        _, name = change
        try:
            with failing_saves(core, "lock"):
                core.add_cloud_config(_account(name))
        except TimeoutError:
            pass
        core.add_cloud_config(_account(name))
        return {}
    if kind == "copies":  # the whole list wanted, rebuilt from copies, less one record
        _, which, name = change
        if which == "accounts":  # read and saved under the file's lock: the file as it stands, less one
            def rebuild():
                accounts, default = core.cloud_config_list, core.cloud__default_config_index
                places = [i for i, a in enumerate(accounts) if a.get("account_id") != name]
                kept = [dict(accounts[i]) for i in places]
                core.cloud_config_list = kept
                # the default is a place in the list as the file holds it: a caller that rebuilds the list
                # keeps its account the default by naming the place it has in the file now (a change another
                # thread had pending may have been written after the list, in the same save)
                wrote = {"wrote": [a["account_id"] for a in kept]}
                if default in places:
                    named = accounts[default]["account_id"]
                    now = [a["account_id"] for a in CoreConf().cloud_config_list]  # under the file's lock
                    if named in now:
                        core.cloud__default_config_index = now.index(named)
                        return dict(wrote, default_account=named)
                return wrote
            return core._locked_change(rebuild)
        kept = [K8sConfig.from_dict(r.to_dict()) for r in core.get_k8s_config_list()
                if not (r.host_dns == f"{name}.example" and r.username == name)]
        wrote = {"wrote": [r.username for r in kept]}
        return saving(dict(wrote, default_region_key=kept[-1].key) if kept else wrote,
                      lambda: core.save_k8s_config_list(kept))
    if kind == "failed_save":  # every save of the process fails meanwhile (lock held elsewhere, full disk)
        _, how, inner = change
        with failing_saves(core, how):
            return run_change(core, provider, made, tuple(inner), second)
    if kind == "copy_copy":  # a copy.copy of the list saved with one more, then the list less one
        _, added, removed, pause = change
        accounts = core.cloud_config_list
        other = copy.copy(accounts)
        other.append(_account(added))
        core.cloud_config_list = other
        meanwhile(pause)
        accounts[:] = [a for a in accounts if a.get("account_id") != removed]
        core.cloud_config_list = accounts
        return {}
    if kind == "reorder_accounts":  # the list read, reversed in place, saved twice: nothing added or lost
        _, pause = change
        accounts = core.cloud_config_list
        accounts.reverse()
        meanwhile(pause)
        core.cloud_config_list = accounts
        core.cloud_config_list = accounts
        return {}
    if kind == "add_connection":
        _, name = change
        uuid, result = provider().create(name, S3ConnConf())
        if not result.success:
            raise NotMade(result.msg)
        made[name] = uuid
        return {}
    if kind == "delete_connection":
        _, name = change
        uuid = made.pop(name, None)
        if uuid is None:  # its create was reported as not made
            raise NotMade(name)
        result = provider().delete_conn(uuid)
        if not result.success:
            raise NotMade(result.msg)
        return {}
    raise AssertionError(f"unknown change {kind}")


def outcome(core, provider, made, change, second=None):
    start = time.monotonic()
    try:
        writes, error = run_change(core, provider, made, change, second), None
    except ValueError as e:  # a value the file cannot hold is refused, and is no change
        writes, error = {}, "refused: " + type(e).__name__
    except TimeoutError as e:  # a lock not had in time: the change stays pending and may be written later
        writes, error = getattr(e, "writes", None) or run_writes(change), "timed out"
    except NotMade:  # reported as not made: it never is
        writes, error = {}, "not made"
    except OSError as e:  # a full disk: the change stays pending and may be written later
        if e.errno == errno.EFBIG:
            writes, error = getattr(e, "writes", None) or run_writes(change), "timed out"
        else:
            writes, error = {}, traceback.format_exc()
    except BaseException:  # noqa: BLE001 - reported to the test
        writes, error = {}, traceback.format_exc()
    end = time.monotonic()
    traced = trace(core, second) if TRACE else None
    seen = observe()
    result = {"change": list(change), "start": start, "end": end, "writes": writes, "error": error,
              "seen": {"start": end, "end": time.monotonic(), "held": seen}}
    if traced:
        result["trace"] = traced
    return result


def fork_and_change(core, provider, made, change, second=None):
    """The child makes the changes it is given and reports them through a pipe."""
    _, child_changes = change
    read_end, write_end = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            done = [outcome(core, provider, {}, tuple(c), second) for c in child_changes]
            os.write(write_end, json.dumps(done).encode())
            code = 0
        finally:
            os._exit(code)
    os.close(write_end)
    data, deadline = b"", time.monotonic() + 600
    while True:
        ready, _, _ = select.select([read_end], [], [], max(0.0, deadline - time.monotonic()))
        chunk = os.read(read_end, 1 << 16) if ready else b""
        if not chunk:
            break
        data += chunk
    os.close(read_end)
    if not ready:
        os.kill(pid, 9)
    _, status = os.waitpid(pid, 0)
    error = None if os.waitstatus_to_exitcode(status) == 0 and ready else f"child ended with {status}"
    return [{"change": ["fork"], "start": start, "end": time.monotonic(), "writes": {}, "error": error}] + (
        json.loads(data) if data else [])


def actor_main(conn, home, threads):
    """A process of the test: `threads` threads over one settings store of
    `home`; runs what `conn` sends ((thread, change), then None), then sends
    back every thread's outcomes."""
    os.environ["HOME"] = home
    signal.signal(signal.SIGXFSZ, signal.SIG_IGN)  # a full disk is a failed write, not the end
    linkstore = tarvenacore.linkstore
    core, second = CoreConf(), CoreConf()
    for store in (core, second):
        fail_on_this_thread(store)
    linkstore.basesettings_glbl = core  # the saved connections of this store

    def provider():
        return linkstore.LocalSavedDefinedConnectionProvider(LocalContainerRegion())

    queues = [queue.Queue() for _ in range(threads)]
    results = [[] for _ in range(threads)]

    def work(changes, done):
        made = {}
        while (change := changes.get()) is not None:
            if change[0] == "fork":
                done.extend(fork_and_change(core, provider, made, change, second))
            else:
                done.append(outcome(core, provider, made, change, second))

    workers = [threading.Thread(target=work, args=(q, r)) for q, r in zip(queues, results)]
    for w in workers:
        w.start()
    while (message := conn.recv()) is not None:
        thread, change = message
        queues[thread].put(change)
    for q in queues:
        q.put(None)
    for w in workers:
        w.join()
    conn.send(results)
    conn.close()
