"""LocalFileMetaTree's views (root, Windows drives, cloud node home) and the
operations behind an entry."""
import datetime
import os
from pathlib import Path

import pytest
from dateutil import tz

from tarvenacore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus as Load
from tarvenacore.diskindex import LocalFileMetaTree
from tarvenacore.util import OSHelper
from tree_reference import shape
from coredef_values import set_constant


def fields(e):
    return (e.key, e.name, e.prefix, e.is_folder, e.level, e.size, e.last_modified, e.children,
            e.children_loaded)


@pytest.fixture
def windows(monkeypatch):
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: True))


def test_construction():
    t = LocalFileMetaTree()
    assert list(vars(t)) == ["logger", "max_level", "time_zone"]
    assert (t.logger.name, t.max_level, t.time_zone) == ("tarvena.core", 1, tz.tzutc())
    local = LocalFileMetaTree(max_level=3, get_dates_in_utc=False)
    assert local.max_level == 3 and local.time_zone == tz.gettz()


@pytest.mark.skipif(os.path.exists("/Volumes"), reason="this machine has /Volumes")
@pytest.mark.parametrize("prefix", [None, ""])
def test_unix_root_view_is_the_home_folder_alone(monkeypatch, tmp_path, prefix):
    monkeypatch.setenv("HOME", str(tmp_path) + "//")
    (tmp_path / "in-home").mkdir()
    home = str(tmp_path)
    assert [fields(e) for e in LocalFileMetaTree().get_tree(prefix)] == [
        (home, home, home, True, 0, None, None, [], Load.NOT_LOADED)]


def test_unix_root_view_appends_the_volumes_listing(tmp_path):
    t = LocalFileMetaTree()
    volumes = [ObjectStorageMeta(key="/Volumes/usb", name="usb", prefix="/Volumes", is_folder=True)]
    calls = []
    t._get_tree_internal = lambda path, level=0: calls.append((path, level)) or volumes
    got = t.get_tree()
    assert calls == [("/Volumes", 0)]
    assert [e.key for e in got] == [os.environ["HOME"], "/Volumes/usb"]


def test_windows_root_view_lists_present_drives_in_letter_order(windows, monkeypatch, tmp_path):
    # Here "Q:\" is a plain relative name: the drive test is whether the path exists.
    monkeypatch.chdir(tmp_path)
    os.mkdir("Q:\\")
    open("C:\\", "w").close()
    os.mkdir("c:\\")  # lower case is no drive letter
    got = LocalFileMetaTree().get_tree()
    home = os.environ["HOME"]
    assert [fields(e) for e in got] == [
        (home, home, home, True, 0, None, None, [], Load.NOT_LOADED),
        ("C:\\", "C:\\", "", True, 0, None, None, [], Load.NOT_LOADED),
        ("Q:\\", "Q:\\", "", True, 0, None, None, [], Load.NOT_LOADED)]


def test_cloud_node_lists_the_node_home(windows, monkeypatch, tmp_path):
    node_home = tmp_path / "ubuntu"
    (node_home / "work").mkdir(parents=True)
    (node_home / "work" / "w.csv").touch()
    (node_home / "notes.txt").touch()
    (node_home / ".tarvena").mkdir()
    set_constant(monkeypatch, "IS_HOSTFORGE", True)
    set_constant(monkeypatch, "NODE_HOME_PATH", str(node_home))
    t = LocalFileMetaTree()
    for prefix in (None, ""):
        got = t.get_tree(prefix)
        assert shape(got) == ["notes.txt 0", "work/ 0", "  w.csv 1"]
        assert {e.prefix for e in got} == {str(node_home)}
    assert shape(t.get_tree(str(node_home / "work"))) == ["w.csv 0"]


def test_windows_hidden_attribute_leaves_entries_out(windows, monkeypatch, tmp_path):
    for p in ("a/secret", "a/shown", "secret", "b", ".dot"):
        (tmp_path / p).parent.mkdir(exist_ok=True)
        (tmp_path / p).touch()
    asked = []

    def attribute(filepath):
        asked.append(filepath)
        return filepath.endswith("secret")

    t = LocalFileMetaTree()
    # Without the Windows API no entry carries the attribute.
    assert shape(t.get_tree(str(tmp_path))) == ["a/ 0", "  secret 1", "  shown 1", "b 0", "secret 0"]
    monkeypatch.setattr(LocalFileMetaTree, "has_hidden_attribute", staticmethod(attribute))
    assert shape(t.get_tree(str(tmp_path))) == ["a/ 0", "  shown 1", "b 0"]
    # Asked with each path's text, never for a name beginning with ".".
    assert sorted(asked) == sorted(str(tmp_path / p) for p in ("a", "a/secret", "a/shown", "b", "secret"))
    assert LocalFileMetaTree._is_hidden(tmp_path / "x" / "secret") is True
    assert LocalFileMetaTree._is_hidden(str(tmp_path / "b")) is False


