"""Read statistics: the record, encoding detection, the binary test, previews,
worksheet files, spreadsheets, delimited text and folders."""
import io
import json
import os
import time

import pandas as pd
import pytest

from tarvenacore.diskview import LocalFile, LocalFileReadStats, SheetKitFile

BLOCK = 102400


# ---- the record -------------------------------------------------------------

def test_record_text_form_and_fields():
    r = LocalFileReadStats(10, None, 0, "utf-8", 0.99)
    assert str(r) == ("file_size: 10 estimated_rows: None estimated_sec_to_process_1_mb: 0.0 "
                      "encoding: utf-8 encoding_confidence: 0.99 ")
    assert list(vars(r)) == ["file_size", "estimated_rows", "estimated_sec_to_process_1_mb",
                             "encoding", "encoding_confidence", "preview_text", "preview_df"]
    assert r.preview_text is None and r.preview_df is None
    assert isinstance(r.estimated_sec_to_process_1_mb, float)
    r2 = LocalFileReadStats(1, 5, 12, "x", 1e-05)
    assert str(r2).endswith("estimated_sec_to_process_1_mb: 12.0 encoding: x encoding_confidence: 1e-05 ")


@pytest.mark.parametrize("args,name", [
    ((None, 1, 0, "utf-8", 0), "file_size"),
    (("1", 1, 0, "utf-8", 0), "file_size"),
    ((1, 1.5, 0, "utf-8", 0), "estimated_rows"),
    ((1, 1, 0, None, 0), "encoding"),
    ((1, 1, 0, "utf-8", 0, b"x"), "preview_text"),
])
def test_record_type_checks(args, name):
    with pytest.raises(TypeError, match=name):
        LocalFileReadStats(*args)


# ---- encoding, binary test, pretty JSON --------------------------------------

def test_detect_encoding(lf, logs):
    text = ("Ein schöner Übergang für große Städte. " * 200).encode("latin-1")
    enc, conf = lf._detect_encoding(text)
    assert isinstance(enc, str) and enc and 0 < conf <= 1
    assert b"x".decode(enc) == "x"  # a name the host's codecs know
    assert lf._detect_encoding(b"", b"") == ("utf-8", 0.0)
    # The bottom block alone decides when the top one is empty.
    assert lf._detect_encoding(b"", "naïve café".encode("utf-8") * 50)[0].lower().replace("_", "-") == "utf-8"
    assert logs.lines() == []


def test_detect_encoding_falls_back_when_detector_fails(lf, logs, monkeypatch):
    import chardet

    class Broken:
        def feed(self, data):
            raise RuntimeError("boom")

    monkeypatch.setattr(chardet, "UniversalDetector", Broken)
    assert lf._detect_encoding(b"abc") == ("utf-8", 0.0)
    assert logs.lines("info") == ["Can't detect encoding"]


def test_detect_encoding_reads_result_entries(lf, monkeypatch):
    import chardet

    class Fake:
        result = {"encoding": "Windows-1252", "confidence": 0}

        def feed(self, data):
            pass

        def close(self):
            pass

    monkeypatch.setattr(chardet, "UniversalDetector", Fake)
    assert lf._detect_encoding(b"abc") == ("Windows-1252", 0.0)
    Fake.result = {"encoding": None, "confidence": "high"}
    assert lf._detect_encoding(b"abc") == ("utf-8", 0.0)


@pytest.mark.parametrize("data,binary", [
    (b"", False), (bytes([27]), False), (bytes([0]), True), (b"plain\ttext\r\n", False),
    (b"a\x0bb", True), (b"a\x7fb", True), (bytes(range(128, 256)), False),
    (bytearray(b"ok"), False), ("text".encode("utf-16"), True),
])
def test_is_binary_string(lf, data, binary):
    assert lf.is_binary_string(data) is binary


def test_is_binary_string_large_block_matches_python(lf):
    text_chars = bytearray({7, 8, 9, 10, 12, 13, 27} | set(range(0x20, 0x100)) - {0x7F})
    blob = os.urandom(1 << 20)
    clean = blob.translate(None, bytes(range(256)).translate(None, bytes(text_chars)))
    assert lf.is_binary_string(blob) is bool(blob.translate(None, text_chars))
    assert lf.is_binary_string(clean) is False


