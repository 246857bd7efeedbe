"""Requests, responses and records of the worker websocket protocol.

Every request is a `TRVRequest` built by keyword; the reply to a request named
"X" ("XRequest") is built by the websocket client from the reply object with
`XResponse.from_dict` (looked up by the reply's "meta_name"). Replies whose
only content is the outcome ("result") carry nothing but `op_result`.

Records: `FileStatus`, `ObjectStorageMeta` (with `StorageMetaChildrenLoadStatus`),
`TaskState`, `ModelConfig`, `ModelAPIHeaderMeta`, `ModelSearchResults`.
"""
from __future__ import annotations

import datetime as _dt
import enum
import json
from typing import Any

from tarvenacore.api_base import (ConnConfFactory, EngConfFactory, TRVRequest, TRVResponse,  # noqa: F401
                                  to_plain)

_conn = ConnConfFactory.create_or_get
_eng = EngConfFactory.create_or_get


# --- records --------------------------------------------------------------------

class FileStatus:
    """Status of one listed file: path, size in bytes and modification time (epoch seconds)."""

    def __init__(self, file_path: str | None = None, file_size: int | None = None,
                 file_epoch: float | None = None):
        self.file_path = file_path
        self.file_size = file_size
        self.file_epoch = file_epoch

    def to_dict(self) -> dict:
        return {"file_path": self.file_path, "file_size": self.file_size, "file_epoch": self.file_epoch}

    @staticmethod
    def from_dict(d: dict) -> "FileStatus":
        return FileStatus(file_path=d.get("file_path"), file_size=d.get("file_size"),
                          file_epoch=d.get("file_epoch"))

    def __eq__(self, other):
        return isinstance(other, FileStatus) and self.to_dict() == other.to_dict()

    def __repr__(self):
        return f"FileStatus({self.file_path!r}, {self.file_size!r}, {self.file_epoch!r})"


class StorageMetaChildrenLoadStatus(str, enum.Enum):
    """Whether the children of a storage listing entry were listed."""

    NOT_LOADED = "NOT_LOADED"
    LOADED = "LOADED"


class ObjectStorageMeta:
    """One entry of an object-storage (or local tree) listing."""

    def __init__(self, key: str | None = None, name: str | None = None, prefix: str | None = None,
                 is_folder: bool = False, level: int = 0, size: int | None = None,
                 last_modified: _dt.datetime | None = None):
        self.key = key
        self.name = name
        self.prefix = prefix
        self.is_folder = is_folder
        self.level = level
        self.size = size
        self.last_modified = last_modified
        self.children: list[ObjectStorageMeta] = []
        self.children_loaded = StorageMetaChildrenLoadStatus.NOT_LOADED

    def to_dict(self) -> dict:
        d = {k: to_plain(v) for k, v in vars(self).items()}
        return d

    @staticmethod
    def from_dict(d: dict) -> "ObjectStorageMeta":
        last = d.get("last_modified")
        if isinstance(last, str):
            last = _dt.datetime.fromisoformat(last)
        meta = ObjectStorageMeta(key=d.get("key"), name=d.get("name"), prefix=d.get("prefix"),
                                 is_folder=bool(d.get("is_folder", False)), level=d.get("level", 0),
                                 size=d.get("size"), last_modified=last)
        meta.children = [ObjectStorageMeta.from_dict(c) for c in d.get("children") or []]
        meta.children_loaded = StorageMetaChildrenLoadStatus(d.get("children_loaded", "NOT_LOADED"))
        return meta

    def __repr__(self):
        return f"ObjectStorageMeta({self.key!r})"


class TaskState(str, enum.Enum):
    """State of a task run on a worker."""

    UNKNOWN = "UNKNOWN"
    RUNNING = "RUNNING"
    SUCCESS = "SUCCESS"
    ERROR = "ERROR"


