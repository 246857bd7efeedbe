"""The module's classes, their operations in class order, and their signatures."""
import inspect

import pytest

from tarvenacore import helmline
from tarvenacore.helmline import K8sConsoleClient, K8sConsoleClientFactory, K8sResponseConverter

CLIENT_OPS = {
    "__init__": "(self, region)",
    "_get_auth_header": "(self)",
    "_get_console_url": "(self, url_part)",
    "_get_console_api_url": "(self, api_name)",
    "_get_services_api_url": "(self, api_name)",
    "get_cloud_nodes": "(self)",
    "launch_node": "(self, instance_type_def, instance_config, auto_shut_down_minutes=None, additional_params=None)",
    "terminate_node": "(self, instance_id, stop_reason=None)",
    "get_cluster_definition": "(self)",
    "change_password": "(self, email, old_password, new_password)",
    "reset_password": "(self, email, temp_code='', new_password=None)",
    "list_instance_types": "(self)",
    "list_instance_templates": "(self)",
    "get_new_worker_counter": "(self)",
    "create_connection": "(self, name, conn_conf, tree_path, can_write=True)",
    "update_connection": "(self, conn_uuid, name, conn_conf, tree_path, can_write=True)",
    "get_connections": "(self)",
    "get_connection_by_uuid": "(self, conn_uuid)",
    "delete_connection": "(self, conn_uuid)",
    "get_model_prefix": "(self, prefix=None, prefix_key=None)",
    "get_model_prefixes": "(self, with_write_access=False, prefix=None, prefix_key=None)",
    "get_model_by_prefix_and_name": "(self, prefix, model_name)",
    "get_models": "(self, prefix_key=None, prefix=None, model_name=None)",
    "get_model_by_id": "(self, model_id)",
    "create_model": "(self, name, prefix_key)",
    "create_model_meta_version": "(self, model_id, deployment_key, version=None)",
    "get_model_token": "(self, model_id, upload)",
    "publish_model_meta_version": "(self, model_meta_version_id)",
    "get_model_deployments": "(self)",
    "get_external_services": "(self)",
    "get_workflow_services": "(self)",
    "get_experiment_services": "(self)",
    "get_observability_services": "(self)",
    "get_workflow_service_by_key": "(self, service_key)",
    "get_experiment_service": "(self, service_key=None, service_name=None)",
    "get_external_service_token": "(self, service_key)",
    "push_files_to_git": "(self, git_key, push_folder_name, file_paths)",
    "get_console_browser_session_cookies": "(self)",
    "gpt_get_code": "(self, user_query, code_language='python', sample_data=None)",
}

CONVERTER_OPS = {
    "__init__": "(self)",
    "get_response_err_details": "(response, msg='', details='')",
    "get_exception_op_result": "(self, response, msg='', details='')",
    "convert_pod_dict_to_hostforge": "(self, pod, port, region, passdesk, instance_config=None, additional_params=None)",
    "convert_pod_state_to_node_state": "(pod_state)",
    "convert_worker_node_type_dict_to_instance_type": "(wn_type_dict)",
    "convert_worker_node_template_dict_to_instance_template": "(wn_template_dict, region)",
    "convert_conn_dict_to_defined_connection": "(conn_dict, region, key_prefix=None)",
    "_get_conn_conf_class": "(conn_type)",
    "convert_model_prefix_dict_to_model_prefix": "(model_prefix_dict)",
    "convert_model_dict_to_model_meta": "(self, model_dict)",
    "convert_model_version_dict_to_model_version": "(self, version_dict)",
    "convert_model_deployment_dict_to_model_deployment": "(model_depl_dict)",
    "convert_ext_svc_dict_to_external_svc": "(ext_svc_dict)",
}

FACTORY_OPS = {
    "create": "(host_url, refresh_token, email='')",
    "create_with_region": "(region)",
    "create_default": "()",
}


@pytest.mark.parametrize("cls, ops", [(K8sConsoleClient, CLIENT_OPS), (K8sResponseConverter, CONVERTER_OPS),
                                      (K8sConsoleClientFactory, FACTORY_OPS)])
def test_operations_in_class_order_with_their_signatures(cls, ops):
    assert cls.__module__ == "tarvenacore.helmline" and cls.__bases__ == (object,)
    own = [name for name, v in vars(cls).items() if callable(v) or isinstance(v, staticmethod)]
    assert own == list(ops)
    for name, text in ops.items():
        assert str(inspect.signature(getattr(cls, name))) == text, name


def test_static_operations_and_class_logger():
    for name in ("get_response_err_details", "convert_pod_state_to_node_state", "_get_conn_conf_class",
                 "convert_worker_node_type_dict_to_instance_type",
                 "convert_worker_node_template_dict_to_instance_template", "convert_conn_dict_to_defined_connection",
                 "convert_model_prefix_dict_to_model_prefix", "convert_model_deployment_dict_to_model_deployment",
                 "convert_ext_svc_dict_to_external_svc"):
        assert isinstance(inspect.getattr_static(K8sResponseConverter, name), staticmethod)
    assert isinstance(inspect.getattr_static(K8sConsoleClientFactory, "create"), staticmethod)
    assert K8sConsoleClient.logger is helmline.get_logger(helmline.Log.CORE)
    assert type(K8sConsoleClientFactory()) is K8sConsoleClientFactory and vars(K8sConsoleClientFactory()) == {}


def test_load_binds_its_collaborators(run_py):
    res = run_py("""
        import sys
        import tarvenacore.helmline as h
        print(*(name in sys.modules for name in ("requests", "tarvenacore.passdesk", "tarvenacore.skyatlas",
                                                 "tarvenacore.basesettings", "tarvenacore.basestate")))
        print(h.K8sTokenManager.__module__, h.K8sRegion.__module__, h.OPResult.__module__)
        """).check()
    assert res.stdout.split() == ["True"] * 5 + ["tarvenacore.passdesk", "tarvenacore.skyatlas",
                                                 "tarvenacore.basekinds"]
