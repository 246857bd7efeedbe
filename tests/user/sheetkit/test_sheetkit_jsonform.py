"""The worksheet JSON form: the trimmed copy, the fallback conversion, reading
back, and byte-identical round trips of a worksheet holding every step kind."""
import base64
import datetime as dt
import json
import logging
import threading
from collections import OrderedDict

import pandas as pd
import pytest

from tarvenacore.api_base import EngConf, LocalFileConnConf, PostgresqlConnConf, S3ConnConf
from tarvenacore.sampling import SamplingSettings
from tarvenacore.sheetkit import ActivityLog, ActivityState, ActivityType, ColViewStat, Worksheet
from tarvenacore.steps import Step, StepParam, StepType

P = StepParam
CODE = base64.b64encode(b"def f(df):\n    return df\n").decode()

# one valid step of every kind
EVERY_KIND = {
    StepType.LOAD: {P.CONN_CONF: LocalFileConnConf(file_path="~/data/a.csv"), P.NODE_ENG_CONF: EngConf()},
    StepType.SAVE: {P.CONN_CONF: S3ConnConf(aws_access_key_id="AK", aws_secret_access_key="SK", s3_bucket="b")},
    StepType.JOIN: {P.CONN_CONF: LocalFileConnConf(file_path="/r.csv"), P.LEFT_KEY_COLUMN_NAME: "k",
                    P.RIGHT_KEY_COLUMN_NAME: "k", P.JOIN_TECHNIQUE: "inner", P.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                    P.JOIN_SUMMARY_COLUMN: None},
    StepType.DELETE_COLUMNS: {P.COLUMN_LIST: ["x"]},
    StepType.RENAME_COLUMN: {P.FROM_COLUMN_NAME: "a", P.TO_COLUMN_NAME: "b"},
    StepType.RENAME_COLUMNS: {P.COLUMNS_DICT: {"a": "b"}},
    StepType.CHANGE_COLUMN_TYPE: {P.COLUMN_NAME: "a", P.COLUMN_TYPE: "float64"},
    StepType.RUN_FILTER: {P.FILTER_EXPRESSION: "a > 1"},
    StepType.RUN_FORMULA: {P.NEW_COLUMN_NAME: "c", P.FORMULA_EXPRESSION: "col[a] * 2"},
    StepType.ONE_HOT: {P.COLUMN_NAME: "a", P.COLUMN_PREFIX: "a_"},
    StepType.CATEGORICAL_MAP: {P.COLUMN_NAME: "a", P.COLUMN_SUFFIX: "_m"},
    StepType.SPLIT_COLUMN: {P.COLUMN_NAME: "a", P.SPLIT_USING: ",", P.NUMBER_OF_SPLITS: 2},
    StepType.HANDLE_MISSING: {P.HANDLE_MISSING_TECHNIQUE: "MEAN", P.COLUMN_LIST: ["a"]},
    StepType.UPDATE_VALUES: {P.COLUMN_NAME: "a", P.OLD_VALUE: 1.5, P.NEW_VALUE: float("nan")},
    StepType.RUN_CODE: {P.CODE_BLOCK: CODE},
    StepType.SORT: {P.COLUMN_LIST: ["a"], P.ASCENDING_LIST: [True]},
    StepType.GROUP_BY: {P.COLUMN_LIST: ["a"], P.GROUP_BY_AGG_DICT: {"b": ["sum"]}},
    StepType.TIME_SAMPLE: {P.TIME_SAMPLE_DATE_COL: "d", P.TIME_SAMPLE_SUMMARY_COL: "v",
                           P.TIME_SAMPLE_AGG_METHOD: "sum", P.TIME_SAMPLE_FREQUENCY: "D"},
    StepType.PREDICT_API: {P.PREDICT_API_URL: "https://m/predict", P.PREDICT_API_TOKEN: None},
    StepType.RUN_SQL: {P.CODE_BLOCK: CODE, P.TABLE_NAME: "t"},
    StepType.NODE_HANDLE_MISSING_INFER: {P.COLUMN_LIST: ["a"]},
    StepType.NODE_PREDICT: {P.NEW_COLUMN_NAME: "p", P.COLUMN_LIST: ["a"]},
    StepType.NODE_MODEL_BUILD: {P.MODEL_CONF: {"model": "x"}},
    StepType.NODE_RUN_SQL: {P.CODE_BLOCK: CODE, P.TABLE_NAME: "t"},
}


