"""Node states: members, texts and the three exact look-ups."""
import pytest

from tarvenacore.skyatlas import NodeState as N

TABLE = [
    ("UNKNOWN", "Unknown", "Unknown", "Unknown", "UNKNOWN"),
    ("PENDING", "Pending", "Pending", "Pending", "PENDING"),
    ("STARTING", "Starting", "Starting", "Starting", None),
    ("RUNNING", "Running", "Running", "Running", "RUNNING"),
    ("STOPPING", "Stopping", "Stopping", "Stopping", None),
    ("SHUTTING_DOWN", "Shutting-down", "Shutting Down", "Shutting-down", "TERMINATING"),
    ("STOPPED", "Stopped", "Stopped", "Stopped", None),
    ("TERMINATED", "Terminated", "Terminated", "Terminated", None),
    ("CAPACITY_NOT_AVAILABLE", "Provisioning", "Provisioning", None, "CAPACITY_NOT_AVAILABLE"),
    ("FAILED", "Failed", "Failed", None, "FAILED"),
]


def test_members_in_order_with_their_texts():
    assert [(m.name, m.value, m.display_title, m.aws_state, m.k8s_state) for m in N] == TABLE
    for m in N:
        assert isinstance(m, str) and str(m) == m.value == m and f"{m}" == m.value
        assert m != m.name  # the text is the title, never the member name


@pytest.mark.parametrize("lookup, arg, member", [
    (N.from_value, "Running", N.RUNNING),
    (N.from_value, "Shutting-down", N.SHUTTING_DOWN),
    (N.from_value, "Provisioning", N.CAPACITY_NOT_AVAILABLE),
    (N.from_aws_value, "Shutting-down", N.SHUTTING_DOWN),
    (N.from_aws_value, "Unknown", N.UNKNOWN),
    (N.from_aws_value, "Running", N.RUNNING),
    (N.from_k8s_value, "TERMINATING", N.SHUTTING_DOWN),
    (N.from_k8s_value, "CAPACITY_NOT_AVAILABLE", N.CAPACITY_NOT_AVAILABLE),
])
def test_lookups(lookup, arg, member):
    assert lookup(arg) is member


@pytest.mark.parametrize("lookup, arg, prefix", [
    (N.from_value, "RUNNING", "state "),
    (N.from_value, "running", "state "),
    (N.from_value, "Shutting Down", "state "),
    (N.from_value, "CAPACITY_NOT_AVAILABLE", "state "),
    (N.from_aws_value, "shutting-down", "AWS state "),
    (N.from_aws_value, "Provisioning", "AWS state "),
    (N.from_aws_value, "Failed", "AWS state "),
    (N.from_aws_value, None, "AWS state "),
    (N.from_k8s_value, "STOPPED", "K8s state "),
    (N.from_k8s_value, "Running", "K8s state "),
    (N.from_k8s_value, " RUNNING", "K8s state "),
])
def test_lookup_failures(lookup, arg, prefix):
    with pytest.raises(ValueError) as e:
        lookup(arg)
    assert str(e.value) == f"{prefix}{arg} is not a valid Worker state"


def test_member_equals_its_title_only():
    assert N.RUNNING == "Running" and N.RUNNING != "RUNNING" and N.RUNNING != "running"
    assert N.CAPACITY_NOT_AVAILABLE == "Provisioning"
    assert N("Running") is N.RUNNING


def test_member_constructor_checks_its_arguments():
    new = N.__new_member__
    for args, name in [((1, "x"), "title"), (("x", None), "display_title"), (("x", "y", 1), "aws_state"),
                       (("x", "y", None, 2), "k8s_state")]:
        with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
            new(N, *args)
