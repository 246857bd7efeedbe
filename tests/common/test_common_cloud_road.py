"""Every cloud SDK client of the package is made on one road, and no secret a
call handles reaches a log record: with the SDK's loggers at DEBUG (the
package's own TRV_MODULES_LOG_LEVEL), every call that sends credentials (an
access key, a secret key, a session token) or receives a secret (a new key
pair's private key, a new secret access key) against the moto server, in a
fresh interpreter whose logging the package configured: neither the console
nor the log file holds any of them, while the SDK's debug lines of calls that
receive nothing secret are still written. And no module makes an SDK session
or client any other way."""
from __future__ import annotations

import io
import json
import re
from pathlib import Path

import pytest
import requests

from peers.moto import moto_url  # noqa: F401  (fixture)
from peers.moto import reset as reset_moto

ROOT = Path(__file__).resolve().parents[2]
ROAD = ROOT / "src" / "common" / "cloudcalls.cpp"

# long and plain enough to be found in any log line that holds them
ACCESS_KEY = "AKIAROADTEST0123456789"
SECRET_KEY = "road-secret-key-6f1d8c2b9a"
SESSION_TOKEN = "road-session-token-3e7a55c0d1"

SETUP = f"""
import json, os
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.skyatlas import AWSCloudAuth, AWSRegion
basesettings_glbl._proxy_enabled = False
REGION = AWSRegion("us-east-1", "US East (N. Virginia)", "use1")
AUTH = AWSCloudAuth(aws_access_key_id="{ACCESS_KEY}", aws_secret_access_key="{SECRET_KEY}",
                    aws_session_token="{SESSION_TOKEN}")
received = []
"""

# a profile that assumes a role with the keys of another profile: the SDK's own
# client fetches the role's credentials (a new secret key and session token)
# before the first call
ASSUMED_ROLE = f"""
aws = os.path.expanduser("~/.aws")
os.makedirs(aws, exist_ok=True)
open(os.path.join(aws, "credentials"), "w").write(
    "[base]\\naws_access_key_id = {ACCESS_KEY}\\naws_secret_access_key = {SECRET_KEY}\\n")
open(os.path.join(aws, "config"), "w").write(
    "[profile role]\\nrole_arn = arn:aws:iam::123456789012:role/road\\nsource_profile = base\\nregion = us-east-1\\n")
AUTH = AWSCloudAuth(aws_profile="role")
"""
# a profile that assumes a role with a web identity's token (itself a secret)
WEB_IDENTITY_TOKEN = "road-web-identity-token-52c9e1a7b4"
WEB_IDENTITY = f"""
aws = os.path.expanduser("~/.aws")
os.makedirs(aws, exist_ok=True)
open(os.path.join(aws, "web-token"), "w").write("{WEB_IDENTITY_TOKEN}")
open(os.path.join(aws, "config"), "w").write(
    "[profile web]\\nrole_arn = arn:aws:iam::123456789012:role/road\\nregion = us-east-1\\n"
    "web_identity_token_file = " + os.path.join(aws, "web-token") + "\\n")
AUTH = AWSCloudAuth(aws_profile="web")
"""

WHO_AM_I = """
from tarvenacore.identdesk import AWSIAMManager
user, result = AWSIAMManager(REGION, AUTH).who_am_i()
assert result.success, result.msg
"""

