"""Passwords in core.conf (the proxy password, saved cluster login passwords):
encrypted under the owner-only key file made on first need, clear text of older
files read as it is and written protected on the next save, values that cannot
be decrypted reported by section and key without the value, and never shown in
a log line, text form or error."""
import configparser
import logging
import stat

import pytest
from cryptography.fernet import Fernet

from tarvenacore import basesettings
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.basesettings import CoreConf

PROXY_PWD = "Pr0xy-s3cret/pw"
LOGIN_PWD = "L0gin-s3cret+pw"
PREFIX = "enc:v1:"

OLD_FILE = ("[network]\nproxy_host = proxy.local\nproxy_port = 3128\nproxy_user = ana\n"
            f"proxy_pwd = {PROXY_PWD}\n\n"
            "[k8s_config_0]\nhost_url = https://a.example\nemail = x@e\nusername = u\n"
            f"password = {LOGIN_PWD}\n")


def key_file(home):
    return home / ".tarvena" / "secrets.key"


def stored(core_file):
    parser = configparser.ConfigParser(interpolation=None)
    parser.read(core_file)
    return {s: dict(parser[s]) for s in parser.sections()}


def decrypt(home, value):
    assert value.startswith(PREFIX)
    return Fernet(key_file(home).read_bytes()).decrypt(value[len(PREFIX):].encode()).decode()


def login(password=None, host="a.example"):
    conf = K8sConfig(host_url=f"https://{host}", email="x@e", refresh_token="rt", username="u")
    conf.set_password(password)
    return conf


def test_importing_and_reading_make_no_key_file(run_py, isolated_env, core_with):
    run_py("""
        import tarvenacore.basesettings as b, tarvenacore.skysettings
        g = b.basesettings_glbl
        g.network__proxy_pwd = ""          # an empty password is nothing to protect
        g.get_k8s_config_list(); g.get_proxy_conf_tuple()
    """).check()
    assert not key_file(isolated_env).exists()
    core = core_with(OLD_FILE)
    assert core.network__proxy_pwd == PROXY_PWD and core.get_k8s_config_list()[0].password_in_plain_text == LOGIN_PWD
    assert not key_file(isolated_env).exists()


def test_key_file_made_owner_only_on_first_saved_password(core, core_file, isolated_env):
    core.network__proxy_pwd = PROXY_PWD
    path = key_file(isolated_env)
    assert stat.S_IMODE(path.stat().st_mode) == 0o600
    key = path.read_bytes()
    core.save_k8s_config_list([login(LOGIN_PWD)])
    assert path.read_bytes() == key  # one key serves every later secret
    text = core_file.read_text()
    assert PROXY_PWD not in text and LOGIN_PWD not in text
    values = stored(core_file)
    assert decrypt(isolated_env, values["network"]["proxy_pwd"]) == PROXY_PWD
    assert decrypt(isolated_env, values["k8s_config_0"]["password"]) == LOGIN_PWD
    # the cloud accounts' secret key is kept under the same key
    from tarvenacore.skysettings import CloudConf
    token = CloudConf(access_key="AK", secret_key="sk-1").to_conf_dict()["secret_key"]
    assert path.read_bytes() == key and decrypt(isolated_env, token) == "sk-1"


def test_clear_passwords_of_an_older_file_are_saved_protected(core_with, core_file, isolated_env):
    core = core_with(OLD_FILE)
    assert core.get_proxy_conf_tuple() == (f"http://ana:{PROXY_PWD.replace('/', '%2F')}@proxy.local:3128",
                                           f"https://ana:{PROXY_PWD.replace('/', '%2F')}@proxy.local:3128")
    assert PROXY_PWD in core_file.read_text()  # reading changes nothing
    core.network__proxy_port = "3129"          # the next save, of any key
    text = core_file.read_text()
    assert PROXY_PWD not in text and LOGIN_PWD not in text
    values = stored(core_file)
    assert decrypt(isolated_env, values["network"]["proxy_pwd"]) == PROXY_PWD
    assert decrypt(isolated_env, values["k8s_config_0"]["password"]) == LOGIN_PWD
    # read back, in this store and in a new one
    for store in (core, CoreConf()):
        assert store.network__proxy_pwd == PROXY_PWD
        assert [r.password_in_plain_text for r in store.get_k8s_config_list()] == [LOGIN_PWD]
        assert store.get_proxy_conf_tuple()[0].startswith(f"http://ana:{PROXY_PWD.replace('/', '%2F')}@")


