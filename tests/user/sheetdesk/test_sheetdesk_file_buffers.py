"""The CSV parts of a worksheet file written from the frame's buffers and
read back into column buffers: the text is the one the CSV export (pandas'
road) writes for the same frame, byte for byte; a part of such columns opens
without a CSV engine, and one whose fields do not fit their stored types is
still read the CSV reader's way; files of the earlier writer (whole texts,
deflated at zlib's default level) still open."""
import base64
import io
import json
import os
import zipfile
from decimal import Decimal

import numpy as np
import pandas as pd
import pyarrow as pa
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.basekinds import CoreDef
from tarvenacore.diskview import SheetKitFile
from tarvenacore.sheetdesk import WorksheetManager
from widetext import HAS_WIDE_API, unready

EXAMPLES = settings(max_examples=60, deadline=None, database=None, suppress_health_check=[HealthCheck.too_slow])

# texts with every character the writer quotes or refuses, and some it passes as they are
TEXTS = st.one_of(st.none(), st.just(np.nan), st.text(
    st.sampled_from(["a", "ü", "€", "😀", ",", '"', "\n", "\r", " ", "\t", "\ufeff", "1", "-", ".", "\x80", "\xff"]),
    max_size=6))
FLOATS = st.one_of(st.floats(), st.sampled_from([0.0, -0.0, 1e16, 1e15, 9999999999999998.0, 1e-5, 1e-4, 5e-324]))
# (midnights: rounded down from a day above the smallest count, which would pass it)
NANOS = st.one_of(st.just(None), st.integers(-(2**63) + 86_400_000_000_000, 2**63 - 1).map(lambda v: v // 86_400_000_000_000 * 86_400_000_000_000),
                  st.integers(-(2**63) + 1, 2**63 - 1), st.integers(0, 10**18).map(lambda v: v // 10**6 * 10**6))
KINDS = {
    "int64": st.integers(-(2**63), 2**63 - 1), "int8": st.integers(-128, 127), "uint64": st.integers(0, 2**64 - 1),
    "uint16": st.integers(0, 2**16 - 1), "float64": FLOATS, "bool": st.booleans(), "object": TEXTS,
    "category": TEXTS, "string": TEXTS,
    "datetime64[ns]": NANOS,
    # objects of one kind of number beside missing values
    "object int": st.one_of(st.none(), st.integers(-(2**70), 2**70)),
    "object float": st.one_of(st.none(), FLOATS),
    "object Decimal": st.one_of(st.none(), st.decimals(allow_nan=False), st.just(Decimal("NaN"))),
}


def column(kind, values):
    if kind == "datetime64[ns]":
        return pd.Series(np.array([np.iinfo("int64").min if v is None else v for v in values], dtype="int64")
                         .view("datetime64[ns]"))
    if kind.startswith("object"):
        return pd.Series(values, dtype=object)
    if kind in ("category", "string"):
        return pd.Series(values, dtype=kind)
    return pd.Series(np.array(values, dtype=kind))


# labels: the header is written as text fields are (empty, blanks alone, quotes, line ends, a byte order mark)
LABELS = st.one_of(st.sampled_from(["c", "c ,\"\u00e9\U0001F600\x7f\t"]), st.text(
    st.sampled_from(["a", "ü", "😀", ",", '"', "\n", "\r", " ", "\t", "\ufeff", "\x00"]), max_size=4))


@st.composite
def buffer_frames(draw):
    kinds = draw(st.lists(st.sampled_from(sorted(KINDS)), min_size=1, max_size=5))
    rows = draw(st.integers(1, 6))
    frame = pd.DataFrame({i: column(kind, draw(st.lists(KINDS[kind], min_size=rows, max_size=rows)))
                          for i, kind in enumerate(kinds)})
    return frame.set_axis(draw(st.lists(LABELS, min_size=len(kinds), max_size=len(kinds))), axis=1)


def save(frame, path):
    m = WorksheetManager()
    m.load_df(frame)
    result = m.save_sheetkit_to_local_path(str(path))
    return m, result


def part(path, name="present_data.csv"):
    with zipfile.ZipFile(path) as archive:
        return archive.read(name)


def assert_part_is_the_export(m, tmp_path):
    """The worksheet's data part at tmp_path / "w.trv" holds the bytes the CSV export of its frame writes."""
    assert m.export_to_csv(str(tmp_path / "e.csv")).success
    assert part(tmp_path / "w.trv") == (tmp_path / "e.csv").read_bytes()


def reopened(path):
    """The frame of the worksheet at `path`, opened without a warning."""
    opened = WorksheetManager()
    back = opened.load_sheetkit(LocalFileConnConf(file_path=str(path)))
    assert back.success and not back.warning, back.msg
    return opened.sheetkit.df


def assert_equal_value_for_value(actual, expected):
    """The frames are equal, and each missing value of an object column is the one it was: a frame comparison
    counts None, NaN, NA and NaT alike."""
    pd.testing.assert_frame_equal(actual, expected)
    for i in range(expected.shape[1]):
        a, e = actual.iloc[:, i], expected.iloc[:, i]
        if e.dtype == object:
            missing = e.isna().to_numpy()
            assert [repr(v) for v in a[missing]] == [repr(v) for v in e[missing]], i


@EXAMPLES
@given(buffer_frames())
def test_a_part_written_from_buffers_is_the_text_pandas_road_writes(tmp_path_factory, frame):
    folder = tmp_path_factory.mktemp("w")
    m, result = save(frame, folder / "w.trv")
    exported = m.export_to_csv(str(folder / "e.csv"))
    assert result.success == exported.success, (result.msg, exported.msg)
    if not result.success:
        # a text that has no CSV form is refused by both alike, naming its column (and row, or the header)
        assert result.msg.startswith("Could not save Worksheet\n\n")
        assert result.msg.split("\n\n", 1)[1] == exported.msg.split("\n\n", 1)[1]
        return
    assert part(folder / "w.trv") == (folder / "e.csv").read_bytes()
    # the worksheet JSON (its column types encoded natively) is the text json.dumps gives
    meta = base64.b64decode(base64.b64decode(part(folder / "w.trv", "meta_data"))).decode()
    assert meta == json.dumps(json.loads(meta), indent=2)
    assert part(folder / "w.trv", "original_data.csv") == (folder / "e.csv").read_bytes()
    opened = WorksheetManager()
    back = opened.load_sheetkit(LocalFileConnConf(file_path=str(folder / "w.trv")))
    assert back.success and not back.warning, back.msg
    assert_equal_value_for_value(opened.sheetkit.df, frame)


# labels at the edges of what JSON writes as it is (printable ASCII but the quote and the backslash), and one
# longer than an entry is made in at once
EDGE_LABELS = [" ", "~", "\\", 'q"', "\x1f", "a\x7f", "é", "\U0001F600", "x" * 600, "y" * 400]


@pytest.mark.parametrize("kind", ["int64", "object", "float64"])
def test_the_column_types_are_the_text_json_dumps_gives_for_labels_at_the_edges(tmp_path, kind):
    frame = pd.DataFrame({label: column(kind, [1, 0] if kind != "object" else ["a", ""]) for label in EDGE_LABELS})
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    meta = base64.b64decode(base64.b64decode(part(tmp_path / "w.trv", "meta_data"))).decode()
    assert meta == json.dumps(json.loads(meta), indent=2)
    assert [e["label"] for e in json.loads(meta)["data_column_types"]["present_data"]] == EDGE_LABELS
    pd.testing.assert_frame_equal(reopened(tmp_path / "w.trv"), frame)


def mixed(rows=50):
    rng = np.random.default_rng(1)
    return pd.DataFrame({
        "i": rng.integers(-10**6, 10**6, rows), "f": np.where(rng.random(rows) < 0.1, np.nan, rng.normal(size=rows)),
        "s": [f'text, "{j % 7}" ü' if j % 5 else np.nan for j in range(rows)], "e": [""] * rows,
        "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
        "b": rng.integers(0, 2, rows).astype(bool), "n": np.arange(rows, dtype="int16"),
    })


def inserted_and_deleted():
    frame = mixed()
    frame.insert(1, "t", ["n"] * len(frame))
    frame.insert(0, "k", np.arange(len(frame)))
    del frame["f"]
    frame["s2"] = frame["s"]
    return frame


def one_type_in_many_blocks():
    frame = pd.DataFrame({"a": np.arange(6)})
    for k in range(12):
        frame[f"c{k}"] = np.arange(6) * k if k % 3 else [f"t{k}", np.nan, "", "x", "y", "z"]
    return frame


# frames whose blocks pandas lays out otherwise than a frame made of a dict: views, columns spread over many
# blocks or put in another order than their places, one buffer under several columns
LAYOUTS = {
    "rows reversed and strided": lambda: mixed().iloc[::-3],
    "columns reversed": lambda: mixed().iloc[:, ::-1],
    "a column selected twice": lambda: mixed()[["s", "i", "s", "i", "d"]],
    "columns inserted and deleted": inserted_and_deleted,
    "the same, consolidated": lambda: inserted_and_deleted().copy(),
    "one type in many blocks": one_type_in_many_blocks,
    "a 2-d array's view": lambda: pd.DataFrame(np.arange(24).reshape(4, 6)[::-1, ::-2], copy=False),
    "a 2-d array of objects": lambda: pd.DataFrame(np.array([["a", np.nan], ["", "b"], ["c", "d"]], dtype=object).T[::-1],
                                                   columns=["x", "y", "z"], copy=False),
    "frames side by side": lambda: pd.concat([mixed(), mixed().iloc[:, ::2]], axis=1),
}


@pytest.mark.parametrize("layout", LAYOUTS)
def test_frames_of_any_block_layout_are_written_and_read_back_as_they_are(tmp_path, layout):
    frame = LAYOUTS[layout]()
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    assert_part_is_the_export(m, tmp_path)
    pd.testing.assert_frame_equal(reopened(tmp_path / "w.trv"), frame.reset_index(drop=True))


def test_save_and_open_of_buffer_columns_take_no_csv_engine(tmp_path, monkeypatch):
    frame = mixed()
    frames_written = []
    to_csv = pd.DataFrame.to_csv

    def counted(self, *args, **kwargs):
        frames_written.append(len(self))
        return to_csv(self, *args, **kwargs)

    monkeypatch.setattr(pd.DataFrame, "to_csv", counted)
    assert save(frame, tmp_path / "w.trv")[1].success
    # texts label the columns: the header is written as their fields are (a
    # wide frame's header took pandas as long as the frame)
    assert frames_written == []
    # labels of other kinds, which pandas formats, have the header line of each part written by pandas alone
    assert save(frame.set_axis([*range(6), 1.5], axis=1), tmp_path / "n.trv")[1].success
    assert frames_written == [0, 0]
    monkeypatch.setattr(pd, "read_csv", lambda *a, **k: pytest.fail("a CSV reader was called"))
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv"))).success
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame)
    pd.testing.assert_frame_equal(opened.sheetkit.original_df, frame)
    # the two frames of equal parts are read once, and are still two frames
    opened.sheetkit.df.loc[0, "i"] = -1
    opened.sheetkit.df.loc[1, "s"] = "changed"
    pd.testing.assert_frame_equal(opened.sheetkit.original_df, frame)


def as_the_earlier_writer_wrote_it(path):
    """The file with the metadata the earlier writer gave it: no None listed for a column of texts (it did not tell
    None from NaN there; other missing values were listed as now)."""
    with zipfile.ZipFile(path) as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    meta = json.loads(base64.b64decode(base64.b64decode(members["meta_data"])))
    for entries in meta["data_column_types"].values():
        for entry in entries if isinstance(entries, list) else []:
            if entry.get("text") and "missing" in entry:
                entry["missing"].pop("None", None)
                if not entry["missing"]:
                    del entry["missing"]
    members["meta_data"] = base64.b64encode(base64.b64encode(json.dumps(meta, indent=2).encode()))
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        for name, data in members.items():
            archive.writestr(name, data)


# a column of texts' missing values, empty texts beside them (the part holds an empty field for each)
TEXTS_WITH_NONE = {
    "None beside texts": ["a", None, "b", None, "c", "d"],
    "None, NaN and empty texts": ["", None, np.nan, "x", "", None],
    "missing values alone": [None, None, np.nan, None, np.nan, None],
    "None alone": [None] * 6,
    "beside NA and NaT": ["a", pd.NA, None, np.nan, pd.NaT, ""],
    "NaN without None": ["a", np.nan, "", "b", np.nan, "c"],
}


@pytest.mark.parametrize("writer", ["this", "earlier"])
@pytest.mark.parametrize("road", ["buffers", "CSV reader"])
@pytest.mark.parametrize("repeats", [1, 20_000], ids=["small", "large"])
@pytest.mark.parametrize("values", list(TEXTS_WITH_NONE.values()), ids=list(TEXTS_WITH_NONE))
def test_none_nan_and_empty_texts_of_a_column_of_texts_open_as_they_were_saved(tmp_path, monkeypatch, values, repeats,
                                                                              road, writer):
    """None opened as NaN: pandas counts both as missing, but they are different values (a formula or an export
    later shows them apart). Both roads, whole and limited to some rows; a file of the earlier writer, which
    lists no None of a column of texts, opens as before: every empty field not listed as an empty text is NaN."""
    frame = pd.DataFrame({"i": np.arange(6 * repeats), "t": pd.Series(values * repeats, dtype=object)})
    if road == "CSV reader":
        frame["d"] = pd.Series([Decimal(k % 7) / 4 for k in range(len(frame))], dtype=object)  # (no buffer road)
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    assert_part_is_the_export(m, tmp_path)
    expected = frame
    if writer == "earlier":
        as_the_earlier_writer_wrote_it(tmp_path / "w.trv")
        expected = frame.assign(t=frame["t"].map(lambda v: np.nan if v is None else v).astype(object))
    reads = []
    read_csv = pd.read_csv
    if road == "buffers":
        monkeypatch.setattr(pd, "read_csv", lambda *a, **k: pytest.fail("a CSV reader was called"))
    else:
        monkeypatch.setattr(pd, "read_csv", lambda *a, **k: reads.append(1) or read_csv(*a, **k))
    for rows in (None, 4 * repeats + 1):
        opened = WorksheetManager()
        back = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv"), sample_size=rows))
        assert back.success and not back.warning, back.msg
        assert_equal_value_for_value(opened.sheetkit.df, expected.head(rows))
        assert_equal_value_for_value(opened.sheetkit.original_df, expected.head(rows))
    assert (len(reads) > 0) == (road == "CSV reader")


def test_parts_that_differ_are_each_read(tmp_path):
    m = WorksheetManager()
    m.load_df(mixed())
    m.sheetkit.df = mixed().iloc[::-1].reset_index(drop=True)
    assert m.save_sheetkit_to_local_path(str(tmp_path / "w.trv")).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv"))).success
    pd.testing.assert_frame_equal(opened.sheetkit.original_df, mixed())
    pd.testing.assert_frame_equal(opened.sheetkit.df, mixed().iloc[::-1].reset_index(drop=True))


@pytest.mark.parametrize("repeats", [1, 20_000], ids=["small", "large"])
def test_parts_of_one_text_whose_none_and_nan_differ_are_each_read_with_their_own(tmp_path, repeats):
    """None and NaN are both an empty field: the original and present parts are then the same text (written
    once, its deflated data again), but their column types list None's rows each for its own part, so the
    present frame is no copy of the original one. Opened whole and limited to some rows, and saved again as
    it was opened."""
    values = ["a", None, "", np.nan, None, "b"] * repeats
    original = pd.DataFrame({"i": np.arange(len(values)), "t": pd.Series(values, dtype=object)})
    swapped = [np.nan if v is None else None if v is np.nan else v for v in values]
    present = original.assign(t=pd.Series(swapped, dtype=object))
    m = WorksheetManager()
    m.load_df(original)
    m.sheetkit.df = present
    assert m.save_sheetkit_to_local_path(str(tmp_path / "w.trv")).success
    assert part(tmp_path / "w.trv", "original_data.csv") == part(tmp_path / "w.trv", "present_data.csv")
    path = tmp_path / "w.trv"
    for again in (False, True):
        for rows in (4 * repeats + 1, None):  # (the whole worksheet is the one saved again)
            opened = WorksheetManager()
            back = opened.load_sheetkit(LocalFileConnConf(file_path=str(path), sample_size=rows))
            assert back.success and not back.warning, back.msg
            assert_equal_value_for_value(opened.sheetkit.original_df, original.head(rows))
            assert_equal_value_for_value(opened.sheetkit.df, present.head(rows))
        if not again:
            assert opened.save_sheetkit_to_local_path(str(tmp_path / "again.trv")).success
            path = tmp_path / "again.trv"


def without_column_types(path):
    """The file as the earliest writer wrote it: its metadata lists no column types (its present part alone)."""
    with zipfile.ZipFile(path) as archive:
        meta = json.loads(base64.b64decode(base64.b64decode(archive.read("meta_data"))))
        present = archive.read("present_data.csv")
    del meta["data_column_types"]
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("meta_data", base64.b64encode(base64.b64encode(json.dumps(meta, indent=2).encode())))
        archive.writestr("present_data.csv", present)


def rewritten(path, edit):
    """The file with its present part's text changed by `edit`."""
    with zipfile.ZipFile(path) as archive:
        meta = archive.read("meta_data")
        present = archive.read("present_data.csv").decode()
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("meta_data", meta)
        archive.writestr("present_data.csv", edit(present))


@pytest.mark.parametrize("edit, column, expected", [
    # a field its stored type does not read: that column is read as the CSV reader infers it, with a warning
    (lambda t: t.replace("\n1,", "\n1.5,", 1), "i", pd.Series([1.5, 2.0], name="i")),
    (lambda t: t.replace(",True,", ",yes,", 1), "b", pd.Series(["yes", "False"], name="b")),
    # what the reader's road reads as its type reads so here too
    (lambda t: t.replace("\n1,", "\n+1,", 1), "i", None),
    (lambda t: t.replace("0.5", "5e-1", 1), "f", None),
])
def test_fields_that_do_not_fit_their_type_are_read_the_csv_readers_way(tmp_path, edit, column, expected):
    frame = pd.DataFrame({"i": [1, 2], "f": [0.5, np.nan], "b": [True, False], "s": ["x", None]})
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", edit)
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    if expected is None:
        assert result.success and not result.warning, result.msg
        pd.testing.assert_frame_equal(opened.sheetkit.df, frame)
    else:
        assert result.warning and repr(column) in result.msg
        pd.testing.assert_series_equal(opened.sheetkit.df[column], expected)


def text_columns(rows=6000):
    """Text columns longer than the rows the reader probes before it stops looking for equal texts: distinct
    texts (names, addresses with commas, notes with quotes and line ends), texts drawn from a few, distinct
    texts and then repeated ones, each with missing values, empty texts and non-ASCII letters."""
    return pd.DataFrame({
        "name": [f"Zoë O'Brien {j}" for j in range(rows)],
        "address": [f'{j} Rue "de la Paix", Apt {j}\r\nLyon' if j % 3 else f"{j} Main St, Springfield" for j in range(rows)],
        "notes": [np.nan if j % 11 == 0 else "" if j % 13 == 0 else f'said "{j}"\nthen ü' for j in range(rows)],
        "repeated": [["alpha", "béta", 'say "x"', "a,b", "line\nend", ""][j % 6] for j in range(rows)],
        "later": [f"id-{j}" if j < rows // 2 else ["x", "y", np.nan][j % 3] for j in range(rows)],
        "n": np.arange(rows),
    })


def opened_from_buffers(path, monkeypatch):
    """The worksheet of the file, opened without a CSV engine."""
    with monkeypatch.context() as patched:
        patched.setattr(pd, "read_csv", lambda *a, **k: pytest.fail("a CSV reader was called"))
        opened = WorksheetManager()
        back = opened.load_sheetkit(LocalFileConnConf(file_path=str(path)))
    assert back.success and not back.warning, back.msg
    return opened


def test_text_columns_read_from_buffers_are_the_texts_saved_and_the_csv_readers_texts(tmp_path, monkeypatch):
    frame = text_columns()
    assert save(frame, tmp_path / "w.trv")[1].success
    opened = opened_from_buffers(tmp_path / "w.trv", monkeypatch)
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame)
    pd.testing.assert_frame_equal(opened.sheetkit.original_df, frame)
    # the texts pandas' reader gives the same part
    texts = pd.read_csv(io.BytesIO(part(tmp_path / "w.trv")), dtype=str, keep_default_na=False, na_values=[""])
    # (an empty text is written as an empty field and comes back by its stored position)
    pd.testing.assert_frame_equal(opened.sheetkit.df.drop(columns="n").mask(opened.sheetkit.df.drop(columns="n") == "", np.nan),
                                  texts.drop(columns="n"))
    # equal texts are one object, as pandas' reader makes them, where a column repeats its texts
    df = opened.sheetkit.df
    assert len({id(v) for v in df["repeated"]}) == 6
    assert len({id(v) for v in df["later"].iloc[len(df) // 2:]}) <= 3


# pandas' nullable numbers and flags, categories, zone-aware date-times and pandas' text types, each with
# missing values (and empty texts where a text can be empty), beside a column of numpy's kind
BUFFER_KINDS = {
    "Int32": lambda: pd.array([1, None, -(2**31), 2**31 - 1, 0, None], dtype="Int32"),
    "UInt64": lambda: pd.array([2**64 - 1, None, 0, 7, None, 1], dtype="UInt64"),
    "Int8": lambda: pd.array([None] * 6, dtype="Int8"),
    "boolean": lambda: pd.array([True, None, False, True, None, False], dtype="boolean"),
    "category": lambda: pd.Categorical(["b", "", np.nan, "a", "b", np.nan], categories=["b", "a", ""]),
    "ordered category": lambda: pd.Categorical(["lo", "hi", np.nan, "lo", "hi", "lo"], categories=["lo", "hi"], ordered=True),
    "Berlin": lambda: pd.Series(pd.to_datetime(["2021-03-28 00:30", None, "2021-10-31 02:30", "1970-01-01 00:00", "2262-01-01 00:00", None])
                                 .tz_localize("UTC").tz_convert("Europe/Berlin")),
    "UTC, seconds": lambda: pd.Series(np.array(["2020-01-01T00:00:01", "NaT", "9999-12-31"] * 2, dtype="datetime64[s]"))
                                .dt.tz_localize("UTC"),
    "string": lambda: pd.array(["x", None, "", "ü,\"q\"", "x", "line\nend"], dtype="string"),
    "str": lambda: pd.Series(["x", np.nan, "", "é", "x", "y"]).astype(pd.StringDtype(na_value=np.nan)),
}


@pytest.mark.parametrize("kind", sorted(BUFFER_KINDS))
def test_columns_of_pandas_kinds_are_read_into_buffers_as_saved(tmp_path, monkeypatch, kind):
    frame = pd.DataFrame({"c": BUFFER_KINDS[kind](), "n": np.arange(6), "s": ["t"] * 6})
    assert save(frame, tmp_path / "w.trv")[1].success
    opened = opened_from_buffers(tmp_path / "w.trv", monkeypatch)
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame)
    pd.testing.assert_frame_equal(opened.sheetkit.original_df, frame)


@pytest.mark.parametrize("field, kind", [("c", "category"), ("2021-03-28 00:30:00", "Berlin"), ("2**70", "UInt64")])
def test_a_field_such_a_column_does_not_read_is_read_the_csv_readers_way(tmp_path, kind, field):
    frame = pd.DataFrame({"c": BUFFER_KINDS[kind](), "n": np.arange(6)})
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", with_field(frame, 0, "c", str(eval(field)) if field.startswith("2**") else field))
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert result.warning and result.msg.endswith("present data: 'c'"), result.msg
    pd.testing.assert_series_equal(opened.sheetkit.df["n"], frame["n"])


# fields as other writers quote them: quotes within a field, characters after the closing quote, an
# unquoted field holding a quote, quoted fields without quotes within, line ends of each kind
ODD_FIELDS = ['"a""b"', '"ab"cd', 'a"b', '"plain"', '""', '"x\ny"', '"x\r\ny"', '"q""""', '"""lead"', 'é"']


@pytest.mark.parametrize("end", ["\n", "\r\n", "\r"])
def test_fields_quoted_otherwise_are_read_as_the_csv_reader_reads_them(tmp_path, monkeypatch, end):
    frame = pd.DataFrame({"s": ["v"] * len(ODD_FIELDS), "n": range(len(ODD_FIELDS))})
    assert save(frame, tmp_path / "w.trv")[1].success
    text = end.join(["s,n", *(f"{field},{k}" for k, field in enumerate(ODD_FIELDS))]) + end
    rewritten(tmp_path / "w.trv", lambda _: text)
    opened = opened_from_buffers(tmp_path / "w.trv", monkeypatch)
    expected = pd.read_csv(io.StringIO(text), dtype={"s": str}, keep_default_na=False, na_values={"s": [""]})
    pd.testing.assert_frame_equal(opened.sheetkit.df, expected)


# whole numbers at the ends of their types
WHOLE = pd.DataFrame({"u": np.array([0, 2**64 - 1], dtype="uint64"), "i": [-(2**63), 2**63 - 1],
                      "U": pd.array([2**64 - 1, 0], dtype="UInt64"), "I": pd.array([0, -(2**63)], dtype="Int64")})


def with_field(frame, row, column, text):
    """An edit of a part's text that puts `text` in the field of `column` and `row`."""
    def edit(part_text):
        lines = part_text.split("\n")
        fields = lines[row + 1].split(",")
        fields[list(frame.columns).index(column)] = text
        lines[row + 1] = ",".join(fields)
        return "\n".join(lines)
    return edit


@pytest.mark.parametrize("column, row, text", [
    # pandas reads these into another type, or wrapped around, when it is given the column's type
    ("u", 1, "-1"), ("i", 0, str(2**63)), ("U", 0, "-1"), ("I", 1, str(2**63)),
    (None, None, None),
])
def test_a_whole_number_beyond_its_type_is_never_read_into_it(tmp_path, column, row, text):
    assert save(WHOLE, tmp_path / "w.trv")[1].success
    if column is not None:
        rewritten(tmp_path / "w.trv", with_field(WHOLE, row, column, text))
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    if column is None:
        # the ends of each type open as they were saved
        assert result.success and not result.warning, result.msg
        pd.testing.assert_frame_equal(opened.sheetkit.df, WHOLE)
        return
    # the field's column alone is read as the CSV reader infers it, holding the field's number
    assert result.warning and result.msg.endswith(f"present data: {column!r}"), result.msg
    assert str(opened.sheetkit.df[column][row]) in (text, f"{float(text)}")
    others = [c for c in WHOLE.columns if c != column]
    pd.testing.assert_frame_equal(opened.sheetkit.df[others], WHOLE[others])


RANGES = {"u": (0, 2**64 - 1), "i": (-(2**63), 2**63 - 1), "U": (0, 2**64 - 1), "I": (-(2**63), 2**63 - 1)}


@settings(max_examples=40, deadline=None, database=None, suppress_health_check=[HealthCheck.function_scoped_fixture])
@given(columns=st.sampled_from([["u", "i"], list(WHOLE.columns)]), at=st.integers(0, 7), row=st.integers(0, 1),
       value=st.one_of(st.integers(-(2**65), 2**65),
                       st.sampled_from([-1, 0, 2**63 - 1, 2**63, 2**64 - 1, 2**64, -(2**63) - 1])))
def test_a_whole_number_field_reads_as_its_number_or_is_told(tmp_path, columns, at, row, value):
    """Any number in a field of a whole-number column (read into buffers, or by pandas beside nullable
    columns): within the column's type it is read as it is, else the column is named."""
    frame = WHOLE[columns]
    column = columns[at % len(columns)]
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", with_field(frame, row, column, str(value)))
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    low, high = RANGES[column]
    if low <= value <= high:
        assert result.success and not result.warning, result.msg
        expected = frame.copy()
        expected.loc[row, column] = value
        pd.testing.assert_frame_equal(opened.sheetkit.df, expected)
    else:
        assert result.warning and result.msg.endswith(f"present data: {column!r}"), result.msg


# columns of types with a missing value, each missing in its last row
GAPS = pd.DataFrame({"U": pd.array([1, None], dtype="UInt64"), "I": pd.array([5, None], dtype="Int64"),
                     "B": pd.array([True, None], dtype="boolean"), "f": [0.5, np.nan],
                     "d": pd.Series([Decimal("0.5"), None], dtype=object)})


@pytest.mark.parametrize("column, text, fits", [
    ("I", "1.5", False), ("B", "yes", False), ("U", "-1", False),
    ("I", "\u0663", False), ("f", "\u0661", False), ("d", "\u0661.\u0665", False),
    # the words of NaN and infinity, in any case, as the column's numbers
    ("f", "nan", True), ("f", "NaN", True), ("f", "-Infinity", True),
])
def test_a_field_that_does_not_fit_leaves_the_other_columns_their_types(tmp_path, column, text, fits):
    """The columns read again as texts beside one that does not fit are rebuilt, missing values and all;
    digits of other scripts fit no number column (the CSV reader reads them as texts)."""
    assert save(GAPS, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", with_field(GAPS, 0, column, text))
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    others = [c for c in GAPS.columns if c != column]
    pd.testing.assert_frame_equal(opened.sheetkit.df[others], GAPS[others])
    if fits:
        assert result.success and not result.warning, result.msg
        pd.testing.assert_series_equal(opened.sheetkit.df[column], pd.Series([float(text), np.nan], name=column))
    else:
        assert result.warning and result.msg.endswith(f"present data: {column!r}"), result.msg
        value = opened.sheetkit.df[column][0]
        assert value == text or float(value) == float(text)


def test_numbers_of_the_other_byte_order_are_written_as_their_values(tmp_path):
    frame = pd.DataFrame({"i": np.array([1, -3, 2**62], dtype=">i8"), "u": np.array([7, 2**32 - 1, 0], dtype=">u4"),
                          "h": np.array([-2, 300, 0], dtype=">i2")})
    SheetKitFile.save_sheetkit_file(str(tmp_path / "w.trv"), "{}", None, frame)
    assert part(tmp_path / "w.trv") == frame.to_csv(index=False, lineterminator="\n").encode()


def test_a_blank_line_of_one_column_is_read_the_csv_readers_way(tmp_path):
    """The CSV reader skips a line that is empty or blanks alone; the writer quotes such a field."""
    frame = pd.DataFrame({"s": ["a", "", " ", "b"]})
    assert save(frame, tmp_path / "w.trv")[1].success
    assert part(tmp_path / "w.trv") == b's\na\n""\n" "\nb\n'
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv"))).success
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame)
    rewritten(tmp_path / "w.trv", lambda t: t.replace('""\n" "\n', "\n \n"))
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert opened.sheetkit.df["s"].tolist() == ["a", "b"], result.msg


# pandas' reader takes the text in pieces of 256 KiB; blanks that start a line are taken for a blank line's
# until a character that is no blank, and those in the piece before were dropped
READER_PIECE = 256 * 1024


@pytest.mark.parametrize("text", [" x", "   x", "\t\tx", " \t x, y", "  \u00e9", ' say "so"'])
@pytest.mark.parametrize("lead", [1, 3])
@pytest.mark.parametrize("beside", ["alone", "decimals"])
@pytest.mark.parametrize("writer", ["this", "earlier", "without column types"])
def test_a_text_that_starts_a_row_with_blanks_opens_whole_wherever_the_readers_pieces_end(tmp_path, text, lead, beside,
                                                                                          writer):
    # the text's row starts `lead` bytes before a piece of the reader ends; a blank text sends a part of one
    # column, and a column of decimals the part, to the CSV reader. An earlier writer wrote such a text
    # unquoted (as pandas' writer does, unless it holds a separator); the earliest wrote no column types
    # either (the part is then read as the CSV reader infers it)
    fill, end = "a" * 99, "\n" if beside == "alone" else ",1\n"
    header = "t" + end[:-1].replace("1", "d") + "\n"
    rows = (READER_PIECE - lead - len(header)) // (len(fill) + len(end))
    first = READER_PIECE - lead - len(header) - (rows - 1) * (len(fill) + len(end)) - len(end)
    frame = pd.DataFrame({"t": pd.Series(["b" * first] + [fill] * (rows - 1) + [text, "c", " "], dtype=object)})
    if beside == "decimals":
        frame["d"] = pd.Series([Decimal("1")] * len(frame), dtype=object)
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    assert_part_is_the_export(m, tmp_path)
    if writer != "this" and "," not in text:
        quoted = '"' + text.replace('"', '""') + '"'
        assert part(tmp_path / "w.trv").decode().count(f"\n{quoted}") == 1
        rewritten(tmp_path / "w.trv", lambda t: t.replace(f"\n{quoted}", f"\n{text}"))
    if writer == "without column types":
        without_column_types(tmp_path / "w.trv")
        pd.testing.assert_series_equal(reopened(tmp_path / "w.trv")["t"], frame["t"])
        return
    pd.testing.assert_frame_equal(reopened(tmp_path / "w.trv"), frame)


def test_a_file_of_the_earlier_writer_opens(tmp_path):
    """Whole CSV texts deflated at zlib's default level, as the earlier writer wrote them."""
    frame = mixed(20)
    m, result = save(frame, tmp_path / "new.trv")
    assert result.success
    with zipfile.ZipFile(tmp_path / "new.trv") as archive:
        meta = json.loads(base64.b64decode(base64.b64decode(archive.read("meta_data"))))
        text = archive.read("present_data.csv").decode()
    SheetKitFile.save_sheetkit_file(str(tmp_path / "old.trv"), json.dumps(meta, indent=2), io.StringIO(text),
                                    io.StringIO(text))
    with zipfile.ZipFile(tmp_path / "old.trv", "w", compression=zipfile.ZIP_DEFLATED) as archive:
        with zipfile.ZipFile(tmp_path / "new.trv") as source:
            for name in source.namelist():
                archive.writestr(name, source.read(name))
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "old.trv"))).success
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame)



