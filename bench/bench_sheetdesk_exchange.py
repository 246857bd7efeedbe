"""sheetdesk exchange paths against the plain way.

- Command text of 100,000 lines (formulas, filters, renames, updates with
  quotes, drops, hidden columns, reorders, comments, continuations, unknown
  lines): `process_dp_commands` against the same reading written plainly in
  Python (tests/user/sheetdesk/dp_reference.py). Printed twice: the reading
  alone (both sides make the same parameter maps and hand them to a bare
  record), and the whole operation, where both make the step model's `Step`
  objects (whose construction and checks cost the same on both sides). Goal:
  at least 10x for the reading; both must agree.
- Excel export of 100,000 rows x 20 columns (integers, floats, texts,
  date-times, flags), prepared workbook: `export_to_xl` against openpyxl's
  write-only mode fed by dataframe_to_rows as the export's rows
  (tests/user/sheetdesk/xl_reference.py; goal: at least 5x). Both workbooks are read back and compared on a sample of rows.
  `python3 bench/bench_sheetdesk_exchange.py 20000` uses fewer rows.
- Worksheet file save and open, with data, each in a child process: 100,000
  rows x 20 columns (the same frame, its texts drawn from 997 repeated ones;
  and the frame whose 5 text columns are distinct texts: names, addresses
  with commas, free text of varying length with non-ASCII letters, quotes,
  line ends and missing values, e-mail addresses, ids; ten times the rows of
  each when run whole), 100,000 rows x 10 columns of pandas' own kinds
  (nullable numbers and flags, a category, zone-aware date-times, pandas'
  text type, texts with empty and missing ones) and 2 rows x 15,000 columns (integers, repeated texts,
  distinct texts), against pandas writing the frame to a CSV file and reading
  it back: seconds (best of two), peak MB above the process's size before
  (the frame built first for a save), the same for the runs after the first
  save and after the first to_csv ("warm": the first run's imports, first
  calls and the library code it reads in for the first time no longer count),
  file bytes, and ours / pandas for each
  (the file holds the frame twice, as original and present data, deflated;
  the open rebuilds every column's type and is compared with the frame).
  Goal: save and open at most 1.0x pandas' time, peaks at most 1.5x.
  `python3 bench/bench_sheetdesk_exchange.py 20000 files [ROWS]` runs this
  part alone (and ROWS x 20 as well).
- Peak memory of the same Excel export, each writer in a fresh child process
  (the resident size once the frame is built, then the peak during the
  export, the peak of building the frame cleared first): `export_to_xl` and
  openpyxl's write-only mode, plain and prepared, with the time of each
  (goal: no higher peak than openpyxl's, at least 5x its speed).
  `python3 bench/bench_sheetdesk_exchange.py 20000 memory` runs this part alone.
"""
import os
import subprocess
import sys
import tempfile
import time
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "user" / "sheetdesk"))
sys.path.insert(0, str(ROOT / "tests"))

from dp_reference import as_tuples, read  # noqa: E402
from xl_reference import reference  # noqa: E402
from benchutil import best_run  # noqa: E402
from childmemory import clear_peak, peak_mb, resident_mb  # noqa: E402
from tarvenacore.sheetdesk import WorksheetManager  # noqa: E402
from tarvenacore.steps import Step, StepParam, StepType  # noqa: E402


LINES = [
    "col[total_{i}] = col[price] * col[qty] + {i}",
    "Filter(col[age] > {i})",
    "Rename_Column(col[c{i}], col[Customer Name {i}])",
    'Update(col[city] "NY {i}" to "New York")',
    "Update(col[code] A{i} to B{i})",
    "Drop_Column(col[tmp_{i}])",
    "Hide_Column(col[notes_{i}])",
    "Reorder_Columns(col[b], col[a])",
    "# comment {i}",
    "col[long_{i}] = col[a] +",
    "    col[b] + café",
    "Sort(col[x{i}])",
]


