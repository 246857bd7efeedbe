"""The platform's user manager against the emulator: set-up of users and
administrators, access keys, identity, the organisation configuration and the
caller's instance profile."""
import logging

import pytest
from botocore.exceptions import ClientError

from tarvenacore.identdesk import AWSIAMManager, CloudUser, UserManager
from tarvenacore.skyatlas import AWSCloudAuth, CloudRegion, LocalCloudAuth

from iam_helpers import AUTH, REGION, aws, moto_url  # noqa: F401  (fixtures)

K8S = CloudRegion("k8s", "eu-cluster", "EU cluster", "eu")
ERROR = "An error occurred. Please check your credentials and try again"


@pytest.fixture
def um_logs(capture_logs):
    return capture_logs("UserManager")


def attached(aws, group):
    return [p["PolicyArn"] for p in aws.iam.list_attached_group_policies(GroupName=group)["AttachedPolicies"]]


def test_unsupported_regions_and_credentials(um_logs):
    um = UserManager()
    assert um.logger.name == "UserManager"
    with pytest.raises(NotImplementedError, match="^Cloud Region k8s is not supported$"):
        um.create_trv_user(K8S, AUTH, "ann", "a@x")
    assert um_logs.lines() == []
    user, result = um.create_user_auth(K8S, AUTH, "ann")
    assert user is None and result.error and result.msg.startswith(ERROR)
    assert um_logs.entries == [("ERROR", ERROR, True)]
    with pytest.raises(AssertionError, match="LocalCloudAuth"):
        um._get_iam_manager(REGION, LocalCloudAuth())
    with pytest.raises(NotImplementedError):
        um.who_am_i(K8S, AUTH)
    with pytest.raises(TypeError, match="Argument 'username'"):
        um.create_trv_user(REGION, AUTH, None, "a@x")
    with pytest.raises(TypeError, match="Argument 'user_name'"):
        um.create_user_auth(REGION, AUTH, 5)


def test_create_platform_user(aws, um_logs):
    um = UserManager()
    user, result = um.create_trv_user(REGION, AUTH, "ann", "ann@example.org")
    assert result.success and isinstance(user, CloudUser) and user.username == "ann"
    assert um_logs.lines() == ["Creating new user started", "Checking group: tarvena-user-group if exists",
                               "group: tarvena-user-group will be created", "Creating user : ann",
                               "Creating new user finished"]
    assert attached(aws, "tarvena-user-group") == [AWSIAMManager.EC2_FULL_ACCESS_POLICY_ARN,
                                                   AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN]
    groups = aws.iam.list_groups_for_user(UserName="ann")["Groups"]
    assert [g["GroupName"] for g in groups] == ["tarvena-user-group"]
    # again: the group and the user are found, the policies and the membership requested once more
    user, result = um.create_trv_user(REGION, AUTH, "ann", "other@example.org")
    assert result.success and user.username == "ann"
    assert "Creating user : ann" not in um_logs.lines()[5:] and "group: tarvena-user-group will be created" not in um_logs.lines()[5:]
    assert aws.iam.list_user_tags(UserName="ann")["Tags"][1] == {"Key": "Email", "Value": "ann@example.org"}


def test_create_administrator(aws):
    user, result = UserManager().create_trv_user(REGION, AUTH, "boss", "b@x", is_trv_admin=True)
    assert result.success
    assert [g["GroupName"] for g in aws.iam.list_groups_for_user(UserName="boss")["Groups"]] == ["tarvena-admin-group"]
    assert AWSIAMManager.IAM_FULL_ACCESS_POLICY_ARN in attached(aws, "tarvena-admin-group")
    assert "tarvena-user-group" not in [g["GroupName"] for g in aws.iam.list_groups()["Groups"]]


def test_failed_set_up_keeps_what_was_made(aws, um_logs, monkeypatch):
    def refuse(self, user_name, group_name):
        raise ClientError({"Error": {"Code": "AccessDenied", "Message": "no"}}, "AddUserToGroup")
    monkeypatch.setattr(AWSIAMManager, "add_user_to_group", refuse)
    user, result = UserManager().create_trv_user(REGION, AUTH, "ann", "a@x")
    assert user is None and result.error and result.msg.startswith(ERROR + "\n\nClientError")
    assert um_logs.entries[-1] == ("ERROR", ERROR, True)
    assert aws.iam.get_user(UserName="ann") and aws.iam.get_group(GroupName="tarvena-user-group")


def test_access_keys(aws, um_logs, capture_logs):
    root = capture_logs(logging.getLogger())
    aws.iam.create_user(UserName="ann")
    auth, result = UserManager().create_user_auth(REGION, AUTH, "ann")
    assert result.success and isinstance(auth, AWSCloudAuth) and auth.is_ready is True
    assert auth.aws_secret_access_key not in root.text
    auth, result = UserManager().create_user_auth(REGION, AUTH, "nobody")
    assert auth is None and result.error and um_logs.entries == [("ERROR", ERROR, True)]


