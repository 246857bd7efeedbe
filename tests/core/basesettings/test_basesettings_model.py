"""A model of the settings store, checked against what processes changing one
settings file at once leave in it.

Hypothesis's stateful testing draws every public change the store offers (the
setters, with texts holding "%" and other characters the file treats
specially and a protected password among them; the node counter; logins and
logouts as the region API makes them; cloud accounts added, added as the
default, removed; saved connections created and deleted; a fork whose child
makes changes of its own) and sends each to one thread of one of several
processes, which run them all at once. A serial model then says what the file
must hold: nothing reported saved is lost.

- Lists and the counter are exact: every process and thread makes changes to
  its own logins, accounts and connections, and every increment counts once.
- A one-value setting holds the value of a change that no other change
  followed (one started after it ended, on the machine's monotonic clock): the
  last writer wins, and only a change that overlapped another one may win over it.
- What each thread sees in the file after each of its changes agrees with the
  changes that had ended, and those that had begun, by then.
- A change that timed out waiting for a lock was not reported saved: it stays
  pending and may reach the file later, or never; the model allows either.
"""
from __future__ import annotations

import multiprocessing
import os
import shutil
import tempfile
from collections import Counter

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule, run_state_machine_as_test

import settings_actors

PROCESSES, THREADS = 3, 2
ACTORS = [(p, t) for p in range(PROCESSES) for t in range(THREADS)]

# Texts with what the file treats specially ("%" of its interpolation, comment
# marks, blanks and line breaks at the ends or inside, "=" and ":"): accepted,
# they must read back exactly; refused, they change nothing.
# A few values come often, so a process sets again what it set before.
TEXT = st.one_of(st.sampled_from(["v%1", "#v2", "v 3"]), st.text("ab9%#;: =\t\n\u00e9", max_size=8))
# How long a caller works between reading a list and saving it (seconds).
PAUSE = st.sampled_from([0, 0, 0.002, 0.01, 0.03])
# property: (the one-value setting it writes, its values)
SETTERS = {
    "network__proxy_host": ("proxy_host", TEXT),
    "network__proxy_port": ("proxy_port", TEXT),
    "network__proxy_user": ("proxy_user", TEXT),
    "network__proxy_pwd": ("proxy_pwd", TEXT),
    "network__proxy_custom_ssh": ("proxy_custom_ssh", TEXT),
    "network__aws_custom_vpc": ("aws_custom_vpc", TEXT),
    "network__aws_custom_subnet": ("aws_custom_subnet", TEXT),
    "network__bypass_ssl_verification": ("bypass_ssl_verification", st.booleans()),
    "cloud__local_container_enabled": ("local_container_enabled", st.booleans()),
    "cloud__google_maps_api_key": ("google_maps_api_key", TEXT),
    "org_config__refresh_interval_in_minutes": ("refresh_interval", st.integers(0, 10**6)),
    "org_config__hash_value": ("hash_value", TEXT),
    "org_config__last_check_date": ("last_check_date", st.floats(-1e9, 1e9)),
    "development_settings__use_development_ami": ("use_development_ami", st.booleans()),
    "container__engine": ("engine", TEXT),
    "cnt_eng": ("engine", TEXT),
    "k8s__default_region_key": ("default_region_key", TEXT),
}
# a one-value setting: the property that reads it
READERS = {register: prop for prop, (register, _) in SETTERS.items()}
READERS["default_account"] = "cloud_default_config"

TALLY = Counter()


@pytest.fixture(scope="module")
def actors_context():
    """Processes started from a server that has loaded the package once."""
    context = multiprocessing.get_context("forkserver")
    context.set_forkserver_preload(["settings_actors"])
    return context


class Actor:
    """One process of THREADS threads over the settings of `home`."""

    def __init__(self, context, home):
        self.conn, child = context.Pipe()
        self.process = context.Process(target=settings_actors.actor_main, args=(child, str(home), THREADS))
        self.process.start()
        child.close()

    def send(self, thread, change):
        self.conn.send((thread, change))

    def finish(self):
        self.conn.send(None)
        assert self.conn.poll(1800), "a process of the test did not finish"
        results = self.conn.recv()
        self.process.join(60)
        return results

    def kill(self):
        if self.process.is_alive():
            self.process.kill()
        self.process.join(60)


