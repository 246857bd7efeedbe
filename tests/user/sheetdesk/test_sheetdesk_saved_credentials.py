"""No credential reaches a saved worksheet file, whatever holds it: a
connection (of the load step, of a later step or of the export step, as a
record, a dictionary or JSON text), snippet parameters, model settings, any
value of any step, at any depth of mappings, lists, tuples and record objects
(SimpleNamespace, dataclass, pydantic model), in every form a text holds one
(URL user information, queries, connection strings, headers, Oracle's
user/password@host, JSON texts, escaped or not). What is no credential is
written as it is; what a worksheet file cannot hold is refused, naming where
it is. Steps reach a file by one road only: the worksheet's JSON form, which
puts every step through the package's one credential scanner."""
import base64
import collections
import dataclasses
import json
import keyword
import string
import tempfile
import types
import zipfile
from pathlib import Path
from urllib.parse import quote

import pytest
from hypothesis import HealthCheck, given, settings
from hypothesis import strategies as st

from tarvenacore.api_base import PostgresqlConnConf, S3ConnConf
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


def save(steps=(), export=None, build=None):
    """(result, saved JSON text or None): a worksheet holding the steps,
    saved through the worksheet manager's save road; the text is the file's
    "meta_data" member, decoded."""
    m = WorksheetManager()
    m.sheetkit.step_list.extend(steps)
    m.sheetkit.export_data_step = export
    m.sheetkit.build_model_step = build
    with tempfile.TemporaryDirectory() as folder:
        path = Path(folder) / "sheet.trv"
        result = m.save_sheetkit_to_local_path(str(path), include_data=False)
        if not path.exists():
            return result, None
        with zipfile.ZipFile(path) as archive:
            return result, base64.b64decode(base64.b64decode(archive.read("meta_data"))).decode()


def saved(**kwargs):
    result, text = save(**kwargs)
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
}


def written(holder, value):
    build, read = HOLDERS[holder]
    text = saved(**build(value))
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
    pytest.param(f"scott/{SECRET}@dbhost:1521/orcl", "scott@dbhost:1521/orcl", id="Oracle user/password@host"),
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
    result, text = save(**HOLDERS[holder][0]({"cols": value}))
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
    # ... whose steps go through the common scanner, as connection records do
    assert "tc::without_credentials" in (ROOT / "src/user/sheetkit/jsonform.cpp").read_text()
    assert "_without_credentials(" in (ROOT / "tarvenacore/api_base.py").read_text()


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
LINE = st.text(st.characters(codec="utf-8", categories=("L", "N", "P", "S", "Zs"), exclude_characters="\x85"),
               max_size=5)

HOSTS = st.sampled_from(["db.example", "10.0.0.5:5432", "localhost:8080", "db", "db.example:5432"])
TAILS = st.sampled_from(["", "/sales", "/a/b.git", "?sslmode=require", "/x?user=ann&page=2"])
CREDENTIAL_NAMES = st.sampled_from(["password", "db_PWD", "apiKey", "client_secret", "access_token", "pass%77ord",
                                    "Authorization", "private_key", "sshKey", "http_auth", "sas", "key", "Pwd"])


@st.composite
def credential_texts(draw):
    """A text holding a secret in one of the forms a text holds credentials in."""
    form = draw(st.sampled_from([
        "url password", "url digits", "url token", "query", "odbc", "dsn", "ado", "header", "bearer", "oracle",
        "jdbc oracle", "json", "escaped json", "python"]))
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
    if form == "jdbc oracle":
        return f"jdbc:oracle:thin:scott/{draw(secret(ORACLE_RAW))}@{host}/orcl"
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
    kind = draw(st.sampled_from(["dict", "pair", "namespace", "named tuple"] + (["model"] if pydantic else [])))
    if kind == "dict":
        return {"host": "h", name: value}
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
@given(holder=st.sampled_from(sorted(HOLDERS)), value=wrapped(st.one_of(credential_texts(), named_credentials())))
def test_a_secret_never_reaches_the_file(holder, value):
    text, _ = written(holder, value)
    assert not any(mark in text for mark in MARKS), text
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
    ]))
BENIGN_NAMES = st.sampled_from(["host", "port", "user", "sslmode", "author", "sasl_mechanism", "database",
                                "sort_key", "keyspace", "passing_grade"])
BENIGN = st.recursive(
    st.one_of(st.none(), st.booleans(), st.integers(), st.floats(allow_nan=False), BENIGN_TEXTS),
    lambda inner: st.one_of(st.lists(inner, max_size=3), st.dictionaries(BENIGN_NAMES, inner, max_size=3)),
    max_leaves=8)


@PROPERTY
@given(holder=st.sampled_from(sorted(HOLDERS)), value=wrapped(BENIGN))
def test_what_is_no_credential_is_written_as_it_is(holder, value):
    _, kept = written(holder, value)
    assert kept == plain(value)
