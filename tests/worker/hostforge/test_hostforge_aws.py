"""The AWS node manager against the moto server on 127.0.0.1 (boto3 reaches
it through its endpoint setting); replies the emulator cannot give come from
botocore's Stubber on a client the manager made."""
import base64
import datetime
import json
import threading
import time

import pytest
from botocore.exceptions import ClientError, ProfileNotFound
from botocore.stub import ANY, Stubber

from forge_helpers import make_node
from peers.moto import moto_url  # noqa: F401  (fixture)
from peers.moto import reset as reset_moto
from tarvenacore import hostforge
from tarvenacore.basekinds import CoreDef, OPResultErrorCode
from tarvenacore.basesettings import basesettings_glbl
from tarvenacore.skyatlas import (AWSCloudAuth, AWSRegion, CloudInstanceConfig, CloudInstances, CloudInstanceTypeDef,
                                  GpuPaygMpSubscription, InstanceTemplate, InstanceTemplatePayType as Pay,
                                  LocalCloudAuth, NodeState)

REGION = AWSRegion("us-east-1", "US East (N. Virginia)", "use1")
IMAGE_NAME = "TARVENA_AI_CPU_v_1.2.0_min_app_v_1.0.0_rec_app_v_1.1.0 2024-03-05_10_20_30"




@pytest.fixture
def setting():
    """setting(section, key, value): a core setting changed for this test only."""
    config = basesettings_glbl.config
    saved = []

    def change(section, key, value):
        if not config.has_section(section):
            config.add_section(section)
        had = config.has_option(section, key)
        saved.append((section, key, config.get(section, key, raw=True) if had else None, had))
        config.set(section, key, value)

    yield change
    for section, key, value, had in reversed(saved):
        if had:
            config.set(section, key, value)
        else:
            config.remove_option(section, key)


@pytest.fixture
def aws(moto_url, monkeypatch, setting):
    """An emptied emulator, boto3 pointed at it, no proxy, and network settings unset."""
    reset_moto(moto_url)
    monkeypatch.setenv("AWS_ENDPOINT_URL", moto_url)
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", False)
    for key in ("aws_custom_vpc", "aws_custom_subnet"):
        setting("network", key, "")
    setting("development_settings", "profiler_node_second", "0")
    return moto_url


def manager(username="ann"):
    return hostforge.AWSNodeManager(REGION, AWSCloudAuth(aws_access_key_id="testing",
                                                         aws_secret_access_key="testing"), username)


@pytest.fixture
def mgr(aws):
    return manager()


@pytest.fixture
def calls(mgr, monkeypatch):
    """The EC2 operations the manager sends, in order."""
    seen = []
    real = hostforge.AWSNodeManager._get_client

    def counting(self):
        client = real(self)
        client.meta.events.register("before-call.ec2.*", lambda model, **kw: seen.append(model.name))
        return client
    monkeypatch.setattr(hostforge.AWSNodeManager, "_get_client", counting)
    return seen


@pytest.fixture
def stubbed(mgr, monkeypatch):
    """A Stubber on one client that the manager made; every request of the
    manager then goes through that client."""
    client = hostforge.AWSNodeManager._get_client(mgr)
    monkeypatch.setattr(mgr, "_get_client", lambda: client)
    with Stubber(client) as stub:
        yield stub


@pytest.fixture
def ec2(aws):
    return manager()._get_client()


def size(name="t3.micro"):
    return CloudInstances.find("AWS", name)


def config(ec2, **kw):
    image = ec2.describe_images(Filters=[{"Name": "name", "Values": ["*ubuntu*"]}])["Images"][0]["ImageId"]
    kw.setdefault("disk_size", 20)
    kw.setdefault("name", "Worker-7")
    return CloudInstanceConfig(instance_template=InstanceTemplate(instance_template_id=image, region=REGION), **kw)


