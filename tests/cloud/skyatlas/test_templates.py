"""InstanceTemplate: image names read into templates, pay types, pages and text forms."""
import datetime as dt

import pytest

from tarvenacore.skyatlas import (AWSRegion, CpuByolMpSubscription, CpuPaygMpSubscription,
                                  GpuByolMpSubscription, GpuPaygMpSubscription, InstanceTemplate,
                                  InstanceTemplatePayType as Pay)

EXAMPLE = "TARVENA_AI_GPU_v_24.8.1_min_app_v_24.1.0_rec_app_v_24.8.0 2024-08-20_14_05_09"
PASSED = dt.datetime(2023, 5, 6, 7, 8, 9)
FIELDS = ["instance_template_id", "name", "product_pay_type", "created_date", "region", "is_gpu", "version",
          "min_app_version", "rec_app_version", "startup_script", "order"]


@pytest.fixture
def region():
    return AWSRegion("us-east-1", "AWS US East (N. Virginia)", "AWS N. Virginia")


def create(name, region, code=None, created=PASSED):
    return InstanceTemplate.create_from("ami-0abc", name, created, region, code)


def test_constants():
    assert InstanceTemplate.DATE_FORMAT == "%Y-%m-%d_%H_%M_%S"
    assert (InstanceTemplate.NAME_GROUP_PROCESSOR_TYPE_INDEX, InstanceTemplate.NAME_GROUP_VERSION_INDEX,
            InstanceTemplate.NAME_GROUP_MIN_APP_VERSION_INDEX, InstanceTemplate.NAME_GROUP_REC_APP_VERSION_INDEX) == \
        (0, 1, 3, 5)


def test_example_image_name(region):
    t = create(EXAMPLE, region, GpuPaygMpSubscription.get_product_code())
    assert list(vars(t)) == FIELDS
    assert vars(t) == {
        "instance_template_id": "ami-0abc", "name": EXAMPLE, "product_pay_type": Pay.MP_PAYG,
        "created_date": dt.datetime(2024, 8, 20, 14, 5, 9), "region": region, "is_gpu": True,
        "version": "24.8.1", "min_app_version": "24.1.0", "rec_app_version": "24.8.0", "startup_script": "",
        "order": -1000000}
    assert t.region is region
    assert t.friendly_name == "MP_PAYG - GPU_v_24.8.1 - 2024-08-20_14_05_09 - [us-east-1]"
    assert str(t) == ("InstanceTemplate: id:ami-0abc , pay_type : MP_PAYG,  version : 24.8.1 ,  name: " + EXAMPLE)


@pytest.mark.parametrize("code, expected", [
    (CpuByolMpSubscription.get_product_code(), Pay.MP_BYOL),
    (GpuByolMpSubscription.get_product_code(), Pay.MP_BYOL),
    (CpuPaygMpSubscription.get_product_code(), Pay.MP_PAYG),
    (GpuPaygMpSubscription.get_product_code(), Pay.MP_PAYG),
    ("prod-of-someone-else", Pay.MP_PAYG),
    ("", Pay.DEV),
    (None, Pay.DEV),
])
def test_pay_type_from_product_code(region, code, expected):
    assert InstanceTemplate._get_pay_type(code) is expected
    assert create(EXAMPLE, region, code).product_pay_type is expected
    assert create("ubuntu", region, code).product_pay_type is expected  # the fallback too


def test_product_code_defaults_to_none(region):
    t = InstanceTemplate.create_from("ami-1", EXAMPLE, PASSED, region)
    assert t.product_pay_type is Pay.DEV and t.version == "24.8.1"


@pytest.mark.parametrize("name", [
    "TARVENA_AI_GPU_v_24.8.1_min_app_v_24.1.0_rec_app_v_24.8.0",  # follows the convention, but no date section
    "ubuntu",
    "",
])
def test_name_without_date_section_gives_the_plain_template(region, name):
    t = create(name, region)
    assert (t.instance_template_id, t.created_date, t.is_gpu) == ("ami-0abc", PASSED, False)
    assert (t.version, t.min_app_version, t.rec_app_version) == (None, None, None)
    assert t.name == (name or "ami-0abc")  # an empty name falls back to the id in the constructor
    assert t.friendly_name == t.name  # no version


@pytest.mark.parametrize("name", [
    "ubuntu-22.04 2024-01-01_00_00_00",
    "TARVENA_AI_CPU_v_24_min_app_v_1.0_rec_app_v_1.1 2024-01-01_00_00_00",  # version without a dot
    "TARVENA_AI_cpu_v_1.2_min_app_v_1.0_rec_app_v_1.1 2024-01-01_00_00_00",  # lower-case kind
    "TARVENA_AI_gpu_v_1.2_min_app_v_1.0_rec_app_v_1.1 2024-01-01_00_00_00",
    "TARVENA_AI_TPU_v_1.2_min_app_v_1.0_rec_app_v_1.1 2024-01-01_00_00_00",
    " TARVENA_AI_CPU_v_1.2_min_app_v_1.0_rec_app_v_1.1",  # leading blank: empty name section
])
def test_name_section_off_convention_gives_none(region, name):
    assert create(name, region) is None


@pytest.mark.parametrize("date_section, expected", [
    ("2024-01-15_10_30_00", dt.datetime(2024, 1, 15, 10, 30)),
    ("build-2024-01-15_10_30_00-final", dt.datetime(2024, 1, 15, 10, 30)),
    ("2024-1-5_3_4_5", dt.datetime(2024, 1, 5, 3, 4, 5)),
    ("2024-13-01_00_00_00", PASSED),  # month 13
    ("2023-02-29_00_00_00", PASSED),  # not a leap year
    ("2024-01-01_24_00_00", PASSED),
    ("20240-01-01_00_00_00", PASSED),  # five-digit year
    ("24-01-01_00_00_00", PASSED),
    ("", PASSED),  # two blanks in a row
    ("latest", PASSED),
])
def test_date_section(region, date_section, expected):
    t = create("xTARVENA_AI_CPU_v_1.2_min_app_v_1.0_rec_app_v_1.1_extra " + date_section, region)
    assert t.created_date == expected
    assert (t.is_gpu, t.version, t.min_app_version, t.rec_app_version) == (False, "1.2", "1.0", "1.1")


