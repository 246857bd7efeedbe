import pytest

from tarvenacore.steps import Step, StepParam as P, StepType as T

JOIN6 = {P.CONN_CONF: None, P.LEFT_KEY_COLUMN_NAME: "a", P.RIGHT_KEY_COLUMN_NAME: "b",
         P.JOIN_TECHNIQUE: "inner", P.JOIN_SUFFIX_FOR_OVERLAP: "_r", P.JOIN_SUMMARY_COLUMN: False}
TS = [P.TIME_SAMPLE_DATE_COL, P.TIME_SAMPLE_SUMMARY_COL, P.TIME_SAMPLE_AGG_METHOD, P.TIME_SAMPLE_FREQUENCY]


def keys(*names, **extra):
    d = {n: 1 for n in names}
    d.update(extra)
    return d


VALID = [
    (T.LOAD, keys(P.CONN_CONF_FILE)),
    (T.LOAD, keys(P.CONN_CONF, P.NODE_ENG_CONF, P.DF_DTYPE_DICT)),
    (T.NODE_MODEL_BUILD, keys(P.MODEL_CONF_FILE)),
    (T.SAVE, keys(P.CONN_CONF)),
    (T.JOIN, JOIN6),
    (T.JOIN, {**JOIN6, P.RIGHT_SHEETKIT_NAME: "x", "ANY": 1}),
    (T.JOIN, {**JOIN6, P.NODE_ENG_CONF: 1, P.RIGHT_SHEETKIT_UUID: 2, P.RIGHT_SHEETKIT_NAME: 3}),
    (T.DELETE_COLUMNS, keys(P.COLUMN_LIST)),
    (T.RENAME_COLUMN, keys(P.FROM_COLUMN_NAME, P.TO_COLUMN_NAME)),
    (T.RENAME_COLUMNS, keys(P.COLUMNS_DICT)),
    (T.CHANGE_COLUMN_TYPE, keys(P.COLUMN_NAME, P.COLUMN_TYPE)),
    (T.RUN_FILTER, keys(P.FILTER_EXPRESSION)),
    (T.RUN_FORMULA, keys(P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, P.FORMULA_RETURN_TYPE, "X")),
    (T.ONE_HOT, keys(P.COLUMN_NAME, P.COLUMN_PREFIX)),
    (T.CATEGORICAL_MAP, keys(P.COLUMN_NAME, P.COLUMN_SUFFIX)),
    (T.SPLIT_COLUMN, keys(P.COLUMN_NAME, P.SPLIT_USING)),
    (T.SPLIT_COLUMN, keys(P.COLUMN_NAME, P.SPLIT_USING, P.NUMBER_OF_SPLITS)),
    (T.HANDLE_MISSING, keys(P.HANDLE_MISSING_TECHNIQUE)),
    (T.HANDLE_MISSING, keys(P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST, "ANY")),
    (T.HANDLE_MISSING, keys(P.HANDLE_MISSING_TECHNIQUE, P.HANDLE_MISSING_CUSTOM_VALUE)),
    (T.NODE_HANDLE_MISSING_INFER, {}),
    (T.NODE_HANDLE_MISSING_INFER, keys("ANY")),
    (T.NODE_HANDLE_MISSING_INFER, keys(P.COLUMN_LIST, "ANY")),
    (T.PREDICT_API, keys(P.PREDICT_API_URL, P.PREDICT_API_TOKEN, *[f"K{i}" for i in range(12)])),
    (T.NODE_PREDICT, keys(P.NEW_COLUMN_NAME, P.COLUMN_LIST, P.MODEL_CONF, P.MODEL_PROBLEM_TYPE)),
    (T.UPDATE_VALUES, keys(P.COLUMN_NAME, P.OLD_VALUE, P.NEW_VALUE)),
    (T.RUN_CODE, keys(P.CODE_BLOCK)),
    (T.RUN_CODE, keys(P.CODE_BLOCK, P.SNIPPET_PATH, P.SNIPPET_PARAMS, "A", "B")),
    (T.RUN_SQL, keys(P.CODE_BLOCK, P.TABLE_NAME)),
    (T.NODE_RUN_SQL, keys(P.CODE_BLOCK, P.TABLE_NAME)),
    (T.SORT, keys(P.COLUMN_LIST)),
    (T.SORT, keys(P.COLUMN_LIST, P.ASCENDING_LIST)),
    (T.GROUP_BY, keys(P.COLUMN_LIST, P.GROUP_BY_AGG_DICT)),
    (T.TIME_SAMPLE, keys(*TS)),
    # a key whose value is None, and text keys equal to member names, satisfy a rule
    ("RUN_SQL", {"CODE_BLOCK": None, "TABLE_NAME": None}),
]


