"""The AWS IAM manager against the emulator (and botocore's Stubber where the
emulator cannot show a case): clients, identity, groups and their policies,
users and access keys, roles and instance profiles."""
import json
import logging

import pytest
from botocore.exceptions import ClientError, SSOTokenLoadError, UnauthorizedSSOTokenError

from tarvenacore.basekinds import OPResultErrorCode
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.identdesk import AWSIAMManager, CloudUser
from tarvenacore.skyatlas import AWSCloudAuth, LocalCloudAuth

from iam_helpers import AUTH, REGION, aws, moto_url, stubbed  # noqa: F401  (fixtures)


# --- clients ---------------------------------------------------------------------------

class FakeClient:
    """What a FakeSession makes: the service and the options it was asked for (with what the road plugs its
    bounded send into: the client's HTTP session, its time-outs and its events)."""

    def __init__(self, service, kw):
        import types
        self.made = (service, kw)
        self._endpoint = types.SimpleNamespace(http_session=None)
        self.meta = types.SimpleNamespace(config=types.SimpleNamespace(connect_timeout=60, read_timeout=60),
                                          events=types.SimpleNamespace(register_last=lambda event, handler: None))

    def __iter__(self):
        return iter(self.made)


class FakeSession:
    made = []

    def __init__(self, **kw):
        self.kw = kw
        FakeSession.made.append(self)

    def client(self, service, **kw):
        return FakeClient(service, kw)

    def get_credentials(self):
        return None


@pytest.mark.parametrize("proxy, bypass", [(True, False), (False, True), (True, True)])
def test_clients_carry_proxy_and_verification(monkeypatch, proxy, bypass):
    import boto3.session
    FakeSession.made = []
    monkeypatch.setattr(boto3.session, "Session", FakeSession)
    monkeypatch.setattr(type(basesettings_glbl), "proxy_enabled", property(lambda self: proxy))
    monkeypatch.setattr(type(basesettings_glbl), "network__bypass_ssl_verification", property(lambda self: bypass))
    monkeypatch.setattr(type(basesettings_glbl), "get_proxy_conf_tuple", lambda self: ("http://p:1", None))
    m = AWSIAMManager(REGION, AUTH)
    for client, service in ((m.iam_client, "iam"), (m.sts_client, "sts")):
        name, kw = client
        assert name == service and kw["region_name"] == "us-east-1" and kw["verify"] is (not bypass)
        if proxy:
            assert kw["config"].proxies == {"http": "http://p:1", "https": None}
        else:
            assert kw["config"] is None
    assert len(FakeSession.made) == 2 and m.basesettings is basesettings_glbl


@pytest.mark.parametrize("auth, expected", [
    (AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s", aws_profile="dev"), {"profile_name": "dev"}),
    (AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s", aws_profile=""),
     {"aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_session_token": None}),
    (AWSCloudAuth(aws_access_key_id="k", aws_secret_access_key="s", aws_session_token="t"),
     {"aws_access_key_id": "k", "aws_secret_access_key": "s", "aws_session_token": "t"}),
])
def test_session_from_profile_or_keys(monkeypatch, auth, expected):
    import boto3.session
    FakeSession.made = []
    monkeypatch.setattr(boto3.session, "Session", FakeSession)
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)
    AWSIAMManager(REGION, auth)
    assert [s.kw for s in FakeSession.made] == [expected, expected]


def test_credentials_of_another_kind(monkeypatch):
    import boto3.session
    monkeypatch.setattr(boto3.session, "Session", lambda **kw: pytest.fail("a client was made"))
    with pytest.raises(AssertionError):
        AWSIAMManager(REGION, LocalCloudAuth())


# --- identity --------------------------------------------------------------------------

