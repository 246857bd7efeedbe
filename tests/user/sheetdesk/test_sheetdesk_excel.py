"""Excel export: workbooks read back with openpyxl, cell for cell and style
for style against a workbook openpyxl's write-only mode writes from the same
rows; sheets, states, frozen pane, hidden column and auto filter; sampling;
failures."""
import datetime as dt
import decimal
import os
import shutil
import stat
import subprocess
import sys
import tempfile
import textwrap

import numpy as np
import openpyxl
import pandas as pd
import pytest
from openpyxl.utils.cell import get_column_letter

from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState
from early_zones import EARLY_ZONES
from xl_reference import reference


def dump(path):
    wb = openpyxl.load_workbook(path)
    out = []
    for ws in wb.worksheets:
        out.append(("sheet", ws.title, ws.sheet_state, ws.freeze_panes, ws.auto_filter.ref,
                    ws.column_dimensions["A"].hidden, ws.max_row, ws.max_column))
        for row in ws.iter_rows():
            for c in row:
                out.append((ws.title, c.coordinate, c.value, type(c.value).__name__, c.data_type, c.number_format,
                            c.style, c.font.b, c.border.left.style, c.alignment.horizontal))
    return out


def manager(df):
    m = WorksheetManager()
    m.load_df(df)
    return m


MIXED = pd.DataFrame({
    "a": [1, 2, 3, 4], "b": [1.5, None, float("inf"), 2.5], "c": ["x", " y", None, ""],
    "d": pd.to_datetime(["2024-01-02 00:00:00", "2024-02-03 04:05:06.123456789", None, "1900-01-15"], format="ISO8601"),
    "e": [True, False, True, False], "f": [dt.date(2024, 1, 2), dt.time(3, 4, 5), dt.timedelta(hours=30), pd.NaT],
    "g": pd.array([1, None, 3, 4], dtype="Int64"), "h": pd.Categorical(["u", "v", "u", None]),
    "i": ["a&b<c>", "ü€", "  ", "\u2003z"], 5: [0.1 + 0.2, -0.0, 1e-7, 12345678901234567.0],
    "j": np.array([1, 2, 3, 2**63], dtype="uint64"), "k": np.array([1.5, 2, 3, 4], dtype="float32"),
    "l": pd.to_datetime(["1850-01-01", "1970-01-01", "2262-04-11", "1899-12-31"]).astype("datetime64[s]"),
})

FRAMES = {
    "mixed": MIXED,
    "missing rows": pd.DataFrame({"x": [None, 1.0, None, np.nan], "y": [None, "a", None, None]}),
    "decimal (openpyxl road)": pd.DataFrame({"d": [decimal.Decimal("1.5"), None], "n": [1, 2]}),
    "no rows": pd.DataFrame({"a": pd.Series([], dtype="int64"), "b": pd.Series([], dtype=object)}),
    "timestamp names": pd.DataFrame({pd.Timestamp("2024-01-01"): [1], 3.5: [2], "ok": [3]}),
    # rows are written in blocks of a few thousand: rows of missing values at a block's edge, and a value
    # only openpyxl writes in a later block (the native writer then gives way after it began)
    "several blocks": pd.DataFrame({"c": pd.Categorical([None if i in (4095, 4096) else f"é{i % 3}" for i in range(8200)])}),
    "decimal in a later block": pd.DataFrame({"t": ["x"] * 4100 + [decimal.Decimal("2.5")]}),
}



UTC = dt.timezone.utc


@pytest.mark.parametrize("frame, named", [
    (pd.DataFrame({"t": pd.to_datetime(["2024-01-01"]).tz_localize("UTC")}), "'t', row 0"),
    (pd.DataFrame({"x": [1, 2], "t": [dt.time(1), dt.time(1, tzinfo=UTC)]}), "'t', row 1"),
    # a Decimal sends the rows through openpyxl, which refuses the zone as it writes the row
    (pd.DataFrame({"d": [decimal.Decimal(1)] * 2, "t": pd.Series([dt.datetime(2020, 1, 1),
                                                                  dt.datetime(2020, 1, 1, tzinfo=UTC)], dtype=object)}),
     "'t', row 1"),
    (pd.DataFrame({"d": [decimal.Decimal(1)], "t": [dt.time(1, tzinfo=UTC)]}), "'t', row 0"),
], ids=["zone-aware column", "time with a zone", "date-time with a zone on the openpyxl road",
        "time with a zone on the openpyxl road"])
