"""Records of the cluster console: the login record `K8sConfig`, the login
result `K8sAuthToken`, and the records built from the console's replies
(cluster definition, model registry, external services, model versions).

Secrets (password, refresh and access tokens) never appear in a text form of
these records. `K8sConfig.to_dict` carries the refresh token and, when one was
given with `set_password`, the password: it is the form stored in the user's
owner-only settings file, so a stored login survives a restart.
"""
from __future__ import annotations

import hashlib
import os
from enum import Enum
from urllib.parse import quote

__all__ = [
    "K8sConfig", "K8sAuthToken", "K8sClusterDefinition", "ModelPrefix", "ModelDeployment",
    "ModelMeta", "ModelMetaVersion", "ExternalServiceType", "ExternalService", "WorkflowService",
    "ExperimentService", "ObservabilityService", "ModelVersionInfo",
]


def _opt_text(name: str, value):
    if value is not None and not isinstance(value, str):
        raise TypeError(f"{name} must be text or None, got {type(value).__name__}")
    return value


class K8sConfig:
    """The login record of one cluster region.

    Stored fields: `host_url` (the console address as given, scheme
    included), `email`, `refresh_token`, `username`, `region_name` and
    `cluster_name`, each text or None. Derived, read-only:

    - `host_dns`: `host_url` with every "https://" and then every "http://"
      removed (the same rule as a region's address), e.g. "console.example.com"
      or "console.example.com:8443/base";
    - `ssl`: whether `host_url` starts with "https://" (any letter case);
    - `key`: `username` (empty when None), "@" and `host_dns`;
    - `hash_text`: "k8s-" and `key`; `hash_key`: the lower-case MD5 hex digest
      of `hash_text`.

    The dictionary form (`to_dict` / `from_dict`) uses the six stored field
    names as keys, plus "password" when one was set, and leaves out fields
    that are None; every value is text. It is meant for the owner-only
    settings file and must not be logged.
    """

    _FIELDS = ("host_url", "email", "refresh_token", "username", "region_name", "cluster_name")

    def __init__(self, host_url=None, email=None, refresh_token=None, username=None,
                 region_name=None, cluster_name=None):
        self.host_url = _opt_text("host_url", host_url)
        self.email = _opt_text("email", email)
        self.refresh_token = _opt_text("refresh_token", refresh_token)
        self.username = _opt_text("username", username)
        self.region_name = _opt_text("region_name", region_name)
        self.cluster_name = _opt_text("cluster_name", cluster_name)
        self._pw_pad = b""
        self._pw_masked = b""

    # password, in memory only
    def set_password(self, password) -> None:
        """Keep `password` (masked in memory); None or empty text forgets it."""
        _opt_text("password", password)
        if not password:
            self._pw_pad, self._pw_masked = b"", b""
            return
        data = password.encode("utf-8")
        pad = os.urandom(len(data))
        self._pw_pad = pad
        self._pw_masked = bytes(a ^ b for a, b in zip(data, pad))

    @property
    def password_in_plain_text(self):
        """The password given to `set_password`, or None."""
        if not self._pw_masked:
            return None
        return bytes(a ^ b for a, b in zip(self._pw_masked, self._pw_pad)).decode("utf-8")

    @property
    def has_password(self) -> bool:
        return bool(self._pw_masked)

    # derived identity
    @property
    def host_dns(self) -> str:
        return (self.host_url or "").replace("https://", "").replace("http://", "")

    @property
    def ssl(self) -> bool:
        return (self.host_url or "").lower().startswith("https://")

    @property
    def key(self) -> str:
        return f"{self.username or ''}@{self.host_dns}"

    @property
    def hash_text(self) -> str:
        return f"k8s-{self.key}"

    @property
    def hash_key(self) -> str:
        return hashlib.md5(self.hash_text.encode("utf-8")).hexdigest()

    # dictionary form
    def to_dict(self) -> dict:
        """The stored fields that are not None, by name, and the password when set."""
        out = {name: getattr(self, name) for name in self._FIELDS if getattr(self, name) is not None}
        password = self.password_in_plain_text
        if password:
            out["password"] = password
        return out

    @staticmethod
    def from_dict(d) -> "K8sConfig":
        """Rebuild a record from `to_dict`'s form (keys in any letter case).

        Raises TypeError when `d` is not a dictionary or a value is neither
        text nor None, and ValueError when "host_url" is missing or empty.
        Unknown keys are ignored.
        """
        if not isinstance(d, dict):
            raise TypeError(f"K8sConfig.from_dict needs a dict, got {type(d).__name__}")
        values = {str(k).lower(): v for k, v in d.items()}
        if not values.get("host_url"):
            raise ValueError("K8sConfig dictionary has no host_url")
        conf = K8sConfig(**{name: values.get(name) for name in K8sConfig._FIELDS})
        conf.set_password(values.get("password"))
        return conf

    def __repr__(self) -> str:
        return (f"K8sConfig(host_url={self.host_url!r}, email={self.email!r}, "
                f"username={self.username!r}, region_name={self.region_name!r}, "
                f"cluster_name={self.cluster_name!r}, has_password={self.has_password})")

    def __str__(self) -> str:
        return self.key


