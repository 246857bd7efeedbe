"""A model of the settings store, checked against what processes changing one
settings file at once leave in it.

Hypothesis's stateful testing draws every public change the store offers (the
setters, with texts holding "%" and other characters the file treats
specially and a protected password among them; the node counter; logins and
logouts as the region API makes them; cloud accounts added, added as the
default, removed; saved connections created and deleted; a fork whose child
makes changes of its own) and the ways callers keep and save lists (a list
saved twice, edited in place between; reversed in place and saved twice; saved from another thread, an asyncio
task or a second store; saved after many other reads; rebuilt from copies as
the whole list wanted; a copy.copy of a list saved with one more account, then
the list less one; accounts that share a profile, a user name or a region with
others; an add retried after a time-out; saves that fail, the write lock held
elsewhere or the disk full, while other processes go on, or on one thread
while the process's other threads save), keys of every shape set through
`config` and values set through it after a copy of it was changed, and
sends each to one thread of one of several processes, which run them all at
once. A serial model then says what the file must hold: nothing lost, nothing
resurrected, nothing stored twice.

- Lists: each record's state (there or not) is that of the changes of it that
  ended last (an add, a removal, a whole list that held it or not); changes
  that overlapped each other may end either way. Every process and thread adds
  and removes its own logins, accounts and connections; a whole list rebuilt
  from copies concerns everyone's, and so does a comprehension that filtered
  every account out (a new list: it replaces them all; the default place then
  names whatever stands there later). An account added, edited through two
  stores and removed by a comprehension is there until its removal and gone
  after it. The counter is exact: every increment counts once.
- A one-value setting holds the value of a change that no other change
  followed (one started after it ended, on the machine's monotonic clock): the
  last writer wins, and only a change that overlapped another one may win over it.
- What each thread sees in the file after each of its changes agrees with the
  changes that had ended, and those that had begun, by then.
- Accounts are named by their account id; those sharing a profile, a user
  name or a region with others are each their own record.
- A key set through `config` holds the value of the change no other followed,
  as a setter's does; a key of a shape the file cannot read back is refused;
  nothing changed in a copy of `config` is ever written.
- A change whose save timed out or failed (a full disk) was not reported
  saved: it stays pending and may reach the file later, or never; the model
  allows either. A saved connection reported as not made never appears. A
  default place set while saves fail names its account when a later save
  writes it, whatever others changed in the list meanwhile.
  A whole list rebuilt from copies that stays pending is written later as the
  list it read: an edit saved after that read may be undone by it, and only
  by it; it replaces the list, so the default place then names whatever
  account stands there (the account made the default since may be gone).
"""
from __future__ import annotations

import math
import multiprocessing
import os
import shutil
import tempfile
from collections import Counter, defaultdict

import pytest
from hypothesis import settings, strategies as st
from hypothesis.stateful import RuleBasedStateMachine, initialize, precondition, rule, run_state_machine_as_test

import settings_actors
from settingsrace import list_change_pending_at_next_save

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
# what accounts share with others (their identities stay their own)
SHARED = st.fixed_dictionaries({}, optional={"profile": st.sampled_from(["default", "shared"]),
                                             "user_name": st.sampled_from(["admin", "ops"]),
                                             "cloud_region": st.sampled_from(["us-east-1", "eu-west-1"])})
# option names of every shape, set through config: refused, or saved so that they read back
OPTION_NAME = st.one_of(st.text("aZ9_.-\u00e9", min_size=1, max_size=6),
                        st.text("aZ9_ .#;=:[]\n\r\t%\u00e9", min_size=1, max_size=6))
