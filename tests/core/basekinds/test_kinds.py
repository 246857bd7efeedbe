import enum
import types

import pytest

from tarvenacore.basekinds import (TRVConn, TRVConnIcons, TRVConnNames, TRVDocsPageUrl, TRVEng,
                                   TRVFileType)


class Holder:
    def __init__(self, value):
        self.value = value


class BrokenValue:
    @property
    def value(self):
        raise RuntimeError("unreadable")

    def __str__(self):
        return "spark"


def frame_of(module, name="DataFrame"):
    return type(name, (), {"__module__": module})()


@pytest.mark.parametrize("value, member", [
    ("pandas", "PANDAS"), ("Pandas", "PANDAS"), ("PANDAS", "PANDAS"), ("rapids_dask", "RAPIDS_DASK"),
    ("auto", "AUTO"), (TRVEng.SPARK, "SPARK"), (Holder("sPaRk"), "SPARK"), (BrokenValue(), "SPARK"),
])
def test_eng_from_value(value, member):
    assert TRVEng.from_value(value) is TRVEng[member]


@pytest.mark.parametrize("value, prefix", [(" pandas", " pandas"), (None, "None"), ("modin", "modin")])
def test_eng_from_value_errors(value, prefix):
    with pytest.raises(ValueError) as info:
        TRVEng.from_value(value)
    assert str(info.value) == f"{prefix} is not a valid <enum 'TRVEng'>"


@pytest.mark.parametrize("module, name, member", [
    ("pandas.core.frame", "DataFrame", "PANDAS"),
    ("dask_cudf.core", "DataFrame", "RAPIDS_DASK"),
    ("dask.dataframe.core", "DataFrame", "DASK"),
    ("cudf.core.dataframe", "DataFrame", "RAPIDS"),
    ("pyspark.pandas.frame", "DataFrame", "SPARK"),
    ("pandasextra", "MyDataFrameThing", "PANDAS"),
])
def test_get_eng(module, name, member):
    assert TRVEng.get_eng(frame_of(module, name)) is TRVEng[member]


def test_get_eng_real_pandas():
    pd = pytest.importorskip("pandas")
    assert TRVEng.get_eng(pd.DataFrame({"a": [1]})) is TRVEng.PANDAS
    with pytest.raises(AttributeError) as info:
        TRVEng.get_eng(pd.Series([1]))
    assert str(info.value) == (
        "DataFrame type pandas.core.series.Series unknown.\nPlease use Pandas, DASK, RAPIDS (cudf), "
        "RAPIDS+DASK (dask_cudf) or Spark (Pandas compatible) DataFrames")


@pytest.mark.parametrize("obj, name", [(None, "NoneType"), ([], "list"), (frame_of("pandas", "Series"), "pandas.Series")])
def test_get_eng_unknown(obj, name):
    with pytest.raises(AttributeError, match=f"^DataFrame type {name} unknown"):
        TRVEng.get_eng(obj)


def test_full_class_name():
    assert TRVEng.full_class_name(5) == "int"
    assert TRVEng.full_class_name(frame_of(None, "Loose")) == "Loose"
    assert TRVEng.full_class_name(frame_of("pkg.mod", "X")) == "pkg.mod.X"


def test_eng_text_forms():
    assert list(TRVEng) == [TRVEng.AUTO, TRVEng.PANDAS, TRVEng.DASK, TRVEng.RAPIDS, TRVEng.RAPIDS_DASK, TRVEng.SPARK]
    assert str(TRVEng.RAPIDS_DASK) == f"{TRVEng.RAPIDS_DASK}" == format(TRVEng.RAPIDS_DASK) == "RAPIDS_DASK"
    assert type(str(TRVEng.SPARK)) is str
    assert TRVEng.PANDAS == "PANDAS" and TRVEng("PANDAS") is TRVEng.PANDAS
    assert TRVEng.__mro__[1:3] == (str, enum.Enum)


RELATIONAL_NOT = {"DISKVIEW", "WORKER_FILE", "S3", "IN_MEMORY"}
EXTENSIONS = {"ATHENA", "HIVE", "MSSQL", "ORACLE", "OPENSEARCH", "ELASTICSEARCH", "HANA", "TERADATA",
              "DB2", "DYNAMODB", "COCKROACHDB", "CLOUDERA"}


def test_conn_members_and_views():
    names = [m.name for m in TRVConn]
    assert len(names) == 24 and names[:3] == ["DISKVIEW", "WORKER_FILE", "S3"] and names[-1] == "IN_MEMORY"
    for m in TRVConn:
        assert m.value == m.name
        assert m.is_relational is (m.name not in RELATIONAL_NOT)
        assert m.is_extension is (m.name in EXTENSIONS)
        assert not m.is_extension or m.is_relational
        assert m.extension_name == m.name.lower()
        assert str(m) == f"{m}" == m.name and type(str(m)) is str


@pytest.mark.parametrize("value, member", [
    ("diskview", "DISKVIEW"), ("DiskView", "DISKVIEW"), ("custom_db", "CUSTOM_DB"),
    (TRVConn.S3, "S3"), (Holder("hive"), "HIVE"),
])
def test_conn_from_value(value, member):
    assert TRVConn.from_value(value) is TRVConn[member]
    assert TRVConn.from_value(value=value) is TRVConn[member]


@pytest.mark.parametrize("value, prefix", [
    ("Local Files", "Local Files"), (" s3", " s3"), (None, "None"), (5, "5"), (TRVEng.SPARK, "SPARK"),
])
def test_conn_from_value_errors(value, prefix):
    with pytest.raises(ValueError) as info:
        TRVConn.from_value(value)
    assert str(info.value) == f"{prefix} is not a valid <enum 'TRVConn'>"