@pytest.mark.parametrize("written", ["ours", "pandas", "nothing"])
def test_a_worksheet_without_columns_has_pandas_parts_and_opens_from_either_form(tmp_path, written):
    """A frame of no columns and no rows is saved as pandas writes it (its empty header line); a file whose
    parts are that text, or nothing at all, opens as that frame."""
    frame = pd.DataFrame()
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    with zipfile.ZipFile(tmp_path / "w.trv") as archive:
        members = {name: archive.read(name) for name in archive.namelist()}
    assert members["original_data.csv"] == members["present_data.csv"] == frame.to_csv(index=False).encode()
    if written != "ours":
        with zipfile.ZipFile(tmp_path / "w.trv", "w", compression=zipfile.ZIP_DEFLATED) as archive:
            for name, content in members.items():
                part = {"pandas": frame.to_csv(index=False).encode(), "nothing": b""}[written]
                archive.writestr(name, part if name.endswith(".csv") else content)
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert result.success, result.msg
    assert opened.sheetkit.df.shape == (0, 0) and opened.sheetkit.original_df.shape == (0, 0)


@pytest.mark.parametrize("where", ["w.trv", "new/deep/w.trv"])
def test_a_text_refused_while_written_leaves_nothing_behind(tmp_path, where):
    """A text the part cannot hold is found as the part is deflated into the working file (or, for a file in
    a folder still to be made, before it is made): neither a working file nor a folder stays."""
    m, result = save(pd.DataFrame({"i": range(3), "s": ["a", "b\x00", "c"]}), tmp_path / where)
    assert not result.success and "column 's', row 1, holds a NUL character" in result.msg, result.msg
    assert os.listdir(tmp_path) == []


