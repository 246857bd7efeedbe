"""The node classes: construction, state and kind tests, dictionary and text
forms, equality, local addresses, tokens and the resource readings."""
import inspect

import pytest

from tarvenacore.passdesk import K8sTokenManager
from tarvenacore.skyatlas import (AWSCloudNode, CloudInstances, CloudInstanceTypeDef, CloudNode, CloudRegion,
                                  CloudRegions, K8sCloudNode, K8sRegion, LocalCloudNode, NodeState, SysCmd)
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.util import UnauthorizedError

FIELDS = ["uuid", "instance_id", "name", "region", "instance_type_def", "dns_address", "state",
          "instance_profile_name", "key_pair_name", "port", "_ready", "system_stat", "version", "process_id_list",
          "instance_config", "additional_params"]
GB = 2 ** 30


def make(kind, region, type_def=None, **kw):
    args = dict(region=region, instance_id="i-0abc", instance_type_def=type_def, uuid="n-1", name="Worker-3",
                dns_address="ec2.example.com")
    args.update(kw)
    if kind is K8sCloudNode:
        args.setdefault("passdesk", None)
    return kind(**args)


# --- construction --------------------------------------------------------------

def test_base_node_fields_and_defaults(aws_region):
    n = make(CloudNode, aws_region)
    assert list(vars(n)) == FIELDS
    assert (n.port, n.state, n.ready, n.system_stat, n.version) == (443, NodeState.UNKNOWN, False, None, None)
    assert n.state is NodeState.UNKNOWN
    assert (n.instance_profile_name, n.key_pair_name, n.instance_config, n.additional_params) == (None,) * 4
    assert (n.instance_type_def.cloud, n.instance_type_def.instance_type) == ("AWS", "m5.large")
    other = make(CloudNode, aws_region)
    n.process_id_list.append(1)
    assert other.process_id_list == [] and other.instance_type_def is not n.instance_type_def


def test_aws_node(aws_region):
    t = CloudInstances.find("AWS", "t3.micro")
    n = make(AWSCloudNode, aws_region, t, instance_profile_name="role", key_pair_name="kp")
    assert list(vars(n)) == FIELDS
    assert (n.port, n.instance_type_def, n.instance_profile_name, n.key_pair_name) == (443, t, "role", "kp")
    assert n.is_aws_ami and not n.is_k8s and not n.is_local_container
    assert n.get_jwt_access_token() is None
    with pytest.raises(TypeError, match="port"):
        make(AWSCloudNode, aws_region, t, port=443)


@pytest.mark.parametrize("region", [
    CloudRegions.get_local_region(),
    CloudRegion("aws", "eu-central-1", "l", "s"),  # the comparison is exact
    K8sRegion(K8sConfig(host_url="https://c.example.com")),
])
def test_aws_node_outside_an_aws_region_is_refused(region):
    with pytest.raises(AssertionError) as err:
        make(AWSCloudNode, region)
    assert str(err.value) == ""


def test_k8s_node(k8s_region):
    n = make(K8sCloudNode, k8s_region, port=8443, passdesk="tokens")
    assert list(vars(n)) == FIELDS + ["passdesk"]
    assert (n.port, n.passdesk, n.is_k8s, n.is_aws_ami, n.is_local_container) == (8443, "tokens", True, False, False)
    assert n.to_dict()["instance_type_cloud"] == "AWS" and n.to_dict()["instance_type_name"] == "m5.large"
    assert make(K8sCloudNode, k8s_region).port == 443
    with pytest.raises(TypeError, match="passdesk"):
        K8sCloudNode(k8s_region, "i", None, "u", "n", "d")  # six arguments: it needs seven
    with pytest.raises(TypeError, match="instance_type_def"):
        K8sCloudNode(region=k8s_region, instance_id="i", uuid="u", name="n", dns_address="d", passdesk=None)


WRONG_TYPES = [("instance_id", 5, "int"), ("uuid", None, "NoneType"), ("name", b"w", "bytes"),
               ("dns_address", None, "NoneType"), ("port", "443", "str"), ("instance_profile_name", 1, "int"),
               ("key_pair_name", 1.0, "float")]


