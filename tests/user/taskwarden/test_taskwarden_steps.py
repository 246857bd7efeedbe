"""Running and recording steps on the worker peer, and every step builder:
its step kind and parameter keys, the frame the worker peer makes of it, the
type errors of wrong arguments, and failures that record nothing."""
import base64

import pytest

from proc_helpers import store
from tarvenacore.steps import StepParam, StepType
from tarvenacore.taskwarden import Process

pytestmark = pytest.mark.xdist_group("worker-ports")


def last_step(proc):
    step = proc.sheetdesk.sheetkit.step_list[-1]
    return step.step_type, {k.value: v for k, v in step.step_params.items()}


def add_total(df):
    df["total"] = df["units"] * df["price"]
    return df


# (call, kind, params, columns of the resulting frame)
BUILDERS = [
    (lambda p: p.delete_columns(["price"]), "DELETE_COLUMNS", {"COLUMN_LIST": ["price"]}, ["city", "units"]),
    (lambda p: p.rename_column(to_column_name="n", from_column_name="units"), "RENAME_COLUMN",
     {"FROM_COLUMN_NAME": "units", "TO_COLUMN_NAME": "n"}, ["city", "n", "price"]),
    (lambda p: p.rename_columns({"city": "town"}), "RENAME_COLUMNS", {"COLUMNS_DICT": {"city": "town"}},
     ["town", "units", "price"]),
    (lambda p: p.change_column_type("units", "Decimal"), "CHANGE_COLUMN_TYPE",
     {"COLUMN_NAME": "units", "COLUMN_TYPE": "Decimal"}, ["city", "units", "price"]),
    (lambda p: p.filter("col[units] > 1"), "RUN_FILTER", {"FILTER_EXPRESSION": "col[units] > 1"},
     ["city", "units", "price"]),
    (lambda p: p.one_hot("city", "is_"), "ONE_HOT", {"COLUMN_NAME": "city", "COLUMN_PREFIX": "is_"},
     ["city", "units", "price", "is__Bergen", "is__Oslo", "is__Tromso"]),
    (lambda p: p.categorical_map("city", "code"), "CATEGORICAL_MAP", {"COLUMN_NAME": "city", "COLUMN_SUFFIX": "code"},
     ["city", "units", "price", "city_code"]),
    (lambda p: p.split_column("city", "e"), "SPLIT_COLUMN", {"COLUMN_NAME": "city", "SPLIT_USING": "e"},
     ["city", "units", "price", "city_1", "city_2", "city_3"]),
    (lambda p: p.handle_missing("custom", [], ""), "HANDLE_MISSING",
     {"HANDLE_MISSING_TECHNIQUE": "custom", "COLUMN_LIST": [], "HANDLE_MISSING_CUSTOM_VALUE": ""},
     ["city", "units", "price"]),
    (lambda p: p.sort_column(["city", "units"], [True, False]), "SORT",
     {"COLUMN_LIST": ["city", "units"], "ASCENDING_LIST": [True, False]}, ["city", "units", "price"]),
    (lambda p: p.group_by_column(["city"], {"units": ["sum"]}), "GROUP_BY",
     {"COLUMN_LIST": ["city"], "GROUP_BY_AGG_DICT": {"units": ["sum"]}}, ["city", "units_sum"]),
    (lambda p: p.update_values("city", "Oslo", "OSL"), "UPDATE_VALUES",
     {"COLUMN_NAME": "city", "OLD_VALUE": "Oslo", "NEW_VALUE": "OSL"}, ["city", "units", "price"]),
    (lambda p: p.run_formula("double", "col[units] * 2"), "RUN_FORMULA",
     {"NEW_COLUMN_NAME": "double", "FORMULA_EXPRESSION": "col[units] * 2"}, ["city", "units", "price", "double"]),
    (lambda p: p.run_custom_sql("SELECT city, units FROM sales", "sales"), "RUN_SQL",
     {"CODE_BLOCK": base64.b64encode(b"SELECT city, units FROM sales").decode(), "TABLE_NAME": "sales"},
     ["city", "units"]),
]


