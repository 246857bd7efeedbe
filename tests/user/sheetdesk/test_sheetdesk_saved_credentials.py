"""No credential reaches a saved worksheet file, and nothing else a step
holds is changed: a value is cleared because of what its parameter is, and
every parameter of every step kind and every field of every connection kind
has a declared role (the tables are walked here from the step model's and the
connection classes' own lists). A connection (of the load step, of a later
step or of the export step, as a record, a dictionary or JSON text) is written
as its copy without secrets, each field by its role: secrets cleared, the
credentials in addresses (login forms whatever the kind), headers and options
cleared, queries, paths and mechanism names written as they are; the
prediction token is cleared; settings a step hands to other code (snippet
parameters, model settings, engine options) and the service and model
addresses lose the credentials they hold, at any depth of mappings, lists,
tuples and record objects, in every form a text holds one. Column names, sort
keys, formulas, filters, code, patterns and values are data or programs:
written exactly as they are, so a reopened worksheet replays to the same
frame. Only the written copy is cleared: the live steps keep what the user
gave. Activity entries about a step are made from its cleared copy. What a
worksheet file cannot hold is refused, naming where it is. Steps reach a file
by one road only: the worksheet's JSON form."""
import base64
import binascii
import collections
import dataclasses
import json
import keyword
import os
import re
import string
import struct
import tempfile
import types
import zipfile
from pathlib import Path
from urllib.parse import quote

import pandas as pd
import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvenacore.api_base import (CustomDbConnConf, LocalFileConnConf, OracleConnConf, PostgresqlConnConf,
                                  S3ConnConf, TeradataConnConf)
from tarvenacore.sheetdesk import WorksheetManager
from tarvenacore.sheetkit import Worksheet
from tarvenacore.steps import Step, StepParam as P, StepType

ROOT = Path(__file__).resolve().parents[3]
CODE = base64.b64encode(b"def f(df, **kw):\n    return df\n").decode()
SECRET = "S3cr3tQ"

try:
    import pydantic
except ImportError:  # pragma: no cover - pydantic comes with the test extra (MLflow, Airflow)
    pydantic = None


@dataclasses.dataclass(frozen=True)
class Options:
    password: object = None
    sslmode: str = "require"


Login = collections.namedtuple("Login", "user password")


@dataclasses.dataclass
class Inner:
    inner: object = None


if pydantic is not None:
    class ModelOptions(pydantic.BaseModel):
        password: str | None = None
        sslmode: str = "require"

    class ModelInner(pydantic.BaseModel):
        model_config = pydantic.ConfigDict(arbitrary_types_allowed=True)
        inner: object = None


def file_contents(path):
    """The file's bytes and every member decompressed, each with the layers
    of base64 it holds decoded too (the "meta_data" member is JSON in two).
    A compressed member's bytes are read decompressed alone: as written they
    are no text, and vary with what the member holds (a time), so that a
    short mark could stand in them by chance."""
    raw = path.read_bytes()
    with zipfile.ZipFile(path) as archive:
        packed = []
        for info in archive.infolist():
            if info.compress_type == zipfile.ZIP_STORED:
                continue
            name_len, extra_len = struct.unpack("<HH", raw[info.header_offset + 26:info.header_offset + 30])
            start = info.header_offset + 30 + name_len + extra_len
            packed.append((start, start + info.compress_size))
        kept, at = [], 0
        for start, end in sorted(packed):
            kept.append(raw[at:start])
            at = end
        out = [b"".join(kept) + raw[at:]]
        for name in archive.namelist():
            data = archive.read(name)
            out.append(data)
            while data:
                try:
                    data = base64.b64decode(data, validate=True)
                except (binascii.Error, ValueError):
                    break
                out.append(data)
    return b"\n".join(out)


def save(steps=(), export=None, build=None, frame=None):
    """(result, saved JSON text or None, every byte of the file decoded): a
    worksheet holding the steps (and the frame, when given), saved through
    the worksheet manager's save road; the text is the file's "meta_data"
    member, decoded."""
    m = WorksheetManager()
    if frame is not None:
        m.load_df(frame)
    m.sheetkit.step_list.extend(steps)
    m.sheetkit.export_data_step = export
    m.sheetkit.build_model_step = build
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "sheet.trv"
        result = m.save_sheetkit_to_local_path(str(path), include_data=frame is not None)
        if not path.exists():
            return result, None, None
        with zipfile.ZipFile(path) as archive:
            text = base64.b64decode(base64.b64decode(archive.read("meta_data"))).decode()
        return result, text, file_contents(path)


def saved(**kwargs):
    result, text, _ = save(**kwargs)
    assert result.success, result.msg
    return text


def plain(value):
    """What the JSON form writes for a value that holds no credential."""
    return json.loads(json.dumps(value, default=Worksheet.json_converter))


# where a value stands: (the save's arguments for it, the written value read back)
HOLDERS = {
    "load connection": (
        lambda v: {"steps": [Step(StepType.LOAD, {P.CONN_CONF: PostgresqlConnConf(host="db.example", options=v)})]},
        lambda d: d["step_list"][0]["step_params"]["CONN_CONF"]["options"]),
    "later connection as a dictionary": (
        lambda v: {"steps": [Step(StepType.SAVE, {P.CONN_CONF: {"conn_type": "POSTGRESQL", "options": v}})]},
        lambda d: d["step_list"][0]["step_params"]["CONN_CONF"]["options"]),
    "export connection": (
        lambda v: {"export": Step(StepType.SAVE, {P.CONN_CONF: S3ConnConf(s3_bucket="b", endpoint_url=v)})},
        lambda d: d["export_data_step"]["step_params"]["CONN_CONF"]["endpoint_url"]),
    "snippet parameters": (
        lambda v: {"steps": [Step(StepType.RUN_CODE, {P.CODE_BLOCK: CODE, P.SNIPPET_PATH: "s.py",
                                                     P.SNIPPET_PARAMS: {"options": v, "rows": 10}})]},
        lambda d: d["step_list"][0]["step_params"]["SNIPPET_PARAMS"]["options"]),
    "model settings": (
        lambda v: {"build": Step(StepType.NODE_MODEL_BUILD, {P.MODEL_CONF: {"options": v}}, run_on_node=True)},
        lambda d: d["build_model_step"]["step_params"]["MODEL_CONF"]["options"]),
    "engine options": (
        lambda v: {"steps": [Step(StepType.JOIN, {
            P.CONN_CONF: {"conn_type": "DISKVIEW", "file_path": "/d/r.csv"}, P.LEFT_KEY_COLUMN_NAME: "a",
            P.RIGHT_KEY_COLUMN_NAME: "a", P.JOIN_TECHNIQUE: "inner", P.JOIN_SUFFIX_FOR_OVERLAP: "_r",
            P.JOIN_SUMMARY_COLUMN: "s", P.NODE_ENG_CONF: {"eng_type": "SPARK", "options": v}})]},
        lambda d: d["step_list"][0]["step_params"]["NODE_ENG_CONF"]["options"]),
}
# a connection's address fields, of any kind: a login before the host needs no scheme there, nor Oracle's
# user/password@connect a driver prefix
ADDRESSES = {
    "host address": (
        lambda v: {"steps": [Step(StepType.LOAD, {P.CONN_CONF: PostgresqlConnConf(host=v, port=5432)})]},
        lambda d: d["step_list"][0]["step_params"]["CONN_CONF"]["host"]),
    "Oracle address": (
        lambda v: {"steps": [Step(StepType.SAVE, {P.CONN_CONF: {"conn_type": "ORACLE", "host": "h", "dsn": v}})]},
        lambda d: d["step_list"][0]["step_params"]["CONN_CONF"]["dsn"]),
    "custom database address": (
        lambda v: {"steps": [Step(StepType.LOAD, {P.CONN_CONF: CustomDbConnConf(host="h", dsn=v)})]},
        lambda d: d["step_list"][0]["step_params"]["CONN_CONF"]["dsn"]),
    "custom database host": (
        lambda v: {"export": Step(StepType.SAVE, {P.CONN_CONF: CustomDbConnConf(host=v)})},
        lambda d: d["export_data_step"]["step_params"]["CONN_CONF"]["host"]),
}
HOLDERS.update(ADDRESSES)
# (a field written as it is)
AS_WRITTEN = {
    "query": (
        lambda v: {"steps": [Step(StepType.LOAD, {P.CONN_CONF: PostgresqlConnConf(host="h", query=v)})]},
        lambda d: d["step_list"][0]["step_params"]["CONN_CONF"]["query"]),
}


def written(holder, value, contents=None):
    """(the saved JSON text, the written value read back); `contents`, a
    list, gets every byte of the file decoded."""
    build, read = {**HOLDERS, **AS_WRITTEN}[holder]
    result, text, every_byte = save(**build(value))
    assert result.success, result.msg
    if contents is not None:
        contents.append(every_byte)
    return text, read(json.loads(text))


# --- every form, in a connection -------------------------------------------------------