CALLS = {
    # a new key pair's private key, through the cloud manager
    "ec2-create-key-pair": """
from tarvenacore import hostforge
mgr = hostforge.AWSNodeManager(REGION, AUTH, "ann")
cm = hostforge.CloudManager()
cm._cache_node_manager(REGION, mgr)
key, result = cm.create_key_pair(REGION, None, "kp-1", None)
assert result.success, result.msg
received += [line for line in key.splitlines() if "PRIVATE KEY" not in line and len(line) > 20]
""",
    # calls that receive nothing secret: their debug lines stay, the credentials go
    "ec2-list-and-delete": """
from tarvenacore import hostforge
mgr = hostforge.AWSNodeManager(REGION, AUTH, "ann")
mgr.delete_key_pair("kp-none")
""",
    # a new user's secret access key
    "iam-create-access-key": """
from tarvenacore.identdesk import AWSIAMManager
m = AWSIAMManager(REGION, AUTH)
m.create_user("ann", "ann@example.org")
made = m.create_auth("ann")
received += [made.aws_secret_access_key]
""",
    "sts-who-am-i": WHO_AM_I,
    "assumed-role-sts-who-am-i": ASSUMED_ROLE + WHO_AM_I,
    "assumed-role-ec2-list-and-delete": ASSUMED_ROLE + """
from tarvenacore import hostforge
hostforge.AWSNodeManager(REGION, AUTH, "ann").delete_key_pair("kp-none")
""",
    "assumed-role-web-identity-sts-who-am-i": WEB_IDENTITY + WHO_AM_I,
    # credentials so short-lived that the SDK renews them whenever they are read
    "assumed-role-renewed": ASSUMED_ROLE.replace("source_profile", "duration_seconds = 900\\nsource_profile") + """
from tarvenacore.identdesk import AWSIAMManager
manager = AWSIAMManager(REGION, AUTH)
for _ in range(2):
    user, result = manager.who_am_i()
    assert result.success, result.msg
""",
    # the keys an AWSCloudAuth loads from its profile
    "assumed-role-auth-keys": ASSUMED_ROLE + """
assert AUTH.aws_secret_access_key and AUTH.aws_session_token
""",
    # object storage with a connection's keys
    "s3-client": """
import tarvenacore.moverkit as mk
from tarvenacore.api_base import S3ConnConf
class Handler(mk.FileTransferHandler):
    convert_source_paths_to_target_paths = load_source_file_status = load_target_file_status = \
        transfer = lambda self: []
client = Handler([], "/t")._create_s3_client(S3ConnConf(aws_access_key_id="{ACCESS_KEY}",
                                                         aws_secret_access_key="{SECRET_KEY}",
                                                         aws_region="us-east-1"))
client.create_bucket(Bucket="road-bucket")
client.put_object(Bucket="road-bucket", Key="k", Body=b"x")
assert client.get_object(Bucket="road-bucket", Key="k")["Body"].read() == b"x"
""".replace("{ACCESS_KEY}", ACCESS_KEY).replace("{SECRET_KEY}", SECRET_KEY),
}
# calls whose SDK debug lines (request and reply) are written, scrubbed
KEPT = {"ec2-list-and-delete", "sts-who-am-i", "assumed-role-sts-who-am-i", "assumed-role-ec2-list-and-delete",
        "assumed-role-web-identity-sts-who-am-i", "assumed-role-renewed"}


def assumed_role_secrets(moto_url: str) -> list[str]:
    """The credentials of every role the emulator handed out since its reset."""
    roles = requests.get(moto_url + "/moto-api/data.json", timeout=10).json().get("sts", {}).get("AssumedRole", [])
    return [role[field] for role in roles for field in ("access_key_id", "secret_access_key", "session_token")]


@pytest.mark.parametrize("call", sorted(CALLS))
def test_no_secret_in_any_log_at_debug(call, moto_url, run_py, isolated_env, tmp_path):
    reset_moto(moto_url)
    out = tmp_path / "received.json"
    code = SETUP + CALLS[call] + f"\nopen({str(out)!r}, 'w').write(json.dumps(received))\n"
    done = run_py(code, env={"AWS_ENDPOINT_URL": moto_url, "AWS_EC2_METADATA_DISABLED": "true",
                             "TRV_MODULES_LOG_LEVEL": "botocore:DEBUG,urllib3:DEBUG,boto3:DEBUG,s3transfer:DEBUG"})
    done.check()
    log_file = (isolated_env / ".tarvena" / "logs" / "tarvena.log").read_text()
    assumed = assumed_role_secrets(moto_url)
    assert bool(assumed) == call.startswith("assumed-role"), assumed
    secrets = [ACCESS_KEY, SECRET_KEY, SESSION_TOKEN, WEB_IDENTITY_TOKEN] + json.loads(out.read_text()) + assumed
    assert all(secrets), secrets
    for where, text in (("console", done.stdout + done.stderr), ("log file", log_file)):
        leaked = [s[:12] for s in secrets if s in text]
        assert not leaked, f"{where} holds {leaked}"
    assert "DEBUG: botocore" in log_file  # the SDK's debug lines are written
    if call in KEPT:
        assert "Response body" in log_file and "***" in log_file


