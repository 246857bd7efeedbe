"""sheetdesk hot paths against the plain way.

- Column statistics of a float column of 10 million rows (every seventh value
  missing): `get_col_stats` against pandas' describe plus numpy's histogram
  of the present values (goal: at least 5x; both must agree exactly).
- Column views of 1,000 to 10,000 columns: `refresh_col_view_stat` (which
  renumbers the view indexes), `reorder_col_view_index` alone, and the
  worksheet's `update_col_view_stat_list_for_new_columns` (half the columns
  new), against the same rules written plainly in Python (a scan of the
  records per column, and pass-by-pass scans per index). The start list puts a
  new column in front, so every index moves (goal: linear growth; all must
  agree).
"""
import sys
from pathlib import Path

import numpy as np
import pandas as pd

ROOT = Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT))

from benchutil import best_run  # noqa: E402
from tarvenacore.sheetdesk import WorksheetManager  # noqa: E402
from tarvenacore.sheetkit import ColViewStat  # noqa: E402

REPEAT = 3


def plain_stats(df, col):
    stats = df[col].describe()
    arr = df[col].to_numpy()
    arr = arr[~np.isnan(arr)]
    return stats, np.histogram(arr)


def bench_stats():
    rng = np.random.default_rng(0)
    values = rng.normal(size=10_000_000) * 100.0
    values[::7] = np.nan
    df = pd.DataFrame({"v": values})
    m = WorksheetManager()
    m.sheetkit.df = df
    ours_t, ours = best_run(lambda: m.get_col_stats("v"))
    plain_t, (stats, (hist, edges)) = best_run(lambda: plain_stats(df, "v"))
    assert ours.stats.equals(stats) and ours.hist_values.tolist() == hist.tolist()
    assert ours.bin_edges.tolist() == edges.tolist()
    print(f"get_col_stats, 10M floats: ours {ours_t * 1000:.1f} ms, describe+histogram {plain_t * 1000:.1f} ms, "
          f"ratio {plain_t / ours_t:.1f}x")


def plain_reorder(views):
    n = len(views)
    for i in range(n):
        passes = 0
        while True:
            passes += 1
            if passes > 10000:
                return
            holders, noted = 0, None
            for v in views:
                if v.view_index == i:
                    holders += 1
                if v.view_index > i and (noted is None or v.view_index < noted.view_index):
                    noted = v
            if holders == 0:
                (noted if noted is not None else views[-1]).view_index = i
            elif holders > 1:
                first = True
                for v in views:
                    if v.view_index == i:
                        if first:
                            first = False
                        else:
                            v.view_index = i + 1
            else:
                break


def plain_refresh(views, columns):
    fresh = []
    for i, name in enumerate(columns):
        candidate = ColViewStat(col_name=name, view_index=i)
        for v in views:
            if v.col_name == name:
                candidate = v
                break
        fresh.append(candidate)
    plain_reorder(fresh)
    return fresh


def plain_new_columns(views, columns):
    next_index = len(views)
    for name in columns:
        if not any(v.col_name == name for v in views):
            views.append(ColViewStat(col_name=name, view_index=next_index))
            next_index += 1
    return views


def start_views(n):
    return [ColViewStat(f"c{k}", k) for k in range(n)]


def bench_views():
    print("column views: columns, refresh ours / plain, reorder ours / plain, new columns ours / plain")
    for n in (1000, 2500, 5000, 10000):
        columns = ["new"] + [f"c{k}" for k in range(n - 1)]
        df = pd.DataFrame(columns=columns)

        m = WorksheetManager()
        m.sheetkit.df = df

        def ours_refresh():
            m.sheetkit.col_view_stat_list = start_views(n)
            m.refresh_col_view_stat()
            return m.sheetkit.col_view_stat_list

        ours_t, ours = best_run(ours_refresh)
        repeat = 1 if n > 2500 else REPEAT
        plain_t, plain = best_run(lambda: plain_refresh(start_views(n), columns), repeat)
        assert [v.view_index for v in ours] == [v.view_index for v in plain]

        def ours_reorder():
            m.sheetkit.col_view_stat_list = [ColViewStat(f"c{k}", k + 1) for k in range(n)]
            m.reorder_col_view_index()
            return m.sheetkit.col_view_stat_list

        ro_t, ro = best_run(ours_reorder)
        ref = [ColViewStat(f"c{k}", k + 1) for k in range(n)]
        rp_t, _ = best_run(lambda: plain_reorder(ref), 1)
        assert [v.view_index for v in ro] == [v.view_index for v in ref]
        wide = pd.DataFrame(columns=[f"c{k}" for k in range(n // 2, n + n // 2)])

        def ours_new():
            m.sheetkit.df = wide
            m.sheetkit.col_view_stat_list = start_views(n)
            m.sheetkit.update_col_view_stat_list_for_new_columns()
            return m.sheetkit.col_view_stat_list

        nc_t, nc = best_run(ours_new)
        np_t, npl = best_run(lambda: plain_new_columns(start_views(n), list(wide.columns)), 1)
        assert [(v.col_name, v.view_index) for v in nc] == [(v.col_name, v.view_index) for v in npl]
        print(f"  {n:6d}: refresh {ours_t * 1000:7.2f} ms / {plain_t * 1000:8.1f} ms ({plain_t / ours_t:5.0f}x), "
              f"reorder {ro_t * 1000:7.2f} ms / {rp_t * 1000:8.1f} ms ({rp_t / ro_t:5.0f}x), "
              f"new columns {nc_t * 1000:7.2f} ms / {np_t * 1000:8.1f} ms ({np_t / nc_t:5.0f}x)")


if __name__ == "__main__":
    bench_stats()
    bench_views()