WIDE = 15_000
WIDE_FRAMES = {
    "integers": f"pd.DataFrame(np.arange(2 * {WIDE}).reshape(2, {WIDE}), columns=[f'c{{i}}' for i in range({WIDE})])",
    "texts": f"pd.DataFrame(np.array([['a'] * {WIDE}, ['b'] * {WIDE}], dtype=object), "
             f"columns=[f'c{{i}}' for i in range({WIDE})])",
}


@pytest.mark.parametrize("kind", sorted(WIDE_FRAMES) + ["distinct texts"])
def test_every_member_of_a_wide_worksheet_inflates_to_the_plain_roads_bytes(tmp_path, kind):
    # the metadata member made and compressed by the helpers behind the parts, the parts written after it
    frame = (pd.DataFrame(np.array([f"n{i}, «{i * 7}»" for i in range(2 * WIDE)], dtype=object).reshape(2, WIDE),
                          columns=[f"c{i}" for i in range(WIDE)])
             if kind == "distinct texts" else eval(WIDE_FRAMES[kind]))
    save(frame, tmp_path / "w.trv")
    with zipfile.ZipFile(tmp_path / "w.trv") as archive:
        assert archive.testzip() is None
        members = {info.filename: archive.read(info) for info in archive.infolist()}
    assert list(members) == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
    assert members["core_version"] == str(CoreDef.CORE_VERSION).encode()
    meta = base64.b64decode(base64.b64decode(members["meta_data"])).decode()
    data = json.loads(meta)
    assert meta == json.dumps(data, indent=2)
    assert members["meta_data"] == base64.b64encode(base64.b64encode(meta.encode()))
    types = data["data_column_types"]["present_data"]
    assert [t["label"] for t in types] == list(frame.columns)
    assert members["original_data.csv"] == members["present_data.csv"] == frame.to_csv(index=False).encode()