class ModelConfig:
    """The configuration of a built model."""

    # `state`, `errors` and `model_dir` are the worker's: a build reply's
    # configuration says how far the build got ("Completed" once done), what
    # went wrong and where the built model is kept.
    FIELDS = ("model_name", "problem_type", "version_name", "final_model", "score", "target",
              "model_signature_json", "model_dir", "state", "errors")

    def __init__(self, model_name: str | None = None, problem_type: str | None = None,
                 version_name: str | None = None, final_model: str | None = None, score: float | None = None,
                 target: str | None = None, model_signature_json: str | None = None,
                 model_dir: str | None = None, state: str | None = None, errors: Any = None):
        self.model_name = model_name
        self.problem_type = problem_type
        self.version_name = version_name
        self.final_model = final_model
        self.score = score
        self.target = target
        self.model_signature_json = model_signature_json
        self.model_dir = model_dir
        self.state = state
        self.errors = errors

    def to_dict(self) -> dict:
        return {k: to_plain(getattr(self, k)) for k in self.FIELDS}

    def to_json(self) -> str:
        return json.dumps(self.to_dict())

    @staticmethod
    def from_dict(d: dict) -> "ModelConfig":
        if not isinstance(d, dict):
            raise TypeError(f"ModelConfig.from_dict needs a dict, got {type(d).__name__}")
        return ModelConfig(**{k: d[k] for k in ModelConfig.FIELDS if k in d})

    @staticmethod
    def load(value: dict | str | bytes) -> "ModelConfig":
        """From a dictionary or its JSON text."""
        if isinstance(value, ModelConfig):
            return value
        if isinstance(value, (str, bytes)):
            value = json.loads(value)
        return ModelConfig.from_dict(value)

    def __repr__(self):
        return f"ModelConfig({self.model_name!r}, {self.version_name!r})"


class ModelAPIHeaderMeta:
    """Metadata a model host sends in its reply headers; built empty, then filled."""

    def __init__(self):
        self.model_id: int | None = None
        self.model_version: str | None = None
        self.model_deployment_key: str | None = None
        self.pod_name: str | None = None
        self.model_prefix: str | None = None
        self.model_name: str | None = None
        self.traffic_weight: int | None = None
        self.extra_config: Any = None
        self.auth_detail: Any = None

    def to_dict(self) -> dict:
        return {k: to_plain(v) for k, v in vars(self).items()}


class ModelSearchResults:
    """Results of a model search, passed on to the caller as they came."""

    def __init__(self, results: list | None = None, next_page_token: str | None = None):
        self.results = results if results is not None else []
        self.next_page_token = next_page_token

    def to_dict(self) -> dict:
        return {"results": to_plain(self.results), "next_page_token": self.next_page_token}

    @staticmethod
    def from_dict(d: dict | None) -> "ModelSearchResults":
        d = d or {}
        return ModelSearchResults(results=d.get("results"), next_page_token=d.get("next_page_token"))


def _file_status_list(v):
    return [x if isinstance(x, FileStatus) else FileStatus.from_dict(x) for x in v]


def _meta_list(v):
    return [x if isinstance(x, ObjectStorageMeta) else ObjectStorageMeta.from_dict(x) for x in v]


def _model_config(v):
    return ModelConfig.load(v)


# --- requests and responses ---------------------------------------------------------

def _request(name: str, fields: dict | None = None, loaders: dict | None = None):
    cls = type(name, (TRVRequest,), {"FIELDS": dict(fields or {}), "FIELD_LOADERS": dict(loaders or {}),
                                     "__module__": __name__,
                                     "__doc__": f"The {name[:-len('Request')]} request."})
    return cls


def _response(name: str, fields: dict | None = None, loaders: dict | None = None):
    cls = type(name, (TRVResponse,), {"FIELDS": dict(fields or {}), "FIELD_LOADERS": dict(loaders or {}),
                                      "__module__": __name__,
                                      "__doc__": f"The reply to the {name[:-len('Response')]} request."})
    return cls


_CONN = {"conn_conf": _conn}

LoadRequest = _request("LoadRequest", {"conn_conf": None, "eng_conf": None},
                       {"conn_conf": _conn, "eng_conf": _eng})
LoadResponse = _response("LoadResponse")
RunStepsRequest = _request("RunStepsRequest", {"step_dict_list": [], "reset_steps": False})
RunStepsResponse = _response("RunStepsResponse")
GetSheetKitStateRequest = _request("GetSheetKitStateRequest", {"wait_for_free_sec": 0})
# A state reply without a step list or issue list leaves them None (the
# handle then keeps the steps it recorded).
GetSheetKitStateResponse = _response("GetSheetKitStateResponse",
                                     {"busy": False, "step_dict_list": None, "async_op_issues_json_list": None})
GetDFRequest = _request("GetDFRequest")
GetDFResponse = _response("GetDFResponse")
ExportDataRequest = _request("ExportDataRequest",
                             {"source_conn_conf": None, "conn_conf": None, "eng_conf": None, "step_dict_list": []},
                             {"source_conn_conf": _conn, "conn_conf": _conn, "eng_conf": _eng})
ExportDataResponse = _response("ExportDataResponse")
ProfileSheetKitRequest = _request("ProfileSheetKitRequest",
                                  {"profile_uuid": None, "title": None, "compare_to_original": False})