def ok_group(stub, rules=((443, 443), (22, 22))):
    stub.add_response("describe_security_groups", {"SecurityGroups": [{"GroupId": "sg-1"}]})
    stub.add_response("describe_security_group_rules", {"SecurityGroupRules": [
        {"FromPort": a, "ToPort": b, "IpProtocol": "tcp", "IsEgress": False} for a, b in rules]})


# ---- construction and clients ----------------------------------------------------------

def test_construction_checks():
    with pytest.raises(TypeError, match="username"):
        hostforge.AWSNodeManager(REGION, AWSCloudAuth(aws_access_key_id="a", aws_secret_access_key="b"), None)
    for auth in (None, LocalCloudAuth()):
        with pytest.raises(AssertionError):
            hostforge.AWSNodeManager(REGION, auth, "ann")
    m = manager()
    assert (m.username, m.region, m.get_node_list()) == ("ann", REGION, [])


def test_client_settings(aws, monkeypatch, setting):
    m = manager()
    first, second = m._get_client(), m._get_client()
    assert first is not second and first.meta.region_name == "us-east-1"
    assert first.meta.config.retries == {"total_max_attempts": 1, "mode": "standard"}  # sent once, never retried
    assert first.meta.config.proxies == {} and first._endpoint.http_session._verify is not False
    monkeypatch.setattr(basesettings_glbl, "_proxy_enabled", True)
    monkeypatch.setattr(type(basesettings_glbl), "get_proxy_conf_tuple", lambda self: (None, None))
    setting("network", "bypass_ssl_verification", "True")
    proxied = m._get_client()
    assert proxied.meta.config.proxies == {"http": None, "https": None}
    assert proxied._endpoint.http_session._verify is False


def test_profile_wins_over_keys_and_a_failure_frees_the_lock(aws):
    auth = AWSCloudAuth(aws_access_key_id="testing", aws_secret_access_key="testing", aws_profile="no-such-profile")
    m = hostforge.AWSNodeManager(REGION, auth, "ann")
    with pytest.raises(ProfileNotFound):
        m._get_client()
    assert not hostforge.aws_node_manager_client_lock.locked()
    keys = AWSCloudAuth(aws_access_key_id="AKIDKEYS", aws_secret_access_key="s", aws_profile="")
    assert hostforge.AWSNodeManager._create_session(keys).get_credentials().access_key == "AKIDKEYS"


def test_client_lock_held_elsewhere(mgr, short_locks, held):
    held(hostforge.aws_node_manager_client_lock)
    with pytest.raises(TimeoutError):
        mgr._get_client()


# ---- launch ------------------------------------------------------------------------------

def test_launch_as_the_emulator_stores_it(mgr, ec2, setting, core_logs):
    subnet = ec2.describe_subnets()["Subnets"][0]
    setting("network", "aws_custom_subnet", subnet["SubnetId"])
    setting("development_settings", "profiler_node_second", "30")
    conf = config(ec2, disk_size=33, key_pair_name=None, launch_instance_settings={"app": "é", "n": 1})
    cm = hostforge.CloudManager()
    cm._cache_node_manager(REGION, mgr)
    node, result = cm.launch_node(REGION, None, size(), conf, username="ann")
    assert result.success and (node.state, node.uuid, node.name) == (NodeState.STARTING, conf.uuid, "Worker-7")

    instance = ec2.describe_instances()["Reservations"][0]["Instances"][0]
    assert instance["InstanceId"] == node.instance_id and instance["InstanceType"] == "t3.micro"
    assert {t["Key"]: t["Value"] for t in instance["Tags"]} == {
        "tarvena_uuid": conf.uuid, "Name": "Worker-7", "tarvena_username": "ann"}
    assert instance["SubnetId"] == subnet["SubnetId"] and "KeyName" not in instance
    assert "IamInstanceProfile" not in instance
    group = ec2.describe_security_groups(GroupNames=["tarvena-security-group"])["SecurityGroups"][0]
    assert [g["GroupId"] for g in instance["SecurityGroups"]] == [group["GroupId"]]
    volume = ec2.describe_volumes()["Volumes"][-1]
    assert (volume["Size"], volume["VolumeType"]) == (33, "gp3")
    assert instance["BlockDeviceMappings"][0]["DeviceName"] == "/dev/sda1"

    data = ec2.describe_instance_attribute(InstanceId=node.instance_id, Attribute="userData")
    script = base64.b64decode(data["UserData"]["Value"]).decode()
    settings_text = base64.b64encode(json.dumps({"app": "é", "n": 1}).encode()).decode()
    assert script == ("#!/bin/bash\n\necho '30' > /home/ubuntu/.tarvena/profile.requested\n"
                      f"sh /home/ubuntu/.tarvena/prepare_hostforge.sh {settings_text}\n\n")
    assert ("WARNING", "Profiler requested! Node will run profiler for 30 seconds and quit", False) in core_logs.entries

    nodes, listed = cm.list_instances(REGION)
    assert listed.success and [(n.instance_id, n.uuid, n.name, n.state, n.instance_type_def.instance_type)
                               for n in nodes] == [(node.instance_id, conf.uuid, "Worker-7", NodeState.RUNNING,
                                                    "t3.micro")]


