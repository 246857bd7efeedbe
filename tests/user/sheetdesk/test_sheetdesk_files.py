"""Worksheet files: writing (home paths, tokens, samples), saving to a local
path and opening again, refused locations, and files that are not worksheets."""
import datetime
import decimal
import io
import json
import os
import zipfile
from decimal import Decimal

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
    # the worksheet itself now holds the shortened path; its prediction step keeps its token (only the written
    # copy is cleared)
    assert m.sheetkit.load_step.step_params[StepParam.CONN_CONF].file_path == "~/data/sales.csv"
    assert predict.step_params[StepParam.PREDICT_API_TOKEN] == "tok"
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


@pytest.mark.parametrize("home, path, written", [
    ("/home/ann", "/home/ann", "~"),
    ("/home/ann/", "/home/ann/d/a.csv", "~/d/a.csv"),
    ("/home/ann", "/home/ann2/a.csv", "/home/ann2/a.csv"),  # another folder that starts with the home's name
    ("/", "/data/a.csv", "/data/a.csv"),                     # the root as home: no "~x" a later load cannot read
])
def test_a_saved_local_path_is_written_from_home_only_in_the_form_a_load_reads_back(home, path, written,
                                                                                 monkeypatch):
    from tarvenacore.basekinds import _expand_home
    monkeypatch.setenv("HOME", home)
    m = WorksheetManager()
    step = Step(StepType.LOAD, {StepParam.CONN_CONF: LocalFileConnConf(file_path=path)})
    m.sheetkit.step_list.append(step)
    m._replace_home_dir()
    assert step.step_params[StepParam.CONN_CONF].file_path == written
    assert _expand_home(written) == path  # and a load reads it back as it was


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


def test_a_link_put_at_the_saved_file_meanwhile_keeps_its_own_mode(isolated_env, tmp_path, monkeypatch):
    """Another user of a shared folder puts a link to a private file of ours
    at the worksheet's name just after it was moved into place: the save
    changes nothing behind that link (the replaced file's permission bits
    were given to the working file before the move)."""
    m = loaded(isolated_env)
    target = tmp_path / "w.trv"
    target.write_text("old")
    os.chmod(target, 0o644)
    victim = tmp_path / "victim"
    victim.write_text("ours")
    os.chmod(victim, 0o600)
    save = SheetKitFile.save_sheetkit_file

    def save_then_swap(*args, **kwargs):
        save(*args, **kwargs)
        target.rename(tmp_path / "moved.trv")
        target.symlink_to(victim)

    monkeypatch.setattr(SheetKitFile, "save_sheetkit_file", staticmethod(save_then_swap))
    assert m.save_sheetkit(LocalFileConnConf(file_path=str(target))).success
    assert os.stat(victim).st_mode & 0o777 == 0o600
    assert os.stat(tmp_path / "moved.trv").st_mode & 0o777 == 0o644


def test_interrupted_save_keeps_the_previous_file(isolated_env, tmp_path, monkeypatch):
    m = loaded(isolated_env)
    target = tmp_path / "w.trv"
    assert m.save_sheetkit(LocalFileConnConf(file_path=str(target))).success
    before = target.read_bytes()

    opened = os.fdopen

    def interrupted(*args, **kwargs):
        file = opened(*args, **kwargs)

        class Interrupted:
            def __getattr__(self, name):
                return getattr(file, name)

            def write(self, data):
                file.write(data)
                raise KeyboardInterrupt

        return Interrupted()

    # (while the archive is written: its first bytes are in the working file)
    monkeypatch.setattr(os, "fdopen", interrupted)
    with pytest.raises(KeyboardInterrupt):
        m.save_sheetkit(LocalFileConnConf(file_path=str(target)))
    assert target.read_bytes() == before
    assert os.listdir(tmp_path) == ["w.trv"]  # the working file went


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