@pytest.mark.parametrize("kind, field, value, got", [
    (kind, *case) for kind in (CloudNode, AWSCloudNode, K8sCloudNode) for case in WRONG_TYPES
    if not (kind is AWSCloudNode and case[0] == "port")  # an EC2 node has no port parameter
])
def test_wrong_argument_types(aws_region, kind, field, value, got):
    args = dict(region=aws_region, instance_id="i", instance_type_def=None, uuid="u", name="n", dns_address="d")
    if kind is K8sCloudNode:
        args["passdesk"] = None
    args[field] = value
    expected = "int" if field == "port" else "str"
    with pytest.raises(TypeError, match=rf"^Argument '{field}' has incorrect type \(expected {expected}, got {got}\)$"):
        kind(**args)


@pytest.mark.parametrize("kind, names", [
    (CloudNode, ["region", "instance_id", "instance_type_def", "uuid", "name", "dns_address", "port", "state",
                 "instance_profile_name", "key_pair_name", "instance_config", "additional_params"]),
    (AWSCloudNode, ["region", "instance_id", "instance_type_def", "uuid", "name", "dns_address", "state",
                    "instance_profile_name", "key_pair_name", "instance_config", "additional_params"]),
    (K8sCloudNode, ["region", "instance_id", "instance_type_def", "uuid", "name", "dns_address", "passdesk", "port",
                    "state", "instance_profile_name", "key_pair_name", "instance_config", "additional_params"]),
    (LocalCloudNode, ["region", "instance_id", "instance_type_def", "uuid", "name", "dns_address", "port", "state",
                      "use_proxy", "instance_config", "additional_params"]),
])
def test_constructor_signatures(kind, names):
    # builders pass every argument by name, so the names are the interface
    params = inspect.signature(kind).parameters
    assert list(params) == names
    assert list(inspect.signature(kind.__init__).parameters) == ["self", *names]
    assert all(p.kind is p.POSITIONAL_OR_KEYWORD for p in params.values())
    if "port" in params:
        assert params["port"].default == (80 if kind is LocalCloudNode else 443)


def test_optional_names_accept_none(aws_region):
    n = make(AWSCloudNode, aws_region, key_pair_name=None, instance_profile_name=None)
    assert n.key_pair_name is None


def test_local_node_defaults():
    n = LocalCloudNode()
    assert list(vars(n)) == FIELDS + ["use_proxy"]
    assert n.region is CloudRegions.find("local", "container")
    assert n.instance_type_def is CloudInstances.find("local", "local.container")
    assert (n.instance_id, n.uuid, n.name) == ("localhost",) * 3
    assert n.dns_address == "127.0.0.1" and n.has_local_dns()  # where the engine publishes the worker
    assert (n.port, n.state, n.use_proxy) == (50000, NodeState.UNKNOWN, False)
    assert (n.instance_profile_name, n.key_pair_name) == (None, None)
    assert n.is_local_container and not n.is_aws_ami
    assert n.get_jwt_access_token(10) is None
    assert LocalCloudNode.__doc__ == "Used for code that runs inside a K8s Worker"


@pytest.mark.parametrize("kwargs, port", [
    ({"port": 9000}, SysCmd.INTERNAL_PORT_RANGE_BEGIN),
    ({"use_proxy": True}, 80),
    ({"port": 9000, "use_proxy": True}, 9000),
])
def test_local_node_port(kwargs, port):
    assert LocalCloudNode(**kwargs).port == port


@pytest.mark.parametrize("env, argument, expected", [
    ("pod-7", None, "pod-7"),
    ("", None, ""),
    ("pod-7", "mine", "mine"),
    (None, None, "localhost"),
])
def test_local_node_instance_id(monkeypatch, env, argument, expected):
    if env is not None:
        monkeypatch.setenv("K8S_WORKER_NODE_INSTANCE_ID", env)
    assert LocalCloudNode(instance_id=argument).instance_id == expected


@pytest.mark.parametrize("env, expected", [(None, False), ("", True), ("10.96.0.1", True)])
def test_local_node_is_k8s_follows_the_environment(monkeypatch, env, expected):
    n = LocalCloudNode(state=NodeState.RUNNING)
    if env is not None:
        monkeypatch.setenv("KUBERNETES_SERVICE_HOST", env)
    assert n.is_k8s is expected
    assert n.is_local_container
    assert (n.can_stop, n.can_reboot, n.can_reset) == (not expected, not expected, True)