@pytest.mark.parametrize("kind", sorted(WIDE_FRAMES))
def test_a_wide_worksheet_is_saved_and_opened_in_about_the_memory_pandas_takes_for_its_csv(run_py, tmp_path, kind):
    """Two rows of thousands of columns, each in a fresh interpreter beside pandas writing and reading the
    frame's CSV: the save held a dict for each column, the worksheet JSON over and over and a header
    written by pandas (twice pandas' peak and more), the open every layer of the JSON at once and the
    column types of each part."""
    from childmemory import run_measured
    frame = eval(WIDE_FRAMES[kind])
    save(frame, tmp_path / "w.trv")
    frame.to_csv(tmp_path / "w.csv", index=False)
    setup = f"""
        import numpy as np
        import pandas as pd
        from tarvenacore.api_base import LocalFileConnConf
        from tarvenacore.sheetdesk import WorksheetManager
        # what a first save and open import
        warm = WorksheetManager()
        warm.load_df(pd.DataFrame({{"a": [1], "s": ["x"]}}))
        assert warm.save_sheetkit_to_local_path({str(tmp_path / "warm.trv")!r}).success
        assert WorksheetManager().load_sheetkit(LocalFileConnConf(file_path={str(tmp_path / "warm.trv")!r})).success
        frame = {WIDE_FRAMES[kind]}
        m = WorksheetManager()
        m.load_df(frame)
    """
    peaks = {}
    for action in (f"m.save_sheetkit_to_local_path({str(tmp_path / 's.trv')!r}).success",
                   f"frame.to_csv({str(tmp_path / 's.csv')!r}, index=False)",
                   f"WorksheetManager().load_sheetkit(LocalFileConnConf(file_path={str(tmp_path / 'w.trv')!r})).success",
                   f"pd.read_csv({str(tmp_path / 'w.csv')!r}).shape"):
        outcome, peaks[action.split("(")[0]] = run_measured(run_py, setup, action)
        assert outcome in ("True", "None", f"(2, {WIDE})"), outcome
    assert peaks["m.save_sheetkit_to_local_path"] <= 1.5 * peaks["frame.to_csv"] + 1, peaks
    assert peaks["WorksheetManager"] <= 2.5 * peaks["pd.read_csv"] + 1, peaks


