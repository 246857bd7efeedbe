"""The worksheet archive file: writing, reading, versions and damaged archives."""
import base64
import io
import json
import os
import zipfile

import pytest
from hypothesis import given, settings
from hypothesis import strategies as st

from tarvenacore.diskview import LocalFile, SheetKitFile

SHEET = json.dumps({"name": "Sheet ü", "steps": [1, 2], "x": None}, indent=2)


def write_archive(path, entries):
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        for name, data in entries.items():
            z.writestr(name, data)


def double_b64(text):
    return base64.b64encode(base64.b64encode(text.encode()).decode().encode())


def test_defaults():
    assert vars(SheetKitFile()) == {
        "saving_core_version": None, "sheetkit_data_dict": None, "original_data_bytes_io": None,
        "original_data_size": 0, "present_data_bytes_io": None, "present_data_size": 0}


def test_round_trip(in_tmp):
    original, present = "a,b\n1,ä\n", "a,b\n1,ä\n2,ö\n"
    orig_io, pres_io = io.StringIO(original), io.StringIO(present)
    pres_io.read()  # positioned at its end: still saved whole
    SheetKitFile.save_sheetkit_file(path="new/deep/w.trv", sheetkit_data_json=SHEET,
                                    original_df_str_io=orig_io, present_df_str_io=pres_io)
    assert not os.path.exists("new/deep/w.trv.temp")
    with zipfile.ZipFile("new/deep/w.trv") as z:
        infos = z.infolist()
        assert [i.filename for i in infos] == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
        assert all(i.compress_type == zipfile.ZIP_DEFLATED for i in infos)
        assert z.read("core_version") == b"24.3.0"
        assert z.read("meta_data") == double_b64(SHEET)
    assert not orig_io.closed and pres_io.tell() == len(present)
    sk = SheetKitFile.read_sheetkit_file("new/deep/w.trv")
    assert sk.saving_core_version == "24.3.0"
    assert sk.sheetkit_data_dict == json.loads(SHEET)
    assert sk.original_data_bytes_io.read() == original.encode() and sk.original_data_size == len(original.encode())
    assert sk.present_data_bytes_io.read() == present.encode() and sk.present_data_size == len(present.encode())


def test_meta_data_size(in_tmp):
    SheetKitFile.save_sheetkit_file("w.trv", "0123456789")
    with zipfile.ZipFile("w.trv") as z:
        assert len(z.read("meta_data")) == 24


PIECE = 9 * 7282  # the JSON bytes the member's two layers are made of at a time


@pytest.mark.parametrize("size", [0, 1, 2, 3, 4, 8, 9, 10, PIECE - 1, PIECE, PIECE + 1, PIECE + 2, 2 * PIECE + 5])
@pytest.mark.parametrize("tail", ["", "é", "€𝄞"])
def test_meta_data_is_base64_twice_at_every_length(in_tmp, size, tail):
    # texts ending on either side of the pieces the member is made in, with
    # the last characters of one, two and more UTF-8 bytes
    text = "".join(chr(33 + k % 90) for k in range(size)) + tail
    SheetKitFile.save_sheetkit_file("w.trv", text)
    with zipfile.ZipFile("w.trv") as z:
        assert z.read("meta_data") == double_b64(text)


def test_without_and_with_empty_streams(in_tmp):
    SheetKitFile.save_sheetkit_file("bare.trv", SHEET)
    with zipfile.ZipFile("bare.trv") as z:
        assert z.namelist() == ["core_version", "meta_data"]
    sk = SheetKitFile.read_sheetkit_file("bare.trv")
    assert (sk.original_data_bytes_io, sk.original_data_size, sk.present_data_bytes_io, sk.present_data_size) == (
        None, 0, None, 0)
    SheetKitFile.save_sheetkit_file("empty.trv", SHEET, io.StringIO(""), io.StringIO(""))
    sk = SheetKitFile.read_sheetkit_file("empty.trv")
    assert sk.present_data_bytes_io.read() == b"" and sk.present_data_size == 0
    assert sk.original_data_bytes_io.read() == b"" and sk.original_data_size == 0


