"""Bottom and random samples of text files, and the sampled loading of CSV
files, folders and other files."""
import os

import pandas as pd
import pytest

from tarvenacore.diskview import LocalFile
from tarvenacore.sampling import SamplingSettings


def write_rows(path, n, start=0, header="a,b", end="\n"):
    with open(path, "w", newline="") as f:
        f.write(header + end)
        for i in range(start, start + n):
            f.write(f"{i:05d},{i % 7}{end}")


def settings(method, worker=None, app=None):
    s = SamplingSettings()
    s.sampling_method, s.sample_size_worker, s.sample_size_app = method, worker, app
    return s


# ---- bottom ---------------------------------------------------------------------

def test_bottom_whole_small_file(lf, in_tmp):
    write_rows("s.csv", 20)  # 9 bytes a row
    df = lf._load_bottom("s.csv", "utf-8", 100, 21)
    assert df["a"].tolist() == list(range(20)) and df.index.tolist() == list(range(20))


def test_bottom_geometry_and_tail(lf, in_tmp, monkeypatch):
    write_rows("b.csv", 1000)
    size = os.path.getsize("b.csv")
    df = lf._load_bottom("b.csv", "utf-8", 50, 1000)
    # 1.05 * 50 rows of bytes from the end, the first partial line dropped
    assert df["a"].tolist() == list(range(950, 1000)) and df.index.tolist() == list(range(50))
    # An estimate far above the true rows reads too little.
    assert len(lf._load_bottom("b.csv", "utf-8", 50, 10 * 1000)) < 50
    # 0 or none asks the statistics; a given estimate does not.
    calls = []
    real = LocalFile.get_file_read_stats
    monkeypatch.setattr(LocalFile, "get_file_read_stats", lambda self, p: calls.append(p) or real(self, p))
    lf._load_bottom("b.csv", "utf-8", 10, 0)
    lf._load_bottom("b.csv", "utf-8", 10, None)
    lf._load_bottom("b.csv", "utf-8", 10, 1000)
    assert calls == ["b.csv", "b.csv"]
    assert size == 4 + 8 * 1000


