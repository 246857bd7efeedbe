import pytest

from tarvenacore.basekinds import ModelAlgorithm, ModelType, TRVCoreType, TRVFunction


def row(params, extra=()):
    return ["MATH", "ABS", "Absolute value", "", "https://help", "", params, "Integer", *extra]


def test_function_fields_refer_to_row_cells():
    params = [["!Number", "Integer, Decimal", "a number"]]
    r = row(params, extra=["ninth"])
    f = TRVFunction(r)
    assert vars(f) == {"category": "MATH", "name": "ABS", "description": "Absolute value", "example": "",
                       "help_url": "https://help", "keywords": "", "arr_param": params,
                       "return_type": "Integer"}
    assert f.arr_param is params


@pytest.mark.parametrize("params", [
    [], [["!A", "Any", ""]], [["Text 1", "Text", ""], ["Text1", "Text", ""]],
    [["name", "Text", ""], ["Name", "Text", ""]],
])
def test_distinct_parameters_accepted(params):
    r = row(params)
    f = TRVFunction(r)
    fields = ["category", "name", "description", "example", "help_url", "keywords", "arr_param", "return_type"]
    assert vars(f) == dict(zip(fields, r))
    assert f.arr_param is params


@pytest.mark.parametrize("params", [
    [["!Number", "Integer", ""], ["*Number", "Integer", ""]],
    [["a", "Any", ""], ["b", "Any", ""], ["!a!", "Any", ""]],
])
def test_duplicate_parameters_refused(params):
    with pytest.raises(NameError) as info:
        TRVFunction(row(params))
    assert str(info.value) == "Function ABS has two parameters with the same name"


def test_function_bad_rows():
    with pytest.raises(TypeError, match=r"Argument 'function_def' has incorrect type \(expected list, got tuple\)"):
        TRVFunction(tuple(row([])))
    with pytest.raises(TypeError, match="got NoneType"):
        TRVFunction(None)
    with pytest.raises(IndexError):
        TRVFunction(row([])[:5])


@pytest.mark.parametrize("text, column", [
    (" Int ", "Integer"), ("str", "Text"), ("float", "Decimal"), ("bool", "Boolean"),
    ("DATETIME", "DateTime"), ("int64", "Any"), ("datetime64", "Any"), ("date", "Any"), ("", "Any"),
])
def test_python_to_trv_type(text, column):
    assert TRVCoreType.python_to_trv_type(text) == column


@pytest.mark.parametrize("bad", [int, None])
def test_python_to_trv_type_needs_text(bad):
    with pytest.raises(TypeError, match="Argument 'python_type' has incorrect type"):
        TRVCoreType.python_to_trv_type(bad)


@pytest.mark.parametrize("text, member", [
    ("classification", "CLASSIFICATION"), ("Two-Class Classification", "CLASSIFICATION"),
    ("multiclass_classification", "CLASSIFICATION"), ("cluster", "CLUSTERING"), ("Clustering", "CLUSTERING"),
    ("k-cluster analysis", "CLUSTERING"), ("time_series", "TIME_SERIES"), ("timeseries", "TIME_SERIES"),
    ("Time Series", "TIME_SERIES"), ("anomaly detection", "ANOMALY"),
    ("time series classification", "CLASSIFICATION"), ("regression over time", "REGRESSION"),
])
def test_get_from_str(text, member):
    assert ModelType.get_from_str(text) is ModelType[member]


@pytest.mark.parametrize("text, message", [("forecast", "Unknown model type FORECAST"), ("", "Unknown model type ")])
def test_get_from_str_unknown(text, message):
    with pytest.raises(NotImplementedError) as info:
        ModelType.get_from_str(text)
    assert str(info.value) == message


@pytest.mark.parametrize("bad", [ModelType.REGRESSION, None])
def test_get_from_str_needs_text(bad):
    with pytest.raises(TypeError, match="Argument 'str_val' has incorrect type"):
        ModelType.get_from_str(bad)


def test_model_type_equality_and_hash():
    r = ModelType.REGRESSION
    assert r == "REGRESSION" and "REGRESSION" == r and r == r
    assert r != "regression" and r != None and r != ModelType.CLASSIFICATION  # noqa: E711
    assert str(r) == "REGRESSION"
    assert {r: 1}[ModelType.REGRESSION] == 1 and hash(r) == hash("REGRESSION")
    assert [m.name for m in ModelType] == ["CLASSIFICATION", "REGRESSION", "ANOMALY", "CLUSTERING", "TIME_SERIES"]
    assert not isinstance(r, str)


@pytest.mark.parametrize("code, kind, short, long", [
    ("RF", ModelType.REGRESSION, "rf", "Random Forest Regressor"),
    ("rf", "REGRESSION", "rf", "Random Forest Regressor"),
    ("lr", ModelType.REGRESSION, "lr", "Linear Regression"),
    ("lr", ModelType.CLASSIFICATION, "lr", "Logistic Regression"),
    ("kmeans", ModelType.CLUSTERING, "kmeans", "K-Means Clustering"),
    ("svm", ModelType.CLASSIFICATION, "svm", "SVM - Linear Kernel"),
    ("svm", ModelType.ANOMALY, "svm", "One-class SVM detector"),
    ("catboost_cds_dt", ModelType.TIME_SERIES, "catboost_cds_dt", "CatBoost w/ Cond. Deseasonalize & Detrending"),
])
def test_find(code, kind, short, long):
    found = ModelAlgorithm.find(code, kind)
    assert type(found) is ModelAlgorithm and (found.short_name, found.long_name) == (short, long)


@pytest.mark.parametrize("code", [" rf", "nope"])
def test_find_none(code):
    assert ModelAlgorithm.find(code, ModelType.REGRESSION) is None


@pytest.mark.parametrize("kind, message", [("regression", "model_type: regression not found"),
                                           (None, "model_type: None not found")])
def test_find_unknown_kind(kind, message):
    with pytest.raises(TypeError) as info:
        ModelAlgorithm.find("rf", kind)
    assert str(info.value) == message


def test_algorithm_type_checks():
    with pytest.raises(TypeError, match="Argument 'short_name' has incorrect type"):
        ModelAlgorithm.find(None, "nonsense")
    with pytest.raises(TypeError, match="Argument 'short_name'"):
        ModelAlgorithm(1, 2)
    with pytest.raises(TypeError, match="Argument 'long_name'"):
        ModelAlgorithm("a", None)
