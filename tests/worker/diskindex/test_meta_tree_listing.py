"""Folder listings of LocalFileMetaTree: order, depth, hidden entries, sizes,
times, links and the failures of the walk."""
import datetime
import os
import threading

import pytest
from dateutil import tz

from tarvenacore.api_def import ObjectStorageMeta, StorageMetaChildrenLoadStatus as Load
from tarvenacore.diskindex import LocalFileMetaTree
from tree_reference import plain, reference_listing, shape


@pytest.fixture
def tree(tmp_path, monkeypatch):
    """A folder `d` with mixed-case and non-ASCII names, hidden entries at two
    depths, an empty folder, links to a file, to a folder, to nowhere and back
    up (a cycle), and a name that is not UTF-8."""
    monkeypatch.chdir(tmp_path)
    for folder in ("d/Sub/deeper/deepest", "d/empty", "d/.git/objects", "d/Sub/.cache", "elsewhere"):
        os.makedirs(folder)
    files = {"d/Beta": b"bb", "d/alpha": b"a", "d/gamma": b"", "d/.hidden": b"h", "d/Éclair": b"e",
             "d/ébène": b"e", "d/Straße": b"s", "d/Zeta.csv": b"z" * 1000, "d/Sub/f.txt": b"f" * 7,
             "d/Sub/.secret": b"s", "d/Sub/deeper/g": b"g", "d/Sub/deeper/deepest/h": b"h",
             "elsewhere/o.csv": b"o"}
    for name, data in files.items():
        with open(name, "wb") as f:
            f.write(data)
    with open(b"d/caf\xe9", "wb") as f:
        f.write(b"latin-1 name")
    os.symlink("alpha", "d/link-to-file")
    os.symlink("../elsewhere", "d/link-to-folder")
    os.symlink("nowhere", "d/broken")
    os.symlink("..", "d/Sub/up")
    return tmp_path


@pytest.mark.parametrize("max_level", [-1, 0, 1, 2, 4])
@pytest.mark.parametrize("utc", [True, False])
@pytest.mark.parametrize("prefix", ["d", "d/", "./d", "d//Sub/..", "."])
def test_listing_equals_plain_python_walk(tree, max_level, utc, prefix):
    t = LocalFileMetaTree(max_level=max_level, get_dates_in_utc=utc)
    got = t.get_tree(prefix)
    assert all(type(e) is ObjectStorageMeta for e in got)
    assert plain(got) == plain(reference_listing(t, prefix))


def test_default_level_shape(tree):
    got = LocalFileMetaTree().get_tree("d")
    assert shape(got) == [
        "alpha 0", "Beta 0", "caf\udce9 0", "empty/ 0", "gamma 0", "link-to-file 0",
        "link-to-folder/ 0", "  o.csv 1", "Straße 0", "Sub/ 0", "  deeper/ 1", "  f.txt 1", "  up/ 1",
        "Zeta.csv 0", "ébène 0", "Éclair 0"]  # by code point of the lower-cased names
    by_name = {e.name: e for e in got}
    assert (by_name["empty"].children, by_name["empty"].children_loaded) == ([], Load.LOADED)
    sub = by_name["Sub"]
    assert sub.children_loaded is Load.LOADED and (sub.key, sub.prefix) == ("d/Sub", "d")
    for child in sub.children:
        assert (child.prefix, child.key) == ("d/Sub", "d/Sub/" + child.name)
        if child.is_folder:  # at the depth limit: neither children nor the mark
            assert (child.children, child.children_loaded) == ([], Load.NOT_LOADED)
            assert (child.size, child.last_modified) == (None, None)
    f = sub.children[1]
    assert (f.size, f.is_folder, f.level) == (7, False, 1)
    assert f.last_modified == datetime.datetime.fromtimestamp(os.stat("d/Sub/f.txt").st_mtime, tz.tzutc())
    link = by_name["link-to-file"]
    assert (link.size, link.is_folder) == (1, False)  # sizes follow links


@pytest.mark.parametrize("max_level", [0, -3])
def test_no_children_at_or_below_level_zero(tree, max_level):
    got = LocalFileMetaTree(max_level).get_tree("d")
    assert [e.level for e in got] == [0] * len(got)
    assert all(e.children == [] and e.children_loaded is Load.NOT_LOADED for e in got)


def test_case_only_differences_keep_the_folder_order(tmp_path):
    names = ["b", "A", "a", "B", "ab", "Ab", "aB"]
    for n in names:
        (tmp_path / n).touch()
    listed = os.listdir(tmp_path)
    got = [e.name for e in LocalFileMetaTree().get_tree(str(tmp_path))]
    assert got == sorted(listed, key=str.lower)
    for group in (["A", "a"], ["b", "B"], ["ab", "Ab", "aB"]):
        assert [n for n in got if n in group] == [n for n in listed if n in group]