def command_text(lines):
    return "\n".join(LINES[i % len(LINES)].format(i=i) for i in range(lines)) + "\n"


def make_steps(parsed, step=Step):
    kinds = {k.value: k for k in StepType}
    params = {p.value: p for p in StepParam}
    return [step(kinds[kind], {params[k]: v for k, v in fields}) for kind, fields in parsed]


def bench_dp(lines=100_000):
    import tarvenacore.sheetdesk as sd
    text = command_text(lines)
    native_t, (steps, warnings) = best_run(lambda: WorksheetManager.process_dp_commands(text))
    assert (as_tuples(steps), warnings) == read(text)
    plain_t, _ = best_run(lambda: make_steps(read(text)[0]))

    # the reading alone: both sides make the same parameter maps, handed to a
    # bare record instead of the step model's checked constructor
    def record(kind, params):
        return kind, params

    sd.Step = record
    try:
        native_read_t, _ = best_run(lambda: WorksheetManager.process_dp_commands(text))
    finally:
        sd.Step = Step
    plain_read_t, _ = best_run(lambda: make_steps(read(text)[0], record))
    print(f"process_dp_commands, {lines:,} lines ({len(steps):,} steps): "
          f"reading: ours {native_read_t * 1000:.1f} ms, plain Python {plain_read_t * 1000:.1f} ms, "
          f"ratio {plain_read_t / native_read_t:.1f}x; whole, with the step model's Step objects: "
          f"ours {native_t * 1000:.1f} ms, plain {plain_t * 1000:.1f} ms, ratio {plain_t / native_t:.1f}x")


def frame(rows):
    rng = np.random.default_rng(0)
    cols = {}
    for i in range(5):
        cols[f"i{i}"] = rng.integers(-10**6, 10**6, rows)
    for i in range(5):
        cols[f"f{i}"] = rng.normal(size=rows)
    for i in range(5):
        cols[f"s{i}"] = np.array([f"text {j % 997} ü" for j in range(rows)], dtype=object)
    for i in range(3):
        cols[f"d{i}"] = pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s")
    for i in range(2):
        cols[f"b{i}"] = rng.integers(0, 2, rows).astype(bool)
    return pd.DataFrame(cols)


def bench_excel(rows):
    import openpyxl
    df = frame(rows)
    m = WorksheetManager()
    m.load_df(df)
    folder = tempfile.mkdtemp(prefix="bench-xl-")
    ours_path, plain_path = os.path.join(folder, "ours.xlsx"), os.path.join(folder, "plain.xlsx")
    ours_t, result = best_run(lambda: m.export_to_xl(ours_path), repeat=2)
    assert result.success, result.msgs
    plain_t, _ = best_run(lambda: reference(df, plain_path), repeat=1)
    a = openpyxl.load_workbook(ours_path, read_only=True)["Data"]
    b = openpyxl.load_workbook(plain_path, read_only=True)["Data"]
    for x, y in zip(a.iter_rows(max_row=2000, values_only=True), b.iter_rows(max_row=2000, values_only=True)):
        assert x == y
    print(f"export_to_xl, {rows:,} rows x 20 columns: ours {ours_t:.2f} s, openpyxl write-only {plain_t:.2f} s, "
          f"ratio {plain_t / ours_t:.1f}x")


FILE_CASES = ("mixed", "distinct", "kinds", "wide-int", "wide-text", "wide-distinct")
WIDE = 15_000

FIRST = ["Anna", "José", "Łukasz", "Mei", "Olusegun", "Sören", "Priya", "Tomás", "Yuki", "Zoë", "Liam", "Amélie"]
LAST = ["Müller", "García", "O'Brien", "Nguyễn", "Kowalski", "Smith", "Øster", "Papadopoulos", "Kim", "Dubois"]
STREETS = ["Main St", "Hauptstraße", "Rue de la Paix", "Elm Avenue", "Calle Mayor", "Ring Road", "Nørrebrogade"]
CITIES = ["Springfield", "München", "Lyon", "São Paulo", "Kraków", "Osaka", "Zürich", "Portland, OR"]
WORDS = ("the order was shipped late and arrived damaged; customer asked for a \"refund\" or replacement "
         "café délai naïve résumé señor straße über ok thanks call back tomorrow morning please check "
         "invoice number account balance overdue paid partly, remaining amount pending review").split()