FORMS = [
    pytest.param(f"https://ghp_{SECRET}@git.example/team/r.git", "https://git.example/team/r.git",
                 id="URL user token"),
    pytest.param(f"https://maps.example/api?key={SECRET}&zoom=3", "https://maps.example/api?key=&zoom=3",
                 id="key in a query"),
    pytest.param(f"https://h.example/x?access_token={SECRET}&sig={SECRET}2&client_secret={SECRET}3&page=2",
                 "https://h.example/x?access_token=&sig=&client_secret=&page=2", id="credential names in a query"),
    pytest.param(f"https://h.example/x?pass%77ord={SECRET}&page=2", "https://h.example/x?pass%77ord=&page=2",
                 id="percent-encoded name"),
    pytest.param(f"redirect=https%3A%2F%2Fann%3A{SECRET}%40h.example%2Fx",
                 "redirect=https%3A%2F%2Fann%3A%40h.example%2Fx", id="percent-encoded URL"),
    pytest.param(f"Accept: text/csv\r\nAuthorization: Bearer {SECRET}\r\nX-Trace: 1",
                 "Accept: text/csv\r\nAuthorization: \r\nX-Trace: 1", id="Authorization header in a text"),
    pytest.param(["Accept: text/csv", f"Authorization: Bearer {SECRET}"], ["Accept: text/csv", "Authorization: "],
                 id="header lines in a list"),
    pytest.param(["-H", f"Bearer {SECRET}"], ["-H", "Bearer "], id="bearer token in a list"),
    pytest.param(f"jdbc:oracle:thin:scott/{SECRET}@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))",
                 "jdbc:oracle:thin:scott@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))",
                 id="Oracle TNS descriptor"),
    pytest.param(f"https://h.example/cb#access_token={SECRET}&token_type=bearer",
                 "https://h.example/cb#access_token=&token_type=bearer", id="token in a URL fragment"),
    pytest.param([{"name": "Cookie", "value": f"sid={SECRET}"}, {"name": "Accept", "value": "text/csv"}],
                 [{"name": "Cookie", "value": None}, {"name": "Accept", "value": "text/csv"}], id="HAR cookie"),
    pytest.param({"Ocp-Apim-Subscription-Key": SECRET, "bearer": SECRET, "max_tokens": 256},
                 {"Ocp-Apim-Subscription-Key": None, "bearer": None, "max_tokens": 256},
                 id="credential nouns and kinds of key"),
    pytest.param(f"---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\n{SECRET}\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
                 "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY -------- END SSH2 ENCRYPTED PRIVATE KEY ----", id="SSH2 key"),
    pytest.param(f"PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\n{SECRET}\nPrivate-MAC: ab",
                 "PuTTY-User-Key-File-3: ssh-ed25519\nPrivate-Lines: 1\nPrivate-MAC: ab", id="PuTTY key"),
    pytest.param(f"curl -u ann:{SECRET} --password {SECRET}2 https://h/x", "curl -u ann: --password '' https://h/x",
                 id="command line"),
    pytest.param(f"postgresql://ann:pa://{SECRET}@db.example/sales", "postgresql://ann@db.example/sales",
                 id="URL password holding ://"),
    pytest.param(f"postgresql://ann:2024/{SECRET}@db.example/sales", "postgresql://ann@db.example/sales",
                 id="URL password of digits then /"),
    pytest.param(f"postgresql://ann:pa\n{SECRET}@db.example/sales", "postgresql://ann@db.example/sales",
                 id="URL password holding a line feed"),
    pytest.param(types.SimpleNamespace(password=SECRET, sslmode="require"), {"password": None, "sslmode": "require"},
                 id="SimpleNamespace"),
    pytest.param(Options(password=SECRET), {"password": None, "sslmode": "require"}, id="dataclass"),
    pytest.param("pydantic", {"password": None, "sslmode": "require"}, id="pydantic model"),
    # a named tuple is written as a list: its field names are only in the value
    pytest.param(Login("ann", SECRET), ["ann", None], id="named tuple"),
    pytest.param(json.dumps(json.dumps({"password": SECRET, "port": 5432})),
                 json.dumps(json.dumps({"password": "", "port": 5432})), id="escaped JSON text"),
    pytest.param(json.dumps({"password": f'{SECRET}"x', "port": 5432}), '{"password": "", "port": 5432}',
                 id="JSON text with an escaped quote"),
    pytest.param(f"jdbc:oracle:thin:scott/{SECRET}@dbhost:1521:orcl", "jdbc:oracle:thin:scott@dbhost:1521:orcl",
                 id="Oracle thin user/password@host:port:SID"),
    pytest.param(f"-----BEGIN PRIVATE KEY-----\nMIIE{SECRET}\nAb+/=\n-----END PRIVATE KEY-----\n",
                 "-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----\n", id="PEM private key"),
    pytest.param({"ssl_key": f"-----BEGIN RSA PRIVATE KEY-----\r\n{SECRET}\r\n-----END RSA PRIVATE KEY-----",
                  "sslmode": "require"},
                 {"ssl_key": None, "sslmode": "require"}, id="PEM under ssl_key"),
    pytest.param({"pkey": f"-----BEGIN OPENSSH PRIVATE KEY-----\n{SECRET}"},
                 {"pkey": "-----BEGIN OPENSSH PRIVATE KEY-----"}, id="PEM under pkey without its end line"),
    pytest.param(f"Accept: text/csv\nCookie: theme=dark; session={SECRET}\nX-Trace: 1",
                 "Accept: text/csv\nCookie: \nX-Trace: 1", id="Cookie header"),
    pytest.param(["Set-Cookie", f"session={SECRET}"], ["Set-Cookie", None], id="Set-Cookie header pair"),
]


@pytest.mark.parametrize("value, expected", FORMS)
def test_every_form_of_credential_is_cleared_from_a_saved_connection(value, expected):
    if value == "pydantic":
        if pydantic is None:
            pytest.skip("pydantic is not installed")
        value = ModelOptions(password=SECRET)
    before = plain(value)
    text, kept = written("load connection", value)
    assert SECRET not in text
    assert kept == expected
    assert plain(value) == before  # the value itself is never changed


@pytest.mark.parametrize("holder", [h for h in HOLDERS if h != "export connection"])
def test_other_step_parameters_are_cleared_too(holder):
    text, kept = written(holder, {"password": SECRET, "url": f"https://ann:{SECRET}@h.example/x", "rows": 3})
    assert SECRET not in text
    assert kept == {"password": None, "url": "https://ann:@h.example/x", "rows": 3}


def test_prediction_address_and_token_of_every_step():
    steps = [Step(StepType.PREDICT_API, {P.PREDICT_API_URL: f"https://m.example/p?api_key={SECRET}",
                                         P.PREDICT_API_TOKEN: SECRET})]
    d = json.loads(saved(steps=steps, build=Step(StepType.PREDICT_API, {P.PREDICT_API_URL: "https://m.example/p",
                                                                         P.PREDICT_API_TOKEN: SECRET})))
    assert d["step_list"][0]["step_params"] == {"PREDICT_API_URL": "https://m.example/p?api_key=",
                                                "PREDICT_API_TOKEN": None}
    assert d["build_model_step"]["step_params"]["PREDICT_API_TOKEN"] is None


def test_column_names_that_look_like_credentials_stay():
    columns = {"password": "object", "api_token": "int64", "key": "float64"}
    steps = [Step(StepType.LOAD, {P.CONN_CONF: PostgresqlConnConf(host="h"), P.DF_DTYPE_DICT: dict(columns)}),
             Step(StepType.RENAME_COLUMNS, {P.COLUMNS_DICT: {"password": "pw_hash", "secret": "s"}}),
             Step(StepType.GROUP_BY, {P.COLUMN_LIST: ["token"], P.GROUP_BY_AGG_DICT: {"passwd": ["sum"]}}),
             Step(StepType.RUN_FILTER, {P.FILTER_EXPRESSION: "password == 'x' and token != 'y'"})]
    params = [s["step_params"] for s in json.loads(saved(steps=steps))["step_list"]]
    assert params[0]["DF_DTYPE_DICT"] == columns
    assert params[1:] == [{"COLUMNS_DICT": {"password": "pw_hash", "secret": "s"}},
                          {"COLUMN_LIST": ["token"], "GROUP_BY_AGG_DICT": {"passwd": ["sum"]}},
                          {"FILTER_EXPRESSION": "password == 'x' and token != 'y'"}]


@pytest.mark.parametrize("holder", sorted(ADDRESSES))
@pytest.mark.parametrize("value, expected", [
    (f"scott/{SECRET}@dbhost:1521/orcl", "scott@dbhost:1521/orcl"),
    (f"ann/{SECRET}@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))",
     "ann@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))"),
    (f"ann:{SECRET}@db.example", "ann:@db.example"),
    (f"jdbc:oracle:thin:scott/{SECRET}@dbhost:1521:orcl", "jdbc:oracle:thin:scott@dbhost:1521:orcl"),
])
def test_a_login_in_an_address_field_of_any_kind_is_cleared(holder, value, expected):
    """The login forms apply by the field's role, whatever the connection's kind."""
    text, kept = written(holder, value)
    assert SECRET not in text and kept == expected


@pytest.mark.parametrize("conf, field, expected", [
    (PostgresqlConnConf(dbname=f"host=db user=etl password={SECRET}"), "dbname", "host=db user=etl password="),
    (PostgresqlConnConf(host="db", database=f"postgresql://etl:{SECRET}@db/sales"), "database",
     "postgresql://etl@db/sales"),
    (CustomDbConnConf(db=f"Server=db;Uid=etl;Pwd={SECRET};Database=sales"), "db", "Server=db;Uid=etl;Pwd=;Database=sales"),
    (TeradataConnConf(host="td", logmech="LDAP", logdata=f"jdoe@@{SECRET}"), "logdata", None),
    (TeradataConnConf(host="td", logmech="LDAP", logdata=f"authcid=jdoe password={SECRET}"), "logdata", None),
    (CustomDbConnConf(servers=f"etl:{SECRET}@db1:5432,db2:5432"), "servers", "etl:@db1:5432,db2:5432"),
    # what a database field names stays as it is
    (PostgresqlConnConf(host="db", dbname="sales"), "dbname", "sales"),
    (CustomDbConnConf(database="/data/x@2.db"), "database", "/data/x@2.db"),
    (TeradataConnConf(host="td", logmech="LDAP"), "logmech", "LDAP"),
], ids=["dbname connection string", "database URL", "db ODBC string", "Teradata logdata", "Teradata LDAP logdata",
        "servers", "a database name", "a database path", "a logon mechanism"])
def test_a_database_field_holding_a_connection_string_or_url_loses_its_password(conf, field, expected):
    """Drivers take a whole connection string or URL in a database field: it is read as an address; a logon
    mechanism's logon data is a credential, whatever its form."""
    before = dict(vars(conf))
    result, text, contents = save(steps=[Step(StepType.LOAD, {P.CONN_CONF: conf})])
    assert result.success, result.msg
    assert json.loads(text)["step_list"][0]["step_params"]["CONN_CONF"][field] == expected
    assert SECRET.encode() not in contents and vars(conf) == before


