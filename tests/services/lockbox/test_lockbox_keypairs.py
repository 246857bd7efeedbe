"""Key pair reuse, creation (against the EC2 emulator and a scripted cloud
manager) and deletion."""
import logging
import os
import stat

import pytest

from peers.moto import moto_url  # noqa: F401  (fixture)
from peers.moto import reset as reset_moto
from tarvenacore.basekinds import OPResult, OPResultErrorCode
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.lockbox import KeyPairManager
from tarvenacore.skyatlas import AWSCloudAuth, AWSRegion
from tarvenacore.util import OSHelper

REGION = AWSRegion("us-east-1", "US East (N. Virginia)", "use1")
AUTH = AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")


@pytest.fixture
def ec2(moto_url, monkeypatch):
    import boto3
    reset_moto(moto_url)
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_url)
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)
    return boto3.client("ec2", region_name="us-east-1", endpoint_url=moto_url,
                        aws_access_key_id="testing", aws_secret_access_key="testing")


@pytest.fixture
def keys(tmp_path, monkeypatch):
    """A manager over an empty key pair folder, run from a working folder without a deploy key."""
    work = tmp_path / "work"
    work.mkdir()
    monkeypatch.chdir(work)
    folder = tmp_path / "key_pairs"
    folder.mkdir()
    return KeyPairManager(str(folder))


class Scripted:
    """A cloud manager that answers create_key_pair from a list and records the names."""

    def __init__(self, *answers):
        self.answers, self.names, self.deleted = list(answers), [], []

    def create_key_pair(self, region, auth, key_pair_name, username):
        self.names.append(key_pair_name)
        return self.answers.pop(0) if self.answers else (None, OPResult(error=True, msg="duplicate"))

    def delete_key_pair(self, region, auth, key_pair_name):
        self.deleted.append(key_pair_name)


def names_in_cloud(ec2):
    return sorted(k["KeyName"] for k in ec2.describe_key_pairs()["KeyPairs"])


def test_create_then_reuse_against_the_emulator(ec2, keys, capture_logs):
    logs = capture_logs("tarvena.core")
    prefix = keys._get_latest_key_pair_name_prefix(REGION, "ann", False)
    name, path, result = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")
    assert result.success and result.msg is None and name == prefix
    assert path == os.path.join(keys.key_pairs_dir, prefix + ".pem")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o400
    with open(path) as f:
        assert "PRIVATE KEY" in f.read()
    assert names_in_cloud(ec2) == [prefix]
    assert "Created key_pair and saved to full_path : " + path in logs.lines("DEBUG")

    # the next call reuses the file without asking the cloud
    keys.cloud_manager = Scripted()
    assert keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")[:2] == (name, path)
    assert keys.cloud_manager.names == []
    assert "Using key_pair from full_path : " + path in logs.lines("DEBUG")


@pytest.mark.parametrize("username", ["team/ann", "../ann", "ann\x00"])
def test_a_name_that_cannot_be_a_file_is_refused_before_the_cloud(ec2, keys, username):
    # the private key exists only in the cloud's one reply: a name that cannot
    # become a file must be refused before the key pair is made
    keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")
    before = names_in_cloud(ec2)
    for _ in range(2):
        with pytest.raises(ValueError, match="path separator"):
            keys.get_latest_key_pair_name_and_path(REGION, AUTH, username)
    assert names_in_cloud(ec2) == before and len(os.listdir(keys.key_pairs_dir)) == 1


@pytest.mark.parametrize("username", ["a" * 227, "\u00e9" * 120])
def test_a_file_name_too_long_is_refused_before_the_cloud(ec2, keys, username):
    # 227 letters, or 120 letters of two bytes each: "<name>.pem" passes the
    # 255 bytes a file name may hold
    with pytest.raises(ValueError, match="too long"):
        keys.get_latest_key_pair_name_and_path(REGION, AUTH, username)
    assert names_in_cloud(ec2) == [] and os.listdir(keys.key_pairs_dir) == []


