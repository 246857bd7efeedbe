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


def sheet_xml(body: bytes, head: bytes = b"", root: bytes = b"worksheet",
              declaration: bytes = b'<?xml version="1.0" encoding="UTF-8" standalone="yes"?>') -> bytes:
    """A first sheet: the header cell `n`, then `body` (rows) in <sheetData>; `head` before it."""
    ns = b"http://schemas.openxmlformats.org/spreadsheetml/2006/main"
    prefix = root.partition(b":")[0] + b":" if b":" in root else b""
    xmlns = b' xmlns:%s="%s"' % (prefix[:-1], ns) if prefix else b' xmlns="%s"' % ns
    return (declaration + b"<%s%s>%s<%ssheetData><%srow r=\"1\"><%sc r=\"A1\" t=\"inlineStr\"><%sis><%st>n</%st>"
            b"</%sis></%sc></%srow>" % ((root, xmlns, head) + (prefix,) * 9) + body
            + b"</%ssheetData></%s>" % (prefix, root))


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
    # the members before it take a few kB of the bound: what they take together passes it first
    past = r"The workbook's members read up to 'xl/worksheets/sheet1.xml' hold \d+ bytes or more together, " \
           r"beyond the 1048576 bytes one read of it may decompress to"
    yield "a sheet inflating past the bound", write_zip(tmp / "big.xlsx", {**members, SHEET: big}), \
        r"The workbook's member 'xl/worksheets/sheet1.xml' holds 3500\d{3} bytes or more, beyond the 1048576 bytes"
    # it declares the size of the small sheet: a reader stopping there is bounded, an engine inflating
    # the data in one call is not
    lying = write_zip(tmp / "lying.xlsx", {**members, SHEET: members[SHEET] + b" " * (3 << 20)})
    declare_size(lying, SHEET, len(members[SHEET]), members[SHEET])
    yield "a sheet whose data holds more than it declares", lying, past
    bzip = tmp / "bzip.xlsx"
    write_zip(bzip, members, zipfile.ZIP_BZIP2)
    yield "members compressed with bzip2", bzip, \
        r"The workbook's member '[^']+' is compressed with method 12; only stored and DEFLATE"
    many = tmp / "many.xlsx"
    write_zip(many, {**members, **{f"m{i}": b"" for i in range(10_001)}}, zipfile.ZIP_STORED)
    yield "more members than a ZIP-based file may hold", many, \
        rf"The workbook declares {len(members) + 10_001} members, beyond the 10000 a ZIP-based file may hold"
    # a few bytes of sheet that span a table of millions of cells
    far = b'<row r="30000"><c r="XFD30000"><v>1</v></c></row>'
    spans = r"The workbook's member 'xl/worksheets/sheet1.xml' spans {} rows by {} columns or more, beyond the " \
            r"65536 cells a sheet may span \(the 1048576 bytes a read may decompress to, at 16 bytes a cell\)"
    yield "a cell far down and far right", write_zip(tmp / "far.xlsx", {**members, SHEET: sheet_xml(far)}), \
        spans.format(30000, 16384)
    yield "the same, the sheet stored", write_zip(tmp / "stored-far.xlsx", {**members, SHEET: sheet_xml(far)},
                                                  zipfile.ZIP_STORED), spans.format(30000, 16384)
    wide = b"".join(b'<row r="%d"><c r="XFD%d"><v>1</v></c></row>' % (r, r) for r in range(2, 402))
    yield "rows with a cell in the last column", write_zip(tmp / "wide.xlsx", {**members, SHEET: sheet_xml(wide)}), \
        spans.format(5, 16384)
    unnumbered = b"<row/>" * 5 + b"<row>" + b"<c><v>1</v></c>" * 20_000 + b"</row>"
    yield "rows and cells without numbers", write_zip(tmp / "unnumbered.xlsx",
                                                      {**members, SHEET: sheet_xml(unnumbered)}), spans.format(7, 9363)
    yield "a declared dimension", write_zip(tmp / "dimension.xlsx", {
        **members, SHEET: sheet_xml(b"", head=b'<dimension ref="A1:$XFD$1048576"/>')}), spans.format(1048576, 16384)
    yield "elements with a prefix", write_zip(tmp / "prefix.xlsx", {
        **members, SHEET: sheet_xml(b'<x:row r="30000"><x:c r="XFD30000"><x:v>1</x:v></x:c></x:row>',
                                    root=b"x:worksheet")}), spans.format(30000, 16384)
    refs = r"The workbook's member 'xl/worksheets/sheet1.xml' holds the reference {}; only plain references"
    yield "a row numbered as a float", write_zip(tmp / "float.xlsx", {
        **members, SHEET: sheet_xml(b'<row r="3e4"><c><v>1</v></c></row>')}), refs.format("'3e4'")
    yield "a reference with a character reference", write_zip(tmp / "charref.xlsx", {
        **members, SHEET: sheet_xml(b'<row r="2"><c r="XFD&#51;0000"><v>1</v></c></row>')}), \
        refs.format("'XFD&#51;0000'")
    doctype = b'<!DOCTYPE worksheet [<!ENTITY far "<row r=\'30000\'><c r=\'XFD30000\'/></row>">]>'
    yield "a document type declaring an entity", write_zip(tmp / "doctype.xlsx", {
        **members, SHEET: sheet_xml(b"&far;", declaration=b'<?xml version="1.0"?>' + doctype)}), \
        r"The workbook's member 'xl/worksheets/sheet1.xml' holds a document type declaration \(b?'<!D'\)"
    yield "a sheet in UTF-16", write_zip(tmp / "utf16.xlsx", {
        **members, SHEET: sheet_xml(far, declaration=b'<?xml version="1.0" encoding="UTF-16"?>').decode()
        .encode("utf-16")}), spans.format(30000, 16384)
    yield "the same without a byte order mark", write_zip(tmp / "utf16be.xlsx", {
        **members, SHEET: sheet_xml(far, declaration=b"").decode().encode("utf-16-be")}), spans.format(30000, 16384)
    encoding = r"The workbook's member 'xl/worksheets/sheet1.xml' is XML in {}; only UTF-8, UTF-16 and encodings"
    yield "a sheet in UTF-32", write_zip(tmp / "utf32.xlsx", {
        **members, SHEET: sheet_xml(far, declaration=b"").decode().encode("utf-32")}), encoding.format("UTF-32")
    yield "a sheet in another encoding", write_zip(tmp / "ebcdic.xlsx", {
        **members, SHEET: sheet_xml(far, declaration=b'<?xml version="1.0" encoding="cp037"?>')}), \
        encoding.format("cp037")
    media = {f"xl/media/image{i}.bin": b"\0" * 600_000 for i in (1, 2)}
    yield "members inflating past the bound together", write_zip(tmp / "together.xlsx", {**members, **media}), \
        r"The workbook's members read up to 'xl/media/image2.bin' hold \d+ bytes or more together, beyond the " \
        r"1048576 bytes one read of it may decompress to"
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
    inflated = sum(map(len, members.values()))
    bound(inflated)  # at the bound it is read (what its members hold together)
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
    bound(inflated - 1)
    with pytest.raises(ValueError, match="beyond the"):
        LocalFile.load_non_csv(str(path))