def test_launch_without_settings_and_with_short_subnet(mgr, ec2, setting, calls):
    setting("network", "aws_custom_subnet", "subnet-12")  # 9 characters: not used
    node, result = mgr.launch_node(size(), config(ec2), username="ann")
    assert result.success
    script = base64.b64decode(ec2.describe_instance_attribute(
        InstanceId=node.instance_id, Attribute="userData")["UserData"]["Value"]).decode()
    assert script.split("\n")[2] == "" and script.endswith("prepare_hostforge.sh bnVsbA==\n\n")  # "null"


def test_security_group_is_completed_once(mgr, ec2, calls):
    vpc = ec2.describe_vpcs()["Vpcs"][0]["VpcId"]
    gid = ec2.create_security_group(GroupName="tarvena-security-group", Description="x", VpcId=vpc)["GroupId"]
    ec2.authorize_security_group_ingress(GroupId=gid, IpPermissions=[
        {"FromPort": 22, "ToPort": 22, "IpProtocol": "tcp", "IpRanges": [{"CidrIp": "10.0.0.0/8"}]},
        {"FromPort": 0, "ToPort": 65535, "IpProtocol": "tcp", "IpRanges": [{"CidrIp": "0.0.0.0/0"}]}])
    for _ in range(2):
        assert mgr.launch_node(size(), config(ec2), username="ann")[1].success
    assert calls.count("AuthorizeSecurityGroupIngress") == 1 and "CreateSecurityGroup" not in calls
    rules = ec2.describe_security_group_rules(Filters=[{"Name": "group-id", "Values": [gid]}])["SecurityGroupRules"]
    added = [r for r in rules if not r["IsEgress"] and r["FromPort"] == 443]
    assert [(r["ToPort"], r["IpProtocol"], r["CidrIpv4"], r["Description"]) for r in added] == [
        (443, "tcp", "0.0.0.0/0", "Secure Http 443")]


def test_missing_group_is_created_in_default_vpc_with_both_rules(mgr, ec2, calls):
    gid = mgr._check_and_get_security_group_id()
    assert calls == ["DescribeSecurityGroups", "DescribeVpcs", "CreateSecurityGroup",
                     "DescribeSecurityGroupRules", "AuthorizeSecurityGroupIngress"]
    group = ec2.describe_security_groups(GroupIds=[gid])["SecurityGroups"][0]
    default_vpc = ec2.describe_vpcs(Filters=[{"Name": "isDefault", "Values": ["true"]}])["Vpcs"][0]["VpcId"]
    assert (group["VpcId"], group["Description"]) == (default_vpc, "Tarvena AI security group")
    assert [(p["FromPort"], p["IpRanges"][0]["Description"]) for p in group["IpPermissions"]] == [
        (443, "Secure Http 443"), (22, "SSH Access")]
    calls.clear()
    assert mgr._check_and_get_security_group_id() == gid
    assert calls == ["DescribeSecurityGroups", "DescribeSecurityGroupRules"]