def test_no_module_makes_an_sdk_client_by_itself():
    """The SDK's session and client are made, and its credentials found and
    fetched, on the road alone: no other source names the SDK's package,
    however it is looked up, asks a session for its credentials, or makes a
    client or resource of a session the road handed out (its exchanges would
    not take the road's bounds)."""
    bypass = re.compile(r"\bboto3\b|\bbotocore\.session\b|create_client\b|\bget_(frozen_)?credentials\b"
                        r"|attr\(\"(client|resource)\"\)|\.(client|resource)\(")
    found = []
    for path in sorted([*ROOT.joinpath("src").rglob("*.[ch]pp"), *ROOT.joinpath("tarvenacore").glob("*.py")]):
        if path == ROAD or path == ROAD.with_suffix(".hpp"):
            continue
        for number, line in enumerate(path.read_text().splitlines(), 1):
            if line.lstrip().startswith("//"):
                continue
            if bypass.search(line):
                found.append(f"{path.relative_to(ROOT)}:{number}: {line.strip()}")
    assert found == []


# --- the cloud SDK's exchanges take the bounds of every exchange ---------------------------------------------------

BOUND = 1 << 20          # the settings' bound of replies that carry a document, for these tests
DATA_BOUND = 4 << 20     # the settings' transfer bound, for these tests
STALL = 60               # a call still running after this long hangs (its deadline is 4 s)
BUCKET, KEY = "road-bucket", "k"


@pytest.fixture
def endpoint(monkeypatch):
    """A hostile endpoint on loopback that every client of the package is pointed at; the clients' time-outs
    are 2 s each (their exchanges' deadline is both together), a call is tried once, and the settings' bounds
    are the small ones above."""
    import botocore.config
    from peers.httppeer import BarePeer
    from tarvenacore.basesettings import basesettings_glbl
    settings = type(basesettings_glbl)
    monkeypatch.setattr(settings, "limits__max_reply_bytes", property(lambda self: BOUND))
    monkeypatch.setattr(settings, "limits__max_decompressed_reply_bytes", property(lambda self: DATA_BOUND))
    monkeypatch.setattr(settings, "proxy_enabled", property(lambda self: False))
    for name in ("connect_timeout", "read_timeout"):
        monkeypatch.setitem(botocore.config.Config.OPTION_DEFAULTS, name, 2)
    peer = BarePeer().start()
    monkeypatch.setenv("AWS_ENDPOINT_URL", peer.host_url)
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    yield peer
    peer.stop()


def _auth():
    from tarvenacore.skyatlas import AWSCloudAuth
    return AWSCloudAuth(aws_access_key_id=ACCESS_KEY, aws_secret_access_key=SECRET_KEY,
                        aws_session_token=SESSION_TOKEN)


def _region():
    from tarvenacore.skyatlas import AWSRegion
    return AWSRegion("us-east-1", "US East (N. Virginia)", "use1")


def _s3_client():
    import tarvenacore.moverkit as mk
    from tarvenacore.api_base import S3ConnConf

    class Handler(mk.FileTransferHandler):
        convert_source_paths_to_target_paths = load_source_file_status = load_target_file_status = \
            transfer = lambda self: []
    return Handler([], "/t")._create_s3_client(S3ConnConf(aws_access_key_id=ACCESS_KEY,
                                                          aws_secret_access_key=SECRET_KEY, aws_region="us-east-1"))


def identity_call():
    from tarvenacore.identdesk import AWSIAMManager
    return AWSIAMManager(_region(), _auth()).who_am_i()


def machines_call():
    from tarvenacore import hostforge
    return hostforge.AWSNodeManager(_region(), _auth(), "ann").delete_key_pair("kp-none")


def listing_call():
    return _s3_client().list_objects_v2(Bucket=BUCKET)


def object_call():
    return _s3_client().get_object(Bucket=BUCKET, Key=KEY)["Body"].read()


XML = [("Content-Type", "text/xml")]
ERROR_XML = b"<ErrorResponse><Error><Code>Throttling</Code><Message>slow down</Message></Error></ErrorResponse>"


