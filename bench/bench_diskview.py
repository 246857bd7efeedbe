"""diskview hot paths against the plain Python / pandas way.

- random and bottom samples of 10,000 rows from a 1 GB CSV against
  pandas.read_csv(...).sample(10000) and .tail(10000) (goal: 20 times faster,
  memory bounded by the sample);
- the recursive listing of 100k files in 5k folders against an os.scandir walk
  in Python that builds the same FileStatus records (goal: not slower);
- the row estimate of the 1 GB file against counting its lines with
  bytes.count (goal: within 1.5 times);
- the read statistics of a worksheet file whose present data is the first
  256 MB of that file, against reading the member whole with zipfile,
  counting its lines and parsing its first 500 rows (goal: not slower).

Data is generated under bench/data/ (ignored by git) on the first run.
DISKVIEW_BENCH_MB sets the CSV size (default 1024).
"""
import os
import stat
import sys
import time
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

import pandas as pd  # noqa: E402

from benchutil import best_run  # noqa: E402
from tarvenacore.api_def import FileStatus  # noqa: E402
from tarvenacore.diskview import LocalFile  # noqa: E402

DATA = ROOT / "bench" / "data"
MB = int(os.environ.get("DISKVIEW_BENCH_MB", "1024"))
CSV = DATA / f"rows_{MB}mb.csv"
TREE = DATA / "tree_100k"
SAMPLES = 10000


def make_csv():
    if CSV.exists() and CSV.stat().st_size >= MB << 20:
        return
    DATA.mkdir(parents=True, exist_ok=True)
    print(f"generating {CSV.name} ...", flush=True)
    rows_per_block = 20000
    tmp = CSV.with_suffix(".tmp")
    with open(tmp, "w") as f:
        f.write("id,amount,ratio,label,city\n")
        written, start = 0, 0
        while written < MB << 20:
            block = "".join(
                f"{i},{(i * 7919) % 100000},{(i % 997) / 997:.6f},label-{i % 5003},city{(i * 31) % 257}\n"
                for i in range(start, start + rows_per_block))
            f.write(block)
            written += len(block)
            start += rows_per_block
    os.replace(tmp, CSV)


def make_tree():
    marker = DATA / "tree_100k.done"
    if marker.exists():
        return
    print("generating 100k files in 5k folders ...", flush=True)
    for d in range(5000):
        folder = TREE / f"g{d // 100:02d}" / f"f{d:04d}"
        folder.mkdir(parents=True, exist_ok=True)
        for k in range(20):
            (folder / f"file{k:02d}.csv").write_bytes(b"x" * (k + 1))
    marker.write_text("ok")


def scandir_listing(path):
    """The plain Python way: depth-first, names sorted, links followed."""
    out = []

    def walk(p):
        try:
            st = os.stat(p)
        except OSError:
            out.append(FileStatus(p, -1, -1.0))
            return
        if stat.S_ISDIR(st.st_mode):
            if os.path.basename(p).startswith("."):
                return
            with os.scandir(p) as it:
                names = sorted(e.name for e in it)
            for n in names:
                walk(os.path.join(p, n))
        elif not p.endswith((".DS_Store", ".pyc", ".so")):
            out.append(FileStatus(p, st.st_size, st.st_mtime))

    walk(path)
    return out


def count_lines(path):
    n = 0
    with open(path, "rb") as f:
        while chunk := f.read(16 << 20):
            n += chunk.count(b"\n")
    return n