@pytest.mark.parametrize("prep", [True, False], ids=["prepared", "plain"])
def test_a_date_time_with_a_zone_is_refused_naming_its_column_and_row(tmp_path, frame, named, prep):
    result = manager(frame).export_to_xl(str(tmp_path / "t.xlsx"), for_xl_prep=prep)
    assert result.error, result.msg
    assert f"The date-time in column {named}, has a time zone: Excel does not support timezones" in result.msg


@pytest.mark.parametrize("prep", [True, False], ids=["prepared", "plain"])
@pytest.mark.parametrize("name", list(FRAMES))
def test_workbook_equals_openpyxl_write_only(tmp_path, name, prep):
    df = FRAMES[name]
    reference(df, str(tmp_path / "ref.xlsx"), prep)
    m = manager(df)
    result = m.export_to_xl(str(tmp_path / "out.xlsx"), for_xl_prep=prep)
    assert result.success, result.msgs
    assert dump(str(tmp_path / "out.xlsx")) == dump(str(tmp_path / "ref.xlsx"))


def test_prepared_workbook_layout(tmp_path):
    df = pd.DataFrame({"a": [3, 1, 2], "b": [1.5, 2.5, 3.5], "c": ["x", "y", "z"]})
    path = tmp_path / "out.xlsx"
    result = manager(df).export_to_xl(str(path))
    assert result.success and result.msg.startswith("Excel export completed in ")
    assert result.msg.endswith(" seconds. File: " + str(path)) and not (tmp_path / "out.xlsx.tmp").exists()
    wb = openpyxl.load_workbook(path)
    assert wb.sheetnames == ["Data", "__Original_Data", "__Data_Types"]
    data, original, types = wb.worksheets
    assert [s.sheet_state for s in wb.worksheets] == ["visible", "veryHidden", "veryHidden"]
    assert data.freeze_panes == "A2" and data.column_dimensions["A"].hidden and data.auto_filter.ref == "A1:D4"
    rows = [[c.value for c in r] for r in data.iter_rows()]
    assert rows == [["index", "a", "b", "c"], [0, 3, 1.5, "x"], [1, 1, 2.5, "y"], [2, 2, 3.5, "z"]]
    assert [[c.value for c in r] for r in original.iter_rows()] == rows
    assert [c.style for c in data[1]] == ["Pandas"] * 4 and [c.style for c in original[1]] == ["Normal"] * 4
    assert data["B2"].style == "Normal" and data["B1"].font.b
    # every data column has its type (the first included)
    assert [[c.value for c in r] for r in types.iter_rows()] == [["index", "Integer"], ["a", "Integer"],
                                                                  ["b", "Float"], ["c", "String"]]


@pytest.mark.parametrize("method, size, positions, first_a", [
    ("top", 10, list(range(10)), 0), ("BOTTOM", 10, list(range(10)), 90), ("TOP", 500, list(range(100)), 0),
    ("AUTO", 5, list(range(100)), 0), (None, None, list(range(100)), 0), ("ALL", 50000, list(range(100)), 0),
])
def test_sampling(tmp_path, method, size, positions, first_a):
    df = pd.DataFrame({"a": range(100)})
    m = manager(df)
    assert m.export_to_xl(str(tmp_path / "s.xlsx"), method, size).success
    data = openpyxl.load_workbook(tmp_path / "s.xlsx")["Data"]
    assert [r[0].value for r in data.iter_rows(min_row=2)] == positions
    assert data["B2"].value == first_a
    assert m.sheetkit.df.index.tolist() == list(range(100))  # the worksheet's frame is untouched


