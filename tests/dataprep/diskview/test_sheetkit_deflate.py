"""The worksheet archive's members deflated on helper threads: one plain DEFLATE
stream any inflater reads, the same bytes whatever the number of helpers, the
plain single stream on one core, and no abort when helpers cannot start."""
import base64
import contextlib
import ctypes
import io
import json
import os
import re
import shutil
import struct
import subprocess
import zipfile
import zlib

import numpy as np
import pandas as pd
import pytest

from tarvenacore.diskview import SheetKitFile
from unprivileged import nobody_runner

BLOCK = 64 << 10  # the text a helper compresses at a time
FIRST, FIRSTS = 32 << 10, 16  # ... but for the first blocks of a stream, of this size
AFTER_FIRSTS = FIRST * FIRSTS
SHEET = '{"name": "s"}'


def frame(rows):
    rng = np.random.default_rng(7)
    return pd.DataFrame({
        "i": rng.integers(-10**9, 10**9, rows),
        "f": np.where(rng.random(rows) < 0.05, np.nan, rng.normal(size=rows)),
        "t": [f'say "{k}", ü' for k in rng.integers(0, 5000, rows)],
        "d": pd.date_range("2020-01-01", periods=rows, freq="min"),
    })


def plain_deflate(data):
    c = zlib.compressobj(zlib.Z_DEFAULT_COMPRESSION, zlib.DEFLATED, -15)
    return c.compress(data) + c.flush()


def stored(path):
    """Each member's content (its CRC checked by zipfile) and the DEFLATE bytes it is stored as."""
    out = {}
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        assert z.testzip() is None
        for info in z.infolist():
            f.seek(info.header_offset)
            head = f.read(30)
            f.seek(info.header_offset + 30 + int.from_bytes(head[26:28], "little") + int.from_bytes(head[28:30], "little"))
            out[info.filename] = (z.read(info), f.read(info.compress_size))
    return out


@contextlib.contextmanager
def cores(n):
    """This process on its first n allowed cores (all of them for None)."""
    allowed = os.sched_getaffinity(0)
    try:
        if n is not None:
            os.sched_setaffinity(0, sorted(allowed)[:n])
        yield
    finally:
        os.sched_setaffinity(0, allowed)


def threads_now() -> int:
    return len(os.listdir("/proc/self/task"))


def watch_writes(monkeypatch, on_write):
    """The files a save opens from now on call on_write(offset, data) before each write (its offset in the file);
    the real os.fdopen is given back."""
    opened = os.fdopen

    class Watched:
        def __init__(self, file):
            self.file, self.at = file, 0

        def __getattr__(self, name):
            return getattr(self.file, name)

        def write(self, data):
            on_write(self.at, data)
            self.at += len(data)
            return self.file.write(data)

    monkeypatch.setattr(os, "fdopen", lambda *a, **k: Watched(opened(*a, **k)))
    return opened


@pytest.mark.threaded
def test_members_are_one_plain_stream_whatever_the_cores(in_tmp):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs three cores")
    df = frame(40_000)
    files = {}
    for n in (1, 2, None):
        with cores(n):
            SheetKitFile.save_sheetkit_file(path=f"w{n}.trv", sheetkit_data_json=SHEET,
                                            original_df_str_io=df, present_df_str_io=df.iloc[::2])
        files[n] = stored(f"w{n}.trv")
    for name in ("original_data.csv", "present_data.csv"):
        text = files[1][name][0]
        assert len(text) > 4 * BLOCK
        # one core: the single stream zlib makes of the text
        assert files[1][name][1] == plain_deflate(text)
        for n in (2, None):
            content, raw = files[n][name]
            assert content == text
            # an inflater reads the stream to its end, nothing after it
            inflater = zlib.decompressobj(-15)
            assert inflater.decompress(raw) == text and inflater.eof and not inflater.unused_data
            # cut into blocks compressed apart, each ended on a byte boundary
            assert raw.count(b"\x00\x00\xff\xff") >= FIRSTS + (len(text) - AFTER_FIRSTS) // BLOCK
            # within a little of the single stream's size
            assert len(raw) <= 1.01 * len(files[1][name][1])
        # the blocks are the same whatever the number of helpers
        assert files[2][name][1] == files[None][name][1]
    # a member of less than a block is the single stream on any number of cores
    for n in (2, None):
        content, raw = files[n]["meta_data"]
        assert raw == plain_deflate(content)
    reread = SheetKitFile.read_sheetkit_file("wNone.trv")
    assert reread.original_data_bytes_io.read() == files[1]["original_data.csv"][0]


