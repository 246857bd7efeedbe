"""Worksheet files: writing (home paths, tokens, samples), saving to a local
path and opening again, refused locations, and files that are not worksheets."""
import io
import json
import os
import zipfile

import numpy as np
import pandas as pd
import pytest

from tarvenacore.api_base import InMemoryConnConf, LocalFileConnConf, S3ConnConf
from tarvenacore.diskview import SheetKitFile
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState
from tarvenacore.steps import Step, StepParam, StepType

FRAME = pd.DataFrame({"a": [3, 1, 2, 5], "b": ["x", "y", "z", "w"], "c": [1.5, None, 2.5, 4.0]})


def formula(name, expr):
    return Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: name, StepParam.FORMULA_EXPRESSION: expr})


def loaded(home, rows=FRAME):
    """A manager that loaded a CSV file in the home folder and ran two steps."""
    (home / "data").mkdir(exist_ok=True)
    rows.to_csv(home / "data" / "sales.csv", index=False)
    m = WorksheetManager()
    assert m.load(LocalFileConnConf(file_path=str(home / "data" / "sales.csv"))).success
    results = m.run_step_list([formula("d", "col[a] * 2"),
                               Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[a] > 1"})])
    assert all(r.success for r in results)
    return m


def entries(m):
    return [(e.activity_state, e.activity_text) for e in m.sheetkit.activity_log_list]


def test_save_and_open_round_trip(isolated_env, tmp_path):
    m = loaded(isolated_env)
    predict = Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "https://h/p", StepParam.PREDICT_API_TOKEN: "tok"})
    m.sheetkit.step_list.append(predict)
    target = tmp_path / "out" / "sales.trv"
    result = m.save_sheetkit(LocalFileConnConf(file_path=str(target)))
    assert (result.success, result.msg) == (True, "Completed saving Worksheet")
    assert entries(m)[-1] == (ActivityState.SUCCESSFUL, "Saving to sales.trv")
    # the worksheet itself now holds the shortened path and no token
    assert m.sheetkit.load_step.step_params[StepParam.CONN_CONF].file_path == "~/data/sales.csv"
    assert predict.step_params[StepParam.PREDICT_API_TOKEN] is None
    record = SheetKitFile.read_sheetkit_file(str(target))
    text = json.dumps(record.sheetkit_data_dict)
    assert "tok" not in text and "~/data/sales.csv" in text

    opened = WorksheetManager()
    assert opened.load(LocalFileConnConf(file_path=str(target))).success
    ws = opened.sheetkit
    assert [s.step_type for s in ws.step_list] == [StepType.LOAD, StepType.RUN_FORMULA, StepType.RUN_FILTER,
                                                   StepType.PREDICT_API]
    pd.testing.assert_frame_equal(ws.df, m.sheetkit.df.reset_index(drop=True))
    pd.testing.assert_frame_equal(ws.original_df, FRAME)
    assert ws.keep_original_df is True
    assert len(ws.activity_log_list) == len(m.sheetkit.activity_log_list) + 1  # and the load entry
    # the opened worksheet runs on: reset and rerun from its recorded steps
    opened.reset_steps()
    assert len(opened.sheetkit.df) == 4


@pytest.mark.parametrize("method, size, rows", [(None, None, 3), ("TOP", 2, 2), ("bottom", 1, 1), ("RANDOM", 99, 3),
                                                 ("TOP", 0, None), ("ALL", 1, 3)])
def test_samples_written(isolated_env, tmp_path, method, size, rows):
    m = loaded(isolated_env)
    target = str(tmp_path / "s.trv")
    assert m.save_sheetkit_to_local_path(target, method, size).success
    record = SheetKitFile.read_sheetkit_file(target)
    if rows is None:
        assert record.present_data_bytes_io is None and record.original_data_bytes_io is None
    else:
        assert len(pd.read_csv(record.present_data_bytes_io)) == rows