def test_a_frame_without_rows_opens_as_an_empty_frame_of_its_columns_and_kinds(tmp_path):
    """A filter that keeps no row, then save and open: the frame is no None, and the next step runs."""
    m = WorksheetManager()
    m.load_df(every_kind())
    assert m.run_step(Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[int] > 2 ** 63"})).success
    kept = m.sheetkit.df
    assert len(kept) == 0 and len(kept.columns) == len(every_kind().columns)
    m.sheetkit.original_df = kept.copy()
    path = str(tmp_path / "empty.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    for frame in (opened.sheetkit.df, opened.sheetkit.original_df):
        pd.testing.assert_frame_equal(frame, kept.reset_index(drop=True))
    assert opened.sheetkit.keep_original_df is True
    assert opened.run_step(formula("twice", "col[int] * 2")).success
    assert list(opened.sheetkit.df.columns)[-1] == "twice" and len(opened.sheetkit.df) == 0


@pytest.mark.parametrize("frame", [pd.DataFrame(), pd.DataFrame(columns=pd.Index([], dtype=object))],
                         ids=["range labels", "text labels"])
def test_a_frame_without_columns_opens_as_one(tmp_path, frame):
    """A frame of neither rows nor columns is written as an empty part; the stand-in for an original frame the
    worksheet does not keep is still written as none."""
    m = WorksheetManager()
    m.load_df(frame.copy())
    path = str(tmp_path / "nothing.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    for got in (opened.sheetkit.df, opened.sheetkit.original_df):
        pd.testing.assert_frame_equal(got, frame)
    assert opened.sheetkit.keep_original_df is True
    assert opened.run_step(formula("one", "1")).success
    assert list(opened.sheetkit.df.columns) == ["one"] and len(opened.sheetkit.df) == 0
    # (opened without its data, then saved with it: the original frame is still none)
    bare = str(tmp_path / "bare.trv")
    assert m.save_sheetkit_to_local_path(bare, include_data=False).success
    assert opened.load_sheetkit(LocalFileConnConf(file_path=bare)).success
    again = str(tmp_path / "again.trv")
    assert opened.save_sheetkit_to_local_path(again).success
    assert opened.load_sheetkit(LocalFileConnConf(file_path=again)).success
    assert opened.sheetkit.df is None and opened.sheetkit.keep_original_df is False


@pytest.mark.parametrize("labels", [pd.Index([], name="x"), pd.MultiIndex.from_tuples([], names=["a", "b"])],
                         ids=["named", "of two levels"])
def test_a_frame_without_columns_whose_labels_the_file_cannot_hold_is_refused_naming_them(tmp_path, labels):
    m = WorksheetManager()
    m.load_df(pd.DataFrame(columns=labels))
    result = m.save_sheetkit_to_local_path(str(tmp_path / "nothing.trv"))
    assert not result.success and "no column and its column labels" in result.msg, result.msg
    assert not (tmp_path / "nothing.trv").exists()


def test_files_without_column_types_open_as_before(tmp_path):
    path = str(tmp_path / "old.trv")
    write_archive(path, json.dumps({"sheetkit_name": "s"}), "a,b,c\n007,NA,\n1,x,2\n")
    m = WorksheetManager()
    assert m.load_sheetkit(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(m.sheetkit.df, pd.read_csv(io.StringIO("a,b,c\n007,NA,\n1,x,2\n")))



@pytest.mark.parametrize("stored", [
    {"original_data": [{"dtype": "object", "text": True, "label": "a"}], "original_data_labels": "object"},
    {"original_data": [{"dtype": "object", "text": True, "label": "a"}], "original_data_labels": "object",
     "present_data": None, "present_data_labels": None},
])
def test_a_part_the_types_member_lists_no_columns_for_is_refused_even_beside_an_equal_part(tmp_path, stored):
    """Equal texts of the two parts: the present part is not taken for the original one, whose types are listed."""
    path = str(tmp_path / "half.trv")
    text = "a\n007\n"
    SheetKitFile.save_sheetkit_file(path, json.dumps({"sheetkit_name": "s", "data_column_types": stored}),
                                    io.StringIO(text), io.StringIO(text))
    result = WorksheetManager().load_sheetkit(LocalFileConnConf(file_path=path))
    assert not result.success
    assert result.msg.endswith("The present data of the worksheet file does not match its column types: its header "
                               "has 1 fields, the types member gives no list of columns"), result.msg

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
    # at the bound it opens: what its members hold together
    together = sum(i.file_size for i in zipfile.ZipFile(path).infolist())
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes", property(lambda s: together))
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes",
                        property(lambda s: together - 1))
    result = opened.load_sheetkit(LocalFileConnConf(file_path=path))
    assert result.error and "hold" in result.msg and "bytes or more together" in result.msg
    # and what would not open again is never saved: the file on disk stays as it was
    before = open(path, "rb").read()
    assert m.save_sheetkit_to_local_path(path).error
    assert open(path, "rb").read() == before


# --- what a saved worksheet holds comes back as it was ------------------------------------------

def stamps(unit="ns", *texts):
    return pd.Series(np.array(list(texts or ["2024-01-02 03:04:05", "NaT", "1999-12-31 23:59:59"]),
                              dtype=f"datetime64[{unit}]"))


def arrow(values, kind):
    import pyarrow as pa
    return pd.array(values, dtype=pd.ArrowDtype(getattr(pa, kind)() if isinstance(kind, str) else kind))


def fixed(minutes, name=None):
    import datetime
    offset = datetime.timedelta(minutes=minutes)
    return datetime.timezone(offset, name) if name else datetime.timezone(offset)


def kinds():
    """(id, frame, the frame expected back or None for the same)."""
    import datetime
    import decimal
    import zoneinfo

    import dateutil.tz
    import pyarrow as pa
    import pytz
    rng = np.random.default_rng(7)
    doubles = rng.standard_normal(300) * 10.0 ** rng.integers(-300, 300, 300)
    far = stamps("s", "1500-01-01T10:11:12", "NaT", "9999-12-31")
    return [
        ("carriage return beside floats", pd.DataFrame({"s": ["a\rb", None, "d"], "n": [1.5, 2, 3]}), None),
        ("line ends beside ints", pd.DataFrame({"s": ["a\rb", "c\r\n", "\n"], "n": [1, 2, 3]}), None),
        ("quotes, commas and line ends", pd.DataFrame({"s": ['"q"', "a,b", "\r", "", "x\r"], "t": list("abcde")}),
         None),
        ("floats exactly", pd.DataFrame({"f": [0.1 + 0.2, 1 / 3, 5e-324, 1.7976931348623157e308, -0.0]}), None),
        ("random doubles", pd.DataFrame({"f": doubles, "g": (rng.standard_normal(300) * 1e-3).astype("float32")}),
         None),
        ("nullable floats", pd.DataFrame({"f": pd.array([0.1 + 0.2, None, 2 / 3], dtype="Float64")}), None),
        ("one column with missing values",
         pd.DataFrame({"f": [1.0, None, 3.0, None]}), None),
        ("one text column with missing values and empty texts",
         pd.DataFrame({"t": ["a", None, "", None]}), None),
        ("named fixed offset", pd.DataFrame({"t": stamps().dt.tz_localize(fixed(120, "CEST"))}), None),
        ("dateutil's UTC", pd.DataFrame({"t": stamps().dt.tz_localize(dateutil.tz.tzutc())}), None),
        ("pytz's fixed offset", pd.DataFrame({"t": stamps().dt.tz_localize(pytz.FixedOffset(90))}), None),
        ("zoneinfo zone", pd.DataFrame({"t": stamps().dt.tz_localize(zoneinfo.ZoneInfo("Europe/Berlin"))}), None),
        ("zone-aware seconds beyond nanoseconds",
         pd.DataFrame({"utc": far.dt.tz_localize("UTC"), "berlin": far.dt.tz_localize("UTC").dt.tz_convert("Europe/Berlin")}), None),
        ("zone-aware microseconds beyond nanoseconds",
         pd.DataFrame({"t": stamps("us", "3000-01-01T00:00:00.000001", "NaT", "1600-02-29")
                       .dt.tz_localize(datetime.timezone.utc).dt.tz_convert("America/New_York")}), None),
        ("pyarrow columns", pd.DataFrame({
            "int": arrow([1, None, 2 ** 62], "int64"), "double": arrow([0.1 + 0.2, None, -1e300], "float64"),
            "bool": arrow([True, None, False], "bool_"), "text": arrow(["a\rb", None, ""], "string"),
            "timestamp": arrow([datetime.datetime(2024, 1, 2, 3, 4, 5), None, datetime.datetime(1500, 1, 1)],
                               pa.timestamp("s")),
            "date": arrow([datetime.date(2024, 1, 2), None, datetime.date(1, 1, 1)], "date32")}), None),
        ("pyarrow-backed strings", pd.DataFrame({"s": pd.array(["a", None, ""], dtype="string[pyarrow]")}), None),
        ("sparse", pd.DataFrame({"f": pd.arrays.SparseArray([0.0, 0.0, 1.5]),
                                 "i": pd.arrays.SparseArray([0, 3, 0], fill_value=3)}), None),
        ("category with an empty text", pd.DataFrame({"c": pd.Categorical(["", None, "x"], categories=["", "x"])}),
         None),
        ("category of mixed kinds", pd.DataFrame({"c": pd.Categorical([7, "a", None, 2.5, True],
                                                                      categories=[7, "a", 2.5, True])}), None),
        ("category of flags", pd.DataFrame({"c": pd.Categorical([True, None, False])}), None),
        ("duplicate names", pd.DataFrame([[1, "x", 2.5]], columns=["a", "a", "a"]), None),
        ("numeric names", pd.DataFrame([[1, 2, 3]], columns=[0, 1.5, -7]), None),
        ("empty and blank names", pd.DataFrame([[1, 2]], columns=["", " "]), None),
        ("carriage return in a name", pd.DataFrame({"a\rb": [1, 2], "c\nd": ["x", "y"]}), None),
        # zone-aware milliseconds, local mean time offsets with seconds, years before 1000
        ("zone-aware milliseconds", pd.DataFrame({
            name: stamps("ms", "2020-01-01T10:00:00.123", "NaT", "1999-12-31T23:59:59.999").dt.tz_localize(
                datetime.timezone.utc).dt.tz_convert(zone)
            for name, zone in [("UTC", "UTC"), ("utc", datetime.timezone.utc), ("zoneinfo", zoneinfo.ZoneInfo("Europe/Berlin")),
                               ("pytz", pytz.timezone("Europe/Berlin")), ("dateutil", dateutil.tz.gettz("Asia/Kolkata"))]}), None),
        ("local mean time offsets", pd.DataFrame({
            "ns": stamps("ns", "1800-01-01T12:00:00.123456", "2020-06-01").dt.tz_localize("UTC").dt.tz_convert(
                zoneinfo.ZoneInfo("Europe/Berlin")),
            "s": stamps("s", "1500-01-01T12:00:00", "NaT", "1800-06-01").dt.tz_localize("UTC").dt.tz_convert(
                zoneinfo.ZoneInfo("Africa/Monrovia"))}), None),
        ("years before 1000", pd.DataFrame({"s": stamps("s", "0999-02-26", "NaT", "0001-01-01T10:11:12"),
                                            "ms": stamps("ms", "0012-03-04T05:06:07.890", "NaT", "0999-12-31")}), None),
        # Python objects of one kind, each with its missing values
        ("Decimal, bytes, big ints, dates and times", pd.DataFrame({
            "decimal": [decimal.Decimal("0.1000000000000000000001"), None, decimal.Decimal("NaN"), decimal.Decimal("-1E+5")],
            "bytes": [b"ab", None, b"\x00'\"\xff", b""],
            "int": pd.Series([2 ** 64, None, -2 ** 70, 7], dtype=object),
            "date": [datetime.date(2020, 1, 2), None, datetime.date(1, 1, 1), datetime.date(9999, 12, 31)],
            "time": [datetime.time(1, 2, 3, 4), None, datetime.time(0), datetime.time(23, 59, 59)],
            "float": pd.Series([0.1, None, float("inf"), -0.0], dtype=object),
            "flag": pd.Series([True, pd.NA, False, None], dtype=object)}), None),
        ("texts with NA and NaT for missing", pd.DataFrame({"na": pd.Series(["a", pd.NA, ""], dtype=object),
                                                            "nat": pd.Series([pd.NaT, "b", None], dtype=object)}), None),
        ("categories of date-times, numbers and string texts", pd.DataFrame({
            "dates": pd.Categorical(stamps("s", "2020-01-01", "NaT", "1800-06-01T10:00:00")),
            "zoned": pd.Categorical(stamps().dt.tz_localize("UTC").dt.tz_convert("Europe/Berlin")),
            "int8": pd.Categorical(np.array([1, 2, 1], dtype="int8"), categories=np.array([2, 1, 9], dtype="int8"),
                                   ordered=True),
            "float32": pd.Categorical(np.array([0.1, 2, 0.1], dtype="float32")),
            "string": pd.Categorical(pd.array(["a", None, ""], dtype="string")),
            "Decimal": pd.Categorical([decimal.Decimal("1.10"), None, decimal.Decimal("2")])}), None),
        ("pyarrow decimals and zone-aware timestamps", pd.DataFrame({
            "decimal": arrow([decimal.Decimal("1.50"), None, decimal.Decimal("-0.01")], pa.decimal128(5, 2)),
            "wide decimal": arrow([decimal.Decimal("12345678901234567890.12345"), None, decimal.Decimal(0)],
                                  pa.decimal256(40, 5)),
            "Berlin": stamps("ms").dt.tz_localize("UTC").astype(pd.ArrowDtype(pa.timestamp("ms", tz="Europe/Berlin"))),
            "offset": stamps("s").dt.tz_localize("UTC").astype(pd.ArrowDtype(pa.timestamp("s", tz="+01:30")))}), None),
        ("float16", pd.DataFrame({"h": np.array([0.1, 65504, 6e-8, np.nan], dtype="float16")}), None),
        ("sparse float32", pd.DataFrame({"s": pd.arrays.SparseArray(np.array([0.1, 0, np.nan, 3.4e38], dtype="float32")),
                                         "t": pd.arrays.SparseArray(np.array([0.1, 0.5], dtype="float16")[[0, 1, 1, 0]],
                                                                    fill_value=np.float16(0.5))}), None),
        ("NaN beside NA in nullable floats", pd.DataFrame({
            "f": pd.arrays.FloatingArray(np.array([np.nan, 0, 1.5]), np.array([False, True, False])),
            "g": pd.arrays.FloatingArray(np.array([np.nan, 0.1, 0], dtype="float32"), np.array([False, False, True]))}),
         None),
        ("all-missing text column", pd.DataFrame({"t": pd.Series([None, np.nan], dtype=object), "n": [1, 2]}), None),
        ("NaN and float32 labels", pd.DataFrame([[1, 2, 3]], columns=pd.Index([np.nan, 0.1, 2], dtype="float32")), None),
        ("a NaN label among texts", pd.DataFrame([[1, 2]], columns=[np.nan, "a"]), None),
        ("labels of pandas' str type", pd.DataFrame([[1, 2]], columns=pd.Index(["a", np.nan], dtype=pd.StringDtype(
            na_value=np.nan))), None),
        ("unsigned labels beyond int64", pd.DataFrame([[1, 2]], columns=pd.Index(np.array([2 ** 64 - 1, 2 ** 63],
                                                                                         dtype="uint64"))), None),
        # fields CSV readers do not give back as written unless quoted
        ("blank-only texts", pd.DataFrame({"s": [" ", "a", "\t", "   ", " \t "]}), None),
        ("a blank label and a byte order mark", pd.DataFrame({"\ufeffx": ["\ufeffy", "b"], " ": ["\t", " "]}), None),
    ]


@pytest.mark.parametrize("frame, expected", [pytest.param(f, e, id=i) for i, f, e in kinds()])
def test_column_kinds_come_back_exactly_from_a_worksheet_file_and_a_csv_export(tmp_path, frame, expected):
    import csv
    m = WorksheetManager()
    m.load_df(frame)
    path = str(tmp_path / "kinds.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=path))
    assert (result.success, result.warning) == (True, False), result.msg
    assert [e for e in entries(opened) if e[0] != ActivityState.SUCCESSFUL] == []
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame if expected is None else expected, check_exact=True)
    # the CSV export holds the same rows, one record per row
    exported = tmp_path / "kinds.csv"
    assert m.export_to_csv(str(exported)).success
    with open(exported, newline="", encoding="utf-8") as f:
        rows = list(csv.reader(f))
    assert rows == list(csv.reader(io.StringIO(frame.to_csv(index=False, lineterminator="\r\n"))))
    assert len(rows) == len(frame) + 1


@pytest.mark.parametrize("values", [
    [datetime.date(2024, 1, 1), np.nan, datetime.date(2024, 1, 2), None],
    [2 ** 64, np.nan, None], [b"a", None, np.nan], [datetime.time(1, 2), np.nan, None],
    [decimal.Decimal("1.5"), np.nan, None],
    [True, None, np.nan, False], [0.5, None, np.nan],
    ["a", None, "b"], ["a", None, "", np.nan, ""], [None, np.nan, None], ["a", pd.NA, None, pd.NaT, np.nan, ""],
], ids=["dates", "big ints", "bytes", "times", "decimals", "flags", "floats",
        "texts", "texts beside empty texts", "missing values alone", "texts beside NA and NaT"])
def test_none_and_nan_in_an_object_column_of_values_come_back_each_as_it_was(tmp_path, values):
    """pandas counts them alike (and a frame comparison does); the file keeps each where the other reads back."""
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"c": pd.Series(values, dtype=object)}))
    path = str(tmp_path / "missing.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    assert [repr(v) for v in opened.sheetkit.df["c"].tolist()] == [repr(v) for v in values]


def refused_kinds():
    import datetime
    import zoneinfo

    import dateutil.tz
    berlin = zoneinfo.ZoneInfo("Europe/Berlin")
    return [
        ("several header rows", pd.DataFrame([[1, 2]], columns=pd.MultiIndex.from_tuples([("a", "b"), ("a", "c")])),
         "('a', 'b')"),
        ("colliding categories", pd.DataFrame({"kinds": pd.Categorical([1, "1"], categories=[1, "1"])}), "'kinds'"),
        ("colliding flag categories", pd.DataFrame({"flags": pd.Categorical([True, "True"], categories=[True, "True"])}),
         "'flags'"),
        ("date label", pd.DataFrame({pd.Timestamp("2024-01-01"): [1]}), "Timestamp('2024-01-01 00:00:00')"),
        ("None label", pd.DataFrame({None: [1]}), "None"),
        ("int label beyond 64 bits", pd.DataFrame({2 ** 64: [1]}), "18446744073709551616"),
        ("complex numbers", pd.DataFrame({"c": [1 + 2j, 3]}), "'c'"),
        ("time spans", pd.DataFrame({"t": pd.to_timedelta([1, 2], unit="s")}), "'t'"),
        ("objects of several kinds", pd.DataFrame({"m": [1, "a"]}), "'m'"),
        ("times with a zone", pd.DataFrame({"t": [datetime.time(1, tzinfo=datetime.timezone.utc)]}), "'t'"),
        # a date-time is a date too, but its text reads back as no date
        ("dates and date-times", pd.DataFrame({"d": [datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, 3)]}),
         "'d'"),
        ("dates and a Timestamp", pd.DataFrame({"d": pd.Series([datetime.date(2024, 1, 2), pd.Timestamp("2024-01-03")],
                                                                dtype=object)}), "'d'"),
        ("dates and a date-time with a zone",
         pd.DataFrame({"d": [None, datetime.date(2024, 1, 2), datetime.datetime(2024, 1, 2, tzinfo=berlin)]}), "'d'"),
        ("numpy bytes", pd.DataFrame({"b": pd.Series([np.bytes_(b"ab"), b"c"], dtype=object)}), "'b'"),
        # pandas tests a list or an array for missing values item by item
        ("lists", pd.DataFrame({"x": [1, 2], "l": pd.Series([[1, 2], [3, 4]], dtype=object)}), "'l'"),
        ("arrays", pd.DataFrame({"a": pd.Series([np.zeros(2), np.ones(3)], dtype=object)}), "'a'"),
        # (as pivot_table, crosstab and rename_axis leave it)
        ("a named column index", pd.DataFrame([[1, 2]], columns=pd.Index(["p", "q"], name="kind")), "'p'"),
        ("a zone without a name", pd.DataFrame({"z": stamps().dt.tz_localize(dateutil.tz.tzlocal())}), "'z'"),
        ("a local time beyond the year 9999",
         pd.DataFrame({"late": stamps("s", "9999-12-31T23:00:00").dt.tz_localize("UTC").dt.tz_convert(berlin)}), "'late'"),
        ("a date-time beyond the year 9999", pd.DataFrame({"far": stamps("s", "10000-01-01")}), "'far'"),
        # pandas writes the offset of a local mean time wrongly beside nanoseconds
        ("nanoseconds in a local mean time",
         pd.DataFrame({"lmt": stamps("ns", "1800-01-01T00:00:00.000000001").dt.tz_localize("UTC").dt.tz_convert(berlin)}),
         "'lmt'"),
    ]