def test_random_sample(tmp_path):
    m = manager(pd.DataFrame({"a": range(100)}))
    assert m.export_to_xl(str(tmp_path / "r.xlsx"), "RANDOM", 7).success
    data = openpyxl.load_workbook(tmp_path / "r.xlsx")["Data"]
    assert [r[0].value for r in data.iter_rows(min_row=2)] == list(range(7))
    result = m.export_to_xl(str(tmp_path / "r.xlsx"), "RANDOM", 101)
    assert result.error and result.msg.startswith("Excel Export Failed failed (Cannot take a larger sample")


def test_failures_are_results_with_an_error_entry(tmp_path):
    m = manager(pd.DataFrame({"a": [1]}))
    result = m.export_to_xl(str(tmp_path / "x.xlsx"), None, 5)
    assert (result.error, result.msg) == (True, "Excel Export Failed failed ()")
    entry = m.sheetkit.activity_log_list[-1]
    assert entry.activity_state == ActivityState.ERROR and entry.activity_text.startswith(result.msg + "\nDetails: ")
    result = m.export_to_xl(str(tmp_path / "missing" / "x.xlsx"))
    assert result.error and "No such file or directory" in result.msg
    assert not (tmp_path / "missing").exists()
    bad = manager(pd.DataFrame({"a": ["ok", "bad\x01"]}))
    assert "The text in column 'a', row 1, holds the character U+0001" in bad.export_to_xl(str(tmp_path / "b.xlsx")).msg
    m.sheetkit.df = None
    assert m.export_to_xl(str(tmp_path / "x.xlsx")).msg == "Excel Export Failed failed ()"
    m.sheetkit = None
    with pytest.raises(AssertionError):
        m.export_to_xl(str(tmp_path / "x.xlsx"))
    for kw, name in [({"export_file_path": None}, "export_file_path"), ({"sample_size": True}, "sample_size"),
                     ({"sampling_method": 1}, "sampling_method")]:
        with pytest.raises(TypeError, match=name):
            WorksheetManager().export_to_xl(**{"export_file_path": "x.xlsx", **kw})


def test_replaces_the_earlier_workbook_keeping_its_mode(tmp_path):
    path = tmp_path / "out.xlsx"
    path.write_bytes(b"old")
    os.chmod(path, 0o600)
    assert manager(pd.DataFrame({"a": [1]})).export_to_xl(str(path), for_xl_prep=False).success
    assert openpyxl.load_workbook(path).sheetnames == ["Data"]
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o600


def test_without_openpyxl(run_py, tmp_path):
    out = run_py(f"""
        import sys
        sys.modules["openpyxl"] = None
        import pandas as pd
        from tarvenacore.sheetdesk import WorksheetManager
        m = WorksheetManager()
        m.load_df(pd.DataFrame({{"a": [1]}}))
        print(m.export_to_xl({str(tmp_path / 'x.xlsx')!r}).msg)
    """).check()
    assert out.stdout.startswith("Excel Export Failed failed (Could not import openpyxl. "
                                 "Please try to manually install it import of openpyxl halted")


def test_read_only_folder(tmp_path):
    """Root ignores permissions: the export runs as another user."""
    base = tempfile.mkdtemp(prefix="xl-ro-")
    try:
        os.chmod(base, 0o755)
        folder = os.path.join(base, "ro")
        os.mkdir(folder, 0o555)
        code = textwrap.dedent(f"""
            import pandas as pd
            from tarvenacore.sheetdesk import WorksheetManager
            m = WorksheetManager()
            m.load_df(pd.DataFrame({{"a": [1]}}))
            print(m.export_to_xl({os.path.join(folder, 'x.xlsx')!r}).msg)
        """)
        env = {"HOME": base, "PYTHONPATH": os.pathsep.join(sys.path)}

        def as_nobody():
            os.setgid(65534)
            os.setuid(65534)

        try:
            proc = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True,
                                  preexec_fn=as_nobody, timeout=120)
        except (PermissionError, OSError) as exc:
            pytest.skip(f"root ignores permissions and no other user can run the interpreter here: {exc}")
        if proc.returncode != 0 and ("Permission denied" in proc.stderr or "No module named" in proc.stderr):
            pytest.skip("root ignores permissions and the interpreter or package is not readable by another user")
        assert proc.returncode == 0, proc.stderr
        assert proc.stdout.startswith("Excel Export Failed failed (") and "Permission denied" in proc.stdout
        assert os.listdir(folder) == []
    finally:
        shutil.rmtree(base, ignore_errors=True)