class K8sAuthToken:
    """The result of a console login: `refresh_token`, `access_token`, `username`."""

    def __init__(self, refresh_token=None, access_token=None, username=None):
        self.refresh_token = refresh_token
        self.access_token = access_token
        self.username = username

    def __repr__(self) -> str:
        return (f"K8sAuthToken(username={self.username!r}, "
                f"has_access_token={bool(self.access_token)}, "
                f"has_refresh_token={bool(self.refresh_token)})")


class K8sClusterDefinition:
    """Name and region name of a cluster; both None until set from the console."""

    def __init__(self):
        self.name = None
        self.region_name = None

    def __repr__(self) -> str:
        return f"K8sClusterDefinition(name={self.name!r}, region_name={self.region_name!r})"


class ModelPrefix:
    """One model prefix of a cluster: its `key` and its `prefix` text."""

    def __init__(self, key=None, prefix=None):
        self.key = key
        self.prefix = prefix

    def __repr__(self) -> str:
        return f"ModelPrefix(key={self.key!r}, prefix={self.prefix!r})"


class ModelDeployment:
    """One model deployment of a cluster: its `key` and `name`."""

    def __init__(self, key=None, name=None):
        self.key = key
        self.name = name

    def __repr__(self) -> str:
        return f"ModelDeployment(key={self.key!r}, name={self.name!r})"


class ModelMetaVersion:
    """One version of a registered model; `id` is the same value as `version_id`."""

    def __init__(self, version_id=None, version=None, model_deployment=None, stage=None):
        self.version_id = version_id
        self.version = version
        self.model_deployment = model_deployment
        self.stage = stage

    @property
    def id(self):
        return self.version_id

    def __repr__(self) -> str:
        return (f"ModelMetaVersion(version_id={self.version_id!r}, version={self.version!r}, "
                f"stage={self.stage!r})")


class ModelMeta:
    """One registered model with its prefix and versions."""

    def __init__(self, model_id=None, name=None, model_prefix=None, model_versions=None):
        self.model_id = model_id
        self.name = name
        self.model_prefix = model_prefix
        self.model_versions = [] if model_versions is None else model_versions

    def __repr__(self) -> str:
        return (f"ModelMeta(model_id={self.model_id!r}, name={self.name!r}, "
                f"model_prefix={self.model_prefix!r}, versions={len(self.model_versions)})")


class ExternalServiceType(str, Enum):
    """Kinds of external service the console registers."""

    AIRFLOW = "AIRFLOW"
    MLFLOW = "MLFLOW"
    GRAFANA = "GRAFANA"

    @classmethod
    def from_value(cls, value) -> "ExternalServiceType":
        """The member whose value equals `value` (its `value` when it has one) in any letter case.

        Raises ValueError "<value> is not a valid <class>" otherwise.
        """
        raw = getattr(value, "value", value)
        text = str(raw).upper()
        for member in cls:
            if member.value.upper() == text:
                return member
        raise ValueError(f"{value} is not a valid {cls}")

    def __str__(self) -> str:
        return self.value


class ExternalService:
    """An external service of a cluster (workflow, experiment tracking, observability).

    `configuration` is the decoded JSON of the console's "configuration"
    (a dictionary or None). Text forms show only `key`, `name`, `url` and the type.
    """

    def __init__(self, key=None, name=None, url=None, service_type=None, oauth_key=None,
                 db_key=None, obj_key=None, git_key=None, configuration=None):
        self.key = key
        self.name = name
        self.url = url
        self.service_type = service_type
        self.oauth_key = oauth_key
        self.db_key = db_key
        self.obj_key = obj_key
        self.git_key = git_key
        self.configuration = configuration

    def __repr__(self) -> str:
        kind = getattr(self.service_type, "value", self.service_type)
        return (f"{type(self).__name__}(key={self.key!r}, name={self.name!r}, url={self.url!r}, "
                f"service_type={kind!r})")


class _TypedService(ExternalService):
    SERVICE_TYPE: ExternalServiceType

    def __init__(self, key=None, name=None, url=None, oauth_key=None, db_key=None, obj_key=None,
                 git_key=None, configuration=None):
        super().__init__(key=key, name=name, url=url, service_type=self.SERVICE_TYPE,
                         oauth_key=oauth_key, db_key=db_key, obj_key=obj_key, git_key=git_key,
                         configuration=configuration)


class WorkflowService(_TypedService):
    """The workflow service (type AIRFLOW); `git_key` names its repository, if any."""

    SERVICE_TYPE = ExternalServiceType.AIRFLOW


class ExperimentService(_TypedService):
    """The experiment tracking service (type MLFLOW)."""

    SERVICE_TYPE = ExternalServiceType.MLFLOW


class ObservabilityService(_TypedService):
    """The observability service (type GRAFANA)."""

    SERVICE_TYPE = ExternalServiceType.GRAFANA


class ModelVersionInfo:
    """A model version for model-host URLs.

    `version` is the version text (or None); `version_tag` is its path segment
    in model URLs: the text, blanks at both ends removed, percent-encoded so
    that it stays one segment ("1.2.0" stays "1.2.0"); empty for None.
    """

    def __init__(self, version=None, version_tag=""):
        self.version = version
        self.version_tag = version_tag

    @staticmethod
    def create_from_version(version) -> "ModelVersionInfo":
        _opt_text("version", version)
        tag = "" if version is None else quote(version.strip(), safe="")
        return ModelVersionInfo(version=version, version_tag=tag)

    def __repr__(self) -> str:
        return f"ModelVersionInfo(version={self.version!r}, version_tag={self.version_tag!r})"