@pytest.mark.parametrize("frame, named", [pytest.param(f, n, id=i) for i, f, n in refused_kinds()])
def test_what_would_not_reopen_is_refused_at_save_naming_the_column(tmp_path, frame, named):
    m = WorksheetManager()
    m.load_df(frame)
    path = tmp_path / "w.trv"
    result = m.save_sheetkit_to_local_path(str(path))
    assert result.error and result.msg.startswith("Could not save Worksheet\n\nValueError occurred: ")
    assert f"column {named}" in result.msg
    assert not path.exists() and os.listdir(tmp_path) == []


def test_labels_of_the_str_type_in_another_storage_than_pandas_gives_it_are_refused_even_where_pandas_infers_it(
        tmp_path):
    # (where pandas infers texts as its str type, "str" names the type of its own storage: the labels would come
    # back in that one)
    frame = pd.DataFrame([[1, 2]], columns=pd.Index(["p", "q"], dtype=pd.StringDtype("python", na_value=np.nan)))
    m = WorksheetManager()
    m.load_df(frame)
    with pd.option_context("future.infer_string", True):
        result = m.save_sheetkit_to_local_path(str(tmp_path / "w.trv"))
    assert result.error and "column 'p' is labelled in a column index of the type str" in result.msg


@pytest.mark.parametrize("frame", [
    pd.DataFrame({"s": [" ", "a"]}),
    pd.DataFrame({"s": ["\t", "a", "   ", " \t "]}),
    pd.DataFrame({" ": ["a", "b"]}),
    pd.DataFrame({"\ufeffx": ["\ufeff", "b"]}),
], ids=["a blank", "a tab and blanks", "a blank label", "byte order marks"])
def test_blank_only_texts_come_back_from_a_worksheet_file_and_from_pandas_reading_the_csv_export(tmp_path, frame):
    m = WorksheetManager()
    m.load_df(frame)
    path = str(tmp_path / "w.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame, check_exact=True)
    exported = tmp_path / "e.csv"
    assert m.export_to_csv(str(exported)).success
    pd.testing.assert_frame_equal(pd.read_csv(exported, dtype=str, keep_default_na=False), frame, check_exact=True)


@pytest.mark.parametrize("frame, named", [
    (pd.DataFrame({"s": ["a\x00b", "c"]}), "column 's', row 0, holds a NUL character"),
    (pd.DataFrame({"s": ["c", "a\ud800"]}), "column 's', row 1, holds the lone surrogate U+D800"),
    (pd.DataFrame({"a\x00": [1]}), "column 'a\\x00', the header, holds a NUL character"),
    # pandas cannot even ask whether a signalling NaN is missing (comparing it raises)
    (pd.DataFrame({"d": pd.Series([Decimal(1), Decimal("sNaN")], dtype=object)}),
     "column 'd', row 1, holds the signalling NaN Decimal('sNaN')"),
    (pd.DataFrame({"n": [1, 2], "s": pd.Series(["x", Decimal("-sNaN")], dtype=object)}),
     "column 's', row 1, holds the signalling NaN Decimal('-sNaN')"),
], ids=["NUL", "lone surrogate", "NUL in a label", "signalling NaN", "signalling NaN among texts"])
def test_texts_without_a_csv_form_are_refused_by_both_roads_naming_the_column(tmp_path, frame, named):
    m = WorksheetManager()
    m.load_df(frame)
    saved = m.save_sheetkit_to_local_path(str(tmp_path / "w.trv"))
    exported = m.export_to_csv(str(tmp_path / "e.csv"))
    for result, msg in ((saved, "Could not save Worksheet"), (exported, "Could not save to csv")):
        assert result.error and result.msg.startswith(f"{msg}\n\nValueError occurred: ") and named in result.msg
    assert os.listdir(tmp_path) == []


def test_rows_without_columns_are_refused_at_save(tmp_path):
    """(as the deletion of every column leaves a frame): its CSV part would be blank lines, read back as no row."""
    m = WorksheetManager()
    m.load_df(pd.DataFrame(index=range(3)))
    path = tmp_path / "w.trv"
    result = m.save_sheetkit_to_local_path(str(path))
    assert result.error and "ValueError occurred: " in result.msg and "3 rows and no column" in result.msg, result.msg
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("present, named", [
    ("t,u\na\x00b,1\n", "column 't', row 0"),
    ('t,u\r\n"x\ny",1\r\n2,"c\x00"\r\n', "column 'u', row 1"),   # quoted line ends and CRLF rows
    ("t,u\x00\n1,2\n", "column 'u\\x00', the header"),
], ids=["in a text", "after a quoted line end", "in a label"])
@pytest.mark.parametrize("typed", [True, False], ids=["with column types", "without"])
def test_a_nul_written_into_a_file_by_hand_fails_the_open_naming_the_column(tmp_path, present, named, typed):
    """pandas' reader cuts a text at a NUL: the text would open shortened."""
    path = str(tmp_path / "w.trv")
    types = {"data_column_types": {"present_data": [{"dtype": "object", "text": True}] * 2}} if typed else {}
    write_archive(path, json.dumps({"sheetkit_name": "s", **types}), present)
    m = WorksheetManager()
    previous = m.sheetkit
    result = m.load_sheetkit(LocalFileConnConf(file_path=path))
    assert result.error and "ValueError occurred: The present data of the worksheet file holds a NUL character" in result.msg
    assert named in result.msg, result.msg
    assert m.sheetkit is previous


def test_early_dates_of_zones_are_saved_opened_and_exported(run_py):
    """(pandas writes the early local times of dateutil's zones wrongly: they
    are refused, naming the column.)"""
    from early_zones import EARLY_ZONES
    action = """m.load_df(pd.DataFrame({"t": column}))
        path = os.path.join(folder, "w.trv")
        saved = m.save_sheetkit_to_local_path(path)
        exported = m.export_to_csv(os.path.join(folder, "e.csv"))
        if saved.success:
            opened = WorksheetManager()
            assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
            back = opened.sheetkit.df["t"]
            same = back.dtype == column.dtype and instants(back, unit) == instants(column, unit)
            print("out:", zone, unit, same, exported.success)
        else:
            print("out:", zone, unit, "column 't'" in saved.msg, "column 't'" in exported.msg, "refused")"""
    out = run_py(EARLY_ZONES.replace("{action}", action), timeout=300).check().stdout.split("\n")
    assert [line.split()[1:] for line in out if line.startswith("out:")] == [
        [zone, unit, "True", "True"] + (["refused"] if zone == "dateutil" else [])
        for zone in ("pytz", "dateutil", "arrow") for unit in ("s", "ms", "us")]


def test_opening_a_wide_part_inserts_no_column_one_by_one(tmp_path, monkeypatch):
    """Each column put into a frame by itself copies the frame's block: a
    part read that way takes time growing with the square of its columns
    (15,000 columns took half a minute)."""
    from pandas.core.internals.managers import BlockManager
    n = 600
    frame = pd.DataFrame({f"c{i}": ([1, 2] if i % 4 == 0 else np.array([3, 4], dtype="int8") if i % 4 == 1
                                    else ["x", ""] if i % 4 == 2 else pd.array([1, None], dtype="Int64"))
                          for i in range(n)})
    m = WorksheetManager()
    m.load_df(frame)
    path = str(tmp_path / "wide.trv")
    assert m.save_sheetkit_to_local_path(path).success
    inserted = []
    real_iset = BlockManager.iset
    monkeypatch.setattr(BlockManager, "iset", lambda self, *a, **k: inserted.append(a[0]) or real_iset(self, *a, **k))
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    monkeypatch.undo()
    assert inserted == []
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame, check_exact=True)