def test_the_positions_of_empty_texts_beside_missing_ones_are_saved_without_an_object_each(run_py, tmp_path):
    """A column of texts where every third is empty and every third None: its column type lists the
    empty ones' positions and those of None, which the save held as a number object each (four to five times
    pandas' peak; two and a half with the empty ones alone, the most of it the worksheet JSON, which lists each
    position on a line of its own, for each part). With None's positions too the JSON is 14 MiB, made straight
    in its str: the save holds it beside the positions, 8 bytes each, and the writers' buffers, which together
    stay below twice pandas' peak (some 3.1 to 4.1 times pandas' peak in all, which moves between 5.6 and 8 MB
    from run to run: a bound of 3.5 times it failed three runs of fourteen). A number object for each position
    (some 22 MB more) or a copy of the JSON (14 MB) would pass the bound."""
    from childmemory import run_measured
    frame = 'pd.DataFrame({"s": np.array(["", None, "x"] * 200_000, dtype=object)})'
    setup = f"""
        import numpy as np
        import pandas as pd
        from tarvenacore.sheetdesk import WorksheetManager
        warm = WorksheetManager()
        warm.load_df(pd.DataFrame({{"a": [1], "s": ["x"]}}))
        assert warm.save_sheetkit_to_local_path({str(tmp_path / "warm.trv")!r}).success
        frame = {frame}
        m = WorksheetManager()
        m.load_df(frame)
    """
    # (medians of three: pandas' own peak here moves between 5.6 and 7.5 MB from run to run)
    saved, ours = run_measured(run_py, setup, f"m.save_sheetkit_to_local_path({str(tmp_path / 's.trv')!r}).success",
                               runs=3)
    written, theirs = run_measured(run_py, setup, f"frame.to_csv({str(tmp_path / 's.csv')!r}, index=False)", runs=3)
    assert (saved, written) == ("True", "None")
    text = base64.b64decode(base64.b64decode(part(tmp_path / "s.trv", "meta_data")))
    assert ours <= len(text) / 2**20 + 2 * theirs + 1, (ours, theirs, len(text))
    types = json.loads(text)["data_column_types"]
    assert types["present_data"][0]["empty"] == list(range(0, 600_000, 3))
    assert types["present_data"][0]["missing"] == {"None": list(range(1, 600_000, 3))}


@pytest.mark.parametrize("texts", [["", ""], [None, np.nan], ["", None, "", np.nan], [None, "x", ""], ["", "x", None],
                                   ["x", None, "", "x", ""]],
                         ids=["empty alone", "missing alone", "alternating", "empty last", "empty first", "scattered"])
@pytest.mark.parametrize("alone", [False, True], ids=["beside another", "alone"])
def test_empty_texts_beside_missing_ones_open_as_they_were_saved(tmp_path, texts, alone):
    # (a column alone writes both as "": the column type alone tells them apart)
    frame = pd.DataFrame({"s": pd.Series(texts * 3, dtype=object), "t": pd.Series(texts[::-1] * 3, dtype=object)})
    if alone:
        frame = frame[["s"]]
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    assert_part_is_the_export(m, tmp_path)
    meta = base64.b64decode(base64.b64decode(part(tmp_path / "w.trv", "meta_data"))).decode()
    assert meta == json.dumps(json.loads(meta), indent=2)
    opened = WorksheetManager()
    back = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert back.success and not back.warning, back.msg
    for label in frame.columns:
        assert [v == "" for v in opened.sheetkit.df[label]] == [v == "" for v in frame[label]]
        assert opened.sheetkit.df[label].isna().tolist() == frame[label].isna().tolist()


# parts cut short inside a quoted field (pandas' reader refuses them: "EOF inside string"), in the header, in
# a row's last or first field, as a lone quote, after doubled quotes; beside a column of numpy's kind (read into
# buffers) or of decimals (read the CSV reader's way)
CUT_SHORT = ['s,t\nx,"abc\n', 's,t\nx,"', 's,t\nx,"a""b', 's,t\nx,"a"",\n', '"s,t\nx,y\n', 's,t\nx,y\n"z,w\n',
             's,t\r\nx,"ab\r\n']


@pytest.mark.parametrize("beside", ["texts", "decimals"])
@pytest.mark.parametrize("text", CUT_SHORT)
def test_a_part_that_ends_inside_a_quoted_field_is_refused(tmp_path, text, beside):
    frame = pd.DataFrame({"s": ["x"], "t": ["y"]})
    if beside == "decimals":
        frame.insert(0, "d", pd.Series([Decimal("1")], dtype=object))
        text = "d," + text.replace("\n", "\n1,", 1)
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", lambda _: text)
    result = WorksheetManager().load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    # (a header or row cut short has fewer fields than the types member lists: that is told first)
    told = ("ends inside a quoted field", "header has", "fields, not")
    assert not result.success and any(t in result.msg for t in told), result.msg


@pytest.mark.parametrize("text, expected", [
    # the closing quote as the part's last character, with or without a line end after it
    ('s,t\nx,"a""b"', ["a\"b"]), ('s,t\nx,"ab"', ["ab"]), ('s,t\nx,""', [""]), ('s,t\r\nx,"a\r\nb"\r\n', ["a\r\nb"]),
])
def test_a_quoted_field_closed_at_the_parts_end_reads(tmp_path, monkeypatch, text, expected):
    frame = pd.DataFrame({"s": ["x"], "t": pd.Series(expected, dtype=object)})
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", lambda _: text)
    pd.testing.assert_frame_equal(opened_from_buffers(tmp_path / "w.trv", monkeypatch).sheetkit.df, frame)