def test_login_passwords_round_trip(core, core_file):
    logins = [login(LOGIN_PWD), login(None, "b.example"), login("p%w=x:y", "c.example")]
    core.save_k8s_config_list(logins)
    assert LOGIN_PWD not in core_file.read_text() and "p%w=x:y" not in core_file.read_text()
    assert "password" not in stored(core_file)["k8s_config_1"]
    again = CoreConf()
    back = again.get_k8s_config_list()
    assert [r.password_in_plain_text for r in back] == [LOGIN_PWD, None, "p%w=x:y"]
    first = core_file.read_text()
    again.save_k8s_config_list(back)  # saved back as read: nothing differs, nothing written
    assert core_file.read_text() == first
    again.save_k8s_config_list([type(r).from_dict(r.to_dict()) for r in back])  # copies: written anew
    assert core_file.read_text() != first
    assert [r.password_in_plain_text for r in CoreConf().get_k8s_config_list()] == [LOGIN_PWD, None, "p%w=x:y"]


def test_proxy_password_setter(core, core_file):
    core.network__proxy_pwd = PROXY_PWD
    before = core_file.read_text()
    core.network__proxy_pwd = PROXY_PWD  # the same password: nothing saved
    assert core_file.read_text() == before
    core.network__proxy_pwd = ""
    assert core.network__proxy_pwd == "" and stored(core_file)["network"]["proxy_pwd"] == ""
    core.network__proxy_pwd = "50%" + PROXY_PWD  # a percent sign is the user's own text
    assert core.network__proxy_pwd == "50%" + PROXY_PWD and PROXY_PWD not in core_file.read_text()


@pytest.mark.parametrize("damage", ["remove", "replace"])
def test_lost_key_file_names_section_and_key(core_with, core_file, isolated_env, capture_logs, damage):
    core = core_with(OLD_FILE)
    core.network__proxy_port = "3129"  # writes both passwords protected
    tokens = [v for s in stored(core_file).values() for k, v in s.items() if k in ("proxy_pwd", "password")]
    if damage == "remove":
        key_file(isolated_env).unlink()
    else:
        key_file(isolated_env).write_bytes(Fernet.generate_key())
    log = capture_logs("tarvena.core")
    messages = []
    for read, where in ((lambda: core.network__proxy_pwd, 'The proxy_pwd of settings section "network"'),
                        (core.get_k8s_config_list, 'The password of settings section "k8s_config_0"')):
        with pytest.raises(ValueError) as err:
            read()
        messages.append(str(err.value))
        assert messages[-1].startswith(where + " cannot be decrypted")
        assert str(key_file(isolated_env)) in messages[-1]
    # the proxy addresses report the failure in the log and give none
    assert core.get_proxy_conf_tuple() == (None, None)
    assert log.entries == [("ERROR", "Could not get proxy info", True)]
    # a new password replaces the one that is lost
    core.network__proxy_pwd = "new-pw"
    assert CoreConf().network__proxy_pwd == "new-pw"
    everything = "\n".join(messages) + log.text
    for secret in (PROXY_PWD, LOGIN_PWD, *tokens, *(t[7:40] for t in tokens)):
        assert secret not in everything


def test_reveal_helper_of_the_cloud_accounts(core, isolated_env):
    token = basesettings._protect_secret("s3")
    assert basesettings._reveal_secret(token, "secret_key", "a cloud account settings section") == "s3"
    assert basesettings._reveal_secret("clear", "secret_key", "x") == "clear"
    key_file(isolated_env).unlink()
    with pytest.raises(ValueError, match="^The secret_key of here cannot be decrypted: the key file "):
        basesettings._reveal_secret(token, "secret_key", "here")