def test_dry_run_counts_as_success_and_launches_nothing(mgr, ec2):
    cm = hostforge.CloudManager()
    cm._cache_node_manager(REGION, mgr)
    assert cm.try_launching_node(REGION, None, size(), config(ec2)).success
    assert ec2.describe_instances()["Reservations"] == []
    assert ec2.describe_security_groups(GroupNames=["tarvena-security-group"])["SecurityGroups"]


@pytest.mark.parametrize("code, error_code, msg, logged", [
    ("DryRunOperation", OPResultErrorCode.DRY_RUN_OPERATION, None, []),
    ("OptInRequired", OPResultErrorCode.OPT_IN_REQUIRED, None, [("ERROR", "Exception occurred when starting Worker", True)]),
    ("UnauthorizedOperation", None, "You are not authorized",
     [("ERROR", "Exception occurred when tyring to starting Worker", True)]),
])
def test_refused_launches_become_results(mgr, ec2, stubbed, core_logs, code, error_code, msg, logged):
    conf = config(ec2)
    ok_group(stubbed)
    stubbed.add_client_error("run_instances", service_error_code=code, service_message="You are not authorized")
    node, result = mgr.launch_node(size(), conf, username="ann", dry_run=True)
    assert node is None and not result.success
    assert (result.error_code, result.msg) == (error_code, msg)
    assert [e for e in core_logs.entries if e[0] == "ERROR"] == logged


AUTH_REFUSED = "AWS was not able to validate the provided access credentials"


def test_refused_credentials(mgr, stubbed, core_logs):
    """Keys that AWS refuses: the listing raises, the list refresh turns that
    into its error result and keeps the stored list, a launch returns AWS's
    message."""
    for _ in range(2):
        stubbed.add_client_error("describe_instances", service_error_code="AuthFailure", service_message=AUTH_REFUSED)
    with pytest.raises(ClientError, match="AuthFailure"):
        mgr.list_instances()
    mgr.set_node_list([make_node("i-old")])
    result = mgr.refresh_node_list()
    assert result.msg.startswith("Error occurred while refreshing Worker list\n\nClientError occurred: ")
    assert [n.instance_id for n in mgr.get_node_list()] == ["i-old"]
    for operation in ("describe_security_groups", "describe_vpcs"):
        stubbed.add_client_error(operation, service_error_code="AuthFailure", service_message=AUTH_REFUSED)
    conf = CloudInstanceConfig(disk_size=20, instance_template=InstanceTemplate(instance_template_id="ami-1",
                                                                              region=REGION))
    node, result = mgr.launch_node(size(), conf, username="ann")
    assert node is None and (result.msg, result.error_code) == (AUTH_REFUSED, None)
    stubbed.assert_no_pending_responses()


def test_launch_checks(mgr, ec2, calls):
    with pytest.raises(AssertionError, match="No disk size provided"):
        mgr.launch_node(size(), config(ec2, disk_size=0))
    assert calls == []
    with pytest.raises(AssertionError):
        mgr.launch_node(size(), CloudInstanceConfig(disk_size=10))
    assert "RunInstances" not in calls
    with pytest.raises(TypeError, match="username"):
        mgr.launch_node(size(), config(ec2), username=3)


def test_failed_wait_after_launch_still_returns_the_node(mgr, ec2, stubbed, core_logs):
    conf = config(ec2)
    ok_group(stubbed)
    stubbed.add_response("run_instances", {"Instances": [
        {"InstanceId": "i-0123456789abcdef0", "PublicDnsName": "", "PrivateDnsName": "ip-10-0-0-1.ec2.internal"}]})
    stubbed.add_client_error("describe_instance_status", service_error_code="UnauthorizedOperation")
    node, result = mgr.launch_node(size(), conf, username="ann", wait_until_cloud_provider_ready=True)
    assert result.success and (node.instance_id, node.dns_address) == ("i-0123456789abcdef0",
                                                                      "ip-10-0-0-1.ec2.internal")
    assert ("ERROR", "AWS wait failed.", True) in core_logs.entries