@pytest.mark.parametrize("sdk_logger", ["botocore.parsers", "botocore.endpoint", "botocore"])
def test_new_secret_key_reaches_no_log_record(aws, capture_logs, tmp_path, sdk_logger):
    # a user who turned one SDK logger to debug, with a log file of their own
    records = capture_logs(sdk_logger)
    log_file = tmp_path / "sdk.log"
    handler = logging.FileHandler(log_file)
    logging.getLogger(sdk_logger).addHandler(handler)
    try:
        aws.iam.create_user(UserName="ann")
        auth, result = UserManager().create_user_auth(REGION, AUTH, "ann")
        assert result.success
        aws.iam.list_users()  # the logger still writes debug records after the call
        handler.flush()
    finally:
        logging.getLogger(sdk_logger).removeHandler(handler)
        handler.close()
    assert any(r.levelno == logging.DEBUG for r in records.records)
    assert auth.aws_secret_access_key not in records.text
    assert auth.aws_secret_access_key not in log_file.read_text()
    assert logging.root.manager.disable == logging.NOTSET


def test_who_am_i(aws):
    user, result = UserManager().who_am_i(REGION, aws.user_auth("ann"))
    assert result.success and user.username == "ann"


@pytest.mark.parametrize("groups", [["tarvena-user-group"], ["tarvena-admin-group"],
                                    ["tarvena-admin-group", "tarvena-user-group"]])
def test_organisation_configuration_for_members(aws, groups):
    for g in ("tarvena-user-group", "tarvena-admin-group", "other"):
        aws.iam.create_group(GroupName=g)
    aws.org_policy()
    auth = aws.user_auth("ann")
    for g in groups:
        aws.iam.add_user_to_group(UserName="ann", GroupName=g)
    assert UserManager().get_user_org_config_resource_uri(REGION, auth) == "s3://org-bucket/config/"


def test_organisation_configuration_for_others(aws, um_logs):
    aws.iam.create_group(GroupName="other")
    auth = aws.user_auth("ann")
    aws.iam.add_user_to_group(UserName="ann", GroupName="other")
    assert UserManager().get_user_org_config_resource_uri(REGION, auth) is None
    assert um_logs.entries == [
        ("DEBUG", "Getting user org config resource address ", False),
        ("WARNING", "User: ann is not included in group : tarvena-user-group or tarvena-admin-group. "
                    "No Organization config to use", False)]


class Identity(AWSIAMManager):
    """An AWS manager whose identity answer is fixed by the test."""
    answer = None

    def who_am_i(self):
        return Identity.answer


def test_identity_failures(aws, um_logs, monkeypatch):
    from tarvenacore.basekinds import OPResult
    um = UserManager()
    monkeypatch.setattr(um, "_get_iam_manager", lambda region, auth: Identity(region, auth))
    Identity.answer = (None, OPResult(error=True, msg="Provided security credentials did not work"))
    with pytest.raises(OSError, match="^Unable to get user org config.\nProvided security credentials did not work$"):
        um.get_user_org_config_resource_uri(REGION, AUTH)
    assert um.get_my_instance_profile(REGION, AUTH) is None
    assert um_logs.entries[-1] == ("WARNING", "Unable to get user. message : Provided security credentials did not work",
                                   False)
    Identity.answer = (None, OPResult(success=True))  # success without a user
    assert um.get_user_org_config_resource_uri(REGION, AUTH) is None
    assert um_logs.entries[-1][1].startswith("User:  is not included in group")
    with pytest.raises(SystemError, match="^Could not get instance profile name$") as err:
        um.get_my_instance_profile(REGION, AUTH)
    assert isinstance(err.value.__cause__, AssertionError)


def test_my_instance_profile(aws, um_logs):
    auth = aws.user_auth("analyst1")
    um = UserManager()
    assert um.get_my_instance_profile(REGION, auth) == "tarvena-ec2-role-analyst1"
    profile = aws.iam.get_instance_profile(InstanceProfileName="tarvena-ec2-role-analyst1")["InstanceProfile"]
    assert [r["RoleName"] for r in profile["Roles"]] == ["tarvena-ec2-role-analyst1"]
    assert um.get_my_instance_profile(REGION, auth) == "tarvena-ec2-role-analyst1"  # found: policies attached again
    policies = aws.iam.list_attached_role_policies(RoleName="tarvena-ec2-role-analyst1")["AttachedPolicies"]
    assert [p["PolicyArn"] for p in policies] == [AWSIAMManager.EC2_FULL_ACCESS_POLICY_ARN,
                                                  AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN]


def test_my_instance_profile_outside_aws(um_logs):
    with pytest.raises(SystemError, match="^Could not get instance profile name$") as err:
        UserManager().get_my_instance_profile(K8S, AUTH)
    assert isinstance(err.value.__cause__, NotImplementedError)
    assert um_logs.lines() == ["Getting user instance profile name"]