def test_no_password_in_logs_or_text_forms(core_with, core_file, capture_logs):
    names = [""] + [n for n, lg in logging.root.manager.loggerDict.items()
                    if isinstance(lg, logging.Logger) and not lg.propagate]
    logs = [capture_logs(logging.getLogger(n)) for n in names]
    core = core_with(OLD_FILE.replace("[network]\n", "[network]\nbypass_ssl_verification = maybe\n"))
    texts = [repr(core), str(core)]
    records = core.get_k8s_config_list()
    texts += [repr(r) for r in records] + [str(r) for r in records]
    core.save_k8s_config_list(records + [login(LOGIN_PWD + "2", "b.example"), login(None, "b.example")])
    core.network__proxy_pwd = PROXY_PWD + "2"
    core.get_proxy_conf_tuple()
    core.get_proxy_conf_for_ssh()
    core.get_requests_proxy_settings()
    core.network__proxy_port = ""
    core.get_proxy_conf_tuple()  # no port: an error, logged
    assert any(lg.records for lg in logs)
    everything = "\n".join(lg.text for lg in logs) + "\n".join(texts) + core_file.read_text()
    for secret in (PROXY_PWD, LOGIN_PWD, PROXY_PWD + "2", LOGIN_PWD + "2"):
        assert secret not in everything


def test_saved_connections_are_kept_protected(core_with, core_file, isolated_env):
    from tarvenacore.conf_model import DefinedConnectionConfiguration, DefinedConnectionConfigurations
    secret = "Db-s3cret-pw"
    record = DefinedConnectionConfiguration(uuid="u1", key="db", conn_conf={"user": "ana", "password": secret})
    clear = DefinedConnectionConfigurations(linkstore_conf_list=[record]).to_base64_str()
    # a record of an older file is read as it is and protected on the next save
    core = core_with(f"[connections]\ndata = {clear}\n")
    assert core.linkstore_confs.linkstore_conf_list[0].conn_conf["password"] == secret
    core.network__proxy_port = "3129"
    stored_value = stored(core_file)["connections"]["data"]
    assert clear not in core_file.read_text() and decrypt(isolated_env, stored_value) == clear
    # written protected, read back in a new store
    core.linkstore_confs = core.linkstore_confs
    assert clear not in core_file.read_text()
    assert CoreConf().linkstore_confs.linkstore_conf_list[0].conn_conf["password"] == secret


@pytest.mark.parametrize("road", ["add_cloud_config", "cloud_config_list", "older file"])
def test_a_cloud_account_secret_key_is_kept_protected_on_every_road(core, core_with, core_file, isolated_env,
                                                                     monkeypatch, road):
    """Whoever hands the account in (the cloud account settings protect it
    themselves; the store's own operations take it as given), the file holds
    the secret key protected, and the cloud account settings read it back."""
    from tarvenacore.skysettings import CloudConfManager
    secret = "Sk-s3cret/Key+1"
    account = {"cloud": "AWS", "user_name": "ana", "access_key": "AKIA1", "secret_key": secret}
    if road == "add_cloud_config":
        core.add_cloud_config(account)
    elif road == "cloud_config_list":
        core.cloud_config_list = [account]
    else:
        core = core_with("[cloud_config_0]\n" + "".join(f"{k} = {v}\n" for k, v in account.items()))
        core.network__proxy_port = "3129"  # the next save, of any key
    assert secret not in core_file.read_text()
    assert decrypt(isolated_env, stored(core_file)["cloud_config_0"]["secret_key"]) == secret
    monkeypatch.setattr(basesettings, "basesettings_glbl", CoreConf())
    [conf] = CloudConfManager().get_cloud_config_list()
    assert conf.secret_key == secret
