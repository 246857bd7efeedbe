"""The transfer definition: kind of each pair of sides, refused pairs, the
declared-type checks, the display texts; and the factory's two definitions."""
from __future__ import annotations

import pytest

from peers.worker_nodes import make_node
from tarvenacore.api_base import LocalFileConnConf, S3ConnConf, WorkerFileConnConf
from tarvenacore.moverdesk import (FileTransferDef, FileTransferManagerFactory, FileTransferStatus,
                                   FileTransferType)

# The worker peer binds the fixed loopback ports 80 and 443: one test at a time.
pytestmark = pytest.mark.xdist_group("worker-ports")

L, W, S = LocalFileConnConf, WorkerFileConnConf, S3ConnConf
T = FileTransferType


class DerivedLocal(LocalFileConnConf):
    pass


def make(source, target, source_node=None, target_node=None, **kw):
    kw.setdefault("source_path_list", ["/src/a.txt"])
    kw.setdefault("target_dir_path", "/dst")
    return FileTransferDef(source_conn_conf=source, source_node=source_node, target_conn_conf=target,
                           target_node=target_node, **kw)


def test_members_carry_integer_values_and_no_lookup():
    assert [(m.name, m.value) for m in T] == [
        ("NODE_TO_LOCAL", 1), ("LOCAL_TO_NODE", 2), ("LOCAL_TO_LOCAL", 3), ("LOCAL_TO_CLOUD", 4),
        ("CLOUD_TO_CLOUD", 5), ("CLOUD_TO_LOCAL", 6), ("NODE_TO_SAME_NODE", 7), ("NODE_TO_CLOUD", 8)]
    assert [(m.name, m.value) for m in FileTransferStatus] == [
        ("INITIAL", 1), ("READY", 2), ("IN_PROGRESS", 3), ("FINISHED", 4), ("STOPPED_WITH_ERROR", 5)]
    assert not hasattr(T, "from_value") and T.LOCAL_TO_NODE != 2


@pytest.mark.parametrize("source, target, kind", [
    (L, L, T.LOCAL_TO_LOCAL), (L, W, T.LOCAL_TO_NODE), (W, L, T.NODE_TO_LOCAL), (L, S, T.LOCAL_TO_CLOUD),
    (S, S, T.CLOUD_TO_CLOUD), (S, L, T.CLOUD_TO_LOCAL), (W, S, T.NODE_TO_CLOUD), (DerivedLocal, W, T.LOCAL_TO_NODE),
])
def test_kind_from_the_classes_of_the_sides(source, target, kind):
    d = make(source(), target(), make_node("i-1"), make_node("i-2"))
    assert d.file_transfer_type is kind


def test_fields_are_held_by_reference_with_defaults():
    src, dst, node, paths = L(), W(), make_node(), ["/a", "/b"]
    d = make(src, dst, None, node, source_path_list=paths)
    assert d.source_conn_conf is src and d.target_conn_conf is dst and d.target_node is node
    assert d.source_path_list is paths and d.source_node is None
    assert d.source_path_to_cut is None and d.skip_unmodified_files is True
    positional = FileTransferDef(src, None, dst, node, paths, "/dst", "/cut", False)
    assert (positional.source_path_to_cut, positional.skip_unmodified_files) == ("/cut", False)


@pytest.mark.parametrize("source_node, target_node", [
    (make_node("i-7"), make_node("i-7")),  # two objects of one worker
    (None, None),
])
def test_worker_to_worker_on_the_same_node(source_node, target_node):
    assert make(W(), W(), source_node, target_node).file_transfer_type is T.NODE_TO_SAME_NODE


@pytest.mark.parametrize("source, target, nodes, text", [
    (W, W, (make_node("i-1"), make_node("i-2")), "Transfer from WORKER_FILE to WORKER_FILE is not supported"),
    (W, W, (make_node("i-1"), None), "Transfer from WORKER_FILE to WORKER_FILE is not supported"),
    (S, W, (None, make_node()), "Transfer from S3 to WORKER_FILE is not supported"),
])
def test_unsupported_pairs_are_refused(source, target, nodes, text):
    with pytest.raises(SystemError) as err:
        make(source(), target(), *nodes)
    assert str(err.value) == text


def test_configuration_of_another_class_is_refused():
    from tarvenacore.api_base import InMemoryConnConf
    with pytest.raises(SystemError, match=r"^Transfer from IN_MEMORY to DISKVIEW is not supported$"):
        make(InMemoryConnConf(), L())


class SubList(list):
    pass


