"""The credential scanner itself: texts built to make a naive scanner go
back over the same characters again and again are read in about the time
their length takes (measured in a child interpreter with a deadline far
beyond what a linear reading needs, far below what a quadratic one would)."""
import pytest

from tarvenacore.socketwire import _without_credentials

TRAPS = r"""
from tarvenacore.socketwire import _without_credentials
n = 200_000
traps = ["a://" * n, "password=" * n, "password:" * n, "a/" * n + "@" + "c" * n, "a://u:1/" * n + "@h",
         '"password": "' * n, "\\" * n + '"', "bearer " * n, " a/b@c" * n, "%25" * n, "\\u0070" * n,
         "-----BEGIN PRIVATE KEY-----" * n, "-----BEGIN " * n, "-----BEGIN PRIVATE KEY----------END " * n,
         "u/p@h:1:" * n, "/key=1" * n, "---- BEGIN " * n, "----BEGIN private key----" * n, "-" * n,
         "Private-Lines: 1\n" * n, " --password" * n, " --password x" * n, " -u a:" * n, " -u" * n, "#token=" * n,
         "u/p@(" * n]
for text in traps:
    for address in (None, "host"):
        _without_credentials(text, address=address)
print("done")
"""


def test_crafted_texts_take_no_quadratic_time(run_py):
    assert run_py(TRAPS, timeout=120).check().stdout.strip() == "done"


@pytest.mark.parametrize("text, expected", [
    ("jdbc:oracle:thin:scott/tiger@dbhost:1521:orcl", "jdbc:oracle:thin:scott@dbhost:1521:orcl"),
    ("-----BEGIN EC PRIVATE KEY-----\nMHcC\n-----END EC PRIVATE KEY-----",
     "-----BEGIN EC PRIVATE KEY----------END EC PRIVATE KEY-----"),
    ("-----BEGIN PGP PRIVATE KEY BLOCK-----\nlQ", "-----BEGIN PGP PRIVATE KEY BLOCK-----"),
    ("Cookie: a=1; session=pw\nAccept: */*", "Cookie: \nAccept: */*"),
    ("https://h.example/x?key=k1&page=2", "https://h.example/x?key=&page=2"),
    # a function key or an authorization code in a URL's query, a JSON web token
    ("https://fn.example.net/api/score?code=KEY1&x=1", "https://fn.example.net/api/score?code=&x=1"),
    ("https://h.example/cb?state=s&code=AUTH1", "https://h.example/cb?state=s&code="),
    ("https://h.example/x?jwt=eyJ0.eyJ1.sig", "https://h.example/x?jwt="),
    # ... and a code elsewhere is no credential
    ("country=US code=1 zipcode=2",) * 2, ("https://h.example/x?zipcode=1&status_code=2",) * 2,
    ("Server=h;Password=pw;Database=d", "Server=h;Password=;Database=d"),
    # a URL's query ends at a blank (the text goes on after the URL); a connection string's value may hold one
    ("Loading https://h/x.csv?X-Amz-Signature=S1. Error while loading", "Loading https://h/x.csv?X-Amz-Signature= Error while loading"),
    ("https://h/x#access_token=t1 failed", "https://h/x#access_token= failed"),
    ("host=h password=p w dbname=d", "host=h password= dbname=d"),
    # structures that hold no credential stay
    ("-----BEGIN CERTIFICATE-----\nMIIB\n-----END CERTIFICATE-----",) * 2,
    ("-----BEGIN PUBLIC KEY-----\nMIIB\n-----END PUBLIC KEY-----",) * 2,
    ("s3://bucket/table/key=2024/token=1/part.parquet",) * 2,
    ("/data/password=x/a.csv",) * 2,
    ("scott@dbhost:1521:orcl",) * 2,
    # an Oracle TNS descriptor after a driver prefix
    ("jdbc:oracle:thin:ann/pw@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=s)))",
     "jdbc:oracle:thin:ann@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521))(CONNECT_DATA=(SERVICE_NAME=s)))"),
    # a token in a URL's fragment (token_type names no credential)
    ("https://h/x#access_token=pw&token_type=bearer", "https://h/x#access_token=&token_type=bearer"),
    # private keys in other fences
    ("---- BEGIN SSH2 ENCRYPTED PRIVATE KEY ----\nAAAB\n---- END SSH2 ENCRYPTED PRIVATE KEY ----",
     "---- BEGIN SSH2 ENCRYPTED PRIVATE KEY -------- END SSH2 ENCRYPTED PRIVATE KEY ----"),
    ("-----begin private key-----\nMIIE\n-----end private key-----", "-----begin private key----------end private key-----"),
    ("----BEGIN PRIVATE KEY----\r\nMIIE\r\n----END PRIVATE KEY----", "----BEGIN PRIVATE KEY--------END PRIVATE KEY----"),
    ("PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAA\nPrivate-Lines: 2\nAAAAa\nAAAAb\nPrivate-MAC: ab",
     "PuTTY-User-Key-File-3: ssh-ed25519\nPublic-Lines: 1\nAAAA\nPrivate-Lines: 2\nPrivate-MAC: ab"),
    # command lines
    ("curl -u ann:pw https://h/x", "curl -u ann: https://h/x"),
    ("curl --user 'ann:p w' https://h/x", "curl --user 'ann:' https://h/x"),
    ("run --password pw --verbose", "run --password '' --verbose"),
    ("run --api-key k1 -v", "run --api-key '' -v"),
    # ... and what holds none
    ("-----BEGIN PRIVATE KEY----------END PRIVATE KEY-----",) * 2,
    ("sort -u file.txt --reverse",) * 2, ("ls --color auto",) * 2, ("run --password --verbose",) * 2,
    ("https://h/x#section=2",) * 2,
    # Oracle's user/password@connect needs a driver prefix outside an Oracle address
    ("scott/tiger@dbhost:1521:ORCL_1",) * 2, ("user/name@example",) * 2, ("svc/app@prod:1",) * 2,
    ("ann:pw@db.example",) * 2,
    # a token as a web address's user, before the fixed password of that form
    ("https://ghp_k1:x-oauth-basic@github.example/o/r.git", "https://github.example/o/r.git"),
])
def test_structural_forms(text, expected):
    assert _without_credentials(text) == expected