@pytest.mark.parametrize("holder", ["load connection", "snippet parameters", "query"])
@pytest.mark.parametrize("value", ["user/name@example", "svc/app@prod:1", "ann:b@c"])
def test_outside_an_address_these_are_no_logins(holder, value):
    assert written(holder, value)[1] == value


SETTINGS_HOLDERS = ["load connection", "snippet parameters", "model settings", "engine options"]


@pytest.mark.parametrize("holder", SETTINGS_HOLDERS)
@pytest.mark.parametrize("value, expected", [
    ({"dsn": f"scott/{SECRET}@orcl"}, {"dsn": "scott@orcl"}),
    ({"oracle_dsn": f"scott/{SECRET}@dbhost:1521/orcl"}, {"oracle_dsn": "scott@dbhost:1521/orcl"}),
    ({"connectString": f"ann:{SECRET}@db.example"}, {"connectString": "ann:@db.example"}),
    ({"DB-Host": [f"ann/{SECRET}@(DESCRIPTION=(ADDRESS=(HOST=h)))"]}, {"DB-Host": ["ann@(DESCRIPTION=(ADDRESS=(HOST=h)))"]}),
    ({"target": types.SimpleNamespace(url=f"ann:{SECRET}@db.example")}, {"target": {"url": "ann:@db.example"}}),
    # what other settings hold is no login
    ({"user": "svc/app@prod:1", "note": "ann:b@c", "hostage": "x/y@z", "url": "docs/file@2x.png"},
     {"user": "svc/app@prod:1", "note": "ann:b@c", "hostage": "x/y@z", "url": "docs/file@2x.png"}),
])
def test_a_setting_that_names_an_address_is_read_as_one(holder, value, expected):
    """A settings mapping handed to other code names an address as a connection's field does ("dsn", "db_host"):
    its value loses a login as that field's would."""
    text, kept = written(holder, value)
    assert SECRET not in text and kept == expected


@pytest.mark.parametrize("field, value, expected", [
    ("oracle_dsn", f"scott/{SECRET}@orcl", "scott@orcl"),
    ("db_host", f"ann:{SECRET}@db.example", "ann:@db.example"),
    ("connectString", f"scott/{SECRET}@dbhost:1521/orcl", "scott@dbhost:1521/orcl"),
    ("note", "ann:b@c", "ann:b@c"),
])
def test_a_setting_without_a_row_that_names_an_address_is_read_as_one(field, value, expected):
    """A setting a service adds takes the address role when its name says where the service is."""
    conf = CustomDbConnConf(host="h", **{field: value})
    written_conf = json.loads(saved(steps=[Step(StepType.LOAD, {P.CONN_CONF: conf})]))["step_list"][0]
    assert written_conf["step_params"]["CONN_CONF"][field] == expected
    assert getattr(conf, field) == value


def test_only_address_fields_are_read_as_addresses():
    for conf in (PostgresqlConnConf(host="db.example", application_name="svc/app@prod:1", note="ann:b@c"),
                 OracleConnConf(host="db.example", application_name="svc/app@prod:1", note="ann:b@c")):
        written_conf = json.loads(saved(steps=[Step(StepType.LOAD, {P.CONN_CONF: conf})]))["step_list"][0]
        assert written_conf["step_params"]["CONN_CONF"]["application_name"] == "svc/app@prod:1"
        assert written_conf["step_params"]["CONN_CONF"]["note"] == "ann:b@c"


def test_settings_whose_keys_name_no_credential_reopen_as_written():
    """A key names a credential by its words: not by a credential word inside another word, a plural count or a
    credential word before another word."""
    params = {"max_tokens": 256, "tokenizer": "bert-base", "n_tokens": 3, "secretary": "bob", "auth_method": "oauth",
              "cookie_policy": "strict", "token_column": "tok", "password_column": "pw", "key_column": "id"}
    step = Step(StepType.RUN_CODE, {P.CODE_BLOCK: CODE, P.SNIPPET_PATH: "s.py", P.SNIPPET_PARAMS: params})
    assert_reopened_as_written([step], replay=False)


# everyday settings that were wiped at save, and the credentials beside them
EVERYDAY = {"token_col": "tok", "token_column": "tok", "api_key_column": "k", "password_hash_column": "h",
            "key": "customer_id", "sig_level": 0.05, "pass_rate": 0.8, "use_auth": True, "pad_token_id": 0,
            "eos_token_id": 2, "bos_token_id": 1, "pad_token": "[PAD]", "unk_token": "[UNK]",
            "token_pattern": r"(?u)\b\w+\b", "spark.io.encryption.keySizeBits": 256,
            "spark.yarn.keytab": "/etc/security/etl.keytab"}
CREDENTIALS = {"password": SECRET, "api_key": SECRET, "aws_secret_access_key": SECRET,
               "spark.hadoop.fs.s3a.secret.key": SECRET, "token": SECRET, "auth_token": SECRET}


@pytest.mark.parametrize("holder", ["model settings", "engine options", "snippet parameters"])
def test_everyday_settings_are_written_as_they_are_beside_cleared_credentials(holder):
    """Settings handed to other code lose a value only where it is a credential by its structure or its key names
    the credential itself, never where the key names a column, an id, a count, a size, a flag or a path of one."""
    text, kept = written(holder, {**EVERYDAY, **CREDENTIALS})
    assert SECRET not in text
    assert kept == {**EVERYDAY, **dict.fromkeys(CREDENTIALS)}


# --- a snippet's parameters: by the snippet's declaration of them -------------------------------------

MASK = """
class Mode(str, Enum):
    HASH = "hash"
    STARS = "stars"


def mask_and_dedupe(df, password_col{ann_str}, key{ann_str}, token_col: str = None, sig_level: int = 0,
                    pass_rate: float = 0.0, use_auth: bool = False, mode: Mode = Mode.STARS, opts: object = None,
                    extra=None, **more):
    df = df.copy()
    df[password_col] = "***" if mode == "stars" else df[password_col].map(hash)
    return df.drop_duplicates(subset=[key]).reset_index(drop=True)
"""
CUSTOMERS = pd.DataFrame({"customer_id": [1, 1, 2], "password": ["pw1", "pw2", "pw3"], "token": ["a", "b", "c"]})