@pytest.mark.parametrize("spare", [0, 1])
def test_the_name_check_covers_the_working_copy_of_the_write(keys, spare):
    """The key file is written through a working copy beside it, whose name is
    made from the start of the file's: the longest name a file may hold (255
    bytes) is written, key and all; one byte more is refused before the cloud
    is asked, never a key pair made whose key cannot be kept."""
    base = len(keys._get_latest_key_pair_name_prefix(REGION, "", False) + ".pem")
    username = "a" * (255 - base + 1 - spare)
    keys.cloud_manager = Scripted(("KEY\n", OPResult(success=True)))
    if spare:
        name, path, result = keys.get_latest_key_pair_name_and_path(REGION, AUTH, username)
        assert result.success and len(os.path.basename(path)) == 255
        with open(path) as f:
            assert f.read() == "KEY\n"
        assert os.listdir(keys.key_pairs_dir) == [os.path.basename(path)]
    else:
        with pytest.raises(ValueError, match="too long"):
            keys.get_latest_key_pair_name_and_path(REGION, AUTH, username)
        assert keys.cloud_manager.names == [] and os.listdir(keys.key_pairs_dir) == []


def test_a_name_taken_in_the_cloud_leads_to_the_next(ec2, keys):
    prefix = keys._get_latest_key_pair_name_prefix(REGION, "ann", False)
    ec2.create_key_pair(KeyName=prefix)  # made elsewhere: its file is not here
    name, path, result = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")
    assert result.success and name == prefix + "_2" and path.endswith(prefix + "_2.pem")
    assert stat.S_IMODE(os.stat(path).st_mode) == 0o400
    assert names_in_cloud(ec2) == sorted([prefix, prefix + "_2"])


def test_temporary_key_pairs_are_never_reused(ec2, keys):
    first = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann", is_temp=True)[0]
    second = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann", is_temp=True)[0]
    assert first != second and KeyPairManager.is_key_pair_temp(first)


@pytest.mark.parametrize("suffix, reused_name", [(".pem", ""), ("_3.pem", "_3")])
def test_reuse_of_a_month_file(keys, suffix, reused_name):
    prefix = keys._get_latest_key_pair_name_prefix(REGION, "ann", False)
    path = os.path.join(keys.key_pairs_dir, prefix + suffix)
    open(path, "w").close()
    keys.cloud_manager = Scripted()
    assert keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")[:2] == (prefix + reused_name, path)
    assert keys.cloud_manager.names == []


@pytest.mark.parametrize("entry, is_dir", [
    (".pem.bak", False), ("_x.pem", False), ("0.pem", False), ("_2.pem.old", False), (".pem", True),
])
def test_only_key_files_of_the_month_are_reused(keys, entry, is_dir):
    """Other files that merely begin with the prefix (a backup, another month
    such as October for the January prefix, a folder) are not taken as key files."""
    prefix = keys._get_latest_key_pair_name_prefix(REGION, "ann", False)
    path = os.path.join(keys.key_pairs_dir, prefix + entry)
    os.mkdir(path) if is_dir else open(path, "w").close()
    keys.cloud_manager = Scripted((None, OPResult(error=True)), ("KEY", OPResult(success=True)))
    name, new_path, result = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")
    assert keys.cloud_manager.names == [prefix, prefix + "_2"] and name == prefix + "_2"


def test_success_without_material_counts_as_refusal(keys):
    keys.cloud_manager = Scripted((None, OPResult(success=True)), ("MATERIAL\n", OPResult(success=True, msg="x")))
    name, path, result = keys.get_latest_key_pair_name_and_path(REGION, AUTH, None)
    assert name.endswith("_None_" + name.split("_None_")[1]) and name.endswith("_2")
    assert result.success and result.msg is None  # a new result, not the cloud manager's
    with open(path) as f:
        assert f.read() == "MATERIAL\n"


def test_unauthorised_refusal_ends_at_once(keys):
    refusal = OPResult(error=True, msg="not allowed", error_code=OPResultErrorCode.UNAUTHORIZED_OPERATION)
    keys.cloud_manager = Scripted((None, refusal))
    assert keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann") == (None, None, refusal)
    assert len(keys.cloud_manager.names) == 1 and os.listdir(keys.key_pairs_dir) == []


