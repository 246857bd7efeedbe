"""Versions of the worker image in the engine's local image store."""
import pytest

from tarvenacore import podsmith

IMAGE = podsmith.ContainerHelper.TRV_CONTAINER_IMAGE_NAME
HEADER = "REPOSITORY                       TAG       IMAGE ID       CREATED       SIZE"


def row(tag, image_id, repo=IMAGE):
    return f"{repo}   {tag}   {image_id}   2 weeks ago   1.2GB"


@pytest.mark.parametrize("rows, versions", [
    ([row("24.8.1", "A"), row("latest", "A")], ["24.8.1"]),
    ([row("latest", "B"), row("24.8.1", "A")], ["latest", "24.8.1"]),
    ([row("latest", "C"), row("stable", "C")], []),
    ([row("24.8", "A"), row("24.8.1", "A")], ["24.8", "24.8.1"]),
    ([row("<none>", "D"), row("24.1.0", "E")], ["24.1.0"]),
    ([row("24.9.0", "F", repo=IMAGE + "-gpu")], ["24.9.0"]),        # a prefix test on the whole line
    ([row("24.9.0", "F", repo="docker.io/other/tarvena")], []),
    ([], []),
])
def test_listed_versions(helper, engine, rows, versions):
    engine.answer(["images"], stdout="\n".join([HEADER, *rows]) + "\n")
    assert helper.list_trv_container_image_versions() == versions
    assert engine.arg_lists() == [["images", IMAGE]]


def test_crlf_and_blank_lines(helper, engine):
    engine.answer(["images"], stdout="\r\n".join([HEADER, "", row("24.8.1", "A"), row("latest", "A"), ""]))
    assert helper.list_trv_container_image_versions() == ["24.8.1"]


@pytest.mark.parametrize("output", [
    row("24.8.1", "A"),            # no line feed at all
    f"{HEADER}\n{IMAGE} 24.8.1\n",  # a row without its image id
])
def test_unreadable_table_gives_none(helper, engine, logs, output):
    engine.answer(["images"], stdout=output)
    assert helper.list_trv_container_image_versions() is None


def test_engine_failure_gives_none_and_one_debug_line(helper, engine, logs):
    engine.answer(["images"], stderr="Cannot connect to the Docker daemon\n", exit=1)
    assert helper.list_trv_container_image_versions() is None
    assert logs.entries == [
        ("DEBUG", "Error occurred while getting tarvena container images. image_name : " + IMAGE, True)]


@pytest.mark.parametrize("name, version", [
    (IMAGE + ":24.8.1", "24.8.1"),
    (IMAGE, None),
    (IMAGE + ":", ""),
    ("localhost:5000/team/tarvena:24.8.1", "5000/team/tarvena"),
])
def test_version_from_full_image_name(name, version):
    assert podsmith.ContainerHelper._get_version_from_full_image_name(name) == version
