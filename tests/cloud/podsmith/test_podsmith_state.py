"""Container state from the engine's listings, and the local node."""
import pytest

from peers.engine import StandInEngine
from tarvenacore.skyatlas import LocalCloudNode, NodeState

from pod_helpers import LISTING_HEADER as HEADER

ROW = "3f2a9c1b7d5e   ghcr.io/x/tarvena:24.3.0   \"/start\"   2 hours ago   Up 2 hours   {name}"


@pytest.mark.parametrize("listing, found", [
    (HEADER, False),
    (HEADER + "\n", False),
    (HEADER + "\n" + ROW.format(name="tarvena"), True),
    (HEADER + "\r\n" + ROW.format(name="tarvena") + "\r\n", True),                # CRLF
    (HEADER + "\n\n" + ROW.format(name="tarvena") + "\n\n", True),               # blank lines
    (HEADER + "\n   \t\n" + ROW.format(name="tarvena") + "\n", True),            # white space alone
    (HEADER + " tarvena\n", False),                                               # the header never counts
    (ROW.format(name="tarvena"), False),                                          # no header: dropped as one
    (HEADER + "\n" + ROW.format(name="tarvena2"), False),
    (HEADER + "\n" + ROW.format(name="my-tarvena"), False),
    (HEADER + "\n" + ROW.format(name="Tarvena"), False),
    (HEADER + "\n" + ROW.format(name="other"), False),                            # image column only
    (HEADER + "\n" + ROW.format(name="other") + "\n" + ROW.format(name="tarvena"), True),
    ("", False),
])
def test_listing_names_the_container_by_its_last_word(helper, listing, found):
    assert helper._contains_tarvena_container_name(listing) is found


def test_listing_must_be_text(helper):
    with pytest.raises(TypeError):
        helper._contains_tarvena_container_name(b"CONTAINER\nx tarvena")


def test_engine_answering_with_a_header_counts_as_running(helper, engine):
    engine.answer(["ps"], stdout=HEADER + "\n")
    assert helper.container_is_running() is True
    assert helper.has_running_trv_container() is False


def test_running_container_gives_a_running_node_after_one_listing(helper, engine):
    engine.answer(["ps"], stdout=HEADER + "\n" + ROW.format(name="tarvena") + "\n")
    node = helper.get_existing_node()
    assert type(node) is LocalCloudNode
    assert (node.state, node.instance_id, node.dns_address, node.port) == (NodeState.RUNNING, "localhost",
                                                                           "127.0.0.1", 50000)
    assert engine.arg_lists() == [["ps"]]


def test_stopped_container_gives_a_stopped_node_after_both_listings(helper, engine):
    engine.answer(["ps", "-a"], stdout=HEADER + "\n" + ROW.format(name="tarvena") + "\n")
    engine.answer(["ps"], stdout=HEADER + "\n")
    node = helper.get_existing_node()
    assert (node.state, node.instance_id) == (NodeState.STOPPED, "localhost")
    assert engine.arg_lists() == [["ps"], ["ps", "-a"]]


def test_no_container_gives_no_node(helper, engine, logs):
    engine.answer(["ps"], stdout=HEADER + "\n" + ROW.format(name="other") + "\n")
    assert helper.get_existing_node() is None
    assert logs.entries == []


def test_engine_printing_nothing_answers_false_with_debug_lines(helper, engine, logs):
    engine.answer(["ps"])
    assert helper.container_is_running() is False
    assert helper.has_running_trv_container() is False
    assert helper.has_not_running_trv_container() is False
    assert helper.get_existing_node() is None
    assert logs.entries == [
        ("DEBUG", "Error occurred while getting container status.", True),
        ("DEBUG", "Error occurred while getting running containers image name.", True),
        ("DEBUG", "Error occurred while getting not running containers image name.", True),
        ("DEBUG", "Error occurred while getting running containers image name.", True),
        ("DEBUG", "Error occurred while getting not running containers image name.", True),
    ]


def test_node_that_cannot_be_built_is_logged_as_an_error(helper, engine, logs, monkeypatch):
    engine.answer(["ps"], stdout=HEADER + "\n" + ROW.format(name="tarvena") + "\n")
    import tarvenacore.skyatlas as skyatlas

    def broken(**_):
        raise ValueError("no region")
    monkeypatch.setattr(skyatlas, "LocalCloudNode", broken)
    assert helper.get_existing_node() is None
    assert logs.entries == [
        ("ERROR", "Exception occurred while getting tarvena container status from container engine.", True)]


@pytest.mark.parametrize("setting_value, program, prefix", [
    ("podman", "podman", []),
    ("podman --remote", "podman", ["--remote"]),        # the setting is split into words
])
def test_engine_setting_begins_every_command(tmp_path, monkeypatch, helper, setting, setting_value, program,
                                             prefix):
    eng = StandInEngine(tmp_path, monkeypatch, name=program)
    eng.answer(prefix + ["ps"], stdout=HEADER + "\n")
    setting("container", "engine", setting_value)
    assert helper.get_existing_node() is None
    assert eng.arg_lists() == [prefix + ["ps"], prefix + ["ps", "-a"]]


def test_interrupt_passes_through(helper, monkeypatch):
    def interrupted(*_):
        raise KeyboardInterrupt
    monkeypatch.setattr(helper, "_run_command", interrupted)
    with pytest.raises(KeyboardInterrupt):
        helper.get_existing_node()
