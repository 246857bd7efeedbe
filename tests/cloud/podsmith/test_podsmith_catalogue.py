"""The image tag catalogue: the published template list with its cache, the
registry's package versions, and the choice of a tag for an application."""
import os

import pytest

from peers.console import ConsolePeer
from refusedport import hold_refusing_port
from requestspy import timeouts_asked
from tarvenacore import podsmith

IMAGE = podsmith.ContainerHelper.TRV_CONTAINER_IMAGE_NAME
LIST_PATH = "/k8s-templates/list.txt"
VERSIONS_PATH = "/users/tarvena-ai/packages/container/tarvena/versions"
TOKEN = "Bearer ghp_readonly_0123456789"
LOAD_FAILED = "Could not load container image versions"


def entry(tag, min_v="24.1.0", rec_v="24.3.0"):
    return f"{IMAGE}:{tag} min_v:{min_v} rec_v:{rec_v}"


def version_record(*tags):
    return {"id": 1, "name": "sha256:ab", "metadata": {"package_type": "container", "container": {"tags": list(tags)}}}


@pytest.fixture
def peer():
    p = ConsolePeer().start()
    yield p
    p.stop()


@pytest.fixture
def served(peer, monkeypatch, setting):
    """The template list and the registry both served by the loopback peer."""
    monkeypatch.setattr(podsmith.ContainerHelper, "TEMPLATE_LIST_URL", peer.host_url + LIST_PATH)
    setting("container", "registry_versions_url", peer.host_url + VERSIONS_PATH)
    setting("container", "ghub_read_token", TOKEN)
    return peer


@pytest.fixture
def cache(isolated_env):
    folder = isolated_env / ".tarvena"
    folder.mkdir(exist_ok=True)
    return folder / "k8s-templates-list.txt"