def streamed(path):
    """The size and CRC-32 of each member's content as a reader that goes front to back finds it (no central
    directory): its local header, its DEFLATE stream to the end, and the CRC and sizes in the descriptor after
    it, which must be those."""
    data, at, out = open(path, "rb").read(), 0, {}
    while data[at:at + 4] == b"PK\x03\x04":
        flags, method = struct.unpack_from("<HH", data, at + 6)
        assert flags & 0x08 and method == zipfile.ZIP_DEFLATED
        name_size, extra_size = struct.unpack_from("<HH", data, at + 26)
        name = data[at + 30:at + 30 + name_size].decode()
        extra = data[at + 30 + name_size:at + 30 + name_size + extra_size]
        at += 30 + name_size + extra_size
        # a member with the ZIP64 fields in its local header has 8-byte sizes in its descriptor
        fields = set()
        while extra:
            kind, size = struct.unpack_from("<HH", extra)
            fields.add(kind)
            extra = extra[4 + size:]
        descriptor = "<IIQQ" if 0x0001 in fields else "<IIII"
        inflater, pending, size, crc = zlib.decompressobj(-15), data[at:], 0, 0
        while not inflater.eof:
            piece = inflater.decompress(pending, 1 << 20)
            assert piece or inflater.eof, "the stream ends before its end"
            size, crc = size + len(piece), zlib.crc32(piece, crc)
            pending = inflater.unconsumed_tail
        used = len(data) - at - len(inflater.unused_data)
        assert struct.unpack_from(descriptor, data, at + used) == (0x08074B50, crc, used, size)
        at += used + struct.calcsize(descriptor)
        out[name] = size, crc
    assert data[at:at + 4] == b"PK\x01\x02"
    return out


# members of a first block (the reach of a match) and a byte either side of it, of more blocks than helpers, of
# the first blocks and a byte either side, of a later block and a byte either side of it, of none and of one
# byte, all alike and without repeats, read by every kind of reader
@pytest.mark.threaded
@pytest.mark.parametrize("n", [0, 1, FIRST - 1, FIRST, FIRST + 1, 5 * FIRST + 3, AFTER_FIRSTS - 1, AFTER_FIRSTS,
                               AFTER_FIRSTS + 1, AFTER_FIRSTS + BLOCK - 1, AFTER_FIRSTS + BLOCK + 1])
@pytest.mark.parametrize("n_cores", [1, None])
def test_members_of_any_size_open_in_every_reader(in_tmp, n, n_cores):
    alike = "\0" * n
    mixed = np.random.default_rng(n).integers(0, 256, n, dtype=np.uint8).tobytes().decode("latin-1")
    with cores(n_cores):
        SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, original_df_str_io=io.StringIO(alike),
                                        present_df_str_io=io.StringIO(mixed))
    opens_in_every_reader("w.trv", {"original_data.csv": alike.encode(), "present_data.csv": mixed.encode()})


def opens_in_every_reader(path, want):
    """The data members of the worksheet file are `want` to the central directory's reader (its streaming
    read checks each one's CRC), to one that goes front to back, to unzip and to this package's."""
    told = {name: (len(content), zlib.crc32(content)) for name, content in want.items()}
    with zipfile.ZipFile(path) as z:
        assert z.testzip() is None
        assert {name: (z.getinfo(name).file_size, z.getinfo(name).CRC) for name in want} == told
    members = streamed(path)
    assert {name: members[name] for name in want} == told
    if shutil.which("unzip"):
        tested = subprocess.run(["unzip", "-t", path], capture_output=True, text=True)
        assert tested.returncode == 0 and "No errors detected" in tested.stdout, tested.stdout
    sk = SheetKitFile.read_sheetkit_file(path)
    for name, content in want.items():
        assert getattr(sk, name.replace("_data.csv", "_data_bytes_io")).read() == content


