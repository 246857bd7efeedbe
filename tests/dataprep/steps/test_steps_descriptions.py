"""Step.get_friendly_name: one sentence per kind, and the kind's name after
one printed line when the parameters do not fit."""
from __future__ import annotations

import base64

import pytest

from tarvenacore.api_base import LocalFileConnConf
from tarvenacore.steps import Step, StepParam, StepType


def step(kind, params=None, **named):
    s = Step()
    s.step_type = getattr(StepType, kind) if hasattr(StepType, kind) else kind
    s.step_params = params if params is not None else {getattr(StepParam, k): v for k, v in named.items()}
    return s


def b64(text):
    return base64.b64encode(text.encode("utf-8")).decode("ascii")


SQL30 = "SELECT a FROM t WHERE b > 1234"
SQL31 = SQL30 + "5"
CASES = [
    (step("LOAD", CONN_CONF_FILE="~/c.json"), "Loading using conn file ~/c.json"),
    (step("SAVE", CONN_CONF_FILE=None), "Saving using conn file None"),
    (step("JOIN", LEFT_KEY_COLUMN_NAME="id", RIGHT_KEY_COLUMN_NAME="customer_id", JOIN_TECHNIQUE="Left"),
     "Left join id to customer_id"),
    (step("JOIN", LEFT_KEY_COLUMN_NAME=["a", "b"], RIGHT_KEY_COLUMN_NAME="c", JOIN_TECHNIQUE="inner"),
     "inner join ['a', 'b'] to c"),
    (step("DELETE_COLUMNS", COLUMN_LIST=["a"]), "Delete column a"),
    (step("DELETE_COLUMNS", COLUMN_LIST=["a", "b", "c"]), "Delete columns a, b, c"),
    (step("DELETE_COLUMNS", COLUMN_LIST=[]), "Delete columns "),
    (step("DELETE_COLUMNS", COLUMN_LIST="ab"), "Delete columns a, b"),
    (step("RENAME_COLUMN", FROM_COLUMN_NAME="a", TO_COLUMN_NAME="b"), "Rename column a to b"),
    (step("RENAME_COLUMNS", COLUMNS_DICT={"a": "x", "b": "y"}), "Rename columns a to x, b to y"),
    (step("RENAME_COLUMNS", COLUMNS_DICT={}), "Rename columns "),
    (step("CHANGE_COLUMN_TYPE", COLUMN_NAME="a", COLUMN_TYPE="Decimal"), "Change column a type to Decimal"),
    (step("RUN_FILTER", FILTER_EXPRESSION="  col[a] > 1\nand  col[b] < 2\r\n "),
     "Filter with: col[a] > 1 and  col[b] < 2"),
    (step("RUN_FILTER", FILTER_EXPRESSION=" \t\n "), "Filter with: "),
    (step("RUN_FORMULA", NEW_COLUMN_NAME=" n ", FORMULA_EXPRESSION="ABS(col[a])\n"), "Formula:  n =ABS(col[a])"),
    (step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE=""),
     "Formula: n=1 Return Type: auto"),
    (step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE=None),
     "Formula: n=1 Return Type: None"),
    (step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE="Text"),
     "Formula: n=1 Return Type: Text"),
    (step("ONE_HOT", COLUMN_NAME="a", COLUMN_PREFIX="p"), "One Hot Encoding for a using prefix p"),
    (step("CATEGORICAL_MAP", COLUMN_NAME="a", COLUMN_SUFFIX="s"), "Categorical Mapping for a using suffix s"),
    (step("SPLIT_COLUMN", COLUMN_NAME="a", SPLIT_USING=","), "Splitting column for a using ','"),
    (step("SPLIT_COLUMN", COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=-1), "Splitting column for a using ','"),
    (step("SPLIT_COLUMN", COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=0),
     "Splitting column for a using ',' number of splits: 0"),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", COLUMN_LIST=["a", "b"], HANDLE_MISSING_CUSTOM_VALUE=0),
     "Handling missing values with technique: custom for column(s): a, b custom_value: 0"),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="custom", HANDLE_MISSING_CUSTOM_VALUE=False),
     "Handling missing values with technique: custom custom_value: False"),
    (step("HANDLE_MISSING", HANDLE_MISSING_TECHNIQUE="delete", COLUMN_LIST=[], HANDLE_MISSING_CUSTOM_VALUE=""),
     "Handling missing values with technique: delete"),
    (step("NODE_HANDLE_MISSING_INFER", COLUMN_LIST=["a"]), "Handling missing values using AI (infer) for column(s): a"),
    (step("NODE_HANDLE_MISSING_INFER"), "Handling missing values using AI (infer)"),
    (step("PREDICT_API", PREDICT_API_URL=None), "Predicting using API URL: None"),
    (step("PREDICT_API"), "Predicting using API"),
    (step("NODE_PREDICT", NODE_MODEL_MLFLOW_MODEL_URI="models:/m/1", MODEL_CONF_FILE="m.yaml"),
     "Predicting using AI/ML model models:/m/1m.yaml"),
    (step("NODE_PREDICT"), "Predicting using AI/ML model "),
    (step("UPDATE_VALUES", COLUMN_NAME="a", OLD_VALUE=1, NEW_VALUE=None), "Update values a from value: 1 to value: None"),
    (step("RUN_CODE", SNIPPET_PATH="/x/y/fill_missing_values.py", CODE_BLOCK="!"), "Snippet: Fill missing values"),
    (step("RUN_CODE", SNIPPET_PATH="ML_model.py"), "Snippet: Ml model"),
    (step("RUN_CODE", SNIPPET_PATH=None), "Snippet: ?"),
    (step("RUN_CODE", SNIPPET_PATH=""), "Snippet: ?"),
    (step("RUN_CODE", CODE_BLOCK=b64("def a(df):\n    return df\n\ndef prepare(df):\n    return df\n")),
     "Run custom code prepare()"),
    (step("RUN_SQL", CODE_BLOCK=b64(SQL30)), "Run SQL Query (" + SQL30 + ")"),
    (step("RUN_SQL", CODE_BLOCK=b64(SQL31)), "Run SQL Query (" + SQL31[:15] + " ... " + SQL31[16:] + ")"),
    (step("RUN_SQL", CODE_BLOCK=b64("SELECT\na\rFROM t\nWHERE b > 12345\n")), "Run SQL Query (SELECTa\rFROM t ... HERE b > 12345)"),
    (step("RUN_SQL", CODE_BLOCK=""), "Run SQL Query ()"),
    (step("SORT", COLUMN_LIST=["a", "b"]), "Sort a Ascending, b Ascending"),
    (step("SORT", COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True, False, False]), "Sort a Ascending, b Descending"),
    (step("SORT", COLUMN_LIST=["a", "b", "c", "d"], ASCENDING_LIST=[0, None, "", "False"]),
     "Sort a Descending, b Descending, c Descending, d Ascending"),
    (step("SORT", COLUMN_LIST=[]), "Sort "),
    (step("GROUP_BY", COLUMN_LIST=["a", "b"], GROUP_BY_AGG_DICT={"c": "f"}),
     "Group by ['a', 'b'] and summarize using {'c': 'f'}"),
    (step("TIME_SAMPLE", TIME_SAMPLE_DATE_COL="d", TIME_SAMPLE_SUMMARY_COL="v", TIME_SAMPLE_AGG_METHOD="sum",
          TIME_SAMPLE_FREQUENCY="1D"), "Time interval for d summarizing v wth sum by 1D frequency"),
    (step("DELETE_COLUMNS", {"COLUMN_LIST": ["a"]}), "Delete column a"),  # plain-text keys
    (step("NODE_MODEL_BUILD"), "Unknown step type"),
    (step("NODE_RUN_SQL"), "Unknown step type"),
    (step("load", CONN_CONF_FILE="x"), "Unknown step type"),
    (step("LOAD", {"CONN_CONF_FILE": "x"}), "Loading using conn file x"),
]


