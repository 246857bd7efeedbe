"""The secret key in the settings file: encrypted under an owner-only key file
made on first need, clear text from older files read and re-saved protected,
undecryptable values reported by section without the value; and no secret in
any log line, text form or error of a full run."""
import logging
import os
import stat

import pytest
from cryptography.fernet import Fernet

from skysettings_helpers import read_sections
from tarvenacore.certsmith import SSLSessionManager
from tarvenacore.skyatlas import CloudRegions
from tarvenacore.skysettings import CloudConf, CloudConfManager

SECRET = "wJalrXUtnFEMI/K7MDENG/bPxRfiCYzEXAMPLEKEY"


def key_file(home):
    return home / ".tarvena" / "secrets.key"


def test_key_file_made_on_first_need_owner_only(core, isolated_env):
    CloudConf.from_conf_dict({"access_key": "AK", "secret_key": SECRET})  # clear text needs no key
    CloudConf(profile="p").to_conf_dict()                                 # nor a record without secret
    assert not key_file(isolated_env).exists()
    token = CloudConf(access_key="AK", secret_key=SECRET).to_conf_dict()["secret_key"]
    path = key_file(isolated_env)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    assert stat.S_IMODE(path.parent.stat().st_mode) == 0o700
    assert token.startswith("enc:v1:")
    assert Fernet(path.read_bytes()).decrypt(token[len("enc:v1:"):].encode()).decode() == SECRET
    # the same key serves later saves; every save makes a new token
    key = path.read_bytes()
    again = CloudConf(access_key="AK", secret_key=SECRET).to_conf_dict()["secret_key"]
    assert path.read_bytes() == key and again != token


def test_settings_file_never_holds_the_clear_secret(core):
    manager = CloudConfManager()
    manager.set_cloud_config_list([CloudConf(access_key="AK", secret_key=SECRET, user_name="u")], 0)
    text = open(core.get_config_file_path()).read()
    assert SECRET not in text and "secret_key = enc:v1:" in text
    assert manager.get_default_skysettings().secret_key == SECRET
    assert manager.get_cloud_config_list()[0].cloud_auth.aws_secret_access_key == SECRET


OLD_FILE = "[cloud]\ndefault_config = 0\n\n[cloud_config_0]\ncloud = AWS\ncloud_region = us-east-1\n" \
           "user_name = old\naccess_key = AKOLD\nsecret_key = " + SECRET + "\n"


def test_clear_text_from_an_older_file_is_read_and_saved_protected(core_with):
    core = core_with(OLD_FILE)
    manager = CloudConfManager()
    (conf,) = manager.get_cloud_config_list()
    assert conf.secret_key == SECRET and manager.get_default_skysettings().secret_key == SECRET
    assert read_sections(core)["cloud_config_0"]["secret_key"] == SECRET  # reading changes nothing
    manager.set_cloud_config_list([conf])
    saved = read_sections(core)["cloud_config_0"]["secret_key"]
    assert saved.startswith("enc:v1:") and SECRET not in open(core.get_config_file_path()).read()
    assert manager.get_skysettings(CloudRegions.find("AWS", "us-east-1")).secret_key == SECRET


@pytest.mark.parametrize("damage", ["remove", "replace", "garble_token"])
def test_undecryptable_secret_names_the_section(core, isolated_env, capture_logs, damage):
    manager = CloudConfManager()
    manager.set_cloud_config_list([CloudConf(profile="p"),
                                   CloudConf(access_key="AK", secret_key=SECRET, user_name="u")], 1)
    token = read_sections(core)["cloud_config_1"]["secret_key"]
    if damage == "remove":
        key_file(isolated_env).unlink()
    elif damage == "replace":
        key_file(isolated_env).write_bytes(Fernet.generate_key())
    else:
        dicts = core.cloud_config_list
        dicts[1]["secret_key"] = token[:-8] + "AAAAAAA="
        core.cloud_config_list = dicts
        token = dicts[1]["secret_key"]

    with pytest.raises(ValueError) as err:
        manager.get_cloud_config_list()
    message = str(err.value)
    assert 'settings section "cloud_config_1"' in message and "cannot be decrypted" in message
    assert str(key_file(isolated_env)) in message
    with pytest.raises(ValueError, match="cloud account settings section"):
        CloudConf.from_conf_dict(core.cloud_config_list[1])

    log = capture_logs("tarvena.core")
    assert manager.get_default_skysettings() is None
    assert log.entries == [("WARNING", "Could not get default cloud conf", True)]
    assert 'section "cloud_config_1"' in log.text
    for text in (message, log.text):
        assert SECRET not in text and token not in text and token[7:30] not in text