# The metadata member's text is made and compressed by the helpers while the parts after it are written: each
# part's data is held meanwhile, and written after it (a part past the bound on what is held is written once
# the metadata is): every member whole, in its place, for every reader, on one core and on all.
@pytest.mark.threaded
@pytest.mark.parametrize("part", ["none", "small", "frame", "past the bound"])
@pytest.mark.parametrize("n_cores", [1, None])
def test_members_after_the_metadata_are_written_after_it_whole(in_tmp, part, n_cores):
    text = json.dumps([{"dtype": "int64", "label": f"c{k} ü"} for k in range(40_000)], indent=2)
    rng = np.random.default_rng(3)
    streams = {"none": None, "small": io.StringIO("a\n1\n"), "frame": frame(20_000),
               "past the bound": io.StringIO(rng.integers(32, 127, 6 << 20, dtype=np.uint8).tobytes().decode())}
    data = streams[part]
    with cores(n_cores):
        SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=text, original_df_str_io=data,
                                        present_df_str_io=io.StringIO("b\n2\n"))
    want = {"present_data.csv": b"b\n2\n"}
    if data is not None:
        want["original_data.csv"] = (data.to_csv(index=False) if part == "frame" else data.getvalue()).encode()
    opens_in_every_reader("w.trv", want)
    with zipfile.ZipFile("w.trv") as z:
        assert [i.filename for i in z.infolist()] == ["core_version", "meta_data", *sorted(want)]
        assert base64.b64decode(base64.b64decode(z.read("meta_data"))) == text.encode()
    assert set(streamed("w.trv")) == {"core_version", "meta_data", *want}


# A frame's member has the ZIP64 fields from its start when its text may pass the classic fields (its widest:
# the label "0" 7 bytes, a row of int8 23), and only then; it opens in every reader on either side of that point
# (the text of a zero a row, some 187 MB, deflates to some 200 kB).
@pytest.mark.parametrize("beyond", [False, True])
def test_members_open_in_every_reader_on_either_side_of_the_zip64_switch(in_tmp, beyond):
    rows = (0x7FFFFFFF - 7) // 23 + beyond
    SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, present_df_str_io=None,
                                    original_df_str_io=pd.DataFrame({"0": np.zeros(rows, dtype=np.int8)}))
    with zipfile.ZipFile("w.trv") as z:
        at = z.getinfo("original_data.csv").header_offset
    with open("w.trv", "rb") as f:
        f.seek(at)
        version, = struct.unpack_from("<H", f.read(30), 4)
    assert version == (45 if beyond else 20)
    opens_in_every_reader("w.trv", {"original_data.csv": b"0\n" * (rows + 1)})


# loads what the snippet needs (a save loads the rest), then drops to `nobody` (whose threads the
# limit below counts)
_AS_NOBODY = """
import os, resource, tempfile, threading
import numpy as np, pandas as pd
from tarvenacore.diskview import SheetKitFile
with tempfile.TemporaryDirectory() as d:
    SheetKitFile.save_sheetkit_file(path=os.path.join(d, "w.trv"), sheetkit_data_json="{{}}",
                                    original_df_str_io=pd.DataFrame({{"a": [1]}}), present_df_str_io=None)
os.setgroups([])
os.setresgid({gid}, {gid}, {gid})
os.setresuid({ruid}, {euid}, {ruid})
os.chdir({cwd!r})
"""
_NO_THREADS = """
df = pd.DataFrame({"i": np.arange(300_000), "t": [f"row {k} ü" for k in range(300_000)]})
resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))  # no thread of this user starts from here on
try:
    threading.Thread(target=print).start()
except RuntimeError:
    print("no thread starts")
SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json="{}", original_df_str_io=df, present_df_str_io=None)
print("saved")
"""


