"""Join with an in-memory frame, and saving to a local CSV file or into memory."""
from __future__ import annotations

import os
import stat

import pandas as pd
import pytest

from tablecraft_support import make_step
from tarvenacore.api_base import InMemoryConnConf, LocalFileConnConf, S3ConnConf
from tarvenacore.basekinds import TRVEng
from tarvenacore.tablecraft import TableCraftC

run = TableCraftC().run_step


@pytest.fixture
def left():
    return pd.DataFrame({"k": [1, 2, 3], "v": ["a", "b", "c"]})


@pytest.fixture
def right():
    return pd.DataFrame({"rk": [1, 2, 4], "v": ["x", "y", "z"]})


def join(right, technique="inner", summary=False, **extra):
    return make_step("JOIN", CONN_CONF=InMemoryConnConf(df=right), LEFT_KEY_COLUMN_NAME="k",
                     RIGHT_KEY_COLUMN_NAME="rk", JOIN_TECHNIQUE=technique, JOIN_SUFFIX_FOR_OVERLAP="_r",
                     JOIN_SUMMARY_COLUMN=summary, **extra)


def test_join_techniques_and_overlap_suffix(left, right, capsys):
    before = (left.copy(), right.copy())
    out = run(left, join(right, "Left"))
    assert list(out.columns) == ["k", "v", "rk", "v_r"] and len(out) == 3 and "_merge" not in out
    cross = run(left, join(right, "CROSS"))
    assert len(cross) == 9 and capsys.readouterr().out == ""
    with pytest.raises(ValueError):  # " cross" is not taken for a cross join
        run(left, join(right, " cross"))
    pd.testing.assert_frame_equal(left, before[0])
    pd.testing.assert_frame_equal(right, before[1])


def test_summary_column(left, right):
    out = run(left, join(right, "outer", summary=True))
    assert "_join_summary" in out and "_merge" not in out
    assert sorted(out["_join_summary"].astype(str)) == ["both", "both", "left_only", "right_only"]
    named = run(left, join(right, "outer", summary="side"))
    assert "side" in named and "_join_summary" not in named


@pytest.mark.parametrize("engine, printed, indicator", [
    (TRVEng.DASK, True, True), (TRVEng.SPARK, True, False), (TRVEng.RAPIDS, False, True)])
def test_engine_differences(monkeypatch, capsys, left, engine, printed, indicator):
    seen = {}

    class Left:
        def merge(self, right, **options):
            seen.update(options)
            return pd.DataFrame({"_merge": [1]})

    monkeypatch.setattr(TableCraftC, "get_eng", staticmethod(lambda df: engine))
    out = run(Left(), join(left, "cross", summary=True))
    assert capsys.readouterr().out == ("Cross join is experimental and might not work.\n" if printed else "")
    assert ("indicator" in seen) == indicator and seen["how"] == "cross" and "left_on" not in seen
    assert list(out.columns) == (["_join_summary"] if indicator else ["_merge"])


def test_join_refuses_other_connections(left, tmp_path):
    step = join(left)
    step.step_params[next(k for k in step.step_params if k == "CONN_CONF")] = LocalFileConnConf(
        file_path=str(tmp_path / "x.csv"))
    with pytest.raises(AssertionError, match="^Local tarvenacore can only join in memory. Use Node for other connections$"):
        run(left, step)


def save(record):
    return make_step("SAVE", CONN_CONF=record)


def test_save_replaces_a_file_whole(tmp_path):
    target = tmp_path / "out.csv"
    target.write_text("old contents\n")
    frame = pd.DataFrame({"naïve": ["é", None], "n": [1, 2]}, index=[7, 9])
    assert run(frame, save(LocalFileConnConf(file_path=str(target)))) is frame
    assert target.read_bytes() == "naïve,n\né,1\n,2\n".encode("utf-8")
    assert os.listdir(tmp_path) == ["out.csv"]


@pytest.mark.parametrize("old_mode", [0o644, 0o755, None])
def test_save_keeps_the_permission_bits_of_the_replaced_file(tmp_path, old_mode):
    target = tmp_path / "out.csv"
    if old_mode is not None:
        target.write_text("old contents\n")
        os.chmod(target, old_mode)
    run(pd.DataFrame({"a": [1]}), save(LocalFileConnConf(file_path=str(target))))
    umask = os.umask(0)
    os.umask(umask)
    expected = 0o666 & ~umask if old_mode is None else old_mode  # a new file gets the usual default
    assert target.read_text() == "a\n1\n" and os.stat(target).st_mode & 0o7777 == expected


def test_save_of_a_new_file_takes_the_usual_mode_and_expands_home(tmp_path, monkeypatch):
    monkeypatch.setenv("HOME", str(tmp_path))
    monkeypatch.chdir(tmp_path)
    old = os.umask(0o022)
    try:
        run(pd.DataFrame({"a": [1]}), save(LocalFileConnConf(file_path="~/export.csv")))
    finally:
        os.umask(old)
    assert sorted(os.listdir(tmp_path)) == ["export.csv"]  # nothing named "~"
    assert stat.S_IMODE((tmp_path / "export.csv").stat().st_mode) == 0o644


def test_failed_write_keeps_the_old_file(tmp_path, monkeypatch):
    target = tmp_path / "out.csv"
    target.write_text("old contents\n")

    def broken(self, out, **kwargs):  # handed the open working file
        out.write("half")
        out.flush()
        raise OSError("disk full")

    monkeypatch.setattr(pd.DataFrame, "to_csv", broken)
    with pytest.raises(OSError, match="disk full"):
        run(pd.DataFrame({"a": [1]}), save(LocalFileConnConf(file_path=str(target))))
    assert target.read_text() == "old contents\n" and os.listdir(tmp_path) == ["out.csv"]


def test_save_onto_a_folder_writes_nothing(tmp_path):
    (tmp_path / "dir").mkdir()
    with pytest.raises(OSError):
        run(pd.DataFrame({"a": [1]}), save(LocalFileConnConf(file_path=str(tmp_path / "dir"))))
    assert os.listdir(tmp_path) == ["dir"] and os.listdir(tmp_path / "dir") == []


def test_save_without_path_and_to_other_destinations(tmp_path):
    with pytest.raises(AssertionError) as info:
        run(pd.DataFrame(), save(LocalFileConnConf(file_path="")))
    assert str(info.value) == ""
    with pytest.raises(SystemError, match="^Saving to S3 can only happen on Worker$"):
        run(pd.DataFrame(), save(S3ConnConf(s3_bucket="b", file_path="k.csv")))


def test_in_memory_save_is_a_deep_copy():
    frame = pd.DataFrame({"a": [1, 2]})
    record = InMemoryConnConf()
    assert run(frame, save(record)) is frame
    frame.loc[0, "a"] = 99
    assert list(record.df["a"]) == [1, 2]
