"""The model configuration file: key reading and cleaning, the feature lists,
verification, the model folder and the artifact list."""
import configparser
import inspect
import os

import pytest

from tarvenacore import diskview, servingspec
from tarvenacore.servingspec import ModelConfParser

FULL = """\
[model]
name = churn
desc = "Predicts churn"
predicted_label_name = 'left'
contact = ann@corp.example
features = age, plan, "tenure"
features_help = years, the plan, months
model_artifacts = data, model.pkl
model_artifacts_include_sub_dirs = yes
model_file = model.pkl
"""


@pytest.fixture
def folder(tmp_path):
    """A model folder with a model file, a data folder and a sub-folder."""
    d = tmp_path / "m"
    (d / "data").mkdir(parents=True)
    (d / "sub").mkdir()
    (d / "model.pkl").write_bytes(b"pkl")
    return d


def parse(folder, text, name="model.conf"):
    path = folder / name
    path.write_text(text)
    return ModelConfParser(model_conf_path=str(path))


def test_signatures_and_fields_in_order(folder):
    assert servingspec.LocalFile is diskview.LocalFile and ModelConfParser.__bases__ == (object,)
    assert [n for n, v in vars(ModelConfParser).items() if callable(v)] == \
        ["__init__", "verify_model_conf", "get_model_root_path", "get_model_artifact_list", "_read"]
    assert str(inspect.signature(ModelConfParser)) == "(model_conf_path, model_conf_content=None)"
    assert str(inspect.signature(ModelConfParser._read)) == "(self, section, key, default_value=None)"
    p = parse(folder, FULL)
    assert list(vars(p)) == ["config", "model_conf_content", "model_conf_path", "model_root_dir", "name", "desc",
                             "features_list", "predicted_label_name", "contact", "features_help_list",
                             "model_artifacts", "model_artifacts_include_sub_dirs", "model_file"]
    assert type(p.config) is configparser.ConfigParser and p.model_conf_content == FULL
    assert (p.model_conf_path, p.model_root_dir) == (str(folder / "model.conf"), str(folder))
    assert (p.name, p.desc, p.predicted_label_name, p.contact) == ("churn", "Predicts churn", "left",
                                                                   "ann@corp.example")
    assert p.features_list == ["age", "plan", "tenure"] and p.features_help_list == ["years", "the plan", "months"]
    assert (p.model_artifacts, p.model_artifacts_include_sub_dirs, p.model_file) == ("data, model.pkl", "yes",
                                                                                     "model.pkl")
    assert p.verify_model_conf() == ""
    assert p.get_model_artifact_list() == [str(folder / "data"), str(folder / "model.pkl"), str(folder / "model.conf")]


@pytest.mark.parametrize("line, value", [
    ('desc = "quoted"', "quoted"),
    ("""desc = "'both'" """, "both"),
    ("""desc = '"kept"'""", '"kept"'),
    ('desc = " inner spaces "', " inner spaces "),
    ("desc = 100%% sure", "100% sure"),
    ("DESC = upper key", "upper key"),
    ("desc = a # not a comment", "a # not a comment"),
    ("desc = first\n  second", "first\nsecond"),
    ("desc = %(name)s model", "churn model"),
    ('desc = "a"b"', 'a"b'),
])
def test_value_cleaning(folder, line, value):
    assert parse(folder, f"[model]\nname = churn\n{line}\n").desc == value


@pytest.mark.parametrize("text", ["[model]\ndesc = 100% sure\n", "[model]\ndesc = %(nothing)s\n"])
def test_a_lone_percent_sign_fails_construction(folder, text):
    with pytest.raises(configparser.InterpolationError):
        parse(folder, text)


@pytest.mark.parametrize("text", ["name = x\n[model]\n", "[model]\nname = a\nname = b\n", "[model]\n[model]\n",
                                  "[model]\nnot a key line\n"])
def test_malformed_files_fail_the_parse(folder, text):
    with pytest.raises(configparser.Error):
        parse(folder, text)