@pytest.mark.parametrize("ann_str", ["", ": str"], ids=["without annotations", "annotated"])
def test_a_snippet_replays_alike_from_a_reopened_worksheet(tmp_path, ann_str):
    """Every declared parameter that holds no credential by its structure is written as it is, whatever its name
    says: the reopened worksheet replays to the same frame."""
    params = {"password_col": "password", "key": "customer_id", "token_col": "token", "sig_level": 2,
              "pass_rate": 0.5, "use_auth": True, "mode": "stars", "opts": {"api_key_column": "k", "max_tokens": 3},
              "extra": "customer_id"}
    step = Step(StepType.RUN_CODE, {P.CODE_BLOCK: code("from enum import Enum\n" + MASK.format(ann_str=ann_str)),
                                    P.SNIPPET_PATH: "snips/mask_and_dedupe.py", P.SNIPPET_PARAMS: dict(params)})
    m = WorksheetManager()
    m.load_df(CUSTOMERS.copy())
    assert m.run_step(step).success
    m.sheetkit.step_list.append(step)
    path = str(tmp_path / "masked.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    assert opened.sheetkit.step_list[-1].step_params[P.SNIPPET_PARAMS] == params
    opened.sheetkit.df = CUSTOMERS.copy()
    (result,) = opened.run_step_list(opened.sheetkit.step_list[-1:])
    assert result.success, result.msg
    pd.testing.assert_frame_equal(opened.sheetkit.df, m.sheetkit.df)
    assert list(opened.sheetkit.df["password"]) == ["***", "***"]


def test_a_snippets_parameters_lose_only_what_their_kind_clears():
    """A declared number, flag, choice or column is written as it is; a text loses a credential it holds by its
    structure; an object or an undeclared value is settings (keys that name a credential cleared too); an entry
    the snippet takes through **more, and every entry of a snippet whose declaration cannot be read, by the
    settings rule."""
    params = {"password_col": f"https://ann:{SECRET}@h", "key": f"Authorization: Bearer {SECRET}", "sig_level": 7,
              "opts": {"password": SECRET, "token_col": "t"}, "extra": {"api_key": SECRET}, "token": SECRET,
              "pad_token_id": 0}
    written_params = {"password_col": f"https://ann:{SECRET}@h", "key": "Authorization: ", "sig_level": 7,
                      "opts": {"password": None, "token_col": "t"}, "extra": {"api_key": None}, "token": None,
                      "pad_token_id": 0}
    snippet = code("from enum import Enum\n" + MASK.format(ann_str=": str"))
    for path, expected in (("mask_and_dedupe.py", written_params),
                           ("other_name.py", {**written_params, "password_col": "https://ann:@h"})):
        step = Step(StepType.RUN_CODE, {P.CODE_BLOCK: snippet, P.SNIPPET_PATH: path, P.SNIPPET_PARAMS: dict(params)})
        d = json.loads(saved(steps=[step]))
        assert d["step_list"][0]["step_params"]["SNIPPET_PARAMS"] == expected, path
        assert step.step_params[P.SNIPPET_PARAMS] == params


PICK = """
def pick(df, cols: list[str], label: str = None):
    df = df[list(cols)].copy()
    df["label"] = label
    return df
"""


@pytest.mark.parametrize("cols, label, written_cols, written_label", [
    (["password", "token"], "password", ["password", "token"], "password"),
    (("token", "password"), "token", ["token", "password"], "token"),
    (["password", f"https://ann:{SECRET}@h"], f"password={SECRET}", ["password", "https://ann:@h"], "password="),
])
def test_a_declared_text_or_list_of_texts_loses_only_a_credential_it_holds_by_its_structure(
        tmp_path, cols, label, written_cols, written_label):
    """Two texts of a declared list of texts are two texts, whatever the first says: the reopened worksheet picks
    the same columns."""
    params = {"cols": cols, "label": label}
    step = Step(StepType.RUN_CODE, {P.CODE_BLOCK: code(PICK), P.SNIPPET_PATH: "snips/pick.py",
                                    P.SNIPPET_PARAMS: dict(params)})
    m = WorksheetManager()
    m.load_df(CUSTOMERS.copy())
    m.sheetkit.step_list.append(step)
    path = str(tmp_path / "picked.trv")
    assert m.save_sheetkit_to_local_path(path).success
    assert step.step_params[P.SNIPPET_PARAMS] == params
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    assert opened.sheetkit.step_list[-1].step_params[P.SNIPPET_PARAMS] == {"cols": written_cols,
                                                                            "label": written_label}
    if written_cols == cols:  # (the runner takes a list)
        assert m.run_step(step).success
        opened.sheetkit.df = CUSTOMERS.copy()
        (result,) = opened.run_step_list(opened.sheetkit.step_list[-1:])
        assert result.success, result.msg
        pd.testing.assert_frame_equal(opened.sheetkit.df, m.sheetkit.df)


def test_every_kind_of_snippet_parameter_has_a_role():
    """The kinds come from the snippet model's own list of type words, and from what else a declaration gives (a
    column, a choice of the snippet's enumeration, another class, no annotation)."""
    from tarvenacore.recipebox import SnippetParam, SnippetParamTypes
    from tarvenacore.sheetkit import _snippet_param_kind, _snippet_param_roles

    roles = _snippet_param_roles()
    declared = [SnippetParam(name="v", optional=True, param_type=t, is_list=False, default_value=None,
                             enum_values=None, docs=None) for t in SnippetParamTypes.values()]
    declared += [SnippetParam(name=name, optional=True, param_type=t, is_list=is_list, default_value=None,
                              enum_values=choices, docs=None)
                 for name, t, is_list, choices in [("a_col", "str", False, None), ("b_col_list", "str", True, None),
                                                   ("m", "Mode", False, [{"key": "A", "value": "a"}]),
                                                   ("c", "Other", False, None), ("n", None, False, None),
                                                   ("l", None, True, None)]]
    kinds = [_snippet_param_kind(p) for p in declared]
    assert set(kinds) <= set(roles), set(kinds) - set(roles)
    assert set(roles) == set(kinds)
    assert set(roles.values()) <= {"as is", "text", "settings"}
    assert {k for k, r in roles.items() if r == "as is"} >= {"column", "int", "float", "bool", "choice"}


def test_a_private_key_or_cookie_in_a_connection_field_never_reaches_the_file():
    pem = f"-----BEGIN ENCRYPTED PRIVATE KEY-----\nMII{SECRET}\n-----END ENCRYPTED PRIVATE KEY-----"
    conf = PostgresqlConnConf(host="db.example", ssl_key=pem, pkey=pem,
                              headers={"Cookie": f"session={SECRET}"},
                              dsn=f"jdbc:oracle:thin:scott/{SECRET}@dbhost:1521:orcl")
    result, _, contents = save(steps=[Step(StepType.LOAD, {P.CONN_CONF: conf})])
    assert result.success, result.msg
    assert SECRET.encode() not in contents


# --- what holds no credential is written as it is and replays alike ---------------------------

def code(text):
    return base64.b64encode(text.encode()).decode()


# columns named like credentials, and texts that look like them
DATA = pd.DataFrame({"password": ["a", "b", None, "d"], "email": ["a@x.example", "b@y", "c", "d"],
                     "token": [3, 1, 2, 2], "auth": ["key=1", "key=2", "k", "secret=1"],
                     "url": ["https://h.example/?password=pw1&a=1", "https://h.example/?a=2", "b", "token=t"],
                     "secret": [1.0, 2.0, 1.0, None], "key=1": [1, 2, 3, 4]})


def replayed(steps):
    """(results, frame): the steps run on the data by a manager of their own."""
    m = WorksheetManager()
    m.load_df(DATA.copy())
    results = m.run_step_list(list(steps))
    return [(r.success, re.sub(r"in [0-9.]+ seconds", "", r.msg)) for r in results], m.sheetkit.df


def saved_and_opened(steps, folder):
    """The steps as a worksheet that ran them, saved with its data, holds them when opened again."""
    m = WorksheetManager()
    m.load_df(DATA.copy())
    m.sheetkit.step_list.extend(steps)
    path = os.path.join(folder, "steps.trv")
    assert m.save_sheetkit_to_local_path(path).success
    opened = WorksheetManager()
    assert opened.load_sheetkit(LocalFileConnConf(file_path=path)).success
    return m.sheetkit.step_list, opened.sheetkit.step_list


def assert_reopened_as_written(steps, replay):
    written_form = plain(steps)
    with tempfile.TemporaryDirectory() as folder:
        live, reopened = saved_and_opened(steps, folder)
    assert plain(reopened) == plain(live) == written_form
    if replay:
        (before, frame), (after, frame_again) = replayed(steps), replayed(reopened)
        assert before == after
        pd.testing.assert_frame_equal(frame_again, frame)


NO_SECRET = [
    pytest.param(Step(StepType.DELETE_COLUMNS, {P.COLUMN_LIST: ["password", "email"]}), id="delete columns"),
    pytest.param(Step(StepType.SORT, {P.COLUMN_LIST: ["auth", "token"]}), id="sort keys"),
    pytest.param(Step(StepType.RUN_FORMULA, {P.NEW_COLUMN_NAME: "masked",
                                             P.FORMULA_EXPRESSION: "REPLACE2(col[url], 'password=[^&]*', 'password=***')"}),
                 id="masking formula"),
    pytest.param(Step(StepType.RUN_CODE, {P.CODE_BLOCK: code("def f(df):\n    pw = df['password']\n    return df\n")}),
                 id="code"),
    pytest.param(Step(StepType.RUN_FILTER, {P.FILTER_EXPRESSION: "col[auth] != 'secret=1'"}), id="filter"),
    pytest.param(Step(StepType.UPDATE_VALUES, {P.COLUMN_NAME: "auth", P.OLD_VALUE: "key=1", P.NEW_VALUE: "key=2"}),
                 id="values to update"),
    pytest.param(Step(StepType.RENAME_COLUMNS, {P.COLUMNS_DICT: {"password": "pw = df['password']",
                                                                 "auth": "Authorization: Bearer x"}}),
                 id="new column names"),
    pytest.param(Step(StepType.LOAD, {P.CONN_CONF: LocalFileConnConf(file_path="/data/key=2024/token=1/part.csv")}),
                 id="a partitioned path in a connection"),
]


@pytest.mark.parametrize("step", NO_SECRET)
def test_a_step_that_holds_no_secret_reopens_as_written_and_replays_alike(step):
    assert_reopened_as_written([step], replay=step.step_type != StepType.LOAD)


# texts that look like credentials, or hold one, in data and programs: written as they are
LOOKALIKES = ["password", "token", "secret", "auth", "key=1", "password=[^&]*", "password=***", "pw = df['password']",
              "secret=1", "Authorization: Bearer x", "api_key=abc&b=2", "https://ann:pw@h.example/x",
              "scott/tiger@db:1521:orcl", "-----BEGIN PRIVATE KEY-----\nabc\n-----END PRIVATE KEY-----",
              "Cookie: s=1", '{"password": "x"}', "Bearer abc", "key", ""]
LOOKALIKE = st.one_of(st.sampled_from(LOOKALIKES), st.lists(st.sampled_from(LOOKALIKES), max_size=3).map(" ".join),
                      st.text(max_size=6))
COLUMN = st.one_of(st.sampled_from(list(DATA.columns)), LOOKALIKE)
FORMULA_COLUMN = st.sampled_from(["password", "email", "token", "auth", "url", "secret"])
COLUMNS = st.lists(COLUMN, min_size=1, max_size=3)
PATH = st.lists(st.sampled_from(["data", "key=2024", "token=1", "password", "secret=x", "a.csv"]), min_size=1,
                max_size=4).map(lambda parts: "/" + "/".join(parts))
# settings handed to other code hold names of columns and plain values here (a name=value text in
# them is read as a credential, by the settings' parameter)
SETTING = st.one_of(st.sampled_from(["password", "token", "secret", "auth", "email", "api_token"]), st.integers(),
                    st.booleans(), st.none())
# (a pair whose first item names a credential, ["password", pw], is a named value: its second goes)
SETTINGS = st.dictionaries(st.sampled_from(["column", "columns", "target", "rows", "author"]),
                           st.one_of(SETTING, st.lists(SETTING, max_size=3).filter(
                               lambda items: len(items) != 2 or items[0] not in ("password", "token", "secret",
                                                                                  "auth", "api_token"))), max_size=3)
# the kinds that run here, on the data, and whose replay is compared
REPLAYED = {StepType.DELETE_COLUMNS, StepType.RENAME_COLUMN, StepType.RENAME_COLUMNS, StepType.CHANGE_COLUMN_TYPE,
            StepType.RUN_FILTER, StepType.RUN_FORMULA, StepType.ONE_HOT, StepType.CATEGORICAL_MAP,
            StepType.SPLIT_COLUMN, StepType.UPDATE_VALUES, StepType.RUN_CODE, StepType.SORT, StepType.GROUP_BY,
            StepType.HANDLE_MISSING}


def step_of(kind, **params):
    return st.fixed_dictionaries(params).map(lambda p: Step(kind, {P[k]: v for k, v in p.items()}))


def local(path_values):
    return path_values.map(lambda path: LocalFileConnConf(file_path=path))


STEPS_WITHOUT_SECRETS = {
    StepType.LOAD: step_of(StepType.LOAD, CONN_CONF=local(PATH),
                           DF_DTYPE_DICT=st.dictionaries(COLUMN, st.sampled_from(["object", "int64"]), max_size=2)),
    StepType.SAVE: step_of(StepType.SAVE, CONN_CONF=local(PATH)),
    StepType.JOIN: step_of(StepType.JOIN, CONN_CONF=local(PATH), LEFT_KEY_COLUMN_NAME=COLUMN,
                           RIGHT_KEY_COLUMN_NAME=COLUMN, JOIN_TECHNIQUE=st.sampled_from(["inner", "left"]),
                           JOIN_SUFFIX_FOR_OVERLAP=LOOKALIKE, JOIN_SUMMARY_COLUMN=COLUMN, RIGHT_SHEETKIT_NAME=LOOKALIKE),
    StepType.DELETE_COLUMNS: step_of(StepType.DELETE_COLUMNS, COLUMN_LIST=COLUMNS),
    StepType.RENAME_COLUMN: step_of(StepType.RENAME_COLUMN, FROM_COLUMN_NAME=COLUMN, TO_COLUMN_NAME=LOOKALIKE),
    StepType.RENAME_COLUMNS: step_of(StepType.RENAME_COLUMNS,
                                     COLUMNS_DICT=st.dictionaries(COLUMN, LOOKALIKE, min_size=1, max_size=3)),
    StepType.CHANGE_COLUMN_TYPE: step_of(StepType.CHANGE_COLUMN_TYPE, COLUMN_NAME=COLUMN,
                                         COLUMN_TYPE=st.sampled_from(["Text", "Integer", "Date Time"])),
    StepType.RUN_FILTER: step_of(StepType.RUN_FILTER, FILTER_EXPRESSION=st.builds(
        lambda c, op, t: f"col[{c}] {op} {t!r}", FORMULA_COLUMN, st.sampled_from(["==", "!="]), LOOKALIKE)),
    StepType.RUN_FORMULA: step_of(StepType.RUN_FORMULA, NEW_COLUMN_NAME=LOOKALIKE, FORMULA_EXPRESSION=st.one_of(
        st.builds(lambda c, p, r: f"REPLACE2(col[{c}], {p!r}, {r!r})", FORMULA_COLUMN,
                  st.sampled_from(["password=[^&]*", "token=\\w+", "key=1", "secret"]), LOOKALIKE),
        st.builds(lambda c, t: f"CONCAT(col[{c}], {t!r})", FORMULA_COLUMN, LOOKALIKE))),
    StepType.ONE_HOT: step_of(StepType.ONE_HOT, COLUMN_NAME=COLUMN, COLUMN_PREFIX=LOOKALIKE),
    StepType.CATEGORICAL_MAP: step_of(StepType.CATEGORICAL_MAP, COLUMN_NAME=COLUMN, COLUMN_SUFFIX=LOOKALIKE),
    StepType.SPLIT_COLUMN: step_of(StepType.SPLIT_COLUMN, COLUMN_NAME=COLUMN,
                                   SPLIT_USING=st.sampled_from(["=", "&", ":", "password="])),
    StepType.HANDLE_MISSING: step_of(StepType.HANDLE_MISSING, HANDLE_MISSING_TECHNIQUE=st.sampled_from(
        ["custom", "drop"]), COLUMN_LIST=COLUMNS, HANDLE_MISSING_CUSTOM_VALUE=LOOKALIKE),
    StepType.NODE_HANDLE_MISSING_INFER: step_of(StepType.NODE_HANDLE_MISSING_INFER, COLUMN_LIST=COLUMNS),
    StepType.UPDATE_VALUES: step_of(StepType.UPDATE_VALUES, COLUMN_NAME=COLUMN, OLD_VALUE=LOOKALIKE,
                                    NEW_VALUE=LOOKALIKE),
    StepType.RUN_CODE: step_of(StepType.RUN_CODE, CODE_BLOCK=st.builds(
        lambda c, t: code(f"def f(df):\n    pw = df[{c!r}]\n    note = {t!r}\n    return df\n"),
        FORMULA_COLUMN, LOOKALIKE)),
    StepType.SORT: COLUMNS.flatmap(lambda cols: step_of(
        StepType.SORT, COLUMN_LIST=st.just(cols), ASCENDING_LIST=st.lists(st.booleans(), min_size=len(cols),
                                                                         max_size=len(cols)))),
    StepType.GROUP_BY: step_of(StepType.GROUP_BY, COLUMN_LIST=COLUMNS,
                               GROUP_BY_AGG_DICT=st.dictionaries(COLUMN, st.just(["count"]), min_size=1, max_size=2)),
    StepType.TIME_SAMPLE: step_of(StepType.TIME_SAMPLE, TIME_SAMPLE_DATE_COL=COLUMN, TIME_SAMPLE_SUMMARY_COL=COLUMN,
                                  TIME_SAMPLE_AGG_METHOD=st.sampled_from(["sum", "mean"]),
                                  TIME_SAMPLE_FREQUENCY=st.sampled_from(["D", "M"])),
    StepType.PREDICT_API: step_of(StepType.PREDICT_API, PREDICT_API_URL=PATH.map(lambda p: "https://m.example" + p),
                                  PREDICT_API_TOKEN=st.none(), PREDICT_API_GROUND_TRUTH_COL=COLUMN),
    StepType.RUN_SQL: step_of(StepType.RUN_SQL, CODE_BLOCK=st.builds(
        lambda c, t: code(f"SELECT * FROM t WHERE {c} = {t!r}"), FORMULA_COLUMN, LOOKALIKE), TABLE_NAME=LOOKALIKE),
    StepType.NODE_RUN_SQL: step_of(StepType.NODE_RUN_SQL, CODE_BLOCK=LOOKALIKE.map(code), TABLE_NAME=LOOKALIKE),
    StepType.NODE_PREDICT: step_of(StepType.NODE_PREDICT, NEW_COLUMN_NAME=LOOKALIKE, COLUMN_LIST=COLUMNS),
    StepType.NODE_MODEL_BUILD: step_of(StepType.NODE_MODEL_BUILD, MODEL_CONF=SETTINGS),
}
STEPS_WITHOUT_SECRETS[StepType.RUN_CODE] = st.one_of(
    STEPS_WITHOUT_SECRETS[StepType.RUN_CODE],
    step_of(StepType.RUN_CODE, CODE_BLOCK=st.just(CODE), SNIPPET_PATH=PATH, SNIPPET_PARAMS=SETTINGS))


def test_the_step_grammar_covers_every_step_kind():
    assert set(STEPS_WITHOUT_SECRETS) == set(StepType)


STEP_PROPERTY = settings(max_examples=60, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@STEP_PROPERTY
@given(st.lists(st.sampled_from(sorted(StepType)).flatmap(lambda kind: STEPS_WITHOUT_SECRETS[kind]),
                min_size=1, max_size=4))
def test_steps_that_hold_no_credential_reopen_as_written_and_replay_alike(steps):
    written_form = plain(steps)
    with tempfile.TemporaryDirectory() as folder:
        live, reopened = saved_and_opened(steps, folder)
    assert plain(live) == written_form
    # (an open brings the worker's old SQL kind to the current one)
    assert plain(reopened) == [dict(d, step_type="RUN_SQL") if d["step_type"] == "NODE_RUN_SQL" else d
                               for d in written_form]
    runnable = [i for i, step in enumerate(steps) if step.step_type in REPLAYED]
    (before, frame), (after, frame_again) = (replayed([steps[i] for i in runnable]),
                                             replayed([reopened[i] for i in runnable]))
    assert before == after
    pd.testing.assert_frame_equal(frame_again, frame)


# --- what a worksheet file cannot hold -------------------------------------------------------

@pytest.mark.parametrize("value, kind", [
    ({"a", "b"}, "set"), (frozenset({"a"}), "frozenset"), (f"password={SECRET}".encode(), "bytes"),
])
@pytest.mark.parametrize("holder, where", [
    ("snippet parameters", "step 1 (RUN_CODE): its parameter SNIPPET_PARAMS['options']['cols']"),
    ("load connection", "step 1 (LOAD): its parameter CONN_CONF.options['cols']"),
])
def test_a_value_a_file_cannot_hold_is_refused_naming_it(value, kind, holder, where, capture_logs):
    logs = capture_logs("tarvena.core")
    result, text, _ = save(**HOLDERS[holder][0]({"cols": value}))
    assert result.error and text is None
    assert result.msg == (f"Could not save Worksheet\n\nTypeError occurred: Cannot save {where} holds a {kind}, "
                          "which a worksheet file cannot hold")
    assert SECRET not in result.msg + result.details + "\n".join(logs.lines("ERROR"))


# --- the one road ------------------------------------------------------------------------------

def sources_naming(word, *, skip=()):
    found = set()
    for source in (ROOT / "src").rglob("*.[ch]pp"):
        rel = source.relative_to(ROOT).as_posix()
        if rel not in skip and word in source.read_text(encoding="utf-8"):
            found.add(rel)
    for source in (ROOT / "tarvenacore").glob("*.py"):
        if word in source.read_text(encoding="utf-8"):
            found.add(source.relative_to(ROOT).as_posix())
    return found


def test_steps_reach_a_file_only_through_the_json_form_and_its_scanner():
    # the archive writer is called by the worksheet save alone, which writes the trimmed copy alone
    assert sources_naming("save_sheetkit_file", skip={"src/dataprep/diskview/sheetkit.cpp"}) == {
        "src/user/sheetdesk/files.cpp"}
    assert sources_naming("get_trimmed_sheetkit_for_json",
                          skip={"src/user/sheetkit/jsonform.cpp", "src/user/sheetkit/sheetkit.hpp"}) == {
        "src/user/sheetdesk/files.cpp"}
    # ... whose steps are cleared by the one role table, which hands values to the common scanner, as
    # connection records do
    assert "tc::cleared_step" in (ROOT / "src/user/sheetkit/jsonform.cpp").read_text()
    assert "_without_credentials(" in (ROOT / "tarvenacore/api_base.py").read_text()
    # and nothing else hands a value to it: what is cleared follows from the parameter alone
    assert sources_naming("without_credentials") == {
        "src/common/credentials.cpp", "src/common/credentials.hpp", "src/core/socketwire/credentials.cpp",
        "src/core/socketwire/module.cpp", "src/common/steproles.cpp", "tarvenacore/api_base.py"}


def test_entries_tell_about_a_step_only_through_its_cleared_copy():
    # an activity entry names a step by tc::step_entry_name (the friendly name of its cleared copy); the step's
    # own friendly name is for the user's screen only (the list of recorded steps)
    assert sources_naming("get_friendly_name") == {
        "src/dataprep/steps/describe.cpp", "src/dataprep/steps/steps.hpp", "src/common/steproles.cpp",
        "src/user/taskwarden/steps.cpp"}
    assert (ROOT / "src/user/taskwarden/steps.cpp").read_text().count("get_friendly_name") == 1
    for source in ("src/user/sheetdesk/steprun.cpp", "src/user/sheetdesk/loading.cpp", "src/user/taskwarden/steps.cpp"):
        assert "tc::step_entry_name" in (ROOT / source).read_text(), source


def test_every_entry_is_made_by_the_one_constructor_that_clears_its_text():
    # entries are made by ActivityLog alone (through the manager's one appender, or rebuilt from a file), whose
    # constructor and reader keep the text without the credentials it holds in a recognised form
    assert sources_naming('"ActivityLog"') == {"src/user/sheetdesk/imports.cpp", "src/user/sheetdesk/logentries.cpp",
                                               "src/user/sheetkit/activity.cpp", "src/user/sheetkit/jsonform.cpp"}
    assert sources_naming('"activity_text") =') == {"src/user/sheetkit/activity.cpp"}
    assert (ROOT / "src/user/sheetkit/activity.cpp").read_text().count(
        'attr("activity_text") = tc::activity_entry_text(') == 2


PRESIGNED = ("https://bkt.s3.us-east-1.amazonaws.com/sales.csv?X-Amz-Algorithm=AWS4-HMAC-SHA256"
             f"&X-Amz-Credential=ASIA{SECRET}%2F20240101%2Fus-east-1%2Fs3%2Faws4_request&X-Amz-Date=20240101T000000Z"
             f"&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Security-Token={SECRET}2&X-Amz-Signature={SECRET}3")


def test_a_failed_load_of_a_presigned_url_given_as_a_local_path_leaves_no_signature_in_its_entry(tmp_path):
    """The path is written as it is (a path's role), but the entry's text loses every credential form it holds."""
    m = WorksheetManager()
    assert m.load(LocalFileConnConf(file_path=PRESIGNED)).error
    (entry,) = m.sheetkit.activity_log_list
    kept = ("https://bkt.s3.us-east-1.amazonaws.com/sales.csv?X-Amz-Algorithm=AWS4-HMAC-SHA256&X-Amz-Credential="
            "&X-Amz-Date=20240101T000000Z&X-Amz-Expires=3600&X-Amz-SignedHeaders=host&X-Amz-Security-Token="
            "&X-Amz-Signature=")
    assert entry.activity_text.startswith(f"Loading DISKVIEW: {kept} Error while loading file"), entry.activity_text
    assert SECRET not in entry.activity_text
    # a comment and the manager's other entries take the same road
    m.add_comment(f"from https://ann:{SECRET}@h.example/x and Authorization: Bearer {SECRET}")
    m.add_sys_log_err(f"redirect=https%3A%2F%2Fann%3A{SECRET}%40h.example")
    assert [e.activity_text for e in m.sheetkit.activity_log_list[1:]] == [
        "from https://ann:@h.example/x and Authorization: ", "redirect=https%3A%2F%2Fann%3A%40h.example"]
    path = tmp_path / "w.trv"
    assert m.save_sheetkit_to_local_path(str(path)).success
    assert SECRET.encode() not in file_contents(path)
    # an entry an older file brings is read without them too
    from tarvenacore.sheetkit import ActivityLog

    read = ActivityLog.create_from_dict({"activity_text": f"Loading DISKVIEW: {PRESIGNED}", "activity_state": "ERROR"})
    assert read.activity_text == f"Loading DISKVIEW: {kept}"


def test_no_module_keeps_a_credential_scanner_of_its_own():
    # a second scanner needs its own list of credential names
    for word in ("passphrase", "accountkey", "sshkey"):
        assert sources_naming(word) <= {"src/common/credentials.cpp", "src/common/credentials.hpp"}, word


# --- properties: any secret, any form, any holder, any depth ------------------------------------

MARKS = ("Qv8", "Wj3", "Kz5")


def secret(pieces):
    """A secret that carries three marks around two pieces: no part of it
    that holds a mark may reach the file."""
    return st.tuples(pieces, pieces).map(lambda p: MARKS[0] + p[0] + MARKS[1] + p[1] + MARKS[2])


def joined(fragments):
    return st.lists(st.sampled_from(fragments), max_size=3).map("".join)


ANY = st.text(st.characters(codec="utf-8", categories=("L", "N", "P", "S", "Zs", "Cc")), max_size=5)
TOKEN = st.text(st.sampled_from(string.ascii_letters + string.digits + "-._~"), max_size=5)
# written raw into a URL: what reviewers found left ("://", digits then "/", a line feed) and the rest
URL_RAW = joined(["://", "/", "12/", "\n1", "\r\n2", " 3", "@", "?", "#", ":", "%", "&", ";", "=", "!", "'", "x"])
# after digits and "/" no "?", "#" or blank, which would make the digits a port
URL_AFTER_DIGITS = joined(["://", "/", "12/", "@", ":", "%", "&", ";", "=", "!", "x"])
ORACLE_RAW = joined(["@", "/", ":", "%", "!", "#", "$", "=", "&", "?", "x", "9"])
BARE = joined(["!", "#", "$", "%", "(", ")", "*", "+", ",", "-", ".", "/", ":", "<", ">", "?", "@", "[", "]", "x"])
PEM_BODY = st.text(st.sampled_from(string.ascii_letters + string.digits + "+/=\n"), max_size=8)
LINE = st.text(st.characters(codec="utf-8", categories=("L", "N", "P", "S", "Zs"), exclude_characters="\x85"),
               max_size=5)

HOSTS = st.sampled_from(["db.example", "10.0.0.5:5432", "localhost:8080", "db", "db.example:5432"])
TAILS = st.sampled_from(["", "/sales", "/a/b.git", "?sslmode=require", "/x?user=ann&page=2"])
CREDENTIAL_NAMES = st.sampled_from(["password", "db_PWD", "apiKey", "client_secret", "access_token", "pass%77ord",
                                    "Authorization", "private_key", "sshKey", "http_auth", "sas", "Pwd",
                                    "bearer", "Ocp-Apim-Subscription-Key", "sslpassword",
                                    "spark.hadoop.fs.s3a.secret.key", "Cookie"])


@st.composite
def credential_texts(draw, holder=None):
    """A text holding a secret in one of the forms a text holds credentials in (in `holder`: an address field
    holds more)."""
    forms = ["url password", "url digits", "url token", "query", "odbc", "dsn", "ado", "header", "bearer",
             "jdbc oracle", "oracle sid", "oracle descriptor", "pem", "pem fences", "putty", "fragment", "command",
             "cookie", "json", "escaped json", "python"]
    if holder in ADDRESSES:
        forms.append("host login")
    if holder in ADDRESSES:
        forms += ["oracle", "bare descriptor"]
    form = draw(st.sampled_from(forms))
    host, tail = draw(HOSTS), draw(TAILS)
    if form == "url password":
        scheme = draw(st.sampled_from(["postgresql", "mysql+pymysql", "https", "jdbc:postgresql", "wss"]))
        user = draw(st.sampled_from(["ann", "svc_user", ""]))
        return f"{scheme}://{user}:{draw(secret(URL_RAW))}@{host}{tail}"
    if form == "url digits":
        return f"postgresql://ann:2024/{draw(secret(URL_AFTER_DIGITS))}@{host}{tail}"
    if form == "url token":
        scheme = draw(st.sampled_from(["https", "http", "git+https", "wss"]))
        return f"{scheme}://{draw(secret(TOKEN))}@{host}{tail}"
    if form == "query":
        name = draw(st.sampled_from(["key", "api_key", "access_token", "sig", "client_secret", "pass%77ord",
                                     "Password", "x-api-key"]))
        return f"https://{host}/p?page=1&{name}={quote(draw(secret(ANY)), safe='')}&size=2"
    if form == "odbc":
        value = draw(secret(ANY)).replace("}", "}}")
        return f"Driver={{ODBC Driver 18}};Server={host};Uid=ann;Pwd={{{value}}};Encrypt=yes"
    if form == "dsn":
        value = draw(secret(ANY)).replace("\\", "\\\\").replace("'", "\\'")
        return f"host={host} user=ann password='{value}' dbname=sales"
    if form == "ado":
        return f"Server={host};User ID=ann;Password={draw(secret(BARE))};Database=sales"
    if form == "header":
        name = draw(st.sampled_from(["Authorization: Basic ", "X-Api-Key: ", "Proxy-Authorization: Bearer "]))
        return f"Accept: text/csv\r\n{name}{draw(secret(LINE))}\r\nX-Trace: 1"
    if form == "bearer":
        return f"Bearer {draw(secret(TOKEN))}"
    if form == "oracle":
        return f"scott/{draw(secret(ORACLE_RAW))}@dbhost:1521/orcl"
    descriptor = "(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=s)))"
    if form == "oracle descriptor":
        return f"jdbc:oracle:thin:scott/{draw(secret(ORACLE_RAW))}@{descriptor}"
    if form == "bare descriptor":
        return f"scott/{draw(secret(ORACLE_RAW))}@{descriptor}"
    if form == "host login":
        return f"ann:{draw(secret(URL_RAW.map(lambda t: t.replace(chr(10), '').replace(chr(13), '').replace(' ', ''))))}@{host}"
    if form == "pem fences":
        label = draw(st.sampled_from(["private key", "RSA PRIVATE KEY", "SSH2 ENCRYPTED PRIVATE KEY"]))
        dashes = draw(st.sampled_from(["----", "-----", "---- "]))
        close = dashes[::-1]
        return f"{dashes}BEGIN {label}{close}\n{draw(secret(PEM_BODY))}\n{dashes}END {label}{close}"
    if form == "putty":
        return (f"PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAA\nPrivate-Lines: 2\n"
                f"{draw(secret(PEM_BODY))}\n{draw(secret(PEM_BODY))}\nPrivate-MAC: ab")
    if form == "fragment":
        name = draw(st.sampled_from(["access_token", "id_token", "sig"]))
        return f"https://{host}/cb#{name}={quote(draw(secret(ANY)), safe='')}&token_type=bearer"
    if form == "command":
        value = draw(secret(TOKEN))
        return draw(st.sampled_from([f"curl -u ann:{value} https://h/x", f"curl --user 'ann:{value}' https://h/x",
                                     f"run --password {value} -v", f"run --api-key {value}"]))
    if form == "jdbc oracle":
        return f"jdbc:oracle:thin:scott/{draw(secret(ORACLE_RAW))}@{host}/orcl"
    if form == "oracle sid":
        return f"jdbc:oracle:thin:scott/{draw(secret(ORACLE_RAW))}@dbhost:1521:orcl"
    if form == "pem":
        label = draw(st.sampled_from(["PRIVATE KEY", "RSA PRIVATE KEY", "ENCRYPTED PRIVATE KEY", "OPENSSH PRIVATE KEY"]))
        end = draw(st.sampled_from([f"\n-----END {label}-----\n", "", "\n"]))
        return f"ssl:\n-----BEGIN {label}-----\n{draw(secret(PEM_BODY))}\n{draw(secret(PEM_BODY))}{end}"
    if form == "cookie":
        name = draw(st.sampled_from(["Cookie: ", "Set-Cookie: ", "cookie:"]))
        return f"Accept: text/csv\r\n{name}theme=dark; session={draw(secret(LINE))}\r\nX-Trace: 1"
    value = {"user": "ann", draw(CREDENTIAL_NAMES): draw(secret(ANY))}
    if form == "json":
        return json.dumps(value)
    if form == "escaped json":
        return json.dumps(json.dumps(value))
    return repr(value)


@st.composite
def named_credentials(draw):
    """A secret under a name that marks a credential: a key, a field or a pair."""
    name, value = draw(CREDENTIAL_NAMES), draw(secret(ANY))
    kind = draw(st.sampled_from(["dict", "pair", "named value", "namespace", "named tuple"] + (["model"] if pydantic else [])))
    if kind == "dict":
        return {"host": "h", name: value}
    if kind == "named value":
        return {"name": name, "value": value}
    if kind == "pair":
        return [name, value]
    if kind == "named tuple" and name.isidentifier() and not name.startswith("_") and not keyword.iskeyword(name):
        return collections.namedtuple("Record", ["host", name])("h", value)
    if kind == "model" or not name.isidentifier():
        return ModelOptions(password=value) if kind == "model" else {name: value}
    return types.SimpleNamespace(host="h", **{name: value})


WRAPPERS = [lambda v: {"inner": v}, lambda v: [1, v], lambda v: ("a", v), lambda v: types.SimpleNamespace(inner=v),
            lambda v: Inner(inner=v), lambda v: [{"x": [v]}]]
if pydantic is not None:
    WRAPPERS.append(lambda v: ModelInner(inner=v))


def wrapped(values):
    """A value placed at a random depth of mappings, lists, tuples and records."""
    return st.tuples(values, st.lists(st.sampled_from(WRAPPERS), max_size=3)).map(
        lambda t: _wrap(t[0], t[1]))


def _wrap(value, wrappers):
    for wrap in wrappers:
        value = wrap(value)
    return value


PROPERTY = settings(max_examples=100, deadline=None, suppress_health_check=[HealthCheck.too_slow])


@PROPERTY
@given(st.sampled_from(sorted(HOLDERS)).flatmap(
    lambda holder: st.tuples(st.just(holder), wrapped(st.one_of(credential_texts(holder), named_credentials())))))
def test_a_secret_never_reaches_the_file(held):
    holder, value = held
    contents = []
    text, _ = written(holder, value, contents)
    assert not any(mark in text for mark in MARKS), text
    assert not any(mark.encode() in contents[0] for mark in MARKS)
    # what was written is written again as it is: a worksheet reopened and saved keeps its steps
    d = json.loads(text)
    back = Worksheet.create_from_dict(json.loads(text))
    again = json.loads(saved(steps=back.step_list, export=back.export_data_step, build=back.build_model_step))
    steps = ("step_list", "export_data_step", "build_model_step")
    assert [again[k] for k in steps] == [d[k] for k in steps]


BENIGN_TEXTS = st.one_of(
    st.text(st.sampled_from(string.ascii_letters + string.digits + " _-.,"), max_size=12),
    st.builds(lambda scheme, host, tail: f"{scheme}://{host}{tail}",
              st.sampled_from(["https", "postgresql", "s3", "jdbc:postgresql", "wss"]), HOSTS,
              st.sampled_from(["", "/sales", "?sslmode=require&author=ann", "/x?email=ann@b.example&page=2"])),
    st.sampled_from([
        "mysql://ann@db.example/sales", "ssh://git@github.com/o/r.git", "http://db.example:80/a@b",
        "https://medium.com/@ann", "http://localhost:8080/api?email=a@b.example",
        "host=db.example user=ann dbname=sales sslmode=require", "Driver={ODBC 18};Server=h;Uid=ann;Encrypt=yes",
        "jdbc:oracle:thin:@dbhost:1521/orcl", "scott@dbhost:1521/orcl", "a > 1 and password == 'x'",
        "token != 'y'", "/data/a@2x.png", "docs/file@2x.png", "~/x/y.csv", "ann@example.com",
        '{"host": "h", "port": 5432}', "Accept: text/csv\r\nX-Trace: 1", "col[a] * 2", "key_id", "author: ann",
        "sort -u file.txt", "ls --color auto", "https://h.example/x#section=2",
        "-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",
    ]))
BENIGN_NAMES = st.sampled_from(["host", "port", "user", "sslmode", "author", "sasl_mechanism", "database",
                                "sort_key", "keyspace", "passing_grade", "max_tokens", "tokenizer", "n_tokens",
                                "secretary", "auth_method", "cookie_policy", "token_column", "token_type", "name"])
BENIGN = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), BENIGN_TEXTS),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(BENIGN_NAMES, inner, max_size=3)),
    max_leaves=8)