@pytest.mark.parametrize("kind, params", VALID)
def test_valid_steps_pass(kind, params):
    assert Step(kind, params).validate_step() is None


REFUSED = [
    (T.LOAD, keys(P.CONN_CONF, "A", "B", "C"), "LOAD step expects 3 or less, got 4"),
    (T.LOAD, keys("A"), "Must have step parameter CONN_CONF or CONN_CONF_FILE"),
    (T.NODE_MODEL_BUILD, {}, "Must have step parameter MODEL_CONF or MODEL_CONF_FILE"),
    (T.NODE_MODEL_BUILD, keys(P.MODEL_CONF, P.MODEL_CONF_FILE), "NODE_MODEL_BUILD step expects 1 parameter(s), got 2"),
    (T.SAVE, keys(P.CONN_CONF, P.CONN_CONF_FILE), "SAVE step expects 1 parameter(s), got 2"),
    (T.JOIN, {**JOIN6, "ANY": 1},
     "Optional parameter(s) can only be NODE_ENG_CONF, RIGHT_SHEETKIT_UUID or RIGHT_SHEETKIT_NAME"),
    (T.JOIN, {k: v for k, v in JOIN6.items() if k != P.JOIN_TECHNIQUE}, "Step parameter JOIN_TECHNIQUE is missing"),
    (T.JOIN, {**JOIN6, P.NODE_ENG_CONF: 1, "A": 1, "B": 1, "C": 1}, "JOIN step expects 6 to 9 parameters, got 10"),
    (T.DELETE_COLUMNS, keys(P.COLUMN_LIST, "A"), "DELETE_COLUMNS step expects 1 parameter(s), got 2"),
    (T.RENAME_COLUMN, keys(P.TO_COLUMN_NAME), "Step parameter FROM_COLUMN_NAME is missing"),
    (T.RENAME_COLUMN, keys(P.FROM_COLUMN_NAME, P.TO_COLUMN_NAME, "A"), "RENAME_COLUMN step expects 2 parameters, got 3"),
    (T.RENAME_COLUMNS, keys(P.COLUMNS_DICT, "A"), "RENAME_COLUMNS step expects 1 parameters, got 2"),
    (T.CHANGE_COLUMN_TYPE, keys(P.COLUMN_NAME), "Step parameter COLUMN_TYPE is missing"),
    (T.RUN_FILTER, keys(P.FILTER_EXPRESSION, "A"), "RUN_FILTER step expects 1 parameter, got 2"),
    (T.RUN_FORMULA, keys(P.NEW_COLUMN_NAME, P.FORMULA_EXPRESSION, "A", "B", "C"),
     "RUN_FORMULA step expects 4 or less parameters, got 5"),
    (T.ONE_HOT, keys(P.COLUMN_NAME), "Step parameter COLUMN_PREFIX is missing"),
    (T.CATEGORICAL_MAP, keys(P.COLUMN_NAME, P.COLUMN_SUFFIX, "A"), "CATEGORICAL_MAP step expects 2 parameters, got 3"),
    (T.SPLIT_COLUMN, keys(P.COLUMN_NAME, P.SPLIT_USING, "A"), "3rd step parameter can be NUMBER_OF_SPLITS"),
    (T.SPLIT_COLUMN, keys(P.COLUMN_NAME, P.SPLIT_USING, P.NUMBER_OF_SPLITS, "A"),
     "SPLIT_COLUMN step expects 3 or less parameters, got 4"),
    (T.HANDLE_MISSING, keys(P.HANDLE_MISSING_TECHNIQUE, P.NEW_VALUE),
     "2nd or 3rd parameters need to be COLUMN_LIST or HANDLE_MISSING_CUSTOM_VALUE"),
    (T.HANDLE_MISSING, keys(P.HANDLE_MISSING_TECHNIQUE, P.COLUMN_LIST, "A", "B"),
     "HANDLE_MISSING step expects 3 or less parameters, got 4"),
    (T.NODE_HANDLE_MISSING_INFER, keys("A", "B"),
     "2nd parameters need to be COLUMN_LIST, or there shouldn't be a 2nd parameter to apply to all columns"),
    (T.NODE_HANDLE_MISSING_INFER, keys(P.COLUMN_LIST, "A", "B"),
     "NODE_HANDLE_MISSING_INFER step expects 2 or less parameters, got 3"),
    (T.PREDICT_API, keys(P.PREDICT_API_URL), "Step parameter PREDICT_API_TOKEN is missing"),
    (T.NODE_PREDICT, keys(P.COLUMN_LIST), "Step parameter NEW_COLUMN_NAME is missing"),
    (T.UPDATE_VALUES, keys(P.COLUMN_NAME, P.OLD_VALUE), "Step parameter NEW_VALUE is missing"),
    (T.RUN_CODE, {}, "Step parameter CODE_BLOCK is missing"),
    (T.RUN_CODE, keys(P.CODE_BLOCK, P.SNIPPET_PATH), "Step parameter SNIPPET_PARAMS is missing"),
    (T.RUN_CODE, keys(P.CODE_BLOCK, "A", "B", "C", "D", "E"), "RUN_CODE step expects 1 to 5 parameters, got 6"),
    (T.RUN_SQL, keys(P.CODE_BLOCK, P.TABLE_NAME, "A"), "RUN_SQL step expects 2 parameters, got 3"),
    (T.NODE_RUN_SQL, keys(P.CODE_BLOCK), "Step parameter TABLE_NAME is missing"),
    (T.SORT, keys(P.COLUMN_LIST, "A"), "Second parameter can only be ASCENDING_LIST"),
    (T.SORT, keys(P.COLUMN_LIST, P.ASCENDING_LIST, "A"), "SORT step expects 2 or less parameters, got 3"),
    (T.GROUP_BY, keys(P.GROUP_BY_AGG_DICT), "Step parameter COLUMN_LIST is missing"),
    (T.TIME_SAMPLE, keys(*TS, "A"), "TIME_SAMPLE step expects 4 parameters, got 5"),
    # a kind held as plain text prints as that text
    ("SAVE", keys(P.CONN_CONF, "A"), "SAVE step expects 1 parameter(s), got 2"),
]


