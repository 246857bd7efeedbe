"""The one reader of ZIP-based files: worksheet files, workbooks and archives
are checked against the member bounds (member count, central directory,
compression methods, declared size, and the bytes a member's data actually
inflates to) before a member is read or an engine (pandas, openpyxl) sees the
file; no module opens a ZIP archive any other way."""
from __future__ import annotations

import io
import re
import struct
import zipfile
from pathlib import Path

import pandas as pd
import pytest

from childmemory import run_measured
from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.diskview import LocalFile
from tarvenacore.sheetdesk import WorksheetManager

ROOT = Path(__file__).resolve().parents[2]
SHEET = "xl/worksheets/sheet1.xml"


def workbook_members(rows: int = 3) -> dict[str, bytes]:
    """The members of a workbook pandas writes: a column `n` of `rows` numbers."""
    buffer = io.BytesIO()
    pd.DataFrame({"n": range(rows)}).to_excel(buffer, index=False)
    with zipfile.ZipFile(buffer) as z:
        return {i.filename: z.read(i) for i in z.infolist()}


def sheet_of(size: int) -> bytes:
    """A first sheet of a column `n` whose XML takes at least `size` bytes."""
    head = (b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>'
            b'<worksheet xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main"><sheetData>'
            b'<row r="1"><c r="A1" t="inlineStr"><is><t>n</t></is></c></row>')
    rows, r, total = [], 2, len(head)
    while total < size:
        row = b'<row r="%d"><c r="A%d"><v>%d</v></c></row>' % (r, r, r)
        rows.append(row)
        total += len(row)
        r += 1
    return head + b"".join(rows) + b"</sheetData></worksheet>"


def write_zip(path: Path, members: dict[str, bytes], method: int = zipfile.ZIP_DEFLATED) -> Path:
    with zipfile.ZipFile(path, "w", compression=method) as z:
        for name, data in members.items():
            z.writestr(name, data)
    return path


def declare_size(path: Path, name: str, size: int, crc_of: bytes) -> None:
    """Rewrites the sizes `name` declares (central directory and local header)
    to `size` bytes, with the checksum of `crc_of`: its data holds more."""
    data = bytearray(path.read_bytes())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    crc = zipfile.crc32(crc_of)
    struct.pack_into("<II", data, info.header_offset + 14, crc, info.compress_size)
    struct.pack_into("<I", data, info.header_offset + 22, size)
    central = data.find(b"PK\x01\x02" + data[info.header_offset + 4:info.header_offset + 8])
    while data[central + 46:central + 46 + len(name)] != name.encode():
        central = data.find(b"PK\x01\x02", central + 4)
    struct.pack_into("<II", data, central + 16, crc, info.compress_size)
    struct.pack_into("<I", data, central + 24, size)
    path.write_bytes(bytes(data))


@pytest.fixture
def bound(monkeypatch):
    """Sets the decompression bound (1 MiB unless given)."""
    from tarvenacore.basesettings import basesettings_glbl

    def set_bound(value: int = 1 << 20) -> None:
        monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes",
                            property(lambda s: value))
    set_bound()
    return set_bound


def stats(path):
    return LocalFile().get_file_read_stats(str(path))


def load(path):
    result = WorksheetManager().load(LocalFileConnConf(file_path=str(path)))
    if not result.success:
        raise ValueError(result.msg)
    return result


ROADS = [pytest.param(stats, id="read statistics"), pytest.param(load, id="worksheet load"),
         pytest.param(lambda path: LocalFile.load_non_csv(str(path)), id="LocalFile.load_non_csv")]


# --- workbooks ---------------------------------------------------------------------