# --- hostile frames, on both roads ---------------------------------------------------------------

def on_road(df, road):
    """The frame as given (native road), or with a Decimal column that only openpyxl writes."""
    if road == "native":
        return df
    return df.assign(**{"dec": [decimal.Decimal("1.5")] * len(df)})


def strict_members(path):
    """Every XML member of the workbook through two strict parsers (None when one refuses)."""
    import xml.dom.minidom
    import xml.etree.ElementTree as ET
    import zipfile
    out = {}
    with zipfile.ZipFile(path) as z:
        for name in z.namelist():
            data = z.read(name)
            ET.fromstring(data)
            xml.dom.minidom.parseString(data)
            out[name] = data.decode("utf-8")
    return out


def excel_reads(xml_text):
    """The text cells of a sheet's XML as Excel reads them: "_xHHHH_" inside one run (one <t>) is the
    character HHHH, and the runs of a cell are joined."""
    import re
    import xml.etree.ElementTree as ET
    ns = "{http://schemas.openxmlformats.org/spreadsheetml/2006/main}"
    cells = {}
    for c in ET.fromstring(xml_text).iter(ns + "c"):
        if c.get("t") == "inlineStr":
            cells[c.get("r")] = "".join(re.sub("_x([0-9A-Fa-f]{4})_", lambda m: chr(int(m.group(1), 16)), t.text or "")
                                        for t in c.iter(ns + "t"))
    return cells


ROADS = pytest.mark.parametrize("road", ["native", "openpyxl"])
PREP = pytest.mark.parametrize("prep", [True, False], ids=["prepared", "plain"])

UNWRITABLE = {
    "U+FFFE": ("a\ufffeb", "FFFE"), "U+FFFF": ("\uffff", "FFFF"), "control": ("x\x1by", "001B"),
    "lone surrogate": ("z\ud83d", "D83D"), "NUL": ("\x00", "0000"),
}


@ROADS
@PREP
@pytest.mark.parametrize("case", list(UNWRITABLE))
@pytest.mark.parametrize("where", ["data", "column name"])
def test_texts_a_workbook_cannot_hold_are_refused(tmp_path, road, prep, case, where):
    bad, code = UNWRITABLE[case]
    df = pd.DataFrame({"n": [1, 2, 3], "t": ["fine", "also fine", "ok"]})
    if where == "data":
        df.loc[1, "t"] = bad
        named = "column 't', row 1,"
    else:
        df = df.rename(columns={"t": bad})
        named = f"column {bad!r}, the header row,"
    m = manager(on_road(df, road))
    result = m.export_to_xl(str(tmp_path / "out.xlsx"), for_xl_prep=prep)
    assert result.error and result.msg.startswith("Excel Export Failed failed (The text in " + named)
    assert f"U+{code}" in result.msg
    assert os.listdir(tmp_path) == []  # nothing at the target, no working file left
    assert m.sheetkit.activity_log_list[-1].activity_state == ActivityState.ERROR


def test_bytes_are_held_to_the_same_rule(tmp_path):
    m = manager(pd.DataFrame({"b": [b"fine", "x\ufffe".encode()]}))
    result = m.export_to_xl(str(tmp_path / "out.xlsx"))
    assert result.error and "The text in column 'b', row 1, holds the character U+FFFE" in result.msg
    assert os.listdir(tmp_path) == []


