"""The kinds of defined connection, the provider base and the provider factory."""
import enum

import pytest

from tarvenacore import linkstore
from tarvenacore.api_base import S3ConnConf
from tarvenacore.api_k8s import K8sConfig
from tarvenacore.linkstore import (DefinedConnectionLocalReaderWriter, DefinedConnectionProvider,
                                   DefinedConnectionProviderFactory, DefinedConnectionType,
                                   K8sDefinedConnectionProvider, LocalSavedDefinedConnectionProvider)
from tarvenacore.skyatlas import AWSRegion, CloudRegion, K8sRegion, LocalContainerRegion, LocalRegion


def test_kinds_are_integers_without_text_lookup():
    assert [(m.name, m.value) for m in DefinedConnectionType] == [
        ("DATA_CONNECTION", 1), ("WN_FILE", 2), ("MODEL", 3), ("WORKFLOW", 4), ("EXPERIMENT", 5),
        ("OBSERVABILITY", 6)]
    assert DefinedConnectionType.WN_FILE != 2 and not isinstance(DefinedConnectionType.WN_FILE, int)
    assert isinstance(DefinedConnectionType.WN_FILE, enum.Enum)
    assert not hasattr(DefinedConnectionType, "from_value")


def test_base_is_abstract_and_sets_its_attributes(nodes, core):
    with pytest.raises(TypeError):
        DefinedConnectionProvider(LocalContainerRegion())
    assert DefinedConnectionProvider.__abstractmethods__ == frozenset(
        {"get_conn_list", "create", "update", "get_conn", "delete_conn"})
    region = LocalContainerRegion()
    provider = LocalSavedDefinedConnectionProvider(region)
    assert provider.region is region and provider.cloud_manager is nodes
    assert isinstance(provider.conn_reader_writer, DefinedConnectionLocalReaderWriter)
    assert provider.conn_reader_writer.basesettings is core
    assert provider.logger.name == "tarvena.core"
    assert list(vars(provider)) == ["region", "cloud_manager", "conn_reader_writer", "logger"]


@pytest.mark.parametrize("call, named", [
    (lambda p: p.create(None, S3ConnConf()), "name"),
    (lambda p: p.create("n", S3ConnConf(), tree_path=3), "tree_path"),
    (lambda p: p.update(None, 5, S3ConnConf()), "conn_uuid"),
    (lambda p: p.get_conn(7), "conn_uuid"),
    (lambda p: p.delete_conn(None), "conn_uuid"),
])
@pytest.mark.parametrize("kind", ["local", "k8s"])
def test_entry_checks_name_the_first_refused_argument(call, named, kind, nodes, core, k8s_region):
    provider = (LocalSavedDefinedConnectionProvider(LocalContainerRegion()) if kind == "local"
                else K8sDefinedConnectionProvider(k8s_region))
    with pytest.raises(TypeError, match=f"Argument '{named}' has incorrect type"):
        call(provider)


def test_factory_picks_the_provider_kind(k8s_region, nodes):
    k8s = DefinedConnectionProviderFactory.get_linkstore_provider(k8s_region)
    assert type(k8s) is K8sDefinedConnectionProvider and k8s.region is k8s_region
    assert isinstance(k8s.conn_reader_writer, DefinedConnectionLocalReaderWriter)
    aws = AWSRegion("eu-west-1", "Ireland", "ie")
    for region in (aws, LocalContainerRegion()):
        provider = DefinedConnectionProviderFactory.get_linkstore_provider(region=region)
        assert type(provider) is LocalSavedDefinedConnectionProvider
    assert DefinedConnectionProviderFactory.get_linkstore_provider(aws) is not \
        DefinedConnectionProviderFactory.get_linkstore_provider(aws)


@pytest.mark.parametrize("region, text", [
    (LocalRegion(), "<class 'tarvenacore.skyatlas.LocalRegion'>"),
    (CloudRegion("x", "y", "z", "w"), "<class 'tarvenacore.skyatlas.CloudRegion'>"),
    (None, "<class 'NoneType'>"),
])
def test_factory_refuses_other_regions(region, text):
    with pytest.raises(NotImplementedError) as info:
        DefinedConnectionProviderFactory.get_linkstore_provider(region)
    assert str(info.value) == "Unable to create DefinedConnectionProvider for region type: " + text


def test_cluster_provider_wants_a_cluster_region_also_under_O(run_py):
    out = run_py("""
        from tarvenacore.linkstore import K8sDefinedConnectionProvider
        from tarvenacore.skyatlas import LocalContainerRegion
        try:
            K8sDefinedConnectionProvider(LocalContainerRegion())
        except AssertionError as e:
            print("refused", repr(str(e)))
    """, flags=["-O"]).check()
    assert out.stdout.strip() == "refused ''"