def test_conn_text_equality():
    assert TRVConn.S3 == "S3" and TRVConn.S3 != "s3"
    assert {TRVConn.S3: 1}["S3"] == 1


def test_names_and_icons_cover_every_kind():
    for m in TRVConn:
        assert TRVConnNames.get_name(m)
        assert TRVConnIcons.get_icon_path(m).startswith(":/rc/img/explorer_types/")
    assert [k for k, _ in TRVConnNames.name_list] != [k for k, _ in TRVConnIcons.icon_path]
    assert all(type(e) is tuple and len(e) == 2 for e in TRVConnNames.name_list + TRVConnIcons.icon_path)


@pytest.mark.parametrize("kind, name", [
    (TRVConn.DISKVIEW, "Local Files"), (TRVConn.CUSTOM_DB, "Other DB"), (TRVConn.MSSQL, "SQL Server"),
    (TRVConn.TRINO, "Trino (Presto)"), ("S3", "S3"),
])
def test_get_name(kind, name):
    assert TRVConnNames.get_name(kind) == name


@pytest.mark.parametrize("kind, path", [
    (TRVConn.DISKVIEW, "laptop.png"), (TRVConn.IN_MEMORY, "laptop.png"), (TRVConn.CUSTOM_DB, "database.png"),
    (TRVConn.WORKER_FILE, "cloud-data.png"), (TRVConn.S3, "s3.svg"), (TRVConn.POSTGRESQL, "postgresql.svg"),
])
def test_get_icon_path(kind, path):
    assert TRVConnIcons.get_icon_path(kind) == ":/rc/img/explorer_types/" + path


@pytest.mark.parametrize("text, name", [
    ("diskview", "Local Files"), ("DISKVIEW", "Local Files"), ("dIsKvIeW", "Local Files"),
    ("custom_db", "Other DB"), ("In_Memory", "In Memory"),
])
def test_get_name_with_str(text, name):
    assert TRVConnNames.get_name_with_str(text) == name


@pytest.mark.parametrize("call, exc, message", [
    (lambda: TRVConnNames.get_name("s3"), ValueError, "s3 is not a valid connection type"),
    (lambda: TRVConnNames.get_name(5), ValueError, "5 is not a valid connection type"),
    (lambda: TRVConnNames.get_name_with_str("Other DB"), ValueError, "Other DB is not a valid connection type"),
    (lambda: TRVConnNames.get_name_with_str(" s3"), ValueError, " s3 is not a valid connection type"),
    (lambda: TRVConnNames.get_name_with_str(TRVConn.S3), TypeError,
     "Argument 'conn_type_str' has incorrect type (expected str, got TRVConn)"),
    (lambda: TRVConnNames.get_name_with_str(None), TypeError,
     "Argument 'conn_type_str' has incorrect type (expected str, got NoneType)"),
    (lambda: TRVConnNames.get_name(None), AssertionError, ""),
    (lambda: TRVConnIcons.get_icon_path(""), AssertionError, ""),
    (lambda: TRVConnNames.get_name_with_str(""), AssertionError, ""),
])
def test_lookup_errors(call, exc, message):
    with pytest.raises(exc) as info:
        call()
    assert str(info.value) == message


def test_lookup_errors_without_assertions(run_py):
    out = run_py("""
        from tarvenacore.basekinds import TRVConnNames, TRVConnIcons
        for call, arg in ((TRVConnNames.get_name, None), (TRVConnIcons.get_icon_path, ""),
                          (TRVConnNames.get_name_with_str, "")):
            try:
                call(arg)
            except ValueError as e:
                print(repr(str(e)))
    """, flags=["-O"]).check().stdout.splitlines()
    assert out == ["'None is not a valid connection type'", "' is not a valid connection type'",
                   "' is not a valid connection type'"]


def test_tables_read_through_class_first_match_wins(monkeypatch):
    monkeypatch.setattr(TRVConnNames, "name_list", TRVConnNames.name_list + [(TRVConn.S3, "Other")])
    assert TRVConnNames.get_name(TRVConn.S3) == "S3"

    class Mine(TRVConnNames):
        name_list = [(TRVConn.S3, "Mine")]

    assert Mine.get_name("S3") == "Mine"
    monkeypatch.setattr(TRVConnIcons, "icon_path", [(TRVConn.S3,)])
    with pytest.raises(ValueError, match="not enough values to unpack"):
        TRVConnIcons.get_icon_path(TRVConn.S3)


@pytest.mark.parametrize("path, member", [
    ("a.csv", "CSV"), (".csv", "CSV"), ("x.csv.part", "PART"), ("d/f.parquet", "PARQUET"),
    ("A.CSV", None), ("a.Csv", None), ("", None), ("folder/", None),
])
def test_file_type_from_path(path, member):
    result = TRVFileType.from_path(path)
    assert result is (TRVFileType[member] if member else None)


def test_file_type_and_docs():
    from pathlib import Path
    with pytest.raises(TypeError, match="Argument 'path' has incorrect type \\(expected str, got PosixPath\\)"):
        TRVFileType.from_path(Path("a.csv"))
    assert TRVFileType.CSV == "CSV" and TRVFileType("PARQUET") is TRVFileType.PARQUET
    assert TRVDocsPageUrl.DISPLAY_TUTORIAL_IN_BROWSER is True
    assert TRVDocsPageUrl.BASE_URL.startswith("https://") and not TRVDocsPageUrl.BASE_URL.endswith("/")
    assert TRVDocsPageUrl.TUTORIAL == TRVDocsPageUrl.BASE_URL + "/tutorial/start/"
    assert TRVDocsPageUrl.TUTORIAL_DEV == "http://127.0.0.1:8000/tutorial/start/"
