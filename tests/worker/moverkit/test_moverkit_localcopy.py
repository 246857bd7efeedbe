"""Local copies on real temporary files: content, permission bits and times."""
import os
import stat

import pytest

import tarvenacore.moverkit as mk
from tarvenacore.api_def import FileStatus

from moverkit_helpers import write

H = mk.LocalToLocalFileTransferHandler


def run(h):
    assert h.load_source_file_status().success
    assert h.load_target_file_status().success
    h.transfer()


def test_copy_keeps_content_mode_and_times(tmp_path, progress, core_log):
    src = tmp_path / "data" / "in"
    a = write(src / "a" / "b.txt", b"hello", 1700000000.123456)
    os.chmod(a, 0o640)
    x = write(src / "x.sh", b"#!/bin/sh\n", 1600000000)
    os.chmod(x, 0o755)
    out = tmp_path / "out" / "new"
    h = H([str(src)], str(out), progress, str(src))
    assert h.target_path_list == [str(out) + "/"]
    run(h)
    for name, mode in (("a/b.txt", 0o640), ("x.sh", 0o755)):
        s, t = os.stat(src / name), os.stat(out / name)
        assert stat.S_IMODE(t.st_mode) == mode
        assert t.st_mtime_ns == s.st_mtime_ns and t.st_atime_ns == s.st_mtime_ns
        assert (out / name).read_bytes() == (src / name).read_bytes()
    assert progress.calls == [(a, 5), (x, 10)]
    assert f"Saved file {out}/a/b.txt" in core_log.lines("DEBUG")


def test_changed_target_is_overwritten_and_unchanged_skipped(tmp_path, progress, core_log):
    src, out = tmp_path / "in", tmp_path / "out"
    a = write(src / "a.txt", b"aaa", 1700000000.5)
    b = write(src / "b.txt", b"bbb", 1700000000.5)
    run(H([str(src)], str(out), None, str(src)))
    write(out / "b.txt", b"locally changed", 5)
    run(H([str(src)], str(out), progress, str(src)))
    assert progress.calls == [(b, 3)]
    assert (out / "b.txt").read_bytes() == b"bbb" and os.stat(out / "b.txt").st_mtime == 1700000000.5
    assert f"File not changed, will not be copied. {a}" in core_log.lines("DEBUG")
    run(H([str(src)], str(out), progress, str(src), False))  # skipping off: everything again
    assert [c[0] for c in progress.calls] == [b, a, b]


@pytest.mark.parametrize("target, copied", [
    (FileStatus("T/a.txt", 3, 100.00005), False),
    (FileStatus("T/a.txt", 3, 100.0001), True),
    (FileStatus("T/a.txt", 4, 100.0), True),
    (FileStatus("T/other.txt", 3, 100.0), True),
])
def test_skip_rule(tmp_path, target, copied):
    a = write(tmp_path / "in" / "a.txt", b"abc", 100.0)
    h = H([a], str(tmp_path / "out"), None, str(tmp_path / "in"))
    h.load_source_file_status()
    h.target_file_status_list = [FileStatus(target.file_path.replace("T", str(tmp_path / "out")),
                                            target.file_size, target.file_epoch)]
    h.transfer()
    assert (tmp_path / "out" / "a.txt").exists() is copied


@pytest.mark.parametrize("source, cut, target_list, per_file", [
    ("/data/in/a/b.txt", "/data/in/", "/out/a/b.txt", "/out/a/b.txt"),
    ("/data/in/a/b.txt", "/data/in", "/out/a/b.txt", "/out/a/b.txt"),  # one leading separator dropped
    ("/data/in/a/in/b", "in/", "/out/data/a/in/b", "/out/data/a/in/b"),  # first occurrence only
    ("/data/a.txt", "", "/out/data/a.txt", "/out/data/a.txt"),
    ("\\win\\a.txt", "", "/out/win\\a.txt", "/out/win\\a.txt"),  # a leading backslash goes too
])
def test_target_paths(source, cut, target_list, per_file):
    assert H([source], "/out", None, cut).target_path_list == [target_list]
    assert H._generate_path_for_target(source, "/out", cut) == per_file


