"""Cluster console records of tarvenacore.api_k8s."""
from __future__ import annotations

import copy
import hashlib
import uuid

import pytest

from tarvenacore.api_k8s import (ExperimentService, ExternalService, ExternalServiceType,
                                 K8sAuthToken, K8sClusterDefinition, K8sConfig, ModelDeployment,
                                 ModelMeta, ModelMetaVersion, ModelPrefix, ModelVersionInfo,
                                 ObservabilityService, WorkflowService)


def login(**extra):
    conf = K8sConfig(host_url="https://console.example.com", email="ann@example.com",
                     refresh_token="REFRESH-SECRET", username="ann", **extra)
    conf.region_name = "eu-1"
    conf.cluster_name = "Main cluster"
    return conf


@pytest.mark.parametrize("host_url, host_dns, ssl", [
    ("https://console.example.com", "console.example.com", True),
    ("http://console.example.com", "console.example.com", False),
    ("https://console.example.com:8443/base", "console.example.com:8443/base", True),
    ("HTTPS://Console.example.com", "HTTPS://Console.example.com", True),
    ("console.example.com", "console.example.com", False),
    ("", "", False),
    (None, "", False),
])
def test_host_dns_drops_the_scheme_like_a_region_address(host_url, host_dns, ssl):
    conf = K8sConfig(host_url=host_url, email="", refresh_token=None)
    assert conf.host_dns == host_dns
    assert conf.ssl is ssl


@pytest.mark.parametrize("username, key", [("ann", "ann@console.example.com"),
                                           (None, "@console.example.com")])
def test_key_and_identity(username, key):
    conf = K8sConfig(host_url="https://console.example.com", email="a@b", refresh_token="r",
                     username=username)
    assert conf.key == key and str(conf) == key
    assert conf.hash_text == "k8s-" + key
    assert conf.hash_key == hashlib.md5(conf.hash_text.encode()).hexdigest()
    uuid.UUID(conf.hash_key)  # 32 hex digits, readable as a UUID


def test_same_login_over_http_and_https_has_the_same_identity():
    a = K8sConfig(host_url="https://h.example.com", username="u")
    b = K8sConfig(host_url="http://h.example.com", username="u")
    assert (a.key, a.hash_key) == (b.key, b.hash_key)


def test_dict_form_round_trips_every_saved_field():
    conf = login()
    conf.set_password("pw")
    d = conf.to_dict()
    assert all(isinstance(v, str) for v in d.values())
    back = K8sConfig.from_dict(d)
    for field in ("host_url", "email", "refresh_token", "username", "region_name",
                  "cluster_name", "host_dns", "key", "hash_key"):
        assert getattr(back, field) == getattr(conf, field), field


def test_dict_form_leaves_out_none_and_keeps_empty_text():
    conf = K8sConfig(host_url="https://h", email="", refresh_token="r")
    d = conf.to_dict()
    assert d == {"host_url": "https://h", "email": "", "refresh_token": "r"}
    back = K8sConfig.from_dict(d)
    assert back.email == "" and back.username is None and back.region_name is None


def test_from_dict_reads_upper_case_keys_and_ignores_unknown_ones():
    back = K8sConfig.from_dict({"HOST_URL": "https://h", "Username": "u", "Password": "old", "other": 1})
    assert back.host_url == "https://h" and back.username == "u"
    assert back.password_in_plain_text == "old"


@pytest.mark.parametrize("d, error", [
    ({}, ValueError), ({"host_url": ""}, ValueError), ({"email": "x"}, ValueError),
    ({"host_url": "https://h", "username": 3}, TypeError), ("host_url=x", TypeError),
    (None, TypeError),
])
def test_from_dict_refuses_what_it_cannot_use(d, error):
    with pytest.raises(error):
        K8sConfig.from_dict(d)