def test_equal_texts_are_found_by_their_own_bytes_past_the_tables_bound(tmp_path, monkeypatch):
    """Texts unquoted into the reader's scratch (doubled quotes within) alternate, so that the scratch holds
    another text whenever one is looked up again; then more distinct texts than the table holds, then texts
    repeated from before and after its bound: every text is the one saved."""
    rows = 70_000 + 4_096
    texts = [['say "x"', 'say "y"', "plain", 'q""', ""][j % 5] if j < 4_096 else f'n "{j}"' if j < 70_000
             else [f'n "{5_000 + j % 7}"', f'n "{69_000 + j % 5}"', 'say "y"', 'say "x"'][j % 4] for j in range(rows)]
    frame = pd.DataFrame({"s": pd.Series(texts, dtype=object), "n": np.arange(rows)})
    assert save(frame, tmp_path / "w.trv")[1].success
    df = opened_from_buffers(tmp_path / "w.trv", monkeypatch).sheetkit.df
    pd.testing.assert_frame_equal(df, frame)
    assert len({id(v) for v in df["s"].iloc[:4_096]}) == 5


@pytest.mark.parametrize("beside", ["integers", "decimals"])
@pytest.mark.parametrize("categories", [["a", "\ud800"], ["a", "a"], [1, 2]])
def test_categories_the_fields_cannot_name_leave_the_column_to_the_csv_readers_road(tmp_path, categories, beside):
    """A types member listing a category of no UTF-8 form (the JSON escape of a lone surrogate), categories
    written alike, or categories that name none of the fields: the column is read as the CSV reader infers it,
    with a warning naming it, the others as saved."""
    frame = pd.DataFrame({"c": pd.Categorical(["a", "b", None]), "n": [1, 2, 3]})
    if beside == "decimals":
        frame["d"] = pd.Series([Decimal(1)] * 3, dtype=object)
    assert save(frame, tmp_path / "w.trv")[1].success
    with zipfile.ZipFile(tmp_path / "w.trv") as archive:
        meta = json.loads(base64.b64decode(base64.b64decode(archive.read("meta_data"))))
        present = archive.read("present_data.csv")
    meta["data_column_types"]["present_data"][0]["categories"] = categories
    with zipfile.ZipFile(tmp_path / "w.trv", "w", compression=zipfile.ZIP_DEFLATED) as archive:
        archive.writestr("meta_data", base64.b64encode(base64.b64encode(json.dumps(meta, indent=2).encode())))
        archive.writestr("present_data.csv", present)
    opened = WorksheetManager()
    result = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert result.warning and result.msg.endswith("present data: 'c'"), result.msg
    assert opened.sheetkit.df["c"].tolist()[:2] == ["a", "b"]
    pd.testing.assert_frame_equal(opened.sheetkit.df.drop(columns="c"), frame.drop(columns="c"))


def iso(texts):
    return pd.to_datetime(texts, format="ISO8601")


MOMENTS = ["2020-01-01", None, "2021-06-01 12:30", "1800-01-01", "2020-03-29 02:30", "2020-10-25 02:30", "2020-01-01"]

# pandas' own kinds and the time units whose text pandas makes, with missing values, texts with quotes, line
# ends and separators, zone-aware date-times around their zone's changes, categories
OWN_KINDS = {
    "Int64": lambda: pd.array([1, None, -3, 2**40, 0, None, 5], dtype="Int64"),
    "UInt8": lambda: pd.array([1, None, 255, 0, 3, 4, None], dtype="UInt8"),
    "Float64, a NaN that is no missing value": lambda: pd.arrays.FloatingArray(
        np.array([0.1, np.nan, 1e20, 1 / 3, -0.0, np.inf, 2.0]), np.array([0, 0, 1, 0, 0, 0, 0], dtype=bool)),
    "Float32": lambda: pd.array([0.1, None, 1.5, 3e38, 0, 1, 2], dtype="Float32"),
    "boolean": lambda: pd.array([True, None, False, True, None, False, True], dtype="boolean"),
    "string": lambda: pd.array(["a", None, 'q"x', "l\nm", "c,d", "", " "], dtype="string"),
    "string, NaN for missing": lambda: pd.array(["a", None, 'q"x', "l\r\nm", "c,d", "", "\ufeffb"],
                                                dtype=pd.StringDtype("python", na_value=np.nan)),
    "string[pyarrow]": lambda: pd.array(["a", None, 'q"x', "l\nm", "c,d", "", "ü"], dtype="string[pyarrow]"),
    "category of texts": lambda: pd.Categorical(["red", None, "a,b", 'q"', "red", "", "\r"]),
    "category of integers": lambda: pd.Categorical([1, None, 3, 1, 2, 2, 3]),
    "category of floats": lambda: pd.Categorical([1.5, None, 3.0, 1.5, 2.25, 2.25, 1e20]),
    "category of date-times with a zone": lambda: pd.Categorical(iso(MOMENTS).tz_localize("Asia/Tokyo")),
    "date-times with a zone": lambda: pd.Series(iso(
        ["2020-01-01 00:00", None, "2021-06-01 12:30:00.5", "1900-01-01", "2020-03-29 02:30",
         "2020-10-25 02:30:00.000001", "2020-01-01 00:00:00.000000001"]).tz_localize(
        "Europe/Berlin", ambiguous="NaT", nonexistent="NaT")),
    "date-times with a zone, seconds": lambda: pd.Series(iso(MOMENTS).as_unit("s").tz_localize(
        "America/New_York", nonexistent="NaT")),
    "date-times in UTC": lambda: pd.Series(iso(MOMENTS).tz_localize("UTC")),
    "date-times of seconds": lambda: pd.Series(iso(MOMENTS).as_unit("s")),
    "float32": lambda: np.array([0.1, np.nan, 1, 2, 3e38, 4, 5], dtype="float32"),
    "int64[pyarrow]": lambda: pd.array([1, None, 3, 4, 5, 6, 7], dtype="int64[pyarrow]"),
    "pyarrow date-times with a zone": lambda: pd.array(iso(MOMENTS), dtype=pd.ArrowDtype(pa.timestamp("us", tz="Europe/Berlin"))),
    "objects with pandas' NA": lambda: np.array(["a", pd.NA, None, np.nan, "b", "", "c"], dtype=object),
    "object integers": lambda: np.array([1, None, -(2**63), 2**70, 0, np.nan, -5], dtype=object),
    "object floats": lambda: np.array([0.1, None, 1e16, np.nan, -0.0, float("-inf"), 5e-324], dtype=object),
    "object flags": lambda: np.array([True, None, False, True, pd.NA, False, True], dtype=object),
    "Decimals": lambda: np.array([Decimal("1.10"), None, Decimal("-0"), Decimal("NaN"), Decimal("1E+5"),
                                  Decimal("-Infinity"), Decimal("0.000001")], dtype=object),
    "sparse integers": lambda: pd.arrays.SparseArray([0, 0, 1, -2**40, 0, 3, 0]),
    "sparse floats": lambda: pd.arrays.SparseArray([0.0, np.nan, 1.5, 1e20, 0, 1 / 3, np.nan]),
    "sparse flags": lambda: pd.arrays.SparseArray([True, False, True, False, False, True, True]),
    # whole numbers on both sides of 64 bits' edges (the ones beyond are written as their text)
    "object integers at 64 bits' edges": lambda: np.array([2**63 - 1, 2**63, -(2**63) - 1, 2**64, None, 2**64 - 1,
                                                           -(2**64)], dtype=object),
    "Decimals of every form": lambda: np.array([Decimal("1" * 40 + "." + "9" * 30), Decimal("0E+7"), Decimal("-0E-10"),
                                                Decimal("-NaN"), Decimal("Infinity"), Decimal("1.000"),
                                                Decimal("-1.5E-40")], dtype=object),
    # sparse columns of a fill other than their type's own, the fill among the values
    "sparse integers filled with a value": lambda: pd.arrays.SparseArray([5, 0, 5, -3, 5, 2**40, 5], fill_value=5),
    "sparse floats filled with zero": lambda: pd.arrays.SparseArray([0.0, np.nan, 1e-5, 0.0, 5e-324, np.inf, 0.1 + 0.2],
                                                                    fill_value=0.0),
    "sparse flags filled with True": lambda: pd.arrays.SparseArray([True, False, True, True, False, False, True],
                                                                   fill_value=True),
}


@pytest.mark.parametrize("kind", OWN_KINDS)
@pytest.mark.parametrize("alone", [False, True], ids=["beside another", "alone"])
def test_pandas_own_kinds_are_written_from_buffers_as_pandas_road_writes_them(tmp_path, monkeypatch, kind, alone):
    frame = pd.DataFrame({"k": OWN_KINDS[kind]()} if alone else {"k": OWN_KINDS[kind](), "i": np.arange(7)})
    whole = []
    to_csv = pd.DataFrame.to_csv
    monkeypatch.setattr(pd.DataFrame, "to_csv", lambda self, *a, **k: (whole.append(len(self) == len(frame)),
                                                                        to_csv(self, *a, **k))[1])
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    # the rows are written from the columns' buffers, never as pandas' text of the whole frame
    assert True not in whole
    assert_part_is_the_export(m, tmp_path)
    assert part(tmp_path / "w.trv", "original_data.csv") == (tmp_path / "e.csv").read_bytes()
    opened = WorksheetManager()
    back = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert back.success, back.msg
    pd.testing.assert_frame_equal(opened.sheetkit.df, frame)