class TestTemplateList:
    def test_lines_are_filtered_and_cached(self, helper, served, cache, logs):
        body = "\r\n".join([
            "# published images", "", "   " + entry("24.3.0") + "   ", entry("24.2.0"),
            "docker.io/other/image:1.0.0 min_v:1.0.0 rec_v:1.0.0", IMAGE + "-gpu:9.9.9 min_v:1 rec_v:1",
            entry("24.2.0"), "#" + entry("1.0.0")])
        served.script("GET", LIST_PATH, body=body)
        assert helper.get_all_images_tags() == [["24.3.0", "24.2.0", "24.2.0"]]
        assert cache.read_text() == body.replace("\r\n", "\n")   # written as text
        assert ("DEBUG", "Available container images and their tags: [['24.3.0', '24.2.0', '24.2.0']]",
                False) in logs.entries
        (req,) = served.calls(LIST_PATH, "GET")
        assert "Authorization" not in req.headers

    def test_error_status_serves_the_cache_unchanged(self, helper, served, cache, logs):
        cache.write_text(entry("24.1.5") + "\n")
        before = cache.stat().st_mtime_ns
        served.script("GET", LIST_PATH, status=404, body="missing")
        assert helper.get_all_images_tags() == [["24.1.5"]]
        assert cache.stat().st_mtime_ns == before and cache.read_text() == entry("24.1.5") + "\n"
        assert logs.entries[:2] == [
            ("ERROR", f"Could not get container tags using {served.host_url + LIST_PATH}. Err: 404", False),
            ("INFO", "Using previously cached container templates", False)]

    @pytest.mark.parametrize("cached", [None, ""])
    def test_error_status_without_cache_takes_the_core_version(self, helper, served, cache, logs, cached):
        if cached is not None:
            cache.write_text(cached)
        served.script("GET", LIST_PATH, status=500, body="oops")
        assert helper.get_all_images_tags() == [["24.3.0"]]
        assert [e[:2] for e in logs.entries[:2]] == [
            ("ERROR", f"Could not get container tags using {served.host_url + LIST_PATH}. Err: 500"),
            ("ERROR", "No previous cache of container templates. Will try app version 24.3.0")]
        assert cache.exists() == (cached is not None)

    def test_unchanged_reply_is_not_written_again(self, helper, served, cache):
        cache.write_text(entry("24.3.0"))
        os.utime(cache, ns=(1, 1))
        served.script("GET", LIST_PATH, body=entry("24.3.0"))
        assert helper.get_all_images_tags() == [["24.3.0"]]
        assert cache.stat().st_mtime_ns == 1

    def test_empty_reply_is_cached_and_later_ignored(self, helper, served, cache):
        cache.write_text(entry("24.0.1"))
        served.script("GET", LIST_PATH, body="")
        assert helper.get_all_images_tags() == [[]]
        assert cache.read_text() == ""
        served.script("GET", LIST_PATH, status=503, body="")
        assert helper.get_all_images_tags() == [["24.3.0"]]

    @pytest.mark.parametrize("bad_line", [
        f"{IMAGE}:24.3.0 min_v:24.1.0",           # no rec_v
        f"{IMAGE}:24.3.0 rec_v:24.3.0",           # no min_v
    ])
    def test_malformed_entry_gives_the_registry_catalogue(self, helper, served, cache, logs, bad_line):
        served.script("GET", LIST_PATH, body=entry("24.2.0") + "\n" + bad_line + "\n")
        served.script("GET", VERSIONS_PATH, body=[version_record("24.5.0", "latest")])
        assert helper.get_all_images_tags() == [["24.5.0", "latest"]]
        assert logs.entries[0] == ("ERROR", LOAD_FAILED, True)

    @pytest.mark.parametrize("failure", ["closed port", "slow reply"])
    def test_request_failure_never_uses_the_cache(self, helper, served, cache, logs, monkeypatch, failure, request):
        cache.write_text(entry("24.1.5"))
        if failure == "closed port":
            held = hold_refusing_port()
            request.addfinalizer(held.close)
            monkeypatch.setattr(podsmith.ContainerHelper, "TEMPLATE_LIST_URL",
                                f"http://127.0.0.1:{held.getsockname()[1]}{LIST_PATH}")
        else:
            served.script("GET", LIST_PATH, body=entry("24.9.9"), delay=60)  # held until the peer stops
        served.script("GET", VERSIONS_PATH, body=[version_record("24.2.0")])
        asked = timeouts_asked(monkeypatch)
        assert helper.get_all_images_tags() == [["24.2.0"]]  # the held reply is never read
        assert asked == [3, 3]  # the 3-second time-out on both requests
        assert cache.read_text() == entry("24.1.5")
        assert logs.entries[0] == ("ERROR", LOAD_FAILED, True)
        assert "Using previously cached container templates" not in logs.lines()

    def test_missing_settings_folder_gives_the_registry_catalogue(self, helper, served, isolated_env, logs):
        assert not (isolated_env / ".tarvena").exists()
        served.script("GET", LIST_PATH, body=entry("24.3.0"))
        served.script("GET", VERSIONS_PATH, body=[version_record("24.2.0")])
        assert helper.get_all_images_tags() == [["24.2.0"]]
        assert logs.entries[0] == ("ERROR", LOAD_FAILED, True)


@pytest.mark.parametrize("line, fields", [
    ("IMAGE:24.3.0 min_v:24.1.0 rec_v:24.3.0", ("IMAGE:24.3.0", "24.3.0", "24.1.0", "24.3.0")),
    ("IMAGE:24.3.0 min_v:24.1.0  rec_v:24.3.0", ("IMAGE:24.3.0", "24.3.0", "24.1.0 ", "24.3.0")),
    ("IMAGE:24.3.0 rec_v:24.3.0 min_v:24.1.0", ("IMAGE:24.3.0 rec_v:24.3.0", "24.3.0 rec_v:24.3.0", "",
                                                 "24.3.0 min_v:24.1.0")),
])
def test_parse_template_line(line, fields):
    assert podsmith.ContainerHelper._parse_k8s_template(line) == fields


@pytest.mark.parametrize("line", ["IMAGE 24.3.0", "IMAGE:24.3.0 rec_v:2", "IMAGE:24.3.0 min_v:1"])
def test_parse_template_line_without_a_marker_fails(line):
    with pytest.raises(AssertionError) as err:
        podsmith.ContainerHelper._parse_k8s_template(line)
    assert str(err.value) == ""


