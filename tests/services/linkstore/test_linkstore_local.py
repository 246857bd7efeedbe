"""Data connections saved in the core settings: the store and the provider of
AWS and local-container regions."""
import base64
import os
import re
import threading

import pytest

from linkstore_helpers import make_node
from processrace import run_together
from tarvenacore.basesettings import CoreConf
from tarvenacore.api_base import PostgresqlConnConf, S3ConnConf
from tarvenacore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations
from tarvenacore.linkstore import (DefinedConnectionLocalReaderWriter, DefinedConnectionType,
                                   LocalSavedDefinedConnectionProvider)
from tarvenacore.skyatlas import AWSRegion, LocalContainerRegion, NodeState
from threadrun import held_elsewhere
from coredef_values import set_constant

UUID4 = re.compile(r"^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$")
IRELAND = AWSRegion("eu-west-1", "Ireland", "ie")
OHIO = AWSRegion("us-east-2", "Ohio", "oh")


@pytest.fixture
def local(core, nodes):
    return LocalSavedDefinedConnectionProvider(LocalContainerRegion())


@pytest.fixture
def aws(core, nodes):
    return LocalSavedDefinedConnectionProvider(IRELAND)


def stored(core):
    return [(r.uuid, r.key, r.cloud, r.region_name) for r in core.linkstore_confs.linkstore_conf_list]


def file_text(core):
    return (core.config["connections"]["data"] if core.config.has_option("connections", "data") else None)


def test_empty_settings_list_nothing_and_the_first_create_adds_the_section(local, core):
    assert local.get_conn_list() == [] and file_text(core) == ""
    core.config.remove_section("connections")
    assert local.get_conn_list() == []
    uuid, res = local.create("pg", PostgresqlConnConf())
    assert res.success and UUID4.match(uuid)
    assert stored(core) == [(uuid, "pg", "local", "container")]
    [conn] = local.get_conn_list()
    assert (conn.uuid, conn.key, conn.can_write, conn.owner_email) == (uuid, "pg", True, "?@?.?")
    assert isinstance(conn.conn_conf, PostgresqlConnConf) and conn.region.cloud == "local"


@pytest.mark.parametrize("tree_path, key", [
    (None, "pg"), ("/sales/eu/", "sales/eu/pg"), ("sales", "sales/pg"), ("", "/pg"), ("///", "/pg"),
    ("a//b", "a//b/pg"),
])
def test_keys_from_tree_path_and_name(local, core, tree_path, key):
    local.create("pg", S3ConnConf(), tree_path=tree_path)
    assert [c.key for c in local.get_conn_list()] == [key]


def test_creates_in_call_order_and_regions_apart(local, aws, core):
    u1, _ = local.create("same", S3ConnConf(), can_write=False)
    u2, _ = local.create("same", S3ConnConf())
    u3, _ = aws.create("other", S3ConnConf())
    assert u1 != u2
    assert stored(core) == [(u1, "same", "local", "container"), (u2, "same", "local", "container"),
                            (u3, "other", "AWS", "eu-west-1")]
    assert [(c.uuid, c.can_write) for c in local.get_conn_list()] == [(u1, False), (u2, True)]
    assert [c.uuid for c in aws.get_conn_list()] == [u3]
    assert LocalSavedDefinedConnectionProvider(OHIO).get_conn_list() == []


def test_update_keeps_the_place_and_moves_the_region(local, aws, core):
    ids = [local.create(n, S3ConnConf())[0] for n in ("a", "b", "c")]
    res = aws.update(ids[1], "b2", PostgresqlConnConf(), tree_path="x", can_write=False)
    assert res.success
    assert stored(core) == [(ids[0], "a", "local", "container"), (ids[1], "x/b2", "AWS", "eu-west-1"),
                            (ids[2], "c", "local", "container")]
    [moved] = aws.get_conn_list()
    assert isinstance(moved.conn_conf, PostgresqlConnConf) and moved.can_write is False


def test_update_of_an_unknown_uuid_is_an_error_and_writes_nothing(local, core, monkeypatch):
    local.create("a", S3ConnConf())
    before = file_text(core)
    saves = []
    monkeypatch.setattr(core, "_save", lambda: saves.append(1))
    res = local.update("nope", "a", S3ConnConf())
    assert res.error and res.msg == "Connection with uuid: nope not found" and res.details is None
    assert saves == [] and file_text(core) == before


def test_delete_removes_the_first_match_of_any_region(local, aws, core):
    ids = [local.create(n, S3ConnConf())[0] for n in ("a", "b", "c")]
    assert aws.delete_conn(ids[1]).success
    assert [s[0] for s in stored(core)] == [ids[0], ids[2]]
    assert local.delete_conn("missing").success
    assert [s[0] for s in stored(core)] == [ids[0], ids[2]]


def test_duplicate_uuids_change_only_the_first(local, core):
    record = DefinedConnectionConfiguration(uuid="dup", conn_conf={"conn_type": "S3"}, key="k", cloud="local",
                                            region_name="container")
    core.linkstore_confs = DefinedConnectionConfigurations(linkstore_conf_list=[record, record])
    assert local.update("dup", "new", S3ConnConf()).success
    assert [s[1] for s in stored(core)] == ["new", "k"]
    assert local.delete_conn("dup").success
    assert [s[1] for s in stored(core)] == ["k"]