def _aws_hostile(kind: str):
    from peers.httppeer import Hostile, dripping, flooding, gzip_bomb, trickling
    if kind == "huge refusal":   # 1 GiB announced and sent, as fast as the client takes it
        return Hostile(500, XML, ERROR_XML, stream=1 << 30)
    if kind == "endless":        # a success whose chunks never end
        return Hostile(200, XML, b"<R>", stream=-1)
    if kind == "drip":           # a success that looks whole at any moment, and never ends
        return dripping(b"<R></R>", 1.0, "text/xml")
    if kind == "trickle":        # a header line every second
        return trickling(1.0)
    if kind.endswith("flood"):
        return flooding(kind.split()[0].replace("header", "headers"), status=200)
    if kind == "gzip refusal":   # a small body that inflates past every bound (the SDK asks for no encoding)
        return gzip_bomb(ERROR_XML, 64 << 20, status=500, content_type="text/xml")
    if kind == "gzip document":
        return gzip_bomb(b"<ListBucketResult>", 64 << 20, content_type="text/xml")
    if kind == "echo":           # a refusal quoting what the client signed with
        return Hostile(403, XML, b"<ErrorResponse><Error><Code>InvalidClientTokenId</Code><Message>key "
                       + ACCESS_KEY.encode() + b" signed with " + SECRET_KEY.encode()
                       + b" refused</Message></Error></ErrorResponse>")
    if kind == "data beyond the bound":
        return Hostile(200, [("Content-Type", "application/octet-stream")], b"", stream=DATA_BOUND + 1)
    if kind == "data without a length":
        return Hostile(200, [("Content-Type", "application/octet-stream")], b"data", stream=-1)
    if kind == "data dripping":  # announces 1 MiB, sends a blank a second
        return Hostile(200, [("Content-Type", "application/octet-stream"), ("Content-Length", str(1 << 20))],
                       b"data", drip=1.0)
    raise KeyError(kind)


DOCUMENT_KINDS = ["huge refusal", "endless", "drip", "trickle", "status flood", "header flood", "echo"]
# the clients the package makes (the road's sites), the request each meets the endpoint with, the hostile kinds
AWS_SITES = {
    "identity": (identity_call, "POST", "/", DOCUMENT_KINDS),
    "machines": (machines_call, "POST", "/", DOCUMENT_KINDS),
    "storage listing": (listing_call, "GET", "/" + BUCKET,
                        DOCUMENT_KINDS + ["continue flood", "gzip refusal", "gzip document"]),
    "storage object": (object_call, "GET", f"/{BUCKET}/{KEY}",
                       ["huge refusal", "trickle", "echo", "data beyond the bound", "data without a length",
                        "data dripping"]),
}
AWS_CASES = [(site, kind) for site, entry in AWS_SITES.items() for kind in entry[3]]


def _run_measured(call):
    """(finished, failed, texts, peak traced memory) of `call` on a thread of its own."""
    import threading
    import traceback
    import tracemalloc
    got = {}

    def target():
        tracemalloc.start()
        try:
            got["value"] = call()
        except Exception as exc:  # noqa: BLE001 - a raised error is one of the outcomes
            got["error"] = exc
        finally:
            got["peak"] = tracemalloc.get_traced_memory()[1]
            tracemalloc.stop()

    worker = threading.Thread(target=target, daemon=True)
    worker.start()
    worker.join(STALL)
    if worker.is_alive():
        return False, False, [], 0
    if "error" in got:
        return True, True, ["".join(traceback.format_exception(got["error"]))], got["peak"]
    parts = got["value"] if isinstance(got["value"], tuple) else (got["value"],)
    failed = any(getattr(part, "status", None) == "error" for part in parts)
    return True, failed, [repr(getattr(part, "__dict__", part)) for part in parts], got["peak"]


@pytest.mark.parametrize("site, kind", AWS_CASES, ids=[f"{s}-{k}" for s, k in AWS_CASES])
def test_a_hostile_cloud_endpoint_meets_the_bounds_of_every_exchange(endpoint, capture_logs, site, kind):
    """Every client the package makes, pointed at a hostile endpoint (a custom endpoint address, an emulator,
    a compatible service): the call ends with an error well within its deadline, its memory bounded by the
    reply bounds whatever the endpoint sends, and no text it hands back or logs holds what it signs with."""
    from tarvenacore.journaldesk import Log
    logs = [capture_logs(member.value) for member in Log] + [capture_logs("botocore")]
    call, method, path, _ = AWS_SITES[site]
    # what the call takes on its own (a new client loads the service's model): against a plain 404
    assert _run_measured(call)[0]
    base = _run_measured(call)[3]
    endpoint.hostile(method, path, _aws_hostile(kind))
    done, failed, texts, peak = _run_measured(call)
    assert done, f"still running after {STALL} s"
    assert endpoint.hostile_served[(method, path)] >= 1, "the call never met the endpoint"
    assert failed, f"a hostile reply was taken for a success: {texts[:1]}"
    assert peak - base < 2 * DATA_BOUND, f"{peak - base} bytes more taken"
    texts += [capture.text for capture in logs]
    assert sum(len(text) for text in texts) < 1 << 20
    for text in texts:
        assert ACCESS_KEY not in text and SECRET_KEY not in text, text[:2000]