# helpers that cannot start: the blocks are compressed on the calling thread, into the same stream
@pytest.mark.threaded
def test_helpers_that_cannot_start_leave_the_work_to_the_caller(shared_dir):
    r = nobody_runner(_AS_NOBODY, shared_dir)(_NO_THREADS)
    assert r.returncode == 0, r.stderr[-2000:]
    assert r.stdout.split() == ["no", "thread", "starts", "saved"]
    df = pd.DataFrame({"i": np.arange(300_000), "t": [f"row {k} ü" for k in range(300_000)]})
    path = os.path.join(shared_dir, "helped.trv")
    with cores(None):
        SheetKitFile.save_sheetkit_file(path=path, sheetkit_data_json="{}", original_df_str_io=df, present_df_str_io=None)
    alone, helped = stored(os.path.join(shared_dir, "w.trv")), stored(path)
    assert alone["original_data.csv"] == helped["original_data.csv"]
    assert alone["original_data.csv"][0].count(b"\n") == 300_001


# A child forked mid-member, while the parent's helpers are at work, saves with helpers of its own (the
# parent's are nothing it waits for). Not a `threaded` test: the thread sanitizer's runtime stops a child of a
# threaded process that starts threads.
def test_a_child_forked_while_helpers_work_saves(in_tmp, monkeypatch):
    if len(os.sched_getaffinity(0)) < 2:
        pytest.skip("needs two cores")
    df = frame(60_000)
    children, writes = [], []

    def fork_at_the_second_write(at, data):
        writes.append(at)
        if len(writes) == 2 and not children:
            pid = os.fork()
            if pid == 0:
                status = 1
                try:
                    os.fdopen = opened
                    SheetKitFile.save_sheetkit_file(path="child.trv", sheetkit_data_json=SHEET,
                                                    original_df_str_io=df, present_df_str_io=df)
                    status = 0 if stored("child.trv") == stored("parent.trv.0") else 2
                finally:
                    os._exit(status)
            children.append((pid, threads_now()))

    with cores(None):
        SheetKitFile.save_sheetkit_file(path="parent.trv.0", sheetkit_data_json=SHEET, original_df_str_io=df,
                                        present_df_str_io=df)
        opened = watch_writes(monkeypatch, fork_at_the_second_write)
        SheetKitFile.save_sheetkit_file(path="parent.trv", sheetkit_data_json=SHEET, original_df_str_io=df,
                                        present_df_str_io=df)
    (pid, at_fork), = children
    assert at_fork > threads_now()  # the helpers were there, and went with their stream
    assert os.waitpid(pid, 0)[1] == 0
    assert stored("parent.trv") == stored("parent.trv.0")


# A long stream (past 16 MiB) takes three helpers at most (each holds a compressor and its blocks), seen at
# every write of its bytes to the file; the bytes are those two helpers make.
@pytest.mark.threaded
def test_a_long_stream_takes_three_helpers_at_most(in_tmp, monkeypatch):
    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("needs four cores")
    text = np.random.default_rng(3).integers(32, 127, 17 << 20, dtype=np.uint8).tobytes().decode()
    seen = []
    with cores(None):
        opened = watch_writes(monkeypatch, lambda at, data: seen.append(threads_now()))
        before = threads_now()
        SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, original_df_str_io=io.StringIO(text),
                                        present_df_str_io=None)
    assert len(seen) > 10 and max(seen) - before <= 3, (before, seen)
    monkeypatch.setattr(os, "fdopen", opened)
    with cores(2):
        SheetKitFile.save_sheetkit_file(path="two.trv", sheetkit_data_json=SHEET, original_df_str_io=io.StringIO(text),
                                        present_df_str_io=None)
    assert stored("w.trv") == stored("two.trv")


def patched(path, name, crc=None, size=None, stored=None, flip=None):
    """A copy of the archive whose entry for `name` declares another CRC, size or stored size, or whose data
    has a byte flipped at `flip`."""
    data = bytearray(open(path, "rb").read())
    with zipfile.ZipFile(path) as z:
        info = z.getinfo(name)
    central = data.find(b"PK\x01\x02")
    while data[central + 46:central + 46 + len(name)] != name.encode():
        central = data.find(b"PK\x01\x02", central + 4)
    if crc is not None:
        struct.pack_into("<I", data, central + 16, crc)
    if size is not None:
        struct.pack_into("<I", data, central + 24, size)
    if stored is not None:
        struct.pack_into("<I", data, central + 20, stored)
    if flip is not None:
        start = info.header_offset + 30 + len(name)
        data[start + flip] ^= 0xFF
    out = path + f".{crc}.{size}.{stored}.{flip}"
    open(out, "wb").write(data)
    return out, info