class TestRegistry:
    def test_request_and_catalogue(self, helper, served, logs):
        served.script("GET", VERSIONS_PATH, body=[version_record("latest", "24.5.0"), version_record(),
                                                  version_record("24.3.1")])
        assert helper.get_all_images_tags_ghub() == [["latest", "24.5.0"], ["24.3.1"]]
        (req,) = served.calls(VERSIONS_PATH, "GET")
        assert req.headers["Accept"] == "application/vnd.github+json"
        assert req.headers["Authorization"] == TOKEN
        assert logs.entries == [("DEBUG", "Available container images and their tags: "
                                          "[['latest', '24.5.0'], ['24.3.1']]", False)]

    def test_error_status_gives_an_empty_catalogue(self, helper, served, logs):
        served.script("GET", VERSIONS_PATH, status=404, body={"message": "Not Found"})
        assert helper.get_all_images_tags_ghub() == []
        assert logs.entries == [("ERROR", LOAD_FAILED, True)]
        assert "Could not get all images tags. Error Code: 404" in logs.text
        assert len(served.calls(VERSIONS_PATH, "GET")) == 1
        assert "ghp_" not in logs.text

    def test_record_without_metadata_keeps_what_came_before(self, helper, served, logs):
        served.script("GET", VERSIONS_PATH, body=[version_record("24.1.0"), version_record("24.2.0"),
                                                  {"id": 3}, version_record("24.3.0")])
        assert helper.get_all_images_tags_ghub() == [["24.1.0"], ["24.2.0"]]
        assert logs.entries == [("ERROR", LOAD_FAILED, True)]

    @pytest.mark.parametrize("body", ["not json", {"message": "a dict, not a list"}])
    def test_unusable_body_gives_an_empty_catalogue(self, helper, served, logs, body):
        served.script("GET", VERSIONS_PATH, body=body)
        assert helper.get_all_images_tags_ghub() == []
        assert logs.entries == [("ERROR", LOAD_FAILED, True)]

    def test_registry_settings_are_read_at_each_use(self, helper, served, setting):
        assert helper.REGISTRY_VERSIONS_URL == served.host_url + VERSIONS_PATH and helper.GHUB_READ_TOKEN == TOKEN
        setting("container", "ghub_read_token", "")
        setting("container", "registry_versions_url", "https://registry.example/users/o/packages/container/tarvena/versions")
        assert helper.GHUB_READ_TOKEN is None
        assert podsmith.ContainerHelper().REGISTRY_VERSIONS_URL.startswith("https://registry.example/")

    @pytest.mark.parametrize("key", ["ghub_read_token", "registry_versions_url"])
    def test_unset_setting_sends_nothing(self, helper, served, setting, logs, key):
        setting("container", key, "")
        assert helper.get_all_images_tags_ghub() == []
        assert served.calls(VERSIONS_PATH, "GET") == []
        assert logs.entries == [("ERROR", LOAD_FAILED, True)]

    def test_malformed_token_never_reaches_the_log(self, helper, served, setting, logs):
        setting("container", "ghub_read_token", "Bearer secret-part\nsecond-line")
        assert helper.get_all_images_tags_ghub() == []
        assert served.calls(VERSIONS_PATH, "GET") == []
        assert logs.entries == [("ERROR", LOAD_FAILED, True)] and "secret-part" not in logs.text

    def test_both_sources_failing_log_twice(self, helper, served, logs):
        served.script("GET", LIST_PATH, body=entry("24.3.0") + " broken min_v:")
        served.script("GET", VERSIONS_PATH, status=500, body="")
        assert helper.get_all_images_tags() == []
        assert [e for e in logs.entries if e[0] == "ERROR"] == [("ERROR", LOAD_FAILED, True)] * 2