def main():
    make_csv()
    make_tree()
    lf = LocalFile()
    path = str(CSV)
    size_mb = CSV.stat().st_size / (1 << 20)

    # Listing
    t_ours, ours = best_run(lambda: LocalFile.get_file_status(str(TREE), recursive=True), 3)
    t_py, theirs = best_run(lambda: scandir_listing(str(TREE)), 3)
    assert [(s.file_path, s.file_size, s.file_epoch) for s in ours] == \
        [(s.file_path, s.file_size, s.file_epoch) for s in theirs]
    print(f"listing {len(ours)} files:  diskview {t_ours:.3f}s  scandir walk {t_py:.3f}s  "
          f"ratio {t_py / t_ours:.1f}x")

    # Row estimate
    t_est, stats = best_run(lambda: lf.get_file_read_stats(path), 3)
    t_cnt, lines = best_run(lambda: count_lines(path), 1)
    print(f"row estimate of {size_mb:.0f} MB:  diskview {t_est:.3f}s  bytes.count {t_cnt:.3f}s  "
          f"ratio {t_cnt / t_est:.1f}x;  estimate {stats.estimated_rows}  counted {lines - 1}  "
          f"(estimate / count {stats.estimated_rows / (lines - 1):.3f})")

    sheetkit_stats(lf)

    # Samples
    t_rand, rand = best_run(lambda: lf._load_random(path, "utf-8", SAMPLES, 0), 3)
    t_bot, bot = best_run(lambda: lf._load_bottom(path, "utf-8", SAMPLES, 0), 3)
    assert len(rand) == SAMPLES
    t0 = time.perf_counter()
    df = pd.read_csv(path)
    t_read = time.perf_counter() - t0
    t_s, _ = best_run(lambda: df.sample(SAMPLES), 1)
    t_t, tail = best_run(lambda: df.tail(SAMPLES), 1)
    assert tail.iloc[-1].tolist() == bot.iloc[-1].tolist()
    print(f"random {SAMPLES}:  diskview {t_rand:.3f}s  read_csv+sample {t_read + t_s:.3f}s  "
          f"ratio {(t_read + t_s) / t_rand:.0f}x")
    print(f"bottom {SAMPLES} ({len(bot)} rows read back: the block is sized by the estimate):  diskview {t_bot:.3f}s  read_csv+tail {t_read + t_t:.3f}s  "
          f"ratio {(t_read + t_t) / t_bot:.0f}x")
    print(f"peak memory growth over the loaded modules:  diskview random {memory_of('random')} MB, "
          f"bottom {memory_of('bottom')} MB;  pandas read_csv {memory_of('pandas')} MB")


def sheetkit_stats(lf):
    """Read statistics of a worksheet file against the plain zipfile way."""
    import io
    import zipfile
    from tarvenacore.diskview import SheetKitFile
    path = DATA / "present_256mb.trv"
    if not path.exists():
        with open(CSV, "rb") as f:
            text = f.read(min(MB, 256) << 20).decode()
        text = text[: text.rfind("\n") + 1]
        SheetKitFile.save_sheetkit_file(str(path), "{}", None, io.StringIO(text))
        del text

    def plain():
        with zipfile.ZipFile(path) as z:
            data = z.read("present_data.csv")
        return len(data), data.count(b"\n"), pd.read_csv(io.BytesIO(data), nrows=500)

    t_ours, stats = best_run(lambda: lf._get_sheetkit_file_read_stats(str(path)), 3)
    t_plain, (size, lines, _) = best_run(plain, 3)
    assert stats.file_size == size and stats.estimated_rows == lines - 1
    print(f"worksheet file read statistics, {size / (1 << 20):.0f} MB present data:  diskview {t_ours:.3f}s  "
          f"zipfile read+count {t_plain:.3f}s  ratio {t_plain / t_ours:.1f}x")


def memory_of(kind):
    """Peak RSS growth of one sampling call in a fresh interpreter, in MB."""
    import subprocess
    code = f"""
import sys
def hwm():
    # VmHWM: peak resident size of this process image, in kB
    for line in open("/proc/self/status"):
        if line.startswith("VmHWM:"):
            return int(line.split()[1])
sys.path.insert(0, {str(ROOT)!r})
import pandas as pd
from tarvenacore.diskview import LocalFile
lf = LocalFile()
lf.get_file_read_stats({str(CSV)!r})
base = hwm()
if {kind!r} == "random":
    lf._load_random({str(CSV)!r}, "utf-8", {SAMPLES}, 0)
elif {kind!r} == "bottom":
    lf._load_bottom({str(CSV)!r}, "utf-8", {SAMPLES}, 0)
else:
    pd.read_csv({str(CSV)!r}).sample({SAMPLES})
print((hwm() - base) // 1024)
"""
    return subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True).stdout.strip()


if __name__ == "__main__":
    main()