ERROR_CODES = ["#NULL!", "#DIV/0!", "#VALUE!", "#REF!", "#NAME?", "#NUM!", "#N/A"]


@ROADS
@PREP
def test_texts_come_back_as_texts(tmp_path, road, prep):
    """Texts starting with "=" and the error codes stay texts; carriage returns and literal escapes come back
    as written in openpyxl, pandas and Excel; texts beyond Excel's 32,767 characters are cut as openpyxl cuts
    them, with a warning entry."""
    long_text = "é" * 32767 + "tail"
    texts = (["=1+1", "=SUM(A1:A3)", "a\rb\r\nc", "\r", "_x000D_ stays", "_x005F_x000D_", " _x0041_ ", "=",
              long_text, long_text + "x"] + ERROR_CODES)
    df = pd.DataFrame({"t": texts, "=HYPERLINK(\"http://x\")": ["=2"] * len(texts)})
    m = manager(on_road(df, road))
    path = tmp_path / "out.xlsx"
    result = m.export_to_xl(str(path), for_xl_prep=prep)
    # the cut cells make the result a warning, as they make the activity entry
    assert result.warning and result.msg.endswith("\nExcel export: 2 text cells longer than 32767 characters cut to "
                                                  "that length (the most a workbook cell holds)"), result.msg
    written = [t[:32767] for t in texts]
    members = strict_members(path)
    assert "<f>" not in "".join(members.values())
    assert "a&#13;b&#13;\nc" in members["xl/worksheets/sheet1.xml"]
    first = 1 if prep else 0
    col = get_column_letter(first + 1)
    wb = openpyxl.load_workbook(path)
    sheets = wb.worksheets[:2] if prep else wb.worksheets[:1]
    for ws in sheets:
        rows = list(ws.iter_rows())
        assert [c.data_type for c in rows[0]][first:first + 2] == ["s", "s"]
        assert rows[0][first + 1].value == "=HYPERLINK(\"http://x\")"
        assert [r[first].value for r in rows[1:]] == written
        assert all(r[first].data_type == "s" and r[first + 1].value == "=2" for r in rows[1:])
        excel = excel_reads(members[f"xl/worksheets/sheet{wb.worksheets.index(ws) + 1}.xml"])
        assert [excel[f"{col}{i}"] for i in range(2, len(texts) + 2)] == written
        read = pd.read_excel(path, sheet_name=ws.title, keep_default_na=False, na_values=[])
        assert read["t"].tolist() == written
    if prep:
        assert wb["__Data_Types"]["A3"].value == "=HYPERLINK(\"http://x\")" and wb["__Data_Types"]["A3"].data_type == "s"
    warnings = [e.activity_text for e in m.sheetkit.activity_log_list if e.activity_state == ActivityState.WARNING]
    assert warnings == ["Excel export: 2 text cells longer than 32767 characters cut to that length "
                        "(the most a workbook cell holds)"]


@ROADS
def test_rows_of_missing_values_are_left_out_on_both_roads(tmp_path, road):
    df = pd.DataFrame({"x": [1.0, None, np.nan, 2.0], "y": ["a", None, None, "b"]})
    m = manager(on_road(df, road).assign(dec=[decimal.Decimal(1), None, None, decimal.Decimal(2)])
                if road == "openpyxl" else df)
    assert m.export_to_xl(str(tmp_path / "out.xlsx"), for_xl_prep=False).success
    rows = [[c.value for c in r] for r in openpyxl.load_workbook(tmp_path / "out.xlsx")["Data"].iter_rows()]
    assert [r[:2] for r in rows] == [["x", "y"], [1, "a"], [2, "b"]]


