"""File status listings and the path helpers of LocalFile."""
import os

import pytest

from tarvenacore.api_def import FileStatus
from tarvenacore.diskview import LocalFile


def listing(path, **flags):
    flags.setdefault("recursive", True)
    return [(s.file_path, s.file_size, s.file_epoch) for s in LocalFile.get_file_status(path, **flags)]


def paths(path, **flags):
    return [p for p, _, _ in listing(path, **flags)]


@pytest.fixture
def tree(in_tmp):
    """d/ holding b.csv, B.csv, _c.csv, a/z.csv, a hidden file, ignored files and a broken link."""
    os.makedirs("d/a")
    for name in ("b.csv", "B.csv", "_c.csv", "a/z.csv", ".hidden.csv", ".DS_Store", "m.pyc",
                 "lib.so", "lib.SO", "lib.so.1", "noext"):
        with open(os.path.join("d", name), "w") as f:
            f.write("x\n" * 3)
    os.symlink("nowhere", "d/broken")
    return in_tmp


def test_order_sizes_and_times(tree):
    got = listing("d")
    assert [p for p, _, _ in got] == [
        "d/.hidden.csv", "d/B.csv", "d/_c.csv", "d/a/z.csv", "d/b.csv", "d/broken",
        "d/lib.SO", "d/lib.so.1", "d/noext"]
    for p, size, epoch in got:
        if p == "d/broken":
            assert (size, epoch) == (-1, -1.0)
        else:
            st = os.stat(p)
            assert size == st.st_size == 6
            assert epoch == st.st_mtime  # full precision, as the host reports it
    assert all(isinstance(s, FileStatus) for s in LocalFile.get_file_status("d", recursive=True))


def test_flags(tree):
    assert ".hidden.csv" not in " ".join(paths("d", exclude_hidden=True))
    no_ext = paths("d", exclude_with_no_extension=True)
    assert "d/noext" not in no_ext and "d/b.csv" in no_ext
    # Not recursive: the folder's own files only.
    assert "d/a/z.csv" not in paths("d", recursive=False)
    assert paths("d", recursive=False, is_top_level=False) == []
    # A file is listed whatever the flags say.
    assert paths("d/b.csv", recursive=False, is_top_level=False) == ["d/b.csv"]
    # The joined paths begin with the text as given.
    assert paths("d/")[0] == "d/.hidden.csv"
    assert paths("./d")[1] == "./d/B.csv"


@pytest.mark.parametrize("path", ["missing.pyc", ".missing", "", "no/such/dir/"])
def test_missing_path_is_one_entry(in_tmp, path):
    assert listing(path) == [(path, -1, -1.0)]


def test_hidden_folders(in_tmp):
    os.makedirs(".git/objects")
    open(".git/objects/f.txt", "w").close()
    assert listing(".git") == []
    assert listing(".git", exclude_hidden=False) == []
    assert paths(".git/") == [".git/objects/f.txt"]
    assert listing(".") == []
    os.makedirs("p/.cache")
    open("p/.cache/x.csv", "w").close()
    open("p/y.csv", "w").close()
    assert paths("p") == ["p/y.csv"]


def test_link_cycles_end(in_tmp):
    os.makedirs("top/sub")
    open("top/sub/f.csv", "w").close()
    os.symlink("..", "top/sub/up")
    os.symlink(os.path.abspath("top"), "top/sub/abs")
    assert paths("top") == ["top/sub/f.csv"]
    # A link to a folder that is not on the walk path is walked.
    os.makedirs("other")
    open("other/o.csv", "w").close()
    os.symlink("../other", "top/link")
    assert paths("top") == ["top/link/o.csv", "top/sub/f.csv"]


def test_non_utf8_names_keep_host_text_and_order(in_tmp):
    os.makedirs("n")
    for raw in (b"n/\xe9.csv", b"n/\xc3\xa9.csv", b"n/z.csv", b"n/\xf0\x9f\x98\x80.csv"):
        open(raw, "w").close()
    expected = sorted(os.listdir("n"))
    assert paths("n") == ["n/" + x for x in expected]


def test_text_argument_required(in_tmp):
    for bad in (None, b"d", os.curdir.encode()):
        with pytest.raises(TypeError, match="file_path"):
            LocalFile.get_file_status(bad, recursive=True)
    with pytest.raises(TypeError):
        LocalFile.get_file_status("d")  # recursive is required