def traced_peak(action):
    import tracemalloc
    tracemalloc.start()
    try:
        action()
        return tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()


def open_peak_over_pandas(tmp_path, frame):
    """The frame saved: the peak memory of opening the file (which opens it
    exactly) over that of pandas' read_csv of the frame's CSV text."""
    m = WorksheetManager()
    m.load_df(frame)
    path = str(tmp_path / "measured.trv")
    assert m.save_sheetkit_to_local_path(path).success
    csv = frame.to_csv(index=False).encode()

    def ours():
        opened = WorksheetManager()
        assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
        pd.testing.assert_frame_equal(opened.sheetkit.df, frame, check_exact=True)

    def plain():
        pd.read_csv(io.BytesIO(csv))

    ours(), plain()  # what their first calls import is not counted
    return traced_peak(ours) / traced_peak(plain)


@pytest.mark.parametrize("kind", ["integers", "texts"])
def test_a_wide_worksheet_opens_within_the_memory_pandas_reads_its_csv_in(tmp_path, kind):
    """The types member lists an entry for each of the 15,000 columns: made
    as dicts (beside the metadata's layers) they took more memory than
    pandas' whole read of the CSV part."""
    width = 15_000
    labels = [f"c{i}" for i in range(width)]
    frame = (pd.DataFrame(np.arange(2 * width).reshape(2, width), columns=labels) if kind == "integers"
             else pd.DataFrame(np.array([["a"] * width, ["b"] * width], dtype=object), columns=labels))
    assert open_peak_over_pandas(tmp_path, frame) <= 1.25


