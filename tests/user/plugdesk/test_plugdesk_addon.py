"""AddOn: the read-only view of one external service of a region."""
import enum

import pytest

from tarvenacore import util
from tarvenacore.api_k8s import ExperimentService, ExternalService, WorkflowService
from tarvenacore.plugdesk import AddOn

HEADER = "key,name,service_type,url"


class Kind(enum.Enum):
    MIXED = "graFANA"


@pytest.fixture
def opened(monkeypatch):
    """The addresses handed to the browser helper."""
    seen = []
    monkeypatch.setattr(util.BrowserHelper, "smart_open", staticmethod(lambda url: seen.append(url) or True))
    return seen


@pytest.fixture
def sdk_log(capture_logs):
    return capture_logs("tarvena.core.sdk")


def test_fields_row_and_representation():
    region = object()
    addon = AddOn(ExperimentService(key="ml-1", name="Tracking", url="https://ml.example"), region)
    assert addon.region is region and addon.logger.name == "tarvena.core.sdk"
    assert (addon.key, addon.name, addon.service_type, addon.url) == ("ml-1", "Tracking", "Mlflow",
                                                                      "https://ml.example")
    assert addon.get_csv_header() == HEADER
    assert str(addon) == "ml-1,Tracking,Mlflow,https://ml.example"
    assert repr(addon) == "key: ml-1\nname: Tracking\nservice_type: Mlflow\nurl: https://ml.example"
    assert AddOn(external_service=ExternalService(), region=None).get_csv_header() == HEADER


@pytest.mark.parametrize("url, row_end, last_line", [(None, ",None", "url: None"), ("", ",", "url: ")])
def test_without_address(url, row_end, last_line, opened):
    addon = AddOn(WorkflowService(key="wf", name="etl", url=url), None)
    assert str(addon) == "wf,etl,Airflow" + row_end
    assert repr(addon).split("\n")[-1] == last_line
    with pytest.raises(ValueError, match="^Could not locate addon url.$"):
        addon.open()
    assert opened == []


def test_comma_in_name_gives_the_row_and_one_warning(sdk_log):
    addon = AddOn(WorkflowService(key="wf", name="etl, nightly", url="https://a"), None)
    assert str(addon).count(",") == 4 and repr(addon) == str(addon)
    assert sdk_log.entries == [("WARNING", "Header items do not match string items for Addon. Will return a "
                                           "simpler representation.", False)]


def test_record_is_read_at_every_access():
    record = ExternalService(key="k", name="n", url="https://x", service_type=Kind.MIXED)
    addon = AddOn(record, None)
    assert addon.service_type == "Grafana" and addon.external_service is record
    record.url = "https://y"
    record.name = "m"
    assert str(addon) == "k,m,Grafana,https://y"
    record.key = 7
    with pytest.raises(TypeError, match="key"):
        addon.key
    with pytest.raises(AttributeError):
        addon.url = "https://z"


@pytest.mark.parametrize("url", ["https://ml.example/#/experiments", "HTTP://ML.example:5000"])
def test_open_hands_web_addresses_to_the_browser(url, opened):
    assert AddOn(ExperimentService(key="k", name="n", url=url), None).open() is None
    assert opened == [url]


@pytest.mark.parametrize("url, scheme", [("file:///etc/passwd", "file"), ("javascript:alert(1)", "javascript"),
                                         ("ml.example/path", ""), ("ftp://x", "ftp")])
def test_open_refuses_other_schemes(url, scheme, opened):
    with pytest.raises(ValueError, match=f"the scheme '{scheme}'"):
        AddOn(ExperimentService(key="k", name="n", url=url), None).open()
    assert opened == []


def test_browser_errors_reach_the_caller(monkeypatch):
    def fail(url):
        raise OSError("no display")
    monkeypatch.setattr(util.BrowserHelper, "smart_open", staticmethod(fail))
    with pytest.raises(OSError, match="no display"):
        AddOn(ExperimentService(key="k", name="n", url="https://x"), None).open()


def test_loading_does_not_load_the_region_api(run_py):
    out = run_py("""
        import sys
        import tarvenacore.plugdesk
        print(sorted(m for m in sys.modules if "zonekeeper" in m))
    """).check()
    assert out.stdout.strip() == "[]"