# The members are inflated side by side; one whose data is not what its entry declares fails as zipfile's own
# read of it fails
@pytest.mark.threaded
@pytest.mark.parametrize("name", ["original_data.csv", "present_data.csv", "meta_data"])
@pytest.mark.parametrize("damage", ["crc", "longer", "shorter", "stored beyond the file", "flipped"])
def test_members_read_side_by_side_fail_as_zipfile_fails(in_tmp, name, damage):
    df = frame(60_000)
    SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, original_df_str_io=df,
                                    present_df_str_io=df.iloc[::-1])
    with zipfile.ZipFile("w.trv") as z:
        info = z.getinfo(name)
        assert z.getinfo("present_data.csv").compress_size > 1 << 20
    change = {"crc": {"crc": info.CRC ^ 1}, "longer": {"size": info.file_size + 10},
              "shorter": {"size": info.file_size - 3}, "stored beyond the file": {"stored": 0x7FFFFF00},
              "flipped": {"flip": info.compress_size // 2}}[damage]
    path, _ = patched("w.trv", name, **change)
    try:
        with zipfile.ZipFile(path) as z:
            held = z.read(name)  # (a member declaring more than it holds reads as what it holds)
    except Exception as e:
        with pytest.raises(type(e), match=re.escape(str(e))):
            SheetKitFile.read_sheetkit_file(path)
    else:
        sk = SheetKitFile.read_sheetkit_file(path)
        if name == "meta_data":
            assert sk.sheetkit_data_dict == json.loads(base64.b64decode(base64.b64decode(held)))
        else:
            assert getattr(sk, name.replace("_data.csv", "_data_bytes_io")).read() == held
    # the sound file reads whole
    sk = SheetKitFile.read_sheetkit_file("w.trv")
    with zipfile.ZipFile("w.trv") as z:
        assert sk.original_data_bytes_io.read() == z.read("original_data.csv")
        assert sk.present_data_bytes_io.read() == z.read("present_data.csv")


# The helpers' compressors and blocks come from the memory the saving thread draws on (here the room the
# building of the frame left), never from a heap of each helper's own, which a thread takes fresh and keeps
# after it has ended: six helpers held some 1.8 MB more than the single stream, from the first save on.
# Measured in a child process after a first save (the imports and first calls), on one core and on up to seven.
@pytest.mark.threaded
def test_helpers_hold_no_memory_of_their_own(run_py, tmp_path):
    if len(os.sched_getaffinity(0)) < 4:
        pytest.skip("needs four cores")
    snippet = f"""
        import gc, os, sys
        import numpy as np, pandas as pd
        from tarvenacore.diskview import SheetKitFile
        sys.path.insert(0, "tests")
        from childmemory import clear_peak, peak_mb, resident_mb
        os.sched_setaffinity(0, sorted(os.sched_getaffinity(0))[:{{cores}}])
        rows = 100_000
        rng = np.random.default_rng(0)
        df = pd.DataFrame({{{{"i": rng.integers(-10**6, 10**6, rows), "f": rng.normal(size=rows),
                            "t": [f"row {{{{j}}}}, said {{{{j * 7}}}} ü" for j in range(rows)]}}}})
        # what building a frame leaves: room within the process, between what it keeps
        room = [bytes(4000) for _ in range(2000)]
        kept = bytes(4000)
        del room
        SheetKitFile.save_sheetkit_file(path={str(tmp_path / "warm.trv")!r}, sheetkit_data_json="{{{{}}}}",
                                        original_df_str_io=df.head(2), present_df_str_io=None)
        gc.collect()
        before = clear_peak()
        SheetKitFile.save_sheetkit_file(path={str(tmp_path / "w.trv")!r}, sheetkit_data_json="{{{{}}}}",
                                        original_df_str_io=df, present_df_str_io=df)
        print(peak_mb() - before, resident_mb() - before)
    """
    grown = {}
    for cores in (1, 7):
        out = run_py(snippet.format(cores=cores), timeout=300).check()
        grown[cores] = [float(v) for v in out.stdout.split()]
    if os.environ.get("TC_SANITIZED"):
        # (the saves ran under the sanitizer, but its shadow memory is not the program's)
        pytest.skip("memory growth is judged in the run without the sanitizers")
    assert grown[7][0] <= grown[1][0] + 0.5 and grown[7][1] <= grown[1][1] + 0.5, grown


class _MallInfo2(ctypes.Structure):
    _fields_ = [(name, ctypes.c_size_t) for name in
                "arena ordblks smblks hblks hblkhd usmblks fsmblks uordblks fordblks keepcost".split()]


def heap_in_use():
    """The bytes malloc has handed out and not been given back (its arenas and its mapped blocks)."""
    libc = ctypes.CDLL(None)
    libc.mallinfo2.restype = _MallInfo2
    info = libc.mallinfo2()
    return info.uordblks + info.hblkhd


# While the parts are made, the metadata member's blocks wait for the helpers a few at a time, each with room
# for its output: a metadata member of tens of MB takes a few blocks' memory, not its own size, while the parts
# after it are made. A part whose text fails half-way ends the save as it began: the old file whole, no
# working file, no helper left running, every block's memory given back. Seen from inside the part's making
# (pandas formats a column of durations a chunk of rows at a time, through the function the writer asks for).
@pytest.mark.threaded
@pytest.mark.parametrize("fails", [False, True])
def test_metadata_blocks_wait_a_few_at_a_time_while_the_parts_are_made(in_tmp, fails):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs three cores")
    # (the sanitizers' allocators keep no malloc statistics: their runs judge the rest)
    measured = not os.environ.get("TC_SANITIZED")
    import pandas.core.internals.blocks as blocks

    text = json.dumps([{"dtype": "int64", "label": f"c{k} ü {k * 7919 % 100003}"} for k in range(400_000)])
    member = len(base64.b64encode(base64.b64encode(text.encode())))
    rows = 300_000
    df = pd.DataFrame({"t": pd.to_timedelta(np.arange(rows), unit="s"), "i": np.arange(rows)})
    SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, original_df_str_io=df.head(3),
                                    present_df_str_io=None)
    old = open("w.trv", "rb").read()
    tasks = len(os.listdir("/proc/self/task"))
    plain = blocks.get_values_for_csv
    seen = []

    def formatting(*args, **kwargs):
        seen.append(heap_in_use())
        if fails and len(seen) == 3:
            raise RuntimeError("half-way")
        return plain(*args, **kwargs)

    before = heap_in_use()
    blocks.get_values_for_csv = formatting
    try:
        with pytest.raises(RuntimeError, match="half-way") if fails else contextlib.nullcontext():
            SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=text, original_df_str_io=df,
                                            present_df_str_io=df)
    finally:
        blocks.get_values_for_csv = plain
    # the first chunk is formatted once the metadata's blocks are handed out; the parts' data held behind the
    # metadata meanwhile is bounded apart
    assert len(seen) >= 3
    if measured:
        assert seen[0] - before < member / 8, (member, [s - before for s in seen])
        assert max(seen) - before < member / 4, (member, [s - before for s in seen])
        assert heap_in_use() - before < 1 << 20
    assert len(os.listdir("/proc/self/task")) == tasks
    assert sorted(os.listdir(".")) == ["w.trv"]
    if fails:
        assert open("w.trv", "rb").read() == old
    else:
        with zipfile.ZipFile("w.trv") as z:
            assert z.testzip() is None
            assert z.namelist() == ["core_version", "meta_data", "original_data.csv", "present_data.csv"]
            assert z.read("meta_data") == base64.b64encode(base64.b64encode(text.encode()))
            assert z.read("present_data.csv") == df.to_csv(index=False).encode()
        assert set(streamed("w.trv")) == {"core_version", "meta_data", "original_data.csv", "present_data.csv"}