@pytest.mark.parametrize("interleaved", [False, True], ids=["columns of a type side by side", "types interleaved"])
def test_a_long_worksheet_opens_within_half_again_the_memory_pandas_reads_its_csv_in(tmp_path, interleaved):
    """The file holds the frame twice (both parts inflated at once): taking a
    writable view of a part copied it, and the joined columns were copied
    again to put them in order."""
    rows = 20_000
    rng = np.random.default_rng(0)
    kinds = {"i": lambda: rng.integers(-10**6, 10**6, rows), "f": lambda: rng.normal(size=rows),
             "s": lambda: np.array([f"text {j % 997} ü" for j in range(rows)], dtype=object),
             "d": lambda: pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
             "b": lambda: rng.integers(0, 2, rows).astype(bool)}
    order = [k for _ in range(4) for k in kinds] if interleaved else [k for k in kinds for _ in range(4)]
    frame = pd.DataFrame({f"{k}{i}": kinds[k]() for i, k in enumerate(order)})
    assert open_peak_over_pandas(tmp_path, frame) <= 1.5


def with_types(tmp_path, present, types, labels=None):
    """A worksheet file whose present data, column types and (when given) label type are given as they are stored."""
    path = str(tmp_path / "typed.trv")
    stored = {"present_data": types}
    if labels is not None:
        stored["present_data_labels"] = labels
    meta = json.dumps({"sheetkit_name": "s", "data_column_types": stored})
    write_archive(path, meta, present)
    return path


