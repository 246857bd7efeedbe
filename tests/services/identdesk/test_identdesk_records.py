"""The cloud user record, the IAM manager interface and the class constants."""
import pytest

from tarvenacore.identdesk import AWSIAMManager, CloudUser, IAMManager, UserManager

ABSTRACT = ["create_group", "has_group", "get_group_policy_resource_uri", "attach_group_policy", "create_user",
            "who_am_i", "get_user", "add_user_to_group", "get_groups_for_user", "create_auth",
            "get_default_admin_policies", "get_default_user_policies", "get_default_user_instance_profile_policies",
            "instance_profile_exists", "create_instance_profile"]


def test_cloud_user():
    u = CloudUser("analyst1", None)
    assert vars(u) == {"username": "analyst1", "account_id": None}
    assert str(u) == "User - username: analyst1 , account_id: None"
    assert str(CloudUser("a", "123")) == "User - username: a , account_id: 123"
    with pytest.raises(TypeError, match="Argument 'username'"):
        CloudUser(None, "1")
    with pytest.raises(TypeError, match="Argument 'account_id'"):
        CloudUser("a", 123)


def complete(name="Complete"):
    body = {op: (lambda self, *a, **k: "sub") for op in ABSTRACT}
    return type(name, (IAMManager,), body)


def test_interface():
    assert sorted(IAMManager.__abstractmethods__) == sorted(ABSTRACT)
    with pytest.raises(TypeError):
        IAMManager("r", "a")
    partial = type("Partial", (IAMManager,), {op: (lambda self: None) for op in ABSTRACT[1:]})
    with pytest.raises(TypeError):
        partial("r", "a")
    m = complete("MyIAM")("region", "auth")
    assert (m.region, m.auth, m.logger.name) == ("region", "auth", "MyIAM")
    assert m.attach_policy_to_instance_profile("n", ["a"]) is None
    assert IAMManager.create_group(m, "g") is None  # the base bodies do nothing


def test_constants():
    assert AWSIAMManager.EC2_FULL_ACCESS_POLICY_ARN == "arn:aws:iam::aws:policy/AmazonEC2FullAccess"
    assert AWSIAMManager.S3_FULL_ACCESS_POLICY_ARN == "arn:aws:iam::aws:policy/AmazonS3FullAccess"
    assert AWSIAMManager.IAM_FULL_ACCESS_POLICY_ARN == "arn:aws:iam::aws:policy/IAMFullAccess"
    assert (UserManager.TRV_USER_GROUP, UserManager.TRV_ADMIN_GROUP, UserManager.TRV_GROUP_CONFIG_POLICY) == (
        "tarvena-user-group", "tarvena-admin-group", "tarvena-org-config-policy")
    assert UserManager.TRV_USER_INSTANCE_PROFILE_NAME_FORMAT.format("analyst1") == "tarvena-ec2-role-analyst1"
    assert issubclass(AWSIAMManager, IAMManager)


def test_loads_without_the_aws_sdk(run_py):
    code = """
import sys
class Block:
    def find_spec(self, name, path=None, target=None):
        if name.split(".")[0] in ("boto3", "botocore"):
            raise ImportError("no " + name)
sys.meta_path.insert(0, Block())
from tarvenacore.identdesk import CloudUser, IAMManager, UserManager
print(str(CloudUser("a", None)), "boto3" in sys.modules)
"""
    assert run_py(code).check().stdout.strip() == "User - username: a , account_id: None False"