class SettingsModel(RuleBasedStateMachine):
    context = None  # set by the test

    def __init__(self):
        super().__init__()
        self.home = tempfile.mkdtemp(prefix="settings-model-")
        self.actors = []
        self.names = Counter()
        self.logins, self.accounts, self.connections = ({a: set() for a in ACTORS} for _ in range(3))
        self.sent = 0

    @initialize()
    def start(self):
        self.actors = [Actor(self.context, self.home) for _ in range(PROCESSES)]

    def new_name(self, who, kind):
        self.names[who, kind] += 1
        return f"p{who[0]}t{who[1]}{kind}{self.names[who, kind]}"

    def send(self, who, change):
        self.actors[who[0]].send(who[1], change)
        self.sent += 1

    @rule(who=st.sampled_from(ACTORS), data=st.data())
    def set_value(self, who, data):
        prop = data.draw(st.sampled_from(sorted(SETTERS)))
        register, values = SETTERS[prop]
        self.send(who, ("set", prop, register, data.draw(values)))

    @rule(who=st.sampled_from(ACTORS))
    def increment(self, who):
        self.send(who, ("increment",))

    @rule(who=st.sampled_from(ACTORS), pause=PAUSE)
    def login(self, who, pause):
        name = self.new_name(who, "l")
        self.logins[who].add(name)
        self.send(who, ("login", name, "pw-" + name, pause))

    @precondition(lambda self: any(self.logins.values()))
    @rule(data=st.data(), pause=PAUSE)
    def logout(self, data, pause):
        who = data.draw(st.sampled_from([a for a in ACTORS if self.logins[a]]))
        name = data.draw(st.sampled_from(sorted(self.logins[who])))
        self.logins[who].discard(name)
        self.send(who, ("logout", name, pause))

    @rule(who=st.sampled_from(ACTORS), as_default=st.booleans())
    def add_account(self, who, as_default):
        name = self.new_name(who, "a")
        if not as_default:  # an account made the default is never removed, so the default stays checkable
            self.accounts[who].add(name)
        self.send(who, ("add_account", name, "sk-" + name, as_default))

    @precondition(lambda self: any(self.accounts.values()))
    @rule(data=st.data(), pause=PAUSE)
    def remove_account(self, data, pause):
        who = data.draw(st.sampled_from([a for a in ACTORS if self.accounts[a]]))
        name = data.draw(st.sampled_from(sorted(self.accounts[who])))
        self.accounts[who].discard(name)
        self.send(who, ("remove_account", name, pause))

    @rule(who=st.sampled_from(ACTORS))
    def add_connection(self, who):
        name = self.new_name(who, "c")
        self.connections[who].add(name)
        self.send(who, ("add_connection", name))

    @precondition(lambda self: any(self.connections.values()))
    @rule(data=st.data())
    def delete_connection(self, data):
        who = data.draw(st.sampled_from([a for a in ACTORS if self.connections[a]]))
        name = data.draw(st.sampled_from(sorted(self.connections[who])))
        self.connections[who].discard(name)
        self.send(who, ("delete_connection", name))

    @rule(who=st.sampled_from(ACTORS))
    def fork(self, who):
        name = self.new_name(who, "f")
        self.send(who, ("fork", [("increment",), ("login", name, "pw-" + name, 0),
                                 ("add_account", name, "sk-" + name, False), ("add_connection", name)]))

    def teardown(self):
        try:
            if self.actors:
                done = [o for actor in self.actors for thread in actor.finish() for o in thread]
                check(self.home, done)
                TALLY.update(examples=1, processes=len(self.actors), threads=len(self.actors) * THREADS,
                             changes=len(done), forks=sum(o["change"][0] == "fork" for o in done),
                             refused=sum((o["error"] or "").startswith("refused") for o in done),
                             timed_out=sum(o["error"] == "timed out" for o in done))
        finally:
            for actor in self.actors:
                actor.kill()
            shutil.rmtree(self.home, ignore_errors=True)


