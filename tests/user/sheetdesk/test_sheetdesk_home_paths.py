"""A local path a user gives the worksheet manager may begin with "~" for the
home folder: every public operation that writes or reads a local path takes
it there, and nothing is ever made in a folder named "~" under the working
folder. The operations are walked from the manager's own list of methods, so
one that takes a local path and has no row here fails."""
import inspect
import os
from pathlib import Path

import pandas as pd
import pytest

from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.sheetdesk import WorksheetManager

FRAME = pd.DataFrame({"a": [1, 2], "b": ["x", "y"]})

# operation -> how it is given "~<rest>" and the file it then makes or reads
# (a call returning a result object must report success)
WRITES = {
    "export_to_csv": lambda m, p: m.export_to_csv(p + ".csv"),
    "export_to_json": lambda m, p: m.export_to_json(p + ".json"),
    "export_to_xl": lambda m, p: m.export_to_xl(p + ".xlsx"),
    "save_sheetkit_to_local_path": lambda m, p: m.save_sheetkit_to_local_path(p + ".trv"),
    "save_sheetkit": lambda m, p: m.save_sheetkit(LocalFileConnConf(file_path=p + ".trv")),
}
SUFFIX = {"export_to_csv": ".csv", "export_to_json": ".json", "export_to_xl": ".xlsx",
          "save_sheetkit_to_local_path": ".trv", "save_sheetkit": ".trv"}
# operations that read a local file given by the user (the file is made first)
READS = {
    "load_sheetkit": lambda m, p: m.load_sheetkit(LocalFileConnConf(file_path=p + ".trv")),
    "load": lambda m, p: m.load(LocalFileConnConf(file_path=p + ".csv")),
}
# operations whose path is no local path of the user's
ELSEWHERE = {
    "import_from_xl": "sends the workbook to the worker; walked below with a missing file",
}
PATH_PARAMETERS = ("file_path", "export_file_path", "import_file_path", "conn_conf", "dest_conn_conf",
                   "source_conn_conf")


def test_every_operation_taking_a_local_path_has_a_row():
    taking = set()
    for name, member in inspect.getmembers(WorksheetManager):
        if name.startswith("_") or not callable(member):
            continue
        if set(inspect.signature(member).parameters) & set(PATH_PARAMETERS):
            taking.add(name)
    assert taking == set(WRITES) | set(READS) | set(ELSEWHERE)


@pytest.fixture
def in_work_folder(tmp_path, monkeypatch):
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    yield work
    assert not (work / "~").exists()


@pytest.mark.parametrize("name", WRITES)
@pytest.mark.parametrize("rest, where", [("/w", "w"), ("/sub/w", "sub/w")])
def test_a_leading_tilde_writes_into_home(name, rest, where, in_work_folder):
    home = os.path.expanduser("~")
    if where == "sub/w":
        os.makedirs(os.path.join(home, "sub"), exist_ok=True)
    m = WorksheetManager()
    m.load_df(FRAME.copy())
    result = WRITES[name](m, "~" + rest)
    assert result is None or result.success, result.msgs
    target = Path(home + rest + SUFFIX[name])
    assert target.is_file() and target.stat().st_size > 0
    assert list(in_work_folder.iterdir()) == []


@pytest.mark.parametrize("name", READS)
def test_a_leading_tilde_reads_from_home(name, in_work_folder):
    m = WorksheetManager()
    m.load_df(FRAME.copy())
    assert m.save_sheetkit_to_local_path("~/r.trv").success
    FRAME.to_csv(os.path.join(os.path.expanduser("~"), "r.csv"), index=False)
    fresh = WorksheetManager()
    result = READS[name](fresh, "~/r")
    assert result.success, result.msgs
    assert fresh.sheetkit.df[["a", "b"]].astype(str).values.tolist() == [["1", "x"], ["2", "y"]]


def test_a_workbook_to_import_is_looked_up_in_home(in_work_folder):
    with pytest.raises(FileNotFoundError, match=r"Excel file .*/book\.xlsx not found") as caught:
        WorksheetManager().import_from_xl("~/book.xlsx")
    assert str(caught.value).startswith("Excel file " + os.path.expanduser("~"))


def test_a_path_object_in_a_connection_is_expanded_too(in_work_folder):
    m = WorksheetManager()
    m.load_df(FRAME.copy())
    assert m.save_sheetkit(LocalFileConnConf(file_path=Path("~/p.trv"))).success
    assert Path(os.path.expanduser("~"), "p.trv").is_file()


def test_another_users_home_is_never_looked_up(in_work_folder, tmp_path, monkeypatch):
    # "~w.csv" would be the home folder of a user "w.csv": the path stays as written, relative to the work folder
    m = WorksheetManager()
    m.load_df(FRAME.copy())
    assert m.export_to_csv("~w.csv").success
    assert [p.name for p in in_work_folder.iterdir()] == ["~w.csv"]
    (in_work_folder / "~w.csv").unlink()
    monkeypatch.setenv("HOME", "/")  # with the root as home too ("~tmp/x" is no "/tmp/x")
    FRAME.to_csv(tmp_path / "r.csv", index=False)
    conf = LocalFileConnConf(file_path="~" + str(tmp_path / "r.csv").lstrip("/"))
    assert not WorksheetManager().load(conf).success
    assert conf.file_path == "~" + str(tmp_path / "r.csv").lstrip("/")


@pytest.mark.parametrize("path", ["conf/~/w.csv", "/abs/~w.csv"])
def test_a_tilde_further_on_stays(path, in_work_folder, tmp_path):
    target = path if not path.startswith("/") else str(tmp_path) + path
    os.makedirs(os.path.dirname(target), exist_ok=True)
    m = WorksheetManager()
    m.load_df(FRAME.copy())
    assert m.export_to_csv(target).success
    assert os.path.isfile(target)
    if not path.startswith("/"):
        (in_work_folder / "conf" / "~" / "w.csv").unlink()
        (in_work_folder / "conf" / "~").rmdir()
        (in_work_folder / "conf").rmdir()


@pytest.mark.parametrize("home, rest", [
    ("/", "/{data}/r.csv"),  # the root as home: "~/x" is "/x", as the host's expansion gives it
    ("", "/{data}/r.csv"),  # HOME set empty: the host takes the root too
    ("{data}/", "/r.csv"),  # a home with a trailing "/" and a blank and a letter beyond ASCII in it
])
def test_the_home_folder_however_it_is_written(home, rest, tmp_path, monkeypatch, in_work_folder):
    data = tmp_path / "dätä d"
    data.mkdir()
    FRAME.to_csv(data / "r.csv", index=False)
    monkeypatch.setenv("HOME", home.format(data=data))
    given = "~" + rest.format(data=str(data).lstrip("/"))
    conf = LocalFileConnConf(file_path=given)
    result = WorksheetManager().load(conf)
    assert result.success, result.msgs
    assert conf.file_path == str(data / "r.csv")
    if rest.startswith("/"):
        assert conf.file_path == os.path.expanduser(given)  # as the host expands "~/..."