@pytest.mark.parametrize("call, kind, params, columns", BUILDERS, ids=[b[1] for b in BUILDERS])
def test_builder_runs_its_step_on_the_worker(loaded, peer, call, kind, params, columns):
    assert call(loaded) is None
    assert last_step(loaded) == (StepType[kind], params)
    assert list(loaded.get_df_copy().columns) == columns
    assert peer.sheet_steps[-1]["step_type"] == kind
    entry = loaded.sheetdesk.sheetkit.activity_log_list[-1]
    assert entry.activity_text == loaded.sheetdesk.sheetkit.step_list[-1].get_friendly_name()


def test_custom_code(loaded):
    loaded.run_custom_code(add_total)
    kind, params = last_step(loaded)
    assert kind == StepType.RUN_CODE and list(params) == ["CODE_BLOCK"]
    assert base64.b64decode(params["CODE_BLOCK"]).decode("utf-8").startswith("def add_total(df):\n")
    assert loaded.get_df_copy()["total"].tolist() == [7.5, 4.0, 7.5, 6.0]


def test_time_sample(node, peer):
    store(peer, "/home/ubuntu/data/days.csv", "day,units\n2024-01-01,1\n2024-01-01,2\n2024-01-02,5\n")
    with Process(node, None) as days:
        days.load({"conn_type": "WORKER_FILE", "file_path": "/home/ubuntu/data/days.csv"})
        days.change_column_type("day", "DateTime")
        days.time_sample(frequency="D", summary_method="sum", summary_column="units", date_column="day")
        assert list(last_step(days)[1]) == ["TIME_SAMPLE_DATE_COL", "TIME_SAMPLE_SUMMARY_COL",
                                            "TIME_SAMPLE_AGG_METHOD", "TIME_SAMPLE_FREQUENCY"]
        assert days.get_df_copy()["units"].tolist() == [3, 5]
    assert not days.alive


def test_snippet_and_join(loaded, peer, tmp_path, monkeypatch):
    (tmp_path / "snippets").mkdir()
    (tmp_path / "snippets" / "scale.py").write_text("def scale(df, factor=1):\n    df['units'] = df['units'] * int(factor)\n"
                                                   "    return df\n")
    monkeypatch.chdir(tmp_path)
    loaded.run_snippet("scale", factor=10)
    kind, params = last_step(loaded)
    assert list(params) == ["SNIPPET_PATH", "CODE_BLOCK", "SNIPPET_PARAMS"]
    assert params["SNIPPET_PATH"] == "snippets/scale.py" and params["SNIPPET_PARAMS"] == {"factor": 10}
    assert loaded.get_df_copy()["units"].tolist() == [30, 10, 50, 20]

    store(peer, "/home/ubuntu/data/cities.csv", "name,country\nOslo,NO\nBergen,NO\n")
    loaded.join('{"conn_type": "WORKER_FILE", "file_path": "/home/ubuntu/data/cities.csv"}', "city", "name")
    kind, params = last_step(loaded)
    assert kind == StepType.JOIN and len(params) == 7
    assert params["RIGHT_SHEETKIT_NAME"] is None and params["JOIN_TECHNIQUE"] == "Left"
    assert params["CONN_CONF"].file_path == "/home/ubuntu/data/cities.csv"
    assert loaded.get_df_copy()["country"].fillna("").tolist() == ["NO", "NO", "NO", ""]


def test_failed_step_records_nothing(loaded):
    steps, entries = list(loaded.sheetdesk.sheetkit.step_list), len(loaded.sheetdesk.sheetkit.activity_log_list)
    with pytest.raises(SystemError, match=r"^Error occurred while running step: Step 1 \(DELETE_COLUMNS\) failed"):
        loaded.delete_columns(["nope"])
    assert loaded.sheetdesk.sheetkit.step_list == steps
    assert len(loaded.sheetdesk.sheetkit.activity_log_list) == entries


