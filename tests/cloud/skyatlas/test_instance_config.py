"""CloudInstanceConfig: the launch configuration of a node."""
import inspect
import uuid

import pytest

from tarvenacore.skyatlas import CloudInstanceConfig

FIELDS = ["uuid", "disk_size", "launch_instance_settings", "key_pair_name", "instance_template", "name",
          "instance_profile_name"]


def test_defaults_and_fresh_uuid():
    a, b = CloudInstanceConfig(), CloudInstanceConfig()
    assert list(vars(a)) == FIELDS
    assert all(v is None for k, v in vars(a).items() if k != "uuid")
    assert a.get_safe_instance_profile_name() == ""
    for c in (a, b):
        assert len(c.uuid) == 36
        parsed = uuid.UUID(c.uuid)
        assert str(parsed) == c.uuid and parsed.version == 4
    assert a.uuid != b.uuid
    assert list(inspect.signature(CloudInstanceConfig.__init__).parameters) == ["self", *FIELDS[1:]]


def test_arguments_are_stored_unchanged():
    settings = {"a": 1}
    template = object()
    c = CloudInstanceConfig(100, settings, "kp", template, "Worker-1", "role")
    assert (c.disk_size, c.key_pair_name, c.name, c.instance_profile_name) == (100, "kp", "Worker-1", "role")
    assert c.launch_instance_settings is settings and c.instance_template is template
    assert c.get_safe_instance_profile_name() == "role"
    assert CloudInstanceConfig(instance_profile_name="").get_safe_instance_profile_name() == ""
    c.instance_template = "later"  # plain fields
    assert c.instance_template == "later"


@pytest.mark.parametrize("kwargs, arg, expected, got", [
    ({"disk_size": "100"}, "disk_size", "int", "str"),
    ({"disk_size": 100.0}, "disk_size", "int", "float"),
    ({"launch_instance_settings": []}, "launch_instance_settings", "dict", "list"),
    ({"key_pair_name": 1}, "key_pair_name", "str", "int"),
    ({"name": b"w"}, "name", "str", "bytes"),
    ({"instance_profile_name": 0}, "instance_profile_name", "str", "int"),
])
def test_wrong_kinds_are_refused(kwargs, arg, expected, got):
    with pytest.raises(TypeError) as err:
        CloudInstanceConfig(**kwargs)
    assert str(err.value) == f"Argument '{arg}' has incorrect type (expected {expected}, got {got})"