PLAIN_VALUE = st.text("abc9", min_size=1, max_size=5)
# [network] keys set through config (and through a copy of it, which writes nothing)
CONFIG_KEYS = {"proxy_host": "proxy_host", "proxy_port": "proxy_port", "aws_custom_vpc": "aws_custom_vpc"}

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

    @rule(who=st.sampled_from(ACTORS), shared=SHARED)
    def add_shared_account(self, who, shared):
        name = self.new_name(who, "a")
        self.accounts[who].add(name)
        self.send(who, ("add_account", name, "sk-" + name, False, shared))

    @precondition(lambda self: any(self.accounts.values()))
    @rule(data=st.data(), pause=PAUSE)
    def copy_copy(self, data, pause):
        who = data.draw(st.sampled_from([a for a in ACTORS if self.accounts[a]]))
        removed = data.draw(st.sampled_from(sorted(self.accounts[who])))
        added = self.new_name(who, "a")
        self.accounts[who].discard(removed)
        self.accounts[who].add(added)
        self.send(who, ("copy_copy", added, removed, pause))

    @rule(who=st.sampled_from(ACTORS), key=OPTION_NAME, value=PLAIN_VALUE)
    def config_key(self, who, key, value):
        self.send(who, ("config_key", key, value))

    @rule(who=st.sampled_from(ACTORS), key=st.sampled_from(sorted(CONFIG_KEYS)), value=PLAIN_VALUE)
    def config_copy(self, who, key, value):
        self.send(who, ("config_copy", "network", key, CONFIG_KEYS[key], value))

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

    @rule(who=st.sampled_from(ACTORS), pause=PAUSE)
    def reorder_accounts(self, who, pause):
        self.send(who, ("reorder_accounts", pause))

    @rule(who=st.sampled_from(ACTORS), pause=PAUSE)
    def account_saved_twice(self, who, pause):
        name = self.new_name(who, "a")
        self.accounts[who].add(name)
        self.send(who, ("account_twice", name, pause))

    @rule(who=st.sampled_from(ACTORS), how=st.sampled_from(["thread", "task", "store"]), pause=PAUSE)
    def account_saved_elsewhere(self, who, how, pause):
        name = self.new_name(who, "a")
        self.accounts[who].add(name)
        self.send(who, ("account_elsewhere", name, how, pause))

    @precondition(lambda self: any(self.accounts.values()))
    @rule(data=st.data(), reads=st.integers(1, 12), pause=PAUSE)
    def remove_account_after_reads(self, data, reads, pause):
        who = data.draw(st.sampled_from([a for a in ACTORS if self.accounts[a]]))
        name = data.draw(st.sampled_from(sorted(self.accounts[who])))
        self.accounts[who].discard(name)
        self.send(who, ("remove_after_reads", name, pause, reads))

    @precondition(lambda self: any(self.accounts.values()) or any(self.logins.values()))
    @rule(data=st.data())
    def rebuilt_from_copies(self, data):
        kinds = [k for k, held in (("accounts", self.accounts), ("logins", self.logins)) if any(held.values())]
        which = data.draw(st.sampled_from(kinds))
        held = self.accounts if which == "accounts" else self.logins
        who = data.draw(st.sampled_from([a for a in ACTORS if held[a]]))
        name = data.draw(st.sampled_from(sorted(held[who])))
        held[who].discard(name)
        self.send(who, ("copies", which, name))

    @rule(who=st.sampled_from(ACTORS), pause=PAUSE)
    def edited_through_two_stores_then_removed(self, who, pause):
        self.send(who, ("edit_two_stores", self.new_name(who, "a"), pause))

    @rule(who=st.sampled_from(ACTORS))
    def failed_edit_through_a_second_store(self, who):
        name = self.new_name(who, "a")
        self.accounts[who].add(name)
        self.send(who, ("failed_edit_elsewhere", name))

    @rule(who=st.sampled_from(ACTORS))
    def default_place_set_while_saves_fail(self, who):
        # an account added, its place made the default while the process's saves fail; a later
        # save writes it, as the place of that account in the file as it stands then (never removed)
        self.send(who, ("default_failed", self.new_name(who, "a")))

    @rule(who=st.sampled_from(ACTORS))
    def add_retried_after_a_time_out(self, who):
        name = self.new_name(who, "a")
        self.accounts[who].add(name)
        self.send(who, ("add_retry", name))

    @rule(who=st.sampled_from(ACTORS), how=st.sampled_from(["lock", "disk", "thread"]), data=st.data())
    def failed_save(self, who, how, data):
        inner = data.draw(st.sampled_from(["account", "connection", "set"]))
        if inner == "account":
            name = self.new_name(who, "a")
            change = ("add_account", name, "sk-" + name, False)
        elif inner == "connection":
            name = self.new_name(who, "c")
            change = ("add_connection", name)
        else:
            prop = data.draw(st.sampled_from(sorted(SETTERS)))
            register, values = SETTERS[prop]
            change = ("set", prop, register, data.draw(values))
        self.send(who, ("failed_save", how, change))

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
                             tasks=2 * sum(o["change"][:3:2] == ["account_elsewhere", "task"] for o in done),
                             failed_saves=sum(o["change"][0] == "failed_save" for o in done),
                             failed_on_one_thread=sum(o["change"][:2] == ["failed_save", "thread"] for o in done),
                             shared_accounts=sum(o["change"][0] == "add_account" and len(o["change"]) > 4
                                                 for o in done),
                             copy_copies=sum(o["change"][0] == "copy_copy" for o in done),
                             config_keys=sum(o["change"][0] == "config_key" for o in done),
                             config_keys_refused=sum(o["change"][0] == "config_key" and bool(o["error"])
                                                     for o in done),
                             config_copies=sum(o["change"][0] == "config_copy" for o in done),
                             retries=sum(o["change"][0] == "add_retry" for o in done),
                             defaults_pending=sum(o["change"][0] == "default_failed" for o in done),
                             saved_twice=sum(o["change"][0] == "account_twice" for o in done),
                             edited_in_two_stores=sum(o["change"][0] == "edit_two_stores" for o in done),
                             failed_edits_elsewhere=sum(o["change"][0] == "failed_edit_elsewhere" for o in done),
                             elsewhere=sum(o["change"][0] == "account_elsewhere" for o in done),
                             copies=sum(o["change"][0] == "copies" for o in done),
                             refused=sum((o["error"] or "").startswith("refused") for o in done),
                             timed_out=sum(o["error"] == "timed out" for o in done))
        finally:
            for actor in self.actors:
                actor.kill()
            shutil.rmtree(self.home, ignore_errors=True)


