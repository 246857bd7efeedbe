"""Processes that change one settings file at once, for the model-based test:
each runs some threads, each thread runs the changes sent to it in order
(through the public operations of the settings and the saved connections)
and reports every change with its outcome and the monotonic times it started
and ended (one clock for every process of the machine). A change may fork the
process: the child makes changes of its own, reports them and ends. After
each change the thread looks at the file as it stands (through a new store)
and reports what it holds, and when."""
from __future__ import annotations

import json
import os
import queue
import select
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


def observe():
    """What the file holds now: the logins, accounts and connections by name,
    and the node counter (seen through a new store, without any lock: the
    file is only ever replaced whole)."""
    store = CoreConf()
    return {"logins": sorted(r.username for r in store.get_k8s_config_list()),
            "accounts": sorted(a["profile"] for a in store.cloud_config_list),
            "connections": sorted(r.key for r in store.linkstore_confs.linkstore_conf_list),
            "counter": store.cloud__latest_node_number}


def run_writes(change):
    """What a change writes to the one-value settings, as far as it can be
    told without making it."""
    kind = change[0]
    if kind == "set":
        return {change[2]: change[3]}
    if kind == "login":
        return {"default_region_key": f"{change[1]}@{change[1]}.example"}
    if kind == "add_account" and change[3]:
        return {"default_account": change[1]}
    return {}


def run_change(core, provider, made, change):
    """Runs one change; returns what it wrote to a one-value setting
    ({register: value}) besides the lists, or what it saw."""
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
        core.save_k8s_config_list(logins + [_login(name, password)])
        return {"default_region_key": f"{name}@{name}.example"}
    if kind == "logout":  # as a region logout does: the list read, its records dropped, saved
        _, name, pause = change
        logins = core.get_k8s_config_list()
        kept = [r for r in logins if not (r.host_dns == f"{name}.example" and r.username == name)]
        assert len(kept) < len(logins), f"login {name} not found"
        meanwhile(pause)
        core.save_k8s_config_list(kept)
        return {"default_region_key": kept[-1].key} if kept else {}
    if kind == "add_account":
        _, name, secret, as_default = change
        account = {"cloud": "AWS", "profile": name, "access_key": "AK-" + name, "secret_key": secret}
        if as_default:
            core.add_cloud_config_as_default(account)
            return {"default_account": name}
        core.add_cloud_config(account)
        return {}
    if kind == "remove_account":
        _, name, pause = change
        accounts = core.cloud_config_list
        kept = [a for a in accounts if a.get("profile") != name]
        assert len(kept) < len(accounts), f"account {name} not found"
        meanwhile(pause)
        core.cloud_config_list = kept
        return {}
    if kind == "add_connection":
        _, name = change
        uuid, result = provider().create(name, S3ConnConf())
        assert result.success, result.msgs
        made[name] = uuid
        return {}
    if kind == "delete_connection":
        _, name = change
        result = provider().delete_conn(made.pop(name))
        assert result.success, result.msgs
        return {}
    raise AssertionError(f"unknown change {kind}")


def outcome(core, provider, made, change):
    start = time.monotonic()
    try:
        writes, error = run_change(core, provider, made, change), None
    except ValueError as e:  # a value the file cannot hold is refused, and is no change
        writes, error = {}, "refused: " + type(e).__name__
    except TimeoutError:  # a lock not had in time: the change stays pending and may be written later
        writes, error = run_writes(change), "timed out"
    except BaseException:  # noqa: BLE001 - reported to the test
        writes, error = {}, traceback.format_exc()
    end = time.monotonic()
    seen = observe()
    return {"change": list(change), "start": start, "end": end, "writes": writes, "error": error,
            "seen": {"start": end, "end": time.monotonic(), "held": seen}}


def fork_and_change(core, provider, made, change):
    """The child makes the changes it is given and reports them through a pipe."""
    _, child_changes = change
    read_end, write_end = os.pipe()
    start = time.monotonic()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(read_end)
            done = [outcome(core, provider, {}, tuple(c)) for c in child_changes]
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
    linkstore = tarvenacore.linkstore
    core = CoreConf()
    linkstore.basesettings_glbl = core  # the saved connections of this store

    def provider():
        return linkstore.LocalSavedDefinedConnectionProvider(LocalContainerRegion())

    queues = [queue.Queue() for _ in range(threads)]
    results = [[] for _ in range(threads)]

    def work(changes, done):
        made = {}
        while (change := changes.get()) is not None:
            if change[0] == "fork":
                done.extend(fork_and_change(core, provider, made, change))
            else:
                done.append(outcome(core, provider, made, change))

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
