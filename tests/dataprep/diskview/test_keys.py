"""Deleting local files and folders by key."""
import os

import pytest


@pytest.fixture
def tree(in_tmp):
    os.makedirs("d/sub")
    for p in ("d/a.csv", "d/sub/b.csv", "f.txt"):
        open(p, "w").write("x")
    return in_tmp


def test_files_and_folders(lf, tree, logs):
    lf.delete_keys(["d/a.csv", "d/sub/b.csv", "d/sub", "d"])
    lf.delete_keys(["f.txt"])
    assert os.listdir(".") == []
    assert logs.lines("info") == ["Deleted file : d/a.csv", "Deleted file : d/sub/b.csv",
                                  "Deleted empty folder : d/sub", "Deleted empty folder : d",
                                  "Deleted file : f.txt"]


def test_sub_keys(lf, tree, logs):
    lf.delete_keys(["d"], delete_sub_keys=True)
    assert not os.path.exists("d")
    assert logs.lines("info") == ["Deleted all files and folders under key : d"]


def test_first_failure_stops(lf, tree, logs):
    with pytest.raises(OSError) as ei:
        lf.delete_keys(["f.txt", "d", "d/a.csv"])
    assert ei.value.errno == 39 or "not empty" in str(ei.value)
    assert not os.path.exists("f.txt") and os.path.exists("d/a.csv")
    assert logs.lines("info") == ["Deleted file : f.txt"]


@pytest.mark.parametrize("keys", [["f.txt", "f.txt"], ["d", "d"], [""], ["~/f.txt"]])
def test_not_found(lf, tree, keys):
    sub = keys == ["d", "d"]
    with pytest.raises(FileNotFoundError):
        lf.delete_keys(keys, delete_sub_keys=sub)


def test_nested_key_after_its_folder(lf, tree):
    lf.delete_keys(["d/a.csv", "d"], delete_sub_keys=True)
    os.makedirs("d")
    open("d/a.csv", "w").close()
    with pytest.raises(FileNotFoundError):
        lf.delete_keys(["d", "d/a.csv"], delete_sub_keys=True)


def test_tilde_is_not_home(lf, in_tmp, isolated_env):
    os.makedirs("~")
    open("~/data.csv", "w").close()
    open(os.path.join(isolated_env, "data.csv"), "w").close()
    lf.delete_keys(["~/data.csv"])
    assert not os.path.exists("~/data.csv") and os.path.exists(os.path.join(isolated_env, "data.csv"))


def test_links(lf, tree, logs):
    os.symlink("nowhere", "broken")
    lf.delete_keys(["broken"])
    assert not os.path.lexists("broken")
    os.symlink("d", "dlink")
    with pytest.raises(NotADirectoryError):
        lf.delete_keys(["dlink"])
    lf.delete_keys(["dlink"], delete_sub_keys=True)  # rmtree does not work through a link
    assert os.path.lexists("dlink") and os.path.exists("d/a.csv")
    assert logs.lines("warning") == ["Could not delete all files and folders under key : dlink"]
    assert logs.lines("info") == ["Deleted file : broken"]


def test_direct_calls_and_types(lf, tree, logs):
    lf._delete_directory("missing", delete_sub_keys=True)
    assert logs.lines("info") == ["Deleted all files and folders under key : missing"]
    with pytest.raises(FileNotFoundError):
        lf._delete_directory("missing")
    with pytest.raises(NotADirectoryError):
        lf._delete_directory("f.txt")
    assert lf._is_directory("d") is True and lf._is_directory("f.txt") is False
    assert lf._is_directory("missing") is False
    for bad in (("d",), None, "d"):
        with pytest.raises(TypeError, match="keys"):
            lf.delete_keys(bad)

    class Bomb:
        def __bool__(self):
            raise AssertionError("evaluated")

    lf.delete_keys([], delete_sub_keys=Bomb())  # never evaluated
    with pytest.raises(TypeError, match="key"):
        lf.delete_keys(["f.txt", 5])
    assert not os.path.exists("f.txt")


def test_permission_errors(as_nobody, shared_dir):
    base = shared_dir
    os.makedirs(os.path.join(base, "keep/inner"))
    open(os.path.join(base, "keep/inner/x"), "w").close()
    open(os.path.join(base, "mine"), "w").close()
    os.chmod(os.path.join(base, "mine"), 0o666)
    r = as_nobody("""
        lf = LocalFile()
        lf.delete_keys(["keep"], delete_sub_keys=True)   # errors ignored
        try:
            lf.delete_keys(["mine", "keep/inner/x", "never"])
        except PermissionError as e:
            print("PermissionError", e.filename)
    """)
    assert "PermissionError keep/inner/x" in r.stdout, r.stderr
    assert "Could not delete all files and folders under key : keep" in r.stdout + r.stderr
    assert not os.path.exists(os.path.join(base, "mine"))
    assert os.path.exists(os.path.join(base, "keep/inner/x"))