@pytest.mark.parametrize("path,hidden", [
    (".x", True), ("a/.x", True), ("a/.x/", True), (Path("a/.x"), True), ("a/x", False),
    (".a/x", False), ("", False), ("/", False)])
def test_is_hidden_by_name(path, hidden):
    assert LocalFileMetaTree._is_hidden(path) is hidden


@pytest.mark.parametrize("path", ["C:\\", "/", "", "nothing"])
def test_has_hidden_attribute_without_windows(path):
    assert LocalFileMetaTree.has_hidden_attribute(path) is False


def test_size_and_time(tmp_path):
    f = tmp_path / "f"
    f.write_bytes(b"x" * 5)
    os.symlink("f", tmp_path / "link")
    t = LocalFileMetaTree()
    assert LocalFileMetaTree._get_size(str(f)) == 5
    assert LocalFileMetaTree._get_size(str(tmp_path / "link")) == 5
    expected = datetime.datetime.fromtimestamp(os.stat(f).st_mtime, tz.tzutc())
    assert t._get_last_modified(str(tmp_path / "link")) == expected
    assert t._get_last_modified(str(f)).utcoffset() == datetime.timedelta(0)
    for bad in (str(tmp_path / "missing"), "a\0b"):
        assert LocalFileMetaTree._get_size(bad) is None
        assert t._get_last_modified(bad) is None


@pytest.mark.parametrize("name,prefix,key", [
    ("x", "", "x"), ("x", "/a", "/a/x"), ("x", "/a/", "/a/x"), ("/abs", "/a", "/abs"),
    ("C:\\", "", "C:\\"), ("x", ".", "./x")])
def test_entries_join_prefix_and_name_into_the_key(name, prefix, key):
    folder = LocalFileMetaTree._create_folder_meta(name, prefix, 2)
    assert fields(folder) == (key, name, prefix, True, 2, None, None, [], Load.NOT_LOADED)
    when = datetime.datetime(2024, 1, 2, tzinfo=tz.tzutc())
    file = LocalFileMetaTree._create_file_meta(name, prefix, 0, 12, when)
    assert fields(file) == (key, name, prefix, False, 0, 12, when, [], Load.NOT_LOADED)
    assert LocalFileMetaTree._create_file_meta(name, prefix, 0, 0, None).last_modified is None


def test_listing_at_a_given_depth(tmp_path):
    (tmp_path / "sub").mkdir()
    (tmp_path / "sub" / "f").touch()
    t = LocalFileMetaTree(max_level=3)
    assert shape(t._get_tree_internal(tmp_path, 2)) == ["sub/ 2", "  f 3"]
    assert shape(t._get_tree_internal(str(tmp_path), level=3)) == ["sub/ 3"]
    with pytest.raises(TypeError, match="Argument 'level' has incorrect type"):
        t._get_tree_internal(tmp_path, 1.0)


def test_refused_attribute_query_ends_that_folders_list(windows, monkeypatch, tmp_path):
    for p in ("a/1", "a/2-refused", "a/3", "b-refused", "c"):
        (tmp_path / p).parent.mkdir(exist_ok=True)
        (tmp_path / p).touch()

    def attribute(filepath):
        if filepath.endswith("refused"):
            raise PermissionError(13, "Permission denied", filepath)
        if filepath.endswith("/c"):
            raise RuntimeError("attribute query broke")
        return False

    monkeypatch.setattr(LocalFileMetaTree, "has_hidden_attribute", staticmethod(attribute))
    t = LocalFileMetaTree()
    # In "a" the refusal drops the rest of "a" only; in the top folder it drops "b-refused" and "c".
    assert shape(t.get_tree(str(tmp_path))) == ["a/ 0", "  1 1"]
    assert t.get_tree(str(tmp_path / "a"))[-1].name == "1"
    (tmp_path / "b-refused").unlink()
    with pytest.raises(RuntimeError, match="attribute query broke"):
        t.get_tree(str(tmp_path))