@pytest.mark.parametrize("text, expected", [
    ("scott/tiger@dbhost:1521:ORCL_1", "scott@dbhost:1521:ORCL_1"),
    ("user/name@example", "user@example"),
    ("ann/pw@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))",
     "ann@(DESCRIPTION=(ADDRESS=(PROTOCOL=TCP)(HOST=h)(PORT=1521)))"),
    ("docs/file@2x.png", "docs/file@2x.png"),
    ("ann:pw@db.example", "ann:@db.example"),
    # a password holding ":" or "@" (shrunk examples of the saved-file property)
    ("scott/Qv8Wj3:@Kz5@dbhost:1521/orcl", "scott@dbhost:1521/orcl"),
    ("scott/Qv8@Wj3:Kz5@dbhost:1521/orcl", "scott@dbhost:1521/orcl"),
    ("ann:Qv8Wj3://Kz5@db.example", "ann:@db.example"),
    ("ann:p@ss:w@db.example:5432", "ann:@db.example:5432"),
    ("jdbc:oracle:thin:@dbhost:1521/orcl", "jdbc:oracle:thin:@dbhost:1521/orcl"),
    ("ann@db.example", "ann@db.example"),
    ("https://h.example/a@b", "https://h.example/a@b"),
])
def test_forms_of_an_address(text, expected):
    """A connection's address fields are read as addresses, whatever the connection's kind: a login before a host
    needs no scheme there, and Oracle's no driver prefix."""
    assert _without_credentials(text, address="host") == expected


