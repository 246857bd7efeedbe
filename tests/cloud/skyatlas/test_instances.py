"""Instance families, instance-type records and the built-in catalogue."""
import pytest

from tarvenacore import skyatlas as sk

C = sk.CloudInstances
F = sk.CloudInstanceFamily
T = sk.CloudInstanceTypeDef


def rows(*spans):
    """Catalogue row numbers (1-based) of spans such as (1, 10) or 46."""
    out = []
    for s in spans:
        a, b = (s, s) if isinstance(s, int) else s
        out.extend(range(a, b + 1))
    return out


def types_of(row_numbers):
    return [C.instance_type_def_list[n - 1][1] for n in row_numbers]


def names(records):
    return [r.instance_type for r in records]


@pytest.fixture
def rebuilt():
    """Puts the original record list back after a test that rebuilds it."""
    original = C.instance_type_list
    yield
    C.instance_type_list = original


def test_families():
    assert F.to_list() == [F.POPULAR, F.GENERAL_PURPOSE, F.MEMORY_OPTIMIZED, F.ACCELERATED_COMPUTING]
    assert F.to_list() is not F.to_list()
    assert F.GENERAL_PURPOSE == "General Purpose" and F.GENERAL_PURPOSE != "GENERAL_PURPOSE"
    assert F("Popular") is F.POPULAR


def test_catalogue_counts_and_order():
    table, records = C.instance_type_def_list, C.instance_type_list
    assert len(table) == 69 and len(records) == 69 and all(len(r) == 11 for r in table)
    assert names(records) == [r[1] for r in table]
    assert (records[0].instance_type, records[-1].instance_type) == ("t3.micro", "t3.large")
    assert [r.cloud for r in records].count("AWS") == 68 and records[65].cloud == "local"
    assert len(set(names(records))) == 69
    assert [n for n, r in enumerate(records, 1) if r.development_instance] == [66, 67, 68, 69]
    assert not any(r.default or r.distributed for r in records)
    assert C.__annotations__ == {"instance_type_def_list": "List[List]",
                                 "instance_type_list": "List[CloudInstanceTypeDef]"}


def test_numbers_arrive_as_floats_and_table_keeps_its_kinds():
    table, records = C.instance_type_def_list, C.instance_type_list
    assert type(table[1][2]) is int and type(table[0][2]) is float
    assert records[1].power == 1.0 and type(records[1].power) is float
    assert records[65].power == 1.0 and records[2].discount == 25.0 and records[0].cpu_cores == 2.0
    for r in records:
        assert all(type(getattr(r, f)) is float for f in ("power", "cpu_cores", "memory_gb", "gpu_cores", "discount"))


def test_values_that_break_the_pattern_stay():
    by_type = {r.instance_type: r for r in C.instance_type_list}
    assert by_type["m6i.4xlarge"].discount == 53.13 and by_type["m5.4xlarge"].discount == 51.13
    assert by_type["p3.2xlarge"].memory_gb == 61.0
    assert by_type["g4dn.16xlarge"].gpu_cores == 1.0 and by_type["g5.16xlarge"].gpu_cores == 1.0
    assert by_type["g5.12xlarge"].power == 59.0
    assert by_type["m5.large"].discount == 0.0 and by_type["m6i.large"].discount == 0.0
    g4 = by_type["g4dn.xlarge"]
    assert (g4.power, g4.cpu_cores, g4.memory_gb, g4.gpu_cores, g4.local_ssd, g4.network, g4.discount) == (
        5.4, 4.0, 16.0, 1.0, "125", "~25", 31.56)
    assert g4.instance_family_list == [F.POPULAR, F.ACCELERATED_COMPUTING] and len(g4.available_regions) == 15


