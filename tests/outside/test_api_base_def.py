"""The message and record modules api_base / api_def: names, wire form and round trips."""
import datetime as dt
import inspect
import json

import pandas as pd
import pytest

from tarvenacore import api_base, api_def
from peers.messages import RECORD_FIELDS, REPLY_FIELDS
from peers.worker import WorkerPeer, response
from tarvenacore.basekinds import CoreDef, TRVConn, TRVEng

REQUESTS = {
    "LoadRequest": ["conn_conf", "eng_conf"], "RunStepsRequest": ["step_dict_list", "reset_steps"],
    "GetSheetKitStateRequest": ["wait_for_free_sec"], "GetDFRequest": [],
    "ExportDataRequest": ["source_conn_conf", "conn_conf", "eng_conf", "step_dict_list"],
    "ProfileSheetKitRequest": ["profile_uuid", "title", "compare_to_original"], "XLImportRequest": ["file_name"],
    "GetFileStatusRequest": ["node_path_list", "recursive"], "UploadFilesRequest": [],
    "UploadFilesToCloudRequest": ["conn_conf"], "DownloadFilesRequest": ["node_path_list", "recursive"],
    "UploadWorkerFilesRequest": ["conn_conf", "source_path_list", "target_dir_path", "source_path_to_cut"],
    "CopyFilesRequest": ["source_path_list", "target_dir_path", "source_path_to_cut"],
    "GetObjectStorageMetaRequest": ["conn_conf", "prefix"], "GetSystemStatRequest": [], "PingRequest": [],
    "HeartBeatRequest": [], "CloneLogsRequest": [], "CreateProcessRequest": [],
    "KillProcessRequest": ["process_id", "process_uuid"], "KillProcessesRequest": ["process_id_list"],
    "RestartNodeSvcRequest": ["restart_reason_to_log"],
    "ReplicateNodeRequest": ["source_node_name", "source_node_dns", "source_node_pem_data"],
    "ViewLogsRequest": ["view_tarvena_log", "log_size_mb"],
    "StartExtSvcRequest": ["svc_name", "port", "dark_mode", "auto_start_after_failure", "singleton_service_per_node"],
    "RunTaskRequest": ["task_uuid", "task_file_path"], "CheckTaskStateRequest": ["task_uuid"],
    "CreateModelRequest": ["model_config", "status_check"], "RegisterModelRequest": ["model_dir"],
    "SearchModelsRequest": ["filter_string_b64", "max_results"],
}


@pytest.mark.parametrize("name, keywords", REQUESTS.items())
def test_every_request_and_its_reply_class(name, keywords):
    cls = getattr(api_def, name)
    assert issubclass(cls, api_base.TRVRequest)
    req = cls(**{k: None for k in keywords})
    d = json.loads(req.to_json())
    base = name[: -len("Request")]
    assert d["meta_type"] == "Request" and d["meta_name"] == base == req.name
    assert list(d)[2:] == keywords
    reply = getattr(api_def, base + "Response")
    assert issubclass(reply, api_base.TRVResponse)
    built = reply.from_dict({"meta_type": "Response", "meta_name": base})
    assert built.op_result is None


def test_heartbeat_is_skipped_from_logging_by_name():
    assert api_def.HeartBeatRequest().name in CoreDef.REQUESTS_TO_SKIP_LOGGING


def test_unknown_keyword_refused():
    with pytest.raises(TypeError):
        api_def.PingRequest(bogus=1)


def test_every_reply_kind_has_a_row_in_the_peers_message_table():
    kinds = {name[: -len("Request")] for name in REQUESTS}
    assert kinds == set(REPLY_FIELDS)
    assert set(WorkerPeer.ROUTES) <= set(REPLY_FIELDS)


@pytest.mark.parametrize("name", REPLY_FIELDS)
def test_reply_fields_read_back(name):
    reply = getattr(api_def, name + "Response")
    assert set(REPLY_FIELDS[name]) == set(reply.FIELDS)


@pytest.mark.parametrize("kind, fields", RECORD_FIELDS.items())
def test_record_fields_are_the_records(kind, fields):
    record = getattr(api_def, kind)
    accepted = set(inspect.signature(record).parameters)
    assert set(fields) - {"children", "children_loaded"} <= accepted
    assert set(fields) >= accepted