def hostile_workbooks(tmp: Path):
    """(id, path, what the refusal says) of workbooks the bounds refuse."""
    members = workbook_members()
    big = sheet_of(3_500_000)
    yield "a sheet inflating past the bound", write_zip(tmp / "big.xlsx", {**members, SHEET: big}), \
        r"The workbook's member 'xl/worksheets/sheet1.xml' holds 3500\d{3} bytes or more, beyond the 1048576 bytes"
    # it declares the size of the small sheet: a reader stopping there is bounded, an engine inflating
    # the data in one call is not
    lying = write_zip(tmp / "lying.xlsx", {**members, SHEET: members[SHEET] + b" " * (3 << 20)})
    declare_size(lying, SHEET, len(members[SHEET]), members[SHEET])
    yield "a sheet whose data holds more than it declares", lying, \
        r"The workbook's member 'xl/worksheets/sheet1.xml' holds \d+ bytes or more, beyond the 1048576 bytes"
    bzip = tmp / "bzip.xlsx"
    write_zip(bzip, members, zipfile.ZIP_BZIP2)
    yield "members compressed with bzip2", bzip, \
        r"The workbook's member '[^']+' is compressed with method 12; only stored and DEFLATE"
    many = tmp / "many.xlsx"
    write_zip(many, {**members, **{f"m{i}": b"" for i in range(10_001)}}, zipfile.ZIP_STORED)
    yield "more members than a ZIP-based file may hold", many, \
        rf"The workbook declares {len(members) + 10_001} members, beyond the 10000 a ZIP-based file may hold"
    hidden = tmp / "hidden.xlsx"
    write_zip(hidden, {**members, **{f"m{i}": b"" for i in range(10_001)}}, zipfile.ZIP_STORED)
    data = bytearray(hidden.read_bytes())
    end = data.rfind(b"PK\x05\x06")
    struct.pack_into("<HH", data, end + 8, 9, 9)  # the end record declares 9 members
    hidden.write_bytes(bytes(data))
    yield "more members than the end record declares", hidden, \
        rf"The workbook holds {len(members) + 10_001} members, beyond the 10000 a ZIP-based file may hold"


@pytest.mark.parametrize("road", ROADS)
def test_a_workbook_past_the_member_bounds_is_refused_before_an_engine_reads_it(tmp_path, bound, monkeypatch, road):
    import openpyxl
    opened = []
    monkeypatch.setattr(openpyxl.reader.excel.ExcelReader, "read", lambda self: opened.append(self))
    for case, path, said in hostile_workbooks(tmp_path):
        with pytest.raises(ValueError, match=said):
            road(path)
        assert not opened, case


def test_a_workbook_within_the_bounds_reads_as_pandas_reads_it(tmp_path, bound):
    members = workbook_members(rows=2000)
    path = write_zip(tmp_path / "fine.xlsx", members)
    bound(len(members[SHEET]))  # at the bound it is read
    expected = pd.read_excel(path)
    found = stats(path)
    pd.testing.assert_frame_equal(found.preview_df, expected)
    assert (found.estimated_rows, found.file_size) == (2000, path.stat().st_size)
    pd.testing.assert_frame_equal(LocalFile.load_non_csv(str(path)), expected)
    # stored members, as some writers keep pictures, are read too; the file read whole is bounded as well
    stored = write_zip(tmp_path / "stored.xlsx", members, zipfile.ZIP_STORED)
    with pytest.raises(ValueError, match=r"^The workbook '.*stored.xlsx' takes \d+ bytes, beyond the \d+ bytes"):
        LocalFile.load_non_csv(str(stored))
    bound(stored.stat().st_size)
    pd.testing.assert_frame_equal(LocalFile.load_non_csv(str(stored)), expected)
    bound(len(members[SHEET]))
    bound(len(members[SHEET]) - 1)
    with pytest.raises(ValueError, match="beyond the"):
        LocalFile.load_non_csv(str(path))


@pytest.mark.parametrize("content", [b"not a workbook at all", b"PK\x03\x04 cut short"])
def test_a_workbook_that_cannot_be_read_is_still_measured(tmp_path, bound, content):
    path = tmp_path / "broken.xlsx"
    path.write_bytes(content)
    found = stats(path)
    assert (found.file_size, found.estimated_rows, found.preview_df) == (len(content), None, None)


