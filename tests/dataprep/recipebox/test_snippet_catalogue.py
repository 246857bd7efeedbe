import os
import shutil
import tempfile
from pathlib import Path

import pytest

from tarvenacore.recipebox import SnippetHelper as H

SNIPPET = 'def {name}(df, n: int = 1):\n    """Does {name}."""\n    return df\n'


def write(folder: Path, name: str, text: str | None = None, **kw):
    folder.mkdir(parents=True, exist_ok=True)
    path = folder / name
    stem = name[:-3] if name.endswith(".py") else name
    path.write_text(SNIPPET.format(name=stem) if text is None else text, **kw)
    return path


@pytest.fixture
def open_dir():
    """A folder every user can enter (pytest's temporary folders are root's only)."""
    path = tempfile.mkdtemp(prefix="tc-snips-", dir="/tmp")
    os.chmod(path, 0o755)
    yield Path(path)
    shutil.rmtree(path)


def test_root_folders_in_code_point_order(tmp_path):
    for name in ["a", "B", "2_a", "10_b", ".git"]:
        (tmp_path / name).mkdir()
    (tmp_path / "notes.txt").write_text("x")
    write(tmp_path / "a", "one.py")
    write(tmp_path / ".git", "hidden.py")
    catalogue = H.generate_snippets_for_root_dir(str(tmp_path), True)
    assert [c for c, _ in catalogue] == ["B", "A", "B", "A"]
    assert [len(r) for _, r in catalogue] == [0, 0, 0, 1]
    [record] = catalogue[3][1]
    assert (record.category, record.system_snippet, record.short_desc) == ("A", True, "Does one.")
    assert isinstance(catalogue[0], tuple)


def test_folder_entries(tmp_path):
    folder = tmp_path / "01_x"
    write(folder, "a.py")
    write(folder, ".b.py", SNIPPET.format(name=".b"))
    write(folder, "notes.txt")
    write(folder, "upper.PY")
    (folder / "c").mkdir()
    write(folder / "c", "deep.py")
    records = H.generate_snippets_for_dir(str(folder), False, "X")
    listed = [n for n in os.listdir(folder) if n.endswith(".py")]
    assert [r.snippet_path for r in records] == [str(folder / n) for n in listed]
    assert {r.file_name for r in records} == {"a", ".b"}
    assert all(r.category == "X" and r.system_snippet is False for r in records)


def test_missing_or_plain_file_folder_gives_nothing(tmp_path, capture_logs):
    logs = capture_logs("tarvena.core")
    assert H.generate_snippets_for_dir(str(tmp_path / "nope"), False, None) == []
    assert H.generate_snippets_for_dir(str(write(tmp_path, "f.py")), False, None) == []
    assert logs.records == []
    with pytest.raises(FileNotFoundError):
        H.generate_snippets_for_root_dir(str(tmp_path / "nope"), False)


def test_bad_files_are_logged_and_skipped(tmp_path, capture_logs):
    logs = capture_logs("tarvena.core")
    folder = tmp_path / "cat"
    write(folder, "good.py")
    (folder / "latin.py").write_bytes(b"# caf\xe9\n")
    write(folder, "broken.py", "def broken(df:\n")
    write(folder, "nodf.py", "def nodf(x):\n    pass\n")
    (folder / "dir.py").mkdir()
    os.mkfifo(folder / "pipe.py")
    os.symlink("/dev/zero", folder / "zero.py")
    records = {r.file_name: r for r in H.generate_snippets_for_dir(str(folder), False, "Cat")}
    assert set(records) == {"good", "broken"}
    assert records["broken"].has_errors and records["broken"].short_desc.startswith("ERROR: SyntaxError")
    failed = sorted(m for lvl, m, tb in logs.entries if m.startswith("Could not get snippet code for ") and tb)
    assert failed == sorted(f"Could not get snippet code for {folder / n}"
                            for n in ["latin.py", "nodf.py", "dir.py", "pipe.py", "zero.py"])


def test_unicode_names(tmp_path):
    folder = tmp_path / "02_données_été"
    write(folder, "nettoyer_éàü.py")
    [(category, [record])] = H.generate_snippets_for_root_dir(str(tmp_path), None)
    assert category == "Données été"
    assert (record.primary_function_name, record.name_for_users, record.has_errors) == (
        "nettoyer_éàü", "Nettoyer éàü", False)


