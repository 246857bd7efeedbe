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
    however it is looked up, nor asks a session for its credentials."""
    bypass = re.compile(r"\bboto3\b|\bbotocore\.session\b|create_client\b|\bget_(frozen_)?credentials\b")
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