def write(ws):
    return json.dumps(ws.get_trimmed_sheetkit_for_json(), default=ws.json_converter, indent=2)


def full_worksheet():
    ws = Worksheet(sheetkit_name="Ventes é 😀")
    ws.step_list += [Step(kind, step_params=dict(params), run_on_node=kind.startswith("NODE_") or None)
                     for kind, params in EVERY_KIND.items()]
    assert set(s.step_type for s in ws.step_list) == set(StepType)
    ws.export_data_step = Step(StepType.SAVE, step_params={P.CONN_CONF: S3ConnConf(aws_secret_access_key="SK2")})
    ws.build_model_step = Step(StepType.PREDICT_API, step_params={P.PREDICT_API_URL: "u", P.PREDICT_API_TOKEN: "TOK"})
    ws.activity_log_list += [ActivityLog(ActivityState.ERROR, "failed", ActivityType.COMMENT, "ann"), ActivityLog()]
    ws.col_view_stat_list += [ColViewStat("a", 0, True, False, 120, 1), ColViewStat("b", 1)]
    ws.sampling_settings.total_rows = 800
    ws.load_df(pd.DataFrame({"a": [1]}))
    return ws


def test_every_step_kind_round_trips_byte_identical(capture_logs):
    logs = capture_logs("tarvena.core")
    ws = full_worksheet()
    text = write(ws)
    back = Worksheet.create_from_dict(json.loads(text))
    again = write(back)
    assert again == text
    assert logs.lines("WARNING") == [] and logs.lines("ERROR") == []
    assert back.sheetkit_uuid == ws.sheetkit_uuid and back.sheetkit_name == ws.sheetkit_name
    assert [s.step_type for s in back.step_list] == list(EVERY_KIND)
    assert back.load_step_conn_conf.file_path == "~/data/a.csv"
    assert (back.df, back.original_df, back.busy, back.keep_original_df) == (None, None, False, True)
    assert back.busy_internal_lock is not ws.busy_internal_lock
    assert back.sampling_settings.total_rows == 800
    assert [(v.col_name, v.width) for v in back.col_view_stat_list] == [("a", 120), ("b", -1)]
    assert [(e.activity_state, e.activity_username) for e in back.activity_log_list] == [
        (ActivityState.ERROR, "ann"), (ActivityState.SUCCESSFUL, None)]
    assert back.activity_log_list[0].log_time == ws.activity_log_list[0].log_time


def test_written_text_layout_and_secrets():
    ws = full_worksheet()
    text = write(ws)
    d = json.loads(text)
    assert list(d) == list(vars(ws))
    assert text.isascii() and "\\u00e9" in text and "\\ud83d\\ude00" in text
    assert (d["df"], d["original_df"], d["busy_internal"], d["busy_internal_lock"], d["keep_original_df"]) == (
        None, None, None, None, True)
    save = d["step_list"][1]["step_params"]["CONN_CONF"]
    assert save["aws_secret_access_key"] is None and save["aws_access_key_id"] is None
    assert d["export_data_step"]["step_params"]["CONN_CONF"]["aws_secret_access_key"] is None
    assert d["build_model_step"]["step_params"]["PREDICT_API_TOKEN"] is None
    # the live steps keep their secrets and token
    assert ws.step_list[1].step_params[P.CONN_CONF].aws_secret_access_key == "SK"
    assert ws.export_data_step.step_params[P.CONN_CONF].aws_secret_access_key == "SK2"
    assert ws.build_model_step.step_params[P.PREDICT_API_TOKEN] == "TOK"
    assert isinstance(d["activity_log_list"][0]["log_time"], float)
    assert '"OLD_VALUE": 1.5' in text and '"NEW_VALUE": NaN' in text


def test_the_live_load_step_keeps_what_the_user_gave():
    """Only the written copy is cleared: the worksheet's own load step keeps its connection."""
    conf = S3ConnConf(aws_secret_access_key="SK", file_path="/data/Bearer tokens.csv")
    ws = Worksheet()
    ws.step_list.append(Step(StepType.LOAD, step_params={P.CONN_CONF: conf}))
    text = write(ws)
    assert '"SK"' not in text and json.loads(text)["step_list"][0]["step_params"]["CONN_CONF"]["file_path"] == (
        "/data/Bearer tokens.csv")
    assert ws.load_step.step_params[P.CONN_CONF] is conf and conf.aws_secret_access_key == "SK"
    assert write(ws) == text