@pytest.mark.parametrize("name, fields", [
    ("CreateModel", {"state": "Completed", "model_config": {"model_name": "m"}}),  # build state beside the record
    ("CreateModel", {"model_config": {"model_name": "m", "build_state": "Completed"}}),
    ("CheckTaskState", {"task_state": "SUCCESS", "os_pid": 4, "exit_code": 0}),
    ("GetObjectStorageMeta", {"meta_list": [{"key": "a/", "children": [{"key": "a/x", "bytes": 3}]}]}),
    # shapes: extra fields one list further down, a list where one record is, one where a list is, null, text
    ("GetObjectStorageMeta", {"meta_list": [{"key": "a/", "children": [[{"key": "a/x", "bytes": 3}]]}]}),
    ("GetObjectStorageMeta", {"meta_list": [{"key": "a/", "children": {"key": "a/x"}}]}),
    ("GetObjectStorageMeta", {"meta_list": None}),
    ("GetFileStatus", {"file_status_list": [[{"file_path": "a", "mode": 420}]]}),
    ("GetFileStatus", {"file_status_list": {"file_path": "a"}}),
    ("CreateModel", {"model_config": [{"model_name": "m", "state": "Completed"}]}),
    ("CreateModel", {"model_config": '{"model_name": "m", "build_state": "Completed"}'}),
    ("CreateModel", {"model_config": None}),
])
def test_a_peer_reply_outside_the_protocol_layout_is_refused(name, fields):
    with pytest.raises(AssertionError, match="fields the protocol does not give|holds"):
        response(name, **fields)


@pytest.mark.parametrize("name, fields", [
    ("GetFileStatus", {"file_status_list": None}),                   # a status reply without its list
    ("GetFileStatus", {"file_status_list": []}),
    ("GetObjectStorageMeta", {"meta_list": [{"key": "a/", "is_folder": True, "children": []}]}),
    ("GetObjectStorageMeta", {}),                                      # a failed listing carries no list
    ("CreateModel", {"model_config": {"model_name": "m", "state": "Completed", "errors": [], "model_dir": "/m"}}),
    ("CheckTaskState", {"task_state": "SUCCESS", "os_pid": 4}),       # the task's state and its process
])
def test_a_peer_reply_in_the_protocol_layout_passes(name, fields):
    assert json.loads(response(name, **fields))["meta_name"] == name


def test_reply_records_are_rebuilt():
    when = dt.datetime(2024, 5, 1, 12, 0, tzinfo=dt.timezone.utc)
    folder = api_def.ObjectStorageMeta(key="a/", name="a", prefix="", is_folder=True, level=0)
    folder.children = [api_def.ObjectStorageMeta(key="a/x.csv", name="x.csv", prefix="a/", level=1, size=3,
                                                 last_modified=when)]
    folder.children_loaded = api_def.StorageMetaChildrenLoadStatus.LOADED
    wire = json.loads(api_def.GetObjectStorageMetaResponse(meta_list=[folder]).to_json())
    got = api_def.GetObjectStorageMetaResponse.from_dict(wire).meta_list[0]
    assert got.children_loaded == api_def.StorageMetaChildrenLoadStatus.LOADED
    assert got.children[0].last_modified == when and got.children[0].size == 3

    status = api_def.FileStatus(file_path="/w/a", file_size=10, file_epoch=1.5)
    wire = json.loads(api_def.GetFileStatusResponse(file_status_list=[status]).to_json())
    assert api_def.GetFileStatusResponse.from_dict(wire).file_status_list == [status]

    cfg = api_def.ModelConfig(model_name="m", problem_type="regression", score=0.5, target="y", state="Completed",
                              errors=["slow"], model_dir="/w/models/m")
    wire = json.loads(api_def.CreateModelResponse(model_config=cfg).to_json())
    back = api_def.CreateModelResponse.from_dict(wire).model_config
    assert back.to_dict() == cfg.to_dict() and api_def.ModelConfig.load(cfg.to_json()).model_name == "m"
    assert (back.state, back.errors, back.model_dir) == ("Completed", ["slow"], "/w/models/m")
    assert api_def.CheckTaskStateResponse.from_dict({"task_state": "SUCCESS"}).task_state == api_def.TaskState.SUCCESS


def test_model_header_meta_built_empty():
    meta = api_def.ModelAPIHeaderMeta()
    assert list(vars(meta)) == ["model_id", "model_version", "model_deployment_key", "pod_name", "model_prefix",
                                "model_name", "traffic_weight", "extra_config", "auth_detail"]


@pytest.mark.parametrize("conf, kind", [
    (api_base.LocalFileConnConf(file_path="/d/sales.csv", sampling_method="TOP", sample_size=50), TRVConn.DISKVIEW),
    (api_base.WorkerFileConnConf(), TRVConn.WORKER_FILE),
    (api_base.S3ConnConf(aws_access_key_id="AKIA", aws_secret_access_key="s3cr3t", aws_session_token="tok",
                         endpoint_url="http://127.0.0.1:1", s3_bucket="b"), TRVConn.S3),
])
def test_conn_conf_round_trip(conf, kind):
    assert conf.conn_type == kind
    assert api_base.ConnConfClassFactory.get_conn_conf_class(kind) is type(conf)
    for form in (conf.to_dict(), conf.to_json()):
        back = api_base.ConnConfFactory.create_or_get(form)
        assert type(back) is type(conf) and vars(back) == vars(conf)
    assert api_base.ConnConfFactory.create_or_get(conf) is conf