def test_without_data_and_row_limit_on_open(isolated_env, tmp_path):
    m = loaded(isolated_env)
    bare = str(tmp_path / "bare.trv")
    assert m.save_sheetkit(LocalFileConnConf(file_path=bare), include_data=False).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=bare)).success
    assert opened.sheetkit.df is None and opened.sheetkit.original_df.empty
    assert opened.sheetkit.keep_original_df is False
    full = str(tmp_path / "full.trv")
    assert m.save_sheetkit_to_local_path(full).success
    for size, rows in [(2, 2), (0, 3), (-1, 3), (None, 3)]:
        assert opened.load_sheetkit(LocalFileConnConf(file_path=full, sample_size=size)).success
        assert len(opened.sheetkit.df) == rows


def test_home_paths_and_tokens(isolated_env, tmp_path):
    home = str(isolated_env)
    m = WorksheetManager()
    steps = [Step(StepType.LOAD, {StepParam.CONN_CONF: LocalFileConnConf(file_path=home + "/a.csv")}),
             Step(StepType.SAVE, {StepParam.CONN_CONF: LocalFileConnConf(file_path="/srv" + home + "/b.csv")}),
             Step(StepType.PREDICT_API, {StepParam.PREDICT_API_URL: "https://h/p", StepParam.PREDICT_API_TOKEN: "t"})]
    del steps[2].step_params[StepParam.PREDICT_API_TOKEN]  # a step without the key gains it
    m.sheetkit.step_list.extend(steps)
    m._replace_home_dir()
    m._filter_auth_from_steps()
    assert steps[0].step_params[StepParam.CONN_CONF].file_path == "~/a.csv"
    assert steps[1].step_params[StepParam.CONN_CONF].file_path == "/srv" + home + "/b.csv"
    assert StepParam.PREDICT_API_TOKEN in steps[2].step_params and steps[2].step_params[StepParam.PREDICT_API_TOKEN] is None


def test_failed_save_keeps_the_previous_file_and_adds_an_error_entry(isolated_env, tmp_path, core_logs):
    m = loaded(isolated_env)
    target = tmp_path / "w.trv"
    assert m.save_sheetkit(LocalFileConnConf(file_path=str(target))).success
    before = target.read_bytes()
    # a save step whose local file has no path makes the writer fail
    m.sheetkit.step_list.append(Step(StepType.SAVE, {StepParam.CONN_CONF: LocalFileConnConf()}))
    result = m.save_sheetkit(LocalFileConnConf(file_path=str(target)))
    assert result.error and result.msg.startswith("Could not save Worksheet\n\nAssertionError occurred: ")
    assert target.read_bytes() == before and not list(tmp_path.glob("*.tmp*"))
    assert entries(m)[-2] == (ActivityState.SUCCESSFUL, "Saving to w.trv")
    assert entries(m)[-1][0] == ActivityState.ERROR
    assert "Could not save Worksheet" in core_logs.lines("ERROR")


def test_replaced_file_keeps_its_mode(isolated_env, tmp_path):
    target = tmp_path / "w.trv"
    target.write_text("old")
    os.chmod(target, 0o640)
    assert loaded(isolated_env).save_sheetkit(LocalFileConnConf(file_path=str(target))).success
    assert os.stat(target).st_mode & 0o777 == 0o640 and SheetKitFile.read_sheetkit_file(str(target)).present_data_size