@pytest.mark.parametrize("kwargs, arg", [({"port": "80"}, "port"), ({"dns_address": None}, "dns_address"),
                                         ({"instance_id": 3}, "instance_id"), ({"uuid": None}, "uuid")])
def test_local_node_wrong_types(kwargs, arg):
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type"):
        LocalCloudNode(**kwargs)


# --- states and kinds ----------------------------------------------------------------

STATE_TABLE = {
    # running, inactive, active, terminated, can_be_terminated, can_start, can_stop, can_reboot, can_reset
    "UNKNOWN": (0, 0, 0, 0, 1, 0, 0, 0, 0),
    "PENDING": (0, 0, 1, 0, 1, 0, 0, 0, 0),
    "STARTING": (0, 0, 1, 0, 1, 0, 0, 0, 0),
    "RUNNING": (1, 0, 1, 0, 1, 0, 1, 1, 1),
    "STOPPING": (0, 1, 0, 0, 1, 0, 0, 0, 0),
    "SHUTTING_DOWN": (0, 1, 0, 0, 0, 0, 0, 0, 0),
    "STOPPED": (0, 1, 0, 0, 1, 1, 0, 0, 0),
    "TERMINATED": (0, 1, 0, 1, 0, 0, 0, 0, 0),
    "CAPACITY_NOT_AVAILABLE": (0, 0, 0, 0, 1, 0, 0, 0, 0),
    "FAILED": (0, 0, 0, 0, 1, 0, 0, 0, 0),
}
TESTS = ["is_running", "is_inactive", "is_active", "is_terminated", "can_be_terminated", "can_start", "can_stop",
         "can_reboot", "can_reset"]


@pytest.mark.parametrize("member", list(STATE_TABLE))
@pytest.mark.parametrize("kind", [CloudNode, AWSCloudNode, K8sCloudNode])
def test_state_tests(aws_region, kind, member):
    n = make(kind, aws_region, state=getattr(NodeState, member))
    expected = [bool(v) for v in STATE_TABLE[member]]
    if kind is K8sCloudNode:
        expected[5:8] = [False, False, False]  # a cluster node is never started, stopped or rebooted
    assert [getattr(n, t) for t in TESTS] == expected
    n.state = NodeState.from_value(NodeState[member].value)  # the same member read back from its title
    assert [getattr(n, t) for t in TESTS] == expected


def test_ready_and_read_only_properties(aws_region):
    n = make(CloudNode, aws_region)
    assert n.get_ready_description() == "Not Ready"
    n.ready = True
    assert n.ready is True and n._ready is True and n.get_ready_description() == "Ready"
    for name in ("is_running", "free_mem_gb", "is_k8s", "short_desc"):
        with pytest.raises(AttributeError):
            setattr(n, name, True)


# --- forms, equality, addresses ------------------------------------------------

def test_dictionary_text_and_short_forms(aws_region):
    n = make(AWSCloudNode, aws_region, CloudInstances.find("AWS", "t3.micro"), state=NodeState.SHUTTING_DOWN,
             key_pair_name="kp")
    n.system_stat = stats = {"FREE_MEMORY": 1}
    d = n.to_dict()
    assert list(d) == ["region", "instance_id", "instance_type_cloud", "instance_type_name", "uuid", "name",
                       "dns_address", "state", "key_pair_name", "system_stat"]
    assert d == {"region": aws_region.to_dict(), "instance_id": "i-0abc", "instance_type_cloud": "AWS",
                 "instance_type_name": "t3.micro", "uuid": "n-1", "name": "Worker-3",
                 "dns_address": "ec2.example.com", "state": "Shutting-down", "key_pair_name": "kp",
                 "system_stat": stats}
    assert type(d["state"]) is str
    # the region inside survives its own dictionary round trip
    assert CloudRegion.from_dict(d["region"]) == aws_region
    assert CloudRegion.from_dict(d["region"]).hash_key == aws_region.hash_key
    assert str(n) == (f"CloudNode : instance_id : i-0abc, region : {aws_region.long_name}, "
                      "instance_type_def: t3.micro, state: Shutting-down")
    assert n.short_desc == "AWS Frankfurt Worker-3 (i-0abc)" == f"{aws_region.short_name} Worker-3 (i-0abc)"

    fresh = make(CloudNode, aws_region).to_dict()
    assert fresh["key_pair_name"] is None and fresh["system_stat"] is None and "port" not in fresh