def test_conn_conf_views():
    local = api_base.LocalFileConnConf(file_path="/d/Sales.TRV")
    assert local.is_trv_file and local.sheetkit_name == "Sales" and local.friendly_desc == "Sales.TRV"
    assert local.sample_size_app == CoreDef.SAMPLING_SIZE_DEFAULT_APP
    assert not api_base.WorkerFileConnConf().is_trv_file
    assert api_base.LocalFileConnConf(sample_size=7).sample_size_app == 7


def test_copy_secure_drops_credentials_only():
    s3 = api_base.S3ConnConf(aws_access_key_id="AKIA", aws_secret_access_key="s3cr3t", aws_session_token="tok",
                             s3_bucket="b", aws_region="eu-west-1")
    safe = s3.copy_secure()
    assert type(safe) is api_base.S3ConnConf and safe is not s3 and safe.conn_type is TRVConn.S3
    assert (safe.aws_access_key_id, safe.aws_secret_access_key, safe.aws_session_token) == (None, None, None)
    assert (safe.s3_bucket, safe.aws_region) == ("b", "eu-west-1") and s3.aws_secret_access_key == "s3cr3t"
    assert "s3cr3t" not in repr(s3) and "s3cr3t" not in str(s3)


def test_in_memory_frame_writes_as_empty_text():
    df = pd.DataFrame({"a": [1]})
    conf = api_base.InMemoryConnConf(df=df)
    assert conf.df is df and conf.to_dict()["df"] == "" and conf.conn_type == TRVConn.IN_MEMORY


@pytest.mark.parametrize("value, error", [({"file_path": "x"}, ValueError), ({"conn_type": "NOPE"}, ValueError),
                                          (12, TypeError), ("{not json", ValueError)])
def test_conn_conf_factory_errors(value, error):
    with pytest.raises(error):
        api_base.ConnConfFactory.create_or_get(value)


def test_conn_conf_factory_none():
    assert api_base.ConnConfFactory.create_or_get(None) is None


def test_every_connection_kind_has_its_own_record_class():
    classes = [api_base.ConnConfClassFactory.get_conn_conf_class(kind) for kind in TRVConn]
    assert len(set(classes)) == len(TRVConn)
    for kind, cls in zip(TRVConn, classes):
        conf = cls(uuid="u")
        assert conf.conn_type is kind and "uuid" in cls.FIELDS
        assert kind.is_relational == isinstance(conf, api_base.DatabaseConnConf)
        back = api_base.ConnConfFactory.create_or_get(conf.to_json())
        assert type(back) is cls and vars(back) == vars(conf)


@pytest.mark.parametrize("value, cls, eng", [
    ("AUTO", api_base.EngConf, TRVEng.AUTO), ("spark", api_base.SparkEngConf, TRVEng.SPARK),
    ({"eng_type": "PANDAS"}, api_base.EngConf, TRVEng.PANDAS), ('{"eng_type": "SPARK"}', api_base.SparkEngConf, TRVEng.SPARK),
    (None, api_base.EngConf, TRVEng.AUTO),
])
def test_eng_conf_factory(value, cls, eng):
    conf = api_base.EngConfFactory.create_or_get(value)
    assert type(conf) is cls and conf.eng_type == eng
    assert api_base.EngConfFactory.create_or_get(conf) is conf
    assert api_base.SparkEngConf().eng_type == TRVEng.SPARK


def test_request_with_records_round_trips():
    req = api_def.ExportDataRequest(source_conn_conf=api_base.WorkerFileConnConf(),
                                    conn_conf=api_base.LocalFileConnConf(file_path="/o.csv"),
                                    eng_conf=api_base.SparkEngConf(), step_dict_list=[{"a": 1}])
    back = api_def.ExportDataRequest.from_json(req.to_json())
    assert isinstance(back.conn_conf, api_base.LocalFileConnConf) and back.conn_conf.file_path == "/o.csv"
    assert isinstance(back.eng_conf, api_base.SparkEngConf) and back.step_dict_list == [{"a": 1}]


def test_empty_response():
    r = api_base.EmptyResponse(op_result="x")
    assert r.op_result == "x" and isinstance(r, api_base.TRVResponse)