def test_recorded_steps_list_delete_and_replay(loaded, peer, capsys):
    loaded.sort_column(["units"])
    loaded.rename_column("units", "n")
    loaded.delete_columns(["price"])
    capsys.readouterr()
    loaded.show_recorded_steps()
    lines = capsys.readouterr().out.splitlines()
    assert [line.split(") ")[0] for line in lines] == ["1", "2", "3", "4"]  # the load step first
    with pytest.raises(AttributeError, match="^Step number needs to be between 1 and 4$"):
        loaded.delete_recorded_steps(1, 5)
    with pytest.raises(AttributeError, match="^Step number needs to be between 1 and 4$"):
        loaded.delete_recorded_steps("2")
    assert len(loaded.sheetdesk.sheetkit.step_list) == 4
    kinds = [s.step_type for s in loaded.sheetdesk.sheetkit.step_list]
    loaded.delete_recorded_steps(1, 4.0, 1)
    assert [s.step_type for s in loaded.sheetdesk.sheetkit.step_list] == kinds[1:3]
    sent = len(peer.requests("RunSteps"))
    with pytest.raises(SystemError):  # units was renamed on the worker already
        loaded.run_recorded_steps()
    assert len(peer.requests("RunSteps")) == sent + 1
    loaded.reset_recorded_steps()
    assert loaded.sheetdesk.sheetkit.step_list == [] and loaded.sheetdesk.sheetkit.activity_log_list == []
    loaded.run_recorded_steps()
    assert len(peer.requests("RunSteps")) == sent + 1


def test_run_step_is_dispatched_through_the_class(loaded):
    class Recording(Process):
        def run_step(self, step, record_step=True):
            self.seen = step

    proc = Recording(loaded.sheetdesk.node, None)
    proc.split_column("a", ",")
    assert proc.seen.step_type == StepType.SPLIT_COLUMN
    assert list(proc.seen.step_params) == [StepParam.COLUMN_NAME, StepParam.SPLIT_USING]


class Text(str):
    pass


@pytest.mark.parametrize("call, message", [
    (lambda p: p.delete_columns(("a",)), "Argument 'column_list' has incorrect type (expected list, got tuple)"),
    (lambda p: p.rename_column(1, None), "Argument 'from_column_name' has incorrect type (expected str, got int)"),
    (lambda p: p.rename_columns([("a", "b")]), "Argument 'columns_dict' has incorrect type (expected dict, got list)"),
    (lambda p: p.filter(Text("x")), "Argument 'filter_expression' has incorrect type (expected str, got Text)"),
    (lambda p: p.handle_missing("custom", [], None),
     "Argument 'custom_value' has incorrect type (expected str, got NoneType)"),
    (lambda p: p.sort_column(["a"], (True,)), "Argument 'ascending' has incorrect type (expected list, got tuple)"),
    (lambda p: p.sort_column(("a",), None), "Argument 'column_list' has incorrect type (expected list, got tuple)"),
    (lambda p: p.group_by_column(["a"], [("b", "sum")]),
     "Argument 'aggregation' has incorrect type (expected dict, got list)"),
    (lambda p: p.time_sample("d", "s", "sum", 1), "Argument 'frequency' has incorrect type (expected str, got int)"),
    (lambda p: p.run_custom_sql("SELECT 1", None),
     "Argument 'sql_table_name' has incorrect type (expected str, got NoneType)"),
    (lambda p: p.join(None, 1, "b"), "Argument 'left_key_col_name' has incorrect type (expected str, got int)"),
    (lambda p: p.run_snippet(None), "Argument 'snippet_name' has incorrect type (expected str, got NoneType)"),
    (lambda p: p.handle_missing("custom", []), "missing 1 required positional argument: 'custom_value'"),
    (lambda p: p.run_custom_sql("SELECT 1"), "missing 1 required positional argument: 'sql_table_name'"),
])
def test_builders_refuse_wrong_arguments_before_sending(call, message):
    proc = Process(None, None)
    with pytest.raises(TypeError) as err:
        call(proc)
    assert message in str(err.value)


