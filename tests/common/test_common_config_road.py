"""A configuration a user passes (a connection, a model or a worker
configuration) is read by one function, tc::config_dict, which alone asks the
package's JsonLoader for it: every road refuses JSON that holds no object in
its own words, whether it came as text or as a file."""
import re
from pathlib import Path

import pytest

from tarvenacore.util import JsonLoader, _NotAJsonObject

ROOT = Path(__file__).resolve().parents[2]
ROAD = ROOT / "src" / "common" / "configs.cpp"


def test_only_the_one_function_asks_the_loader():
    found = [str(p.relative_to(ROOT)) for p in sorted((ROOT / "src").rglob("*.[ch]pp"))
             if p != ROAD and re.search(r'"load_json"', p.read_text())]
    assert found == []
    assert '"load_json"' in ROAD.read_text()


@pytest.mark.parametrize("text, kind", [
    ("[1]", "list"), (" [] ", "list"), ("5", "int"), ("-2.5", "float"), ('"text"', "str"),
    ("true", "bool"), ("null", "NoneType"),
])
def test_json_text_of_another_value_is_refused_as_no_object(text, kind):
    with pytest.raises(_NotAJsonObject) as err:
        JsonLoader.load_json(text)
    assert err.value.json_type == kind and isinstance(err.value, ValueError)


def test_a_file_holding_a_list_is_refused_as_no_object(tmp_path):
    (tmp_path / "5").write_text("[5]")
    with pytest.raises(_NotAJsonObject):
        JsonLoader.load_json(str(tmp_path / "5"))


@pytest.mark.parametrize("text, loaded", [
    ('\ufeff{"a": 1}', {"a": 1}), ('\ufeff  {"a": 1}\n', {"a": 1}), (' \ufeff{}', {}), ("\t{}\r\n", {}),
])
def test_json_text_after_blanks_and_a_byte_order_mark_is_read(text, loaded):
    assert JsonLoader.load_json(text) == loaded


@pytest.mark.parametrize("text, kind", [("\ufeff[1]", "list"), ("\ufeff5", "int"), ("\ufeffnull", "NoneType")])
def test_json_text_of_another_value_after_a_byte_order_mark_is_no_object(text, kind):
    with pytest.raises(_NotAJsonObject) as err:
        JsonLoader.load_json(text)
    assert err.value.json_type == kind


def test_malformed_json_text_after_a_byte_order_mark_is_not_repeated():
    with pytest.raises(ValueError) as err:
        JsonLoader.load_json('\ufeff{"password": "s3cret"')
    assert str(err.value).startswith("Malformed JSON text: ") and "s3cret" not in str(err.value)
