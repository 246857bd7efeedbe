"""CloudConf: fields, credentials, region, settings-section dictionary,
identity, equality and declared argument types."""
import pytest

from tarvenacore.skyatlas import AWSCloudAuth, CloudRegions
from tarvenacore.skysettings import CloudConf

CRED_ERROR = "AWS local profile or TRV profile is not valid"
FIELDS = ["cloud", "profile", "account_id", "user_name", "access_key", "secret_key",
          "instance_profile_name", "mfa_device", "cloud_auth", "cloud_region_name", "cloud_region"]


def full(**changes):
    args = dict(cloud="AWS", profile=None, account_id="123456789012", user_name="ann",
                access_key="AKIAEXAMPLE", secret_key="s3cr3t/Key+value", cloud_region_name="us-east-1",
                instance_profile_name="worker-profile", mfa_device="arn:aws:iam::1:mfa/ann")
    args.update(changes)
    return CloudConf(**args)


def test_profile_record(core):
    conf = CloudConf(profile="dev")
    assert list(vars(conf)) == FIELDS
    assert conf.cloud == "AWS" and conf.cloud_region is None and conf.cloud_region_name is None
    assert type(conf.cloud_auth) is AWSCloudAuth and conf.cloud_auth.aws_profile == "dev"
    assert conf.is_ready is False
    assert list(conf.to_conf_dict().items()) == [("cloud", "AWS"), ("profile", "dev")]


def test_profile_wins_over_keys_which_are_still_saved(core):
    conf = CloudConf(profile="dev", access_key="AK", secret_key="SK")
    assert conf.cloud_auth.aws_profile == "dev" and not conf.is_ready
    d = conf.to_conf_dict()
    assert list(d) == ["cloud", "profile", "access_key", "secret_key"]
    assert d["access_key"] == "AK" and d["secret_key"].startswith("enc:v1:")


@pytest.mark.parametrize("profile, key, secret", [(None, "AK", "SK"), ("", "AK", "SK"), ("", "", "")])
def test_key_pair_credentials(core, profile, key, secret):
    conf = CloudConf(profile=profile, access_key=key, secret_key=secret)
    auth = conf.cloud_auth
    assert auth.aws_profile is None
    assert (auth.aws_access_key_id, auth.aws_secret_access_key) == (key, secret)
    assert conf.is_ready is True


@pytest.mark.parametrize("make", [
    lambda: CloudConf(),
    lambda: CloudConf(access_key="AK"),
    lambda: CloudConf(profile="", secret_key="SK"),
    lambda: CloudConf.from_conf_dict({}),
    lambda: CloudConf.from_conf_dict({"cloud": "AWS", "access_key": "AK", "mfa_device": "m"}),
])
def test_missing_credentials(core, make):
    with pytest.raises(OSError) as err:
        make()
    assert type(err.value) is OSError and str(err.value) == CRED_ERROR


def test_from_conf_dict_of_none_is_none(core):
    assert CloudConf.from_conf_dict(None) is None
    assert CloudConf.from_conf_dict(config_dict=None) is None
    with pytest.raises(TypeError, match="config_dict"):   # required, though None is a value
        CloudConf.from_conf_dict()


@pytest.mark.parametrize("kwargs, text", [
    (dict(profile="p", cloud_region_name="nowhere-1"), "Cold not find AWS nowhere-1"),
    (dict(cloud_region_name="nowhere-1"), "Cold not find AWS nowhere-1"),  # region error wins
    (dict(profile="p", cloud_region_name=""), "Cold not find AWS "),
    (dict(profile="p", cloud="k8s", cloud_region_name="us-east-1"), "Cold not find k8s us-east-1"),
])
def test_unknown_region(core, kwargs, text):
    with pytest.raises(SystemError) as err:
        CloudConf(**kwargs)
    assert str(err.value) == text


def test_region_case_is_kept_and_resolved(core):
    upper = CloudConf(profile="p", cloud="aws", cloud_region_name="US-EAST-1")
    lower = CloudConf(profile="p", cloud_region_name="us-east-1")
    assert upper.cloud_region is CloudRegions.find("AWS", "us-east-1")
    assert upper.cloud_region is lower.cloud_region
    assert upper.to_conf_dict()["cloud_region"] == "US-EAST-1"
    assert CloudConf.from_conf_dict(upper.to_conf_dict()).cloud_region_name == "US-EAST-1"


def test_region_resolution_keeps_the_earlier_region(core):
    conf = CloudConf(profile="p", cloud_region_name="eu-west-1")
    region = conf.cloud_region
    conf.cloud_region_name = None
    assert conf.set_skysettings_cloud_region() is None
    assert conf.cloud_region is region
    conf.cloud_region_name = "nowhere-1"
    with pytest.raises(SystemError):
        conf.set_skysettings_cloud_region()
    assert conf.cloud_region is region
    conf.cloud_region_name = "us-west-2"
    conf.set_skysettings_cloud_region()
    assert conf.cloud_region.name == "us-west-2"