def test_full_unicode_lower_casing_orders_names(tmp_path):
    # "İ".lower() is two code points ("i" and a combining dot): it sorts after "i" alone.
    for n in ("İz", "ia", "ib", "Σ", "σb", "ǅ", "ǆa", "\U0001F600"):
        (tmp_path / n).touch()
    got = [e.name for e in LocalFileMetaTree().get_tree(str(tmp_path))]
    assert got == sorted(os.listdir(tmp_path), key=str.lower)


@pytest.mark.parametrize("max_level", [1, 5, 60])
def test_link_cycle_is_not_followed_back_into_a_folder_being_listed(tmp_path, max_level):
    # Two links back to the listed folder and one to its parent: following them
    # would double the entries at every level (2**60 at depth 60).
    top = tmp_path / "top"
    (top / "a" / "b").mkdir(parents=True)
    (top / "f").touch()
    (top / "a" / "b" / "g").touch()
    os.symlink(".", top / "self")
    os.symlink(".", top / "twin")
    os.symlink("..", top / "a" / "b" / "up")
    os.symlink(str(tmp_path / "elsewhere"), top / "a" / "out")
    (tmp_path / "elsewhere").mkdir()
    os.symlink(str(top), tmp_path / "elsewhere" / "back")
    t = LocalFileMetaTree(max_level=max_level)
    got = t.get_tree(str(top))
    assert plain(got) == plain(reference_listing(t, str(top)))
    expected = ["a/ 0", "  b/ 1", "    g 2", "    up/ 2", "  out/ 1", "    back/ 2", "f 0", "self/ 0", "twin/ 0"]
    if max_level == 1:
        expected = ["a/ 0", "  b/ 1", "  out/ 1", "f 0", "self/ 0", "twin/ 0"]
    assert shape(got) == expected
    by_key = {}

    def index(entries):
        for e in entries:
            by_key[e.key] = e
            index(e.children)
    index(got)
    # A link back into a folder on the walk path is a folder entry without its
    # listing, as one beyond the depth limit; listing it by its key still works.
    for key in (f"{top}/self", f"{top}/twin") + ((f"{top}/a/b/up", f"{top}/a/out/back") if max_level > 1 else ()):
        assert by_key[key].is_folder and by_key[key].children == []
        assert by_key[key].children_loaded is Load.NOT_LOADED
    again = t.get_tree(f"{top}/self")
    assert [e.name for e in again] == ["a", "f", "self", "twin"]
    assert again[2].children == [] and again[2].children_loaded is Load.NOT_LOADED


def test_folder_chain_deeper_than_the_path_limit(tmp_path):
    # Names of 200 characters, 30 deep: the deep end cannot be reached by its
    # path, so it is not readable and is left out, without an error.
    limit = os.pathconf(str(tmp_path), "PC_PATH_MAX")
    fd = os.open(tmp_path, os.O_RDONLY)
    for _ in range(30):
        os.mkdir("x" * 200, dir_fd=fd)
        os.close(os.open("f", os.O_WRONLY | os.O_CREAT, dir_fd=fd))
        nfd = os.open("x" * 200, os.O_RDONLY, dir_fd=fd)
        os.close(fd)
        fd = nfd
    os.close(fd)
    t = LocalFileMetaTree(max_level=40)
    got = t.get_tree(str(tmp_path))
    assert plain(got) == plain(reference_listing(t, str(tmp_path)))
    keys, entries = [], got
    while entries:
        keys += [e.key for e in entries]
        entries = [c for e in entries for c in e.children]
    assert max(len(k) for k in keys) < limit <= max(len(k) for k in keys) + 202


@pytest.mark.parametrize("prefix", ["missing", "d/missing/deeper", "d/broken"])
def test_missing_prefix_gives_an_empty_list(tree, prefix):
    assert LocalFileMetaTree().get_tree(prefix) == []


@pytest.mark.parametrize("prefix", ["d/alpha", "d/link-to-file", "d/alpha/"])
def test_prefix_naming_a_file_raises_not_a_folder(tree, prefix):
    with pytest.raises(NotADirectoryError) as info:
        LocalFileMetaTree().get_tree(prefix)
    assert info.value.filename == prefix.rstrip("/")