@pytest.mark.parametrize("kind, params, message", REFUSED)
def test_first_broken_rule_is_reported(kind, params, message):
    with pytest.raises(AssertionError) as err:
        Step(kind, params)
    assert str(err.value) == message
    step = Step(step_params=params)
    step.step_type = kind
    with pytest.raises(AssertionError, match="^" + __import__("re").escape(message) + "$"):
        step.validate_step()
    assert step.step_params == params


@pytest.mark.parametrize("kind, shown", [("run_sql", "run_sql"), (5, "5"), (P.CODE_BLOCK, "CODE_BLOCK")])
def test_kind_without_rules(kind, shown):
    with pytest.raises(AttributeError, match=f"^Unknown step type {shown}$"):
        Step(kind, {})


def test_step_without_kind_is_only_checked_when_asked():
    step = Step()
    with pytest.raises(AttributeError, match="^Unknown step type None$"):
        step.validate_step()


def test_rules_hold_under_optimised_mode(run_py):
    out = run_py("""
        from tarvenacore.steps import Step
        for kind, params in (("SAVE", {}), ("LOAD", {"CONN_CONF": 1, "A": 1, "B": 1, "C": 1}), ("nope", {})):
            try:
                Step(kind, params)
            except (AssertionError, AttributeError) as e:
                print(type(e).__name__, e)
    """, flags=["-O"]).check().stdout.splitlines()
    assert out == [
        "AssertionError Must have step parameter CONN_CONF or CONN_CONF_FILE",
        "AssertionError LOAD step expects 3 or less, got 4",
        "AttributeError Unknown step type nope",
    ]