@PROPERTY
@given(holder=st.sampled_from(sorted(HOLDERS)), value=wrapped(BENIGN))
def test_what_is_no_credential_is_written_as_it_is(holder, value):
    _, kept = written(holder, value)
    assert kept == plain(value)


# --- the role tables are made from the system's own inventory --------------------------------

def test_every_step_parameter_has_a_declared_role():
    from tarvenacore.sheetkit import _step_param_roles

    roles = _step_param_roles()
    assert sorted(roles) == sorted(p.value for p in P)
    assert set(roles.values()) <= {"as is", "connection", "secret", "address", "settings", "snippet"}


def connection_fields(cls):
    """The fields a connection class has: what a record made without arguments holds, its constructor's keywords
    and its declared fields (a database kind adds every setting it declares a role for)."""
    import inspect

    names = set(vars(cls())) | {p.name for p in inspect.signature(cls).parameters.values()
                                if p.kind is not inspect.Parameter.VAR_KEYWORD}
    if type(cls.FIELDS) is tuple:
        names |= set(cls.FIELDS)
    return names


def test_every_field_of_every_connection_kind_has_a_declared_role():
    from tarvenacore import api_base

    classes = set(api_base._CONN_CONF_CLASSES.values())
    assert classes == {c for c in vars(api_base).values()
                       if isinstance(c, type) and issubclass(c, api_base.ConnConf) and c.CONN_TYPE is not None}
    for cls in classes:
        roles = cls.declared_roles()
        assert connection_fields(cls) <= set(roles), cls
        assert set(roles.values()) <= {api_base.SECRET, api_base.ADDRESS, api_base.OPTION, api_base.MECHANISM,
                                       api_base.AS_IS}