def test_groups_pick_versions_not_inner_parts(region):
    t = create("TARVENA_AI_GPU_v_1.22.333_min_app_v_4.5.6.7_rec_app_v_8.9 2024-01-01_00_00_00 more tokens", region)
    assert (t.is_gpu, t.version, t.min_app_version, t.rec_app_version) == (True, "1.22.333", "4.5.6.7", "8.9")


def test_failure_while_reading_the_name_gives_the_plain_template(region, monkeypatch):
    monkeypatch.setattr(InstanceTemplate, "NAME_GROUP_VERSION_INDEX", 99)
    t = create(EXAMPLE, region, GpuPaygMpSubscription.get_product_code())
    # the date was already read when the failure came
    assert (t.name, t.created_date, t.product_pay_type) == (EXAMPLE, dt.datetime(2024, 8, 20, 14, 5, 9), Pay.MP_PAYG)
    assert (t.is_gpu, t.version) == (False, None)


def test_name_survives_a_trip_through_its_own_fields(region):
    first = create(EXAMPLE, region, GpuByolMpSubscription.get_product_code())
    kind = "GPU" if first.is_gpu else "CPU"
    rebuilt_name = (f"TARVENA_AI_{kind}_v_{first.version}_min_app_v_{first.min_app_version}"
                    f"_rec_app_v_{first.rec_app_version} "
                    f"{first.created_date.strftime(InstanceTemplate.DATE_FORMAT)}")
    second = create(rebuilt_name, region, GpuByolMpSubscription.get_product_code())
    assert rebuilt_name == EXAMPLE
    assert vars(second) == vars(first)


def test_constructor_defaults(region):
    before = dt.datetime.now()
    t = InstanceTemplate("img", region)
    after = dt.datetime.now()
    assert list(vars(t)) == FIELDS
    assert (t.name, t.product_pay_type, t.is_gpu, t.startup_script, t.order) == ("img", Pay.DEV, False, "", -1000000)
    assert (t.version, t.min_app_version, t.rec_app_version) == (None, None, None)
    assert before <= t.created_date <= after and t.created_date.tzinfo is None
    assert InstanceTemplate("img", region, name="").name == "img"
    assert InstanceTemplate("img", region, order=None).order is None
    assert str(t) == "InstanceTemplate: id:img , pay_type : DEV,  version : None ,  name: img"


@pytest.mark.parametrize("is_gpu, pay_type, listing", [
    (True, Pay.MP_PAYG, GpuPaygMpSubscription),
    (True, Pay.MP_BYOL, GpuByolMpSubscription),
    (True, Pay.DEV, GpuByolMpSubscription),
    (False, Pay.MP_PAYG, CpuPaygMpSubscription),
    (False, Pay.MP_BYOL, CpuByolMpSubscription),
    (False, Pay.DEV, CpuByolMpSubscription),
])
def test_product_url(region, is_gpu, pay_type, listing):
    t = InstanceTemplate("img", region, product_pay_type=pay_type, is_gpu=is_gpu)
    assert t.product_url == listing().get_url()
    assert t.product_url.endswith("?sku=" + listing.get_product_code())


def test_friendly_name_needs_all_four_fields(region):
    full = dict(instance_template_id="img", region=region, name="N", product_pay_type=Pay.DEV,
                created_date=dt.datetime(2024, 1, 2, 3, 4, 5), version="1.0")
    assert InstanceTemplate(**full).friendly_name == "DEV - CPU_v_1.0 - 2024-01-02_03_04_05 - [us-east-1]"
    for missing in ("region", "created_date", "version", "product_pay_type"):
        t = InstanceTemplate(**full)
        setattr(t, missing, None)
        assert t.friendly_name == "N"
    t = InstanceTemplate(**full)
    t.product_pay_type = None
    assert str(t) == "InstanceTemplate: id:img , pay_type : ,  version : 1.0 ,  name: N"


@pytest.mark.parametrize("call, arg, got", [
    (lambda r: InstanceTemplate(1, r), "instance_template_id", "int"),
    (lambda r: InstanceTemplate("i", r, name=5), "name", "int"),
    (lambda r: InstanceTemplate("i", r, is_gpu=1), "is_gpu", "int"),
    (lambda r: InstanceTemplate("i", r, is_gpu=None), "is_gpu", "NoneType"),
    (lambda r: InstanceTemplate("i", r, version=24.8), "version", "float"),
    (lambda r: InstanceTemplate("i", r, startup_script=None), "startup_script", "NoneType"),
    (lambda r: InstanceTemplate("i", r, order="1"), "order", "str"),
    (lambda r: InstanceTemplate.create_from(None, EXAMPLE, PASSED, r), "image_template_id", "NoneType"),
    (lambda r: InstanceTemplate.create_from("i", b"x y", PASSED, r), "image_template_name", "bytes"),
    (lambda r: InstanceTemplate.create_from("i", EXAMPLE, PASSED, r, 7), "product_code_id", "int"),
    (lambda r: InstanceTemplate._get_pay_type(7), "product_code_id", "int"),
])
def test_wrong_argument_types(region, call, arg, got):
    with pytest.raises(TypeError, match=rf"^Argument '{arg}' has incorrect type \(expected \w+, got {got}\)$"):
        call(region)