def test_preview_only(in_tmp, monkeypatch):
    SheetKitFile.save_sheetkit_file("w.trv", SHEET, io.StringIO("o\n1\n"), io.StringIO("p\n2\n"))
    seen = []
    real = zipfile.ZipFile.open
    monkeypatch.setattr(zipfile.ZipFile, "open", lambda self, name, *a, **k: seen.append(getattr(name, "filename", name))
                        or real(self, name, *a, **k))
    for path in ("w.trv",):
        sk = SheetKitFile.read_sheetkit_file(path, preview_only=True)
        assert sk.original_data_bytes_io.read() == b"" and sk.original_data_size == 0
        assert sk.present_data_bytes_io.read() == b"p\n2\n" and sk.present_data_size == 4
    assert "original_data.csv" not in seen and "present_data.csv" in seen  # the original data is never read
    SheetKitFile.save_sheetkit_file("bare.trv", SHEET)
    sk = SheetKitFile.read_sheetkit_file("bare.trv", preview_only=True)
    assert sk.original_data_bytes_io.read() == b"" and sk.present_data_bytes_io is None


def test_replaces_old_file_and_leaves_other_names_alone(in_tmp):
    SheetKitFile.save_sheetkit_file("w.trv", json.dumps({"v": 1}))
    open("w.trv.temp", "w").write("someone else's file")
    SheetKitFile.save_sheetkit_file("w.trv", json.dumps({"v": 2}))
    assert open("w.trv.temp").read() == "someone else's file"
    assert sorted(os.listdir(".")) == ["w.trv", "w.trv.temp"]  # no working file left behind
    assert SheetKitFile.read_sheetkit_file("w.trv").sheetkit_data_dict == {"v": 2}
    SheetKitFile.save_sheetkit_file("bare_name.trv", "{}")  # a bare name: the current folder
    assert os.path.isfile("bare_name.trv")


def test_replaced_archive_keeps_its_permission_bits(in_tmp):
    SheetKitFile.save_sheetkit_file("w.trv", json.dumps({"v": 1}))
    os.chmod("w.trv", 0o640)
    SheetKitFile.save_sheetkit_file("w.trv", json.dumps({"v": 2}))
    assert os.stat("w.trv").st_mode & 0o7777 == 0o640
    assert SheetKitFile.read_sheetkit_file("w.trv").sheetkit_data_dict == {"v": 2}


def test_failed_build_leaves_disk_unchanged(in_tmp):
    SheetKitFile.save_sheetkit_file("w.trv", json.dumps({"v": 1}))
    before = open("w.trv", "rb").read()

    class Broken(io.StringIO):
        def read(self, *a):
            raise OSError("stream broke")

    with pytest.raises(OSError, match="stream broke"):
        SheetKitFile.save_sheetkit_file("w.trv", "{}", Broken("x"))
    with pytest.raises(UnicodeEncodeError):
        SheetKitFile.save_sheetkit_file("w.trv", "\ud800")
    with pytest.raises(TypeError, match="sheetkit_data_json"):
        SheetKitFile.save_sheetkit_file("w.trv", None)
    assert open("w.trv", "rb").read() == before and os.listdir(".") == ["w.trv"]


@pytest.mark.parametrize("path", ["d/victim\0.trv", "d/victim\0", "new\0dir/w.trv", "d/new/w\0.trv"])
def test_path_with_nul_is_refused_before_anything_is_touched(in_tmp, path):
    os.makedirs("d")
    open("d/victim", "w").write("unrelated")
    before = sorted(os.walk("."))
    with pytest.raises(ValueError, match="embedded null byte"):
        SheetKitFile.save_sheetkit_file(path, SHEET, io.StringIO("a\n1\n"), io.StringIO("a\n1\n"))
    assert open("d/victim").read() == "unrelated"
    assert sorted(os.walk(".")) == before


def test_failed_write_keeps_previous_file(as_nobody, shared_dir):
    os.makedirs(os.path.join(shared_dir, "ro"))
    os.chmod(os.path.join(shared_dir, "ro"), 0o777)
    r = as_nobody("""
        SheetKitFile.save_sheetkit_file("ro/w.trv", '{"v": 1}')
    """)
    assert r.returncode == 0, r.stderr
    os.chmod(os.path.join(shared_dir, "ro"), 0o555)
    r = as_nobody("""
        try:
            SheetKitFile.save_sheetkit_file("ro/w.trv", '{"v": 2}')
        except PermissionError as e:
            print("PermissionError", e.filename)
        print(SheetKitFile.read_sheetkit_file("ro/w.trv").sheetkit_data_dict)
    """)
    assert "PermissionError ro\n" in r.stdout, r.stderr  # the working file is created in the folder
    assert "{'v': 1}" in r.stdout