CREDENTIAL_NAMES = ["password", "sslpassword", "PGPASSWORD", "db_PWD", "Pwd", "passwd", "passphrase",
                    "private_key_passphrase", "client_secret", "secrets", "access_token", "AWS_SESSION_TOKEN",
                    "credentials", "Cookie", "Set-Cookie", "sas", "sas_token", "bearer",
                    "Authorization", "Proxy-Authorization", "http_auth", "basicAuth", "HTTPAuth", "X-Amz-Signature",
                    "sig", "apiKey", "api-key", "X-API-Key", "Ocp-Apim-Subscription-Key", "account_key", "AccountKey",
                    "aws_secret_access_key", "SecretAccessKey", "sshKey", "private_key", "spark.hadoop.fs.s3a.secret.key",
                    "fs.azure.account.key.acc.dfs.core.windows.net", "sasl.password", "pass%77ord", "passcode",
                    "sms_passcode", "authkey", "X-AuthKey", "token", "auth_token", "api_key", "id_token", "token_secret",
                    "auth_header", "refresh_token_value", "secretKey", "SECRET", "hf_token", "spark.authenticate.secret",
                    "spark.ssl.keyStorePassword", "db.password", "password2", "aws_session_token", "token_value"]
OTHER_NAMES = ["max_tokens", "n_tokens", "tokenizer", "token_column", "token_type", "secretary",
               "auth_method", "author", "cookie_policy", "password_column", "sasl_mechanism", "sort_key",
               "primary_key", "key_column", "keyspace", "keys", "passing_grade", "passenger_count", "key_id", "host",
               "pass_through", "passThrough", "pem_path", "ca_pem_file", "secret_name", "secret_arn",
               # a column, an id, a count, a size, a length, a flag, a path or a pattern of a credential, a key of a
               # lookup, a tokenizer's tokens, a file that holds one
               "token_col", "api_key_column", "password_hash_column", "key", "sig_level", "pass_rate", "use_auth",
               "pad_token_id", "eos_token_id", "bos_token_id", "pad_token", "unk_token", "token_pattern",
               "spark.io.encryption.keySizeBits", "spark.yarn.keytab", "keytab", "principal_keytab", "ssl_keyfile",
               "max_token_length", "auth_url", "enable_password", "aws_access_key_id", "password_file",
               "spark.authenticate", "spark.hadoop.fs.s3a.endpoint", "password_min_length", "secret_santa_id",
               # what a credential is for or kept in, and counts of other things
               "oauth_scope", "auth_scopes", "secret_scope", "jwt_audience", "jwt_issuer", "auth_realm", "auth_database",
               "credentials_profile", "spark.ssl.keyStore", "credential_store", "secret_manager", "sig_digits",
               "sig_figs", "token_overlap", "token_stride", "token_budget", "auth_retries", "token_refresh_interval"]


@pytest.mark.parametrize("name", CREDENTIAL_NAMES)
def test_a_key_named_for_a_credential_is_cleared(name):
    assert _without_credentials({name: "v", "rows": 3}) == {name: None, "rows": 3}


@pytest.mark.parametrize("name", OTHER_NAMES)
def test_a_key_whose_words_name_something_else_stays(name):
    """A credential word inside another word, a plural count or a word before another names no credential."""
    assert _without_credentials({name: "v"}) == {name: "v"}


@pytest.mark.parametrize("value, expected", [
    # a key that names a path keeps its value, but not a credential the value holds by its structure
    ({"password_path": "/etc/pw.txt"}, {"password_path": "/etc/pw.txt"}),
    ({"password_path": "postgresql://u:pw@h/db"}, {"password_path": "postgresql://u@h/db"}),
    # a key that names a credential loses what it holds, a mapping or list included, at any depth
    ({"credentials": {"user": "u", "pw": "p"}, "rows": 3}, {"credentials": None, "rows": 3}),
    ({"a": [{"b": {"Client_Secret": "s", "key_column": "id"}}, ("x", {"hf_token": "t"})]},
     {"a": [{"b": {"Client_Secret": None, "key_column": "id"}}, ("x", {"hf_token": None})]}),
    ({"spark.authenticate": "true", "spark.authenticate.secret": "s", "spark.ssl.keyStore": "/etc/ks.jks",
      "spark.ssl.keyStorePassword": "p"},
     {"spark.authenticate": "true", "spark.authenticate.secret": None, "spark.ssl.keyStore": "/etc/ks.jks",
      "spark.ssl.keyStorePassword": None}),
])
def test_settings_lose_what_names_or_holds_a_credential_alone(value, expected):
    assert _without_credentials(value) == expected