@pytest.mark.parametrize("column, shown", [
    (pd.period_range("2024-01", periods=2, freq="M"), "Period('2024-01', 'M')"),
    (pd.interval_range(0, 2), "Interval(0, 1, closed='right')"),
    (np.array([1 + 2j, 3j]), "(1+2j)"),
    ([[1, 2], [3]], "[1, 2]"),
], ids=["period", "interval", "complex", "list"])
def test_values_no_workbook_holds_are_named(tmp_path, column, shown):
    m = manager(pd.DataFrame({"n": [1, 2], "v": column}))
    result = m.export_to_xl(str(tmp_path / "out.xlsx"))
    assert result.error and result.msg.startswith(
        "Excel Export Failed failed (The value in column 'v', row 0, cannot be written to a workbook: Cannot convert "
        + shown)
    assert os.listdir(tmp_path) == []


@pytest.mark.parametrize("shape, prep", [((1, 16384), True), ((1, 16385), False), ((1048576, 1), False)],
                         ids=["columns with the position column", "columns", "rows with the header"])
def test_frames_beyond_a_sheet_are_refused_before_writing(tmp_path, shape, prep):
    rows, cols = shape
    df = pd.DataFrame(np.zeros((rows, cols), dtype="int8"))
    result = manager(df).export_to_xl(str(tmp_path / "out.xlsx"), for_xl_prep=prep)
    assert result.error and "more than the 1048576 rows and 16384 columns a sheet holds" in result.msg
    assert os.listdir(tmp_path) == []
    # the largest frame that fits is written
    fits = df.iloc[:-1, :] if rows > 1 else df.iloc[:, :-1]
    assert manager(fits).export_to_xl(str(tmp_path / "out.xlsx"), for_xl_prep=prep).success


def test_export_memory_stays_at_a_block_of_rows(run_py, tmp_path):
    """Both workbooks of a frame of 100,000 rows x 20 columns are streamed: the export's peak resident size
    above the frame stays at a few blocks of rows (measured in a child process, the peak of building the
    frame cleared first)."""
    out = run_py(f"""
        import gc, sys
        import numpy as np, pandas as pd
        from tarvenacore.sheetdesk import WorksheetManager
        sys.path.insert(0, "tests")
        from childmemory import clear_peak, peak_mb

        rows = 100_000
        rng = np.random.default_rng(0)
        texts = np.array([f"text {{j}} ü" for j in range(rows)], dtype=object)
        df = pd.DataFrame({{**{{f"i{{k}}": rng.integers(-10**6, 10**6, rows) for k in range(6)}},
                           **{{f"f{{k}}": rng.normal(size=rows) for k in range(6)}},
                           **{{f"s{{k}}": texts for k in range(6)}},
                           "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
                           "b": rng.integers(0, 2, rows).astype(bool)}})
        del texts
        m = WorksheetManager()
        m.load_df(df.head(2))
        assert m.export_to_xl({str(tmp_path / 'warm.xlsx')!r}).success  # imports and first calls
        m.sheetkit.df = df
        for prep in (False, True):
            gc.collect()
            before = clear_peak()
            assert m.export_to_xl({str(tmp_path / 'out.xlsx')!r}, for_xl_prep=prep).success
            print(peak_mb() - before)
    """, timeout=300).check()
    growth = [float(v) for v in out.stdout.split()]
    assert len(growth) == 2 and max(growth) < 20, growth  # 50 MB when the whole frame was converted at once


@pytest.mark.parametrize("road, frame", [
    ("native", "pd.DataFrame({'t': column})"),
    ("openpyxl", "pd.DataFrame({'t': column, 'd': [decimal.Decimal(1)] * 3})"),
])
def test_early_dates_of_zones_never_crash_the_export(run_py, road, frame):
    action = f"""m.load_df({frame})
        for prep in (True, False):
            r = m.export_to_xl(os.path.join(folder, "x.xlsx"), for_xl_prep=prep)
            print("out:", zone, unit, prep, r.error, "Excel does not support timezones" in r.msg)"""
    out = run_py(EARLY_ZONES.replace("{action}", action), timeout=300).check().stdout.split("\n")
    assert [line.split()[-2:] for line in out if line.startswith("out:")] == [["True", "True"]] * 18