# change kind: (list, whether the record is there after it)
LIST_CHANGES = {"login": ("logins", True), "logout": ("logins", False), "add_account": ("accounts", True),
                "account_twice": ("accounts", True), "account_elsewhere": ("accounts", True),
                "add_retry": ("accounts", True), "remove_account": ("accounts", False),
                "failed_edit_elsewhere": ("accounts", True), "default_failed": ("accounts", True),
                "remove_after_reads": ("accounts", False), "add_connection": ("connections", True),
                "delete_connection": ("connections", False)}
MAYBE = (None,)  # a change that may happen later, or never


def list_events(done):
    """{list: {name: [(start, end, there)]}}: every change of each record, a
    whole list rebuilt from copies being a change of every record of its list
    (there when it held it). A change that timed out or failed ends never and
    may or may not happen; one reported as not made, or refused, is none."""
    events = {kind: defaultdict(list) for kind in ("logins", "accounts", "connections")}
    copies = []
    for o in done:
        change, error = o["change"], o["error"]
        if error == "not made" or (error or "").startswith("refused"):
            continue
        maybe = error == "timed out"
        end = math.inf if maybe else o["end"]
        if change[0] == "failed_save":
            change = change[2]
        if change[0] == "copies":
            copies.append((o["start"], end, change[1], None if maybe else set(o["writes"]["wrote"])))
        elif change[0] == "copy_copy":
            events["accounts"][change[1]].append((o["start"], end, None if maybe else True))
            events["accounts"][change[2]].append((o["start"], end, None if maybe else False))
        elif change[0] == "edit_two_stores":  # there from its start to its removal, gone after it
            removal = o["writes"].get("removal_start")
            if maybe or removal is None:
                events["accounts"][change[1]].append((o["start"], end, None))
            else:
                events["accounts"][change[1]].append((o["start"], removal, True))
                events["accounts"][change[1]].append((removal + 1e-9, end, False))
            if "wrote" in o["writes"]:  # the comprehension filtered every account out: the whole list wanted
                copies.append((removal, end, "accounts", None if maybe else set()))
        elif change[0] in LIST_CHANGES:
            kind, there = LIST_CHANGES[change[0]]
            events[kind][change[1]].append((o["start"], end, None if maybe else there))
    for start, end, kind, wrote in copies:
        for name, changes in events[kind].items():
            changes.append((start, end, None if wrote is None else name in wrote))
    return events