def distinct_texts(rows, seed=1):
    """Five columns of distinct texts, as a table of people and their notes holds
    them: names, addresses (with commas, so quoted), free text (with quotes, a
    line end now and then, non-ASCII letters, and missing values), e-mail
    addresses and ids."""
    rng = np.random.default_rng(seed)
    first = np.array(FIRST, dtype=object)[rng.integers(0, len(FIRST), rows)]
    last = np.array(LAST, dtype=object)[rng.integers(0, len(LAST), rows)]
    street = np.array(STREETS, dtype=object)[rng.integers(0, len(STREETS), rows)]
    city = np.array(CITIES, dtype=object)[rng.integers(0, len(CITIES), rows)]
    words = np.array(WORDS, dtype=object)
    lengths = rng.integers(3, 25, rows)
    picks = rng.integers(0, len(WORDS), int(lengths.sum()))
    ids = rng.integers(0, 2**63, rows)
    names, addresses, notes, mails, keys = [], [], [], [], []
    at = 0
    for j in range(rows):
        names.append(f"{first[j]} {last[j]} {j}")
        addresses.append(f"{j % 9000 + 1} {street[j]}, Apt {j}, {city[j]}")
        k = int(lengths[j])
        note = " ".join(words[picks[at:at + k]])
        at += k
        notes.append(None if j % 53 == 0 else f"#{j}: {note}" + ("\nsee attached" if j % 97 == 0 else ""))
        mails.append(f"{first[j].lower()}.{j}@example{j % 50}.com")
        keys.append(f"{int(ids[j]):016x}-{j}")
    return {"name": np.array(names, dtype=object), "address": np.array(addresses, dtype=object),
            "notes": np.array(notes, dtype=object), "email": np.array(mails, dtype=object),
            "key": np.array(keys, dtype=object)}


def distinct_frame(rows):
    """frame(rows) with its five text columns of distinct texts."""
    df = frame(rows)
    for i, (name, values) in enumerate(distinct_texts(rows).items()):
        df[f"s{i}"] = values
    return df


def kinds_frame(rows):
    """Columns of pandas' own kinds beside numpy's: nullable whole numbers and flags with missing values, a
    category, zone-aware date-times, pandas' text type, texts with empty ones and missing ones, and
    distinct texts."""
    rng = np.random.default_rng(2)
    texts = distinct_texts(rows)
    return pd.DataFrame({
        "i": rng.integers(-10**6, 10**6, rows), "f": rng.normal(size=rows), "name": texts["name"],
        "I": pd.array(np.where(rng.random(rows) < 0.1, None, rng.integers(0, 1000, rows)), dtype="Int64"),
        "B": pd.array(np.where(rng.random(rows) < 0.1, None, rng.random(rows) < 0.5), dtype="boolean"),
        "c": pd.Categorical(np.array(["red", "green", "blue"], dtype=object)[rng.integers(0, 3, rows)]),
        "t": pd.Timestamp("2020-01-01", tz="Europe/Berlin") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
        "S": pd.array(texts["email"], dtype="string"),
        "e": np.array([np.nan if j % 7 == 0 else "" if j % 5 == 0 else f"e{j}" for j in range(rows)], dtype=object),
        "d": pd.Timestamp("2020-01-01") + pd.to_timedelta(rng.integers(0, 10**9, rows), unit="s"),
    })