@pytest.mark.parametrize("entries,message", [
    ({"core_version": b"24.3.0", "present_data.csv": b"a\n1\n"},
     "Could not find worksheet meta_data. File was saved with version:24.3.0"),
    ({"present_data.csv": b"a\n1\n"}, "Could not find worksheet meta_data. File was saved with version:None"),
    ({"core_version": b"24.3.0", "meta_data": b""},
     "Could not find worksheet metadata. File was saved with version:24.3.0"),
])
def test_missing_or_empty_metadata(in_tmp, entries, message):
    write_archive("w.trv", entries)
    with pytest.raises(SystemError) as ei:
        SheetKitFile.read_sheetkit_file("w.trv")
    assert str(ei.value) == message


NEWER = ("File was saved with a newer version {v} and you have 24.3.0\n\n"
         "Please upgrade Tarvena AI app and try opening the file again.")
OLDER = ("Could not load worksheet metadata. File was saved with version:{v}\n\n"
         "Please consider upgrading or re-installing Tarvena AI app.")


@pytest.mark.parametrize("version,template", [
    (b"24.4.0", NEWER), (b"24.10.0", NEWER), (b"25", NEWER),
    (b"24.3.0", OLDER), (b"24.3", OLDER), (b"24.2.9", OLDER), (b"24.3.0rc1", OLDER),
    (b"not a version", OLDER), (None, OLDER), (b"\xff\xfe", OLDER),
])
def test_undecodable_metadata_version_rule(in_tmp, version, template):
    entries = {"meta_data": b"!!!not base64 at all"}
    if version is not None:
        entries = {"core_version": version, **entries}
    write_archive("w.trv", entries)
    with pytest.raises(SystemError) as ei:
        SheetKitFile.read_sheetkit_file("w.trv")
    try:
        shown = version.decode() if version is not None else "None"
    except UnicodeDecodeError:
        shown = "None"
    assert str(ei.value) == template.format(v=shown)
    assert ei.value.__cause__ is not None


def test_metadata_decoder_and_parser_errors_pass_unwrapped(in_tmp):
    write_archive("a.trv", {"core_version": b"24.3.0", "meta_data": b"\xff\xfe"})
    with pytest.raises(UnicodeDecodeError):
        SheetKitFile.read_sheetkit_file("a.trv")
    write_archive("b.trv", {"core_version": b"24.3.0", "meta_data": double_b64("{not json")})
    with pytest.raises(json.JSONDecodeError):
        SheetKitFile.read_sheetkit_file("b.trv")
    write_archive("c.trv", {"meta_data": double_b64('{"v": NaN}'), "other.bin": b"\x00"})
    assert SheetKitFile.read_sheetkit_file("c.trv").saving_core_version is None


