"""Column view upkeep: rebuild, refresh and the renumbering of view indexes,
checked against the pass-by-pass rule written plainly in Python."""
import random

import pandas as pd
import pytest

from colview_rule import plain_reorder
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import ColViewStat


def manager_with(indexes, names=None):
    m = WorksheetManager()
    names = names or [f"c{k}" for k in range(len(indexes))]
    m.sheetkit.col_view_stat_list = [ColViewStat(n, i) for n, i in zip(names, indexes)]
    return m


def indexes(m):
    return [v.view_index for v in m.sheetkit.col_view_stat_list]


@pytest.mark.parametrize("start, expected", [
    ([5, 7, 9], [0, 1, 2]), ([0, 0, 0], [0, 1, 2]), ([2, 0, 2], [1, 0, 2]), ([-1, 0, 1], [-1, 0, 2]), ([], []),
])
def test_reorder_examples(start, expected):
    m = manager_with(start)
    m.reorder_col_view_index()
    assert indexes(m) == expected


def test_reorder_equals_the_plain_rule_for_any_start_list():
    rng = random.Random(7)
    for _ in range(400):
        n = rng.randint(1, 40)
        start = [rng.randint(-3, n + 5) for _ in range(n)]
        m = manager_with(start)
        ref = [ColViewStat("x", i) for i in start]
        plain_reorder(ref)
        m.reorder_col_view_index()
        assert indexes(m) == [v.view_index for v in ref], start


def test_same_record_twice_reaches_the_pass_cap(core_logs):
    m = WorksheetManager()
    record = ColViewStat("x", 0)
    m.sheetkit.col_view_stat_list = [record, record]
    m.reorder_col_view_index()
    assert core_logs.lines("DEBUG").count("Could not exit loop..") == 1
    ref = ColViewStat("x", 0)
    assert plain_reorder([ref, ref]) == "capped" and ref.view_index == record.view_index


@pytest.mark.parametrize("value, error", [(None, TypeError), (1.5, TypeError)])
def test_reorder_refuses_indexes_that_are_not_integers(value, error):
    m = manager_with([0, 0])
    m.sheetkit.col_view_stat_list[1].view_index = value
    with pytest.raises(error):
        m.reorder_col_view_index()


def test_reorder_slow_form_matches_for_bool_and_big_values():
    start = [True, 2**70, 0]
    m = manager_with([0, 0, 0])
    ref = [ColViewStat("x", 0) for _ in range(3)]
    for v, w, i in zip(ref, m.sheetkit.col_view_stat_list, start):
        v.view_index = w.view_index = i
    plain_reorder(ref)
    m.reorder_col_view_index()
    assert indexes(m) == [v.view_index for v in ref]


def frame(*cols):
    return pd.DataFrame([[0] * len(cols)], columns=list(cols))


def test_reset_keeps_the_list_object():
    m = manager_with([4, 4], ["a", "b"])
    m.sheetkit.df = frame("x", "y", "z")
    views = m.sheetkit.col_view_stat_list
    m.reset_col_view_stat_list()
    assert m.sheetkit.col_view_stat_list is views
    assert [(v.col_name, v.view_index, v.width) for v in views] == [("x", 0, -1), ("y", 1, -1), ("z", 2, -1)]
    m.sheetkit.df = None
    with pytest.raises(AssertionError):
        m.reset_col_view_stat_list()
    assert views == []


def named(m):
    return [(v.col_name, v.view_index) for v in m.sheetkit.col_view_stat_list]


def test_refresh_keeps_the_states_of_surviving_columns():
    m = WorksheetManager()
    a, b = ColViewStat("a", 0, is_hidden=True), ColViewStat("b", 1, width=120)
    m.sheetkit.col_view_stat_list = [a, b]
    m.sheetkit.df = frame("b", "a", "c")
    old = m.sheetkit.col_view_stat_list
    m.refresh_col_view_stat()
    assert m.sheetkit.col_view_stat_list is not old
    assert m.sheetkit.col_view_stat_list[:2] == [b, a] and named(m) == [("b", 1), ("a", 0), ("c", 2)]
    assert b.width == 120 and a.is_hidden


@pytest.mark.parametrize("records, columns, expected", [
    ([("a", 0), ("b", 1), ("c", 2)], ["a", "c"], [("a", 0), ("c", 1)]),
    ([("a", 0), ("b", 1)], ["z", "a", "b"], [("z", 0), ("a", 1), ("b", 2)]),
    ([], ["x", "x"], [("x", 0), ("x", 1)]),
    ([("x", 0)], ["x", "x"], [("x", 0), ("x", 1)]),  # one record per column of that name
    ([], [], []),
])
def test_refresh_cases(records, columns, expected):
    m = manager_with([i for _, i in records], [n for n, _ in records])
    m.sheetkit.df = frame(*columns)
    m.refresh_col_view_stat()
    assert named(m) == expected
    views = m.sheetkit.col_view_stat_list
    assert len({id(v) for v in views}) == len(views)


def test_refresh_and_reset_on_a_worker_or_without_frame():
    m = manager_with([3], ["a"])
    m.running_on_node = True
    m.sheetkit.df = frame("b")
    m.refresh_col_view_stat()
    m.reset_col_view_stat_list()
    assert named(m) == [("a", 3)]
    m.running_on_node = False
    m.sheetkit.df = None
    m.refresh_col_view_stat()
    assert named(m) == [("a", 3)]
    m.sheetkit = None
    m.refresh_col_view_stat()
    with pytest.raises(AssertionError):
        m.reorder_col_view_index()


def test_refresh_refuses_a_column_name_that_is_not_text():
    m = manager_with([0], ["a"])
    m.sheetkit.df = pd.DataFrame([[1, 2]], columns=["a", 5])
    old = m.sheetkit.col_view_stat_list
    with pytest.raises(TypeError, match="col_name"):
        m.refresh_col_view_stat()
    assert m.sheetkit.col_view_stat_list is old