def possible(changes, first, last):
    """Whether a record may be there, and may be missing, when looked at some
    time between `first` and `last`: as the changes that ended before left
    it (those no other ended change followed), or as any change in progress
    then (begun, not ended) would leave it."""
    def outcomes(change):
        return {True, False} if change[2] is None else {change[2]}

    ended = [c for c in changes if c[1] < first]
    states = set()
    for c in ended:
        if not any(other[0] > c[1] for other in ended):
            states |= outcomes(c)
    if not ended:
        states.add(False)
    for c in changes:
        if c[0] <= last and c[1] >= first:
            states |= outcomes(c)
    return states


def judge(events, kind, held, first, last, counts, label):
    """Counts each record of `kind` held when it may not be (resurrected) and
    missing when it must be there (lost)."""
    for name, changes in events[kind].items():
        states = possible(changes, first, last)
        if states == {True} and name not in held:
            counts["lost " + label] += 1
        if states == {False} and name in held:
            counts["resurrected " + label] += 1


def may_undo_edit(done, twice):
    """Whether the edit an account saved twice made in its second save may
    have been undone by a whole account list rebuilt from copies whose save
    timed out: pending, it is written later as the list it read, and it may
    have read the account between the two saves (its read and the account's
    saves overlapping), unedited. Only such a list, and one that kept that
    account, may undo the edit."""
    return any(o["error"] == "timed out" and o["change"][:2] == ["copies", "accounts"]
               and o["change"][2] != twice["change"][1] and o["start"] < twice["end"] and o["end"] > twice["start"]
               for o in done)


def doubled(names, retried):
    """How many records of `names` are more than each may hold."""
    return sum(max(0, n - (2 if name in retried else 1)) for name, n in Counter(names).items())


