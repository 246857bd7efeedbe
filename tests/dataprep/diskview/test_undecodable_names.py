"""File names that are not UTF-8 reach Python as surrogate-escaped text: every
message built from such a path carries the path as the host gives it."""
import os

import pandas as pd
import pytest

from tarvenacore.diskview import LocalFile

NAME = os.fsdecode(b"\xff\xfe")  # "\udcff\udcfe"


def make(path, text="a,b\n1,2\n3,4\n"):
    with open(path, "w") as f:
        f.write(text)
    return path


@pytest.mark.parametrize("suffix,text", [
    (".csv", "a,b\n1,2\n3,4\n"), (".txt", "plain words\n"), (".json", '{"a": '), (".bin", "\x00\x01")])
def test_read_statistics(lf, in_tmp, logs, suffix, text):
    path = make(NAME + suffix, text)
    stats = lf.get_file_read_stats(path)
    assert stats.file_size == os.path.getsize(path)
    for line in logs.lines():
        assert "\ufffd" not in line
    if suffix == ".json":
        assert "Could not make json pretty for " + path in logs.lines("debug")
    if suffix == ".bin":
        assert "File detected as binary, skipping preview: " + path in logs.lines("debug")


def test_failure_messages_keep_the_path(lf, in_tmp, logs):
    bad_xlsx = make(NAME + ".xlsx", "not a workbook")
    assert lf.get_file_read_stats(bad_xlsx).preview_df is None
    assert logs.lines("debug") == ["Could not read df from Excel file " + bad_xlsx]
    empty = make(NAME + ".csv", "")
    with pytest.raises(OSError) as ei:
        lf.get_file_read_stats(empty)
    assert str(ei.value).endswith("File path: " + empty)
    assert logs.lines("error") == ["Could not get file stats " + empty]
    with pytest.raises(FileNotFoundError) as ei:
        lf._get_file_read_stats(NAME + "gone.csv")
    assert str(ei.value) == "File not found " + NAME + "gone.csv"
    with pytest.raises(NotImplementedError) as ei:
        LocalFile.load_non_csv(NAME + ".XLSX")
    assert str(ei.value) == "File type not supported yet. " + NAME + ".XLSX"
    with pytest.raises(FileNotFoundError) as ei:
        LocalFile.get_full_path(NAME, "dir" + NAME)
    assert str(ei.value) == f"File {NAME} not found in dir dir{NAME}"


def test_random_fallback(lf, in_tmp, logs, monkeypatch):
    path = make(NAME + ".csv", "a,b\n" + "".join(f"{i},{i}\n" for i in range(50)))

    def broken(*a, **kw):
        raise RuntimeError("no chunks today")

    monkeypatch.setattr(pd, "read_table", broken)
    assert len(lf._load_random(path, "utf-8", 10, 50)) == 10
    assert logs.lines("warning") == ["Could not load " + path + " random"]


def test_delete_keys_deletes_every_key(lf, in_tmp, logs):
    os.makedirs("d" + NAME)
    keys = [make(NAME + "1"), make("d" + NAME + "/x"), "d" + NAME, make(NAME + "2")]
    lf.delete_keys(keys)
    assert os.listdir(".") == []
    assert logs.lines("info") == [
        "Deleted file : " + keys[0], "Deleted file : " + keys[1], "Deleted empty folder : " + keys[2],
        "Deleted file : " + keys[3]]
    os.makedirs("t" + NAME + "/sub")
    lf.delete_keys(["t" + NAME], delete_sub_keys=True)
    assert logs.lines("info")[-1] == "Deleted all files and folders under key : t" + NAME