def test_unreadable_folder_raises_permission_error(as_nobody, shared_dir):
    os.makedirs(os.path.join(shared_dir, "locked/in"))
    os.chmod(os.path.join(shared_dir, "locked/in"), 0o000)
    r = as_nobody("""
        try:
            LocalFile.get_file_status("locked", recursive=True)
        except PermissionError as e:
            print("PermissionError", e.filename)
        print(LocalFile.get_file_status("locked/in/x.csv", recursive=True))
    """)
    assert r.returncode == 0, r.stderr
    assert "PermissionError locked/in" in r.stdout
    assert "FileStatus('locked/in/x.csv', -1, -1.0)" in r.stdout  # cannot be searched: missing


@pytest.mark.parametrize("path,expected", [
    ("s3://bucket/key", True), ("S3://bucket", True), ("s3data/file.csv", True),
    ("data/s3.csv", False), ("", False)])
def test_is_cloud_file(path, expected):
    assert LocalFile.is_cloud_file(path) is expected


@pytest.mark.parametrize("path,expected", [
    (None, False), ("", False), ("a.csv", True), ("a.CSV", False), ("w.trv", True),
    ("p.part", True), ("t.parquet", True), ("s.xlsx", True), ("j.json", False)])
def test_can_app_open(path, expected):
    assert LocalFile.can_app_open(path) is expected


def test_is_zip_file(in_tmp, capsys):
    import zipfile
    with zipfile.ZipFile("a.zip", "w") as z:
        z.writestr("x", "y")
    open("plain.txt", "w").write("no zip")
    assert LocalFile.is_zip_file("a.zip") is True
    assert LocalFile.is_zip_file("plain.txt") is False
    assert LocalFile.is_zip_file("missing.zip") is False
    assert capsys.readouterr().err == ""
    assert LocalFile.is_zip_file("bad\0name") is False
    assert capsys.readouterr().err == "Could not detect if bad\0name is a zip file\n"


def test_get_full_path(in_tmp):
    os.makedirs("root/models")
    open("root/models/m.pkl", "w").close()
    open("here.txt", "w").close()
    assert LocalFile.get_full_path("models/m.pkl", "root") == "root/models/m.pkl"
    assert LocalFile.get_full_path("m.pkl", "root/models/") == "root/models/m.pkl"
    absolute = os.path.abspath("here.txt")
    assert LocalFile.get_full_path(absolute, "root") == absolute
    assert LocalFile.get_full_path("here.txt", "root") == "here.txt"
    with pytest.raises(FileNotFoundError, match="^File gone.pkl not found in dir root$"):
        LocalFile.get_full_path("gone.pkl", "root")


def test_create_folder(in_tmp):
    LocalFile.create_folder("a/b/c")
    assert os.path.isdir("a/b/c")
    LocalFile.create_folder("a/b/c")  # already there: nothing
    open("f", "w").close()
    LocalFile.create_folder("f")  # a file there: nothing, no error
    assert os.path.isfile("f")


@pytest.mark.parametrize("path,hidden", [(".x", True), ("a/.x", True), ("a/x", False), (".a/", False), ("", False)])
def test_is_hidden(path, hidden):
    assert LocalFile._is_hidden(path) is hidden


def test_has_file_extension_follows_util():
    from tarvenacore.util import FilePathUtil
    for p in ("a.csv", "a", "dir.d/a", ".bashrc"):
        assert LocalFile._has_file_extension(p) == FilePathUtil.has_extension(p)


def test_folder_chain_deeper_than_the_path_limit(in_tmp):
    # 30 folders of 200-character names: the deep end is longer than any path the
    # system accepts. What can be reached is listed; the first entry that cannot
    # be reached by its path is a missing entry.
    limit = os.pathconf(".", "PC_PATH_MAX")
    name = "x" * 200
    os.mkdir("deep")
    fd = os.open("deep", os.O_RDONLY)
    expected, path, reachable = [], "deep", True
    for _ in range(30):
        with open(os.open("f.csv", os.O_WRONLY | os.O_CREAT, dir_fd=fd), "w") as f:
            f.write("a\n")
        if reachable:
            file_path = path + "/f.csv"
            if len(file_path) < limit:
                expected.append((file_path, 2))
            else:
                expected.append((file_path, -1))
                reachable = False
        os.mkdir(name, dir_fd=fd)
        inner = os.open(name, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = inner
        path += "/" + name
        if reachable and len(path) >= limit:
            expected.append((path, -1))
            reachable = False
    os.close(fd)
    got = listing("deep")
    assert [(p, size) for p, size, _ in got] == expected
    assert got[-1][2] == -1.0 and all(epoch > 0 for _, size, epoch in got if size == 2)