def test_text_form_of_every_kind_says_cloudnode(k8s_region):
    n = LocalCloudNode(region=k8s_region)
    assert str(n).startswith("CloudNode : instance_id : localhost, region : ")
    assert str(make(K8sCloudNode, k8s_region)).startswith("CloudNode : instance_id : i-0abc")


def test_equality_by_instance_id(aws_region, k8s_region):
    a = make(AWSCloudNode, aws_region, name="A")
    b = make(K8sCloudNode, k8s_region, dns_address="other")
    c = make(CloudNode, aws_region, instance_id="i-other")
    assert a == b and not (a != b)
    assert a != c and not (a == c)
    assert a != "i-0abc" and not (a == "i-0abc")
    assert a in [c, b]
    with pytest.raises(TypeError):
        hash(a)


@pytest.mark.parametrize("address, local", [
    ("localhost", True), ("127.0.0.1", True), ("10.0.4.2", True), ("172.16.0.9", True), ("192.168.1.20", True),
    ("172.160.0.1", True),  # a prefix test, not an address test
    ("10.1.2.3", False), ("172.17.0.2", False), ("ec2-3-120-1-1.compute.amazonaws.com", False),
    ("LOCALHOST", False), ("", False),
])
def test_has_local_dns(aws_region, address, local):
    assert make(CloudNode, aws_region, dns_address=address).has_local_dns() is local


# --- tokens ----------------------------------------------------------------------------

class TokenStandIn:
    def __init__(self, token="tok"):
        self.token = token
        self.asked = []

    def get_access_token(self, token_validity_sec=None):
        self.asked.append(token_validity_sec)
        return self.token


def test_cluster_node_token(k8s_region):
    tokens = TokenStandIn()
    n = make(K8sCloudNode, k8s_region, passdesk=tokens)
    assert n.get_jwt_access_token() == "tok"
    assert n.get_jwt_access_token(token_validity_sec=120) == "tok"
    assert tokens.asked == [None, 120]

    with pytest.raises(AssertionError, match=r"^k8s Worker manager does not have a token manager but was asked for a token$"):
        make(K8sCloudNode, k8s_region).get_jwt_access_token()
    with pytest.raises(TypeError, match=r"^Argument 'token_validity_sec' has incorrect type"):
        n.get_jwt_access_token("60")
    assert make(K8sCloudNode, k8s_region, passdesk=TokenStandIn(token=None)).get_jwt_access_token() is None


class TextToken(str):
    pass


@pytest.mark.parametrize("token, got", [
    (b"tok", "bytes"), (42, "int"), (object(), "object"), (TextToken("tok"), "TextToken"),
])
def test_cluster_node_token_is_text_or_none(k8s_region, token, got):
    # the token manager's answer is handed on only when it is exactly text (or None)
    n = make(K8sCloudNode, k8s_region, passdesk=TokenStandIn(token=token))
    with pytest.raises(TypeError, match=rf"^Expected str, got {got}$"):
        n.get_jwt_access_token()


def test_cluster_node_token_manager_errors_reach_the_caller(k8s_region):
    # no cached token, no refresh token and no credentials: nothing goes to the network
    n = make(K8sCloudNode, k8s_region, passdesk=K8sTokenManager("https://127.0.0.1:9"))
    with pytest.raises(AssertionError, match="token_validity_sec must be under 300"):
        n.get_jwt_access_token(300)
    with pytest.raises(UnauthorizedError):
        n.get_jwt_access_token()


@pytest.mark.parametrize("kind", [CloudNode, AWSCloudNode])
def test_other_nodes_have_no_token(aws_region, kind):
    n = make(kind, aws_region)
    assert n.get_jwt_access_token() is None and n.get_jwt_access_token(30) is None
    with pytest.raises(TypeError, match="token_validity_sec"):
        n.get_jwt_access_token(1.5)


