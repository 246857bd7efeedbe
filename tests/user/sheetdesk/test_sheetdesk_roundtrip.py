"""Worksheet files and CSV exports over a wide grammar of frames
(frame_grammar.py): a saved worksheet opens again exactly, or the save is
refused naming a column no worksheet file holds; a CSV export reads back
with pandas.read_csv field for field as pandas writes the frame, or the
export is refused naming a column whose text has no CSV form. Row labels
are not saved (the file holds no index column): the frame comes back
numbered 0, 1, 2 ..."""
import base64
import contextlib
import csv
import io
import json
import os
import tempfile
import zipfile

import numpy as np
import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from frame_grammar import build, frames
from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ActivityState

EXAMPLES = settings(max_examples=100, deadline=None, database=None,
                    suppress_health_check=[HealthCheck.too_slow, HealthCheck.data_too_large])
# pandas reports the local times it cannot make (beyond the year 9999 in some zones) as exceptions it
# ignores; the writer refuses such a column
pytestmark = pytest.mark.filterwarnings("ignore::pytest.PytestUnraisableExceptionWarning")


class Shown:
    """A frame handed to a check: a failure shows its shape, never its text
    form (which pandas cannot make of every column without crashing)."""

    def __init__(self, frame):
        self.frame = frame

    def __repr__(self):
        return f"<frame of {self.frame.shape[0]} rows and {self.frame.shape[1]} columns>"


def crash_prone(series):
    """pandas itself crashes turning such a column into objects (as its text
    form, its comparison and a failed comparison's message do): compare it by
    its instants."""
    dtype = series.dtype
    if isinstance(dtype, pd.ArrowDtype):
        return getattr(dtype.pyarrow_dtype, "tz", None) is not None
    return (isinstance(dtype, pd.DatetimeTZDtype) and dtype.unit != "ns"
            and type(dtype.tz).__module__.split(".")[0] in ("pytz", "dateutil"))


def instants(series):
    if isinstance(series.dtype, pd.ArrowDtype):
        unit = series.dtype.pyarrow_dtype.unit
        return series.array.__arrow_array__().to_numpy().astype(f"datetime64[{unit}]").view("int64")
    return series.values.view("int64")


def assert_same(shown_actual, shown_expected):
    actual, expected = shown_actual.frame, shown_expected.frame
    assert actual.shape == expected.shape
    pd.testing.assert_index_equal(actual.columns, expected.columns, exact=True)
    for i in range(expected.shape[1]):
        a, e = actual.iloc[:, i], expected.iloc[:, i]
        if isinstance(e.dtype, pd.DatetimeTZDtype):
            zones = (repr(getattr(a.dtype, "tz", None)), repr(e.dtype.tz))
            assert zones[0] == zones[1], i
        if isinstance(e.dtype, pd.CategoricalDtype) and crash_prone(pd.Series(e.dtype.categories)):
            assert isinstance(a.dtype, pd.CategoricalDtype) and a.dtype.ordered == e.dtype.ordered, i
            categories = pd.Series(a.dtype.categories), pd.Series(e.dtype.categories)
            assert categories[0].dtype == categories[1].dtype, i
            same = bool(np.array_equal(instants(categories[0]), instants(categories[1])))
            assert same and a.cat.codes.tolist() == e.cat.codes.tolist(), i
        elif crash_prone(e) or crash_prone(a):
            assert a.dtype == e.dtype, i
            same = bool(np.array_equal(instants(a), instants(e)))
            assert same, i
        else:
            pd.testing.assert_series_equal(a, e, check_exact=True, check_names=False)
            if e.dtype == object:
                # the comparison counts None, NaN, NA and NaT alike: each missing value comes back as it was
                missing = e.isna().to_numpy()
                assert [repr(v) for v in a[missing]] == [repr(v) for v in e[missing]], i


def plain(label):
    return label.item() if isinstance(label, np.generic) else label


def assert_names_a_refusable_column(msg, labels, refusable):
    named = [i for i, label in enumerate(labels) if f"column {plain(label)!r}" in msg]
    assert any(refusable[i] for i in named), msg


@contextlib.contextmanager
def written(frame, refusable, write):
    """A folder holding the frame as `write(manager, path)` writes it: the
    path, or None when the writer refused the frame (naming a column that
    may be refused, leaving nothing behind)."""
    with tempfile.TemporaryDirectory() as folder:
        m = WorksheetManager()
        m.load_df(frame)
        path = os.path.join(folder, "out")
        result = write(m, path)
        if not result.success:
            assert "ValueError occurred: " in result.msg, result.msg
            assert_names_a_refusable_column(result.msg, list(frame.columns), refusable)
            assert os.listdir(folder) == []
            path = None
        yield path


@EXAMPLES
@given(frames())
def test_a_saved_worksheet_opens_again_exactly_or_the_save_names_the_column(spec):
    frame, by_save, _ = build(spec)
    with written(frame, by_save, lambda m, path: m.save_sheetkit_to_local_path(path)) as path:
        if path is None:
            return
        # the worksheet JSON, its column types made natively, is the text json.dumps gives
        with zipfile.ZipFile(path) as archive:
            meta = base64.b64decode(base64.b64decode(archive.read("meta_data"))).decode()
        assert meta == json.dumps(json.loads(meta), indent=2)
        opened = WorksheetManager()
        outcome = opened.load_sheetkit(LocalFileConnConf(file_path=path))
    assert (outcome.success, outcome.warning) == (True, False), outcome.msg
    assert [e.activity_text for e in opened.sheetkit.activity_log_list if e.activity_state != ActivityState.SUCCESSFUL] == []
    assert_same(Shown(opened.sheetkit.df), Shown(frame.reset_index(drop=True)))