@pytest.mark.parametrize("features, expected", [
    ("a, b, c", ["a", "b", "c"]),
    ('"a", "b"', ["a", "b"]),
    ("a,b,", ["a", "b", ""]),
    ("a,\n  b,\n  c", ["a", "\nb", "\nc"]),
    ("x\t, 'y' ", ["x\t", "y"]),
    ("", []),
])
def test_features(folder, features, expected):
    assert parse(folder, f"[model]\nfeatures = {features}\n").features_list == expected


def test_feature_help_per_feature_and_mismatch(folder, capfd):
    p = parse(folder, '[model]\nfeatures = a, b\nfeatures_help = \t"first text"\t, second\n')
    assert p.features_help_list == ["first text", "second"] and capfd.readouterr().err == ""
    for text, help_count, feature_count in [("[model]\nfeatures = a, b\nfeatures_help = one\n", 1, 2),
                                            ("[model]\nfeatures = a\nfeatures_help = one, two\n", 2, 1),
                                            ("[model]\nfeatures_help = one\n", 1, 0)]:
        p = parse(folder, text)
        assert p.features_help_list == []
        assert capfd.readouterr().err == \
            "Error reading 'features_help' key in model .conf file. Number of help info (" + str(help_count) + \
            ") does not match number of items in 'features' (" + str(feature_count) + \
            "). Feature help will be ignored\n"


def test_section_names_are_case_sensitive_and_default_keys_apply(folder):
    p = parse(folder, "[Model]\nname = churn\nmodel_file = model.pkl\n")
    assert (p.name, p.desc, p.predicted_label_name, p.contact, p.model_file) == (None,) * 5
    assert p.features_list == [] and p.features_help_list == []
    assert p.verify_model_conf() == (
        "'name' key (model name) is missing.\n'desc' key (model description) is missing.\n"
        "'features' key with a list of features separated by comma (,) is missing.\n"
        "'predicted_label_name' key is missing.\n'model_file' key needs to be defined.\n")
    with pytest.raises(AssertionError):
        p.get_model_artifact_list()
    p = parse(folder, "[DEFAULT]\ncontact = team\n[model]\nname = x\n")
    assert p.contact == "team" and p._read("other", "name", "fallback") == "fallback"
    assert p._read("model", "nothing") is None and p._read("model", "nothing", "d") == "d"


def test_verification_of_empty_values(folder):
    p = parse(folder, "[model]\nname =\ndesc = ''\nfeatures = ,\npredicted_label_name = y\nmodel_file = \"\"\n")
    # a list of empty items counts as having items
    assert p.features_list == ["", ""]
    assert p.verify_model_conf() == "'name' key (model name) is missing.\n'desc' key (model description) is " \
                                    "missing.\n'model_file' key needs to be defined.\n"


def test_given_content_wins_over_the_file(folder):
    path = folder / "model.conf"
    path.write_text("[model]\nname = from file\n")
    p = ModelConfParser(str(path), "[model]\nname = given\n")
    assert p.name == "given" and p.model_conf_content == "[model]\nname = given\n"
    # empty content counts as none: the file is read
    assert ModelConfParser(str(path), "").name == "from file"


def test_empty_file_and_paths_that_fail(folder, tmp_path, monkeypatch):
    (folder / "empty.conf").write_text("")
    with pytest.raises(AssertionError, match="^A local path with model conf or model conf content needs to passed$"):
        ModelConfParser(str(folder / "empty.conf"))
    # an object-storage path passes the path test, but its folder must exist locally
    for path in ("s3://bucket/m/model.conf", "S3://bucket/model.conf"):
        with pytest.raises(AssertionError) as e:
            ModelConfParser(path, FULL)
        assert str(e.value) == ""
    with pytest.raises(AssertionError):
        ModelConfParser(str(folder / "missing.conf"), FULL)
    # a bare file name has no folder part
    monkeypatch.chdir(folder)
    (folder / "bare.conf").write_text(FULL)
    with pytest.raises(AssertionError):
        ModelConfParser("bare.conf")
    # a folder given as the path: reading it fails with the platform's error
    with pytest.raises(IsADirectoryError):
        ModelConfParser(str(folder / "data"))