@pytest.mark.parametrize("s, sentence", CASES)
def test_sentences(s, sentence, capsys):
    assert s.get_friendly_name() == sentence
    assert capsys.readouterr().out == ""


def test_connection_descriptions(tmp_path):
    conf = LocalFileConnConf(file_path=str(tmp_path / "x.csv"))
    assert step("LOAD", CONN_CONF=conf, CONN_CONF_FILE="f").get_friendly_name() == "Loading " + str(conf.friendly_long_desc)
    assert step("SAVE", CONN_CONF=conf).get_friendly_name() == "Saving " + str(conf.friendly_long_desc)


FAILING = [
    (step("LOAD"), "LOAD"),
    (step("SAVE"), "SAVE"),
    (step("SAVE", CONN_CONF={"a": 1}), "SAVE"),
    (step("RENAME_COLUMNS", COLUMNS_DICT=None), "RENAME_COLUMNS"),
    (step("RENAME_COLUMNS", COLUMNS_DICT=[("a", "b")]), "RENAME_COLUMNS"),
    (step("DELETE_COLUMNS", COLUMN_LIST=None), "DELETE_COLUMNS"),
    (step("SPLIT_COLUMN", COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS=None), "SPLIT_COLUMN"),
    (step("SPLIT_COLUMN", COLUMN_NAME="a", SPLIT_USING=",", NUMBER_OF_SPLITS="2"), "SPLIT_COLUMN"),
    (step("RUN_FORMULA", NEW_COLUMN_NAME="n", FORMULA_EXPRESSION="1", FORMULA_RETURN_TYPE=3), "RUN_FORMULA"),
    (step("SORT"), "SORT"),
    (step("SORT", COLUMN_LIST=["a", "b"], ASCENDING_LIST=[True]), "SORT"),
    (step("SORT", COLUMN_LIST=["a"], ASCENDING_LIST=None), "SORT"),
    (step("RUN_CODE"), "RUN_CODE"),
    (step("RUN_SQL", CODE_BLOCK="abc"), "RUN_SQL"),
    (step("RUN_SQL", CODE_BLOCK=b64("x")[:-1]), "RUN_SQL"),
    (step("RUN_SQL", CODE_BLOCK="/w=="), "RUN_SQL"),
    (step("JOIN", {"LEFT_KEY_COLUMN_NAME": "a"}), "JOIN"),
    (step("TIME_SAMPLE", {}), "TIME_SAMPLE"),
]


@pytest.mark.parametrize("s, kind", FAILING)
def test_failures_give_the_kind_after_one_line(s, kind, capsys):
    assert s.get_friendly_name() == kind
    out = capsys.readouterr().out
    assert out.startswith("Could not get friendly name: ") and out.count("\n") == 1


def test_failure_with_a_plain_text_kind_and_a_null_parameter_mapping(capsys):
    s = step("JOIN")
    s.step_params = None
    s.step_type = "JOIN"
    assert s.get_friendly_name() == "JOIN"
    assert capsys.readouterr().out.startswith("Could not get friendly name: ")


def test_interruptions_pass(monkeypatch):
    import tarvenacore.recipebox as recipebox

    def stop(*_):
        raise KeyboardInterrupt

    monkeypatch.setattr(recipebox.SnippetMeta, "get_file_name", staticmethod(stop))
    with pytest.raises(KeyboardInterrupt):
        step("RUN_CODE", SNIPPET_PATH="a.py").get_friendly_name()