def writable(frame):
    """A category column of date-times is written as its values (pandas writes
    it through nanoseconds, failing on a date beyond them), a pyarrow
    timestamp column with a zone as pandas' own zone-aware column (pandas
    crashes writing some zones' early dates): the text is the same."""
    frame = frame.copy(deep=False)
    for i, dtype in enumerate(frame.dtypes):
        column = frame.iloc[:, i]
        if isinstance(dtype, pd.CategoricalDtype) and pd.api.types.is_datetime64_any_dtype(dtype.categories.dtype):
            codes = column.cat.codes.to_numpy()
            frame.isetitem(i, pd.Series(dtype.categories.take(codes, allow_fill=True, fill_value=pd.NaT)))
        elif isinstance(dtype, pd.ArrowDtype) and getattr(dtype.pyarrow_dtype, "tz", None) is not None:
            unit = dtype.pyarrow_dtype.unit
            zone = pd.DatetimeTZDtype(unit, dtype.pyarrow_dtype.tz).tz
            frame.isetitem(i, pd.Series(instants(column).view(f"datetime64[{unit}]")).dt.tz_localize("UTC").dt.tz_convert(zone))
    return frame


@EXAMPLES
@given(frames())
def test_a_csv_export_reads_back_with_pandas_as_written_or_names_the_column(spec):
    frame, _, by_export = build(spec)
    with written(frame, by_export, lambda m, path: m.export_to_csv(path)) as path:
        if path is None:
            return
        read = pd.read_csv(path, dtype=str, keep_default_na=False, na_filter=False, header=None, encoding="utf-8")
    text = writable(frame).to_csv(index=False, lineterminator="\r\n")
    expected = list(csv.reader(io.StringIO(text, newline="")))
    assert len(expected) == len(frame) + 1
    assert read.values.tolist() == expected


def respelled(value, style):
    """`value` as JSON text in another spelling that the JSON decoder reads
    as the same value: other blanks, texts with their characters escaped,
    and a key given first with another value that the later one replaces
    (a column's "dtype", the worksheet's "data_column_types")."""
    blank, escape, repeat = style

    def text(s):
        if escape == "all":
            units = s.encode("utf-16-be", "surrogatepass")
            return '"' + "".join(f"\\u{units[i] << 8 | units[i + 1]:04x}" for i in range(0, len(units), 2)) + '"'
        return json.dumps(s, ensure_ascii=escape == "ascii")

    def spell(v):
        if isinstance(v, dict):
            items = [f"{text(k)}{blank}:{blank}{spell(x)}" for k, x in v.items()]
            if repeat:
                for shadowed, stand_in in (("dtype", '"no such type"'), ("data_column_types", "null")):
                    if shadowed in v:
                        items.insert(0, f"{text(shadowed)}:{stand_in}")
            return "{" + blank + f",{blank}".join(items) + blank + "}"
        if isinstance(v, list):
            return "[" + blank + f",{blank}".join(spell(x) for x in v) + blank + "]"
        return text(v) if isinstance(v, str) else json.dumps(v)

    return spell(value)


SPELLINGS = st.tuples(st.sampled_from(["", " ", "\n\t ", "\r\n"]), st.sampled_from(["as is", "ascii", "all"]),
                      st.booleans())


@EXAMPLES
@given(frames(), SPELLINGS)
def test_a_worksheet_opens_alike_whatever_the_spelling_of_its_json(spec, style):
    """The column types are read from the JSON text in place: any spelling the
    JSON decoder reads as the same value opens as the writer's own."""
    frame, by_save, _ = build(spec)
    with written(frame, by_save, lambda m, path: m.save_sheetkit_to_local_path(path)) as path:
        if path is None:
            return
        with zipfile.ZipFile(path) as z:
            members = {name: z.read(name) for name in z.namelist()}
        meta = json.loads(base64.b64decode(base64.b64decode(members["meta_data"])))
        other = path + ".respelled"
        text = respelled(meta, style)
        assert json.loads(text) == meta or meta != meta
        inner = base64.b64encode(text.encode("utf-8", "surrogatepass"))
        with zipfile.ZipFile(other, "w", compression=zipfile.ZIP_DEFLATED) as z:
            for name, data in members.items():
                z.writestr(name, base64.b64encode(inner) if name == "meta_data" else data)
        outcomes = []
        for opened_path in (path, other):
            opened = WorksheetManager()
            result = opened.load_sheetkit(LocalFileConnConf(file_path=opened_path))
            outcomes.append((opened, (result.success, result.warning, result.msg)))
    (first, told), (second, told_again) = outcomes
    assert told_again == told
    assert_same(Shown(second.sheetkit.df), Shown(first.sheetkit.df))
    assert_same(Shown(second.sheetkit.original_df), Shown(first.sheetkit.original_df))
