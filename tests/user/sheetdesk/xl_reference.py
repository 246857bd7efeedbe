"""The Excel export's workbook as openpyxl's write-only mode writes it from
the rows of dataframe_to_rows, one by one: the reference the native writer
is tested and benchmarked against."""
import pandas as pd
from openpyxl import Workbook
from openpyxl.cell.cell import WriteOnlyCell
from openpyxl.utils.cell import get_column_letter
from openpyxl.utils.dataframe import dataframe_to_rows


def reference(df, path, prep=True):
    """The export's workbook as openpyxl's write-only mode writes it, row by row."""
    wb = Workbook(write_only=True)
    ws = wb.create_sheet(title="Data")
    ws.freeze_panes = "A2"
    if prep:
        o, t = wb.create_sheet(title="__Original_Data"), wb.create_sheet(title="__Data_Types")
        o.sheet_state = t.sheet_state = "veryHidden"
        ws.column_dimensions["A"].hidden = True
        t.append(["index", "Integer"])
        for c, ty in df.dtypes.items():
            ty = str(ty)
            t.append([c, "Integer" if "int" in ty else "Float" if "float" in ty else "Bool" if "bool" in ty else "String"])
    n = 0
    for row in dataframe_to_rows(df, index=prep):
        if all(v is None or v is pd.NA or v != v for v in row):
            continue
        row = [None if v is pd.NA else v for v in row]
        if prep and n == 0:
            row[0] = "index"
        if prep:
            o.append(row)
        if n == 0:
            cells = []
            for v in row:
                c = WriteOnlyCell(ws, value=v)
                c.style = "Pandas"
                cells.append(c)
            row = cells
        ws.append(row)
        n += 1
    if prep:
        ws.auto_filter.ref = "A1:" + get_column_letter(df.shape[1] + 1) + str(n)
    wb.save(path)
    wb.close()