def test_a_named_value_whose_name_marks_a_credential_loses_its_value():
    """HAR headers and cookies, parameter lists: {"name": ..., "value": ...}."""
    value = [{"name": "Cookie", "value": "sid=pw"}, {"name": "Authorization", "value": "Basic pw"},
             {"name": "Accept", "value": "text/csv"}]
    assert _without_credentials(value) == [{"name": "Cookie", "value": None}, {"name": "Authorization", "value": None},
                                           {"name": "Accept", "value": "text/csv"}]


@pytest.mark.parametrize("value, expected", [
    ({"Name": "X-Api-Key", "Value": "k1"}, {"Name": "X-Api-Key", "Value": None}),
    ({"NAME": "DB_PASSWORD", "VALUE": "pw"}, {"NAME": "DB_PASSWORD", "VALUE": None}),
    ({"Key": "password", "Value": "pw"}, {"Key": "password", "Value": None}),
    ({"ParameterKey": "DbPassword", "ParameterValue": "pw"}, {"ParameterKey": "DbPassword", "ParameterValue": None}),
    # a pair whose name marks no credential keeps both, its "Key" included
    ({"Key": "Environment", "Value": "prod"}, {"Key": "Environment", "Value": "prod"}),
    ({"name": "db_password", "valueFrom": "arn:aws:secretsmanager:r:1:secret:db"},
     {"name": "db_password", "valueFrom": "arn:aws:secretsmanager:r:1:secret:db"}),
    ({"key": "AKIA1", "secret": "s"}, {"key": "AKIA1", "secret": None}),
])
def test_a_named_value_in_any_spelling_of_its_name_and_value(value, expected):
    """Tag and parameter lists name their pairs "Name"/"Value", "Key"/"Value" or "ParameterKey"/"ParameterValue"."""
    assert _without_credentials([value]) == [expected]


# --- the key-name rule, both ways, over generated names --------------------------------------------

from hypothesis import given, settings, strategies as st  # noqa: E402

from tarvenacore.socketwire import _is_credential_name  # noqa: E402

# words that name a credential alone, and kinds of key ("api key")
CREDENTIAL_WORDS = ["password", "passwd", "pwd", "secret", "token", "credential", "credentials", "creds", "auth",
                    "authorization", "cookie", "hmac", "sas", "pem", "otp", "pin", "oauth", "jwt", "passphrase",
                    "bearer", "signature", "sig", "sslpassword", "apikey", "accesskey", "authkey", "passcode", "pass",
                    "pw", "cred", "totp", "secrets", "cookies", "passcode"]
KEY_KINDS = ["private", "api", "access", "account", "ssl", "tls", "hmac", "client", "secret", "encryption", "session",
             "storage", "ssh", "signing", "shared"]
# words that say what of a credential a name is about (a column, an id, a count, a size, a length, a flag, a path,
# a pattern, a kind, an address)
QUALIFIERS = ["column", "col", "cols", "field", "id", "ids", "uuid", "arn", "name", "label", "index", "count", "num",
              "number", "size", "length", "len", "bits", "bytes", "limit", "max", "min", "level", "rate", "ratio",
              "threshold", "timeout", "ttl", "expiry", "flag", "enabled", "required", "path", "file", "filename", "dir",
              "folder", "location", "env", "var", "pattern", "regex", "type", "kind", "method", "mechanism", "scheme",
              "mode", "format", "policy", "provider", "source", "version", "algorithm", "prefix", "url", "uri",
              "endpoint", "host", "port", "server", "address"]