def test_sound_workbooks_span_what_they_hold(tmp_path, bound):
    """openpyxl's workbooks (dimension references, several sheets) and one with
    shared strings read as pandas reads them; a sheet spanning the most cells the
    bound allows (1 MiB over 16 bytes: 4 rows by 16384 columns) is read, one
    more row is refused."""
    import openpyxl
    book = openpyxl.Workbook()
    for k in range(3):
        sheet = book.active if k == 0 else book.create_sheet(f"more {k}")
        sheet.append(["name", "kind", "n", "x", "note"])
        for r in range(500):
            sheet.append([f"name {r % 50}", ["a", "b", "c"][r % 3], r * k, r / 7, None if r % 5 else "five"])
    path = tmp_path / "book.xlsx"
    book.save(path)
    with zipfile.ZipFile(path) as z:
        assert b'<dimension ref="A1:E501"' in z.read(SHEET)
    expected = pd.read_excel(path)
    pd.testing.assert_frame_equal(stats(path).preview_df, expected)
    pd.testing.assert_frame_equal(LocalFile.load_non_csv(str(path)), expected)
    assert load(path).success
    # cells naming shared strings, as other writers write them
    members = workbook_members()
    strings = write_zip(tmp_path / "strings.xlsx", {
        **members,
        "[Content_Types].xml": members["[Content_Types].xml"].replace(
            b"</Types>", b'<Override PartName="/xl/sharedStrings.xml" ContentType="application/'
                         b'vnd.openxmlformats-officedocument.spreadsheetml.sharedStrings+xml"/></Types>'),
        "xl/_rels/workbook.xml.rels": members["xl/_rels/workbook.xml.rels"].replace(
            b"</Relationships>", b'<Relationship Id="rIdS" Type="http://schemas.openxmlformats.org/officeDocument/'
                                 b'2006/relationships/sharedStrings" Target="sharedStrings.xml"/></Relationships>'),
        # parts no engine reads as a sheet, in the other encodings a writer may use
        "customXml/item1.xml": '<?xml version="1.0" encoding="utf-16"?><data><item>é</item></data>'.encode("utf-16"),
        "customXml/item2.xml": '<?xml version="1.0" encoding="windows-1252"?><data>é</data>'.encode("cp1252"),
        "xl/sharedStrings.xml": b'<sst xmlns="http://schemas.openxmlformats.org/spreadsheetml/2006/main" count="2" '
                                b'uniqueCount="2"><si><t>alpha</t></si><si><t>beta</t></si></sst>',
        SHEET: sheet_xml(b'<row r="2"><c r="A2" t="s"><v>0</v></c></row><row r="3"><c r="A3" t="s"><v>1</v></c></row>',
                         head=b'<dimension ref="A1:A3"/>')})
    assert LocalFile.load_non_csv(str(strings))["n"].tolist() == ["alpha", "beta"]
    pd.testing.assert_frame_equal(stats(strings).preview_df, pd.read_excel(strings))
    members = workbook_members()
    edge = write_zip(tmp_path / "edge.xlsx", {**members, SHEET: sheet_xml(b'<row r="4"><c r="XFD4"><v>1</v></c></row>')})
    pd.testing.assert_frame_equal(LocalFile.load_non_csv(str(edge)), pd.read_excel(edge))
    past = write_zip(tmp_path / "past.xlsx", {**members, SHEET: sheet_xml(b'<row r="5"><c r="XFD5"><v>1</v></c></row>')})
    with pytest.raises(ValueError, match=r"spans 5 rows by 16384 columns or more, beyond the 65536 cells"):
        LocalFile.load_non_csv(str(past))