@pytest.mark.parametrize("present, types", [
    ("a,b\n300,1\n-1,2\n", [{"dtype": "int8"}, None]),                          # beyond the type's range
    ("a,b\n1,1\n,2\n", [{"dtype": "int64"}, None]),                             # a missing value
    ("a,b\nx,1\n2,2\n", [{"dtype": "Float64"}, None]),                          # no number
    ("a,b\nTrue,1\nyes,2\n", [{"dtype": "bool"}, None]),                        # no flag
    ("a,b\nq,1\nr,2\n", [{"dtype": "category", "categories": ["q"], "ordered": False}, None]),  # no category
    ("a,b\n2024-01-01,1\nlater,2\n", [{"dtype": "datetime64[s]"}, None]),       # no date
    ("a,b\n2024-01-01 10:00:00.5,1\n2024-01-01,2\n", [{"dtype": "datetime64[s]"}, None]),  # finer than the unit
    ("a,b\n2024-01-01 10:00:00+01:00,1\nlater,2\n", [{"dtype": "datetime64[ns]", "zone": {"kind": "utc"}}, None]),
    ("a,b\n1,1\n2,2\n", [{"dtype": "S100"}, None]),                             # no form the writer writes
    ("a,b\n1,1\n2,2\n", [{"dtype": "int64", "unknown": 1}, None]),
    ("a,b\n1,1\n2,2\n", [{"dtype": "datetime64[ns, ../../etc/passwd]"}, None]),
    ("a,b\n1,1\n2,2\n", [{"dtype": "datetime64[ns]", "zone": {"kind": "offset", "seconds": 10 ** 9}}, None]),
    ("a,b\n1,1\n2,2\n", [{"dtype": "category", "categories": "ab", "ordered": False}, None]),
    ("a,b\n1,1\n2,2\n", [{"dtype": "object", "text": True, "empty": [10 ** 30]}, None]),
    ("a,b\n1,1\n2,2\n", [{"dtype": "int64\udc00"}, None]),                    # a type of no UTF-8 form
])
def test_column_types_that_cannot_be_rebuilt_fall_back_with_a_warning(tmp_path, present, types):
    from tarvenacore.sheetkit import ActivityState
    path = with_types(tmp_path, present, types)
    m = WorksheetManager()
    result = m.load(LocalFileConnConf(file_path=path))
    pd.testing.assert_frame_equal(m.sheetkit.df, pd.read_csv(io.StringIO(present)), check_exact=True)
    warnings = [text for state, text in entries(m) if state == ActivityState.WARNING]
    assert len(warnings) == 1 and "'a'" in warnings[0] and "'b'" not in warnings[0]
    # the result says so too
    assert result.warning and result.msg == warnings[0]
    assert entries(m)[-1][0] == ActivityState.SUCCESSFUL and entries(m)[-1][1].startswith("Worksheet load completed")