def check(home, done):
    """What the file holds, and what threads saw, against what the changes reported."""
    failures = [o for o in done if o["error"] and not o["error"].startswith("refused")
                and o["error"] not in ("timed out", "not made")]
    assert failures == [], failures[0]["error"]
    made = [o for o in done if not o["error"]]
    maybe = [o for o in done if o["error"] == "timed out"]
    increments = [o for o in made if o["change"][0] == "increment"]
    increments_maybe = sum(o["change"][0] == "increment" for o in maybe)
    events = list_events(done)
    counts = Counter()
    # An add that timed out stays pending and is written by the next save that
    # succeeds; a retry made after another thread's save wrote it is a second
    # add, and an add appends: two records of that account, never more.
    retried = {o["change"][1] for o in done if o["change"][0] == "add_retry"}

    # what threads saw after each change: each login, account and connection
    # as the changes ended by then leave it (or as one in progress may), the
    # counter counting every increment that had ended and none not begun
    for seen in (o["seen"] for o in done if "seen" in o):
        start, end, held = seen["start"], seen["end"], seen["held"]
        for kind in events:
            judge(events, kind, set(held[kind]), start, end, counts, kind + " seen")
            counts["duplicated " + kind + " seen"] += doubled(held[kind], retried)
        if not (sum(o["end"] < start for o in increments) <= held["counter"]
                <= sum(o["start"] < end for o in increments) + increments_maybe):
            counts["lost increments seen"] += 1

    old_home = os.environ["HOME"]
    os.environ["HOME"] = home
    try:
        from tarvenacore.basesettings import CoreConf, _reveal_secret
        store = CoreConf()
        text = open(store.get_config_file_path(), encoding="utf-8").read()
        # the file in the end: each record as the changes that ended last leave it, with its secret
        logins = [(r.username, r.password_in_plain_text, r.key) for r in store.get_k8s_config_list()]
        accounts = store.cloud_config_list
        connections = [(r.key, r.uuid) for r in store.linkstore_confs.linkstore_conf_list]
        held = {"logins": [n for n, _, _ in logins], "accounts": [a["account_id"] for a in accounts],
                "connections": [k for k, _ in connections]}
        for kind in events:
            judge(events, kind, set(held[kind]), math.inf, math.inf, counts, kind)
        counts["duplicated logins"] = len(logins) - len({key for _, _, key in logins})
        counts["duplicated accounts"] = doubled([a["account_id"] for a in accounts], retried)
        counts["duplicated connections"] = len(connections) - len({u for _, u in connections})
        assert all(pw == "pw-" + n for n, pw, _ in logins)
        assert all(_reveal_secret(a["secret_key"], "secret_key", "an account") == "sk-" + a["account_id"]
                   for a in accounts)
        assert not any(secret in text for n in held["logins"] + held["accounts"] for secret in ("pw-" + n, "sk-" + n))
        twice = {o["change"][1]: o for o in made if o["change"][0] == "account_twice"}  # both saves reported
        # an edit through the first store after a failed one through the second: the later edit holds
        later = {o["change"][1]: o for o in made if o["change"][0] == "failed_edit_elsewhere"}
        counts["lost edits over a failed one"] = sum(
            a["account_id"] in later and a.get("region") != "edited"
            and not may_undo_edit(done, later[a["account_id"]]) for a in accounts)
        counts["lost edits"] = sum(a["account_id"] in twice and a.get("region") != "edited"
                                   and not may_undo_edit(done, twice[a["account_id"]]) for a in accounts)
        counts["written from a copy of config"] = text.count("scratch")
        counter = store.cloud__latest_node_number
        counts["lost increments"] = int(not len(increments) <= counter <= len(increments) + increments_maybe)

        # one-value settings: the value of a change that no other change followed
        options = {r for o in done for r in o["writes"] if r.startswith("option:")}
        # a comprehension that filtered every account out replaced the list, and so does a list rebuilt
        # from copies whose save timed out (written later as the list it read, over what others saved
        # since, the default's account among them): the default place then names whatever account
        # stands there later
        wipes = [o for o in done if (o["change"][0] == "edit_two_stores" and "wrote" in o["writes"])
                 or (o["change"][:2] == ["copies", "accounts"] and o["error"] == "timed out")]
        for register in sorted(READERS) + sorted(options):
            writes = [o for o in made if register in o["writes"]]
            pending = [o["writes"][register] for o in maybe if register in o["writes"]]
            if not writes:  # none reported saved: none can be lost
                continue
            if register == "default_account" and any(
                    (math.inf if w["error"] else w["end"]) > min(o["start"] for o in writes) for w in wipes):
                continue
            last = [o["writes"][register] for o in writes if not any(other["start"] > o["end"] for other in writes)]
            if register.startswith("option:"):
                value = store.config.get(settings_actors.MODEL_KEYS, register[len("option:"):], fallback=None)
            else:
                value = getattr(store, READERS[register])
            if register == "default_account":
                value = value and value["account_id"]
            if value not in last + pending:
                counts["lost setting " + register] += 1
    finally:
        os.environ["HOME"] = old_home
    if +counts and settings_actors.TRACE:
        print_timeline(done, +counts)
    assert +counts == Counter(), dict(+counts)
    TALLY.update(lost=sum(v for k, v in counts.items() if k.startswith("lost")),
                 resurrected=sum(v for k, v in counts.items() if k.startswith("resurrected")),
                 duplicated=sum(v for k, v in counts.items() if k.startswith("duplicated")))