def test_is_binary_string_test_failure(lf, logs):
    assert lf.is_binary_string("not bytes") is True
    assert logs.lines("warning") == ["Could not detect if file is binary"]


def test_make_text_pretty(lf, logs):
    assert lf._make_text_pretty("a.json", "[]") == "[]"
    assert lf._make_text_pretty("a.json", '{"k": 1}') == '{\n    "k": 1\n}'
    assert lf._make_text_pretty("a.json", '{"a": [1e2, "é"], "a": NaN}') == '{\n    "a": NaN\n}'
    assert lf._make_text_pretty("a.JSON", '{"k": 1}') == '{"k": 1}'
    assert lf._make_text_pretty("a.txt", '{"k": 1}') == '{"k": 1}'
    assert lf._make_text_pretty("a.json", '{"k": ') == '{"k": '
    rec = [r for r in logs.records if r.levelname == "DEBUG"]
    assert [r.getMessage() for r in rec] == ["Could not make json pretty for a.json"]
    assert rec[0].exc_info is not None


# ---- any file -----------------------------------------------------------------

def test_any_file_stats(lf, in_tmp, logs):
    open("empty.txt", "wb").close()
    s = lf._get_any_file_read_stats("empty.txt")
    assert (s.file_size, s.estimated_rows, s.encoding, s.encoding_confidence, s.preview_text) == (0, None, "utf-8", 0.0, "")
    assert s.estimated_sec_to_process_1_mb == 0.0 and s.preview_df is None
    assert logs.lines("warning") == []

    open("bin.dat", "wb").write(b"text text \x00 more")
    s = lf._get_any_file_read_stats("bin.dat")
    assert (s.encoding, s.encoding_confidence, s.preview_text) == ("?", 0.0, None)
    assert "File detected as binary, skipping preview: bin.dat" in logs.lines("debug")