def test_a_workbook_read_out_of_memory_is_an_error(tmp_path, monkeypatch):
    """Never statistics without a preview, nor a load reported as a success."""
    path = write_zip(tmp_path / "fine.xlsx", workbook_members())

    def out_of_memory(*args, **kwargs):
        raise MemoryError()
    monkeypatch.setattr(pd, "read_excel", out_of_memory)
    with pytest.raises(MemoryError):
        stats(path)
    assert not WorksheetManager().load(LocalFileConnConf(file_path=str(path))).success


@pytest.mark.parametrize("content", [b"not a workbook at all", b"PK\x03\x04 cut short"])
def test_a_workbook_that_cannot_be_read_is_still_measured(tmp_path, bound, content):
    path = tmp_path / "broken.xlsx"
    path.write_bytes(content)
    found = stats(path)
    assert (found.file_size, found.estimated_rows, found.preview_df) == (len(content), None, None)


# A child with an address-space limit a little above its size: an engine that
# builds the table runs out of memory there rather than on the machine.
LIMITED = """
import resource, time
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.diskview import LocalFile
type(basesettings_glbl).limits__max_decompressed_reply_bytes = property(lambda s: 1 << 20)
with open("/proc/self/status") as f:
    size = next(int(line.split()[1]) << 10 for line in f if line.startswith("VmSize:"))
resource.setrlimit(resource.RLIMIT_AS, (size + (1 << 30), size + (1 << 30)))
def timed(action):  # the work of the refusal, in this process's processor seconds
    started = time.process_time()
    try:
        action()
    except ValueError as e:
        return str(e), time.process_time() - started
"""