def test_a_hostile_workbook_costs_neither_memory_nor_time(run_py, tmp_path):
    """A sheet of 200 MB of XML in 200 kB of workbook that declares the size
    of a small sheet, bound 1 MiB: refused at once, without inflating the
    sheet into memory."""
    members = workbook_members()
    path = write_zip(tmp_path / "bomb.xlsx", {**members, SHEET: members[SHEET] + b" " * (200 << 20)})
    declare_size(path, SHEET, len(members[SHEET]), members[SHEET])
    outcome, grown = run_measured(run_py, f"""
        import time
        from tarvenacore.basesettings import basesettings_glbl
        from tarvenacore.diskview import LocalFile
        type(basesettings_glbl).limits__max_decompressed_reply_bytes = property(lambda s: 1 << 20)
        def timed():
            started = time.monotonic()
            try:
                LocalFile().get_file_read_stats({str(path)!r})
            except ValueError as e:
                return str(e), time.monotonic() - started
    """, "timed()")
    said, seconds = eval(outcome)
    assert re.match(r"The workbook's member 'xl/worksheets/sheet1.xml' holds \d+ bytes or more, beyond the 1048576", said), said
    assert grown < 32
    assert seconds < 10


# --- worksheet files and archives keep their rules on the same road ----------------

def test_worksheet_and_archive_members_are_bounded_when_read(tmp_path, bound):
    from tarvenacore.diskview import SheetKitFile
    archive = write_zip(tmp_path / "a.zip", {"small": b"x", "large": b"y" * ((1 << 20) + 1)})
    assert LocalFile.extract_zip(str(archive), ["large"]) == {"small": b"x"}
    with pytest.raises(ValueError, match=r"^The archive's member 'large' holds 1048577 bytes or more"):
        LocalFile.extract_zip(str(archive))
    many = write_zip(tmp_path / "many.zip", {f"m{i}": b"" for i in range(10_001)}, zipfile.ZIP_STORED)
    with pytest.raises(ValueError, match="^The archive declares 10001 members, beyond the 10000"):
        LocalFile.extract_zip(str(many))
    with pytest.raises(ValueError, match="^The worksheet file declares 10001 members"):
        SheetKitFile.read_sheetkit_file(str(many))


# --- no module reads a ZIP archive any other way ------------------------------------

ARCHIVE_ROAD = ROOT / "src" / "common" / "archive.cpp"
# zipfile in any form, and the engines' readers that open a workbook themselves
AROUND = re.compile(r'\bzipfile\b|\bread_excel\b|\bExcelFile\b|\bload_workbook\b|\bZipFile\b|openpyxl\.reader')


def archive_findings(text: str) -> list[int]:
    """Lines that read a ZIP archive around the reader (comments do not count)."""
    found = []
    for number, line in enumerate(text.splitlines(), 1):
        code = re.split(r"//|(?<![\"'])#(?!include)", line, maxsplit=1)[0]
        if AROUND.search(code):
            found.append(number)
    return found


def test_no_module_reads_a_zip_archive_around_the_reader():
    sources = [p for p in sorted((ROOT / "src").rglob("*.[ch]pp")) if p != ARCHIVE_ROAD]
    sources += sorted((ROOT / "tarvenacore").glob("*.py"))
    found = [f"{p.relative_to(ROOT)}:{n}" for p in sources for n in archive_findings(p.read_text(encoding="utf-8"))]
    assert found == []


@pytest.mark.parametrize("line, found", [
    ('py::object zf = tc::lookup("zipfile", "ZipFile")(opened.file);', True),
    ('return py::bool_(tc::truthy(tc::lookup("zipfile", "is_zipfile")(f)));', True),
    ('df = tc::module("pandas").attr("read_excel")(opened.file);', True),
    ('py::object wb = tc::lookup("openpyxl", "load_workbook")(path);', True),
    ("frame = pd.read_excel(path)", True),
    ("import zipfile", True),
    ('df = tc::read_workbook(tc::check_workbook(path));', False),
    ('// zipfile ends every read of a member at its declared size.', False),
    ("x = 1  # not through zipfile", False),
])
def test_the_archive_scan(line, found):
    assert bool(archive_findings(line)) is found