def test_corrupt_foreign_and_missing_archives(in_tmp):
    open("plain.trv", "w").write("a,b\n1,2\n")
    with pytest.raises(zipfile.BadZipFile):
        SheetKitFile.read_sheetkit_file("plain.trv")
    with pytest.raises(FileNotFoundError):
        SheetKitFile.read_sheetkit_file("missing.trv")
    SheetKitFile.save_sheetkit_file("w.trv", SHEET, None, io.StringIO("a\n" + "1\n" * 1000))
    data = bytearray(open("w.trv", "rb").read())
    open("trunc.trv", "wb").write(data[: len(data) // 2])
    with pytest.raises(zipfile.BadZipFile):
        SheetKitFile.read_sheetkit_file("trunc.trv")
    # A flipped byte inside the compressed present data: CRC or inflate error.
    with zipfile.ZipFile("w.trv") as z:
        info = z.getinfo("present_data.csv")
    start = info.header_offset + 30 + len(info.filename) + len(info.extra)
    data[start + 5] ^= 0xFF
    open("crc.trv", "wb").write(data)
    with pytest.raises((zipfile.BadZipFile, Exception)):
        SheetKitFile.read_sheetkit_file("crc.trv")
    # A foreign ZIP: no meta_data.
    write_archive("foreign.zip", {"readme.txt": b"hi"})
    with pytest.raises(SystemError, match="meta_data"):
        SheetKitFile.read_sheetkit_file("foreign.zip")


def test_extract_zip(in_tmp):
    write_archive("z.zip", {"b": b"2", "a": b"1", "c": b"3"})
    assert LocalFile.extract_zip("z.zip") == {"b": b"2", "a": b"1", "c": b"3"}
    assert list(LocalFile.extract_zip("z.zip", [])) == ["b", "a", "c"]
    assert LocalFile.extract_zip("z.zip", ["a", "zz"]) == {"b": b"2", "c": b"3"}
    with pytest.raises(TypeError, match="ignored_files"):
        LocalFile.extract_zip("z.zip", ("a",))

    class Unequal:
        def __eq__(self, other):
            raise ValueError("cannot compare")

    with pytest.raises(ValueError, match="cannot compare"):
        LocalFile.extract_zip("z.zip", [Unequal()])


def test_members_outside_the_format_are_never_read(in_tmp, monkeypatch):
    SheetKitFile.save_sheetkit_file("w.trv", SHEET, io.StringIO("o\n1\n"), io.StringIO("p\n2\n"))
    with zipfile.ZipFile("w.trv", "a") as z:
        z.writestr("extra/unknown.bin", b"\0" * 1000)
    seen = []
    real = zipfile.ZipFile.open
    monkeypatch.setattr(zipfile.ZipFile, "open", lambda self, name, *a, **k: seen.append(getattr(name, "filename", name))
                        or real(self, name, *a, **k))
    assert SheetKitFile.read_sheetkit_file("w.trv").present_data_bytes_io.read() == b"p\n2\n"
    assert LocalFile()._get_sheetkit_file_read_stats("w.trv").preview_df.columns.tolist() == ["p"]
    assert seen and "extra/unknown.bin" not in seen


# --- hostile archives -------------------------------------------------------------------------

def add_zeros(path, name, size, method):
    """Appends a member of `size` zero bytes compressed with `method` (small on disk)."""
    with zipfile.ZipFile(path, "a", compression=method) as z, z.open(name, "w") as w:
        chunk = bytes(16 << 20)
        for _ in range(size // len(chunk)):
            w.write(chunk)


def declare(path, name, size):
    """Rewrites the central directory entry of `name`: `size` bytes, with the checksum of that many zeros."""
    import struct
    import zlib
    with zipfile.ZipFile(path) as z:
        pos = z.start_dir
    data = bytearray(open(path, "rb").read())
    while data[pos:pos + 4] == b"PK\x01\x02":
        n, m, k = struct.unpack("<HHH", data[pos + 28:pos + 34])
        if data[pos + 46:pos + 46 + n] == name.encode():
            struct.pack_into("<I", data, pos + 16, zlib.crc32(bytes(size)))
            struct.pack_into("<I", data, pos + 24, size)
        pos += 46 + n + m + k
    open(path, "wb").write(data)


@pytest.fixture(scope="module", params=[zipfile.ZIP_BZIP2, zipfile.ZIP_LZMA], ids=["bzip2", "lzma"])
def other_method(request, tmp_path_factory):
    """A worksheet file whose present data is 128 MiB of zeros in another compression method, declared as 100 bytes."""
    path = str(tmp_path_factory.mktemp("method") / "w.trv")
    SheetKitFile.save_sheetkit_file(path, SHEET)
    add_zeros(path, "present_data.csv", 128 << 20, request.param)
    declare(path, "present_data.csv", 100)
    return path


@pytest.mark.parametrize("action, holder", [("SheetKitFile.read_sheetkit_file(PATH)", "worksheet file"),
                                            ("LocalFile()._get_sheetkit_file_read_stats(PATH)", "worksheet file"),
                                            ("LocalFile.extract_zip(PATH)", "archive")],
                         ids=["open", "statistics", "extract"])
def test_members_of_another_compression_method_are_refused_unread(run_py, other_method, action, holder):
    from childmemory import run_measured
    outcome, grown = run_measured(run_py, f"""
        from tarvenacore.diskview import LocalFile, SheetKitFile
        PATH = {other_method!r}
    """, action)
    assert outcome.startswith(f"ValueError: The {holder}'s member 'present_data.csv' is compressed with "), outcome
    assert grown < 48


def test_extract_zip_keeps_the_decompression_bound(in_tmp, monkeypatch):
    from tarvenacore.basesettings import basesettings_glbl
    write_archive("z.zip", {"a": b"1" * 100, "b": b"2"})
    monkeypatch.setattr(type(basesettings_glbl), "limits__max_decompressed_reply_bytes", property(lambda s: 99))
    with pytest.raises(ValueError, match="^The archive's member 'a' holds 100 bytes or more, beyond the 99 bytes"):
        LocalFile.extract_zip("z.zip")
    assert LocalFile.extract_zip("z.zip", ["a"]) == {"b": b"2"}


def host_reading(member):
    """What the host's own decoders make of a meta_data member: the dict, or
    the type of the failure the read raises."""
    try:
        outer = member if member.isascii() else member.decode()
    except UnicodeDecodeError:
        return UnicodeDecodeError
    try:
        inner = base64.b64decode(outer)
        text = base64.b64decode(inner if inner.isascii() else inner.decode()).decode()
    except ValueError:
        return SystemError
    if not outer:
        return SystemError
    try:
        return json.loads(text)
    except ValueError as e:
        return type(e)


def both_readings(path):
    """The dict read_sheetkit_file gives, and the one the worksheet's own open
    gives (its column types member put back from the text it is left as); or
    the type of the failure each raises."""
    readings = []
    for read in (lambda: SheetKitFile.read_sheetkit_file(path).sheetkit_data_dict, lambda: SheetKitFile._open_sheetkit_file(path)):
        try:
            got = read()
        except Exception as e:  # noqa: BLE001 - the failure's type is what is compared
            readings.append(type(e))
            continue
        if isinstance(got, tuple):
            record, types = got
            got = record.sheetkit_data_dict
            if types is not None:
                json_data, begin, end = types  # its ASCII bytes, or its text
                whole = json_data if isinstance(json_data, bytes) else json_data.encode()
                got["data_column_types"] = json.loads(whole[begin:end])
        readings.append(got)
    return readings


TYPED = json.dumps({"sheetkit_name": "s ü", "data_column_types": {"present_data": [{"dtype": "int64", "label": "a"}]},
                    "step_list": []}, indent=2)
B64 = base64.b64encode


@pytest.mark.parametrize("member", [
    B64(B64(TYPED.encode())),
    base64.encodebytes(B64(TYPED.encode())),                       # the outer layer in lines
    B64(base64.encodebytes(TYPED.encode())),                       # the inner one
    B64(B64(TYPED.encode()))[:40] + b"!*" + B64(B64(TYPED.encode()))[40:],   # characters of no layer
    B64(B64(b'{"a": 1}')) + B64(B64(b'{"b": 2}')),                 # padding before the end
    B64(B64(b'{"a": 1}'))[:-1],                                    # cut short
    B64(B64(TYPED.encode())[:-2]),                                 # the inner layer cut short
    B64(B64('{"a": "\u00e9"}'.encode("latin-1"))),                 # no UTF-8 under the layers
    B64(B64(b'{"a": 1, "data_column_types": {"present_data": [{"dtype": "int64"}]}, "data_column_types": 3}')),
    B64(B64(b'{"data_column_types": [1, 2], "x": NaN}')),
    B64(B64('{"data_column_types": {"present_data": [{"dtype": "int64", "label": "é"}]}, "é": 1}'.encode())),
    B64(B64(b'{"data_column_types": {"present_data": [}}')),      # no JSON in the member
    B64(B64(b'[{"data_column_types": 1}]')),
    B64(B64(b'')),
    "é".encode() + B64(B64(b"{}")),
], ids=range(15))
def test_the_metadata_reads_as_the_hosts_decoders_read_it(in_tmp, member):
    write_archive("w.trv", {"core_version": b"24.3.0", "meta_data": member})
    assert both_readings("w.trv") == [host_reading(member)] * 2


@settings(max_examples=60, deadline=None, database=None)
@given(st.dictionaries(st.one_of(st.text(max_size=8), st.just("data_column_types")),
                       st.one_of(st.none(), st.integers(), st.text(max_size=12),
                                 st.lists(st.dictionaries(st.text(max_size=4), st.text(max_size=4)), max_size=3)),
                       max_size=5),
       st.sampled_from([None, 2]), st.booleans())
def test_every_worksheet_json_reads_back_as_saved(tmp_path_factory, data, indent, ascii_only):
    path = str(tmp_path_factory.mktemp("w") / "w.trv")
    text = json.dumps(data, indent=indent, ensure_ascii=ascii_only)
    SheetKitFile.save_sheetkit_file(path, text)
    assert both_readings(path) == [data] * 2


def test_a_frames_columns_are_read_once_for_its_bound_and_its_text(in_tmp, monkeypatch):
    # a wide frame's thousands of columns are gone through once: the blocks' places are asked for once a
    # frame, for its bound and its text alike
    import numpy as np
    import pandas as pd
    from pandas.core.internals.blocks import Block

    frame = pd.DataFrame(np.arange(40).reshape(2, 20), columns=[f"c{i}" for i in range(20)])
    frame["t"] = ["a", "b"]
    reads = []
    places = Block.mgr_locs
    monkeypatch.setattr(Block, "mgr_locs", property(lambda b: reads.append(b) or places.fget(b), places.fset))
    SheetKitFile.save_sheetkit_file("w.trv", SHEET, frame, frame)
    assert len(reads) == 2 * len(frame._mgr.blocks)
    with zipfile.ZipFile("w.trv") as z:
        assert z.read("present_data.csv") == frame.to_csv(index=False).encode()