def test_bottom_block_size_rounds_half_even(lf, in_tmp, monkeypatch):
    # 100 bytes, estimate 100: one byte a row; 1.05 * 50 = 52.5 -> 52, 1.05 * 70 = 73.5 -> 74
    open("one.csv", "w").write("h\n" + "x\n" * 49)
    for samples, expected in ((50, 52), (70, 74)):
        # the block's first line is dropped; the rows that remain fill the block less one line
        df = lf._load_bottom("one.csv", "utf-8", samples, 100)
        assert len(df) == min(samples, (expected - 1) // 2)


def test_bottom_last_line_without_line_end_and_crlf(lf, in_tmp):
    write_rows("n.csv", 30)
    with open("n.csv", "a") as f:
        f.write("99999,9")
    assert lf._load_bottom("n.csv", "utf-8", 5, 31)["a"].tolist()[-1] == 99999
    write_rows("crlf.csv", 100, end="\r\n")
    df = lf._load_bottom("crlf.csv", "utf-8", 10, 100)
    assert df["a"].tolist() == list(range(90, 100)) and list(df.columns) == ["a", "b"]


@pytest.mark.parametrize("samples", [0, -5])
def test_header_only_and_no_samples(lf, in_tmp, samples):
    open("h.csv", "w").write("a,b\n")
    for f in (lf._load_bottom, lf._load_random):
        df = f("h.csv", "utf-8", 10, 1)
        assert df.empty and list(df.columns) == ["a", "b"]
    write_rows("r.csv", 50)
    for f in (lf._load_bottom, lf._load_random):
        df = f("r.csv", "utf-8", samples, 50)
        assert df.empty and list(df.columns) == ["a", "b"]


@pytest.mark.parametrize("header", ["a,b", "a,b\r", "first,second,third"])
def test_header_without_line_end(lf, in_tmp, logs, header):
    open("h.csv", "w", newline="").write(header)
    columns = header.strip().split(",")
    for samples, estimate in ((10, 1), (10, 0), (1000, 5), (0, 1)):
        for f in (lf._load_bottom, lf._load_random):
            df = f("h.csv", "utf-8", samples, estimate)
            assert df.empty and list(df.columns) == columns
    assert logs.lines("warning") == []


def test_empty_file(lf, in_tmp, logs):
    open("e.csv", "w").close()
    with pytest.raises(pd.errors.EmptyDataError):
        lf._load_bottom("e.csv", "utf-8", 10, 5)
    with pytest.raises(pd.errors.EmptyDataError):
        lf._load_random("e.csv", "utf-8", 10, 5)
    assert logs.lines("warning") == ["Could not load e.csv random"]


def test_bad_arguments_and_files(lf, in_tmp):
    write_rows("ok.csv", 10)
    for f in (lf._load_bottom, lf._load_random):
        with pytest.raises(TypeError, match="samples"):
            f("ok.csv", "utf-8", 1.5, 10)
        with pytest.raises(TypeError, match="estimated_row_count"):
            f("ok.csv", "utf-8", 5, "10")
        with pytest.raises(TypeError, match="encoding"):
            f("ok.csv", None, 5, 10)
    with pytest.raises(FileNotFoundError):
        lf._load_bottom("missing.csv", "utf-8", 5, 10)
    with pytest.raises(LookupError):
        lf._load_bottom("ok.csv", "no-such-codec", 5, 10)


def test_wrongly_encoded_bytes_are_replaced(lf, in_tmp):
    with open("w.csv", "wb") as f:
        f.write(b"a,b\n")
        for i in range(200):
            f.write(f"{i},".encode() + (b"\xff\xfe\n" if i % 2 else "é\n".encode()))
    df = lf._load_bottom("w.csv", "utf-8", 10, 200)
    assert 5 <= len(df) <= 10 and "\ufffd" in "".join(df["b"].astype(str))


# ---- random ------------------------------------------------------------------------

def test_random_sample(lf, in_tmp):
    write_rows("r.csv", 20000)
    a = lf._load_random("r.csv", "utf-8", 500, 20000)
    b = lf._load_random("r.csv", "utf-8", 500, 20000)
    assert len(a) == 500 and a.index.tolist() == list(range(500))
    assert a["a"].is_unique and a["a"].between(0, 19999).all()
    assert a["a"].tolist() != b["a"].tolist()
    assert a["a"].max() > 15000 and a["a"].min() < 5000  # taken over the whole file
    assert (a["b"] == a["a"] % 7).all()  # whole lines only


def test_random_small_file_comes_back_in_order(lf, in_tmp):
    write_rows("s.csv", 9)
    with open("s.csv", "a") as f:
        f.write("77777,0")  # no line end: never included
    df = lf._load_random("s.csv", "utf-8", 1000, 10)
    assert df["a"].tolist() == list(range(9))


def test_random_geometry(lf, in_tmp, monkeypatch):
    # 5 bytes per estimated row, estimate 1000000, samples 1000: 100 reads of 65
    # characters, 50000 bytes apart.
    with open("g.csv", "w") as f:
        f.write("a,b\n")
        f.write(("1,2\n" * 12500) * 100)
    assert os.path.getsize("g.csv") == 5000004
    seen = {}
    from tarvenacore import diskview
    real_df_sample = pd.DataFrame.sample

    def spy(self, *a, **kw):
        seen["rows"] = len(self)
        return real_df_sample(self, *a, **kw)

    monkeypatch.setattr(pd.DataFrame, "sample", spy)
    df = lf._load_random("g.csv", "utf-8", 1000, 1000000)
    # chunk 0 gives the header and 15 rows, the 99 others 65 chars each: 15 whole lines
    assert seen["rows"] == 15 + 99 * 15 and len(df) == 1000


def test_random_first_chunk_reads_through_a_long_header(lf, in_tmp, logs):
    # Each chunk reads about 105 characters; the header line is 2399 long.
    header = ",".join(f"col{i:03d}" for i in range(300))
    write_rows("long.csv", 20000, header=header)
    df = lf._load_random("long.csv", "utf-8", 100, 20000)
    assert logs.lines("warning") == []
    assert list(df.columns) == header.split(",") and len(df) == 100
    assert df["col000"].between(0, 19999).all()


def test_random_negative_estimate_takes_the_fallback(lf, in_tmp, logs):
    write_rows("r.csv", 100)
    df = lf._load_random("r.csv", "utf-8", 10, -100)  # no chunk to read: nothing to parse
    assert logs.lines("warning") == ["Could not load r.csv random"]
    assert df["a"].tolist() == list(range(9, 100, 10))


def test_random_fallback(lf, in_tmp, logs, monkeypatch):
    write_rows("f.csv", 95)

    def broken(self, *a, **kw):
        raise RuntimeError("no chunks today")

    monkeypatch.setattr(pd, "read_table", broken)
    df = lf._load_random("f.csv", "utf-8", 10, 95)
    assert df["a"].tolist() == list(range(8, 95, 9))  # lines 9, 18, ... of the file
    rec = [r for r in logs.records if r.levelname == "WARNING"]
    assert [r.getMessage() for r in rec] == ["Could not load f.csv random"] and rec[0].exc_info
    df = lf._load_random("f.csv", "utf-8", 10, 5)
    assert len(df) == 95  # every line, not cut


def test_random_fallback_without_estimate(lf, in_tmp, logs, monkeypatch):
    write_rows("f.csv", 30)
    monkeypatch.setattr(LocalFile, "get_file_read_stats", lambda self, p: (_ for _ in ()).throw(OSError("stats")))
    df = lf._load_random("f.csv", "utf-8", 10, None)
    assert logs.lines("warning") == ["Could not load f.csv random", "estimated_row_count is None"]
    assert df.empty and list(df.columns) == ["a", "b"]  # 1000 / 10: every 100th line, none here


# ---- loading ---------------------------------------------------------------------------

@pytest.mark.parametrize("worker,app,expected", [(500, 2000, 500), (None, 2000, 2000), (None, None, 10000)])
def test_sample_size_rule(lf, in_tmp, worker, app, expected):
    write_rows("t.csv", 12000)
    assert len(lf.load_csv("t.csv", settings("TOP", worker, app), "utf-8")) == expected


def test_sample_size_type(lf, in_tmp):
    write_rows("t.csv", 10)
    with pytest.raises(TypeError, match="sample_size"):
        lf.load_csv("t.csv", settings("TOP", "500"), "utf-8")


def test_single_file_methods(lf, in_tmp):
    write_rows("t.csv", 3000)
    assert lf.load_csv("t.csv", settings("ALL", 100), "utf-8").shape == (3000, 2)
    assert lf.load_csv("t.csv", settings("TOP", 100), "utf-8")["a"].tolist() == list(range(100))
    assert lf.load_csv("t.csv", settings("BOTTOM", 100), "utf-8", 3000)["a"].tolist() == list(range(2900, 3000))
    assert len(lf.load_csv("t.csv", settings("RANDOM", 100), "utf-8", 3000)) == 100
    # encoding detected when not given
    assert len(lf.load_csv(file_path="t.csv", sampling_settings=settings("TOP", 5))) == 5


def test_estimate_defaults_reach_readers(lf, in_tmp, monkeypatch):
    write_rows("t.csv", 10)
    seen = []
    monkeypatch.setattr(LocalFile, "_load_bottom", lambda self, *a: seen.append(a) or pd.DataFrame())
    monkeypatch.setattr(LocalFile, "_load_random", lambda self, *a: seen.append(a) or pd.DataFrame())
    lf.load_csv("t.csv", settings("BOTTOM", 7), "latin-1")  # no estimate: the read statistics' one
    lf.load_csv("t.csv", settings("RANDOM", 7), "latin-1", 0)
    lf.load_csv("t.csv", settings("RANDOM", 7), "latin-1")
    assert seen == [("t.csv", "latin-1", 7, 10), ("t.csv", "latin-1", 7, 0), ("t.csv", "latin-1", 7, 10)]
    # Statistics without an estimate (a text file read as CSV): 1000.
    open("t.txt", "w").write("a,b\n1,2\n")
    lf.load_csv("t.txt", settings("BOTTOM", 7), "utf-8")
    assert seen[-1] == ("t.txt", "utf-8", 7, 1000)


def test_without_estimate_a_large_file_is_sampled_from_its_statistics(lf, in_tmp, monkeypatch):
    write_rows("big.csv", 90000)  # 720 kB: 1000 rows would make each row 720 bytes long
    seen = []
    real = LocalFile._load_bottom
    monkeypatch.setattr(LocalFile, "_load_bottom", lambda self, *a: seen.append(a[3]) or real(self, *a))
    df = lf.load_csv("big.csv", settings("BOTTOM", 100), "utf-8")
    assert df["a"].tolist() == list(range(89900, 90000))
    assert seen == [lf.get_file_read_stats("big.csv").estimated_rows] and 89000 < seen[0] < 91000
    df = lf.load_csv("big.csv", settings("RANDOM", 100), "utf-8")
    assert len(df) == 100 and df["a"].max() > 60000 and df["a"].min() < 30000


def test_sampling_method_errors(lf, in_tmp, logs):
    write_rows("t.csv", 10)
    os.makedirs("d")
    write_rows("d/x.csv", 10)
    with pytest.raises(AssertionError, match="^Auto sampling settings must be decided in advance$"):
        lf.load_csv("t.csv", settings(None), "utf-8")
    with pytest.raises(AssertionError, match="^Auto sampling must be set in advance$"):
        lf.load_csv("d", settings(None), "utf-8")
    with pytest.raises(AttributeError, match="^Unknown sampling method MIDDLE$"):
        lf.load_csv("t.csv", settings("MIDDLE"), "utf-8")
    df = lf.load_csv("d", settings("MIDDLE"), "utf-8")
    assert df.shape == (0, 0) and logs.lines("error") == ["Returning empty dataframe"]


def test_assertions_off(run_py, tmp_path):
    r = run_py(f"""
        import os
        os.chdir({str(tmp_path)!r})
        open("t.csv", "w").write("a\\n1\\n")
        from tarvenacore.diskview import LocalFile
        from tarvenacore.sampling import SamplingSettings
        try:
            LocalFile().load_csv("t.csv", SamplingSettings(), "utf-8")
        except AttributeError as e:
            print(e)
    """, flags=["-O"])
    assert r.check().stdout.strip() == "Unknown sampling method None"


@pytest.mark.parametrize("path", ["latin.csv", "d"])
@pytest.mark.parametrize("method", ["ALL", "TOP"])
def test_undecodable_bytes_name_the_file_and_the_encoding_setting(lf, in_tmp, path, method):
    os.makedirs("d")
    for name in ("latin.csv", "d/latin.csv"):
        with open(name, "wb") as f:
            f.write("name,city\nJosé,Málaga\n".encode("latin-1"))
    with pytest.raises(UnicodeDecodeError) as err:
        lf.load_csv(path, settings(method), "utf-8")
    named = "latin.csv" if path == "latin.csv" else os.path.join("d", "latin.csv")
    assert str(err.value) == ("'utf-8' codec can't decode byte 0xe9 in position 13: invalid continuation byte in "
                              f"{named}: the file is not utf-8 text; set encoding to the file's text encoding "
                              "(such as encoding='latin-1')")
    cause = err.value.__cause__
    assert isinstance(cause, UnicodeDecodeError) and cause.reason == "invalid continuation byte"
    assert (err.value.encoding, err.value.start, err.value.end) == (cause.encoding, cause.start, cause.end)
    assert lf.load_csv(path, settings(method), "latin-1")["city"].tolist() == ["Málaga"]


@pytest.mark.parametrize("method", ["ALL", "TOP", "BOTTOM", "RANDOM"])
def test_a_refusal_of_the_decoder_names_the_file_it_read(lf, in_tmp, method):
    # the folder's second file holds UTF-8 bytes without the mark UTF-16 text begins with
    os.makedirs("d")
    with open("d/a.csv", "w", encoding="utf-16") as f:
        f.write("name,city\nAna,Oslo\n")
    with open("d/b.csv", "w", encoding="utf-8") as f:
        f.write("name,city\nJosé,Málaga\n")
    with pytest.raises(UnicodeError) as err:
        lf.load_csv("d", settings(method, 5), "utf-16")
    assert type(err.value) is UnicodeError and str(err.value) == (
        "UTF-16 stream does not start with BOM in d/b.csv: the file is not utf-16 text; set encoding to the "
        "file's text encoding (such as encoding='latin-1')")
    assert str(err.value.__cause__) == "UTF-16 stream does not start with BOM"
    os.remove("d/b.csv")
    assert lf.load_csv("d", settings(method, 5), "utf-16")["city"].tolist() == ["Oslo"]


@pytest.mark.parametrize("method", ["ALL", "TOP"])
def test_undecodable_bytes_name_the_second_file_of_a_folder(lf, in_tmp, method):
    os.makedirs("d")
    write_rows("d/a.csv", 3, header="name,city")
    with open("d/b.csv", "wb") as f:
        f.write("name,city\nJosé,Málaga\n".encode("latin-1"))
    with pytest.raises(UnicodeDecodeError, match=r" in d/b\.csv: the file is not utf-8 text; set encoding "):
        lf.load_csv("d", settings(method, 10), "utf-8")
    assert lf.load_csv("d", settings(method, 10), "latin-1")["city"].tolist()[-1] == "Málaga"


def test_folder_all_reads_csv_only(lf, in_tmp):
    os.makedirs("d")
    write_rows("d/a.csv", 3)
    write_rows("d/b.txt", 4)
    write_rows("d/c.CSV", 5)
    df = lf.load_csv("d", settings("ALL"), "utf-8")
    assert df["a"].tolist() == [0, 1, 2]


@pytest.mark.parametrize("rows,opened", [(6000, 2), (5000, 3)])
def test_folder_top_stop_rule(lf, in_tmp, monkeypatch, rows, opened):
    os.makedirs("d")
    for k in range(4):
        write_rows(f"d/{k}.csv", rows, start=k * rows)
    read = []
    real = LocalFile._load_csv
    monkeypatch.setattr(LocalFile, "_load_csv", lambda self, p, *a: read.append(p) or real(self, p, *a))
    df = lf.load_csv("d", settings("TOP"), "utf-8")
    assert read == [f"d/{k}.csv" for k in range(opened)]
    assert df["a"].tolist() == list(range(10000)) and df.index.tolist() == list(range(10000))


def test_folder_bottom(lf, in_tmp):
    os.makedirs("d")
    for k in range(3):
        write_rows(f"d/{k}.csv", 6000, start=k * 6000)
    df = lf.load_csv("d", settings("BOTTOM"), "utf-8", 6000)
    assert df["a"].tolist() == list(range(8000, 18000))
    assert df.index.tolist() == list(range(2000, 12000))


def test_folder_random(lf, in_tmp):
    os.makedirs("d")
    for k in range(3):
        write_rows(f"d/{k}.csv", 400, start=k * 400)
    df = lf.load_csv("d", settings("RANDOM", 1000), "utf-8", 400)
    assert len(df) == 1000 and df.index.tolist() == list(range(1000)) and df["a"].is_unique
    small = lf.load_csv("d", settings("RANDOM", 5000), "utf-8", 400)
    assert small["a"].tolist() == list(range(1200))


def test_folder_encoding_from_largest_file(lf, in_tmp, monkeypatch):
    os.makedirs("d")
    write_rows("d/a.csv", 5)
    open("d/big.txt", "w").write("x" * 1000)
    seen = []
    monkeypatch.setattr(LocalFile, "_get_file_read_stats",
                        lambda self, p: seen.append(p) or type("S", (), {"encoding": "latin-1"})())
    assert lf._detect_encoding_from_path("d") == "latin-1" and seen == ["d/big.txt"]
    os.makedirs("empty")
    with pytest.raises(ValueError):
        lf._detect_encoding_from_path("empty")


def test_missing_path_is_taken_for_a_folder(lf, in_tmp):
    with pytest.raises(FileNotFoundError):
        lf.load_csv("gone.csv", settings("ALL"), "utf-8")
    with pytest.raises(ValueError):
        lf.load_csv("gone", settings("ALL"), "utf-8")  # nothing to join
    with pytest.raises(FileNotFoundError, match="File not found gone"):
        lf.load_csv("gone", settings("ALL"))


def test_bad_lines_dropped_with_either_engine(lf, in_tmp, monkeypatch):
    open("bad.csv", "w").write("a,b\n1,2\n3,4,5\n6,7\n")
    assert lf.load_csv("bad.csv", settings("ALL"), "utf-8")["a"].tolist() == [1, 6]
    real = pd.read_csv

    def c_fails(*a, **kw):
        if kw.get("engine") == "c":
            raise ValueError("c refuses")
        return real(*a, **kw)

    monkeypatch.setattr(pd, "read_csv", c_fails)
    assert lf.load_csv("bad.csv", settings("ALL"), "utf-8")["a"].tolist() == [1, 6]
    assert lf.load_csv("bad.csv", settings("TOP", 1), "utf-8")["a"].tolist() == [1]


def test_load_non_csv(lf, in_tmp):
    pd.DataFrame({"a": [1, 2]}).to_excel("x.xlsx", index=False)
    pd.DataFrame({"a": [1, 2]}).to_json("x.json")
    pd.DataFrame({"a": [1, 2]}).to_pickle("x.pickle")
    for name in ("x.xlsx", "x.json", "x.pickle"):
        assert LocalFile.load_non_csv(name)["a"].tolist() == [1, 2]
    with pytest.raises(NotImplementedError, match="^File type not supported yet. report.XLSX$"):
        LocalFile.load_non_csv("report.XLSX")


@pytest.mark.parametrize("big", [2**63, 2**64 + 5, 10**30])
def test_huge_sample_sizes_and_estimates(lf, in_tmp, big):
    write_rows("t.csv", 300)
    everything = list(range(300))
    # A sample size larger than the file: every row.
    assert lf._load_bottom("t.csv", "utf-8", big, 300)["a"].tolist() == everything
    assert lf._load_random("t.csv", "utf-8", big, 300)["a"].tolist() == everything
    for method in ("ALL", "TOP", "BOTTOM", "RANDOM"):
        assert lf.load_csv("t.csv", settings(method, big), "utf-8", 300)["a"].tolist() == everything
    # An estimate far above the true rows: the bottom block is too small to hold a row.
    assert lf._load_bottom("t.csv", "utf-8", 10, big).empty
    assert len(lf._load_random("t.csv", "utf-8", 10, big)) <= 10
    assert len(lf.load_csv("t.csv", settings("BOTTOM", 10), "utf-8", big)) <= 10


@pytest.mark.parametrize("encoding,bom", [
    ("utf-16", b""), ("utf-16", b"\xfe\xff"), ("utf-16-le", b""), ("utf-32", b""), ("utf-32-be", b"")])
def test_wide_encodings_seek_to_whole_code_units(lf, in_tmp, encoding, bom):
    # Rows of 8 characters: 16 or 32 bytes each, so most byte offsets the
    # geometry gives fall inside a character.
    text = "a,b\n" + "".join(f"{i:05d},{i % 7}\n" for i in range(2000))
    data = bom + text.encode("utf-16-be") if bom else text.encode(encoding)
    with open("w.csv", "wb") as f:
        f.write(data)
    for estimate in (1999, 2001, 2003, 2005, 2500):
        df = lf._load_bottom("w.csv", encoding, 40, estimate)
        assert list(df.columns) == ["a", "b"] and len(df) > 0
        assert df["a"].tolist() == list(range(2000 - len(df), 2000))
        df = lf._load_random("w.csv", encoding, 100, estimate)
        assert list(df.columns) == ["a", "b"] and len(df) == 100
        assert (df["b"] == df["a"] % 7).all() and df["a"].is_unique