def test_bad_arguments():
    with pytest.raises(ValueError, match="embedded null byte"):
        LocalFileMetaTree().get_tree("a\0b")
    for kwargs, name in [({"max_level": "1"}, "max_level"), ({"max_level": True}, "max_level"),
                         ({"get_dates_in_utc": 1}, "get_dates_in_utc")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            LocalFileMetaTree(**kwargs)
    with pytest.raises(TypeError, match="Argument 'prefix' has incorrect type"):
        LocalFileMetaTree().get_tree(b"d")


def test_times_carry_the_zone_offset(run_py, tmp_path):
    (tmp_path / "f").touch()
    os.utime(tmp_path / "f", (0, 1700000000.25))
    r = run_py(f"""
        from tarvenacore.diskindex import LocalFileMetaTree
        for utc in (True, False):
            (e,) = LocalFileMetaTree(get_dates_in_utc=utc).get_tree({str(tmp_path)!r})
            print(e.last_modified.isoformat())
    """, env={"TZ": "Asia/Kolkata"}).check()
    assert r.stdout.split() == ["2023-11-14T22:13:20.250000+00:00", "2023-11-15T03:43:20.250000+05:30"]


class BrokenZone(datetime.tzinfo):
    def utcoffset(self, dt):
        raise ValueError("no offset")

    def fromutc(self, dt):
        raise ValueError("no offset")


@pytest.fixture
def shm_dir():
    """A folder on tmpfs, which stores times far beyond what a date-time holds."""
    if not os.path.isdir("/dev/shm"):
        pytest.skip("no /dev/shm")
    import tempfile
    with tempfile.TemporaryDirectory(dir="/dev/shm") as d:
        yield d


def test_time_that_cannot_be_given_is_none(shm_dir):
    far = os.path.join(shm_dir, "far")
    with open(far, "wb") as f:
        f.write(b"1234")
    os.utime(far, ns=(0, 10 ** 12 * 10 ** 9))  # year 33658
    if os.stat(far).st_mtime < 3e11:
        pytest.skip("the file system clamps that time")
    t = LocalFileMetaTree()
    (e,) = t.get_tree(shm_dir)
    assert (e.size, e.last_modified) == (4, None)
    assert t._get_last_modified(far) is None
    # A zone that cannot convert: every time is none, sizes stay.
    t.time_zone = BrokenZone()
    os.utime(far, (0, 1000))
    (e,) = t.get_tree(shm_dir)
    assert (e.size, e.last_modified) == (4, None)


@pytest.mark.parametrize("seconds", [2 ** 63 - 1, 2 ** 63 - 1024, 2 ** 62, -(2 ** 63)])
def test_times_at_the_ends_of_time_t_are_none(shm_dir, seconds):
    """tmpfs holds every time_t: 2**63 - 1 is 2.0**63 as the double os.stat gives, one past time_t. The
    listing checks it with the file times' one check (tc::holds_file_time) before its time_t cast, which
    was undefined for wholes between 2**63 and 9.3e18 (seen only under -fsanitize=float-cast-overflow,
    which GCC's -fsanitize=undefined leaves out)."""
    far = os.path.join(shm_dir, "far")
    with open(far, "wb") as f:
        f.write(b"1234")
    try:
        os.utime(far, (0, seconds))
    except OverflowError:
        pytest.skip("the platform's utime does not take that time")
    if os.stat(far).st_mtime_ns != seconds * 10 ** 9:
        pytest.skip("the file system clamps that time")
    t = LocalFileMetaTree()
    (e,) = t.get_tree(shm_dir)
    assert (e.size, e.last_modified) == (4, None)
    assert t._get_last_modified(far) is None

def test_unreadable_entries_are_left_out(as_nobody, shared_dir):
    for folder in ("top/open/inner", "top/locked/inner", "top/listable"):
        os.makedirs(os.path.join(shared_dir, folder))
    for name in ("top/open/f", "top/secret", "top/plain", "top/listable/x"):
        with open(os.path.join(shared_dir, name), "w") as f:
            f.write("data")
    os.chmod(os.path.join(shared_dir, "top/locked"), 0o000)
    os.chmod(os.path.join(shared_dir, "top/secret"), 0o000)
    os.chmod(os.path.join(shared_dir, "top/listable"), 0o444)  # names readable, entries not
    r = as_nobody("""
        t = LocalFileMetaTree(max_level=2)
        got = t.get_tree("top")
        print("\\n".join(shape(got)))
        print("SAME", plain(got) == plain(reference_listing(t, "top")))
        print("LISTABLE", [(e.children, e.children_loaded.value) for e in got if e.name == "listable"])
        print("LOCKED", t.get_tree("top/locked"), t.get_tree("top/locked/inner"))
    """)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == [
        "listable/ 0", "open/ 0", "  f 1", "  inner/ 1", "plain 0",
        "SAME True", "LISTABLE [([], 'LOADED')]", "LOCKED [] []"]


def test_listing_refused_after_the_access_test_keeps_what_was_gathered(as_nobody, shared_dir):
    # The access test asks for the real user (root here), opening a folder is
    # done as the effective one (nobody): the listing itself is refused.
    for folder in ("top/a", "top/locked/inner", "top/z"):
        os.makedirs(os.path.join(shared_dir, folder))
    open(os.path.join(shared_dir, "top/a/f"), "w").close()
    os.chmod(os.path.join(shared_dir, "top/locked"), 0o700)
    r = as_nobody("""
        t = LocalFileMetaTree(max_level=1)
        got = t.get_tree("top")
        print("\\n".join(shape(got)))
        print("SAME", plain(got) == plain(reference_listing(t, "top")))
        print("LOCKED", [e.children_loaded.value for e in got if e.name == "locked"], t.get_tree("top/locked"))
    """, real_root=True)
    assert r.returncode == 0, r.stderr
    assert r.stdout.splitlines() == ["a/ 0", "  f 1", "locked/ 0", "z/ 0", "SAME True",
                                     "LOCKED ['LOADED'] []"]


def test_entries_vanishing_during_the_walk(tmp_path):
    # Another thread keeps creating and removing files and folders while the
    # tree is listed: every call gives a list, or the error of a listed folder
    # that vanished before it was read; nothing else.
    root = tmp_path / "churn"
    root.mkdir()
    stop = threading.Event()

    def churn():
        k = 0
        while not stop.is_set():
            k += 1
            d = root / f"d{k % 7}"
            try:
                d.mkdir()
                for i in range(20):
                    (d / f"f{i}").write_bytes(b"x" * i)
                for i in range(20):
                    (d / f"f{i}").unlink()
                d.rmdir()
            except OSError:
                pass

    worker = threading.Thread(target=churn)
    worker.start()
    t = LocalFileMetaTree(max_level=2)
    outcomes = set()
    try:
        for _ in range(300):
            try:
                got = t.get_tree(str(root))
            except (FileNotFoundError, NotADirectoryError) as e:
                assert os.path.dirname(e.filename) == str(root)
                outcomes.add("vanished")
                continue
            outcomes.add("listed")
            for e in got:
                assert e.is_folder and e.prefix == str(root) and e.children_loaded is Load.LOADED
                for f in e.children:
                    assert f.prefix == e.key and not f.is_folder and f.level == 1
                    assert f.size == 0 or f.size == int(f.name[1:])
    finally:
        stop.set()
        worker.join()
    assert "listed" in outcomes


@pytest.mark.parametrize("mtime_ns", [
    1_700_000_000_999_999_500, 1_700_000_000_999_999_499, 1_700_000_000_000_000_500,
    1_700_000_000_000_001_500, 1_700_000_000_123_456_789, 0, -1_500_000_000_250_000_000,
    -1_000_000_001, 13_000_000_000_000_000_000])
@pytest.mark.parametrize("utc", [True, False])
def test_times_equal_the_hosts_conversion(tmp_path, mtime_ns, utc):
    f = tmp_path / "f"
    f.touch()
    os.utime(f, ns=(0, mtime_ns))
    t = LocalFileMetaTree(get_dates_in_utc=utc)
    (e,) = t.get_tree(str(tmp_path))
    expected = datetime.datetime.fromtimestamp(os.stat(f).st_mtime, t.time_zone)
    assert e.last_modified == expected and e.last_modified.tzinfo is t.time_zone
    assert (e.last_modified.utcoffset(), e.last_modified.fold) == (expected.utcoffset(), expected.fold)
    assert t._get_last_modified(str(f)) == expected


def test_first_listings_from_eight_threads_agree(run_py, tmp_path):
    r = run_py(f"""
        import os, sys, threading
        sys.setswitchinterval(1e-5)
        os.chdir({str(tmp_path)!r})
        for i in range(40):
            os.makedirs(f"d/Folder{{i}}/inner")
            for k in range(30):
                open(f"d/Folder{{i}}/f{{k}}.csv", "w").close()
        from tarvenacore.diskindex import LocalFileMetaTree
        assert "tarvenacore.api_def" not in sys.modules
        barrier = threading.Barrier(8)
        results, errors = [None] * 8, []

        def run(k):
            barrier.wait()
            try:
                got = LocalFileMetaTree(max_level=k % 3).get_tree("d")
                results[k] = sum(1 + len(e.children) for e in got)
            except BaseException as e:
                errors.append(repr(e))

        threads = [threading.Thread(target=run, args=(k,)) for k in range(8)]
        for t in threads:
            t.start()
        for t in threads:
            t.join()
        print(errors, results)
    """)
    assert r.check().stdout.split("\n")[0] == "[] [40, 1280, 1280, 40, 1280, 1280, 40, 1280]"