def print_timeline(done, counts):
    """Every change in the order it started, with what its thread then saw of
    the accounts (in the file, and in memory in its two stores), into a file
    of its own under the temporary folder."""
    path = os.path.join(tempfile.gettempdir(), f"settings-timeline-{os.getpid()}-{len(done)}.txt")
    with open(path, "w", encoding="utf-8") as out:
        print(dict(counts), file=out)
        for o in sorted(done, key=lambda o: o["start"]):
            t = o.get("trace") or {}
            print(f"{o['start']:.5f}-{o['end']:.5f} p{t.get('pid')}/{t.get('thread')} {o['change']} "
                  f"error={(o['error'] or '')[:60]!r} writes={o['writes']}", file=out)
            if t:
                print(f"    at {t['at']:.5f} file {t['file']}\n    view {t['view']}\n    second {t['second']}",
                      file=out)
    print(f"\nsettings model timeline: {path}")


def test_concurrent_changes_match_a_serial_model(actors_context, capsys):
    SettingsModel.context = actors_context
    TALLY.clear()
    examples = int(os.environ.get("SETTINGS_MODEL_EXAMPLES", "5"))  # a bigger run: more examples and steps
    steps = int(os.environ.get("SETTINGS_MODEL_STEPS", "40"))
    run_state_machine_as_test(SettingsModel, settings=settings(max_examples=examples, stateful_step_count=steps,
                                                               deadline=None, database=None))
    with capsys.disabled():
        print(f"\nsettings model: {dict(TALLY)}")


# a whole account list rebuilt from copies (its start, end and outcome, and the
# account it left out) against an account saved twice between 10 and 20
@pytest.mark.parametrize("start, end, error, left_out, allowed", [
    (12, 15, "timed out", "gone", True),  # pending, it read the account between the saves: written later
    (1, 5, "timed out", "gone", False),  # it read before the account was saved
    (25, 30, "timed out", "gone", False),  # it read the account edited
    (12, 15, None, "gone", False),  # saved at once (under the file's lock), before the edit
    (12, 15, "timed out", "B", False),  # it left the account out
])
def test_an_edit_is_undone_only_by_a_pending_list_of_copies_read_before_it(start, end, error, left_out, allowed):
    from tarvenacore.basesettings import CoreConf

    def account(name):
        return {"cloud": "AWS", "profile": name, "account_id": name, "access_key": "AK-" + name,
                "secret_key": "sk-" + name}

    mine, theirs = CoreConf(), CoreConf()
    mine.add_cloud_config(account("A"))
    saved_twice = theirs.cloud_config_list
    saved_twice.append(account("B"))
    theirs.cloud_config_list = saved_twice
    mine._locked_change(lambda: None)  # it reads the account as first saved
    kept, mine.write_lock = mine.write_lock, settings_actors.Refusing()
    with pytest.raises(TimeoutError):
        mine.cloud_config_list = [dict(a) for a in mine.cloud_config_list]
    mine.write_lock = kept
    saved_twice[-1]["region"] = "edited"
    theirs.cloud_config_list = saved_twice
    mine.cloud__google_maps_api_key = "x"  # the next save writes the pending list over the edit
    assert [(a["profile"], a.get("region")) for a in CoreConf().cloud_config_list] == [("A", None), ("B", None)]

    def change(change, s, e, err=None, writes=None):
        return {"change": change, "start": s, "end": e, "error": err, "writes": writes or {}}

    done = [change(["add_account", "A", "sk-A", False], 0, 1), change(["account_twice", "B", 0], 10, 20),
            change(["copies", "accounts", left_out], start, end, error, None if error else {"wrote": ["A", "B"]}),
            change(["set", "cloud__google_maps_api_key", "google_maps_api_key", "x"], 21, 22,
                   writes={"google_maps_api_key": "x"})]
    if allowed:
        check(os.environ["HOME"], done)
    else:
        with pytest.raises(AssertionError, match="lost edits"):
            check(os.environ["HOME"], done)


class KeySaveFails:
    """A store's _save that fails (timed out) once, at the `at`-th save from now."""

    def __init__(self, store, at):
        self.real, self.left = store._save, at

    def __call__(self):
        self.left -= 1
        if self.left == 0:
            raise TimeoutError()
        self.real()


