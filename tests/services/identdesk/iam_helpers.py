"""Helpers of the IAM tests: the AWS emulator with AWS managed policies loaded,
regions and credentials, and an IAM manager whose client answers from a
botocore Stubber."""
from __future__ import annotations

import json

import pytest

from peers.moto import moto_url  # noqa: F401  (fixture)
from peers.moto import reset as reset_moto
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.identdesk import AWSIAMManager
from tarvenacore.skyatlas import AWSCloudAuth, AWSRegion

REGION = AWSRegion("us-east-1", "US East (N. Virginia)", "use1")
AUTH = AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing")
ORG_POLICY_DOC = {"Version": "2012-10-17", "Statement": [
    {"Effect": "Allow", "Action": "s3:GetObject", "Resource": "arn:aws:s3:::org-bucket/config/*"}]}


class Aws:
    """The emulator as the tests drive it directly."""

    def __init__(self, url):
        import boto3
        self.url = url
        self.iam = boto3.client("iam", region_name="us-east-1", endpoint_url=url, aws_access_key_id="testing",
                                aws_secret_access_key="testing")

    def user_auth(self, name: str, path: str = "/") -> AWSCloudAuth:
        """Credentials of a new IAM user (the emulator answers get_caller_identity with that user)."""
        self.iam.create_user(UserName=name, Path=path)
        key = self.iam.create_access_key(UserName=name)["AccessKey"]
        return AWSCloudAuth(aws_access_key_id=key["AccessKeyId"], aws_secret_access_key=key["SecretAccessKey"])

    def org_policy(self, group: str = "tarvena-user-group", doc: dict = ORG_POLICY_DOC,
                   name: str = "tarvena-org-config-policy") -> str:
        arn = self.iam.create_policy(PolicyName=name, PolicyDocument=json.dumps(doc))["Policy"]["Arn"]
        self.iam.attach_group_policy(GroupName=group, PolicyArn=arn)
        return arn


@pytest.fixture
def aws(moto_url, monkeypatch):
    monkeypatch.setenv("MOTO_IAM_LOAD_MANAGED_POLICIES", "true")  # read when the reset rebuilds the backends
    reset_moto(moto_url)
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_url)
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)
    return Aws(moto_url)


@pytest.fixture
def stubbed(monkeypatch):
    """stubbed(): an AWSIAMManager (clients made for a dead endpoint) and Stubbers on its two clients."""
    from botocore.stub import Stubber
    monkeypatch.setenv("AWS_ENDPOINT_URL", "http://127.0.0.1:9")
    monkeypatch.setenv("AWS_MAX_ATTEMPTS", "1")  # an unstubbed call fails at once
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)
    made = []

    def make():
        manager = AWSIAMManager(REGION, AUTH)
        iam, sts = Stubber(manager.iam_client), Stubber(manager.sts_client)
        iam.activate()
        sts.activate()
        made.append((iam, sts))
        return manager, iam, sts
    yield make
    for iam, sts in made:
        iam.deactivate()
        sts.deactivate()