@pytest.mark.parametrize("settings, kept", [
    ({"passwd": "S1"}, {}), ({"pwd": "S1"}, {}), ({"db_PWD": "S1"}, {}), ({"api_key": "S1"}, {}),
    ({"apikey": "S1"}, {}), ({"client_secret": "S1"}, {}), ({"private_key_pem": "S1"}, {}),
    ({"connection_url": "postgresql://ann:S1@db.example:5432/sales"},
     {"connection_url": "postgresql://ann@db.example:5432/sales"}),
    ({"url": "jdbc:postgresql://ann:p@S1#x@db.example/sales?ssl=1"},
     {"url": "jdbc:postgresql://ann@db.example/sales?ssl=1"}),
    # a URL without a password, and one with a port and an "@" in its path, stay as they are
    ({"url": "mysql://ann@db.example/sales", "host": "db.example"},
     {"url": "mysql://ann@db.example/sales", "host": "db.example"}),
    ({"url": "http://db.example:80/a@b"}, {"url": "http://db.example:80/a@b"}),
    # names that only look like those of credentials, and values beside them, stay
    pytest.param({"authenticator": "snowflake", "hosts": ["sasha-db", "db2"], "url": "mysql://db/x?ssl=1&user=ann"},
                 {"authenticator": "snowflake", "hosts": ["sasha-db", "db2"], "url": "mysql://db/x?ssl=1&user=ann"},
                 id="look-alikes"),
    # names of credentials beyond "password" and "token"
    *[pytest.param({name: "S1", "host": "h"}, {"host": "h"}, id=name)
      for name in ("account_key", "AccountKey", "passphrase", "sas", "ssh_key", "token", "secret", "password2",
                   "db_password_2", "hmac_key", "secret_value", "token_value", "auth_header", "sslkey", "tls_key")],
    # a login mechanism is written as its name; credentials in its place go
    pytest.param({"auth": "KERBEROS", "authenticator": "oauth", "auth_mechanism": "PLAIN"},
                 {"auth": "KERBEROS", "authenticator": "oauth", "auth_mechanism": "PLAIN"}, id="mechanisms"),
    # credentials inside texts: URL queries, JDBC, ODBC, ADO.NET and DSN strings, JSON texts
    pytest.param({"url": "postgresql://db.example/sales?user=ann&password=S1&sslmode=require"},
                 {"url": "postgresql://db.example/sales?user=ann&password=&sslmode=require"}, id="URL query"),
    pytest.param({"url": "jdbc:sqlserver://db.example:1433;databaseName=sales;user=ann;password=S1;encrypt=true"},
                 {"url": "jdbc:sqlserver://db.example:1433;databaseName=sales;user=ann;password=;encrypt=true"},
                 id="JDBC"),
    pytest.param({"url": "jdbc:oracle:thin:ann/S1@db.example:1521/sales"},
                 {"url": "jdbc:oracle:thin:ann@db.example:1521/sales"}, id="JDBC user/password"),
    pytest.param({"odbc_connect": "Driver={ODBC Driver 18};Server=db.example;Uid=ann;Pwd=S1;Encrypt=yes"},
                 {"odbc_connect": "Driver={ODBC Driver 18};Server=db.example;Uid=ann;Pwd=;Encrypt=yes"}, id="ODBC"),
    pytest.param({"odbc_connect": "Server=db.example;PWD={S1;x}}y};Encrypt=yes"},
                 {"odbc_connect": "Server=db.example;PWD={};Encrypt=yes"}, id="ODBC braced"),
    pytest.param({"connection_string": "Server=db.example;User ID=ann;Password=S1 x;Database=sales"},
                 {"connection_string": "Server=db.example;User ID=ann;Password=;Database=sales"}, id="ADO.NET"),
    pytest.param({"conn_str": "AccountName=acc;AccountKey=S1==;EndpointSuffix=core.windows.net"},
                 {"conn_str": "AccountName=acc;AccountKey=;EndpointSuffix=core.windows.net"}, id="storage string"),
    pytest.param({"dsn": "host=db.example user=ann password=S1 dbname=sales"},
                 {"dsn": "host=db.example user=ann password= dbname=sales"}, id="DSN"),
    pytest.param({"dsn": "host=db.example password='S1 \\' x' dbname=sales"},
                 {"dsn": "host=db.example password='' dbname=sales"}, id="DSN quoted"),
    pytest.param({"account_url": "https://acc.blob.core.windows.net/c?sv=2022-11-02&sig=S1%3D"},
                 {"account_url": "https://acc.blob.core.windows.net/c?sv=2022-11-02&sig="}, id="SAS URL"),
    pytest.param({"extra": '{"password": "S1", "port": 5432}'}, {"extra": '{"password": "", "port": 5432}'},
                 id="JSON text"),
    # a URL password holding "/" or blanks
    pytest.param({"url": "postgresql://ann:S1/x y@db.example/sales"}, {"url": "postgresql://ann@db.example/sales"},
                 id="URL password with / and blank"),
    # nested containers and pairs
    pytest.param({"connect_args": {"password": "S1", "sslmode": "require"}},
                 {"connect_args": {"password": None, "sslmode": "require"}}, id="nested dict"),
    pytest.param({"urls": ["http://ann:S1@h1:9200", "http://h2:9200"]},
                 {"urls": ["http://ann:@h1:9200", "http://h2:9200"]}, id="list of URLs"),
    pytest.param({"options": {"hosts": [{"url": "mysql://ann:S1@h1/db", "secret_key": "S1"}]}},
                 {"options": {"hosts": [{"url": "mysql://ann@h1/db", "secret_key": None}]}}, id="deeply nested"),
    pytest.param({"http_auth": ("ann", "S1")}, {}, id="pair"),
    pytest.param({"basic_auth": ["ann", "S1"]}, {}, id="basic_auth"),
    pytest.param({"connect_args": [("user", "ann"), ("password", "S1")]},
                 {"connect_args": [["user", "ann"], ["password", None]]}, id="name and value pairs"),
], ids=lambda v: next(iter(v), "none") if isinstance(v, dict) else None)
def test_credentials_under_every_name_are_cleared(settings, kept):
    ws = Worksheet()
    conf = PostgresqlConnConf(**settings)
    ws.step_list += [Step(StepType.LOAD, step_params={P.CONN_CONF: PostgresqlConnConf(**settings)}),
                     Step(StepType.SAVE, step_params={P.CONN_CONF: conf})]
    text = write(ws)
    assert "S1" not in text
    for step in json.loads(text)["step_list"]:
        written = step["step_params"]["CONN_CONF"]
        assert {k: written[k] for k in settings if written[k] is not None} == kept
    assert vars(conf) == vars(PostgresqlConnConf(**settings))  # the live SAVE step keeps its settings