class TestImageChoice:
    @pytest.fixture
    def catalogue(self, helper, monkeypatch):
        def use(tag_lists):
            monkeypatch.setattr(helper, "get_all_images_tags", lambda: tag_lists)
        return use

    @pytest.mark.parametrize("app, tag_lists, choice", [
        ("24.3.2", [["24.2.9"], ["24.3.1"], ["24.3.4"], ["24.3.3"], ["Preview"], ["nightly"], ["latest", "24.5.0"]],
         ("24.3.4", "24.5.0")),
        ("24.1.0", [["24.1.0", "24.2.0", "24.2.3", "25.1.0", "latest"]], ("24.1.0", "25.1.0")),
        ("24.3.2", [["24.5.0"]], ("latest", None)),
        ("24.3.2", [["LATEST", "24.5.0"]], ("latest", None)),
        ("25.0.0", [["latest", "24.9.0"]], ("latest", None)),
        ("0.9.1", [["0.9.5"]], ("latest", None)),
        ("24.3.2", [], ("latest", None)),
        ("24.3.2", [["v24.3.07", "latest"]], ("24.3.7", None)),       # rebuilt from the components
        ("24.3.2", [["Latest", "preview", "24.3.1-preview"]], ("24.3.1", None)),
    ])
    def test_examples(self, helper, catalogue, app, tag_lists, choice):
        catalogue(tag_lists)
        assert helper.get_image_tags(app) == choice

    @pytest.mark.parametrize("tags", [
        ["latest", "24.2.3", "25.1.0"], ["latest", "25.1.0", "24.2.3"],
        ["24.3.10", "24.3.9", "latest"], ["24.3.9", "24.3.10", "latest"],
    ])
    def test_order_of_tags_does_not_matter(self, helper, catalogue, tags):
        catalogue([tags])
        newest = max((t for t in tags if t != "latest"), key=lambda t: tuple(map(int, t.split("."))))
        suitable, possible = helper.get_image_tags("24.1.0" if "25.1.0" in tags else "24.3.0")
        assert (suitable, possible) == (("latest", newest) if "25.1.0" in tags else (newest, None))

    def test_unparsable_tag_is_logged_and_skipped(self, helper, catalogue, logs):
        catalogue([["nightly", "24.3.1"]])
        assert helper.get_image_tags("24.3.0") == ("24.3.1", None)
        assert logs.entries == [("ERROR", "Could not parse image version nightly", True)]

    def test_unparsable_application_version_recommends_latest(self, helper, catalogue, logs):
        catalogue([["latest", "24.5.0"]])
        assert helper.get_image_tags("not-a-version") == ("latest", None)
        assert logs.entries == [("ERROR", "Could not find the latest compatible image. "
                                          "Will recommend image with the tag 'latest'", True)]

    def test_catalogue_that_cannot_be_walked_recommends_latest(self, helper, catalogue, logs):
        catalogue([["latest", 25]])
        assert helper.get_image_tags("24.1.0") == ("latest", None)
        assert logs.lines("ERROR") == ["Could not find the latest compatible image. "
                                       "Will recommend image with the tag 'latest'"]

    def test_through_the_template_list(self, helper, served, cache):
        served.script("GET", LIST_PATH, body="\n".join([entry("24.3.1"), entry("24.3.4"), entry("24.4.0")]))
        assert helper.get_image_tags("24.3.2") == ("24.3.4", None)
        assert len(served.calls(LIST_PATH, "GET")) == 1


@pytest.mark.parametrize("operation, proxy, bypass", [
    ("get_all_images_tags", False, False),
    ("get_all_images_tags", True, True),
    ("get_all_images_tags_ghub", False, False),
    ("get_all_images_tags_ghub", True, True),
])
def test_requests_take_proxy_and_verification_from_settings(helper, served, cache, setting, monkeypatch,
                                                            operation, proxy, bypass):
    if proxy:
        setting("network", "proxy_host", "proxy.corp.example")
        setting("network", "proxy_port", "3128")
        monkeypatch.setattr(type(helper.basesettings), "proxy_enabled", property(lambda self: True))
    setting("network", "bypass_ssl_verification", str(bypass))
    sent = []

    class Reply:
        ok, status_code, text = True, 200, entry("24.3.0")

        def json(self):
            return [version_record("24.3.0")]

    def fake_request(session, method, url, **kw):
        sent.append(kw)
        return Reply()
    import requests
    monkeypatch.setattr(requests.Session, "request", fake_request)
    getattr(helper, operation)()
    (kw,) = sent
    assert kw["timeout"] == 3 and kw["verify"] is (not bypass)
    proxies = {"http": "http://proxy.corp.example:3128", "https": "https://proxy.corp.example:3128"}
    if proxy:
        assert kw["proxies"] == proxies
    elif operation == "get_all_images_tags_ghub":
        assert "proxies" not in kw
    else:
        assert kw["proxies"] is None