def member_spans(path):
    """Where each member's DEFLATE data lies in the file: (start, end)."""
    out = {}
    with zipfile.ZipFile(path) as z, open(path, "rb") as f:
        for info in z.infolist():
            f.seek(info.header_offset)
            head = f.read(30)
            start = info.header_offset + 30 + int.from_bytes(head[26:28], "little") + int.from_bytes(head[28:30], "little")
            out[info.filename] = (start, start + info.compress_size)
    return out


# A present part whose text is the original part's (a worksheet saved as it was opened) is that member's data
# again: it is told from the original's by its text alone and compressed once, so no helper is at work while
# it is written. A present part that differs anywhere (its first byte, past the first piece, its last byte, a
# row fewer or more, another frame whose text is the same) is its own text, in every reader; so is one whose
# original's data is past what is kept of it (1 MiB), compressed again.
@pytest.mark.threaded
@pytest.mark.parametrize("present", ["same", "a copy", "first row", "a later row", "last row", "a row fewer",
                                     "a row more", "no present part", "past what is kept"])
def test_a_present_part_that_is_the_original_is_compressed_once(in_tmp, monkeypatch, present):
    if len(os.sched_getaffinity(0)) < 3:
        pytest.skip("needs three cores")
    df = frame(30_000)
    if present == "past what is kept":
        rng = np.random.default_rng(5)
        df = pd.DataFrame({"t": rng.integers(0, 2**62, 150_000).astype(str)})
    changed = df.copy()
    if present in ("first row", "a later row", "last row"):
        row = {"first row": 0, "a later row": 9_000, "last row": len(df) - 1}[present]
        changed.loc[row, "t"] = changed.loc[row, "t"] + "!"
    frames = {"same": df, "a copy": df.copy(), "a row fewer": df.iloc[:-1], "a row more": pd.concat([df, df.tail(1)]),
              "no present part": None, "past what is kept": df.copy()}
    other = frames.get(present, changed)
    writes = []
    with cores(None):
        before = threads_now()
        watch_writes(monkeypatch, lambda at, data: writes.append((at, at + len(data), threads_now())))
        SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, original_df_str_io=df,
                                        present_df_str_io=other)
    want = {"original_data.csv": df.to_csv(index=False).encode()}
    if other is not None:
        want["present_data.csv"] = other.to_csv(index=False).encode()
    assert len(want["original_data.csv"]) > 8 * BLOCK
    opens_in_every_reader("w.trv", want)
    members = stored("w.trv")
    spans = member_spans("w.trv")
    # the original part was compressed by helpers
    start, end = spans["original_data.csv"]
    assert max(n for a, b, n in writes if a < end and b > start) > before
    if other is not None:
        assert members["present_data.csv"][1] == members["original_data.csv"][1] or present not in ("same", "a copy")
        start, end = spans["present_data.csv"]
        helped = max(n for a, b, n in writes if a < end and b > start)
        assert (helped == before) == (present in ("same", "a copy")), (helped, before)
    if present == "past what is kept":
        assert end - start > 1 << 20