def test_new_worksheet_is_written_whole():
    ws = Worksheet()
    d = json.loads(write(ws))
    assert d["sheetkit_uuid"] == ws.sheetkit_uuid and d["sheetkit_name"] is None
    assert d["activity_log_list"] == d["step_list"] == d["col_view_stat_list"] == []
    assert d["export_data_step"] is None and d["sampling_settings"] == vars(SamplingSettings())


class ThreadHolder:
    def __init__(self):
        self.x = 1


@pytest.mark.parametrize("value, expected", [
    (pd.DataFrame({"a": [1]}), ""), (threading.Lock(), ""), (logging.getLogger("x"), ""),
    (ThreadHolder(), ""), (SamplingSettings(), vars(SamplingSettings())),
])
def test_json_converter(value, expected):
    assert Worksheet.json_converter(value) == expected
    assert Worksheet().json_converter(value) == expected


def test_json_converter_dates_and_refusals():
    naive = dt.datetime(2024, 3, 7, 13, 5, 9, 250000)
    assert Worksheet.json_converter(naive) == naive.timestamp()
    aware = dt.datetime(2024, 1, 1, tzinfo=dt.timezone.utc)
    assert Worksheet.json_converter(aware) == 1704067200.0
    for value in (dt.date(2024, 1, 1), {1, 2}):
        with pytest.raises(AttributeError):
            Worksheet.json_converter(value)


def test_read_missing_null_and_ignored_keys(capture_logs):
    logs = capture_logs("tarvena.core")
    ws = Worksheet.create_from_dict({})
    assert len(logs.lines("WARNING")) == 8
    assert ws.step_list == [] and ws.sheetkit_name is None and ws.df is None and ws.original_df is None
    logs.records.clear() if hasattr(logs, "records") else None
    n = len(logs.lines())
    ws = Worksheet.create_from_dict({"sheetkit_uuid": "u", "sheetkit_name": None, "step_list": None,
                                     "export_data_step": None, "build_model_step": None, "sampling_settings": None,
                                     "activity_log_list": None, "col_view_stat_list": None,
                                     "keep_original_df": False, "df": "x", "other": 1})
    assert len(logs.lines()) == n
    assert ws.sheetkit_uuid == "u" and ws.step_list == [] and ws.keep_original_df is True