# first words of a flag's or a count's name
FLAG_STARTS = ["use", "enable", "disable", "is", "has", "allow", "require", "skip", "no", "with", "should", "max",
               "min", "num"]
# words that are none of these
NEUTRAL = ["db", "spark", "hadoop", "fs", "azure", "core", "windows", "net", "blob", "dfs", "model", "user", "region",
           "bucket", "value", "header", "data", "prod", "x", "amz", "svc", "string", "text", "raw", "b64", "hash"]
# no credential at all: words holding a credential word inside, plurals of counts, a key of a lookup, a
# tokenizer's tokens, files holding a key
OTHER_WORDS = ["tokens", "tokenizer", "author", "secretary", "passing", "grade", "sort", "primary", "keyspace", "sasl",
               "spinner", "passenger", "bypass", "authority", "key", "keytab", "keyfile", "through", "memory"]
OTHER_PHRASES = [p.split() for p in ("pin memory", "pass through", "pad token", "unk token", "bos token",
                                     "eos token", "sep token", "cls token", "mask token", "special token")]


@st.composite
def key_names(draw, words):
    """A key made of the words, each maybe followed by digits, in one case, joined by one kind of separator or
    camelCase."""
    parts = [w + draw(st.sampled_from(["", "", "2", "_2"])) for w in words]
    joiner = draw(st.sampled_from(["_", "-", ".", "camel", "__", ". "]))
    if joiner == "camel":
        return parts[0] + "".join(p[:1].upper() + p[1:] for p in parts[1:])
    case = draw(st.sampled_from([str.lower, str.upper, str.title]))
    return joiner.join(case(p) for p in parts)


def holds_known_name(words):
    return any(words[i:i + len(p)] == p for p in OTHER_PHRASES for i in range(len(words)))


def words_of(*groups):
    return st.tuples(*groups).map(lambda gs: [w for g in gs for w in g])


CREDENTIAL = st.one_of(st.sampled_from(CREDENTIAL_WORDS).map(lambda w: [w]),
                       st.sampled_from(KEY_KINDS).map(lambda kind: [kind, "key"]))
SOME = st.lists(st.sampled_from(NEUTRAL), max_size=3)
# the credential's words last but for words that say nothing of what the name is about
CREDENTIAL_KEYS = words_of(SOME, CREDENTIAL, st.lists(st.sampled_from(["value", "header", "data", "prod", "string",
                                                                        "raw", "b64"]), max_size=2)).filter(
    lambda words: not holds_known_name(words)).flatmap(key_names)
OTHER_KEYS = st.one_of(
    # a credential's words, then what of it the name is about
    words_of(SOME, CREDENTIAL, st.sampled_from(QUALIFIERS).map(lambda w: [w]),
             st.lists(st.sampled_from(NEUTRAL + QUALIFIERS), max_size=2)),
    # a flag's or a count's name
    words_of(st.sampled_from(FLAG_STARTS).map(lambda w: [w]), SOME, CREDENTIAL, SOME),
    # words and phrases that hold no credential
    st.lists(st.one_of(st.sampled_from(OTHER_WORDS + NEUTRAL + QUALIFIERS).map(lambda w: [w]),
                       st.sampled_from(OTHER_PHRASES)), min_size=1, max_size=4).map(
        lambda groups: [w for g in groups for w in g]),
).flatmap(key_names)
NAME_PROPERTY = settings(max_examples=300, deadline=None)


@NAME_PROPERTY
@given(CREDENTIAL_KEYS)
def test_a_key_that_names_a_credential_is_cleared(name):
    assert _is_credential_name(name), name
    assert _without_credentials({name: "v", "rows": 3}) == {name: None, "rows": 3}


@NAME_PROPERTY
@given(OTHER_KEYS)
def test_a_key_that_names_something_of_a_credential_or_none_stays(name):
    assert not _is_credential_name(name), name
    assert _without_credentials({name: "v"}) == {name: "v"}