def test_listing_nodes_then_saved_connections(local, core, nodes):
    region = local.region
    nodes.nodes = [make_node(region, "w1"), make_node(region, "gone", state=NodeState.TERMINATED),
                   make_node(region, "w2", ready=False)]
    (u1, r1), (u2, r2) = local.create("a", S3ConnConf()), local.create("b", S3ConnConf())
    assert r1.success and r2.success, r1.msgs
    assert [c.uuid for c in local.get_conn_list()] == ["node-w1", "node-w2", u1, u2]
    assert [c.uuid for c in local.get_conn_list(DefinedConnectionType.WN_FILE)] == ["node-w1", "node-w2"]
    assert [c.uuid for c in local.get_conn_list(linkstore_type=DefinedConnectionType.DATA_CONNECTION)] == [u1, u2]
    asked = nodes.asked
    for kind in (DefinedConnectionType.MODEL, DefinedConnectionType.WORKFLOW, 2):
        assert local.get_conn_list(kind) == []
    assert nodes.asked == asked
    conn, res = local.get_conn("node-w2")
    assert res.success and conn.is_worker_node
    conn, res = local.get_conn(u2)
    assert res.success and conn.key == "b"
    conn, res = local.get_conn("zzz")
    assert conn is None and res.error and res.msg == "Connection with uuid: zzz not found"


def test_store_refuses_none_with_a_warning(core, nodes, core_log):
    store = DefinedConnectionLocalReaderWriter()
    store.add_connection(None)
    assert store.update_connection(None) is False
    assert [m for lvl, m, _ in core_log.entries if lvl == "WARNING"] == \
        ["Can not add None connection!", "Can not update None connection!"]
    assert stored(core) == []
    with pytest.raises(TypeError, match="conn_uuid"):
        store.delete_connection(None)


def test_failures_of_changes_are_error_results_and_save_nothing(local, core):
    uuid, res = local.create("nothing", None)
    assert uuid is None and res.error
    assert res.msg.startswith("Couldn't write conn: nothing to conf file.\n\nAssertionError occurred: ")
    assert stored(core) == []
    local.create("a", S3ConnConf())
    before = file_text(core)
    uuid = stored(core)[0][0]
    res = local.update(uuid, "a", None)
    assert res.error and res.msg.startswith("Couldn't update conn: a \n\nAssertionError occurred: ")
    assert res.details.startswith("AssertionError occurred: ") and file_text(core) == before


def hostile(core, text):
    """The settings file holds `text` as the saved connections."""
    core.config.set("connections", "data", text)
    with open(core.get_config_file_path(), "w", encoding="utf-8") as f:
        core.config.write(f)


def good_text():
    record = DefinedConnectionConfiguration(uuid="ok", conn_conf={"conn_type": "S3"}, key="k", cloud="local",
                                            region_name="container")
    return DefinedConnectionConfigurations(linkstore_conf_list=[record]).to_base64_str()


@pytest.mark.parametrize("text", [good_text()[:-7], "!!not base64!!",
                                  base64.b64encode(b'{"version": 1, "linkstore_conf_list": [{"uuid": 5}]}').decode(),
                                  base64.b64encode(b'[1, 2]').decode()])
def test_unreadable_settings_raise_on_listing_and_are_never_overwritten(local, core, text):
    hostile(core, text)
    with pytest.raises(OSError, match="Could not read defined connections"):
        local.get_conn_list()
    uuid, res = local.create("a", S3ConnConf())
    assert uuid is None and res.error and "Could not read defined connections" in res.msg
    assert local.update("ok", "a", S3ConnConf()).error and local.delete_conn("ok").error
    assert file_text(core) == text


def test_records_that_cannot_be_rebuilt_are_skipped_with_a_warning(local, core, core_log):
    good = dict(conn_conf={"conn_type": "S3"}, cloud="local", region_name="container")
    records = [
        DefinedConnectionConfiguration(uuid="ok1", key="first", **good),
        DefinedConnectionConfiguration(uuid="bad-kind", key="k", conn_conf={"conn_type": "NO_SUCH_KIND"},
                                       cloud="local", region_name="container"),
        DefinedConnectionConfiguration(uuid="no-kind", key="k", conn_conf={"password": "hunter2-secret"},
                                       cloud="local", region_name="container"),
        DefinedConnectionConfiguration(uuid="not-a-conf", key="k", conn_conf=[1, 2], cloud="local",
                                       region_name="container"),
        DefinedConnectionConfiguration(uuid="ok2", key="second", **good),
    ]
    core.linkstore_confs = DefinedConnectionConfigurations(linkstore_conf_list=records)
    assert [c.uuid for c in local.get_conn_list()] == ["ok1", "ok2"]
    warnings = [m for lvl, m, _ in core_log.entries if lvl == "WARNING"]
    assert [w.split(" ")[3] for w in warnings] == ["bad-kind", "no-kind", "not-a-conf"]
    assert all(w.startswith("Skipped saved connection ") for w in warnings)
    assert "hunter2" not in core_log.text
    # a change keeps the unreadable records as they were stored
    assert local.delete_conn("ok1").success
    assert [s[0] for s in stored(core)] == ["bad-kind", "no-kind", "not-a-conf", "ok2"]
    assert core.linkstore_confs.linkstore_conf_list[1].conn_conf == {"password": "hunter2-secret"}


