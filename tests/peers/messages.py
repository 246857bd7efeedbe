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
`REPLY_RECORDS`: (reply name, field) -> the record kind held there and its
shape: one record or a list of them (null only where `NULLABLE` lets it be).
`RECORD_FIELDS`: record kind -> its fields; a record kind whose fields belong
to the worker alone (passed on unread) is absent from it. `NESTED_RECORDS`:
(record kind, field) -> the kind and shape of the records held there.

The cluster console's REST replies have tables of their own, in the layout
the console client reads: `CONSOLE_FIELDS` (message kind -> its keys, the
objects inside a reply included), `CONSOLE_NESTED` ((kind, key) -> the kind
and shape of what is held there: one object or a list of them) and
`CONSOLE_ROUTES` ((method, route) -> the kind and shape of a success reply:
one object, a list of them, or text the client does not read by key). The
shapes are kept as strictly as the keys: one object is a JSON object (never
null, a list or text), a list holds objects and nothing else, and a route
that answers with JSON answers with no text (only a reply the client does
not read may come without a body). A failed reply (status 400 and above) is
a page or text, an "Error", or a list of messages (texts or "Error"s). The
console peer checks every reply its routes build with `check_console_reply`;
a test checks that every route of its route table has a row.
"""
from __future__ import annotations

# shapes of a reply and of what a field holds
ONE, LIST, TEXT = "one", "list", "text"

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
    "CheckTaskState": ("task_state", "os_pid"),
    "CreateModel": ("model_config",),
    "RegisterModel": (),
    "SearchModels": ("model_search_results",),
}

REPLY_RECORDS: dict[tuple[str, str], tuple[str, str]] = {
    ("GetFileStatus", "file_status_list"): ("FileStatus", LIST),
    ("GetObjectStorageMeta", "meta_list"): ("ObjectStorageMeta", LIST),
    ("CreateModel", "model_config"): ("ModelConfig", ONE),
}

# reply fields that may hold null in place of their records
NULLABLE: set[tuple[str, str]] = {("GetFileStatus", "file_status_list")}

RECORD_FIELDS: dict[str, tuple[str, ...]] = {
    "FileStatus": ("file_path", "file_size", "file_epoch"),
    "ObjectStorageMeta": ("key", "name", "prefix", "is_folder", "level", "size", "last_modified", "children",
                          "children_loaded"),
    # the configuration a user gives, and what the worker adds as it builds
    "ModelConfig": ("model_name", "problem_type", "version_name", "final_model", "score", "target",
                    "model_signature_json", "model_dir", "state", "errors"),
}

# records that hold records of their own kind
NESTED_RECORDS: dict[tuple[str, str], tuple[str, str]] = {
    ("ObjectStorageMeta", "children"): ("ObjectStorageMeta", LIST)}


def _check_value(kind: str, shape: str, value, where: str, fields: dict, nested: dict) -> None:
    """`value` is one object of `kind` (shape ONE) or a list of them (LIST),
    every object holding only the fields of its kind, nested ones likewise."""
    if shape == LIST:
        assert isinstance(value, list), f"{where} holds a list of {kind}, not {type(value).__name__}"
        for item in value:
            _check_value(kind, ONE, item, where, fields, nested)
        return
    assert isinstance(value, dict), f"{where} holds one {kind} object, not {type(value).__name__}"
    extra = set(value) - set(fields[kind])
    assert not extra, f"{kind} record with fields the protocol does not give: {sorted(extra)}"
    for (owner, key), (inner, inner_shape) in nested.items():
        if owner == kind and key in value:
            _check_value(inner, inner_shape, value[key], f"{where}: {kind}.{key}", fields, nested)


def check_record(kind: str, value) -> None:
    """Raises AssertionError for a record of `kind` (None: no record) that is
    no object or holds a field its table does not give."""
    if value is not None:
        _check_value(kind, ONE, value, kind, RECORD_FIELDS, NESTED_RECORDS)


def check_reply(meta_name: str, fields: dict) -> None:
    """Raises AssertionError for a reply of a known kind that carries a field
    its table does not give (or a record with such a field). A name that is
    no reply of the protocol is passed: a peer sends one to test refusal."""
    if meta_name not in REPLY_FIELDS:
        return
    extra = set(fields) - set(REPLY_FIELDS[meta_name])
    assert not extra, f"{meta_name} reply with fields the protocol does not give: {sorted(extra)}"
    for (name, field), (kind, shape) in REPLY_RECORDS.items():
        if name == meta_name and field in fields and not (fields[field] is None and (name, field) in NULLABLE):
            _check_value(kind, shape, fields[field], f"{name}.{field}", RECORD_FIELDS, NESTED_RECORDS)


# --- the cluster console ----------------------------------------------------------

CONSOLE_API = "/console/api/"

CONSOLE_FIELDS: dict[str, tuple[str, ...]] = {
    # the token API
    "Login": ("access", "refresh", "username"),
    "Renewal": ("access", "username"),
    # a failed reply, as the client's error rules read it
    "Error": ("msg", "details"),
    "ClusterDefinition": ("NAME", "REGION_NAME"),
    "WorkerCounter": ("new_counter",),
    "WorkerSize": ("name", "cpu_cores", "memory_gb", "gpus", "default", "distributed"),
    "WorkerImage": ("url", "version", "min_app_version", "rec_app_version", "startup_script_b64", "order"),
    "WorkerPod": ("name", "display_name", "instance_id", "wn_type", "state", "container_image",
                  "additional_params_dict"),
    "Connection": ("uuid", "name", "tree_path", "connection_type", "conn_conf", "can_write", "owner_email"),
    "NewConnection": ("uuid",),
    "ModelPrefix": ("key", "prefix"),
    "Model": ("id", "name", "model_prefix", "model_versions"),
    "NewModel": ("id",),
    "ModelVersion": ("id", "version", "model_deployment", "stage", "draft"),
    "ModelDeployment": ("key", "name"),
    "ExternalService": ("service_type", "key", "name", "url", "oauth_key", "db_key", "obj_key", "git_key",
                        "configuration"),
    "Token": ("token",),
    # a success whose body the client does not read
    "Unread": (),
}

CONSOLE_NESTED: dict[tuple[str, str], tuple[str, str]] = {
    ("WorkerPod", "wn_type"): ("WorkerSize", ONE),
    ("Model", "model_prefix"): ("ModelPrefix", ONE),
    ("Model", "model_versions"): ("ModelVersion", LIST),
    ("ModelVersion", "model_deployment"): ("ModelDeployment", ONE),
}

CONSOLE_ROUTES: dict[tuple[str, str], tuple[str | None, str]] = {
    ("POST", CONSOLE_API + "auth/"): ("Login", ONE),
    ("POST", CONSOLE_API + "auth/refresh/"): ("Renewal", ONE),
    ("POST", CONSOLE_API + "auth/change/"): (None, TEXT),
    ("POST", CONSOLE_API + "auth/reset/"): (None, TEXT),
    ("GET", CONSOLE_API + "central/clusterdefinition/"): ("ClusterDefinition", ONE),
    ("GET", CONSOLE_API + "workernode/workernodetype/"): ("WorkerSize", LIST),
    ("GET", CONSOLE_API + "workernode/workernodetemplate/"): ("WorkerImage", LIST),
    ("GET", CONSOLE_API + "workernode/worker-counter/"): ("WorkerCounter", ONE),
    ("GET", CONSOLE_API + "workernode/workernode/"): ("WorkerPod", LIST),
    ("POST", CONSOLE_API + "workernode/workernode/"): ("WorkerPod", ONE),
    ("DELETE", CONSOLE_API + "workernode/workernode/<id>/"): ("Unread", ONE),
    ("GET", CONSOLE_API + "conn/connection/"): ("Connection", LIST),
    ("POST", CONSOLE_API + "conn/connection/"): ("NewConnection", ONE),
    ("GET", CONSOLE_API + "conn/connection/<id>/"): ("Connection", ONE),
    ("PUT", CONSOLE_API + "conn/connection/<id>/"): ("Unread", ONE),
    ("DELETE", CONSOLE_API + "conn/connection/<id>/"): ("Unread", ONE),
    ("GET", CONSOLE_API + "modelhost/model-prefixes/"): ("ModelPrefix", LIST),
    ("GET", CONSOLE_API + "modelhost/models/"): ("Model", LIST),
    ("POST", CONSOLE_API + "modelhost/models/"): ("NewModel", ONE),
    ("GET", CONSOLE_API + "modelhost/models/<id>/"): ("Model", ONE),
    ("POST", CONSOLE_API + "modelhost/model-versions/"): ("ModelVersion", ONE),
    ("PATCH", CONSOLE_API + "modelhost/model-versions/<id>/publish/"): ("Unread", ONE),
    ("GET", CONSOLE_API + "modelhost/model-deployments/"): ("ModelDeployment", LIST),
    ("GET", CONSOLE_API + "modelhost/model-auth/"): ("Token", ONE),
    ("GET", CONSOLE_API + "externalservice/externalservices/"): ("ExternalService", LIST),
    ("GET", CONSOLE_API + "externalservice/externalservices/auth/"): ("Token", ONE),
    ("POST", CONSOLE_API + "git/push/"): ("Unread", ONE),
    # the web pages and the code assistant answer with text
    ("GET", "/home/accounts/login/"): (None, TEXT),
    ("POST", "/home/accounts/login/"): (None, TEXT),
    ("GET", "/home/"): (None, TEXT),
    ("POST", "/services/api/ml/gpt/"): (None, TEXT),
}


def check_console_reply(method: str, route: str | None, status: int, body) -> None:
    """Raises AssertionError for a reply of the console peer that the console
    does not send in this layout: JSON whose shape or keys are not those of
    its kind (an "Error" or a list of messages for status 400 and above, else
    the kind and shape of the route), text on a route that answers with JSON
    (or JSON on one that answers with text), or a route (`route` None: no
    route matched) without a row. A body given as text or bytes is sent as it
    stands."""
    where = f"{method} {route}"
    if status >= 400:
        if isinstance(body, (str, bytes)):
            return  # a page, a plain text or an empty body
        # a list of messages holds texts as they stand and "Error"s
        objects = [m for m in body if not isinstance(m, str)] if isinstance(body, list) else [body]
        for item in objects:
            _check_value("Error", ONE, item, f"{where} ({status})", CONSOLE_FIELDS, CONSOLE_NESTED)
        return
    assert (method, route) in CONSOLE_ROUTES, f"console route without a message table row: {where}"
    kind, shape = CONSOLE_ROUTES[(method, route)]
    if shape == TEXT:
        assert isinstance(body, (str, bytes)), f"{where} answers with text, not {type(body).__name__}"
        return
    if isinstance(body, (str, bytes)):
        assert kind == "Unread" and not body, f"{where} answers with JSON ({kind}), not text"
        return
    _check_value(kind, shape, body, where, CONSOLE_FIELDS, CONSOLE_NESTED)