# category and text columns whose empty texts and missing values the column type tells apart: every empty one
# among missing ones, empty ones alone, none empty
EMPTY_AND_MISSING = {
    "category of texts": lambda: pd.Categorical(["red", None, "", "red", "", None]),
    "category of empty texts alone": lambda: pd.Categorical(["", "a", "", "a", "a", ""]),
    "category of texts, none empty": lambda: pd.Categorical(["a", None, "b", "a", "b", "a"]),
    "category of integers": lambda: pd.Categorical([1, None, 3, 1, 2, 2]),
    "category of pandas' texts": lambda: pd.Categorical(["", None, "x", "", "x", "x"],
                                                        categories=pd.Index(["", "x"], dtype="string")),
    "string": lambda: pd.array(["a", None, "", "", "b", None], dtype="string"),
    "string, empty alone": lambda: pd.array(["", "b", "", "b", "b", "b"], dtype="string"),
    "string, NaN for missing": lambda: pd.array(["", np.nan, "x", "", "x", np.nan],
                                                dtype=pd.StringDtype("python", na_value=np.nan)),
    # codes of 16 and 32 bits (categories no row holds), an empty category among numbers, ordered ones, texts
    # of a kind of str, rows that are all missing, pyarrow's texts
    "category of 16-bit codes": lambda: pd.Categorical(["", None, "x", "", "x", "x"],
                                                       categories=["x", ""] + [f"c{i}" for i in range(300)]),
    "category of 32-bit codes": lambda: pd.Categorical([None, "", "x", "x", "", "x"],
                                                       categories=[f"c{i}" for i in range(33_000)] + ["", "x"]),
    "category of an empty text among integers": lambda: pd.Categorical([1, "", None, 2, "", 1], categories=[1, "", 2]),
    "ordered category": lambda: pd.Categorical(["b", "", None, "a", "", "b"], categories=["b", "", "a"], ordered=True),
    "category of an empty text no row holds": lambda: pd.Categorical(["a", None, "a", "a", None, "a"],
                                                                     categories=["a", ""]),
    "category of missing values alone": lambda: pd.Categorical([None] * 6, categories=["", "a"]),
    "category of a kind of str": lambda: pd.Categorical([Text(""), None, Text("a"), Text(""), Text("a"), None]),
    "category of pyarrow's texts": lambda: pd.Categorical(["", None, "x", "", "x", "x"],
                                                          categories=pd.Index(["", "x"], dtype="string[pyarrow]")),
    "string of a kind of str": lambda: pd.array([Text(""), None, Text("b"), Text(""), "", None], dtype="string"),
    "string[pyarrow]": lambda: pd.array(["", None, "b", "", "b", None], dtype="string[pyarrow]"),
}


class Text(str):
    pass


def empty_as_pandas_tells_it(column):
    is_empty = column.isin([""])
    if not is_empty.any():
        return None
    return "text" if not column.isna().any() else np.flatnonzero(is_empty.to_numpy(dtype=bool)).tolist()


@pytest.mark.parametrize("kind", EMPTY_AND_MISSING)
@pytest.mark.parametrize("layout", ["whole", "every other row from the end"])
def test_empty_texts_of_category_and_text_columns_are_told_from_their_buffers(tmp_path, monkeypatch, kind, layout):
    """The empty texts of category and text columns are found in the column's own codes or objects: the save
    went through Series.isin, whose hash tables (and pandas' formatting of text categories) are library code
    pandas' CSV writer never reads in, which a first save took as much memory again as the writing for."""
    frame = pd.DataFrame({"k": EMPTY_AND_MISSING[kind](), "i": np.arange(6)})
    if layout != "whole":
        # a view of the rows: its codes or objects are read backwards, every other one
        frame = pd.concat([frame, frame.iloc[::-1]], ignore_index=True).iloc[::-2]
    expected = empty_as_pandas_tells_it(frame["k"])
    inner = frame["k"].cat.categories.dtype if frame["k"].dtype == "category" else frame["k"].dtype
    if getattr(inner, "storage", None) != "pyarrow":  # (pyarrow's texts are asked of pandas)
        monkeypatch.setattr(pd.Series, "isin", lambda *a, **k: pytest.fail("Series.isin was called"))
    if frame["k"].dtype == "category" and all(type(c) is str for c in frame["k"].cat.categories):
        monkeypatch.setattr(pd.Categorical, "from_codes", lambda *a, **k: pytest.fail("the categories were formatted"))
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    monkeypatch.undo()
    entry = json.loads(base64.b64decode(base64.b64decode(part(tmp_path / "w.trv", "meta_data"))))[
        "data_column_types"]["present_data"][0]
    assert entry.get("empty") == expected
    assert_part_is_the_export(m, tmp_path)
    pd.testing.assert_frame_equal(reopened(tmp_path / "w.trv"), frame.reset_index(drop=True))


@pytest.mark.skipif(not HAS_WIDE_API, reason="the host has no wide-character text API")
def test_texts_not_yet_ready_are_told_empty_by_their_characters(tmp_path):
    """A text made through the old wide-character API reads as no characters until the host makes it ready:
    told empty by that, every row of it reopened as ''."""
    texts = ["ab", None, "", "cd", "é", None]
    column = pd.array([unready(t) if t else t for t in texts], dtype="string")
    frame = pd.DataFrame({"k": column, "i": np.arange(6)})
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    entry = json.loads(base64.b64decode(base64.b64decode(part(tmp_path / "w.trv", "meta_data"))))[
        "data_column_types"]["present_data"][0]
    assert entry.get("empty") == [2]
    opened = WorksheetManager()
    back = opened.load_sheetkit(LocalFileConnConf(file_path=str(tmp_path / "w.trv")))
    assert back.success, back.msg
    assert opened.sheetkit.df["k"].tolist() == ["ab", pd.NA, "", "cd", "é", pd.NA]


def test_date_times_of_a_wide_frame_take_the_digits_pandas_gives_each_chunk_of_rows(tmp_path):
    # pandas writes a frame of 20,000 columns five rows at a time: the first five of these are dates alone, the
    # next ones have a fraction of a second
    moments = pd.Series(pd.to_datetime(["2020-01-01"] * 10))
    moments[7] = pd.Timestamp("2020-01-01 00:00:00.5")
    frame = pd.DataFrame({f"c{i}": moments for i in range(20_000)})
    m, result = save(frame, tmp_path / "w.trv")
    assert result.success, result.msg
    assert m.export_to_csv(str(tmp_path / "e.csv")).success
    written = part(tmp_path / "w.trv")
    assert written == (tmp_path / "e.csv").read_bytes()
    assert written.split(b"\n")[1].startswith(b"2020-01-01,") and written.split(b"\n")[6].startswith(b"2020-01-01 00:00:00.000,")


def zones():
    import datetime
    import zoneinfo

    import dateutil.tz
    import pytz
    return [pytz.timezone("Europe/Berlin"), pytz.timezone("Asia/Kathmandu"), pytz.timezone("Australia/Lord_Howe"),
            pytz.utc, pytz.FixedOffset(-150), zoneinfo.ZoneInfo("Europe/Berlin"), zoneinfo.ZoneInfo("America/Sao_Paulo"),
            zoneinfo.ZoneInfo("Africa/Monrovia"), datetime.timezone.utc,
            datetime.timezone(datetime.timedelta(hours=-5, minutes=-30, seconds=-15)), dateutil.tz.gettz("America/New_York")]


SECONDS_1600_2300 = (-11_676_096_000, 10_413_792_000)


@st.composite
def zoned_columns(draw):
    unit = draw(st.sampled_from(["s", "ms", "us", "ns"]))
    per = {"s": 1, "ms": 10**3, "us": 10**6, "ns": 10**9}[unit]
    low, high = SECONDS_1600_2300 if unit != "ns" else (-9_000_000_000, 9_000_000_000)
    counts = draw(st.lists(st.one_of(
        st.none(), st.integers(low * per, high * per),
        # whole seconds and minutes, and the hours around the changes of 2021
        st.integers(low, high).map(lambda v: v * per), st.integers(-10**4, 10**4).map(lambda v: (1616893200 + 60 * v) * per),
        st.integers(-10**4, 10**4).map(lambda v: (1635638400 + 60 * v) * per)), min_size=1, max_size=8))
    utc = pd.Series(np.array([np.iinfo("int64").min if v is None else v for v in counts], dtype="int64")
                    .view(f"datetime64[{unit}]")).dt.tz_localize("UTC")
    return utc.dt.tz_convert(draw(st.sampled_from(zones())))


