"""A user's local journey through a worksheet, end to end, with the built-in
defaults.

Loads a sample of a CSV file into a worksheet, runs recorded data-preparation
steps (two formulas and a filter) on it, shows the statistics of a column,
exports the result to Excel and CSV, saves the worksheet file (its steps,
activity log and data) and opens it again in a second worksheet manager. It
runs in a temporary home folder, so it leaves the user's settings untouched,
and needs no cloud account, cluster, worker or container engine.

    make example        # or: python3 examples/main_job.py (after `make build`
                        # or `pip install .`)

The temporary home folder is removed when the job ends.
"""
from __future__ import annotations

import os
import random
import shutil
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
# The checkout's own package, where its modules were built in place (`make
# build`); otherwise the installed one (`pip install .`), which the source
# tree put first would hide.
if any((ROOT / "tarvenacore").glob("basekinds*.so")):
    sys.path.insert(0, str(ROOT))


def write_sales_csv(path: Path, rows: int) -> None:
    rng = random.Random(7)
    regions = ["north", "south", "east", "west"]
    with path.open("w", encoding="utf-8") as f:
        f.write("order_id,region,amount,customer\n")
        for i in range(rows):
            f.write(f"{i},{rng.choice(regions)},{rng.uniform(5, 500):.2f},Kunde {i % 97} Müller\n")


def check(result) -> None:
    """Prints an operation's outcome; stops the job when it failed."""
    print(f"  {'ok' if result.success else 'FAILED'}: {result.msg}")
    if not result.success:
        raise SystemExit(result.details or 1)


def main() -> int:
    home = Path(tempfile.mkdtemp(prefix="tarvena-example-"))
    os.environ["HOME"] = str(home)  # settings, logs and files go to a throwaway home
    try:
        return journey(home)
    finally:
        shutil.rmtree(home, ignore_errors=True)


def journey(home: Path) -> int:

    import openpyxl

    from tarvenacore.api_base import LocalFileConnConf
    from tarvenacore.basekinds import CoreDef
    from tarvenacore.sheetdesk import WorksheetManager
    from tarvenacore.steps import Step, StepParam, StepType

    print(f"tarvenacore {CoreDef.CORE_VERSION}, working in {home}")
    data = home / "sales.csv"
    write_sales_csv(data, 100_000)

    print("1. load a random sample of 20,000 rows of", data.name)
    sheet = WorksheetManager()
    check(sheet.load(LocalFileConnConf(file_path=str(data), sampling_method="RANDOM", sample_size=20_000)))

    print("2. run recorded steps")
    steps = [
        Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "gross",
                                    StepParam.FORMULA_EXPRESSION: "ROUND(col[amount] * 1.19, 2)"}),
        Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "label",
                                    StepParam.FORMULA_EXPRESSION: 'UPPER(col[region]) + " / " + TRIM(col[customer])'}),
        Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[gross] > 100"}),
    ]
    for result in sheet.run_step_list(steps):
        check(result)
    frame = sheet.sheetkit.df
    print(f"  {len(frame):,} rows, columns {list(frame.columns)}")
    print(frame.head(3).to_string(index=False))

    print("3. statistics of the column gross")
    stats = sheet.get_col_stats("gross")
    print("  " + stats.stats.round(2).to_string().replace("\n", "\n  "))
    print(f"  histogram: {stats.hist_values.tolist()}")

    print("4. export to Excel and CSV")
    xlsx, csv = home / "sales_prepared.xlsx", home / "sales_prepared.csv"
    check(sheet.export_to_xl(str(xlsx)))
    check(sheet.export_to_csv(str(csv)))
    book = openpyxl.load_workbook(xlsx, read_only=True)
    rows = sum(1 for _ in book["Data"].iter_rows(min_row=2))
    print(f"  {xlsx.name}: sheets {book.sheetnames}, {rows:,} data rows")

    print("5. save the worksheet file and open it again")
    saved = home / f"sales{CoreDef.APP_FILE_TYPE}"
    check(sheet.save_sheetkit(LocalFileConnConf(file_path=str(saved))))
    again = WorksheetManager()
    check(again.load(LocalFileConnConf(file_path=str(saved))))
    same = (again.sheetkit.df.shape == frame.shape
            and [s.step_type for s in again.sheetkit.step_list] == [s.step_type for s in sheet.sheetkit.step_list])
    print(f"  opened {saved.name}: {len(again.sheetkit.df):,} rows, steps "
          f"{[str(s.step_type) for s in again.sheetkit.step_list]}, same as saved: {same}")
    print("  activity log:")
    for entry in again.sheetkit.activity_log_list:
        print(f"    {entry.activity_state.value:<10} {entry.activity_text.splitlines()[0]}")
    return 0 if same else 1


if __name__ == "__main__":
    sys.exit(main())
