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
  write-only mode fed by dataframe_to_rows as the export's rows (goal: at
  least 3x). Both workbooks are read back and compared on a sample of rows.
  `python3 bench/bench_sheetdesk_exchange.py 20000` uses fewer rows.
"""
import os
import sys
import tempfile
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))
sys.path.insert(0, str(ROOT / "tests" / "user" / "sheetdesk"))

from dp_reference import as_tuples, read  # noqa: E402
from benchutil import best_run  # noqa: E402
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


def openpyxl_export(df, path):
    from openpyxl import Workbook
    from openpyxl.cell.cell import WriteOnlyCell
    from openpyxl.utils.dataframe import dataframe_to_rows
    wb = Workbook(write_only=True)
    ws = wb.create_sheet(title="Data")
    ws.freeze_panes = "A2"
    o, t = wb.create_sheet(title="__Original_Data"), wb.create_sheet(title="__Data_Types")
    o.sheet_state = t.sheet_state = "veryHidden"
    ws.column_dimensions["A"].hidden = True
    t.append(["index", "Integer"])
    for c, ty in df.dtypes.items():
        t.append([c, "Integer" if "int" in str(ty) else "Float" if "float" in str(ty) else
                  "Bool" if "bool" in str(ty) else "String"])
    n = 0
    for row in dataframe_to_rows(df, index=True):
        if all(v is None or v != v for v in row):
            continue
        row = list(row)
        if n == 0:
            row[0] = "index"
        o.append(row)
        if n == 0:
            row = [WriteOnlyCell(ws, value=v) for v in row]
            for c in row:
                c.style = "Pandas"
        ws.append(row)
        n += 1
    ws.auto_filter.ref = f"A1:V{n}"
    wb.save(path)
    wb.close()


def bench_excel(rows):
    import openpyxl
    df = frame(rows)
    m = WorksheetManager()
    m.load_df(df)
    folder = tempfile.mkdtemp(prefix="bench-xl-")
    ours_path, plain_path = os.path.join(folder, "ours.xlsx"), os.path.join(folder, "plain.xlsx")
    ours_t, result = best_run(lambda: m.export_to_xl(ours_path), repeat=2)
    assert result.success, result.msgs
    plain_t, _ = best_run(lambda: openpyxl_export(df, plain_path), repeat=1)
    a = openpyxl.load_workbook(ours_path, read_only=True)["Data"]
    b = openpyxl.load_workbook(plain_path, read_only=True)["Data"]
    for x, y in zip(a.iter_rows(max_row=2000, values_only=True), b.iter_rows(max_row=2000, values_only=True)):
        assert x == y
    print(f"export_to_xl, {rows:,} rows x 20 columns: ours {ours_t:.2f} s, openpyxl write-only {plain_t:.2f} s, "
          f"ratio {plain_t / ours_t:.1f}x")


if __name__ == "__main__":
    bench_dp()
    bench_excel(int(sys.argv[1]) if len(sys.argv) > 1 else 100_000)