def test_unusable_key_file_refuses_saving(core, isolated_env):
    key_file(isolated_env).parent.mkdir(exist_ok=True)
    key_file(isolated_env).write_text("not a key")
    with pytest.raises(ValueError) as err:
        CloudConf(access_key="AK", secret_key=SECRET).to_conf_dict()
    assert str(key_file(isolated_env)) in str(err.value) and SECRET not in str(err.value)


def test_key_file_unreadable_for_other_users(open_home, run_py):
    """Made by one user, the key file cannot be read by another (root ignores
    permissions, so the reader runs as nobody)."""
    made = run_py("""
        import tarvenacore.basesettings as b
        from tarvenacore.skysettings import CloudConf
        CloudConf(access_key="AK", secret_key="x").to_conf_dict()
    """, home=open_home).check()
    assert made.returncode == 0
    path = open_home / ".tarvena" / "secrets.key"
    os.chmod(open_home / ".tarvena", 0o755)  # let the other user reach the folder, not the file
    result = run_py(f"""
        import os
        os.setgid(65534); os.setuid(65534)
        try:
            open({str(path)!r}, "rb").read()
            print("readable")
        except PermissionError:
            print("refused")
    """, home=open_home).check()
    assert result.stdout.strip() == "refused"


@pytest.fixture
def open_home(tmp_path_factory):
    import shutil
    import tempfile
    from pathlib import Path
    path = Path(tempfile.mkdtemp(prefix="trvhome", dir="/tmp"))
    os.chmod(path, 0o755)
    yield path
    shutil.rmtree(path, ignore_errors=True)


def test_no_secret_in_logs_texts_or_errors_of_a_full_run(core_with, isolated_env, aws_profiles, capture_logs):
    """Every operation, failures included, with all logs captured at DEBUG."""
    # the root logger and every logger that keeps its records to itself
    names = [""] + [n for n, lg in logging.root.manager.loggerDict.items()
                    if isinstance(lg, logging.Logger) and not lg.propagate]
    assert "tarvena.core" in names
    logs = [capture_logs(logging.getLogger(n)) for n in names]
    texts = []
    core = core_with(OLD_FILE)
    manager = CloudConfManager()
    conf = manager.get_default_skysettings()
    texts += [str(conf), repr(conf), str(conf.cloud_auth), repr(conf.to_conf_dict().keys())]
    manager.set_cloud_config_list(manager.get_cloud_config_list()
                                  + [CloudConf(access_key="AK2", secret_key=SECRET + "2", user_name="n"),
                                     manager.from_profile("keys"), manager.from_profile("sso"),
                                     CloudConf(profile="empty")], 1)
    token = read_sections(core)["cloud_config_0"]["secret_key"]
    manager.get_skysettings(CloudRegions.find("AWS", "us-east-1"))
    manager.delete_cloud_config(CloudConf(user_name="n", access_key="AK2", secret_key="x"))
    for bad in (lambda: manager.from_profile("empty"),
                lambda: CloudConf(access_key="AK", secret_key=SECRET, cloud_region_name="nowhere"),
                lambda: CloudConf(secret_key=SECRET),
                lambda: CloudConf(access_key=SECRET.encode(), secret_key=SECRET),
                lambda: conf == {"secret_key": SECRET}):
        with pytest.raises(Exception) as err:
            bad()
        texts.append(str(err.value))
    manager.set_cloud_config_list(manager.get_cloud_config_list(), 3)
    CloudConfManager()  # the default profile yields no credentials
    key_file(isolated_env).unlink()
    core.cloud__default_config_index = 0
    CloudConfManager()  # the default's secret key cannot be decrypted
    with pytest.raises(ValueError) as err:
        manager.get_cloud_config_list()
    texts.append(str(err.value))
    pem = SSLSessionManager().get_final_package()
    lines = [(r.levelname, r.getMessage()) for lg in logs for r in lg.records]
    assert ("WARNING", "SSO Login feature is disabled.") in lines
    assert ("ERROR", "Could not startup CloudConfManager") in lines
    assert ("WARNING", "Could not get default cloud conf") in lines
    everything = "\n".join(lg.text for lg in logs) + "\n".join(texts)
    for secret in (SECRET, SECRET + "2", "profile-secret-Zx81/q+w", token, token[7:40], pem[1][30:90],
                   "PRIVATE KEY"):
        assert secret not in everything, secret
