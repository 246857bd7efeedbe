import enum

import pytest

from tarvenacore.recipebox import SnippetMeta, SnippetParam, SnippetParamTypes


def test_param_types():
    assert SnippetParamTypes.values() == ["int", "str", "float", "bool", "date", "datetime", "object"]
    assert SnippetParamTypes.DATE_TIME.value == "datetime"
    assert SnippetParamTypes.STR == "str" and isinstance(SnippetParamTypes.STR, str)
    assert SnippetParamTypes.__mro__[1:3] == (str, enum.Enum)
    assert not hasattr(SnippetParamTypes, "from_value")


def meta(path="/s/a.py", **kw):
    args = dict(snippet_path=path, system_snippet=None, category=None, short_desc="", long_desc="", params=[])
    args.update(kw)
    return SnippetMeta(**args)


def test_meta_defaults_and_field_order():
    m = SnippetMeta("/s/x.py", True, "Cat", "s", "l", [])
    assert list(vars(m)) == ["snippet_path", "primary_function_name", "system_snippet", "category", "short_desc",
                             "long_desc", "params", "worker_required", "supported_engines", "has_errors"]
    assert (m.worker_required, m.has_errors, m.supported_engines) == (False, False, [])
    assert meta().supported_engines is not meta().supported_engines


@pytest.mark.parametrize("path, name, users", [
    ("/snips/01_cleaning/remove_nulls.py", "remove_nulls", "Remove nulls"),
    ("/snips/SQL_tools.py", "SQL_tools", "Sql tools"),
    ("/snips/a.b.py", "a.b", "A.b"),
    ("clean", "clean", "Clean"),
    ("/s/remove_NaN_rows.py", "remove_NaN_rows", "Remove nan rows"),
    ("/s/ünïcode_näme.py", "ünïcode_näme", "Ünïcode näme"),
])
def test_names(path, name, users):
    m = meta(path)
    assert m.primary_function_name == m.file_name == SnippetMeta.get_file_name(path) == name
    assert m.name_for_users == users == SnippetMeta.get_name_for_users(name)


def test_name_edge_cases():
    assert SnippetMeta.get_file_name(None) == "?"
    assert SnippetMeta.get_name_for_users("") == "?" and SnippetMeta.get_name_for_users("?") == "?"
    m = meta("/snips/cat/")
    assert (m.file_name, m.name_for_users, m.primary_function_name) == ("", "?", "cat")
    assert SnippetMeta.get_file_name("/s/.profile") == ".profile"
    assert meta("/s/.profile").primary_function_name == ".profile"
    assert meta("/s/a.").primary_function_name == "a." and SnippetMeta.get_file_name("/s/a.") == "a"


@pytest.mark.parametrize("field, bad", [
    ("snippet_path", None), ("category", 1), ("short_desc", b""), ("long_desc", 2), ("params", ()),
    ("supported_engines", ()),
])
def test_meta_refuses_wrong_kinds(field, bad):
    with pytest.raises(TypeError, match=f"^Argument '{field}' has incorrect type"):
        meta(**{field: bad})


def param(name, param_type="str", is_list=False, optional=False):
    return SnippetParam(name=name, optional=optional, param_type=param_type, is_list=is_list, default_value=None,
                        enum_values=None, docs=None)


@pytest.mark.parametrize("name, ptype, is_list, optional, is_column, col, col_type, users, label", [
    ("customer_id_col", "str", False, False, True, "customer_id", None, "Customer id column", "* Customer id column:"),
    ("price_float_col", "str", False, True, True, "price number", "number", "Price number column", "Price number column:"),
    ("date_col", "str", False, False, True, "datetime", "datetime", "Datetime column", "* Datetime column:"),
    ("region_col_list", "str", True, True, True, "region", None, "Region columns", "Region columns:"),
    ("order_datetime_col", "str", False, False, True, "order_datetime", None, "Order datetime column",
     "* Order datetime column:"),
    ("amount_Float_col", "str", False, False, True, "amount_Float", None, "Amount float column",
     "* Amount float column:"),
    ("_number_col", "str", False, False, True, " number", "number", " number column", "*  number column:"),
    ("weight_int_col", "int", False, False, False, None, None, "Weight int col", "* Weight int col:"),
    ("item_COL", "str", False, False, False, None, None, "Item col", "* Item col:"),
    ("max_rows", "int", False, True, False, None, None, "Max rows", "Max rows:"),
    ("maxRows", None, False, True, False, None, None, "Maxrows", "Maxrows:"),
    ("tags", "str", True, True, False, None, None, "Tags", "Tags:"),
    ("ids_col_list", "str", False, True, True, "ids", None, "Ids column", "Ids column:"),
    ("labels_col", "str", True, True, True, "labels", None, "Labels columns", "Labels columns:"),
    ("total_text_number_col", "str", False, True, True, "total_text number", "number", "Total text number column",
     "Total text number column:"),
])
def test_column_parameters(name, ptype, is_list, optional, is_column, col, col_type, users, label):
    p = param(name, ptype, is_list, optional)
    assert (p.is_column, p.user_friendly_column_name, p.actual_column_type) == (is_column, col, col_type)
    assert p._get_user_friendly_colum_name_and_type() == (col, col_type)
    assert (p.name_for_users, p.label_text) == (users, label)


@pytest.mark.parametrize("name", ["_col", "_col_list"])
def test_bare_column_suffix_has_no_display_name(name):
    p = param(name)
    assert (p.user_friendly_column_name, p.actual_column_type) == ("", None)
    with pytest.raises(AssertionError) as err:
        p.name_for_users
    assert err.value.args == ()
    with pytest.raises(AssertionError):
        p.label_text


def test_private_type_word_test():
    p = param("x")
    assert p._SnippetParam__get_col_name_and_type("a_int", "int", "integer") == (True, "a integer", "integer")
    assert p._SnippetParam__get_col_name_and_type("int", "int", "integer") == (True, "integer", "integer")
    assert p._SnippetParam__get_col_name_and_type("aint", "int", "integer") == (False, "aint", None)


def test_param_fields_and_refusals():
    p = SnippetParam("n", True, "int", False, 3, None, "doc")
    assert vars(p) == {"name": "n", "optional": True, "param_type": "int", "is_list": False, "default_value": 3,
                       "enum_values": None, "docs": "doc"}
    with pytest.raises(TypeError, match="^Argument 'name' has incorrect type"):
        SnippetParam(None, True, "int", False, 3, None, None)


def test_module_names_and_class_order():
    from tarvenacore import recipebox
    from tarvenacore.basekinds import TRVEng

    classes = [n for n, v in vars(recipebox).items() if isinstance(v, type) and v.__module__ == recipebox.__name__]
    assert classes == ["SnippetParamTypes", "SnippetParam", "SnippetMeta", "DocStringParser", "SnippetHelper"]
    assert recipebox.TRVEng is TRVEng
    assert recipebox.SnippetHelper.logger.name == "tarvena.core"


def test_column_display_assertion_is_a_host_assertion(run_py):
    out = run_py("""
        from tarvenacore.recipebox import SnippetParam
        p = SnippetParam("_col", False, "str", False, None, None, None)
        print(repr(p.label_text))
    """, flags=["-O"]).check().stdout.strip()
    assert out == repr("*  column:")