def test_sort_flags_are_settled(sdk_logs):
    proc = Process(None, None)
    sent = []
    proc.run_step = lambda step, record_step=True: sent.append(step.step_params[StepParam.ASCENDING_LIST])
    flags = ["x", "y"]
    proc.sort_column(["a", "b"])
    proc.sort_column(["a", "b"], flags)
    proc.sort_column(["a", "b"], [False])
    proc.sort_column([], [])
    assert sent == [[True, True], flags, [True, True], []] and sent[1] is flags
    assert sdk_logs.lines("warning") == ["sort_column: ascending holds 1 flags for 2 columns; every column sorts ascending"]


def test_join_and_code_refusals(tmp_path):
    proc = Process(None, None)
    for conn in (None, {}, ""):
        with pytest.raises(ValueError, match="^Right conn_conf to join must be provided$"):
            proc.join(conn, "a", "b")
    listed = tmp_path / "conn.json"
    listed.write_text('[{"conn_type": "LOCAL_FILE"}]')
    nothing = tmp_path / "null.json"
    nothing.write_text("null")
    for conn in ([1], 5, "[1]", "5", '"x"', str(listed), str(nothing), "\ufeff[1]", "\ufeff null\n"):  # JSON of no object
        with pytest.raises(ValueError) as err:
            proc.join(conn, "a", "b")
        assert str(err.value) == "Wrong conn_conf. Please provide a dict, json string or path to a json file"
    with pytest.raises(AttributeError, match="^Could not capture custom code$") as err:
        proc.run_custom_code(5)
    assert str(err.value.__cause__) == "Parameter passed as custom code is not a function (not callable)"
    with pytest.raises(AttributeError, match="^Could not capture custom code$") as err:
        proc.run_custom_code(len)
    assert isinstance(err.value.__cause__, TypeError)
    with pytest.raises(FileNotFoundError) as err:
        proc.run_snippet("missing.py")
    assert str(err.value) == ("Could not locate snippet 'missing.py'. Please make sure snippets/missing.py.py "
                              "exists in the same directory as where the snippet is run from.")
    assert err.value.__cause__ is None


def test_get_eng_on_the_class():
    import pandas as pd
    from tarvenacore.basekinds import TRVEng
    assert Process.get_eng(pd.DataFrame()) == TRVEng.PANDAS


def test_snippet_beside_an_outer_caller_in_home(isolated_env, monkeypatch, tmp_path):
    import importlib.util

    home = isolated_env
    (home / "work" / "snippets").mkdir(parents=True)
    (home / "work" / "snippets" / "tidy.py").write_text("def tidy(df):\n    return df\n")
    (home / "work" / "outer.py").write_text("import inner\n\ndef go(proc):\n    return inner.go(proc)\n")
    (home / "lib").mkdir()
    (home / "lib" / "inner.py").write_text("def go(proc):\n    proc.run_snippet('tidy', level=2, mode='x')\n")
    monkeypatch.syspath_prepend(str(home / "lib"))
    monkeypatch.chdir(tmp_path)
    spec = importlib.util.spec_from_file_location("outer", home / "work" / "outer.py")
    outer = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(outer)

    class Recording(Process):
        def run_step(self, step, record_step=True):
            self.seen = step

    proc = Recording(None, None)
    outer.go(proc)
    params = {k.value: v for k, v in proc.seen.step_params.items()}
    assert params["SNIPPET_PATH"] == "~/work/snippets/tidy.py"
    assert list(params["SNIPPET_PARAMS"].items()) == [("level", 2), ("mode", "x")]
    assert base64.b64decode(params["CODE_BLOCK"]).decode() == "def tidy(df):\n    return df\n"
