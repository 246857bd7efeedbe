"""Fixtures of the cloud account tests: core settings of the test's own HOME
shared as basesettings_glbl, and an AWS configuration with key, single sign-on
and empty profiles. Readers of the settings file are in skysettings_helpers."""
import configparser

import pytest

import tarvenacore.basesettings as basesettings
from tarvenacore.basesettings import CoreConf

AWS_CONFIG = """\
[profile sso]
sso_start_url = https://example.invalid/start
sso_region = us-east-1
sso_account_id = 123456789012
sso_role_name = Role
region = us-east-1

[profile empty]
region = us-east-1
"""

AWS_CREDENTIALS = """\
[keys]
aws_access_key_id = AKIAPROFILEKEY
aws_secret_access_key = profile-secret-Zx81/q+w
"""


@pytest.fixture
def core(isolated_env, monkeypatch):
    """Core settings over this test's HOME, shared as basesettings_glbl."""
    conf = CoreConf()
    monkeypatch.setattr(basesettings, "basesettings_glbl", conf)
    return conf


@pytest.fixture
def core_with(isolated_env, monkeypatch):
    """core_with(extra_text): core settings whose user file is the shipped
    default with the sections and keys of `extra_text` merged in (as an
    earlier version or the user wrote them)."""

    def make(extra_text):
        path = CoreConf().get_config_file_path()
        parser = configparser.ConfigParser(interpolation=None)
        parser.read(path, encoding="utf-8")
        parser.read_string(extra_text)
        with open(path, "w", encoding="utf-8") as f:
            parser.write(f)
        conf = CoreConf()
        monkeypatch.setattr(basesettings, "basesettings_glbl", conf)
        return conf

    return make


@pytest.fixture
def aws_profiles(isolated_env, monkeypatch):
    """Profiles "keys" (static keys), "sso" (single sign-on without a cached
    token) and "empty" (no credentials); instance metadata is never asked."""
    folder = isolated_env / ".aws"
    folder.mkdir()
    (folder / "config").write_text(AWS_CONFIG)
    (folder / "credentials").write_text(AWS_CREDENTIALS)
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    monkeypatch.setenv("AWS_CONFIG_FILE", str(folder / "config"))
    monkeypatch.setenv("AWS_SHARED_CREDENTIALS_FILE", str(folder / "credentials"))