def file_frame(case, rows):
    if case == "mixed":
        return frame(rows)
    if case == "distinct":
        return distinct_frame(rows)
    if case == "kinds":
        return kinds_frame(rows)
    columns = [f"c{i}" for i in range(WIDE)]
    if case == "wide-int":
        return pd.DataFrame(np.arange(2 * WIDE).reshape(2, WIDE), columns=columns)
    if case == "wide-text":
        return pd.DataFrame(np.array([["a"] * WIDE, ["b"] * WIDE], dtype=object), columns=columns)
    texts = distinct_texts(2 * WIDE)
    return pd.DataFrame(np.array([f"{a} | {b}" for a, b in zip(texts["name"], texts["address"])],
                                 dtype=object).reshape(2, WIDE), columns=columns)


def file_child(case, rows, action, path):
    """In a fresh process: one save or open of a worksheet file, or pandas'
    to_csv / read_csv of the same frame; prints the best of two seconds (of
    fifteen for frames of a few rows, whose tens of milliseconds one run does
    not measure), the peak MB above the process's size before the first one
    (the frame built first for a save) and the peak MB of the runs after the
    first above the size the first left."""
    import gc

    from tarvenacore.api_base import LocalFileConnConf
    df = file_frame(case, rows) if action in ("save", "to_csv") else None
    m = None
    if action == "save":
        m = WorksheetManager()
        m.load_df(df)
    gc.collect()
    clear_peak()
    before = resident_mb()
    times = []
    opened = None
    first = warm_before = None
    for run in range(2 if rows > 1000 else 15):
        if run == 1:
            first = peak_mb() - before
            warm_before = clear_peak()
        start = time.perf_counter()
        if action == "save":
            result = m.save_sheetkit_to_local_path(path)
            assert result.success, result.msgs
        elif action == "open":
            opened = WorksheetManager()
            result = opened.load_sheetkit(LocalFileConnConf(file_path=path))
            assert result.success, result.msgs
        elif action == "to_csv":
            df.to_csv(path, index=False)
        else:
            opened = pd.read_csv(path)
        times.append(time.perf_counter() - start)
    warm = peak_mb() - warm_before
    peak = max(first, warm + warm_before - before)
    if action == "open":
        pd.testing.assert_frame_equal(opened.sheetkit.df, file_frame(case, rows))
        pd.testing.assert_frame_equal(opened.sheetkit.original_df, file_frame(case, rows))
    print(f"{min(times):.3f} {peak:.1f} {warm:.1f}")


def bench_files(rows, big=None):
    """Worksheet save and open against pandas' to_csv and read_csv of the same
    frame, each in its own child process: times, peak memory above the
    process's size before, file sizes, and ours / pandas for each."""
    folder = tempfile.mkdtemp(prefix="bench-trv-")
    cases = [("mixed", rows, f"{rows:,} x 20, repeated"), ("distinct", rows, f"{rows:,} x 20, distinct"),
             ("kinds", rows, f"{rows:,} x 10, pandas kinds")]
    if big:
        cases += [("mixed", big, f"{big:,} x 20, repeated"), ("distinct", big, f"{big:,} x 20, distinct")]
    cases += [("wide-int", 2, f"2 x {WIDE:,} integers"), ("wide-text", 2, f"2 x {WIDE:,} texts, repeated"),
              ("wide-distinct", 2, f"2 x {WIDE:,} texts, distinct")]

    def child(case, n, action, path):
        out = subprocess.run([sys.executable, __file__, str(n), "file-child", case, action, path],
                             capture_output=True, text=True)
        if out.returncode != 0:
            raise RuntimeError(out.stderr)
        secs, peak, warm = out.stdout.split()[-3:]
        return float(secs), float(peak), float(warm)

    print("worksheet file (both parts, deflated) against pandas' CSV of the frame, child processes: "
          "seconds, peak MB above the start, bytes; ours / pandas (texts: 'repeated' drawn from 997, "
          "'distinct' every one its own)")
    print(f"  {'frame':28s} {'save':>22s} {'open':>22s} {'save peak':>22s} {'save peak, warm':>22s} "
          f"{'open peak':>22s} {'size':>28s}")
    for case, n, what in cases:
        ours, plain = os.path.join(folder, "w.trv"), os.path.join(folder, "w.csv")
        save_t, save_mb, save_warm = child(case, n, "save", ours)
        open_t, open_mb, _ = child(case, n, "open", ours)
        csv_t, csv_mb, csv_warm = child(case, n, "to_csv", plain)
        read_t, read_mb, _ = child(case, n, "read_csv", plain)
        size, csv_size = os.path.getsize(ours), os.path.getsize(plain)

        def cell(a, b, unit):
            return f"{a:.2f}/{b:.2f}{unit} {a / b if b else float('nan'):.2f}x"

        print(f"  {what:28s} {cell(save_t, csv_t, 's'):>22s} {cell(open_t, read_t, 's'):>22s} "
              f"{cell(save_mb, max(csv_mb, 0.1), 'M'):>22s} {cell(save_warm, max(csv_warm, 0.1), 'M'):>22s} "
              f"{cell(open_mb, max(read_mb, 0.1), 'M'):>22s} "
              f"{size:,}/{csv_size:,} {size / csv_size:.2f}x")