def test_interrupted_save_keeps_the_previous_file(isolated_env, tmp_path, monkeypatch):
    m = loaded(isolated_env)
    target = tmp_path / "w.trv"
    assert m.save_sheetkit(LocalFileConnConf(file_path=str(target))).success
    before = target.read_bytes()

    def interrupted(*args, **kwargs):
        raise KeyboardInterrupt

    monkeypatch.setattr(pd.DataFrame, "to_csv", interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.save_sheetkit(LocalFileConnConf(file_path=str(target)))
    assert target.read_bytes() == before


def test_manager_without_worksheet_and_other_locations(tmp_path):
    m = WorksheetManager()
    m.sheetkit = None
    assert m.save_sheetkit_to_local_path(str(tmp_path / "x.trv")).msg.startswith("Could not save Worksheet")
    assert not (tmp_path / "x.trv").exists()
    m = WorksheetManager()
    for conf in (S3ConnConf(s3_bucket="b", file_path="a.trv"), InMemoryConnConf()):
        with pytest.raises(NotImplementedError, match="^Saving worksheets to cloud locations is not supported yet$"):
            m.save_sheetkit(conf)
        result = m.load_sheetkit(conf)
        assert result.error and f"Loading Tarvena AI worksheet from {type(conf)} is not supported yet" in result.msg
    assert m.sheetkit.activity_log_list == []
    with pytest.raises(TypeError, match="file_path"):
        m.save_sheetkit_to_local_path(1)


def write_archive(path, meta="{}", present=None):
    SheetKitFile.save_sheetkit_file(path, meta, None, io.StringIO(present) if present is not None else None)


@pytest.mark.parametrize("make", [
    lambda p, ok: p.write_bytes(ok.read_bytes()[: len(ok.read_bytes()) // 2]),    # truncated
    lambda p, ok: p.write_text("a,b\n1,2\n"),                                      # not an archive
    lambda p, ok: zipfile.ZipFile(p, "w").writestr("other.txt", "x"),              # no worksheet inside
    lambda p, ok: write_archive(str(p), present='a,b\n1,2\n"3,4\n'),                # a CSV part that fails
])
def test_files_that_are_not_worksheets_keep_the_previous_one(isolated_env, tmp_path, make):
    m = loaded(isolated_env)
    good = tmp_path / "good.trv"
    assert m.save_sheetkit_to_local_path(str(good)).success
    bad = tmp_path / "bad.trv"
    make(bad, good)
    previous = m.sheetkit
    result = m.load_sheetkit(LocalFileConnConf(file_path=str(bad)))
    assert result.error and result.msg.startswith("Could not load Worksheet\n\n")
    assert m.sheetkit is previous


def test_unreadable_steps_open_with_a_warning(tmp_path):
    meta = json.dumps({"sheetkit_name": "s", "step_list": [
        {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"]}},
        {"step_type": "NO_SUCH_KIND", "step_params": {}}]})
    path = str(tmp_path / "w.trv")
    write_archive(path, meta, "a\n1\n")
    m = WorksheetManager()
    result = m.load_sheetkit(LocalFileConnConf(file_path=path))
    assert result.warning and result.msg.endswith("could not be read: 2 (NO_SUCH_KIND)")
    assert [s.step_type for s in m.sheetkit.step_list] == [StepType.SORT]


def test_missing_file_is_an_error_result(tmp_path):
    m = WorksheetManager()
    previous = m.sheetkit
    result = m.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "none.trv")))
    assert result.error and "FileNotFoundError occurred" in result.msg and m.sheetkit is previous
    assert os.listdir(tmp_path) == []


# --- column types and hostile archives ----------------------------------------------------------

def every_kind():
    return pd.DataFrame({
        "text": ["007", "NA", "", np.nan, "x"],
        "empty texts": ["", "a", "", "null", "1e5"],
        "string": pd.array(["007", None, "", "NaN", "y"], dtype="string"),
        "int": [1, 2, 3, 4, 2 ** 62 + 1],
        "int8": np.array([1, -2, 3, 4, 5], dtype="int8"),
        "uint64": np.array([1, 2, 3, 4, 2 ** 64 - 1], dtype="uint64"),
        "Int64": pd.array([1, None, 3, 2 ** 62 + 1, -5], dtype="Int64"),
        "float": [1.5, np.nan, np.inf, -0.0, 1e-300],
        "float32": np.array([0.1, 2, np.nan, 4, 5], dtype="float32"),
        "Float64": pd.array([0.5, None, 2, 3, 4], dtype="Float64"),
        "bool": [True, False, True, True, False],
        "boolean": pd.array([True, None, False, True, None], dtype="boolean"),
        "datetime": pd.to_datetime(["2024-01-02 03:04:05.123456789", None, "1970-01-01", "2262-04-11", "1677-09-22"],
                                   format="ISO8601"),
        "datetime UTC": pd.to_datetime(["2024-01-02 03:04:05", None, "1970-01-01", "2024-07-01", "2000-01-01"],
                                       utc=True, format="ISO8601"),
        "datetime Berlin": pd.to_datetime(["2024-01-02 03:04", "2024-07-02 03:04", None, "2024-03-31 01:59:59",
                                           "2024-10-27 03:00"], format="ISO8601").tz_localize("Europe/Berlin"),
        "datetime s": np.array(["1500-01-01", "2024-01-01T10:11:12", "NaT", "9999-12-31", "1970-01-01"],
                               dtype="datetime64[s]"),
        "category": pd.Categorical(["b", "a", None, "b", "007"], categories=["007", "b", "a", "unused"], ordered=True),
        "int category": pd.Categorical([1, 2, None, 1, 10]),
    })


def test_saved_and_opened_frames_keep_values_and_column_types(tmp_path):
    df = every_kind()
    m = WorksheetManager()
    m.load_df(df)
    m.sheetkit.original_df = df.iloc[::-1].reset_index(drop=True)
    path = str(tmp_path / "kinds.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(opened.sheetkit.df, df)
    pd.testing.assert_frame_equal(opened.sheetkit.original_df, df.iloc[::-1].reset_index(drop=True))
    # with a row limit too
    opened.load_sheetkit(LocalFileConnConf(file_path=path, sample_size=2))
    pd.testing.assert_frame_equal(opened.sheetkit.df, df.head(2))
    # the types are one more member of the worksheet JSON, which the worksheet itself does not read
    meta = SheetKitFile.read_sheetkit_file(path).sheetkit_data_dict
    assert list(meta)[-1] == "data_column_types" and "data_column_types" not in vars(opened.sheetkit)


def test_files_without_column_types_open_as_before(tmp_path):
    path = str(tmp_path / "old.trv")
    write_archive(path, json.dumps({"sheetkit_name": "s"}), "a,b,c\n007,NA,\n1,x,2\n")
    m = WorksheetManager()
    assert m.load_sheetkit(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(m.sheetkit.df, pd.read_csv(io.StringIO("a,b,c\n007,NA,\n1,x,2\n")))


def add_member(path, name, size):
    """Appends a member of `size` zero bytes, deflated (small on disk)."""
    with zipfile.ZipFile(path, "a", compression=zipfile.ZIP_DEFLATED) as z:
        with z.open(name, "w", force_zip64=True) as w:
            chunk = bytes(16 << 20)
            for _ in range(size // len(chunk)):
                w.write(chunk)


def test_an_unused_huge_member_is_skipped_unread(tmp_path):
    import tracemalloc
    m = WorksheetManager()
    m.load_df(FRAME)
    path = str(tmp_path / "w.trv")
    assert m.save_sheetkit_to_local_path(path).success
    add_member(path, "padding.bin", 512 << 20)
    assert os.path.getsize(path) < 4 << 20
    opened = WorksheetManager()
    tracemalloc.start()
    try:
        result = opened.load_sheetkit(LocalFileConnConf(file_path=path))
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert result.success, result.msg
    assert peak < 64 << 20
    pd.testing.assert_frame_equal(opened.sheetkit.df, FRAME)


def test_a_member_beyond_the_decompression_bound_is_refused(tmp_path, monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": range(1000)}))
    path = str(tmp_path / "w.trv")
    assert m.save_sheetkit_to_local_path(path).success
    size = len(zipfile.ZipFile(path).read("present_data.csv"))
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes", property(lambda s: size - 1))
    opened = WorksheetManager()
    previous = opened.sheetkit
    result = opened.load_sheetkit(LocalFileConnConf(file_path=path))
    assert result.error and "_data.csv' holds" in result.msg and f"beyond the {size - 1} bytes" in result.msg
    assert opened.sheetkit is previous
    # at the bound it opens
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes", property(lambda s: size))
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
