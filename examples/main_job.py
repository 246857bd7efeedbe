"""The local side of a data load, end to end, with the built-in defaults.

Profiles a CSV file (size, rows, encoding), takes a random and a bottom sample
of it, records data-preparation steps (formulas and a filter) and runs them on
the sample with the step runner, keeps the result in a worksheet archive with
its steps and reads the archive back. It runs in a temporary home folder, so it
leaves the user's settings untouched, and needs no cloud account, cluster or
container engine.

    make example        # or: python3 examples/main_job.py
"""
from __future__ import annotations

import io
import json
import os
import random
import sys
import tempfile
from pathlib import Path

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))


def write_sales_csv(path: Path, rows: int) -> None:
    rng = random.Random(7)
    regions = ["north", "south", "east", "west"]
    with path.open("w", encoding="utf-8") as f:
        f.write("order_id,region,amount,customer\n")
        for i in range(rows):
            f.write(f"{i},{rng.choice(regions)},{rng.uniform(5, 500):.2f},Kunde {i % 97} Müller\n")


def main() -> int:
    home = Path(tempfile.mkdtemp(prefix="tarvena-example-"))
    os.environ["HOME"] = str(home)  # settings and logs go to a throwaway home

    from tarvenacore.basekinds import CoreDef, OPResult, TRVConn, TRVConnNames
    from tarvenacore.basesettings import basesettings_glbl
    from tarvenacore.diskview import LocalFile, SheetKitFile
    from tarvenacore.journaldesk import Log, get_logger
    from tarvenacore.sampling import SamplingSettings
    from tarvenacore.steps import Step, StepParam, StepType
    from tarvenacore.tablecraft import TableCraftC

    log = get_logger(Log.SDK)
    log.info("tarvenacore %s, settings in %s", CoreDef.CORE_VERSION, home / CoreDef.CONFIG_DIR)
    log.info("upload chunk size from the default settings: %s MB", basesettings_glbl.cloud__upload_chunk_mb)

    data = home / "sales.csv"
    write_sales_csv(data, 200_000)
    files = LocalFile()

    stats = files.get_file_read_stats(str(data))
    print(f"{TRVConnNames.get_name(TRVConn.DISKVIEW)}: {data.name}, {stats.file_size:,} bytes, "
          f"~{stats.estimated_rows:,} rows, encoding {stats.encoding}")

    samples = {}
    for method in ("RANDOM", "BOTTOM"):
        settings = SamplingSettings()
        settings.sampling_method = method
        settings.sample_size_app = 1_000
        samples[method] = files.load_csv(str(data), settings)
        frame = samples[method]
        print(f"{method.lower():>6} sample: {len(frame):,} rows, mean amount {frame['amount'].mean():.2f}")

    original = samples["RANDOM"]
    steps = [
        Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "gross",
                                    StepParam.FORMULA_EXPRESSION: "ROUND(col[amount] * 1.19, 2)"}),
        Step(StepType.RUN_FORMULA, {StepParam.NEW_COLUMN_NAME: "label",
                                    StepParam.FORMULA_EXPRESSION: 'UPPER(col[region]) + " / " + TRIM(col[customer])'}),
        Step(StepType.RUN_FILTER, {StepParam.FILTER_EXPRESSION: "col[gross] > 100"}),
    ]
    runner = TableCraftC()
    sample = original.copy()  # formula steps add their column to the frame they get
    for step in steps:
        sample = runner.run_step(sample, step)
        print(f"step {step.get_friendly_name()}: {len(sample):,} rows")
    print(sample.head(3).to_string(index=False))

    archive = home / f"sales{CoreDef.APP_FILE_TYPE}"
    meta = json.dumps({"name": "sales", "rows": len(sample), "steps": [vars(s) for s in steps]})
    SheetKitFile.save_sheetkit_file(str(archive), meta, io.StringIO(original.to_csv(index=False)),
                                    io.StringIO(sample.to_csv(index=False)))
    back = SheetKitFile.read_sheetkit_file(str(archive))
    saved_steps = [Step.create_from_dict(d) for d in back.sheetkit_data_dict["steps"]]
    ok = (back.sheetkit_data_dict == json.loads(meta) and back.present_data_size > 0
          and [vars(s) for s in saved_steps] == [vars(s) for s in steps])
    result = OPResult(success=ok, msg=f"worksheet archive {archive.name} written and read back "
                                      f"(saved by core {back.saving_core_version}, "
                                      f"{back.present_data_size:,} bytes of present data)")
    print(result)
    print(result.to_json())
    return 0 if result.success else 1


if __name__ == "__main__":
    sys.exit(main())