@EXAMPLES
@given(zoned_columns())
def test_zoned_date_times_written_from_their_local_times_are_the_text_pandas_road_writes(tmp_path_factory, column):
    folder = tmp_path_factory.mktemp("w")
    frame = pd.DataFrame({"t": column, "i": np.arange(len(column))})
    m, result = save(frame, folder / "w.trv")
    exported = m.export_to_csv(str(folder / "e.csv"))
    assert result.success == exported.success, (result.msg, exported.msg)
    if result.success:
        assert part(folder / "w.trv") == (folder / "e.csv").read_bytes()
    else:
        assert result.msg.split("\n\n", 1)[1] == exported.msg.split("\n\n", 1)[1]


# a column alone whose every field is the widest its kind writes for a missing or empty value ("" and a line end)
ALONE_AT_THEIR_WIDEST = {
    "category of no categories": lambda n: pd.Categorical([None] * n, categories=[]),
    "category whose one category cannot be written": lambda n: pd.Categorical([None] * n, categories=["\ud800"]),
    "empty texts": lambda n: pd.Series([""] * n, dtype=object),
    "Int8, all missing": lambda n: pd.array([None] * n, dtype="Int8"),
    "string[pyarrow], empty": lambda n: pd.array([""] * n, dtype="string[pyarrow]"),
}


@pytest.mark.parametrize("kind", ALONE_AT_THEIR_WIDEST)
def test_a_part_just_past_the_decompression_bound_is_never_saved(tmp_path, monkeypatch, kind):
    """What the parts may hold is told from the buffers before they are written: a file whose members hold
    one byte more than a worksheet file may decompress to is refused, never written to open nowhere."""
    from tarvenacore.basesettings import basesettings_glbl
    m, result = save(pd.DataFrame({"c": ALONE_AT_THEIR_WIDEST[kind](3000)}), tmp_path / "w.trv")
    assert result.success, result.msg
    together = sum(i.file_size for i in zipfile.ZipFile(tmp_path / "w.trv").infolist())
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes", property(lambda s: together - 1))
    result = m.save_sheetkit_to_local_path(str(tmp_path / "x.trv"))
    assert result.error and "beyond the" in result.msg, result.msg
    assert not (tmp_path / "x.trv").exists()


# A part another writer wrote with other line ends: a blank-led text at a piece's end, then a quoted field over
# lines that start with blanks, a field of blanks before its separator, a text of tabs within, and a blank-led
# text in the last row with no line end after it
@pytest.mark.parametrize("eol", ["\n", "\r\n", "\r"])
@pytest.mark.parametrize("lead", [1, 2])
@pytest.mark.parametrize("typed", [True, False])
def test_a_part_of_other_line_ends_with_blank_led_rows_opens_whole(tmp_path, eol, lead, typed):
    fill, header = "a" * 99, f"t,d{eol}"
    rows = (READER_PIECE - lead - len(header)) // (len(fill) + 2 + len(eol))
    first = READER_PIECE - lead - len(header) - (rows - 1) * (len(fill) + 2 + len(eol)) - 2 - len(eol)
    values = ["b" * first] + [fill] * (rows - 1) + ["  x", "a\n  b\r\n\t c", "   ", "\t \tq\tr", '  say "so"']
    frame = pd.DataFrame({"t": pd.Series(values, dtype=object), "d": pd.Series([Decimal("1")] * len(values), dtype=object)})
    assert save(frame, tmp_path / "w.trv")[1].success
    lines = [f'"{v}",1' if "\n" in v else f"{v},1" for v in values]
    assert len(header) + sum(len(line) + len(eol) for line in lines[:rows]) == READER_PIECE - lead
    rewritten(tmp_path / "w.trv", lambda t: header + eol.join(lines))
    if not typed:
        without_column_types(tmp_path / "w.trv")
        frame["d"] = 1
    pd.testing.assert_frame_equal(reopened(tmp_path / "w.trv"), frame)


def test_a_large_part_of_blank_led_rows_opens_in_about_the_memory_pandas_takes_to_read_it(run_py, tmp_path):
    """Every row of an earliest writer's part starts with blanks (unquoted): the open handed the CSV reader a
    quoted copy of the part's text, made beside a second one (1.7 times pandas' peak reading the part); a part
    with no blank line is read as it is, with the reader's blank lines kept (1.3 times)."""
    from childmemory import run_measured
    rows = 150_000
    frame = pd.DataFrame({"t": pd.Series([f"  name {i} of the row" for i in range(rows)], dtype=object),
                          "i": np.arange(rows), "f": np.arange(rows) * 0.5,
                          "s": pd.Series([f"text {i % 997}" for i in range(rows)], dtype=object)})
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", lambda t: t.replace('\n"  ', "\n  ").replace('",', ",").replace('"\n', "\n"))
    without_column_types(tmp_path / "w.trv")
    text = part(tmp_path / "w.trv")
    assert text.count(b'"') == 0 and text.count(b"\n  name ") == rows
    (tmp_path / "w.csv").write_bytes(text)
    pd.testing.assert_frame_equal(reopened(tmp_path / "w.trv"), frame)
    setup = f"""
        import io
        import pandas as pd
        from tarvenacore.api_base import LocalFileConnConf
        from tarvenacore.sheetdesk import WorksheetManager
        warm = WorksheetManager()
        warm.load_df(pd.DataFrame({{"a": [1], "s": ["x"]}}))
        assert warm.save_sheetkit_to_local_path({str(tmp_path / "warm.trv")!r}).success
        assert WorksheetManager().load_sheetkit(LocalFileConnConf(file_path={str(tmp_path / "warm.trv")!r})).success
        pd.read_csv(io.StringIO("a,b\\n1,2\\n"))
    """
    opened, ours = run_measured(
        run_py, setup, f"WorksheetManager().load_sheetkit(LocalFileConnConf(file_path={str(tmp_path / 'w.trv')!r})).success",
        runs=3)
    read, theirs = run_measured(run_py, setup, f"pd.read_csv({str(tmp_path / 'w.csv')!r}).shape", runs=3)
    assert (opened, read) == ("True", f"({rows}, 4)")
    assert ours <= 1.5 * theirs + 1, (ours, theirs)


@pytest.mark.parametrize("missing", [False, True], ids=["every field a Decimal", "a missing value in each column"])
def test_a_large_part_of_decimals_beside_blank_led_rows_opens_in_about_the_memory_pandas_takes(run_py, tmp_path, missing):
    """Three Decimal columns beside texts, each row led by blanks (an earlier writer's unquoted part): the
    open read the Decimal columns again as texts and made the Decimals from them, every column's texts held
    beside every column's Decimals (1.6 times pandas' peak reading the part with Decimal converters; 1.25
    once the reader makes each field's Decimal as it reads it). A column with a missing value, which the
    first read already gives as texts, is not read again: its Decimals were made from its texts (1.5 times
    pandas' peak) until the first read made them."""
    from childmemory import run_measured
    rows = 150_000
    frame = pd.DataFrame({"t": pd.Series([f"  n{i}" for i in range(rows)], dtype=object),
                          "s": pd.Series([f"text {i % 997}" for i in range(rows)], dtype=object)})
    for k, name in enumerate("abc"):
        frame[name] = pd.Series([None if missing and i == k else Decimal(f"{i * (k + 7)}.{i:012d}0")
                                 for i in range(rows)], dtype=object)
    assert save(frame, tmp_path / "w.trv")[1].success
    rewritten(tmp_path / "w.trv", lambda t: t.replace('\n"  ', "\n  ").replace('",', ","))
    text = part(tmp_path / "w.trv")
    assert text.count(b'"') == 0 and text.count(b"\n  n") == rows
    (tmp_path / "w.csv").write_bytes(text)
    back = reopened(tmp_path / "w.trv")
    pd.testing.assert_frame_equal(back, frame)
    # each Decimal as it was saved, its trailing zeros kept
    assert all(back[name].map(str).tolist() == frame[name].map(str).tolist() for name in "abc")
    assert str(back["a"][1]) == "7.0000000000010"
    setup = f"""
        import io
        from decimal import Decimal
        import pandas as pd
        from tarvenacore.api_base import LocalFileConnConf
        from tarvenacore.sheetdesk import WorksheetManager
        warm = WorksheetManager()
        warm.load_df(pd.DataFrame({{"a": [1], "s": ["x"], "d": pd.Series([Decimal("1.5")], dtype=object)}}))
        assert warm.save_sheetkit_to_local_path({str(tmp_path / "warm.trv")!r}).success
        assert WorksheetManager().load_sheetkit(LocalFileConnConf(file_path={str(tmp_path / "warm.trv")!r})).success
        pd.read_csv(io.StringIO("a,b\\n1,2\\n"), converters={{"a": Decimal}})
    """
    opened, ours = run_measured(
        run_py, setup, f"WorksheetManager().load_sheetkit(LocalFileConnConf(file_path={str(tmp_path / 'w.trv')!r})).success",
        runs=3)
    convert = "dict.fromkeys('abc', lambda t: Decimal(t) if t else None)"
    read, theirs = run_measured(
        run_py, setup, f"pd.read_csv({str(tmp_path / 'w.csv')!r}, converters={convert}).shape", runs=3)
    assert (opened, read) == ("True", f"({rows}, 5)")
    assert ours <= 1.5 * theirs + 1, (ours, theirs)