def test_bad_step_is_skipped_with_a_warning(capture_logs):
    logs = capture_logs("tarvena.core")
    good = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"]}, "run_on_node": None}
    bad = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"], "X": 1, "Y": 2}, "run_on_node": None}
    ws = Worksheet.create_from_dict({"step_list": [good, bad, dict(good, step_type="DELETE_COLUMNS"), "junk"]})
    assert [s.step_type for s in ws.step_list] == [StepType.SORT, StepType.DELETE_COLUMNS]
    warnings = [w for w in logs.lines("WARNING") if "step_list" in w and "Skipped" in w]
    assert len(warnings) == 2 and "step 2 (SORT)" in warnings[0] and "AssertionError" in warnings[0]
    assert "step 4" in warnings[1]


@pytest.mark.parametrize("value", [None, OrderedDict(), [("a", 1)]])
def test_create_from_dict_needs_a_dict(value):
    with pytest.raises(TypeError, match="sheetkit_dict"):
        Worksheet.create_from_dict(value)


def test_bad_list_element_empties_that_list_only(capture_logs):
    logs = capture_logs("tarvena.core")
    ws = Worksheet.create_from_dict({"col_view_stat_list": [{"col_name": "a"}, 5], "sheetkit_name": "n",
                                     "step_list": "not a list"})
    assert ws.col_view_stat_list == [] and ws.sheetkit_name == "n" and ws.step_list == []
    errors = logs.lines("ERROR")
    assert any("col_view_stat_list" in e for e in errors) and any("step_list" in e for e in errors)


@pytest.mark.parametrize("key, value, check", [
    ("sampling_settings", {"total_rows": "many"}, lambda ws: ws.sampling_settings.total_rows is None),
    ("activity_log_list", {"log_time": 1.0}, lambda ws: ws.activity_log_list == []),
    ("export_data_step", ["SORT"], lambda ws: ws.export_data_step is None),
    ("build_model_step", {"step_type": "NOPE", "step_params": {}}, lambda ws: ws.build_model_step is None),
    ("activity_log_list", [{"activity_type": "CHAT", "activity_text": "kept"}],
     lambda ws: [e.activity_text for e in ws.activity_log_list] == ["kept"]),
])
def test_wrong_typed_fields_keep_defaults(capture_logs, key, value, check):
    logs = capture_logs("tarvena.core")
    ws = Worksheet.create_from_dict({key: value, "sheetkit_name": "still read"})
    assert check(ws) and ws.sheetkit_name == "still read"
    assert any(key in line or "activity_type" in line for line in logs.lines("ERROR"))


def test_many_steps_that_cannot_be_read_give_one_warning_per_kind(capture_logs, monkeypatch):
    """A file of many copies of one unreadable step: each copy is skipped, one warning tells how many, and the
    step is rebuilt (and the deserializer asked) once per kind, not once per copy."""
    logs = capture_logs("tarvena.core")
    calls = []
    create = Step.create_from_dict
    monkeypatch.setattr(Step, "create_from_dict", staticmethod(lambda d: calls.append(1) or create(d)))
    bad = {"step_type": "NO_SUCH_KIND", "step_params": {}, "run_on_node": None}
    good = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"]}, "run_on_node": None}
    other = {"step_type": "SORT", "step_params": {"COLUMN_LIST": ["a"], "X": 1, "Y": 2}, "run_on_node": None}
    entries = [dict(bad) for _ in range(5000)] + [good, dict(good), other]
    ws = Worksheet.create_from_dict({"step_list": entries})
    assert [s.step_type for s in ws.step_list] == [StepType.SORT, StepType.SORT]
    assert len(calls) == 4  # each step kept is its own record; the 5000 copies are tried once
    warnings = [w for w in logs.lines("WARNING") if "Skipped" in w]
    assert len(warnings) == 2
    assert warnings[0].startswith('Skipped step 1 (NO_SUCH_KIND) of "step_list": ')
    assert warnings[0].endswith(" and 4999 more like it") and "step 5003 (SORT)" in warnings[1]
    assert Worksheet._read_saved_steps(entries)[1] == ["1 (NO_SUCH_KIND) and 4999 more like it", "5003 (SORT)"]