ProfileSheetKitResponse = _response("ProfileSheetKitResponse")
XLImportRequest = _request("XLImportRequest", {"file_name": None})
XLImportResponse = _response("XLImportResponse", {"dp_content": None, "dp_err_warning": None})
GetFileStatusRequest = _request("GetFileStatusRequest", {"node_path_list": [], "recursive": False})
GetFileStatusResponse = _response("GetFileStatusResponse", {"file_status_list": []},
                                  {"file_status_list": _file_status_list})
UploadFilesRequest = _request("UploadFilesRequest")
UploadFilesResponse = _response("UploadFilesResponse")
UploadFilesToCloudRequest = _request("UploadFilesToCloudRequest", {"conn_conf": None}, _CONN)
UploadFilesToCloudResponse = _response("UploadFilesToCloudResponse")
DownloadFilesRequest = _request("DownloadFilesRequest", {"node_path_list": [], "recursive": False})
DownloadFilesResponse = _response("DownloadFilesResponse")
UploadWorkerFilesRequest = _request("UploadWorkerFilesRequest",
                                    {"conn_conf": None, "source_path_list": [], "target_dir_path": None,
                                     "source_path_to_cut": None}, _CONN)
UploadWorkerFilesResponse = _response("UploadWorkerFilesResponse")
CopyFilesRequest = _request("CopyFilesRequest",
                            {"source_path_list": [], "target_dir_path": None, "source_path_to_cut": None})
CopyFilesResponse = _response("CopyFilesResponse")
GetObjectStorageMetaRequest = _request("GetObjectStorageMetaRequest", {"conn_conf": None, "prefix": None}, _CONN)
GetObjectStorageMetaResponse = _response("GetObjectStorageMetaResponse", {"meta_list": []},
                                         {"meta_list": _meta_list})
GetSystemStatRequest = _request("GetSystemStatRequest")
GetSystemStatResponse = _response("GetSystemStatResponse", {"system_stat": None, "node_version": None})
PingRequest = _request("PingRequest")
PingResponse = _response("PingResponse")
HeartBeatRequest = _request("HeartBeatRequest")
HeartBeatResponse = _response("HeartBeatResponse")
CloneLogsRequest = _request("CloneLogsRequest")
CloneLogsResponse = _response("CloneLogsResponse")
CreateProcessRequest = _request("CreateProcessRequest")
CreateProcessResponse = _response("CreateProcessResponse", {"process_id": None, "os_pid": None})
KillProcessRequest = _request("KillProcessRequest", {"process_id": None, "process_uuid": None})
KillProcessResponse = _response("KillProcessResponse")
KillProcessesRequest = _request("KillProcessesRequest", {"process_id_list": []})
KillProcessesResponse = _response("KillProcessesResponse")
RestartNodeSvcRequest = _request("RestartNodeSvcRequest", {"restart_reason_to_log": None})
RestartNodeSvcResponse = _response("RestartNodeSvcResponse")
ReplicateNodeRequest = _request("ReplicateNodeRequest",
                                {"source_node_name": None, "source_node_dns": None, "source_node_pem_data": None})
ReplicateNodeResponse = _response("ReplicateNodeResponse")
ViewLogsRequest = _request("ViewLogsRequest", {"view_tarvena_log": True, "log_size_mb": None})
ViewLogsResponse = _response("ViewLogsResponse", {"tarvena_log": None})
StartExtSvcRequest = _request("StartExtSvcRequest",
                              {"svc_name": None, "port": None, "dark_mode": False,
                               "auto_start_after_failure": False, "singleton_service_per_node": False})
StartExtSvcResponse = _response("StartExtSvcResponse", {"port": None, "options": None})
RunTaskRequest = _request("RunTaskRequest", {"task_uuid": None, "task_file_path": None})
RunTaskResponse = _response("RunTaskResponse")
CheckTaskStateRequest = _request("CheckTaskStateRequest", {"task_uuid": None})
CheckTaskStateResponse = _response("CheckTaskStateResponse", {"task_state": TaskState.UNKNOWN, "os_pid": None},
                                   {"task_state": TaskState})
CreateModelRequest = _request("CreateModelRequest", {"model_config": None, "status_check": False},
                              {"model_config": _model_config})
CreateModelResponse = _response("CreateModelResponse", {"model_config": None}, {"model_config": _model_config})
RegisterModelRequest = _request("RegisterModelRequest", {"model_dir": None})
RegisterModelResponse = _response("RegisterModelResponse")
SearchModelsRequest = _request("SearchModelsRequest", {"filter_string_b64": None, "max_results": None})
SearchModelsResponse = _response("SearchModelsResponse", {"model_search_results": None},
                                 {"model_search_results": ModelSearchResults.from_dict})