# --- what a connection holds that is no credential: written as it is, in the file and in memory -----

QUERIES = ["select value from app_settings where key = 'theme'", "select * from users where auth = 'sso'",
           "select * from t where secret=1", "select * from logs where line like 'Cookie: %'",
           "select * from keys where api_key=?", "select password, token from t where user = 'ann:b@c'",
           "select 'Bearer x', 'https://ann:pw@h/x' as u", "update t set pwd = '-----BEGIN PRIVATE KEY-----'"]
PATHS = ["/data/Bearer tokens.csv", "/data/key=2024/token=1/part.csv", "s3://b/password=x/a.csv",
         "/srv/ann:pw@h/x.csv", "C:\\data\\Authorization: x.csv", "~/scott/tiger@db:1521/orcl.csv"]
MECHANISMS = ["KERBEROS", "OAUTH2", "PLAIN", "SCRAM-SHA-256", "externalbrowser", "LDAP", "NOSASL"]
AS_IS_TEXTS = st.one_of(st.sampled_from(QUERIES + PATHS + MECHANISMS),
                        st.lists(st.sampled_from(QUERIES + PATHS + LOOKALIKES), min_size=1, max_size=3).map(" ".join),
                        st.text(max_size=12))


@st.composite
def connection_without_credentials(draw):
    """A connection of any kind whose fields written as they are hold generated queries, paths and mechanism
    names."""
    from tarvenacore import api_base

    cls = draw(st.sampled_from(sorted(set(api_base._CONN_CONF_CLASSES.values()), key=lambda c: c.__name__)))
    roles = cls.declared_roles()
    names = sorted(n for n in connection_fields(cls) | set(roles)
                   if roles.get(n) in (api_base.AS_IS, api_base.MECHANISM) and n not in ("conn_type", "df"))
    conf = cls()
    chosen = draw(st.lists(st.sampled_from(names), min_size=1, max_size=4, unique=True))
    for name in chosen + (["file_path"] if "file_path" in names and "file_path" not in chosen else []):
        setattr(conf, name, draw(AS_IS_TEXTS))
    return conf


