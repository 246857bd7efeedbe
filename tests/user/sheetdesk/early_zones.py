"""A snippet for a fresh interpreter (run_py): zone-aware date-times in
seconds, milliseconds and microseconds with dates before the zone's table of
changes, in pytz and dateutil zones and as pyarrow timestamps. pandas itself
crashes the interpreter turning such columns into objects, so a road that
does so ends the child, not the test run. `{action}` runs for each column
(`column`, with `zone`, `unit`, a fresh WorksheetManager `m` and a `folder`)."""
EARLY_ZONES = """
import decimal, os, tempfile
import numpy as np, pandas as pd, pyarrow as pa, pytz, dateutil.tz
from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.sheetdesk import WorksheetManager

def early(unit, zone):
    utc = pd.Series(np.array(["1600-01-01", "2020-01-01T10:00", "NaT"], dtype=f"datetime64[{unit}]")).dt.tz_localize("UTC")
    if zone == "arrow":
        return utc.astype(pd.ArrowDtype(pa.timestamp(unit, tz="America/New_York")))
    return utc.dt.tz_convert(pytz.timezone("America/New_York") if zone == "pytz" else dateutil.tz.gettz("America/New_York"))

def instants(series, unit):
    if isinstance(series.dtype, pd.ArrowDtype):
        return series.array.__arrow_array__().to_numpy().astype(f"datetime64[{unit}]").view("int64").tolist()
    return series.values.view("int64").tolist()

folder = tempfile.mkdtemp()
for zone in ("pytz", "dateutil", "arrow"):
    for unit in ("s", "ms", "us"):
        column = early(unit, zone)
        m = WorksheetManager()
        {action}
"""


