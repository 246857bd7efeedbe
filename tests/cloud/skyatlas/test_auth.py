"""Cloud credentials: key pairs, AWS profiles loaded on first use (from a
temporary ~/.aws), the single-sign-on error, the masked text form and the
dictionary form."""
import boto3.session
import botocore.exceptions
import pytest

from tarvenacore import skyatlas as sk
from tarvenacore.util import SSOError

MASK = "********"
PROFILES = """
[dev]
aws_access_key_id = AKIADEV
aws_secret_access_key = dev-secret
[temp]
aws_access_key_id = ASIATEMP
aws_secret_access_key = temp-secret
aws_session_token = temp-token
"""
CONFIG = """
[default]
region = us-east-1
[profile sso]
sso_start_url = https://example.awsapps.com/start
sso_region = us-east-1
sso_account_id = 123456789012
sso_role_name = Dev
"""


@pytest.fixture(autouse=True)
def aws_home(isolated_env, monkeypatch):
    aws = isolated_env / ".aws"
    aws.mkdir()
    (aws / "credentials").write_text(PROFILES)
    (aws / "config").write_text(CONFIG)
    # nothing may fall back to the instance metadata service
    monkeypatch.setenv("AWS_EC2_METADATA_DISABLED", "true")
    return aws


@pytest.fixture
def no_sdk(monkeypatch):
    """Any use of the SDK fails the test."""
    def refuse(*a, **k):
        raise AssertionError("the AWS SDK was used")
    monkeypatch.setattr(boto3.session, "Session", refuse)


def keys(auth):
    return auth._aws_access_key_id, auth._aws_secret_access_key, auth._aws_session_token


def test_key_pair_never_touches_the_sdk(no_sdk):
    a = sk.AWSCloudAuth("AKIAKEY", "pair-secret")
    assert a.cloud == "AWS" and a.is_ready is True
    assert a.get_ready() is None
    assert (a.aws_access_key_id, a.aws_secret_access_key, a.aws_session_token) == ("AKIAKEY", "pair-secret", None)
    assert str(a) == ("aws_access_key_id: AKIAKEY - aws_secret_access_key: " + MASK +
                      " - aws_session_token : None - aws_profile: None")
    d = a.to_dict()
    assert list(d) == ["cloud", "aws_access_key_id", "aws_secret_access_key", "aws_session_token", "aws_profile"]
    back = sk.CloudAuthFactory.from_dict(d)
    assert type(back) is sk.AWSCloudAuth and keys(back) == keys(a) and back.aws_profile is None
    assert back.is_ready


def test_profile_is_loaded_on_first_key_read():
    a = sk.AWSCloudAuth(aws_profile="temp")
    assert a.is_ready is False and a.aws_session_token is None
    assert a.aws_access_key_id == "ASIATEMP"
    assert keys(a) == ("ASIATEMP", "temp-secret", "temp-token") and a.is_ready
    text = str(a)
    assert text == ("aws_access_key_id: ASIATEMP - aws_secret_access_key: " + MASK +
                    " - aws_session_token : " + MASK + " - aws_profile: temp")
    assert "temp-secret" not in text and "temp-token" not in text


@pytest.mark.parametrize("entry", ["to_dict", "str", "secret"])
def test_every_key_reader_loads_the_profile(entry):
    a = sk.AWSCloudAuth(aws_profile="dev")
    if entry == "to_dict":
        assert a.to_dict()["aws_secret_access_key"] == "dev-secret"
    elif entry == "str":
        assert "AKIADEV" in str(a) and "dev-secret" not in str(a)
    else:
        assert a.aws_secret_access_key == "dev-secret"
    assert keys(a) == ("AKIADEV", "dev-secret", None)


def test_given_keys_win_until_get_ready_reloads():
    a = sk.AWSCloudAuth("AKIAGIVEN", "given-secret", "given-token", aws_profile="dev")
    assert (a.aws_access_key_id, a.aws_secret_access_key) == ("AKIAGIVEN", "given-secret")
    a.get_ready()
    assert keys(a) == ("AKIADEV", "dev-secret", None)


def test_profile_that_does_not_exist_leaves_the_keys():
    a = sk.AWSCloudAuth("AKIAOLD", None, aws_profile="nope")
    with pytest.raises(botocore.exceptions.ProfileNotFound, match=r"\(nope\)"):
        a.get_ready()
    with pytest.raises(botocore.exceptions.ProfileNotFound):
        a.aws_secret_access_key
    assert keys(a) == ("AKIAOLD", None, None)