def test_any_file_cut_multibyte_character(lf, in_tmp, logs):
    data = ("x" + "é" * (BLOCK // 2) + "tail").encode("utf-8")  # the last é straddles the block end
    open("cut.txt", "wb").write(data)
    s = lf._get_any_file_read_stats("cut.txt")
    assert s.preview_text is None and s.encoding.lower().replace("_", "-") == "utf-8"
    assert s.encoding_confidence > 0
    assert logs.lines("warning") == ["Could not get preview info for: cut.txt"]


def test_any_file_json_preview(lf, in_tmp, logs):
    open("small.json", "w").write('{"a": {"b": [1, 2]}}')
    assert lf._get_any_file_read_stats("small.json").preview_text == json.dumps({"a": {"b": [1, 2]}}, indent=4)
    open("UP.JSON", "w").write('{"a": 1}')
    assert lf._get_any_file_read_stats("UP.JSON").preview_text == '{"a": 1}'
    big = json.dumps([{"k": i} for i in range(20000)])
    open("big.json", "w").write(big)
    assert lf._get_any_file_read_stats("big.json").preview_text == big[:BLOCK]
    assert "Could not make json pretty for big.json" in logs.lines("debug")


def test_any_file_missing_or_unreadable(lf, in_tmp, as_nobody, shared_dir):
    with pytest.raises(FileNotFoundError):
        lf._get_any_file_read_stats("missing.txt")
    p = os.path.join(shared_dir, "secret.txt")
    open(p, "w").write("hidden")
    os.chmod(p, 0o000)
    r = as_nobody("""
        try:
            LocalFile()._get_any_file_read_stats("secret.txt")
        except PermissionError as e:
            print("PermissionError", e.filename)
    """)
    assert "PermissionError secret.txt" in r.stdout, r.stderr


# ---- worksheet archives and spreadsheets ----------------------------------------

def save(path, present=None, original=None):
    SheetKitFile.save_sheetkit_file(
        path, json.dumps({"w": 1}),
        None if original is None else io.StringIO(original),
        None if present is None else io.StringIO(present))


@pytest.mark.parametrize("present,rows,df_rows", [
    ("a,b\n1,2\n3,4\n", 2, 2),     # three line feeds, less one
    ("a,b\n1,2\n3,4", 1, 2),       # two line feeds, less one
    ("a,b\n", 1, 0),               # one line feed stays one
    ("a,b", 10, 0),                # no line feed: ten
])
def test_sheetkit_stats(lf, in_tmp, present, rows, df_rows):
    save("w.trv", present=present, original="x\n1\n")
    s = lf._get_sheetkit_file_read_stats("w.trv")
    assert (s.file_size, s.estimated_rows, s.encoding, s.encoding_confidence, s.preview_text) == (
        len(present), rows, "utf-8", 0.0, "")
    assert s.preview_df.shape[0] == df_rows
    assert s.file_size != os.path.getsize("w.trv")


def test_sheetkit_stats_extrapolates_and_cuts_preview(lf, in_tmp):
    line = "a" * 1023 + "\n"  # 100 line feeds per block
    save("w.trv", present="h\n" + line * 499 + "x" * (5 * BLOCK - 2 - 499 * 1024))
    s = lf._get_sheetkit_file_read_stats("w.trv")
    assert s.file_size == 5 * BLOCK
    assert s.estimated_rows == 499
    assert s.preview_df.shape[0] == 500
    assert s.estimated_sec_to_process_1_mb >= 0


def write_big_archive(path, header, line, count):
    """A worksheet archive whose present data is streamed into the ZIP (never whole in memory)."""
    import base64
    import zipfile
    meta = base64.b64encode(base64.b64encode(b'{"w": 1}'))
    with zipfile.ZipFile(path, "w", compression=zipfile.ZIP_DEFLATED) as z:
        z.writestr("core_version", b"24.3.0")
        z.writestr("meta_data", meta)
        with z.open("present_data.csv", "w", force_zip64=True) as f:
            f.write(header)
            piece = line * 65536
            for _ in range(count // 65536):
                f.write(piece)
    return len(header) + len(line) * (count // 65536 * 65536)


def test_sheetkit_stats_count_rows_while_decompressing(lf, in_tmp):
    import tracemalloc
    size = write_big_archive("big.trv", b"a,b\n", b"1,2\n", 12 * 1024 * 1024)  # 48 MiB of present data
    tracemalloc.start()
    try:
        s = lf._get_sheetkit_file_read_stats("big.trv")
        peak = tracemalloc.get_traced_memory()[1]
    finally:
        tracemalloc.stop()
    assert s.file_size == size and s.estimated_rows == 12 * 1024 * 1024
    assert s.preview_df.shape == (500, 2)
    assert peak < 16 * 1024 * 1024
    # Every line feed counts, not only those of the first block.
    save("late.trv", present="h" * (2 * BLOCK) + "\n" + "1\n" * 1000)
    assert lf._get_sheetkit_file_read_stats("late.trv").estimated_rows == 1000


def test_sheetkit_stats_without_or_empty_present_data(lf, in_tmp):
    save("none.trv")
    s = lf._get_sheetkit_file_read_stats("none.trv")
    assert (s.file_size, s.estimated_rows, s.estimated_sec_to_process_1_mb, s.preview_text, s.preview_df) == (
        0, 0, 0.0, "", None)
    save("empty.trv", present="")
    with pytest.raises(pd.errors.EmptyDataError):
        lf._get_sheetkit_file_read_stats("empty.trv")


def test_xlsx_stats(lf, in_tmp, logs):
    pd.DataFrame({"a": range(7), "b": list("abcdefg")}).to_excel("book.xlsx", index=False)
    s = lf._get_xlsx_file_read_stats("book.xlsx")
    assert (s.file_size, s.estimated_rows, s.estimated_sec_to_process_1_mb) == (os.path.getsize("book.xlsx"), 7, 0.0)
    assert s.preview_df.shape == (7, 2)
    open("fake.xlsx", "w").write("not a workbook")
    s = lf._get_xlsx_file_read_stats("fake.xlsx")
    assert (s.file_size, s.estimated_rows, s.preview_df) == (14, None, None)
    assert logs.lines("debug") == ["Could not read df from Excel file fake.xlsx"]
    with pytest.raises(FileNotFoundError):
        lf._get_xlsx_file_read_stats("gone.xlsx")
    assert logs.lines("debug")[-1] == "Could not read df from Excel file gone.xlsx"


# ---- delimited text, routing and folders -----------------------------------------

def write_csv(path, rows, width=10):
    with open(path, "w") as f:
        f.write("a,b\n")
        for i in range(rows):
            f.write(f"{i:0{width - 3}d},x\n")


def test_csv_stats_small_file(lf, in_tmp, logs):
    open("s.csv", "w").write("a,b\n" + "1,2\n" * 10)  # 11 line feeds
    s = lf._get_file_read_stats("s.csv")
    assert (s.file_size, s.estimated_rows, s.preview_text) == (44, 10, None)
    assert s.preview_df.shape == (10, 2)
    assert s.encoding_confidence > 0
    assert any(m.startswith("Detected encoding: ") for m in logs.lines("debug"))


def test_csv_stats_two_block_estimate(lf, in_tmp):
    write_csv("big.csv", 50000)  # 10 bytes a line
    size = os.path.getsize("big.csv")
    s = lf._get_file_read_stats("big.csv")
    top = open("big.csv", "rb").read(BLOCK).count(b"\n")
    with open("big.csv", "rb") as f:
        f.seek(size - BLOCK)
        bottom = f.read().count(b"\n")
    assert s.estimated_rows == int(size / BLOCK * ((top + bottom) / 2)) - 1
    assert abs(s.estimated_rows - 50000) < 50
    assert s.preview_df.shape[0] == top  # nrows counts the top block's line feeds
    assert s.estimated_sec_to_process_1_mb > 0


@pytest.mark.parametrize("content,rows", [("a,b", 10), ("a,b\n1,2", 1), ("a,b\n1,2\n", 1)])
def test_csv_line_feed_edge_cases(lf, in_tmp, content, rows):
    open("e.part", "w").write(content)
    assert lf._get_file_read_stats("e.part").estimated_rows == rows


def test_csv_empty_file_fails_with_io_error(lf, in_tmp, logs):
    open("empty.csv", "w").close()
    with pytest.raises(OSError) as ei:
        lf._get_file_read_stats("empty.csv")
    assert str(ei.value) == (
        "Could not read file with detected encoding 'utf-8' (detection confidence is 0.0%).\n"
        "File can be corrupted, please consider exporting from the source system again, ideally with "
        "'utf-8' encoding.\n\nFile path: empty.csv")
    assert isinstance(ei.value.__cause__, ZeroDivisionError)
    assert logs.lines("error") == ["Could not get file stats empty.csv"]


def test_csv_wrong_encoding_names_the_confidence(lf, in_tmp, monkeypatch):
    open("w.csv", "wb").write("a,b\n1,ä\n".encode("utf-8") + b"\xff\xfe,x\n")
    monkeypatch.setattr(LocalFile, "_detect_encoding", lambda self, bytes_top, bytes_bottom=None: ("utf-8", 0.873456))
    with pytest.raises(OSError, match=r"'utf-8' \(detection confidence is 87.35%\)") as ei:
        lf._get_file_read_stats("w.csv")
    assert isinstance(ei.value.__cause__, UnicodeDecodeError)


def test_csv_python_engine_retry(lf, in_tmp, monkeypatch):
    open("r.csv", "w").write("a,b\n1,2\n3,4,5\n6,7\n")  # 18 bytes: the block is the file
    calls, spans = [], []
    real = pd.read_csv

    def fake(*args, **kw):
        calls.append(kw["engine"])
        spans.append(time.monotonic())
        try:
            time.sleep(0.25)
            if kw["engine"] == "c":
                raise ValueError("c parser refuses")
            return real(*args, **kw)
        finally:
            spans.append(time.monotonic())

    monkeypatch.setattr(pd, "read_csv", fake)
    s = lf._get_file_read_stats("r.csv")
    assert calls == ["c", "python"] and s.preview_df.shape == (2, 2)  # the long line is dropped
    # The parse time covers both attempts (0.5 s or more, however long they took
    # here: `parsing`) and, as the larger time, weighs 0.4; the far faster block
    # read weighs 0.6 (what the parse took beyond both attempts has half of
    # `parsing` to spare).
    parsing = (spans[-1] - spans[0]) * 1048576 / 18
    assert 0.4 * parsing <= s.estimated_sec_to_process_1_mb < 0.6 * parsing


def test_routing(lf, in_tmp, monkeypatch):
    seen = []
    for name in ("_get_sheetkit_file_read_stats", "_get_xlsx_file_read_stats", "_get_any_file_read_stats"):
        monkeypatch.setattr(LocalFile, name, lambda self, p, n=name: seen.append((n, p)) or n)
    for p in ("a.trv", "b.xlsx", "c.txt", "noext", "d.CSV", "e.parquet"):
        open(p, "w").write("x\n")
    assert [lf._get_file_read_stats(p) for p in ("a.trv", "b.xlsx", "c.txt", "noext", "e.parquet")] == [
        "_get_sheetkit_file_read_stats", "_get_xlsx_file_read_stats", "_get_any_file_read_stats",
        "_get_any_file_read_stats", "_get_any_file_read_stats"]
    with pytest.raises(FileNotFoundError, match="^File not found nothing.csv$"):
        lf._get_file_read_stats("nothing.csv")


def test_folder_stats(lf, in_tmp):
    os.makedirs("f/sub")
    write_csv("f/a.csv", 1000)            # 10 bytes a row
    write_csv("f/sub/b.csv", 3000)
    open("f/.hidden.csv", "w").write("zzz\n" * 999)
    open("f/README", "w").write("no extension\n" * 99)
    first = lf._get_file_read_stats("f/a.csv")
    s = lf.get_file_read_stats("f")
    size_per_row = int(first.file_size / first.estimated_rows)
    total = os.path.getsize("f/a.csv") + os.path.getsize("f/sub/b.csv")
    assert (s.file_size, s.estimated_rows) == (total, int(total / size_per_row))
    assert s.encoding == first.encoding and s.preview_df.shape == first.preview_df.shape


def test_folder_stats_none_cases(lf, in_tmp):
    os.makedirs("empty")
    assert lf.get_file_read_stats("empty") is None
    os.makedirs("txt")
    open("txt/a.txt", "w").write("x\n")
    assert lf.get_file_read_stats("txt") is None
    with pytest.raises(FileNotFoundError, match="^File not found missing$"):
        lf.get_file_read_stats("missing")


def test_folder_stats_tiny_first_file_does_not_divide_by_zero(lf, in_tmp):
    os.makedirs("t")
    open("t/a.csv", "w").write("abc")  # 3 bytes, estimate raised to 10
    open("t/b.csv", "w").write("abc\n" * 10)
    s = lf.get_file_read_stats("t")
    assert (s.file_size, s.estimated_rows) == (43, 43)


def test_unreadable_csv_raises_io_error(as_nobody, shared_dir):
    p = os.path.join(shared_dir, "locked.csv")
    open(p, "w").write("a,b\n1,2\n")
    os.chmod(p, 0o000)
    r = as_nobody("""
        try:
            LocalFile().get_file_read_stats("locked.csv")
        except OSError as e:
            print(type(e).__name__, type(e.__cause__).__name__)
            print(str(e).splitlines()[0])
    """)
    assert "OSError PermissionError" in r.stdout, r.stderr
    assert "Could not read file with detected encoding 'utf-8' (detection confidence is 0.0%)." in r.stdout
    assert "Could not get file stats locked.csv" in r.stdout + r.stderr


def test_sheetkit_stats_keep_the_decompression_bound(run_py, in_tmp):
    from childmemory import run_measured
    write_big_archive("line.trv", b"a", b"x" * 2048, 65536)  # one line of 128 MiB
    outcome, grown = run_measured(run_py, f"""
        from tarvenacore.basesettings import basesettings_glbl
        from tarvenacore.diskview import LocalFile
        type(basesettings_glbl).limits__max_decompressed_reply_bytes = property(lambda s: 64 << 20)
        PATH = {str(in_tmp / "line.trv")!r}
    """, "LocalFile()._get_sheetkit_file_read_stats(PATH)")
    assert outcome.startswith("ValueError: The worksheet file's member 'present_data.csv' holds "), outcome
    assert "beyond the 67108864 bytes" in outcome and grown < 48
