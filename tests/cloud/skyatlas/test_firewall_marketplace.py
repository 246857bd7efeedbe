"""Inbound firewall rules, image pay types and the marketplace listings."""
import pytest

from tarvenacore import skyatlas as sk

Rule = sk.SecurityGroupRule
PAY = sk.InstanceTemplatePayType
LISTINGS = [
    (sk.CpuPaygMpSubscription, PAY.MP_PAYG, False, "CPU"),
    (sk.GpuPaygMpSubscription, PAY.MP_PAYG, True, "GPU"),
    (sk.CpuByolMpSubscription, PAY.MP_BYOL, False, "CPU"),
    (sk.GpuByolMpSubscription, PAY.MP_BYOL, True, "GPU"),
]


def test_default_inbound_rules():
    rules = sk.SecurityGroupRules.inbound_list
    assert rules is sk.SecurityGroupRules.inbound_list
    assert [(r.from_port, r.to_port, r.ip_protocol, r.description) for r in rules] == [
        (443, 443, "tcp", "Secure Http 443"), (22, 22, "tcp", "SSH Access")]
    assert list(vars(rules[0])) == ["from_port", "to_port", "ip_protocol", "description"]
    assert str(rules[0]) == ("SecurityGroupRule : from_port : 443 , to_port: 443 , ip_protocol : tcp , "
                             "description: Secure Http 443")


def test_rule_equality_ignores_the_description():
    first = sk.SecurityGroupRules.inbound_list[0]
    bare = Rule(443, 443, "tcp")
    assert bare.description is None and bare == first and first == bare
    assert Rule(443, 443, "TCP") != first
    assert Rule(443, 444, "tcp") != first
    assert (first == (443, 443, "tcp")) is False
    assert str(Rule(from_port=80, to_port=81, ip_protocol="udp")) == (
        "SecurityGroupRule : from_port : 80 , to_port: 81 , ip_protocol : udp , description: None")


@pytest.mark.parametrize("args, name", [
    (("443", 443, "tcp"), "from_port"),
    ((443, 443.0, "tcp"), "to_port"),
    ((443, 443, None), "ip_protocol"),
    ((443, 443, "tcp", 1), "description"),
])
def test_rule_argument_kinds(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        Rule(*args)


def test_pay_type_enumerations():
    assert [(m.name, m.value) for m in PAY] == [("MP_PAYG", "MP_PAYG"), ("MP_BYOL", "MP_BYOL"), ("DEV", "DEV")]
    assert PAY("MP_BYOL") is PAY.MP_BYOL and PAY.DEV == "DEV"
    assert [m.value for m in sk.MPSubscriptionType] == ["CPU_PAYG", "GPU_PAYG", "CPU_BYOL", "GPU_BYOL"]
    assert sk.MPSubscriptionType.GPU_BYOL == "GPU_BYOL"


@pytest.mark.parametrize("cls, pay, gpu, word", LISTINGS)
def test_listings(cls, pay, gpu, word):
    listing = cls()
    assert listing.get_instance_template_pay_type() is pay
    assert listing.is_gpu is gpu and listing.get_processor_type_name() == word
    code = cls.get_product_code()
    assert code == listing.get_product_code() and code.isalnum() and code == code.lower()
    url = listing.get_url()
    assert url.startswith("https://aws.amazon.com/marketplace/pp?sku=") and url.endswith("?sku=" + code)


def test_listing_codes_differ_and_base_is_abstract():
    assert len({cls.get_product_code() for cls, *_ in LISTINGS}) == 4
    assert sk.MpSubscription.get_product_code() is None
    with pytest.raises(TypeError):
        sk.MpSubscription()

    class Half(sk.MpSubscription):
        def get_instance_template_pay_type(self):
            return PAY.DEV

    with pytest.raises(TypeError, match="get_processor_type_name"):
        Half()

    class Whole(Half):
        def get_processor_type_name(self):
            return "CPU"

    with pytest.raises(NotImplementedError) as e:
        Whole().is_gpu
    assert e.value.args == ()
    assert Whole().get_url().endswith("?sku=None")