def check(home, done):
    """What the file holds, and what threads saw, against what the changes reported."""
    failures = [o for o in done if o["error"] and not o["error"].startswith("refused") and o["error"] != "timed out"]
    assert failures == [], failures[0]["error"]
    made = [o for o in done if not o["error"]]
    maybe = [o for o in done if o["error"] == "timed out"]
    increments = [o for o in made if o["change"][0] == "increment"]
    increments_maybe = sum(o["change"][0] == "increment" for o in maybe)
    uncertain = {o["change"][1] for o in maybe if len(o["change"]) > 1}  # names of changes that timed out
    lists = {"logins": ("login", "logout"), "accounts": ("add_account", "remove_account"),
             "connections": ("add_connection", "delete_connection")}
    changes = {kind: ({o["change"][1]: o for o in made if o["change"][0] == add},
                      {o["change"][1]: o for o in made if o["change"][0] == remove})
               for kind, (add, remove) in lists.items()}
    lost = Counter()

    # what threads saw after each change: every login, account and connection
    # whose change had ended, and no change had begun to remove, was there,
    # and none that had been removed; the counter counted every increment that
    # had ended and none that had not begun
    for seen in (o["seen"] for o in done if "seen" in o):
        start, end, held = seen["start"], seen["end"], seen["held"]
        for kind, (added, removed) in changes.items():
            for name, o in added.items():
                gone = removed.get(name)
                if name in uncertain:
                    continue
                if o["end"] < start and (gone is None or gone["start"] > end) and name not in held[kind]:
                    lost[kind + " seen"] += 1
                if gone is not None and gone["end"] < start and name in held[kind]:
                    lost[kind + " seen"] += 1
        if not (sum(o["end"] < start for o in increments) <= held["counter"]
                <= sum(o["start"] < end for o in increments) + increments_maybe):
            lost["increments seen"] += 1

    old_home = os.environ["HOME"]
    os.environ["HOME"] = home
    try:
        from tarvenacore.basesettings import CoreConf, _reveal_secret
        store = CoreConf()
        text = open(store.get_config_file_path(), encoding="utf-8").read()
        # the file in the end: what was added and not removed, each with its secret
        held = {"logins": {r.username: r.password_in_plain_text for r in store.get_k8s_config_list()},
                "accounts": {a["profile"]: _reveal_secret(a["secret_key"], "secret_key", "an account")
                             for a in store.cloud_config_list},
                "connections": {r.key: None for r in store.linkstore_confs.linkstore_conf_list}}
        for kind, (added, removed) in changes.items():
            lost[kind] = len(((set(added) - set(removed)) ^ set(held[kind])) - uncertain)
        assert all(pw == "pw-" + n for n, pw in held["logins"].items())
        assert all(sk == "sk-" + n for n, sk in held["accounts"].items())
        assert not any(secret in text for n in held["logins"] for secret in ("pw-" + n, "sk-" + n))
        counter = store.cloud__latest_node_number
        lost["increments"] = int(not len(increments) <= counter <= len(increments) + increments_maybe)

        # one-value settings: the value of a change that no other change followed
        for register, reader in READERS.items():
            writes = [o for o in made if register in o["writes"]]
            pending = [o["writes"][register] for o in maybe if register in o["writes"]]
            if not writes and not pending:
                continue
            last = [o["writes"][register] for o in writes if not any(other["start"] > o["end"] for other in writes)]
            value = getattr(store, reader)
            if register == "default_account":
                value = value and value["profile"]
            if value not in last + pending:
                lost["settings"] += 1
    finally:
        os.environ["HOME"] = old_home
    assert +lost == Counter(), dict(lost)
    TALLY.update(lost=sum(lost.values()))


def test_concurrent_changes_match_a_serial_model(actors_context, capsys):
    SettingsModel.context = actors_context
    TALLY.clear()
    run_state_machine_as_test(SettingsModel, settings=settings(max_examples=4, stateful_step_count=30, deadline=None,
                                                               database=None))
    with capsys.disabled():
        print(f"\nsettings model: {dict(TALLY)}")