# a change of the logins whose save (the list and its default region key, one change) times out: both stay
# pending, a later save writes them, and the model allows it (it knows the key the change would write)
@pytest.mark.parametrize("change", [("logout", "l0", 0), ("copies", "logins", "l0")])
def test_a_region_key_left_pending_by_a_login_list_change_is_allowed(change):
    from tarvenacore.basesettings import CoreConf

    core = CoreConf()
    done = [settings_actors.outcome(core, None, {}, ("login", n, "pw-" + n, 0)) for n in ("l1", "l0")]
    core._save = KeySaveFails(core, 1)  # the list and its region key (the last one kept, l1) time out
    done.append(settings_actors.outcome(core, None, {}, change))
    assert done[-1]["error"] == "timed out"
    core._save = core._save.real
    done.append(settings_actors.outcome(core, None, {}, ("set", "cloud__google_maps_api_key",
                                                         "google_maps_api_key", "x")))
    assert CoreConf().k8s__default_region_key == "l1@l1.example"  # the later save wrote the pending key
    check(os.environ["HOME"], done)


# a whole account list rebuilt from copies whose save times out, written by a later save of its store after
# another store made a new account the default: the list replaces the run (the default's account gone, the
# place left as it was), and the model allows it
def test_a_default_replaced_by_a_pending_list_of_copies_is_allowed():
    from tarvenacore.basesettings import CoreConf

    mine, theirs = CoreConf(), CoreConf()
    done = [settings_actors.outcome(mine, None, {}, ("add_account", n, "sk-" + n, False)) for n in ("A", "B")]
    kept, mine.write_lock = mine.write_lock, settings_actors.Refusing()
    done.append(settings_actors.outcome(mine, None, {}, ("copies", "accounts", "A")))
    mine.write_lock = kept
    assert done[-1]["error"] == "timed out"
    done.append(settings_actors.outcome(theirs, None, {}, ("add_account", "D", "sk-D", True)))
    assert CoreConf().cloud_default_config["account_id"] == "D"
    done.append(settings_actors.outcome(mine, None, {}, ("set", "cloud__google_maps_api_key",
                                                         "google_maps_api_key", "x")))
    assert [a["account_id"] for a in CoreConf().cloud_config_list] == ["B"]  # the pending list, written
    check(os.environ["HOME"], done)


# a whole account list rebuilt from copies names the default it read in its new place; another store makes a
# new account the default between that list's save and its default's: the rebuilt list's default may win
def test_the_default_a_list_of_copies_names_anew_is_a_write_of_the_default():
    from tarvenacore.basesettings import CoreConf

    mine, theirs = CoreConf(), CoreConf()
    done = [settings_actors.outcome(mine, None, {}, ("add_account", n, "sk-" + n, n == "B")) for n in ("A", "B")]
    real = mine._save

    def save():
        real()
        if mine._save is save:
            del mine._save  # once: between the list's save and its default's
            done.append(settings_actors.outcome(theirs, None, {}, ("add_account", "D", "sk-D", True)))

    mine._save = save
    done.append(settings_actors.outcome(mine, None, {}, ("copies", "accounts", "A")))
    assert done[-1]["writes"]["default_account"] == "B"
    assert CoreConf().cloud_default_config["account_id"] == "B"
    check(os.environ["HOME"], done)


# a change another thread has pending is written after a whole account list rebuilt from copies, in the same
# save (an account before the default removed): the default the rebuilt list names anew is its account's place
# in the file as it then stands
def test_a_list_of_copies_names_its_default_in_the_file_as_saved():
    from tarvenacore.basesettings import CoreConf

    core = CoreConf()
    done = [settings_actors.outcome(core, None, {}, ("add_account", n, "sk-" + n, n == "C")) for n in "ABC"]

    def remove_b(accounts):
        accounts[:] = [a for a in accounts if a["account_id"] != "B"]

    with list_change_pending_at_next_save(core, remove_b):
        done.append(settings_actors.outcome(core, None, {}, ("copies", "accounts", "A")))
    back = CoreConf()
    assert [a["account_id"] for a in back.cloud_config_list] == ["C"]
    assert (back.cloud_default_config or {}).get("account_id") == "C"
