"""CSV and JSON exports of the worksheet's frame: files read back, the move
through the working file, replaced files and failures."""
import json
import os
import stat

import numpy as np
import pandas as pd
import pytest

from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState

FRAME = pd.DataFrame({"a": [1, 2, 3], "b": ["x", None, 'q"uote'], "c": [1.5, np.nan, 2.25]}, index=[5, 6, 7])


def manager(df=FRAME):
    m = WorksheetManager()
    m.load_df(df)
    return m


def entries(m):
    return [(e.activity_state, e.activity_text) for e in m.sheetkit.activity_log_list]


def test_csv_export_reads_back(tmp_path):
    m = manager()
    path = tmp_path / "out.csv.gz"  # a compression suffix still gets plain text
    result = m.export_to_csv(str(path))
    assert (result.success, result.msg) == (True, "Completed saving to csv")
    assert path.read_text(encoding="utf-8") == 'a,b,c\n1,x,1.5\n2,,\n3,"q""uote",2.25\n'
    assert pd.read_csv(path, compression=None)["c"].tolist()[::2] == [1.5, 2.25]
    assert entries(m) == [(ActivityState.SUCCESSFUL, "Saving csv to " + str(path))]
    assert not (tmp_path / "out.csv.gz.tmp").exists()


def test_json_export_reads_back(tmp_path):
    m = manager()
    path = tmp_path / "out.json"
    result = m.export_to_json(str(path))
    assert (result.success, result.msg) == (True, "Completed saving to json")
    doc = json.loads(path.read_text())
    assert doc == {"a": {"5": 1, "6": 2, "7": 3}, "b": {"5": "x", "6": None, "7": 'q"uote'},
                   "c": {"5": 1.5, "6": None, "7": 2.25}}
    assert entries(m)[-1] == (ActivityState.SUCCESSFUL, "Saving json to " + str(path))


def test_existing_target_and_leftover_working_file(tmp_path):
    path = tmp_path / "out.csv"
    path.write_text("old")
    os.chmod(path, 0o640)
    (tmp_path / "out.csv.tmp").write_text("a file of that name is not the working file")
    assert manager().export_to_csv(str(path)).success
    assert path.read_text().startswith("a,b,c\n")
    assert sorted(os.listdir(tmp_path)) == ["out.csv", "out.csv.tmp"]
    assert (tmp_path / "out.csv.tmp").read_text() == "a file of that name is not the working file"
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o640  # the replaced file's permission bits stay


def test_repeated_labels_fail_for_json_only(tmp_path):
    df = pd.DataFrame({"a": [1, 2]}, index=[0, 0])
    m = manager(df)
    assert m.export_to_csv(str(tmp_path / "d.csv")).success
    result = m.export_to_json(str(tmp_path / "d.json"))
    assert result.error and result.msg.startswith("Could not save to json\n\nValueError occurred: ")
    assert not (tmp_path / "d.json").exists()
    assert entries(m)[-2] == (ActivityState.SUCCESSFUL, "Saving json to " + str(tmp_path / "d.json"))
    assert entries(m)[-1][0] == ActivityState.ERROR


def test_failures_are_results(tmp_path, capture_logs):
    logs = capture_logs("tarvena.core")
    m = manager()
    result = m.export_to_csv(str(tmp_path / "missing" / "x.csv"))
    assert result.error and "FileNotFoundError occurred: [Errno 2] No such file or directory" in result.msg
    assert "Could not save to csv" in logs.lines("ERROR")
    # a target that is a folder: the working file is removed again
    (tmp_path / "folder.csv").mkdir()
    assert m.export_to_csv(str(tmp_path / "folder.csv")).error
    assert os.listdir(tmp_path) == ["folder.csv"] and os.listdir(tmp_path / "folder.csv") == []
    m.sheetkit.df = None
    assert m.export_to_json(str(tmp_path / "n.json")).error
    m.sheetkit = None
    result = m.export_to_csv(str(tmp_path / "n.csv"))
    assert result.error and result.msg.startswith("Could not save to csv")
    with pytest.raises(TypeError, match="file_path"):
        m.export_to_csv(None)


def test_working_file_that_never_appears(tmp_path, monkeypatch):
    monkeypatch.setattr(pd.DataFrame, "to_csv", lambda *a, **k: None)
    result = manager().export_to_csv(str(tmp_path / "x.csv"))
    assert result.error and "The writer wrote nothing to the working file" in result.msg
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("export, name", [("export_to_csv", "out.csv"), ("export_to_json", "out.json"),
                                          ("export_to_xl", "out.xlsx")])
def test_a_link_at_the_old_working_name_is_never_written_through(tmp_path, export, name):
    victim = tmp_path / "victim"
    victim.write_text("not to be touched")
    path = tmp_path / name
    os.symlink(victim, str(path) + ".tmp")
    result = getattr(manager(), export)(str(path))
    assert result.success, result.msg
    assert victim.read_text() == "not to be touched"
    assert os.path.islink(str(path) + ".tmp") and path.is_file() and not path.is_symlink()
    assert sorted(os.listdir(tmp_path)) == sorted(["victim", name, name + ".tmp"])  # no working file left