def test_empty_profile_name_counts_as_a_profile():
    a = sk.AWSCloudAuth(aws_profile="")
    assert a._needs_populating_access_key() is True
    with pytest.raises(botocore.exceptions.ProfileNotFound, match=r"\(\)"):
        a.get_ready()


def test_no_profile_and_no_keys_loads_nothing(no_sdk):
    a = sk.AWSCloudAuth()
    a.get_ready()
    assert a.aws_access_key_id is None and not a.is_ready


@pytest.mark.parametrize("entry", [
    lambda a: a.get_ready(), lambda a: a.aws_access_key_id, lambda a: a.to_dict(), str,
])
def test_sso_profile_without_token_raises_sso_error(entry):
    a = sk.AWSCloudAuth(aws_profile="sso")
    with pytest.raises(SSOError) as e:
        entry(a)
    cause = e.value.__cause__
    assert isinstance(cause, botocore.exceptions.SSOTokenLoadError)
    assert e.value.args == (cause,)
    assert keys(a) == (None, None, None)


class FakeSession:
    def __init__(self, creds):
        self.creds = creds

    def __call__(self, profile_name=None):
        self.profile_name = profile_name
        return self

    def get_credentials(self):
        if isinstance(self.creds, Exception):
            raise self.creds
        return self.creds


def test_refused_sso_token_raises_sso_error(monkeypatch):
    refused = botocore.exceptions.UnauthorizedSSOTokenError()
    monkeypatch.setattr(boto3.session, "Session", FakeSession(refused))
    with pytest.raises(SSOError) as e:
        sk.AWSCloudAuth(aws_profile="x").get_ready()
    assert e.value.__cause__ is refused


def test_profile_without_credentials_is_an_assertion(monkeypatch):
    session = FakeSession(None)
    monkeypatch.setattr(boto3.session, "Session", session)
    a = sk.AWSCloudAuth(aws_profile="empty")
    with pytest.raises(AssertionError):
        a.get_ready()
    assert session.profile_name == "empty" and keys(a) == (None, None, None)


def test_local_credentials(no_sdk):
    a = sk.LocalCloudAuth()
    assert a.cloud == "local" and a.is_ready is True and a.get_ready() is None
    assert str(a) == "Local Cloud Auth - none needed"
    assert a.to_dict() == {"cloud": "local"}
    assert type(sk.CloudAuthFactory.from_dict(a.to_dict())) is sk.LocalCloudAuth


@pytest.mark.parametrize("d, expected", [
    ({"cloud": "aws", "aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_session_token": None,
      "aws_profile": None}, ("AWS", "k", "s", None, None)),
    ({"cloud": "AWS", "aws_access_key_id": 12, "aws_secret_access_key": None, "aws_session_token": None,
      "aws_profile": "dev"}, ("AWS", "12", None, None, "dev")),
    ({"cloud": "LOCAL"}, ("local",)),
])
def test_factory_builds_by_cloud(no_sdk, d, expected):
    auth = sk.CloudAuthFactory.from_dict(d)
    if expected[0] == "AWS":
        assert (auth.cloud, *keys(auth)[:2], auth._aws_session_token, auth.aws_profile) == expected
    else:
        assert type(auth) is sk.LocalCloudAuth


@pytest.mark.parametrize("d, error, text", [
    ({"cloud": "gcp"}, SystemError, "^Unknown cloud gcp$"),
    ({"cloud": 7}, SystemError, "^Unknown cloud 7$"),
    ({}, KeyError, "cloud"),
    ({"cloud": "AWS", "aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_session_token": None},
     KeyError, "aws_profile"),
    (["cloud"], TypeError, "Argument 'd' has incorrect type"),
])
def test_factory_refusals(d, error, text):
    with pytest.raises(error, match=text):
        sk.CloudAuthFactory.from_dict(d)


@pytest.mark.parametrize("kw", ["aws_access_key_id", "aws_secret_access_key", "aws_session_token", "aws_profile"])
def test_aws_arguments_must_be_text_or_none(kw):
    with pytest.raises(TypeError, match=f"Argument '{kw}' has incorrect type"):
        sk.AWSCloudAuth(**{kw: 1})


def test_abstract_base():
    with pytest.raises(TypeError):
        sk.CloudAuth()

    class Partial(sk.CloudAuth):
        def to_dict(self):
            return {}

        def get_ready(self):
            pass

    with pytest.raises(TypeError, match="is_ready"):
        Partial()

    class Whole(Partial):
        @property
        def is_ready(self):
            return super().is_ready

    w = Whole()
    assert w.is_ready is None and super(Partial, w).get_ready() is None
    with pytest.raises(NotImplementedError):
        super(Partial, w).to_dict()
