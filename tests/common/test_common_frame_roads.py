"""The roads of frames through files: every CSV a worksheet file or an
export holds is written by the one CSV row writer (src/common/csvrow), and
every column turned into Python objects goes through the one helper that
keeps pandas from crashing on some zones' early dates (src/common/columns),
which also reads where a frame's blocks put their columns. A module that goes
around any of them fails here."""
import re
from pathlib import Path

ROOT = Path(__file__).resolve().parents[2]

# pandas' own CSV writer: only the row writer itself, and the writers whose CSV is another engine's
# (the SAVE step writes the frame of its engine, Spark and Dask included) or a peer's request body
# (a prediction request)
TO_CSV = re.compile(r'"to_csv"\)\(')
CSV_WRITERS = {"src/common/csvrow.cpp", "src/dataprep/tablecraft/saving.cpp", "src/dataprep/tablecraft/predict.cpp"}
# a column or frame turned into objects by pandas: to_numpy or astype with the object type, or openpyxl's
# row reader given a frame
TO_OBJECTS = re.compile(r'"(to_numpy|astype)"\)\((py::arg\("dtype"\) = )?[^;]*"object"|dataframe_to_rows"\)\(')
FRAME_MODULES = ["src/common", "src/dataprep/diskview", "src/user/sheetdesk"]


def lines(paths):
    for path in paths:
        for number, line in enumerate(path.read_text(encoding="utf-8").splitlines(), 1):
            yield f"{path.relative_to(ROOT)}:{number}: {line.strip()}", str(path.relative_to(ROOT)), line


def test_csv_of_frames_is_written_by_the_row_writer_alone():
    found = [where for where, name, line in lines(sorted((ROOT / "src").rglob("*.cpp")))
             if TO_CSV.search(line) and name not in CSV_WRITERS]
    assert found == []


def test_columns_turn_into_objects_through_the_one_helper():
    paths = [p for folder in FRAME_MODULES for p in sorted((ROOT / folder).glob("*.cpp")) if p.name != "columns.cpp"]
    found = [where for where, _, line in lines(paths) if TO_OBJECTS.search(line)]
    assert found == []


def test_the_places_of_a_frames_blocks_are_read_by_the_one_helper():
    found = [where for where, name, line in lines(sorted((ROOT / "src").rglob("*.cpp")))
             if '"mgr_locs"' in line and name != "src/common/columns.cpp"]
    assert found == []
