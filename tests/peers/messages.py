"""The fields of the messages our peers send, one table per message kind.

A peer builds a reply from these tables and nothing else: the client must
read a reply in the layout the worker protocol gives it, so a peer that
shaped its replies after what the client happens to read would only prove
that the two agree. `response()` of the worker peer checks every reply it
builds against `REPLY_FIELDS` (and the records inside it against
`RECORD_FIELDS`); a test checks the tables against the message module and
every route of the peers against the tables.

`REPLY_FIELDS`: reply name (without "Response") -> the fields the reply
carries beside its result (the result itself travels in the footer).
`REPLY_RECORDS`: (reply name, field) -> the record kind held there, as one
record or a list of them. `RECORD_FIELDS`: record kind -> its fields; a
record kind whose fields belong to the worker alone (passed on unread) is
absent from it.
"""
from __future__ import annotations

REPLY_FIELDS: dict[str, tuple[str, ...]] = {
    "Load": (), "RunSteps": (), "GetDF": (), "ExportData": (), "ProfileSheetKit": (),
    "GetSheetKitState": ("busy", "step_dict_list", "async_op_issues_json_list"),
    "XLImport": ("dp_content", "dp_err_warning"),
    "GetFileStatus": ("file_status_list",),
    "UploadFiles": (), "UploadFilesToCloud": (), "DownloadFiles": (), "UploadWorkerFiles": (), "CopyFiles": (),
    "GetObjectStorageMeta": ("meta_list",),
    "GetSystemStat": ("system_stat", "node_version"),
    "Ping": (), "HeartBeat": (), "CloneLogs": (),
    "CreateProcess": ("process_id", "os_pid"),
    "KillProcess": (), "KillProcesses": (), "RestartNodeSvc": (), "ReplicateNode": (),
    "ViewLogs": ("tarvena_log",),
    "StartExtSvc": ("port", "options"),
    "RunTask": (),
    "CheckTaskState": ("task_state",),
    "CreateModel": ("model_config",),
    "RegisterModel": (),
    "SearchModels": ("model_search_results",),
}

REPLY_RECORDS: dict[tuple[str, str], str] = {
    ("GetFileStatus", "file_status_list"): "FileStatus",
    ("GetObjectStorageMeta", "meta_list"): "ObjectStorageMeta",
    ("CreateModel", "model_config"): "ModelConfig",
}

RECORD_FIELDS: dict[str, tuple[str, ...]] = {
    "FileStatus": ("file_path", "file_size", "file_epoch"),
    "ObjectStorageMeta": ("key", "name", "prefix", "is_folder", "level", "size", "last_modified", "children",
                          "children_loaded"),
    # the configuration a user gives, and what the worker adds as it builds
    "ModelConfig": ("model_name", "problem_type", "version_name", "final_model", "score", "target",
                    "model_signature_json", "model_dir", "state", "errors"),
}

# records that hold records of their own kind
NESTED_RECORDS: dict[tuple[str, str], str] = {("ObjectStorageMeta", "children"): "ObjectStorageMeta"}


def check_record(kind: str, value) -> None:
    """Raises AssertionError for a record (or list of records) of `kind` with
    a field its table does not give."""
    if value is None:
        return
    for item in value if isinstance(value, list) else [value]:
        if not isinstance(item, dict):
            continue  # a record given whole (already in its wire form) or a deliberately broken one
        extra = set(item) - set(RECORD_FIELDS[kind])
        assert not extra, f"{kind} record with fields the protocol does not give: {sorted(extra)}"
        for (owner, field), inner in NESTED_RECORDS.items():
            if owner == kind:
                check_record(inner, item.get(field))


def check_reply(meta_name: str, fields: dict) -> None:
    """Raises AssertionError for a reply of a known kind that carries a field
    its table does not give (or a record with such a field). A name that is
    no reply of the protocol is passed: a peer sends one to test refusal."""
    if meta_name not in REPLY_FIELDS:
        return
    extra = set(fields) - set(REPLY_FIELDS[meta_name])
    assert not extra, f"{meta_name} reply with fields the protocol does not give: {sorted(extra)}"
    for (name, field), kind in REPLY_RECORDS.items():
        if name == meta_name:
            check_record(kind, fields.get(field))