def test_region_and_family_lists():
    table = C.instance_type_def_list
    region_table = {r.name for r in sk.CloudRegions.get_aws_regions()}
    codes = {c for row in table for c in row[9]}
    assert len(codes) == 19 and codes <= region_table
    sizes = {n: len(table[n - 1][9]) for n in (11, 30, 39, 41, 44, 45, 46, 53, 61, 64, 65)}
    assert sizes == {11: 18, 30: 7, 39: 13, 41: 14, 44: 8, 45: 8, 46: 15, 53: 9, 61: 11, 64: 3, 65: 7}
    assert table[52][9].count("us-west-2") == 2
    # each row holds its own lists, and its record refers to them
    assert table[10][9] == table[11][9] and table[10][9] is not table[11][9]
    assert table[0][8] is not table[1][8]
    assert C.instance_type_list[10].available_regions is table[10][9]
    assert all(row[8][0] == F.POPULAR for row in table if len(row[8]) == 2)


FILTERS = [
    (F.GENERAL_PURPOSE, "af-south-1", False, rows((1, 10), (21, 29))),
    (F.GENERAL_PURPOSE, "ap-east-1", False, rows((1, 29))),
    (F.GENERAL_PURPOSE, None, False, rows((1, 38))),
    (F.MEMORY_OPTIMIZED, "af-south-1", False, rows(39, 40)),
    (F.ACCELERATED_COMPUTING, "me-south-1", False, []),
    (F.GENERAL_PURPOSE, "me-south-1", False, rows((1, 10), (21, 29))),
    (F.ACCELERATED_COMPUTING, "us-west-2", False, rows((46, 65))),
    (F.POPULAR, None, False, rows(1, 2, 11, (30, 34), (46, 49), (53, 57))),
    (F.POPULAR, None, True, rows(1, 2, 11, (30, 34), (46, 49), (53, 57), (66, 69))),
    ("Popular", None, False, rows(1, 2, 11, (30, 34), (46, 49), (53, 57))),
    (F.POPULAR, "", False, rows(1, 2)),
    ("POPULAR", None, True, []),
    ("Nothing", None, False, []),
]


@pytest.mark.parametrize("family, region, dev, expected", FILTERS)
def test_filter(family, region, dev, expected):
    assert names(C.filter(family, region, dev)) == types_of(expected)


def test_filter_defaults_and_region_drop():
    assert C.filter(F.POPULAR) == C.filter(F.POPULAR, region_name=None, include_development_instances=False)
    north = names(C.filter("Popular", "eu-north-1"))
    assert "g4dn.xlarge" not in north and "t3.micro" in north and len(north) == 3
    with pytest.raises(TypeError, match="Argument 'region_name' has incorrect type"):
        C.filter(F.POPULAR, 1)


@pytest.mark.parametrize("cloud, instance_type, expected_row", [
    ("aws", "T3.MICRO", 1),
    ("LOCAL", "Local.Container", 66),
    ("local", "local.container", 66),
    ("AWS", "g4dn.xlarge", 46),
])
def test_find_folds_case(cloud, instance_type, expected_row):
    assert C.find(cloud, instance_type) is C.instance_type_list[expected_row - 1]


@pytest.mark.parametrize("cloud, instance_type", [("AWS", " t3.micro"), ("k8s", "Medium"), ("GCP", "t3.micro"),
                                                  ("local", "t3.micro")])
def test_find_failure_message(cloud, instance_type):
    with pytest.raises(SystemError) as e:
        C.find(cloud, instance_type)
    assert str(e.value) == f"Cold not find {cloud} {instance_type}"


def test_defaults():
    assert C.get_default_local_instance_type() is C.instance_type_list[65]
    assert C.get_default_instance_type_def("AWS", True).instance_type == "g4dn.xlarge"
    assert C.get_default_instance_type_def("aws", False).instance_type == "t3.micro"
    with pytest.raises(SystemError, match="^Cold not find k8s t3.micro$"):
        C.get_default_instance_type_def("k8s", False)