def test_round_trip(core):
    conf = full()
    d = conf.to_conf_dict()
    assert list(d) == ["cloud", "cloud_region", "account_id", "user_name", "access_key", "secret_key",
                       "instance_profile_name", "mfa_device"]
    assert d["secret_key"].startswith("enc:v1:") and "s3cr3t/Key+value" not in d["secret_key"]
    back = CloudConf.from_conf_dict(d)
    assert back == conf and back.unique_id == conf.unique_id
    for field in FIELDS[:-3] + ["cloud_region_name"]:
        assert getattr(back, field) == getattr(conf, field), field
    assert back.cloud_region is conf.cloud_region
    assert back.cloud_auth.aws_secret_access_key == "s3cr3t/Key+value"


def test_empty_fields_are_left_out_and_read_back_as_defaults(core):
    conf = CloudConf(cloud="", profile="p", account_id="", user_name="", mfa_device="")
    assert conf.cloud == ""
    assert conf.to_conf_dict() == {"profile": "p"}
    back = CloudConf.from_conf_dict(conf.to_conf_dict())
    assert back.cloud == "AWS" and back.account_id is None and back.user_name is None
    # a present but empty "cloud" stays empty; only a missing one gives "AWS"
    assert CloudConf.from_conf_dict({"cloud": "", "profile": "p"}).cloud == ""


def test_reading_takes_text_forms_and_ignores_other_keys(core):
    conf = CloudConf.from_conf_dict({"profile": "p", "account_id": 123456, "user_name": None,
                                     "region": "ignored", "cloud_auth": "ignored"})
    assert conf.account_id == "123456" and conf.user_name == "None"
    assert conf.cloud == "AWS" and conf.cloud_region_name is None


def test_clear_text_secret_is_read_and_saved_protected(core):
    conf = CloudConf.from_conf_dict({"access_key": "AK", "secret_key": "plain-secret"})
    assert conf.secret_key == "plain-secret" and conf.cloud_auth.aws_secret_access_key == "plain-secret"
    saved = conf.to_conf_dict()["secret_key"]
    assert saved.startswith("enc:v1:") and "plain-secret" not in saved


@pytest.mark.parametrize("changes", [
    dict(access_key="OTHER"), dict(secret_key="other"), dict(instance_profile_name="x"),
    dict(mfa_device=None), dict(access_key="", secret_key=""),
])
def test_non_identity_fields_do_not_count(core, changes):
    a, b = full(), full(**changes)
    assert a == b and not (a != b)
    assert hash(a) == hash(b) and a.unique_id == b.unique_id
    assert len({a, b}) == 1


@pytest.mark.parametrize("changes", [
    dict(cloud="aws"), dict(cloud_region_name="US-EAST-1"), dict(profile="p"),
    dict(account_id=None), dict(account_id=""), dict(user_name="bob"), dict(profile=""),
])
def test_identity_fields_count(core, changes):
    a, b = full(), full(**changes)
    assert a != b and not (a == b)
    assert a.unique_id != b.unique_id


def test_hash_and_unique_id(core):
    conf = full()
    key = ("AWS", "us-east-1", None, "123456789012", "ann")
    assert conf._CloudConf__key() == key
    assert hash(conf) == hash(key) and conf.unique_id == str(hash(key))


@pytest.mark.parametrize("other", [None, {"cloud": "AWS"}, "AWS"])
def test_comparing_with_other_values(core, other):
    with pytest.raises(AttributeError) as err:
        full() == other  # noqa: B015
    assert str(err.value) == "'other' must be type of CloudConf"


@pytest.mark.parametrize("call, message", [
    (lambda: CloudConf(cloud=None, profile="p"), "Argument 'cloud' has incorrect type (expected str, got NoneType)"),
    (lambda: CloudConf("AWS", 1), "Argument 'profile' has incorrect type (expected str, got int)"),
    (lambda: CloudConf(profile="p", account_id=123), "Argument 'account_id' has incorrect type (expected str, got int)"),
    (lambda: CloudConf(access_key="a", secret_key=b"s"),
     "Argument 'secret_key' has incorrect type (expected str, got bytes)"),
    (lambda: CloudConf(profile="p", cloud_region_name=["us-east-1"]),
     "Argument 'cloud_region_name' has incorrect type (expected str, got list)"),
    (lambda: CloudConf(profile="p", mfa_device=True), "Argument 'mfa_device' has incorrect type (expected str, got bool)"),
    (lambda: CloudConf.from_conf_dict([("profile", "p")]),
     "Argument 'config_dict' has incorrect type (expected dict, got list)"),
])
def test_declared_argument_types(core, call, message):
    with pytest.raises(TypeError) as err:
        call()
    assert str(err.value) == message


def test_positional_order(core):
    conf = CloudConf("AWS", None, "acc", "user", "AK", "SK", "eu-west-1", "ip", "mfa")
    assert (conf.account_id, conf.user_name, conf.access_key, conf.secret_key, conf.cloud_region_name,
            conf.instance_profile_name, conf.mfa_device) == ("acc", "user", "AK", "SK", "eu-west-1", "ip", "mfa")
