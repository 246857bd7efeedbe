"""The module's classes, their operations in class order, their signatures,
and what the module binds when it loads."""
import inspect

import pytest

from tarvenacore import servingline
from tarvenacore.servingline import ApiErrorConverter, ModelHostClient, ModelHostUrlInfo, ModelHostUrlResolver

OPS = {
    ModelHostUrlInfo: {"__init__": "(self, upload_url, model_url, in_cluster=False)"},
    ModelHostUrlResolver: {
        "resolve_model_url": "(original_host_url, prefix, model_name, version_info=None, get_meta=False)",
        "resolve": "(self, original_host_url, deployment_key, prefix, model_name, version_info)",
        "_get_base_url": "(self, original_host_url, deployment_key)",
    },
    ApiErrorConverter: {
        "get_response_err_details": "(response, msg='', details='')",
        "get_exception_op_result": "(self, response, msg='', details='')",
    },
    ModelHostClient: {
        "__init__": "(self)",
        "_get_header_dict": "(token)",
        "_get_in_cluster_header_dict": "(token, model_id, prefix, version)",
        "get_model_api_header_meta": "(self, response_headers)",
        "get_model_config": "(self, host_url, token, model_api_url=None, prefix=None, model_name=None, "
                            "version_info=None)",
        "upload_model_files": "(self, host_url, deployment_key, token, prefix, model_id, model_name, version, "
                              "model_dir)",
        "_create_uploading_files_dict": "(model_dir)",
    },
}


@pytest.mark.parametrize("cls", list(OPS), ids=lambda c: c.__name__)
def test_operations_in_class_order_with_their_signatures(cls):
    assert cls.__module__ == "tarvenacore.servingline" and cls.__bases__ == (object,)
    own = [name for name, v in vars(cls).items() if callable(v) or isinstance(v, staticmethod)]
    assert own == list(OPS[cls])
    for name, text in OPS[cls].items():
        assert str(inspect.signature(getattr(cls, name))) == text, name


def test_class_members_and_constructors():
    assert isinstance(inspect.getattr_static(ModelHostUrlResolver, "resolve_model_url"), staticmethod)
    for name in ("_get_header_dict", "_get_in_cluster_header_dict", "_create_uploading_files_dict"):
        assert isinstance(inspect.getattr_static(ModelHostClient, name), staticmethod)
    core = servingline.get_logger(servingline.Log.CORE)
    assert ModelHostClient.logger is core and ApiErrorConverter.logger is core
    assert ModelHostUrlResolver.basestate is servingline.basestate_glbl
    client = ModelHostClient()
    assert list(vars(client)) == ["model_host_url_resolver", "error_converter"]
    assert type(client.model_host_url_resolver) is ModelHostUrlResolver
    assert type(client.error_converter) is ApiErrorConverter
    assert vars(ModelHostUrlResolver()) == {} and vars(ApiErrorConverter()) == {}
    info = ModelHostUrlInfo("u", "m")
    assert vars(info) == {"upload_url": "u", "model_url": "m", "in_cluster": False}


def test_load_binds_its_collaborators(run_py):
    res = run_py("""
        import sys
        import tarvenacore.servingline as s
        print(*(name in sys.modules for name in ("requests", "tarvenacore.basesettings", "tarvenacore.basestate",
                                                 "tarvenacore.basekinds", "tarvenacore.journaldesk")))
        print(s.OPResult.__module__, s.ModelConfig.__module__, s.ModelVersionInfo.__module__)
        """).check()
    assert res.stdout.split() == ["True"] * 5 + ["tarvenacore.basekinds", "tarvenacore.api_def",
                                                 "tarvenacore.api_k8s"]


@pytest.mark.parametrize("conf, expected", [
    ("", ["model-host-", "cluster.local"]),
    ("[model_host]\nservice_prefix = mh-\ncluster_domain = corp.internal\n", ["mh-", "corp.internal"]),
    ("[model_host]\ncluster_domain = corp.internal\n", ["model-host-", "corp.internal"]),
])
def test_service_prefix_and_cluster_domain_come_from_the_core_settings(run_py, isolated_env, conf, expected):
    """Read once when the module loads; a user file without them keeps the shipped defaults."""
    if conf:
        (isolated_env / ".tarvena").mkdir(mode=0o700)
        (isolated_env / ".tarvena" / "core.conf").write_text(conf)
    res = run_py("""
        from tarvenacore.basesettings import basesettings_glbl as s
        from tarvenacore.servingline import ModelHostUrlResolver as R
        print(R.model_host_service_prefix, R.cluster_domain)
        print(s.model_host__service_prefix, s.model_host__cluster_domain)
        """).check()
    assert res.stdout.split() == expected * 2