def test_who_am_i_and_get_user(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    user, result = AWSIAMManager(REGION, aws.user_auth("analyst1", path="/team/data/")).who_am_i()
    assert (user.username, user.account_id, result.success) == ("analyst1", "123456789012", True)
    m = AWSIAMManager(REGION, AUTH)
    found = m.get_user("analyst1")
    assert isinstance(found, CloudUser) and (found.username, found.account_id) == ("analyst1", "123456789012")
    assert m.get_user("nobody") is None
    assert logs.entries == [("DEBUG", "AWS user analyst1 exists", False), ("ERROR", "AWS user nobody not exists", True)]


@pytest.mark.parametrize("reply, name, account", [
    ({"Account": "1", "Arn": "arn:aws:iam::1:user/path/to/ann"}, "ann", "1"),
    ({"Account": 42, "Arn": "arn:aws:sts::42:assumed-role/Role/ann@x.org"}, "ann@x.org", "42"),
    ({"Account": "1", "Arn": "arn:aws:iam::1:root"}, "root", "1"),  # no "/": the text after the last ":"
    ({"Account": "1", "Arn": "arn:aws:iam::1:user/"}, "", "1"),
])
def test_user_from_caller_identity(reply, name, account):
    user = AWSIAMManager._get_user_from_aws_sts_response_dict(reply)
    assert (user.username, user.account_id) == (name, account)


@pytest.mark.parametrize("arn, account", [
    ("arn:aws:iam::123:user/a", "123"), ("arn:aws-cn:iam::123:user/a", None), ("arn:aws:iam::abc:user/a", None),
    ("arn:aws:iam::111:x/arn:aws:iam::222:y", "111"),
])
def test_user_from_iam_record(arn, account):
    user = AWSIAMManager._get_user_from_aws_user_dict({"UserName": "a", "Arn": arn})
    assert (user.username, user.account_id) == ("a", account)


def fail_call(client, stubber, error):
    """The next GetCallerIdentity (stubbed) fails with `error` on its way through the client."""
    def raise_it(**kwargs):
        raise error
    stubber.add_response("get_caller_identity", {"Account": "1", "Arn": "arn:aws:iam::1:user/x"})
    client.meta.events.register_first("before-call.*.*", raise_it)  # ahead of the Stubber's answer


@pytest.mark.parametrize("error, msg", [
    (SSOTokenLoadError(error_msg="expired"), "UnauthorizedSSOTokenError occurred."),
    (UnauthorizedSSOTokenError(), "UnauthorizedSSOTokenError occurred."),
])
def test_who_am_i_sso_failure(stubbed, capture_logs, error, msg):
    logs = capture_logs("AWSIAMManager")
    m, iam, sts = stubbed()
    fail_call(m.sts_client, sts, error)
    user, result = m.who_am_i()
    assert user is None and result.error and result.msg == msg and result.error_code == OPResultErrorCode.SSO_ERROR
    assert logs.entries == [("ERROR", "UnauthorizedSSOTokenError occurred.", True)]


def test_who_am_i_sso_failure_with_a_reply(stubbed):
    m, iam, sts = stubbed()
    error = UnauthorizedSSOTokenError()
    error.response = {"Error": {"Code": "UnauthorizedException", "Message": "Session token not found or invalid"}}
    fail_call(m.sts_client, sts, error)
    assert m.who_am_i()[1].msg == "Session token not found or invalid"


@pytest.mark.parametrize("code, msg", [
    ("AccessDenied", "User is not authorized to perform: sts:GetCallerIdentity"),
    ("ExpiredToken", "Provided security credentials did not work"),
    ("InvalidClientTokenId", "Provided security credentials did not work"),
])
def test_who_am_i_refused(stubbed, capture_logs, code, msg):
    logs = capture_logs("AWSIAMManager")
    m, iam, sts = stubbed()
    sts.add_client_error("get_caller_identity", service_error_code=code,
                         service_message="User is not authorized to perform: sts:GetCallerIdentity")
    user, result = m.who_am_i()
    assert user is None and result.msg == msg and result.error_code == OPResultErrorCode.ACCESS_DENIED
    assert logs.entries == [("ERROR", "Provided security credentials did not work", True)]


def test_who_am_i_refused_without_a_code(stubbed):
    m, iam, sts = stubbed()
    fail_call(m.sts_client, sts, ClientError({}, "GetCallerIdentity"))
    assert m.who_am_i()[1].msg == "Provided security credentials did not work"


def test_who_am_i_other_failures(stubbed, capture_logs):
    logs = capture_logs("AWSIAMManager")
    m, iam, sts = stubbed()
    sts.add_response("get_caller_identity", {"Account": "1", "UserId": "x"})  # no "Arn"
    user, result = m.who_am_i()
    assert user is None and result.error and result.error_code is None
    assert result.msg.startswith("An error occurred. Please check your credentials and try again\n\nKeyError")
    sts.deactivate()  # nothing listens at the endpoint: a connection failure
    user, result = m.who_am_i()
    assert user is None and result.msg.startswith("An error occurred. Please check your credentials and try again")
    assert [e[1] for e in logs.entries] == ["An error occurred. Please check your credentials and try again"] * 2


def test_get_user_refused_reaches_the_caller(stubbed):
    m, iam, sts = stubbed()
    iam.add_client_error("get_user", service_error_code="AccessDenied", http_status_code=403)
    with pytest.raises(ClientError):
        m.get_user("ann")


# --- groups and group policies ---------------------------------------------------------

def test_groups(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    m = AWSIAMManager(REGION, AUTH)
    m.create_group("tarvena-user-group")
    assert m.has_group("tarvena-user-group") is True and m.has_group("Tarvena-User-Group") is False
    m.attach_group_policy("tarvena-user-group", AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN)
    aws.iam.create_user(UserName="ann")
    m.add_user_to_group("ann", "tarvena-user-group")
    assert m.get_groups_for_user("ann") == ["tarvena-user-group"]
    assert logs.lines() == [
        "AWS Group Created tarvena-user-group", "AWS Group tarvena-user-group exists",
        "AWS Group Tarvena-User-Group not exists",
        "AWS Group policy attached. Group: tarvena-user-group - Policy : arn:aws:iam::aws:policy/AmazonS3FullAccess",
        "AWS user ann added to group : tarvena-user-group"]
    attached = aws.iam.list_attached_group_policies(GroupName="tarvena-user-group")["AttachedPolicies"]
    assert [p["PolicyArn"] for p in attached] == [AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN]
    with pytest.raises(ClientError):
        m.create_group("tarvena-user-group")  # exists: IAM's refusal reaches the caller
    assert m.get_groups_for_user("nobody") == []
    assert logs.entries[-1] == ("WARNING", "Exception occurred while getting groups of user : nobody", True)


@pytest.mark.parametrize("call", [
    lambda m: m.create_group(None), lambda m: m.has_group(1), lambda m: m.attach_group_policy("g", None),
    lambda m: m.add_user_to_group(None, "g"), lambda m: m.get_groups_for_user(None),
    lambda m: m.get_group_policy_resource_uri("g", 1), lambda m: m.create_user("u", None),
    lambda m: m.create_auth(None), lambda m: m.instance_profile_exists(None),
    lambda m: m.create_instance_profile("n", ("a",)), lambda m: m.attach_policy_to_instance_profile(None, []),
])
def test_typed_arguments(stubbed, call):
    m, iam, sts = stubbed()
    with pytest.raises(TypeError, match="has incorrect type"):
        call(m)


def page(key, entries, marker=None):
    reply = {key: entries, "IsTruncated": marker is not None}
    if marker:
        reply["Marker"] = marker
    return reply


def group(name):
    return {"Path": "/", "GroupName": name, "GroupId": "AGPA" + "X" * 17, "Arn": "arn:aws:iam::1:group/" + name,
            "CreateDate": "2024-01-01T00:00:00Z"}


def test_listings_follow_every_page(stubbed):
    m, iam, sts = stubbed()
    iam.add_response("list_groups", page("Groups", [group("a")], "m1"), {})
    iam.add_response("list_groups", page("Groups", [group("tarvena-user-group")]), {"Marker": "m1"})
    assert m.has_group("tarvena-user-group") is True
    iam.add_response("list_groups_for_user", page("Groups", [group("a")], "m2"), {"UserName": "ann"})
    iam.add_response("list_groups_for_user", page("Groups", [group("b")]), {"UserName": "ann", "Marker": "m2"})
    assert m.get_groups_for_user("ann") == ["a", "b"]
    pol = {"PolicyName": "tarvena-org-config-policy", "PolicyArn": "arn:aws:iam::1:policy/org"}
    iam.add_response("list_attached_group_policies", page("AttachedPolicies", [], "m3"), {"GroupName": "g"})
    iam.add_response("list_attached_group_policies", page("AttachedPolicies", [pol]), {"GroupName": "g", "Marker": "m3"})
    iam.add_response("get_policy", {"Policy": {"DefaultVersionId": "v2"}}, {"PolicyArn": pol["PolicyArn"]})
    doc = json.dumps({"Statement": [{"Resource": "arn:aws:s3:::b/k/*"}]})
    iam.add_response("get_policy_version", {"PolicyVersion": {"Document": doc}},
                     {"PolicyArn": pol["PolicyArn"], "VersionId": "v2"})
    assert m.get_group_policy_resource_uri("g", "tarvena-org-config-policy") == "s3://b/k/"
    iam.assert_no_pending_responses()


def test_groups_of_a_user_read_so_far(stubbed, capture_logs):
    logs = capture_logs("AWSIAMManager")
    m, iam, sts = stubbed()
    iam.add_response("list_groups_for_user", page("Groups", [group("a")], "m"), {"UserName": "ann"})
    iam.add_client_error("list_groups_for_user", service_error_code="Throttling")
    assert m.get_groups_for_user("ann") == ["a"]
    assert logs.entries == [("WARNING", "Exception occurred while getting groups of user : ann", True)]


def test_organisation_policy_by_name_or_arn(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    aws.iam.create_group(GroupName="tarvena-user-group")
    arn = aws.org_policy()
    m = AWSIAMManager(REGION, AUTH)
    assert m.get_group_policy_resource_uri("tarvena-user-group", "tarvena-org-config-policy") == "s3://org-bucket/config/"
    assert m.get_group_policy_resource_uri("tarvena-user-group", arn) == "s3://org-bucket/config/"
    assert m.get_group_policy_resource_uri("tarvena-user-group", "other") is None
    assert logs.lines()[-1] == "AWS Group : tarvena-user-group  Policy: other NOT exists"
    assert logs.lines()[0] == "AWS Group : tarvena-user-group  Policy: tarvena-org-config-policy exists"
    assert m.get_group_policy_resource_uri("no-such-group", "tarvena-org-config-policy") is None
    assert logs.entries[-1] == ("WARNING", "Exception while getting group policy. group_name: no-such-group , "
                                           "policy_name : tarvena-org-config-policy", True)


def test_organisation_policy_with_a_single_statement(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    aws.iam.create_group(GroupName="g")
    aws.org_policy("g", {"Version": "2012-10-17", "Statement": {"Effect": "Allow", "Action": "s3:*",
                                                                "Resource": "arn:aws:s3:::x/*"}})
    assert AWSIAMManager(REGION, AUTH).get_group_policy_resource_uri("g", "tarvena-org-config-policy") is None
    assert logs.entries[-1][0] == "WARNING"


def test_attached_policy_found_by_name_before_a_later_arn(stubbed):
    m, iam, sts = stubbed()
    g = "arn:aws:iam::1:policy/shared-name"
    p1 = {"PolicyName": g, "PolicyArn": "arn:aws:iam::1:policy/p1"}
    p2 = {"PolicyName": "p2", "PolicyArn": g}
    iam.add_response("list_attached_group_policies", page("AttachedPolicies", [p1, p2]), {"GroupName": "g"})
    iam.add_response("get_policy", {"Policy": {"DefaultVersionId": "v1"}}, {"PolicyArn": "arn:aws:iam::1:policy/p1"})
    iam.add_response("get_policy_version", {"PolicyVersion": {"Document": json.dumps(
        {"Statement": [{"Resource": "arn:aws:s3:::p1bucket"}]})}}, {"PolicyArn": "arn:aws:iam::1:policy/p1",
                                                                   "VersionId": "v1"})
    assert m.get_group_policy_resource_uri("g", g) == "s3://p1bucket"


def test_inline_group_policy(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    aws.iam.create_group(GroupName="g")
    single = {"Version": "2012-10-17", "Statement": {"Effect": "Allow", "Action": "s3:*", "Resource": "arn:aws:s3:::x"}}
    aws.iam.put_group_policy(GroupName="g", PolicyName="one", PolicyDocument=json.dumps(single))
    listed = dict(single, Statement=[single["Statement"]])
    aws.iam.put_group_policy(GroupName="g", PolicyName="list", PolicyDocument=json.dumps(listed))
    m = AWSIAMManager(REGION, AUTH)
    assert m.get_group_policy_resource_arn("g", "one") == "arn:aws:s3:::x"
    assert m.get_group_policy_resource_arn("g", "list") is None
    assert logs.entries == [("WARNING", "Exception while getting group policy. group_name: g , policy_name : list", True)]


def test_default_policy_lists(stubbed):
    m, iam, sts = stubbed()
    ec2, s3, iam_full = (AWSIAMManager.EC2_FULL_ACCESS_POLICY_ARN, AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN,
                         AWSIAMManager.IAM_FULL_ACCESS_POLICY_ARN)
    assert m.get_default_admin_policies() == [ec2, s3, iam_full]
    users = m.get_default_user_policies()
    assert users == [ec2, s3]  # platform users get no IAM rights
    users.append("x")
    assert m.get_default_user_policies() == [ec2, s3]
    assert m.get_default_user_instance_profile_policies() == [ec2, s3]


# --- users and access keys -------------------------------------------------------------

def test_create_user_and_access_keys(aws, capture_logs, monkeypatch):
    root = capture_logs(logging.getLogger())  # every logger, the SDK's own debug lines included
    sdk = logging.getLogger("botocore")
    monkeypatch.setattr(sdk, "level", logging.DEBUG)  # the SDK writes whole replies at debug level
    monkeypatch.setattr(sdk, "propagate", True)
    logging.getLogger().manager._clear_cache()
    m = AWSIAMManager(REGION, AUTH)
    user = m.create_user("ann", "ann@example.org")
    assert (user.username, user.account_id) == ("ann", "123456789012")
    assert aws.iam.list_user_tags(UserName="ann")["Tags"] == [{"Key": "Name", "Value": "tarvena"},
                                                             {"Key": "Email", "Value": "ann@example.org"}]
    first, second = m.create_auth("ann"), m.create_auth("ann")
    assert first.aws_access_key_id != second.aws_access_key_id and first.is_ready is True
    assert first.aws_session_token is None and first.aws_profile is None
    keys = {k["AccessKeyId"] for k in aws.iam.list_access_keys(UserName="ann")["AccessKeyMetadata"]}
    assert {first.aws_access_key_id, second.aws_access_key_id} <= keys
    text = root.text
    assert first.aws_secret_access_key not in text and second.aws_secret_access_key not in text
    assert "Creating AWS Access key ID for user : ann" in text and "AWS Access key ID created for user : ann" in text
    assert sdk.level == logging.DEBUG  # put back
    assert any(r.name.startswith("botocore") and r.levelname == "DEBUG" for r in root.records)


def test_create_user_refused(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    m = AWSIAMManager(REGION, AUTH)
    m.create_user("ann", "a@x")
    with pytest.raises(ClientError):
        m.create_user("ann", "a@x")
    with pytest.raises(ClientError):
        m.create_auth("nobody")
    assert logs.lines() == ["AWS user ann created", "Creating AWS Access key ID for user : nobody"]


# --- roles and instance profiles ---------------------------------------------------------

def test_instance_profiles(aws, capture_logs):
    logs = capture_logs("AWSIAMManager")
    m = AWSIAMManager(REGION, AUTH)
    name = "tarvena-ec2-role-ann"
    assert m.instance_profile_exists(name) is False
    m.create_instance_profile(name, m.get_default_user_instance_profile_policies())
    assert m.instance_profile_exists(name) is True
    assert logs.lines() == [f"Instance Profile name : {name} not exists", f"Instance Profile name : {name} already exists"]
    profile = aws.iam.get_instance_profile(InstanceProfileName=name)["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == [name]
    attached = aws.iam.list_attached_role_policies(RoleName=name)["AttachedPolicies"]
    assert [p["PolicyArn"] for p in attached] == [AWSIAMManager.EC2_FULL_ACCESS_POLICY_ARN,
                                                  AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN]
    assert aws.iam.list_role_tags(RoleName=name)["Tags"] == [{"Key": "Name", "Value": "tarvena"}]
    m.create_instance_profile("empty", [])
    assert aws.iam.list_attached_role_policies(RoleName="empty")["AttachedPolicies"] == []


def test_instance_profile_requests(stubbed):
    m, iam, sts = stubbed()
    trust = ('{"Version": "2012-10-17", "Statement": [{"Effect": "Allow", "Principal": {"Service": '
             '"ec2.amazonaws.com"}, "Action": "sts:AssumeRole"}]}')
    tags = [{"Key": "Name", "Value": "tarvena"}]
    iam.add_response("create_role", {"Role": {"Path": "/", "RoleName": "n", "RoleId": "AROA" + "X" * 17,
                                              "Arn": "arn:aws:iam::1:role/n", "CreateDate": "2024-01-01T00:00:00Z"}},
                     {"RoleName": "n", "AssumeRolePolicyDocument": trust, "Tags": tags})
    iam.add_response("create_instance_profile", {"InstanceProfile": {
        "Path": "/", "InstanceProfileName": "n", "InstanceProfileId": "AIPA" + "X" * 17,
        "Arn": "arn:aws:iam::1:instance-profile/n", "CreateDate": "2024-01-01T00:00:00Z", "Roles": []}},
        {"InstanceProfileName": "n", "Tags": tags})
    iam.add_response("add_role_to_instance_profile", {}, {"InstanceProfileName": "n", "RoleName": "n"})
    for arn in ("arn:aws:iam::aws:policy/A", "arn:aws:iam::aws:policy/A"):  # listed twice: sent twice
        iam.add_response("attach_role_policy", {}, {"RoleName": "n", "PolicyArn": arn})
    m.create_instance_profile("n", ["arn:aws:iam::aws:policy/A", "arn:aws:iam::aws:policy/A"])
    iam.assert_no_pending_responses()
    iam.add_client_error("get_instance_profile", service_error_code="AccessDenied", http_status_code=403)
    with pytest.raises(ClientError):
        m.instance_profile_exists("n")