# --- readings ----------------------------------------------------------------------------

READINGS = ["processes_count", "max_process_count", "free_process_count", "free_mem_bytes", "free_mem_gb",
            "free_mem_percentage", "disk_total", "disk_free", "disk_free_percentage"]


@pytest.fixture
def node4(aws_region):
    """An AWS node whose instance type has 4 GB, 2 cores and no GPU (t3.medium)."""
    return make(AWSCloudNode, aws_region, CloudInstances.find("AWS", "t3.medium"))


@pytest.mark.parametrize("stats", [None, {}])
def test_no_statistics(node4, stats):
    node4.system_stat = stats
    assert {r: getattr(node4, r) for r in READINGS} == dict.fromkeys(READINGS)
    assert node4.get_process_stat(1) == (None, None)
    assert (node4.total_mem_gb, node4.cpu_cores, node4.gpu_cores) == (4.0, 2.0, 0.0)
    assert type(node4.gpu_cores) is float


@pytest.mark.parametrize("stats, expected", [
    ({"PROCESS_MEMORY_LIST": [], "MAX_PROCESS_COUNT": 4}, (None, 4, None)),
    ({"PROCESS_MEMORY_LIST": [{}, {}, {}], "MAX_PROCESS_COUNT": 0}, (3, 0, -3)),
    ({"PROCESS_MEMORY_LIST": [{}], "MAX_PROCESS_COUNT": 4}, (1, 4, 3)),
    ({"PROCESS_MEMORY_LIST": None, "MAX_PROCESS_COUNT": "4"}, (None, 4, None)),
    ({"PROCESS_MEMORY_LIST": [{}]}, (1, None, None)),
    ({"MAX_PROCESS_COUNT": 2.9}, (None, 2, None)),
])
def test_process_slots(node4, stats, expected):
    node4.system_stat = stats
    assert (node4.processes_count, node4.max_process_count, node4.free_process_count) == expected


@pytest.mark.parametrize("free, gb, percent", [
    (3 * 2 ** 29, 1.5, 38.0),  # 37.5 rounds to even 38
    (2 ** 29, 0.5, 12.0),  # 12.5 rounds to even 12
    (2 ** 28, 0.2, 5.0),  # 0.25 exactly: ties to even at one decimal
    (3 * 2 ** 28, 0.8, 20.0),  # 0.75 exactly
    (0, None, None),
    (None, None, None),
])
def test_free_memory(node4, free, gb, percent):
    node4.system_stat = {"FREE_MEMORY": free}
    assert node4.free_mem_bytes == (free or None)
    assert node4.free_mem_gb == gb
    assert node4.free_mem_percentage == percent
    if percent is not None:
        assert type(node4.free_mem_gb) is float and type(node4.free_mem_percentage) is float


def test_placeholder_type_has_no_memory_percentage(aws_region):
    n = make(CloudNode, aws_region)
    n.system_stat = {"FREE_MEMORY": 2 ** 30}
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores) == (0.0, 0.0, 0.0)
    assert n.free_mem_gb == 1.0 and n.free_mem_percentage is None
    n.instance_type_def = None
    assert (n.total_mem_gb, n.cpu_cores, n.gpu_cores, n.free_mem_percentage) == (None, None, None, None)


@pytest.mark.parametrize("stats, expected", [
    ({"DISK_FREE": 25, "DISK_TOTAL": 200}, (200, 25, 12.5)),
    ({"DISK_FREE": 1, "DISK_TOTAL": 3}, (3, 1, 33.333333333333336)),
    ({"DISK_FREE": 1, "DISK_TOTAL": 0}, (None, 1, None)),
    ({"DISK_FREE": 0, "DISK_TOTAL": 3}, (3, None, None)),
    ({"DISK_FREE": "7", "DISK_TOTAL": 10.9}, (10, 7, 70.0)),
])
def test_disk(node4, stats, expected):
    node4.system_stat = stats
    assert (node4.disk_total, node4.disk_free, node4.disk_free_percentage) == expected


PROCESSES = [{"process_id": 1, "used_memory": 1048576}, {"used_memory": 5}, {"process_id": 2},
             {"process_id": 1, "used_memory": 7}, {"process_id": "3", "used_memory": 9}]


