"""SQL step: duckdb over the frame registered under the step's table name."""
from __future__ import annotations

import binascii
import re

import pandas as pd
import pytest

from tablecraft_support import b64, make_step
from tarvenacore.tablecraft import TableCraftC

run = TableCraftC().run_step


@pytest.fixture
def df():
    return pd.DataFrame({"a": [1, 2, 3], "t": ["x", "ü", "z"]})


def sql(text, table="sales", encoded=None):
    return make_step("RUN_SQL", CODE_BLOCK=encoded if encoded is not None else b64(text), TABLE_NAME=table)


def test_query_and_non_ascii(df):
    before = df.copy()
    out = run(df, sql("SELECT a * 10 AS b, t FROM sales WHERE t <> 'ü' ORDER BY a"))
    assert out.to_dict("list") == {"b": [10, 30], "t": ["x", "z"]}
    pd.testing.assert_frame_equal(df, before)
    out = run(df, sql("SELECT 'größe' AS g FROM \"Sales\" LIMIT 1"))
    assert out["g"][0] == "größe"


def test_number_table_name_and_noisy_base64(df):
    noisy = "\n".join(b64('SELECT count(*) AS n FROM "5"')[i:i + 8] for i in range(0, 40, 8)) + "\n!"
    assert run(df, sql(None, table=5, encoded=noisy))["n"][0] == 3


@pytest.mark.parametrize("name", ["x; DROP TABLE y", 'a"b', "read_csv('/etc/passwd')", "", "a b", "t" * 129])
def test_hostile_table_names(df, name):
    with pytest.raises(ValueError, match="is not a valid identifier"):
        run(df, sql("SELECT 1", table=name))


@pytest.mark.parametrize("query", ["SELECT * FROM read_csv('/etc/passwd')", "COPY sales TO '/tmp/leak.csv'",
                                   "INSTALL httpfs", "ATTACH '/tmp/other.db'"])
def test_no_file_or_network_access(df, query):
    import duckdb
    with pytest.raises(duckdb.Error):
        run(df, sql(query))


@pytest.mark.parametrize("step, exc", [
    (make_step("RUN_SQL", TABLE_NAME="t"), KeyError),
    (make_step("RUN_SQL", CODE_BLOCK="QUJD", ), KeyError),
    (sql(None, encoded="QUJ"), binascii.Error),
    (sql(None, encoded="gA=="), UnicodeDecodeError),
    (sql("SELECT nope FROM sales"), Exception),
])
def test_errors_leave_the_frame(df, step, exc):
    before = df.copy()
    with pytest.raises(exc):
        run(df, step)
    pd.testing.assert_frame_equal(df, before)


def test_the_sql_steps_dask_frame_keeps_its_object_columns():
    dd = pytest.importorskip("dask.dataframe")
    ddf = dd.from_pandas(pd.DataFrame({"a": [1, 2, 3], "t": ["x", None, "z"]}), npartitions=2)
    out = run(ddf, sql("SELECT a, t FROM sales ORDER BY a"))
    # (Dask's own setting would make the texts Arrow's strings)
    assert out.dtypes["t"] == object and out.compute()["t"].tolist() == ["x", None, "z"]


# the functions that make a frame of a frame library (Dask's among them)
FRAME_MAKERS = ("from_pandas", "read_csv", "read_parquet", "read_json", "read_table", "from_delayed", "from_map")
# the frame libraries that are no Dask: a maker of theirs makes no Dask frame
NOT_DASK = ("pandas", "cudf", "pyspark", "pyarrow")
DASK_HELPER = "src/common/daskframes.cpp"


def cpp_receiver_modules(text, receiver):
    """The modules a C++ receiver of a maker's `.attr("...")` names: tc::module("m") itself, or a local name
    each of whose assignments in the file is tc::module("m") or pandas(); None where that is not known."""
    found = re.fullmatch(r'tc::module\("([\w.]+)"\)', receiver)
    if found:
        return [found[1]]
    if not re.fullmatch(r"\w+", receiver):
        return None
    modules = []
    for value in re.findall(rf"\b{receiver}\s*=\s*([^;,]+)", text):
        found = re.fullmatch(r'\s*tc::module\("([\w.]+)"\)\s*', value)
        if found:
            modules.append(found[1])
        elif value.strip() == "pandas()":
            modules.append("pandas")
        else:
            return None
    return modules or None