def memory_child(rows, writer, prep):
    """In a fresh process: the frame, then one export; prints seconds, the
    resident MB before the export and the peak MB (the peak of building the
    frame is cleared first where the system allows it)."""
    import gc
    df = frame(rows)
    path = os.path.join(tempfile.mkdtemp(prefix="bench-xl-mem-"), "out.xlsx")
    gc.collect()
    clear_peak()
    before = resident_mb()
    start = time.perf_counter()
    if writer == "ours":
        m = WorksheetManager()
        m.sheetkit.df = df
        result = m.export_to_xl(path, for_xl_prep=prep)
        assert result.success, result.msgs
    elif writer == "openpyxl":
        reference(df, path, prep)
    print(f"{time.perf_counter() - start:.2f} {before:.0f} {peak_mb():.0f} {os.path.getsize(path)}")


def bench_excel_memory(rows):
    print(f"Excel export, {rows:,} rows x 20 columns, each in a child process: seconds; resident MB with the "
          f"frame built; peak MB during the export (and above the frame); file bytes; ours / openpyxl")
    seen = {}
    for writer, prep in [("ours", False), ("ours", True), ("openpyxl", False), ("openpyxl", True)]:
        secs, before, peak, size = subprocess.run(
            [sys.executable, __file__, str(rows), "memory-child", writer, str(int(prep))],
            capture_output=True, text=True, check=True).stdout.split()
        seen[writer, prep] = float(secs), int(peak) - int(before), int(size)
        what = f"{writer}, {'prepared' if prep else 'plain'}"
        print(f"  {what:20s} {secs:>7s} s; frame {before} MB; peak {peak} MB (+{int(peak) - int(before)} MB); "
              f"{int(size):,} bytes")
    for prep in (False, True):
        (t, m, b), (pt, pm, pb) = seen["ours", prep], seen["openpyxl", prep]
        print(f"  ours / openpyxl, {'prepared' if prep else 'plain'}: time {t / pt:.3f}x ({pt / t:.1f}x faster), "
              f"peak above the frame {m / max(pm, 1):.2f}x, file size {b / pb:.2f}x")


if __name__ == "__main__":
    n = int(sys.argv[1]) if len(sys.argv) > 1 else 100_000
    if sys.argv[2:3] == ["file-child"]:
        file_child(sys.argv[3], n, sys.argv[4], sys.argv[5])
    elif sys.argv[2:3] == ["memory-child"]:
        memory_child(n, sys.argv[3], sys.argv[4] == "1")
    elif sys.argv[2:3] == ["memory"]:
        bench_excel_memory(n)
    elif sys.argv[2:3] == ["files"]:
        bench_files(n, int(sys.argv[3]) if len(sys.argv) > 3 else None)
    else:
        bench_dp()
        bench_excel(n)
        bench_excel_memory(n)
        bench_files(n, 10 * n)