@pytest.mark.parametrize("before", ["\n", "\r\n", "  \t\n", "\ufeff\n\n"],
                         ids=["a blank line", "a CRLF line", "blanks and a tab", "a byte order mark and blank lines"])
def test_lines_of_blanks_before_the_header_of_a_file_edited_by_hand_are_skipped(tmp_path, before):
    """As pandas' reader skips them: the header is the first line that holds something."""
    types = [{"dtype": "int8"}, {"dtype": "object", "text": True}]
    m = WorksheetManager()
    assert m.load(LocalFileConnConf(file_path=with_types(tmp_path, before + "a,b c\n1,x\n2,y\n", types))).success
    expected = pd.DataFrame({"a": np.array([1, 2], dtype="int8"), "b c": ["x", "y"]})
    pd.testing.assert_frame_equal(m.sheetkit.df, expected, check_exact=True)
    assert [text for state, text in entries(m) if state != ActivityState.SUCCESSFUL] == []


@pytest.mark.parametrize("header", [' "a",b', '"a"x,b', 'a"b",c"', '"a""b" ,b'])
def test_labels_of_a_header_edited_by_hand_are_the_ones_pandas_reads(tmp_path, header):
    """A quote opens a quoted field only where the field starts."""
    present = header + "\n1,2\n"
    m = WorksheetManager()
    assert m.load(LocalFileConnConf(file_path=with_types(tmp_path, present, [{"dtype": "int64"}] * 2))).success
    assert list(m.sheetkit.df.columns) == list(pd.read_csv(io.StringIO(present)).columns)


@pytest.mark.parametrize("present, types, labels", [
    ("x,y\n1,2\n", [None, None], "bool"),                                         # texts are no flags
    ("1,2\n1,2\n", [None, None], "int64"),                                        # ... nor numbers
    ("1,2\n1,2\n", [{"label": 1}, {"label": 2}], "string"),                       # numbers are no texts
    ("1,2\n1,2\n", [{"label": 1}, {"label": 2}], "bool"),                         # ... nor flags
    ("True,2\n1,2\n", [{"label": True}, {"label": 2}], "int64"),                   # a flag is no number
    ("0.1,2.5\n1,2\n", [{"label": 0.1}, {"label": 2.5}], "float32"),              # 0.1 is no float32
    ("x,y\n1,2\n", [None, None], "object\udc00"),                                 # a type of no UTF-8 form
])
def test_a_label_type_the_labels_do_not_have_falls_back_with_a_warning(tmp_path, present, types, labels):
    from tarvenacore.sheetkit import ActivityState
    m = WorksheetManager()
    assert m.load(LocalFileConnConf(file_path=with_types(tmp_path, present, types, labels))).warning
    expected = [entry["label"] if entry else text for entry, text in zip(types, present.split("\n")[0].split(","))]
    pd.testing.assert_index_equal(m.sheetkit.df.columns, pd.Index(expected), exact=True)
    warnings = [text for state, text in entries(m) if state == ActivityState.WARNING]
    assert len(warnings) == 1 and "the column labels" in warnings[0], warnings


@pytest.mark.parametrize("types, given", [
    ([{"dtype": "int64"}], "1 columns"), ([{"dtype": "int64"}] * 3, "3 columns"), ({"dtype": "int64"}, "no list of columns"),
    (None, "no list of columns"), ("int64", "no list of columns"), ([{"dtype": "\udc00"}], "1 columns"),
])
def test_a_header_the_types_member_does_not_list_is_refused_naming_the_part(tmp_path, types, given):
    m = WorksheetManager()
    previous = m.sheetkit
    result = m.load_sheetkit(LocalFileConnConf(file_path=with_types(tmp_path, "a,b\n1,x\n", types)))
    assert result.error and m.sheetkit is previous
    assert result.msg == ("Could not load Worksheet\n\nValueError occurred: The present data of the worksheet file does "
                          f"not match its column types: its header has 2 fields, the types member gives {given}")


def test_a_header_of_many_empty_fields_is_refused_before_any_reader_sees_it(tmp_path, monkeypatch):
    """A small file whose part's header is a million empty fields (which pandas' reader names one by one)."""
    path = with_types(tmp_path, "," * 999_999 + "\n", [None, None])
    assert os.path.getsize(path) < 20_000
    read = []
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: read.append(a) or pytest.fail("a CSV reader was called"))
    result = WorksheetManager().load_sheetkit(LocalFileConnConf(file_path=path))
    assert result.error and "The present data of the worksheet file does not match its column types: its header has " \
        "1000000 fields, the types member gives 2 columns" in result.msg
    assert read == []


def saved_with_present(tmp_path, present, members=("present_data.csv",)):
    """A worksheet file saved from a frame of columns 'a' (numbers) and 'b' (texts), its present data (or the
    members given) then edited."""
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1, 2], "b": ["x", "y"]}))
    saved = tmp_path / "saved.trv"
    assert m.save_sheetkit_to_local_path(str(saved)).success
    edited = tmp_path / "edited.trv"
    with zipfile.ZipFile(saved) as source, zipfile.ZipFile(edited, "w", zipfile.ZIP_DEFLATED) as target:
        for name in source.namelist():
            target.writestr(name, present if name in members else source.read(name))
    return str(edited)


@pytest.mark.parametrize("typed", [True, False], ids=["types member", "earlier writer"])
@pytest.mark.parametrize("present, row, fields", [
    (b"a,b\n" + b"," * 200_000 + b"\n", 0, 200_001),          # a small file whose row the readers split for a minute
    (b"a,b\n1,x\n2\n", 1, 1),
    (b"a,b\n1,x\n2,y,z\n", 1, 3),
    (b"a,b\n1,x\n\n2,y\n", 1, 1),                             # a blank line, which the writer never writes
    (b'a,b\n"1,x\n2,y\n', 0, 1),                               # a quote that never closes
    (b'a,b\r\n1,x\r\n2,"y,""z"""\r\n3\r\n', 2, 1),
], ids=["a row of 200001 fields", "too few", "too many", "a blank line", "an open quote", "CRLF and quotes"])
def test_a_row_of_another_count_of_fields_is_refused_naming_the_part_and_row_before_any_reader_sees_it(
        tmp_path, monkeypatch, typed, present, row, fields):
    """Both parts edited (the original data is read first); the time a reader takes for them is never spent."""
    path = saved_with_present(tmp_path, present, ("original_data.csv", "present_data.csv")) if typed \
        else str(tmp_path / "old.trv")
    if not typed:
        SheetKitFile.save_sheetkit_file(path, "{}", io.StringIO(present.decode()), io.StringIO(present.decode()))
    assert os.path.getsize(path) < 20_000
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: pytest.fail("a CSV reader was called"))
    result = WorksheetManager().load_sheetkit(LocalFileConnConf(file_path=path))
    assert result.error and result.msg.endswith("The original data of the worksheet file does not match its column "
                                                f"types: row {row} has {fields} fields, not 2")