@pytest.mark.parametrize("kind", ["trickle", "drip"])
def test_a_cloud_exchange_the_deadline_cuts_is_an_error_saying_so(endpoint, kind):
    """A reply still coming when the deadline passes is no reply: the call fails with the deadline's error,
    after one attempt (the SDK does not send it again)."""
    endpoint.hostile("GET", "/" + BUCKET, _aws_hostile(kind))
    done, failed, texts, _ = _run_measured(listing_call)
    assert done, f"still running after {STALL} s"
    assert "requests.exceptions.ReadTimeout: No complete reply within 4" in texts[0], texts[0][-2000:]
    assert endpoint.hostile_served[("GET", "/" + BUCKET)] == 1


def test_cloud_clients_work_on_the_emulator_through_the_road(moto_url, monkeypatch):
    """The emulator's honest replies pass the bounds unchanged: documents, a refusal, an object's data."""
    import botocore.exceptions
    reset_moto(moto_url)
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_url)
    client = _s3_client()
    client.create_bucket(Bucket=BUCKET)
    data = bytes(range(256)) * 4096
    client.put_object(Bucket=BUCKET, Key=KEY, Body=data)
    assert [o["Key"] for o in client.list_objects_v2(Bucket=BUCKET)["Contents"]] == [KEY]
    assert client.get_object(Bucket=BUCKET, Key=KEY)["Body"].read() == data
    assert b"".join(client.get_object(Bucket=BUCKET, Key=KEY)["Body"].iter_chunks(1000)) == data
    # a presigned address is made, nothing sent
    assert requests.get(client.generate_presigned_url("get_object", Params={"Bucket": BUCKET, "Key": KEY}),
                        timeout=60).content == data
    # pages of a listing, and an object downloaded in ranges (the transfer library's parts)
    for n in range(5):
        client.put_object(Bucket=BUCKET, Key=f"p{n}", Body=b"p")
    pages = client.get_paginator("list_objects_v2").paginate(Bucket=BUCKET, PaginationConfig={"PageSize": 2})
    assert [o["Key"] for page in pages for o in page["Contents"]] == [KEY] + [f"p{n}" for n in range(5)]
    large = data * 9
    client.put_object(Bucket=BUCKET, Key="large", Body=large)
    into = io.BytesIO()
    client.download_fileobj(BUCKET, "large", into)
    assert into.getvalue() == large
    with pytest.raises(botocore.exceptions.ClientError, match="NoSuchKey"):
        client.get_object(Bucket=BUCKET, Key="missing")


def test_a_cloud_endpoint_that_redirects_elsewhere_is_not_followed(endpoint):
    """A redirect to another host is an answer of the endpoint, never followed: nothing (no signature, no
    credential) reaches the other host."""
    from peers.httppeer import BarePeer, Hostile
    elsewhere = BarePeer().start()
    try:
        elsewhere.hostile("GET", "/" + BUCKET, Hostile(200, XML, b"<ListBucketResult></ListBucketResult>"))
        for status in (301, 302, 307, 308):
            endpoint.hostile("GET", "/" + BUCKET, Hostile(status, [("Location", elsewhere.host_url + "/" + BUCKET),
                                                                   ("x-amz-bucket-region", "eu-west-1")] + XML,
                                                          b"<Error><Code>PermanentRedirect</Code><Endpoint>"
                                                          + elsewhere.host_url.encode() + b"</Endpoint></Error>"))
            done, failed, texts, _ = _run_measured(listing_call)
            assert done and failed, texts[:1]
        assert elsewhere.hostile_served[("GET", "/" + BUCKET)] == 0
    finally:
        elsewhere.stop()


# the modules that make clients on the road -> their row of AWS_SITES
AWS_SITE_MODULES = {"identdesk": "identity", "hostforge": "machines", "moverkit": "storage listing"}


def test_every_module_making_cloud_clients_meets_the_hostile_endpoint():
    """Each module that makes a cloud client on the road has a row in the hostile endpoint's table."""
    making = {path.parent.name for path in ROOT.joinpath("src").rglob("*.cpp")
              if path != ROAD and "aws_client(" in path.read_text()}
    assert making == set(AWS_SITE_MODULES)
    assert set(AWS_SITE_MODULES.values()) <= set(AWS_SITES)
