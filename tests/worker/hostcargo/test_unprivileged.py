"""Folders and files the user may not read or change, as an ordinary user
would meet them (root ignores permissions, so the checks run in a child
interpreter that drops to `nobody` after loading its modules): failures of
reads and writes reach the caller, the removal of a folder reports none."""
import json
import os
import shutil
import tempfile
from pathlib import Path

import pytest

from unprivileged import require_other_users_load_the_package

NOBODY = 65534

SNIPPET = """
import json, logging, os, sys, io, locale, shutil, subprocess, os.path
import tarvenacore.util
from tarvenacore.hostcargo import InstanceFilesManager
os.setgid({uid}); os.setuid({uid})
os.environ["HOME"] = {home!r}
log = logging.StreamHandler(sys.stdout)
log.setFormatter(logging.Formatter("LOG %(levelname)s %(message)s"))
logging.getLogger("tarvena.core").addHandler(log)
logging.getLogger("tarvena.core").setLevel(logging.DEBUG)
m = InstanceFilesManager()

def attempt(name, call):
    try:
        result = call()
    except OSError as e:
        result = type(e).__name__
    print(json.dumps([name, result]))

attempt("content_unreadable_copy", lambda: m.get_key_pair_pem_content("rokey"))
attempt("content_in_closed_folder", lambda: m.get_key_pair_pem_content("locked"))
attempt("paths_of_closed_folder", lambda: m.get_certificate_full_paths("locked"))
attempt("save_into_closed_folder", lambda: m.save_certificates("locked", "ca", "app", {key!r}))
attempt("script_into_closed_folder", lambda: m.save_ssh_connection_file("locked", "node.example"))
attempt("save_unreadable_key_pair", lambda: m.save_certificates("n2", "ca", "app", {key!r}))
attempt("delete_partly_removable", lambda: m.delete_instance_dir("stuck"))
"""


@pytest.fixture
def open_home():
    """A HOME folder under /tmp that another user id can reach, owned by nobody."""
    if os.geteuid() != 0:
        pytest.skip("needs root to switch to an unprivileged user")
    base = Path(tempfile.mkdtemp(prefix="hostcargo-", dir="/tmp"))
    os.chmod(base, 0o755)
    home = base / "home"
    (home / ".tarvena" / "instances").mkdir(parents=True)
    for p in (home, home / ".tarvena", home / ".tarvena" / "instances"):
        os.chown(p, NOBODY, NOBODY)
    yield home
    shutil.rmtree(base, ignore_errors=True)


def root_owned(path: Path, mode: int, text: str | None = None):
    if text is None:
        path.mkdir(parents=True)
    else:
        path.write_text(text)
    os.chmod(path, mode)


def nobody_dir(path: Path):
    path.mkdir(parents=True)
    os.chown(path, NOBODY, NOBODY)


def test_permission_failures_reach_the_caller_and_removal_stays_quiet(run_py, open_home):
    require_other_users_load_the_package()
    instances = open_home / ".tarvena" / "instances"
    root_owned(instances / "locked", 0o700)                        # a folder nobody may not enter
    nobody_dir(instances / "rokey")
    root_owned(instances / "rokey" / "srv_aws.pem", 0o600, "KEY")  # a copy nobody may not read
    nobody_dir(instances / "stuck")
    (instances / "stuck" / "script").write_text("x")
    os.chown(instances / "stuck" / "script", NOBODY, NOBODY)
    root_owned(instances / "stuck" / "kept", 0o755)
    (instances / "stuck" / "kept" / "f").write_text("root's")      # cannot be removed by nobody
    key = open_home.parent / "key.pem"
    root_owned(key, 0o600, "SECRET KEY")

    res = run_py(SNIPPET.format(uid=NOBODY, home=str(open_home), key=str(key))).check()
    results = dict(json.loads(line) for line in res.stdout.splitlines() if line.startswith("["))
    logs = [line for line in res.stdout.splitlines() if line.startswith("LOG ")]
    locked = instances / "locked"
    assert results == {
        "content_unreadable_copy": "PermissionError",
        # the copy in a folder that cannot be entered cannot be seen: no key pair
        "content_in_closed_folder": None,
        "paths_of_closed_folder": [str(locked / f) for f in ("srv_rootCA.pem", "app_user.pem", "srv_aws.pem")],
        "save_into_closed_folder": "PermissionError",
        "script_into_closed_folder": "PermissionError",
        "save_unreadable_key_pair": "PermissionError",
        "delete_partly_removable": None,
    }
    # both certificate files were written before the copy failed; no copy was made
    n2 = instances / "n2"
    assert sorted(os.listdir(n2)) == ["app_user.pem", "srv_rootCA.pem"]
    assert (n2 / "app_user.pem").stat().st_uid == NOBODY
    # what nobody could remove went; root's folder stayed, without an error
    assert sorted(p.name for p in (instances / "stuck").rglob("*")) == ["f", "kept"]
    assert logs == ["LOG DEBUG Deleted instance directory. instance uuid: stuck"]
    assert "SECRET KEY" not in res.stdout + res.stderr