@pytest.mark.parametrize("present, expected", [
    (b'a,b\n1,"x,y"\n2,"line\nend"\n', ["x,y", "line\nend"]),   # separators and line ends inside quotes
    (b'"a","b"\r\n1,x\r\n2,""\r\n', ["x", np.nan]),
    (b"\xef\xbb\xbf\na,b\n1,x\n2,y", ["x", "y"]),
])
def test_rows_with_one_field_per_column_open(tmp_path, present, expected):
    m = WorksheetManager()
    assert m.load_sheetkit(LocalFileConnConf(file_path=saved_with_present(tmp_path, present))).success
    pd.testing.assert_frame_equal(m.sheetkit.df, pd.DataFrame({"a": [1, 2], "b": expected}))


@pytest.mark.parametrize("header, at, field, listed", [
    (b"b,a", 0, "b", "a"),                                       # swapped: the values would change columns
    (b"a , b", 0, "a ", "a"),
    (b"a,a", 1, "a", "b"),
    (b"a,B", 1, "B", "b"),
    (b'a,"b "', 1, "b ", "b"),
])
def test_a_header_that_is_not_the_listed_names_is_refused_naming_the_part(tmp_path, header, at, field, listed):
    m = WorksheetManager()
    previous = m.sheetkit
    result = m.load_sheetkit(LocalFileConnConf(file_path=saved_with_present(tmp_path, header + b"\n1,x\n2,y\n")))
    assert result.error and m.sheetkit is previous
    assert result.msg.endswith("The present data of the worksheet file does not match its column types: "
                               f"header field {at} is {field!r}, the types member lists {listed!r}")


def test_entries_of_another_shape_fall_back_for_each_column(tmp_path):
    m = WorksheetManager()
    result = m.load(LocalFileConnConf(file_path=with_types(tmp_path, "a,b\n1,x\n", [1, "int64"])))
    pd.testing.assert_frame_equal(m.sheetkit.df, pd.DataFrame({"a": [1], "b": ["x"]}))
    assert result.warning and result.msg.endswith("present data: 'a', 'b'")


def test_a_huge_stored_type_falls_back_within_a_memory_bound(run_py, tmp_path):
    from childmemory import run_measured
    path = with_types(tmp_path, "a,b\n" + "1,2\n" * 8, [{"dtype": "S100000000"}, {"dtype": "S100000000"}])
    outcome, grown = run_measured(run_py, f"""
        from tarvenacore.api_base import LocalFileConnConf
        from tarvenacore.sheetdesk import WorksheetManager
        m = WorksheetManager()
        conf = LocalFileConnConf(file_path={path!r})
    """, "(m.load(conf).warning, m.sheetkit.df.shape)")
    assert outcome == "(True, (8, 2))" and grown < 100


def test_the_save_never_writes_through_a_link_at_a_fixed_name(tmp_path, monkeypatch):
    victim = tmp_path / "victim.txt"
    victim.write_bytes(b"keep me")
    target = tmp_path / "w.trv"
    planted = tmp_path / "w.trv.temp"
    planted.symlink_to(victim)
    real_remove = os.remove

    def remove_and_plant(path, *args, **kwargs):
        # a racing process puts the link back as soon as it is removed
        real_remove(path, *args, **kwargs)
        if os.fspath(path) == str(planted):
            os.symlink(victim, path)

    monkeypatch.setattr(os, "remove", remove_and_plant)
    m = WorksheetManager()
    m.load_df(FRAME)
    assert m.save_sheetkit_to_local_path(str(target)).success
    assert victim.read_bytes() == b"keep me" and os.path.islink(planted)
    pd.testing.assert_frame_equal(pd.read_csv(SheetKitFile.read_sheetkit_file(str(target)).present_data_bytes_io),
                                  FRAME)
    assert sorted(os.listdir(tmp_path)) == ["victim.txt", "w.trv", "w.trv.temp"]


@pytest.mark.parametrize("call, argument", [
    (lambda m, p: m.load(str(p / "data.csv")), "conn_conf"),
    (lambda m, p: m.load_df("x"), "df"),
    (lambda m, p: m.save_sheetkit(str(p / "out.trv")), "dest_conn_conf"),
])
def test_arguments_of_the_wrong_kind_are_refused_naming_them(tmp_path, call, argument):
    m = WorksheetManager()
    with pytest.raises(TypeError, match=f"^Argument '{argument}' has incorrect type"):
        call(m, tmp_path)
    assert m.sheetkit.activity_log_list == [] and os.listdir(tmp_path) == []


@pytest.mark.parametrize("name", ["sales", "sales.bin", "sales.csv.bak"])
def test_a_worksheet_file_is_recognised_by_its_content_whatever_its_name(isolated_env, tmp_path, name):
    m = loaded(isolated_env)
    target = tmp_path / name
    assert m.save_sheetkit_to_local_path(str(target)).success
    opened = WorksheetManager()
    result = opened.load(LocalFileConnConf(file_path=str(target)))
    assert result.success, result.msg
    assert [s.step_type for s in opened.sheetkit.step_list] == [s.step_type for s in m.sheetkit.step_list]


def test_a_zip_that_holds_no_worksheet_is_no_worksheet(tmp_path):
    import zipfile as zf

    target = tmp_path / "other.zip"
    with zf.ZipFile(target, "w") as archive:
        archive.writestr("data.txt", "a")
    assert not WorksheetManager._conn_conf_is_trv_file(LocalFileConnConf(file_path=str(target)))
    assert not WorksheetManager._conn_conf_is_trv_file(LocalFileConnConf(file_path=str(tmp_path / "missing")))