# ---- listings ------------------------------------------------------------------------------

def instance(**kw):
    base = {"InstanceId": "i-1", "InstanceType": "t3.micro", "State": {"Name": "running"},
            "PublicDnsName": "ec2-1.compute.example", "PrivateDnsName": "ip-1.internal",
            "Tags": [{"Key": "tarvena_uuid", "Value": "u-1"}, {"Key": "Name", "Value": "W"}]}
    base.update(kw)
    return {k: v for k, v in base.items() if v is not None}


def test_listing_fields(mgr, stubbed, core_logs):
    page1 = {"Reservations": [{"Instances": [
        instance(),
        instance(InstanceId="i-2", Tags=None, PublicDnsName="abcd", State={"Name": "shutting-down"},
                 KeyName="kp", IamInstanceProfile={"Arn": "arn:aws:iam::123456789012:instance-profile/prof"}),
    ]}], "NextToken": "more"}
    page2 = {"Reservations": [{"Instances": [instance(InstanceId="i-3", InstanceType="x9.huge",
                                                      State={"Name": "terminated"})]}]}
    expected = {"Filters": [{"Name": "tag:tarvena_username", "Values": ["ann"]}]}
    stubbed.add_response("describe_instances", page1, expected)
    stubbed.add_response("describe_instances", page2, dict(expected, NextToken="more"))
    nodes, result = mgr.list_instances()
    assert result.success
    assert [(n.instance_id, n.uuid, n.name, n.dns_address, n.state, n.key_pair_name, n.instance_profile_name)
            for n in nodes] == [
        ("i-1", "u-1", "W", "ec2-1.compute.example", NodeState.RUNNING, None, None),
        ("i-2", "-", "-", "ip-1.internal", NodeState.SHUTTING_DOWN, "kp", "prof"),
        ("i-3", "u-1", "W", "ec2-1.compute.example", NodeState.TERMINATED, None, None)]
    assert nodes[2].instance_type_def.instance_type == CloudInstanceTypeDef.get_empty_aws().instance_type
    assert [e[0] for e in core_logs.entries if "x9.huge" in e[1]] == ["WARNING"]


def test_images(mgr, ec2):
    instance_id = ec2.run_instances(ImageId=config(ec2).instance_template.instance_template_id, MinCount=1,
                                    MaxCount=1)["Instances"][0]["InstanceId"]
    ec2.create_image(InstanceId=instance_id, Name=IMAGE_NAME)
    ec2.create_image(InstanceId=instance_id, Name="TARVENA_AI_broken 2024-03-05_10_20_30")  # left out
    assert mgr.list_instance_templates()[0] == []  # the account's own images are not public
    templates, result = mgr.list_instance_templates(is_public=False)
    assert result.success and [t.version for t in templates] == ["1.2.0"]
    assert templates[0].created_date.tzinfo is None and templates[0].region is REGION
    assert mgr.list_instance_types()[0] == []