@pytest.mark.parametrize("call, arg", [
    (lambda: C.find(None, "t3.micro"), "cloud"),
    (lambda: C.find("AWS", 3), "instance_type"),
    (lambda: C.get_default_instance_type_def(b"AWS", True), "cloud"),
    (lambda: C.get_default_instance_type_def("AWS", 1), "is_gpu"),
])
def test_lookup_argument_kinds(call, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        call()


def make(**over):
    args = dict(cloud="AWS", instance_type="m5.large", power=1, cpu_cores=2, memory_gb=8, gpu_cores=0,
                local_ssd=None, network="~10", instance_family_list=[F.GENERAL_PURPOSE], available_regions=[],
                discount=0)
    args.update(over)
    return T(**args)


def test_record_fields():
    families, regions = [F.POPULAR], ["us-east-1"]
    r = make(cpu_cores=4, instance_family_list=families, available_regions=regions)
    assert list(vars(r)) == ["cloud", "instance_type", "power", "cpu_cores", "memory_gb", "gpu_cores",
                             "local_ssd", "network", "instance_family_list", "available_regions", "discount",
                             "development_instance", "default", "distributed"]
    assert r.cpu_cores == 4.0 and type(r.cpu_cores) is float
    assert (r.development_instance, r.default, r.distributed) == (False, False, False)
    assert r.instance_family_list is families and r.available_regions is regions
    assert str(r) == "m5.large"
    positional = T("k8s", "Large", 0.0, 8, 32, 1, "900", None, [], [], 0.0, False, True, True)
    assert (positional.default, positional.distributed) == (True, True)


@pytest.mark.parametrize("over, arg", [
    (dict(available_regions=("us-east-1",)), "available_regions"),
    (dict(instance_family_list=None), "instance_family_list"),
    (dict(cloud=None), "cloud"),
    (dict(instance_type=1), "instance_type"),
    (dict(local_ssd=900), "local_ssd"),
    (dict(network=10), "network"),
])
def test_record_refuses_wrong_kinds(over, arg):
    with pytest.raises(TypeError, match=f"Argument '{arg}' has incorrect type"):
        make(**over)


@pytest.mark.parametrize("field", ["power", "cpu_cores", "memory_gb", "gpu_cores", "discount"])
def test_record_figures_must_be_numbers(field):
    with pytest.raises(TypeError):
        make(**{field: "2"})
    with pytest.raises(TypeError):
        make(**{field: None})
    # the figures are converted before the text fields are tested
    with pytest.raises(TypeError) as e:
        make(cloud=None, **{field: "2"})
    assert "Argument 'cloud'" not in str(e.value)


def test_placeholders_are_fresh_records():
    a, b = T.get_empty_aws(), T.get_empty_aws()
    assert a is not b
    assert (a.cloud, a.instance_type, a.power, a.cpu_cores, a.memory_gb, a.gpu_cores, a.discount) == (
        "AWS", "m5.large", 0.0, 0.0, 0.0, 0.0, 0.0)
    assert (a.local_ssd, a.network, a.instance_family_list, a.available_regions) == (None, None,
                                                                                   [F.GENERAL_PURPOSE], [])
    a.instance_family_list.append(F.POPULAR)
    assert b.instance_family_list == [F.GENERAL_PURPOSE]
    assert C.find("AWS", "m5.large").power == 1.0
    k = T.get_empty_k8s()
    assert (k.cloud, k.instance_type, k.power, k.development_instance) == ("k8s", "Medium", 0.0, False)


def test_rebuild_gives_new_records(rebuilt):
    before = C.instance_type_list
    assert C.add_dev_instances() is None
    after = C.instance_type_list
    assert after is not before and len(after) == 69
    assert all(a is not b and a.instance_type == b.instance_type for a, b in zip(after, before))


def test_static_init_hook():
    calls = []

    class WithHook:
        @classmethod
        def static_init(cls):
            calls.append(cls)

    class Without:
        pass

    class FalseHook:
        static_init = 0

    assert sk.static_init(WithHook) is WithHook and calls == [WithHook]
    assert sk.static_init(Without) is Without
    assert sk.static_init(FalseHook) is FalseHook and calls == [WithHook]


def test_bad_row_stops_the_build_and_keeps_the_list(rebuilt, monkeypatch):
    before = C.instance_type_list
    short = [list(C.instance_type_def_list[0][:10])]
    monkeypatch.setattr(C, "instance_type_def_list", short)
    with pytest.raises(IndexError):
        C.static_init()
    monkeypatch.setattr(C, "instance_type_def_list", [["AWS", "x", "fast", 1, 1, 0, None, "1", [], [], 0]])
    with pytest.raises(TypeError):
        C.static_init()
    assert C.instance_type_list is before