# A text that compresses to far less than what is kept of it is compared to its very end: a present part that
# is the original with one byte changed in its last row or far into it, a byte more or a row fewer is its own
# text; only the same text is the original member's data again (its CRC and sizes).
@pytest.mark.parametrize("present", ["same", "last byte", "a byte more", "a row fewer", "a row far in"])
def test_a_present_part_far_longer_than_what_is_kept_is_compared_to_its_end(in_tmp, present):
    row = "abcdefghij" * 5
    df = pd.DataFrame({"t": [row] * 300_000})
    other = df.copy()
    if present in ("last byte", "a byte more", "a row far in"):
        at = 250_000 if present == "a row far in" else len(df) - 1
        other.loc[at, "t"] = row[:-1] + "k" if present != "a byte more" else row + "k"
    if present == "a row fewer":
        other = df.iloc[:-1]
    SheetKitFile.save_sheetkit_file(path="w.trv", sheetkit_data_json=SHEET, original_df_str_io=df,
                                    present_df_str_io=other)
    want = {"original_data.csv": df.to_csv(index=False).encode(), "present_data.csv": other.to_csv(index=False).encode()}
    opens_in_every_reader("w.trv", want)
    members = stored("w.trv")
    # (the original part's data is kept whole, its text many times that)
    assert len(members["original_data.csv"][1]) < 1 << 20 and len(want["original_data.csv"]) > 8 << 20
    with zipfile.ZipFile("w.trv") as z:
        figures = [(z.getinfo(n).CRC, z.getinfo(n).file_size) for n in ("original_data.csv", "present_data.csv")]
    assert (figures[0] == figures[1]) == (present == "same")