def test_default_image_through_the_cloud_manager(mgr, ec2, monkeypatch):
    """Only public images of the naming convention are candidates; the
    emulator's images carry no marketplace product code (pay type DEV), so no
    subscription picks one until the listing names the listing's code."""
    instance_id = ec2.run_instances(ImageId=config(ec2).instance_template.instance_template_id, MinCount=1,
                                    MaxCount=1)["Instances"][0]["InstanceId"]
    names = ["TARVENA_AI_GPU_v_2.0.0_min_app_v_1.0.0_rec_app_v_1.1.0 2024-04-01_00_00_00", IMAGE_NAME]
    public = [ec2.create_image(InstanceId=instance_id, Name=n)["ImageId"] for n in names]
    ec2.create_image(InstanceId=instance_id, Name="TARVENA_AI_GPU_v_3.0.0_min_app_v_1.0.0_rec_app_v_1.1.0 x")
    for image in public:
        ec2.modify_image_attribute(ImageId=image, LaunchPermission={"Add": [{"Group": "all"}]})
    cm = hostforge.CloudManager()
    cm._cache_node_manager(REGION, mgr)
    templates, result = cm.list_current_instance_templates(REGION, None)
    assert result.success and sorted((t.version, t.is_gpu, t.product_pay_type) for t in templates) == [
        ("1.2.0", False, Pay.DEV), ("2.0.0", True, Pay.DEV)]
    assert cm.get_default_instance_template(REGION, None, GpuPaygMpSubscription()) is None

    client = mgr._get_client()
    monkeypatch.setattr(mgr, "_get_client", lambda: client)
    code = GpuPaygMpSubscription.get_product_code()
    with Stubber(client) as stub:
        stub.add_response("describe_images", {"Images": [
            {"ImageId": "ami-cpu", "Name": IMAGE_NAME, "CreationDate": "2024-03-05T10:20:30.000Z",
             "ProductCodes": [{"ProductCodeId": code, "ProductCodeType": "marketplace"}]},
            {"ImageId": "ami-gpu", "Name": names[0], "CreationDate": "2024-04-01T00:00:00.000Z",
             "ProductCodes": [{"ProductCodeId": code, "ProductCodeType": "marketplace"}]}]},
            {"Filters": [{"Name": "name", "Values": ["TARVENA_AI_*"]}, {"Name": "is-public", "Values": ["true"]}]})
        assert cm.get_default_instance_template(REGION, None, GpuPaygMpSubscription()).instance_template_id == "ami-gpu"


def test_image_dates_and_product_codes(mgr, stubbed):
    stubbed.add_response("describe_images", {"Images": [
        {"ImageId": "ami-1", "Name": "TARVENA_AI_CPU_v_1.2.0_min_app_v_1.0.0_rec_app_v_1.1.0",
         "CreationDate": "2024-03-05T10:20:30.000Z",
         "ProductCodes": [{"ProductCodeId": "pc-9", "ProductCodeType": "marketplace"}]}]},
        {"Filters": [{"Name": "name", "Values": ["TARVENA_AI_*"]}, {"Name": "is-public", "Values": ["true"]}]})
    [template], _ = mgr.list_instance_templates()
    assert template.instance_template_id == "ami-1"
    assert template.created_date == datetime.datetime(2024, 3, 5, 10, 20, 30)  # as written, zone dropped


# ---- key pairs ----------------------------------------------------------------------------

def test_key_pairs_in_the_emulator(mgr, ec2, core_logs):
    cm = hostforge.CloudManager()
    cm._cache_node_manager(REGION, mgr)
    key, result = cm.create_key_pair(REGION, None, "kp-1", None)
    assert result.success and key.startswith("-----BEGIN")
    assert "PRIVATE KEY" not in core_logs.text
    [pair] = ec2.describe_key_pairs(KeyNames=["kp-1"])["KeyPairs"]
    assert pair["Tags"] == [{"Key": "tarvena_username", "Value": "Unknown"}]
    assert cm.delete_key_pair(REGION, None, "kp-1") is None
    assert ec2.describe_key_pairs()["KeyPairs"] == []


@pytest.mark.parametrize("code, error_code", [("UnauthorizedOperation", OPResultErrorCode.UNAUTHORIZED_OPERATION),
                                              ("InvalidKeyPair.Duplicate", None)])
def test_refused_key_pair(mgr, stubbed, core_logs, code, error_code):
    stubbed.add_client_error("create_key_pair", service_error_code=code, service_message="refused by AWS")
    key, result = mgr.create_key_pair("kp-1", "ann")
    assert key is None and (result.msg, result.error_code) == ("refused by AWS", error_code)
    assert core_logs.entries == [
        ("ERROR", "Exception occurred when tyring to create key_pair_name: kp-1 username: ann", True)]


def test_refused_key_pair_deletion_is_raised(mgr, stubbed):
    stubbed.add_client_error("delete_key_pair", service_error_code="UnauthorizedOperation")
    with pytest.raises(ClientError):
        mgr.delete_key_pair("kp-1")