def test_a_record_of_a_region_that_is_gone_is_skipped(core, nodes, core_log):
    gone = DefinedConnectionConfiguration(uuid="g", key="k", conn_conf={"conn_type": "S3"}, cloud="AWS",
                                          region_name="mars-north-1")
    core.linkstore_confs = DefinedConnectionConfigurations(linkstore_conf_list=[gone])
    provider = LocalSavedDefinedConnectionProvider(AWSRegion("mars-north-1", "Mars", "ma"))
    assert provider.get_conn_list() == []
    assert len([1 for lvl, _, _ in core_log.entries if lvl == "WARNING"]) == 1


def test_concurrent_changes_lose_nothing(core, nodes):
    providers = [LocalSavedDefinedConnectionProvider(LocalContainerRegion()) for _ in range(6)]
    seed = [providers[0].create(f"seed{i}", S3ConnConf())[0] for i in range(6)]
    created, errors = [], []
    start = threading.Barrier(len(providers))

    def work(i, provider):
        start.wait()
        for j in range(8):
            uuid, res = provider.create(f"t{i}-{j}", S3ConnConf())
            (created.append(uuid) if res.success else errors.append(res.msgs))
        res = provider.update(seed[i], f"seed{i}-renamed", S3ConnConf())
        (None if res.success else errors.append(res.msgs))
        if i % 2:
            res = provider.delete_conn(seed[i])
            (None if res.success else errors.append(res.msgs))

    threads = [threading.Thread(target=work, args=(i, p)) for i, p in enumerate(providers)]
    for t in threads:
        t.start()
    for t in threads:
        t.join(60)
    assert errors == []
    keys = {s[0]: s[1] for s in stored(core)}
    assert set(created) <= set(keys) and len(created) == 48
    assert {keys[seed[i]] for i in range(0, 6, 2)} == {"seed0-renamed", "seed2-renamed", "seed4-renamed"}
    assert not any(seed[i] in keys for i in range(1, 6, 2))
    assert len(keys) == 48 + 3


SAVING_PROCESS = """
from tarvenacore.api_base import S3ConnConf
from tarvenacore.linkstore import LocalSavedDefinedConnectionProvider
from tarvenacore.skyatlas import LocalContainerRegion
provider = LocalSavedDefinedConnectionProvider(LocalContainerRegion())
wait_for_go()
failed = [res.msg for res in (provider.create(f"{tag}-{i}", S3ConnConf())[1] for i in range(count)) if not res.success]
print(failed, flush=True)
"""


def test_two_processes_saving_at_once_lose_nothing(core, nodes, tmp_path):
    kept_before = LocalSavedDefinedConnectionProvider(LocalContainerRegion())
    first, _ = kept_before.create("before", S3ConnConf())
    outcomes = run_together(SAVING_PROCESS, ["a", "b"], 30, tmp_path / "go")
    assert [out.strip() for out, _ in outcomes] == ["[]", "[]"], [err for _, err in outcomes]
    keys = sorted(r.key for r in CoreConf().linkstore_confs.linkstore_conf_list)  # the file as it is now
    assert keys == sorted(["before"] + [f"{tag}-{i}" for tag in "ab" for i in range(30)])
    # this process's own copy takes them in with its next change, and keeps its own
    kept_before.create("after", S3ConnConf())
    assert len(stored(core)) == 62 and stored(core)[0][0] == first


def test_a_held_change_lock_times_out_into_an_error_result(local, core, monkeypatch):
    set_constant(monkeypatch, "LOCK_DEFAULT_TIMEOUT_SEC", 0.2)
    lock = DefinedConnectionLocalReaderWriter._change_lock
    assert lock.acquire(timeout=1)
    try:
        uuid, res = local.create("a", S3ConnConf())
    finally:
        lock.release()
    assert uuid is None and "TimeoutError occurred" in res.msg
    assert stored(core) == []


def test_a_child_forked_while_another_thread_changes_gets_its_own_change_lock(local, core, monkeypatch):
    """A thread holds the change lock when the process forks: the child's first
    change goes through (the thread, and its release, are not in the child)."""
    set_constant(monkeypatch, "LOCK_DEFAULT_TIMEOUT_SEC", 0.5)
    with held_elsewhere(DefinedConnectionLocalReaderWriter._change_lock):
        pid = os.fork()
        if pid == 0:
            code = 1
            try:
                code = 0 if local.create("child", S3ConnConf())[1].success else 2
            finally:
                os._exit(code)
    _, status = os.waitpid(pid, 0)
    assert os.waitstatus_to_exitcode(status) == 0
    assert [s[1] for s in stored(CoreConf())] == ["child"]