def cpp_makers_outside_the_helper(root):
    """file:line of each call of a frame maker in the C++ sources (their Python texts included) that is not
    known to be a call of a library other than Dask's."""
    out = []
    for path in sorted(root.glob("src/**/*.cpp")) + sorted(root.glob("src/**/*.hpp")):
        rel = str(path.relative_to(root))
        if rel == DASK_HELPER:
            continue
        text = path.read_text(encoding="utf-8")
        makers = "|".join(FRAME_MAKERS)
        for m in re.finditer(rf'tc::lookup\("([\w.]+)",\s*"({makers})"\)', text):
            if not m[1].startswith(NOT_DASK):
                out.append(f"{rel}:{text.count(chr(10), 0, m.start()) + 1}")
        for m in re.finditer(rf'((?:tc::module\("[\w.]+"\))|\w+)\s*\.\s*attr\(\s*"({makers})"\s*\)', text):
            modules = cpp_receiver_modules(text, m[1])
            if modules is None or not all(mod.startswith(NOT_DASK) for mod in modules):
                out.append(f"{rel}:{text.count(chr(10), 0, m.start()) + 1}")
        # the Python texts the C++ sources hold (functions shipped to partitions)
        for m in re.finditer(rf"\b(\w+)\.({makers})\(", text):
            if m[1] not in ("pandas", "pd", "pyarrow", "pa", "ps"):
                out.append(f"{rel}:{text.count(chr(10), 0, m.start()) + 1}")
    return sorted(out, key=lambda at: (at.split(':')[0], int(at.split(':')[1])))


def python_makers_outside_the_helper(root):
    """file:line of each call of a frame maker in the package's Python files whose receiver is Dask's, or no
    module known to be another library's."""
    import ast
    out = []
    for path in sorted(root.glob("tarvenacore/**/*.py")):
        tree = ast.parse(path.read_text(encoding="utf-8"))
        imported = {}
        for node in ast.walk(tree):
            if isinstance(node, ast.Import):
                for a in node.names:
                    imported[a.asname or a.name.split(".")[0]] = a.name if a.asname else a.name.split(".")[0]
            elif isinstance(node, ast.ImportFrom) and node.module:
                for a in node.names:
                    imported[a.asname or a.name] = f"{node.module}.{a.name}"
        for node in ast.walk(tree):
            if isinstance(node, ast.Call) and isinstance(node.func, ast.Attribute) and node.func.attr in FRAME_MAKERS:
                base = node.func.value
                module = imported.get(base.id) if isinstance(base, ast.Name) else None
                if module is None or not module.startswith(NOT_DASK):
                    out.append(f"{path.relative_to(root)}:{node.lineno}")
    return out


def test_every_dask_frame_the_package_makes_from_pandas_takes_the_one_road():
    import pathlib

    root = pathlib.Path(__file__).resolve().parents[3]
    bypassing = cpp_makers_outside_the_helper(root) + python_makers_outside_the_helper(root)
    assert not bypassing, bypassing


def test_the_walk_finds_a_dask_frame_made_around_the_one_road(tmp_path):
    # the walk itself: a direct Dask call in C++ (through a module or a name of it) or in Python is found
    (tmp_path / "src" / "x").mkdir(parents=True)
    (tmp_path / "tarvenacore").mkdir()
    (tmp_path / "src" / "x" / "a.cpp").write_text(
        'py::object dd = tc::module("dask.dataframe");\nauto f = dd.attr("from_pandas")(frame);\n'
        'auto g = tc::module("dask.dataframe").attr("read_csv")(path);\nauto h = tc::lookup("dask.dataframe", "read_parquet");\n'
        'auto p = tc::module("pandas").attr("read_csv")(path);\nconst char* s = "    return dd.from_pandas(part)\\n";\n')
    (tmp_path / "tarvenacore" / "m.py").write_text("import dask.dataframe as dd\nimport pandas as pd\n"
                                                   "dd.read_csv('x')\npd.read_csv('x')\n")
    assert cpp_makers_outside_the_helper(tmp_path) == ["src/x/a.cpp:2", "src/x/a.cpp:3", "src/x/a.cpp:4",
                                                       "src/x/a.cpp:6"]
    assert python_makers_outside_the_helper(tmp_path) == ["tarvenacore/m.py:3"]


def test_the_python_sql_helpers_dask_frame_keeps_its_object_columns():
    dd = pytest.importorskip("dask.dataframe")
    import duckdb
    from tarvenacore.uncompiled import SQLHelper

    ddf = dd.from_pandas(pd.DataFrame({"a": [1, 2, 3], "t": [True, None, False]}), npartitions=2)
    out = SQLHelper.run_sql(duckdb.query, ddf,
                            "SELECT a, t::VARCHAR AS t FROM table__4__sql ORDER BY a")
    assert out.npartitions == 2 and out.dtypes["t"] == object