@pytest.mark.parametrize("args, bad, expected", [
    ((None,), "model_conf_path", "str"),
    ((b"/x",), "model_conf_path", "str"),
    (("/x", b"[model]"), "model_conf_content", "str"),
])
def test_argument_types(args, bad, expected):
    with pytest.raises(TypeError, match=rf"^Argument '{bad}' has incorrect type \(expected {expected}, got "):
        ModelConfParser(*args)


@pytest.mark.parametrize("artifacts, expected", [
    ("*", ["{d}", "{d}/model.conf", "{d}/model.pkl"]),
    (None, ["{d}/model.conf", "{d}/model.pkl"]),
    ("sub/*", ["{d}/sub/", "{d}/model.conf", "{d}/model.pkl"]),
    ("data, , **", ["{d}/data", "{d}/", "{d}/", "{d}/model.conf", "{d}/model.pkl"]),
    ("model.pkl, data, data", ["{d}/model.pkl", "{d}/data", "{d}/data", "{d}/model.conf"]),
    ("model.conf", ["{d}/model.conf", "{d}/model.pkl"]),
    ("./model.conf", ["{d}/./model.conf", "{d}/model.conf", "{d}/model.pkl"]),
    ("{d}/data", ["{d}/data", "{d}/model.conf", "{d}/model.pkl"]),
])
def test_artifact_list(folder, artifacts, expected):
    d = str(folder)
    line = "" if artifacts is None else "model_artifacts = " + artifacts.format(d=d) + "\n"
    p = parse(folder, "[model]\n" + line + "model_file = model.pkl\n")
    assert p.get_model_artifact_list() == [e.format(d=d) for e in expected]


def test_artifacts_found_only_relative_to_the_working_folder_stay_as_written(folder, tmp_path, monkeypatch):
    (tmp_path / "elsewhere.csv").write_text("x")
    monkeypatch.chdir(tmp_path)
    p = parse(folder, "[model]\nmodel_artifacts = elsewhere.csv\nmodel_file = model.pkl\n")
    assert p.get_model_artifact_list() == ["elsewhere.csv", str(folder / "model.conf"), str(folder / "model.pkl")]


@pytest.mark.parametrize("text, name", [
    ("[model]\nmodel_artifacts = data, missing.csv\nmodel_file = model.pkl\n", "missing.csv"),
    ("[model]\nmodel_file = gone.pkl\n", "gone.pkl"),
])
def test_a_missing_artifact_ends_the_list(folder, text, name):
    p = parse(folder, text)
    with pytest.raises(FileNotFoundError, match=f"^File {name} not found in dir {folder}$"):
        p.get_model_artifact_list()


def test_artifact_list_needs_a_model_file(folder):
    with pytest.raises(AssertionError):
        parse(folder, "[model]\nmodel_artifacts = *\n").get_model_artifact_list()


def test_assertions_are_skipped_under_optimisation(run_py, tmp_path):
    res = run_py(f"""
        from tarvenacore.servingspec import ModelConfParser
        p = ModelConfParser("s3://bucket/model.conf", "[model]\\nname = x\\n")
        print(repr(p.model_root_dir), p.name)
    """, flags=["-O"]).check()
    assert res.stdout.split() == ["'s3://bucket'", "x"]


def test_a_model_conf_file_in_the_home_folder_is_read(isolated_env):
    (isolated_env / "m").mkdir()
    (isolated_env / "m" / "model.conf").write_text(FULL)
    p = ModelConfParser(model_conf_path="~/m/model.conf")
    assert (p.model_conf_path, p.model_root_dir) == (str(isolated_env / "m" / "model.conf"), str(isolated_env / "m"))