@STEP_PROPERTY
@given(conf=connection_without_credentials(), where=st.sampled_from(["load", "later", "export"]))
def test_queries_paths_and_mechanisms_are_written_as_they_are_and_the_live_step_is_kept(conf, where):
    before = dict(vars(conf))
    step = Step(StepType.LOAD if where == "load" else StepType.SAVE, {P.CONN_CONF: conf})
    d = json.loads(saved(steps=[] if where == "export" else [step], export=step if where == "export" else None))
    written_step = d["export_data_step"] if where == "export" else d["step_list"][0]
    assert written_step["step_params"]["CONN_CONF"] == plain(conf)
    assert step.step_params[P.CONN_CONF] is conf and vars(conf) == before


# --- every text the file holds that is made from a step: from its cleared copy -------------------

PLANTED = "Qv8Wj3Kz5"
# a step of a kind that reads the parameter, with a secret planted in it as its role reads one
PLANTS = {
    "CONN_CONF": lambda: Step(StepType.JOIN, {
        P.CONN_CONF: PostgresqlConnConf(host=f"ann:{PLANTED}@127.0.0.1", password=PLANTED,
                                        url=f"postgresql://ann:{PLANTED}@127.0.0.1:9/x"),
        P.LEFT_KEY_COLUMN_NAME: "a", P.RIGHT_KEY_COLUMN_NAME: "a", P.JOIN_TECHNIQUE: "inner",
        P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: "s"}),
    "NODE_ENG_CONF": lambda: Step(StepType.JOIN, {
        P.CONN_CONF: LocalFileConnConf(file_path="/nonexistent/r.csv"), P.LEFT_KEY_COLUMN_NAME: "a",
        P.RIGHT_KEY_COLUMN_NAME: "a", P.JOIN_TECHNIQUE: "inner", P.JOIN_SUFFIX_FOR_OVERLAP: "_r",
        P.JOIN_SUMMARY_COLUMN: "s", P.NODE_ENG_CONF: {"eng_type": "SPARK", "spark.password": PLANTED}}),
    "SNIPPET_PARAMS": lambda: Step(StepType.RUN_CODE, {
        P.CODE_BLOCK: code("def f(df, **kw):\n    raise ValueError(str(kw))\n"), P.SNIPPET_PATH: "f.py",
        P.SNIPPET_PARAMS: {"db_password_2": PLANTED, "url": f"https://ann:{PLANTED}@h.example/x"}}),
    "PREDICT_API_URL": lambda: Step(StepType.PREDICT_API, {
        P.PREDICT_API_URL: f"http://svc:{PLANTED}@127.0.0.1:9/predict?api_key={PLANTED}2",
        P.PREDICT_API_TOKEN: "t"}),
    "PREDICT_API_TOKEN": lambda: Step(StepType.PREDICT_API, {
        P.PREDICT_API_URL: "http://127.0.0.1:9/predict", P.PREDICT_API_TOKEN: f"{PLANTED}"}),
    "NODE_MODEL_MLFLOW_MODEL_URI": lambda: Step(StepType.NODE_PREDICT, {
        P.NEW_COLUMN_NAME: "p", P.COLUMN_LIST: ["a"],
        P.NODE_MODEL_MLFLOW_MODEL_URI: f"https://u:{PLANTED}@mlflow.example/m?X-Amz-Security-Token={PLANTED}2"
                                       f"&X-Amz-Signature={PLANTED}3"}),
    "MODEL_CONF": lambda: Step(StepType.NODE_MODEL_BUILD, {P.MODEL_CONF: {"hmac_key": PLANTED,
                                                                          "auth_header": f"Bearer {PLANTED}"}}),
}


