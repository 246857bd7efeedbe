"""Column view states, the statistics record and the completion of view
states for new frame columns."""
import pandas as pd
import pytest

from tarvenacore.sheetkit import ColStats, ColViewStat, Worksheet


def state(v):
    return (v.col_name, v.view_index, v.is_hidden, v.is_selected, v.width, v.select_order)


def test_col_view_stat_constructor():
    assert state(ColViewStat()) == (None, None, False, False, -1, -1)
    assert state(ColViewStat("a", 1, True, True, 5, 2, "seventh", other=1)) == ("a", 1, True, True, 5, 2)
    assert list(vars(ColViewStat())) == ["col_name", "view_index", "is_hidden", "is_selected", "width",
                                         "select_order"]


class Text(str):
    pass


@pytest.mark.parametrize("kwargs, name", [
    ({"view_index": True}, "view_index"), ({"width": None}, "width"), ({"select_order": 1.0}, "select_order"),
    ({"col_name": Text("a")}, "col_name"), ({"col_name": 3}, "col_name"),
])
def test_col_view_stat_refused_kinds(kwargs, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ColViewStat(**kwargs)


def test_col_view_stat_saved_form(capture_logs):
    logs = capture_logs("tarvena.core")
    assert state(ColViewStat.create_from_dict({})) == (None, None, False, False, -1, -1)
    assert len(logs.lines("WARNING")) == 6
    full = {"col_name": "a", "view_index": "3", "is_hidden": True, "is_selected": False, "width": None,
            "select_order": 4}
    assert state(ColViewStat.create_from_dict(full)) == ("a", "3", True, False, -1, 4)
    full["width"] = 120
    assert ColViewStat.create_from_dict(full).width == 120
    with pytest.raises(TypeError, match="col_view_stat_dict"):
        ColViewStat.create_from_dict(None)


def test_col_stats():
    s = ColStats("c", {"count": 5}, [4, 1], [0.0, 5.0, 10.0])
    assert (s.bin_edges, s.hist_values, s.is_boolean_field) == ([0.0, 5.0, 10.0], [4, 1], False)
    with pytest.raises(AttributeError):
        s.hist_labels
    with pytest.raises(TypeError, match="col_name"):
        ColStats(None, {}, [], [])
    with pytest.raises(TypeError):
        ColStats("c", {}, [], [], False, "extra")


def sheet_with(records, columns):
    ws = Worksheet()
    ws.col_view_stat_list += [ColViewStat(n, i) for n, i in records]
    ws.df = pd.DataFrame(columns=columns)
    return ws


@pytest.mark.parametrize("records, columns, expected", [
    ([("a", 0), ("b", 1)], ["b", "c"], [("a", 0), ("b", 1), ("c", 2)]),
    ([("x", 7), ("y", 7), ("z", 0)], ["p", "x", "q"], [("x", 7), ("y", 7), ("z", 0), ("p", 3), ("q", 4)]),
    ([("a", 0)], [], [("a", 0)]),
    ([], ["d", "d"], [("d", 0)]),
])
def test_new_columns(records, columns, expected):
    ws = sheet_with(records, columns)
    kept = list(ws.col_view_stat_list)
    ws.update_col_view_stat_list_for_new_columns()
    assert [(v.col_name, v.view_index) for v in ws.col_view_stat_list] == expected
    assert ws.col_view_stat_list[:len(kept)] == kept


def test_new_columns_failures():
    ws = Worksheet()
    ws.df = None
    with pytest.raises(AssertionError):
        ws.update_col_view_stat_list_for_new_columns()
    ws = sheet_with([], ["a", 5, "b"])
    with pytest.raises(TypeError, match="col_name"):
        ws.update_col_view_stat_list_for_new_columns()
    assert [v.col_name for v in ws.col_view_stat_list] == ["a"]


def test_new_columns_match_names_read_as_other_kinds():
    ws = sheet_with([], ["a", "b"])
    ws.col_view_stat_list.append(ColViewStat.create_from_dict({"col_name": Text("a"), "view_index": 0}))
    ws.update_col_view_stat_list_for_new_columns()
    assert [v.col_name for v in ws.col_view_stat_list] == ["a", "b"]