def test_ten_refusals_raise(keys):
    keys.cloud_manager = Scripted()
    prefix = keys._get_latest_key_pair_name_prefix(REGION, "ann", False)
    with pytest.raises(SystemError, match="^Could not create a new key_pair. You already have 10 key_pairs being used$"):
        keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")
    assert keys.cloud_manager.names == [prefix] + [f"{prefix}_{n}" for n in range(2, 11)]


def test_deploy_key_of_the_working_folder(keys, tmp_path):
    keys.cloud_manager = Scripted()
    deploy = tmp_path / "work" / "deploy_mgr2.pem"
    deploy.write_text("key")
    name, path, result = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann", is_temp=True)
    assert (name, path) == ("deploy_mgr2", str(deploy)) and result.success
    assert keys.cloud_manager.names == []
    keys.USE_DEPLOY_KEY = False  # switched off: the usual road
    keys.cloud_manager = Scripted(("K", OPResult(success=True)))
    assert keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")[0].startswith("tarvena_us-east-1_ann_")


def test_missing_folder_raises(tmp_path, monkeypatch):
    monkeypatch.chdir(tmp_path)
    keys = KeyPairManager(str(tmp_path / "missing"))
    keys.cloud_manager = Scripted()
    with pytest.raises(FileNotFoundError):
        keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")


def test_delete_in_the_cloud_and_on_disk(ec2, keys, capture_logs):
    logs = capture_logs("tarvena.core")
    name, path, _ = keys.get_latest_key_pair_name_and_path(REGION, AUTH, "ann")
    keys.delete_key_pair(REGION, AUTH, name)
    assert names_in_cloud(ec2) == [] and not os.path.exists(path)
    assert ("DEBUG", "Deleted keypair from cloud : " + name, False) in logs.entries
    assert ("WARNING", "Deleted keypair from local path : " + path, False) in logs.entries
    # no file: only the cloud is asked
    keys.cloud_manager = Scripted()
    keys.delete_key_pair(REGION, AUTH, "gone")
    assert keys.cloud_manager.deleted == ["gone"]


@pytest.mark.parametrize("name", ["team/ann", "k" * 252])
def test_delete_checks_the_name_before_the_cloud(ec2, keys, name):
    ec2.create_key_pair(KeyName=name)
    with pytest.raises(ValueError):
        keys.delete_key_pair(REGION, AUTH, name)
    assert names_in_cloud(ec2) == [name]


def test_delete_refused_by_the_cloud_keeps_the_file(keys, capture_logs):
    logs = capture_logs("tarvena.core")
    path = os.path.join(keys.key_pairs_dir, "k.pem")
    open(path, "w").close()

    class Refusing(Scripted):
        def delete_key_pair(self, region, auth, key_pair_name):
            raise RuntimeError("refused")
    keys.cloud_manager = Refusing()
    with pytest.raises(RuntimeError):
        keys.delete_key_pair(REGION, AUTH, "k")
    assert os.path.exists(path) and logs.lines() == []


@pytest.mark.parametrize("windows", [False, True])
def test_delete_clears_read_only_on_windows_only(keys, monkeypatch, capture_logs, windows):
    logs = capture_logs("tarvena.core")
    path = os.path.join(keys.key_pairs_dir, "k.pem")
    open(path, "w").close()
    keys.cloud_manager = Scripted()
    chmods = []

    def chmod(p, mode):
        chmods.append((p, mode))
        raise PermissionError("no")
    monkeypatch.setattr(OSHelper, "is_windows", staticmethod(lambda: windows))
    monkeypatch.setattr(os, "chmod", chmod)
    keys.delete_key_pair(REGION, AUTH, "k")
    assert not os.path.exists(path)
    assert chmods == ([(path, 0o600)] if windows else [])
    assert (("DEBUG", "Could not chmod " + path, True) in logs.entries) is windows