def test_password_never_shown():
    conf = login()
    assert conf.password_in_plain_text is None and conf.has_password is False
    conf.set_password("s3cret-Päss")
    assert conf.password_in_plain_text == "s3cret-Päss" and conf.has_password
    assert "s3cret" not in repr(vars(conf))
    shown = repr(conf) + str(conf)
    assert "s3cret" not in shown and "REFRESH-SECRET" not in shown
    assert copy.deepcopy(conf).password_in_plain_text == "s3cret-Päss"
    conf.set_password(None)
    assert conf.password_in_plain_text is None
    conf.set_password("x")
    conf.set_password("")
    assert conf.password_in_plain_text is None


def test_password_survives_save_and_reload():
    conf = login()
    assert "password" not in conf.to_dict()
    conf.set_password("pw")
    assert conf.to_dict()["password"] == "pw"
    assert K8sConfig.from_dict(conf.to_dict()).password_in_plain_text == "pw"


def test_constructor_refuses_non_text_fields():
    with pytest.raises(TypeError):
        K8sConfig(host_url=123)
    with pytest.raises(TypeError):
        login().set_password(1234)


def test_auth_token_fields_and_text_form():
    token = K8sAuthToken(refresh_token="R-SECRET", access_token="A-SECRET", username=None)
    assert (token.refresh_token, token.access_token, token.username) == ("R-SECRET", "A-SECRET", None)
    assert "SECRET" not in repr(token) and "SECRET" not in str(token)


def test_cluster_definition_defaults_and_truth():
    definition = K8sClusterDefinition()
    assert definition.name is None and definition.region_name is None and bool(definition)


def test_model_records():
    prefix = ModelPrefix(key="pk", prefix="sales")
    deployment = ModelDeployment(key="dk", name="Prod")
    version = ModelMetaVersion(version_id=7, version="1.2.0", model_deployment=deployment,
                               stage="Production")
    meta = ModelMeta(model_id=3, name="m", model_prefix=prefix, model_versions=[version])
    assert (prefix.key, prefix.prefix, deployment.key, deployment.name) == ("pk", "sales", "dk", "Prod")
    assert version.id == 7 and version.version == "1.2.0" and version.stage == "Production"
    assert meta.model_id == 3 and meta.model_prefix is prefix and meta.model_versions == [version]
    assert ModelMeta(model_id=1).model_versions == []


@pytest.mark.parametrize("text, member", [
    ("AIRFLOW", ExternalServiceType.AIRFLOW), ("mlflow", ExternalServiceType.MLFLOW),
    ("Grafana", ExternalServiceType.GRAFANA), (ExternalServiceType.MLFLOW, ExternalServiceType.MLFLOW),
])
def test_service_type_from_value(text, member):
    assert ExternalServiceType.from_value(text) is member
    assert member.value == member.name and member == member.value


def test_service_type_refuses_unknown_texts():
    with pytest.raises(ValueError, match="KAFKA is not a valid"):
        ExternalServiceType.from_value("KAFKA")


@pytest.mark.parametrize("cls, kind", [(WorkflowService, ExternalServiceType.AIRFLOW),
                                       (ExperimentService, ExternalServiceType.MLFLOW),
                                       (ObservabilityService, ExternalServiceType.GRAFANA)])
def test_service_records(cls, kind):
    svc = cls(key="k", name="n", url="https://svc", oauth_key="o", db_key="d", obj_key="b",
              git_key="g", configuration={"a": 1})
    assert isinstance(svc, ExternalService) and svc.service_type is kind
    assert svc.service_type.value == kind.name
    assert (svc.key, svc.name, svc.url, svc.oauth_key, svc.db_key, svc.obj_key, svc.git_key,
            svc.configuration) == ("k", "n", "https://svc", "o", "d", "b", "g", {"a": 1})
    assert "k" in repr(svc)


@pytest.mark.parametrize("version, tag", [("1.2.0", "1.2.0"), (" 3 ", "3"), ("a/b c", "a%2Fb%20c"),
                                          (None, "")])
def test_model_version_info(version, tag):
    info = ModelVersionInfo.create_from_version(version)
    assert info.version == version and info.version_tag == tag