def test_hostile_workbooks_cost_neither_memory_nor_time(run_py, tmp_path):
    """Bound 1 MiB: a sheet of 200 MB of XML in 200 kB of workbook that
    declares the size of a small sheet, and a 278-byte sheet whose one cell
    sits in the last row and column (a table of 17 billion cells to pandas)
    are refused at once, without taking memory."""
    members = workbook_members()
    lying = write_zip(tmp_path / "bomb.xlsx", {**members, SHEET: members[SHEET] + b" " * (200 << 20)})
    declare_size(lying, SHEET, len(members[SHEET]), members[SHEET])
    far = write_zip(tmp_path / "far.xlsx", {
        **members, SHEET: sheet_xml(b'<row r="1048576"><c r="XFD1048576"><v>1</v></c></row>')})
    for path, said in [(lying, r"hold \d+ bytes or more together, beyond the 1048576"),
                       (far, r"spans 1048576 rows by 1 columns or more, beyond the 65536 cells")]:
        outcome, grown = run_measured(run_py, LIMITED, f"timed(lambda: LocalFile().get_file_read_stats({str(path)!r}))")
        assert outcome != "None", "read, no refusal"
        said_now, seconds = eval(outcome)
        assert re.match(r"The workbook's members? (read up to )?'xl/worksheets/sheet1.xml' " + said, said_now), said_now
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


def test_what_one_read_takes_together_is_within_the_bound(tmp_path, bound):
    """Members each within the bound are refused together past it, before the
    member that passes it is inflated; members left out do not count."""
    from tarvenacore.diskview import SheetKitFile
    pair = write_zip(tmp_path / "pair.zip", {"m0": b"\0" * 600_000, "m1": b"\0" * 600_000})
    together = r"^The {}'s members read up to 'm1' hold 1200000 bytes or more together, beyond the 1048576 bytes one " \
               r"read of it may decompress to"
    with pytest.raises(ValueError, match=together.format("archive")):
        LocalFile.extract_zip(str(pair))
    assert LocalFile.extract_zip(str(pair), ["m1"]) == {"m0": b"\0" * 600_000}
    at_bound = {"m0": b"a" * (1 << 19), "m1": b"b" * (1 << 19)}
    assert LocalFile.extract_zip(str(write_zip(tmp_path / "at.zip", at_bound))) == at_bound
    sheets = write_zip(tmp_path / "sheets.zip", {"core_version": b"1", "original_data.csv": b"\0" * 600_000,
                                                 "present_data.csv": b"\0" * 600_000})
    with pytest.raises(ValueError, match=r"^The worksheet file's members read up to 'present_data.csv' hold 1200001 bytes"):
        SheetKitFile.read_sheetkit_file(str(sheets))


def test_many_members_within_the_bound_cost_no_memory(run_py, tmp_path):
    """300 members of 1 MiB less a byte in a 330 kB archive, bound 1 MiB."""
    path = write_zip(tmp_path / "many.zip", {f"m{i}": b"\0" * ((1 << 20) - 1) for i in range(300)})
    outcome, grown = run_measured(run_py, """
        from tarvenacore.basesettings import basesettings_glbl
        from tarvenacore.diskview import LocalFile
        type(basesettings_glbl).limits__max_decompressed_reply_bytes = property(lambda s: 1 << 20)
    """, f"len(LocalFile.extract_zip({str(path)!r}))")
    assert outcome.startswith("ValueError: The archive's members read up to 'm1' hold 2097150 bytes or more together")
    assert grown < 32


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
