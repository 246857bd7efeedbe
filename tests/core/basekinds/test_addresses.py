import pytest

from tarvenacore.basekinds import AWSResourceAddress, ResourceAddress, TRVConn

pytest.importorskip("tarvenacore.util")


def test_aws_address():
    a = AWSResourceAddress("b", "data/x.csv")
    assert (a.cloud, a.bucket, a.key) == ("AWS", "b", "data/x.csv")
    assert a.prefix == "data/"
    assert str(a) == "ResourceAddress - cloud: AWS bucket: b key = data/x.csv"
    assert list(vars(a)) == ["cloud", "bucket", "key", "prefix"]
    a.key = "other"
    assert str(a).endswith(" key = other") and a.prefix == "data/"
    assert AWSResourceAddress("b", "k") is not AWSResourceAddress("b", "k")


@pytest.mark.parametrize("args, name", [
    ((None, "b", "k"), "cloud"), (("c", TRVConn.S3, "k"), "bucket"), (("c", "b", 1), "key"),
])
def test_argument_types(args, name):
    with pytest.raises(TypeError, match=f"Argument '{name}' has incorrect type"):
        ResourceAddress(*args)


def test_prefix_from_util(monkeypatch):
    util = pytest.importorskip("tarvenacore.util")
    seen = []
    monkeypatch.setattr(util.ObjectMetaTextUtil, "split_to_prefix_and_name",
                        staticmethod(lambda key: seen.append(key) or iter(["P", "N"])))
    assert ResourceAddress("GCP", "b", "").prefix == "P" and seen == [""]
    monkeypatch.setattr(util.ObjectMetaTextUtil, "split_to_prefix_and_name", staticmethod(lambda key: ("a", "b", "c")))
    with pytest.raises(ValueError, match="too many values to unpack"):
        ResourceAddress("GCP", "b", "k")