def test_cut_is_required():
    with pytest.raises(AssertionError):
        H(["/a"], "/out")
    h = H([], "/out")  # an empty list needs no cut
    assert h.target_path_list == []
    h.source_file_status_list = []
    h.transfer()  # copies nothing, even without the target listing


def test_transfer_needs_the_listings(tmp_path):
    a = write(tmp_path / "a.txt")
    h = H([a], str(tmp_path / "out"), None, str(tmp_path))
    with pytest.raises(AssertionError):
        h.transfer()
    h.load_source_file_status()
    with pytest.raises(AssertionError):
        h.transfer()
    assert not (tmp_path / "out").exists()


def test_missing_source_fails(tmp_path):
    h = H([str(tmp_path / "gone.txt")], str(tmp_path / "out"), None, str(tmp_path))
    h.load_source_file_status()
    h.load_target_file_status()
    with pytest.raises(FileNotFoundError):
        h.transfer()


def test_empty_file_is_copied(tmp_path, progress):
    e = write(tmp_path / "in" / "e.txt", b"", 99)
    run(H([e], str(tmp_path / "out"), progress, str(tmp_path / "in")))
    assert (tmp_path / "out" / "e.txt").read_bytes() == b"" and progress.calls == [(e, 0)]


def test_unreadable_source_as_an_unprivileged_user(open_tmp):
    from moverkit_helpers import as_nobody
    tmp_path = open_tmp
    secret = write(tmp_path / "in" / "secret.txt", b"abc")
    os.chmod(tmp_path / "in", 0o755)
    os.chmod(secret, 0o000)
    ok = write(tmp_path / "in" / "a.txt", b"abc")
    os.chmod(ok, 0o644)

    def attempt():
        h = H([ok, secret], str(tmp_path / "out"), None, str(tmp_path / "in"))
        h.load_source_file_status()
        h.load_target_file_status()
        try:
            h.transfer()
        except PermissionError as e:
            return f"refused {e.filename}"
        return "copied"
    assert as_nobody(attempt) == f"refused {secret}"
    assert (tmp_path / "out" / "a.txt").read_bytes() == b"abc"  # the file before it stays copied
    assert not (tmp_path / "out" / "secret.txt").exists()


def test_progress_callback_error_ends_the_copy(tmp_path):
    write(tmp_path / "in" / "a.txt")
    write(tmp_path / "in" / "b.txt")

    def boom(path, n):
        raise RuntimeError("enough")
    h = H([str(tmp_path / "in")], str(tmp_path / "out"), boom, str(tmp_path / "in"), False)
    h.load_source_file_status()
    h.load_target_file_status()
    with pytest.raises(RuntimeError, match="enough"):
        h.transfer()
    assert os.listdir(tmp_path / "out") == ["a.txt"]


def test_failed_copy_leaves_the_older_target_whole(tmp_path, run_py):
    """A copy that fails after 1 MiB (the file size limit of the process) keeps the old target."""
    src, dst = tmp_path / "in", tmp_path / "out"
    write(src / "big.bin", os.urandom(3 << 20))
    write(dst / "big.bin", b"good older content")
    run_py(f"""
        import os, resource, signal
        import tarvenacore.moverkit as mk
        signal.signal(signal.SIGXFSZ, signal.SIG_IGN)
        resource.setrlimit(resource.RLIMIT_FSIZE, (1 << 20, resource.RLIM_INFINITY))
        h = mk.LocalToLocalFileTransferHandler([{str(src / "big.bin")!r}], {str(dst)!r}, None, {str(src)!r})
        assert h.load_source_file_status().success and h.load_target_file_status().success
        try:
            h.transfer()
        except OSError as e:
            assert e.errno == 27, e  # EFBIG
        else:
            raise SystemExit("copied beyond the limit")
    """).check()
    assert (dst / "big.bin").read_bytes() == b"good older content"
    assert os.listdir(dst) == ["big.bin"]