def test_paths_under_home_are_shared_with_tilde(isolated_env):
    write(isolated_env / "snips" / "01_a", "x.py")
    [(_, [record])] = H.generate_snippets_for_root_dir(str(isolated_env / "snips"), False)
    assert record.snippet_path == "~/snips/01_a/x.py"


def test_unreadable_file_is_skipped_for_an_unprivileged_user(open_dir, run_py):
    folder = open_dir / "01_cat"
    write(folder, "ok.py")
    secret = write(folder, "secret.py")
    os.chmod(folder, 0o755)
    os.chmod(folder / "ok.py", 0o644)
    os.chmod(secret, 0o600)
    out = run_py(f"""
        import logging, os
        from tarvenacore.recipebox import SnippetHelper
        import tarvenacore.util, traceback, fnmatch, stat, inspect  # the interpreter lives in root's folder
        lines = []
        class Keep(logging.Handler):
            def emit(self, record):
                lines.append((record.getMessage(), record.exc_info[0].__name__))
        SnippetHelper.logger.addHandler(Keep())
        os.setgid(65534); os.setuid(65534)
        cat = SnippetHelper.generate_snippets_for_root_dir({str(open_dir)!r}, False)
        print("RESULT", [(c, [r.file_name for r in recs]) for c, recs in cat])
        print("RESULT", lines)
    """).check().stdout.splitlines()
    out = [line[len("RESULT "):] for line in out if line.startswith("RESULT ")]
    assert out[0] == "[('Cat', ['ok'])]", out
    assert out[1] == repr([(f"Could not get snippet code for {secret}", "PermissionError")])


@pytest.mark.parametrize("folder, category", [
    ("01_data_cleaning", "Data cleaning"), ("02_ML", "ML"), ("10_SQL_tools", "Sql tools"), ("2024_Q1", "Q1"),
    ("misc", "Misc"), ("my_tools", "My tools"), ("v2_tools", "V2 tools"), ("123", "123"), ("1_", ""),
    ("_private", " private"), ("٣_x", "X"), ("½_x", "X"), ("01_", ""), ("ß_x", "SS x"), ("Éa_B", "Éa b"),
])
def test_category_names(folder, category):
    assert H.get_category_name(folder) == category


@pytest.mark.parametrize("home, path, shared", [
    ("/home/ann", "/home/ann/snips/01_a/x.py", "~/snips/01_a/x.py"),
    ("/home/ann", "/opt/snips/x.py", "/opt/snips/x.py"),
    ("/home/ann", "/home/ann", "~"),
    ("/home/ann", "/home/anna/x.py", "/home/anna/x.py"),
    ("/home/ann", "/srv/home/ann/x.py", "/srv/home/ann/x.py"),
    ("/home/ann/", "/home/ann/x.py", "~/x.py"),
    ("/home/ann", "C:\\snips\\x.py", "C:/snips/x.py"),
    ("/", "/x.py", "/x.py"),
    ("~", "~/x.py", "~/x.py"),
])
def test_sharing_friendly_path(home, path, shared, monkeypatch):
    monkeypatch.setenv("HOME", home)
    assert H.get_snippet_sharing_friendly_path(path) == shared


@pytest.mark.parametrize("fn, args, arg", [
    ("generate_snippets_for_root_dir", (None, False), "snippet_root_dir"),
    ("generate_snippets_for_dir", (b"/x", False, None), "snippet_dir_path"),
    ("generate_snippets_for_dir", ("/x", False, 1), "category"),
    ("get_category_name", (1,), "snippet_dir"),
    ("get_snippet_sharing_friendly_path", (Path("/x"),), "snippet_path"),
])
def test_argument_types(fn, args, arg):
    with pytest.raises(TypeError, match=f"^Argument '{arg}' has incorrect type"):
        getattr(H, fn)(*args)


@pytest.mark.parametrize("path, shared", [
    ("C:\\Users\\ann\\snips\\x.py", "~/snips/x.py"),
    ("D:\\snips\\x.py", "D:/snips/x.py"),
    ("C:\\Users\\anna\\x.py", "C:/Users/anna/x.py"),
])
def test_sharing_friendly_path_with_a_windows_home(path, shared, monkeypatch):
    monkeypatch.setattr(os, "altsep", "\\")  # the separators are read when the path is converted
    monkeypatch.setenv("HOME", "C:\\Users\\ann")
    assert H.get_snippet_sharing_friendly_path(path) == shared