class SubStr(str):
    pass


@pytest.mark.parametrize("kw, name, expected, got", [
    ({"source_path_list": ("/a",)}, "source_path_list", "list", "tuple"),
    ({"source_path_list": SubList(["/a"])}, "source_path_list", "list", "SubList"),
    ({"target_dir_path": None}, "target_dir_path", "str", "NoneType"),
    ({"target_dir_path": SubStr("/d")}, "target_dir_path", "str", "SubStr"),
    ({"source_path_to_cut": b"/c"}, "source_path_to_cut", "str", "bytes"),
    ({"source_path_list": None, "target_dir_path": 3}, "source_path_list", "list", "NoneType"),
])
def test_declared_types_are_checked_before_anything(kw, name, expected, got):
    with pytest.raises(TypeError) as err:
        make(S(), W(), **kw)  # an unsupported pair: the type check comes first
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected {expected}, got {got})"


N = make_node("i-9")
N.dns_address = "10.1.2.3"


@pytest.mark.parametrize("source, target, source_node, target_node, source_text, target_text", [
    (L, W, None, N, "Local : /cut", "10.1.2.3 : /dst"),
    (W, L, N, None, "10.1.2.3 : /cut", "Local : /dst"),
    (L, L, None, None, "Local : /cut", "Local : /dst"),
    (L, S, None, N, "Local : /cut", "Cloud : /dst"),
    (S, S, N, None, "Cloud : /cut", "Cloud : /dst"),
    (S, L, N, None, "10.1.2.3 : /cut", "Local : /dst"),
    (W, W, N, N, "10.1.2.3 : /cut", "Local : /dst"),
    (W, S, N, None, "10.1.2.3 : /cut", "Cloud : /dst"),
])
def test_display_texts(source, target, source_node, target_node, source_text, target_text):
    d = make(source(), target(), source_node, target_node, source_path_to_cut="/cut")
    assert (d.source_text, d.target_text) == (source_text, target_text)


def test_display_texts_with_none_parts():
    assert make(L(), L()).source_text == "Local : None"
    d = make(S(), L())  # the source location is a node's address, and there is none
    with pytest.raises(AssertionError) as err:
        d.source_text
    assert str(err.value) == ""
    assert d.target_text == "Local : /dst"
    with pytest.raises(AssertionError):
        make(L(), W()).target_text


@pytest.mark.parametrize("method, kind, local_side", [
    ("create_download_from_worker_file_transfer_manager", T.NODE_TO_LOCAL, "target"),
    ("create_upload_to_worker_file_transfer_manager", T.LOCAL_TO_NODE, "source"),
])
@pytest.mark.parametrize("file_path, cut", [("data/in/c.txt", "data/in"), ("c.txt", "")])
def test_factory_definitions(method, kind, local_side, file_path, cut):
    node = make_node()
    manager = getattr(FileTransferManagerFactory, method)(file_path=file_path, target_dir_path="/t", node=node)
    d = manager.file_transfer_def
    assert d.file_transfer_type is kind
    assert d.source_path_list == [file_path] and d.source_path_to_cut == cut and d.target_dir_path == "/t"
    assert d.skip_unmodified_files is False
    worker_side = "source" if local_side == "target" else "target"
    assert getattr(d, worker_side + "_node") is node and getattr(d, local_side + "_node") is None
    assert isinstance(getattr(d, local_side + "_conn_conf"), LocalFileConnConf)
    assert isinstance(getattr(d, worker_side + "_conn_conf"), WorkerFileConnConf)
    assert manager.status is FileTransferStatus.INITIAL
    assert manager.handler is None and manager.on_file_package_transferred is None
    assert FileTransferManagerFactory().__class__ is FileTransferManagerFactory


@pytest.mark.parametrize("method", ["create_download_from_worker_file_transfer_manager",
                                    "create_upload_to_worker_file_transfer_manager"])
@pytest.mark.parametrize("args, name, got", [
    ((None, "/t"), "file_path", "NoneType"), ((3, "/t"), "file_path", "int"), ((b"c", "/t"), "file_path", "bytes"),
    (("c.txt", None), "target_dir_path", "NoneType"), (("c.txt", SubStr("/t")), "target_dir_path", "SubStr"),
    ((None, 3), "file_path", "NoneType"),
])
def test_factory_refuses_non_text(method, args, name, got):
    with pytest.raises(TypeError) as err:
        getattr(FileTransferManagerFactory, method)(*args, None)
    assert str(err.value) == f"Argument '{name}' has incorrect type (expected str, got {got})"