# ---- start, stop, terminate ----------------------------------------------------------------

def test_life_cycle_in_the_emulator(mgr, ec2, calls):
    node, _ = mgr.launch_node(size(), config(ec2), username="ann")
    state = lambda: ec2.describe_instances(InstanceIds=[node.instance_id])["Reservations"][0]["Instances"][0][
        "State"]["Name"]
    calls.clear()
    mgr.stop_node(node.instance_id)
    assert state() == "stopped"
    mgr.start_node(node.instance_id)
    assert state() == "running"
    mgr.start_node(node.instance_id, reboot=True)
    assert calls == ["StopInstances", "StartInstances", "RebootInstances"]
    assert mgr.terminate_node(node.instance_id, "user stopped it").success
    assert state() == "terminated"
    with pytest.raises(TypeError, match="instance_id"):
        mgr.stop_node(None)


def test_stop_request_fields(mgr, stubbed):
    stubbed.add_response("stop_instances", {}, {"InstanceIds": ["i-1"], "Hibernate": False, "DryRun": False,
                                                 "Force": True})
    mgr.stop_node("i-1")


def test_start_wait_failure_is_only_logged(mgr, stubbed, core_logs):
    stubbed.add_response("start_instances", {}, {"InstanceIds": ["i-1"], "DryRun": False})
    stubbed.add_client_error("describe_instance_status", service_error_code="UnauthorizedOperation")
    assert mgr.start_node("i-1", wait_until_cloud_provider_ready=True) is None
    assert ("ERROR", "AWS wait failed.", True) in core_logs.entries


@pytest.mark.parametrize("vpc, subnet, custom", [("vpc-custom1", "subnet-custom1", True),
                                                 ("vpc-custom1", "", False)])
def test_group_vpc_follows_the_custom_network(mgr, stubbed, setting, vpc, subnet, custom):
    setting("network", "aws_custom_vpc", vpc)
    setting("network", "aws_custom_subnet", subnet)
    name_filter = [{"Name": "group-name", "Values": ["tarvena-security-group"]}]
    vpc_filter = [{"Name": "vpc-id", "Values": [vpc]}] if custom else []
    stubbed.add_response("describe_security_groups", {"SecurityGroups": []}, {"Filters": name_filter + vpc_filter})
    if not custom:
        stubbed.add_response("describe_vpcs", {"Vpcs": [{"VpcId": "vpc-default"}]},
                             {"Filters": [{"Name": "isDefault", "Values": ["true"]}]})
    stubbed.add_response("create_security_group", {"GroupId": "sg-new"},
                         {"Description": "Tarvena AI security group", "GroupName": "tarvena-security-group",
                          "VpcId": vpc if custom else "vpc-default"})
    stubbed.add_response("describe_security_group_rules", {"SecurityGroupRules": [
        {"FromPort": -1, "ToPort": -1, "IpProtocol": "-1", "IsEgress": False},
        {"FromPort": 443, "ToPort": 443, "IpProtocol": "tcp", "IsEgress": True}]})
    stubbed.add_response("authorize_security_group_ingress", {}, {"GroupId": "sg-new", "IpPermissions": [
        {"FromPort": 443, "IpProtocol": "tcp", "ToPort": 443,
         "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "Secure Http 443"}]},
        {"FromPort": 22, "IpProtocol": "tcp", "ToPort": 22,
         "IpRanges": [{"CidrIp": "0.0.0.0/0", "Description": "SSH Access"}]}]})
    assert mgr._check_and_get_security_group_id() == "sg-new"
    stubbed.assert_no_pending_responses()


def test_refused_lookup_and_no_default_vpc_create_nothing(mgr, stubbed, core_logs):
    stubbed.add_client_error("describe_security_groups", service_error_code="UnauthorizedOperation")
    stubbed.add_response("describe_vpcs", {"Vpcs": []})
    with pytest.raises(LookupError):
        mgr._check_and_get_security_group_id()
    assert core_logs.entries[0] == ("DEBUG", "Security Group : tarvena-security-group Not Exists", True)