@pytest.mark.parametrize("process_id, expected", [(1, (1, 1048576)), (2, (2, None)), (3, (None, None)),
                                                  (4, (None, None))])
def test_get_process_stat(node4, process_id, expected):
    node4.system_stat = {"PROCESS_MEMORY_LIST": PROCESSES}
    assert node4.get_process_stat(process_id) == expected
    assert node4.get_process_stat(process_id=process_id) == expected


def test_get_process_stat_wants_an_integer(node4):
    node4.system_stat = {"PROCESS_MEMORY_LIST": PROCESSES}
    with pytest.raises(TypeError, match=r"^Argument 'process_id' has incorrect type \(expected int, got str\)$"):
        node4.get_process_stat("1")


@pytest.mark.parametrize("stats, reading, error", [
    ({"MAX_PROCESS_COUNT": None}, "max_process_count", TypeError),
    ({"FREE_MEMORY": "lots"}, "free_mem_bytes", ValueError),
    ({"DISK_TOTAL": [1]}, "disk_total", TypeError),
    ({"PROCESS_MEMORY_LIST": [{"process_id": 1, "used_memory": "?"}]}, "get_process_stat", ValueError),
])
def test_unconvertible_values_fail_the_reading(node4, stats, reading, error):
    node4.system_stat = stats
    with pytest.raises(error):
        value = getattr(node4, reading)
        if reading == "get_process_stat":
            value(1)
    assert node4.system_stat is stats


class OneShotStats(AWSCloudNode):
    """A node whose statistics change after every read: a reading must take them once."""

    reads = 0

    @property
    def system_stat(self):
        self.reads += 1
        return self._stats if self.reads % 2 else {}

    @system_stat.setter
    def system_stat(self, value):
        self._stats = value


def test_each_reading_takes_the_statistics_once(aws_region):
    n = OneShotStats(aws_region, "i", CloudInstances.find("AWS", "t3.medium"), "u", "n", "d")
    n.system_stat = {"FREE_MEMORY": 2 ** 30, "DISK_TOTAL": 9, "MAX_PROCESS_COUNT": 4,
                     "PROCESS_MEMORY_LIST": [{"process_id": 1, "used_memory": 2}]}
    for reading, value in [("free_mem_bytes", 2 ** 30), ("disk_total", 9), ("max_process_count", 4),
                           ("processes_count", 1)]:
        n.reads = 0
        assert getattr(n, reading) == value
        assert n.reads == 1
    n.reads = 0
    assert n.get_process_stat(1) == (1, 2) and n.reads == 1


@pytest.mark.parametrize("total, mem_bytes, mem_gb", [
    (2 ** 34, 2 ** 34, 16.0),
    (int(15.625 * GB), int(15.625 * GB), 15.62),  # ties to even at two decimals, on the exact binary value
    (int(15.635 * GB), int(15.635 * GB), round(int(15.635 * GB) / GB, 2)),
    (0, None, None),
    (None, None, None),
])
def test_local_node_measured_memory(total, mem_bytes, mem_gb):
    n = LocalCloudNode()
    n.system_stat = {"TOTAL_MEMORY": total, "FREE_MEMORY": GB}
    assert n.total_mem_bytes == mem_bytes
    assert n.total_mem_gb == mem_gb
    assert n.free_mem_percentage == (None if mem_gb is None else float(round(100 / mem_gb)))


def test_local_node_cores_come_from_the_worker():
    n = LocalCloudNode()
    catalogue = CloudInstances.find("local", "local.container")
    assert (n.cpu_cores, n.total_mem_gb, n.total_mem_bytes) == (None, None, None)
    assert n.gpu_cores == float(catalogue.gpu_cores)
    n.system_stat = {"CPU_CORES": 8}
    assert n.cpu_cores == 8 and type(n.cpu_cores) is int
    n.system_stat = {"CPU_CORES": 0}
    assert n.cpu_cores is None


def test_empty_aws_type_placeholder_is_the_catalogue_one():
    empty = CloudInstanceTypeDef.get_empty_aws()
    assert (empty.cloud, empty.instance_type, empty.memory_gb) == ("AWS", "m5.large", 0.0)
