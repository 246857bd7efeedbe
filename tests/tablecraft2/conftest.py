import pytest

tablecraft2 = pytest.importorskip("tarvenacore.tablecraft2", reason="tablecraft2 needs computekit built beside it")


@pytest.fixture(scope="session")
def T():
    return tablecraft2.TableCraftC2