def test_every_clearing_parameter_is_planted():
    from tarvenacore.sheetkit import _step_param_roles

    assert set(PLANTS) == {name for name, role in _step_param_roles().items() if role != "as is"}


@pytest.mark.parametrize("param", sorted(PLANTS))
def test_a_planted_secret_reaches_no_member_of_the_file_through_a_run(param):
    """The step is run (its activity entries made, success or failure, traceback included) and recorded, then
    saved: neither its parameters nor any entry about it carries the secret; the live step keeps it."""
    step = PLANTS[param]()
    before = plain(step.step_params)
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1, 2]}))
    m.run_step(step)
    m.sheetkit.step_list.append(step)
    entries = [e.activity_text for e in m.sheetkit.activity_log_list]
    assert not any(PLANTED in text for text in entries), entries
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "ran.trv"
        assert m.save_sheetkit_to_local_path(str(path)).success
        assert PLANTED.encode() not in file_contents(path)
    assert plain(step.step_params) == before


def test_a_prediction_entry_names_the_cleared_address():
    step = PLANTS["PREDICT_API_URL"]()
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1]}))
    result = m.run_step(step)
    assert result.error and result.msg.startswith(
        "Predicting using API URL: http://svc:@127.0.0.1:9/predict?api_key= failed (")


@pytest.mark.parametrize("uri, expected", [
    (f"https://b.s3.example/m.tar.gz?X-Amz-Security-Token={SECRET}&X-Amz-Signature={SECRET}2&X-Amz-Expires=60",
     "https://b.s3.example/m.tar.gz?X-Amz-Security-Token=&X-Amz-Signature=&X-Amz-Expires=60"),
    (f"https://u:{SECRET}@mlflow.example/models/m", "https://u:@mlflow.example/models/m"),
    (f"https://mlflow.example/m?token={SECRET}", "https://mlflow.example/m?token="),
    ("models:/churn@champion", "models:/churn@champion"),
    ("runs:/0a1b/model", "runs:/0a1b/model"),
])
def test_a_model_address_loses_the_credentials_it_holds(uri, expected):
    step = Step(StepType.NODE_PREDICT, {P.NEW_COLUMN_NAME: "p", P.COLUMN_LIST: ["a"],
                                        P.NODE_MODEL_MLFLOW_MODEL_URI: uri})
    assert json.loads(saved(steps=[step]))["step_list"][0]["step_params"]["NODE_MODEL_MLFLOW_MODEL_URI"] == expected
    assert step.step_params[P.NODE_MODEL_MLFLOW_MODEL_URI] == uri


def test_a_secret_in_a_long_setting_is_kept_out_of_the_error_entry_too():
    long_url = f"https://ann:{PLANTED}@h.example/x?" + "&".join(f"p{i}=v" for i in range(2000))
    step = Step(StepType.RUN_CODE, {P.CODE_BLOCK: code("def f(df, **kw):\n    raise ValueError(str(kw))\n"),
                                    P.SNIPPET_PATH: "f.py", P.SNIPPET_PARAMS: {"url": long_url}})
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1]}))
    result = m.run_step(step)
    assert result.error and "https://ann:***@h.example/x?p0=v" in result.msg
    assert not any(PLANTED in e.activity_text for e in m.sheetkit.activity_log_list)
    assert step.step_params[P.SNIPPET_PARAMS]["url"] == long_url


@pytest.mark.parametrize("params, secret", [
    ({"pin": 48151623}, "48151623"),
    ({"db_password": 31415926.5}, "31415926.5"),
    ({"secrets": [27182818, "x"]}, "27182818"),
    ({"opts": {"otp": 492031}}, "492031"),
])
def test_a_secret_of_digits_is_kept_out_of_the_error_entry_too(params, secret):
    """A cleared number (a PIN, a password of digits) is a lost text like a cleared text."""
    step = Step(StepType.RUN_CODE, {P.CODE_BLOCK: code("def f(df, **kw):\n    raise ValueError(str(kw))\n"),
                                    P.SNIPPET_PATH: "f.py", P.SNIPPET_PARAMS: params})
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1]}))
    result = m.run_step(step)
    assert result.error and "Snippet: F failed (" in result.msg
    assert not any(secret in e.activity_text for e in m.sheetkit.activity_log_list), m.sheetkit.activity_log_list
    assert step.step_params[P.SNIPPET_PARAMS] == params


def test_a_step_whose_connection_cannot_be_made_gives_an_error_result_not_an_exception():
    step = Step(StepType.JOIN, {P.CONN_CONF: {"file_path": "/d/r.csv"}, P.LEFT_KEY_COLUMN_NAME: "a",
                                P.RIGHT_KEY_COLUMN_NAME: "a", P.JOIN_TECHNIQUE: "inner", P.JOIN_SUFFIX_FOR_OVERLAP: "_r",
                                P.JOIN_SUMMARY_COLUMN: "s"})
    m = WorksheetManager()
    m.load_df(pd.DataFrame({"a": [1]}))
    result = m.run_step(step)
    assert result.error and result.msg.startswith("inner join a to a failed (")


@pytest.mark.parametrize("url, expected", [
    (f"https://fn.example.net/api/score?code={SECRET}", "https://fn.example.net/api/score?code="),
    (f"https://h.example/score?jwt={SECRET}&v=2", "https://h.example/score?jwt=&v=2"),
    ("https://h.example/score?zipcode=1&status_code=2", "https://h.example/score?zipcode=1&status_code=2"),
])
def test_a_prediction_address_loses_a_function_key_or_web_token(url, expected):
    step = Step(StepType.PREDICT_API, {P.PREDICT_API_URL: url, P.PREDICT_API_TOKEN: None})
    assert json.loads(saved(steps=[step]))["step_list"][0]["step_params"]["PREDICT_API_URL"] == expected
