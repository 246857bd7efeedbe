// WebSocketClient._api_primitive: one request and its reply.
//
// Connects when needed (retrying a refused connection), sends the request
// with the footer keys of a multi-part start, then reads messages until the
// reply: each message's footer is located, its body decompressed when the
// footer says so (straight from the received buffer), and its result built
// from the footer's result keys. In a worker-to-application stream every
// non-empty body goes to the receive handler until the worker's stop key or an
// empty body. Every failure is raised to the caller.
#include "socketline.hpp"

namespace socketline {
namespace {

bool retried_error(py::error_already_set& e) {
    if (e.matches(PyExc_ConnectionRefusedError)) return true;
    py::object ws = tc::module("websocket");
    for (const char* name : {"WebSocketConnectionClosedException", "WebSocketBadStatusException",
                             "WebSocketProxyException"}) {
        if (e.matches(ws.attr(name))) return true;
    }
    return false;
}

void connect_with_retries(py::handle self, bool retry_connecting, bool skip) {
    long retries = 0;
    for (;;) {
        try {
            self.attr("connect")();
            return;
        } catch (py::error_already_set& e) {
            if (!retried_error(e)) throw;
            if (retry_connecting && retries < coredef("RETRY_AFTER_CONNECTION_REFUSED").cast<long>()) {
                tc::module("time").attr("sleep")(coredef("RETRY_SEC_AFTER_CONNECTION_REFUSED"));
                ++retries;
                continue;
            }
            if (!skip) {
                tc::HandledScope scope(e);
                debug(self, "Connection error details:", true);
            }
            throw;
        }
    }
}

py::str concat(std::initializer_list<py::object> parts) {
    py::str out("");
    for (const py::object& p : parts) out = py::str(out + tc::to_text(p));
    return out;
}

size_t max_decompressed_reply(py::handle self) {
    py::object value = tc::attr(tc::attr(self, "basesettings"), "limits__max_decompressed_reply_bytes");
    return value.cast<size_t>();
}

// A message's body: a Python object, or bytes held in one of the exchange's
// buffers (valid until the next message is received).
struct Body {
    py::object object;
    const char* data = nullptr;
    size_t size = 0;
    bool held() const { return !object; }
    size_t length() const { return held() ? size : static_cast<size_t>(py::len(object)); }
    // The body as a Python object (held bytes become a bytes object).
    py::object take() {
        if (held()) object = py::bytes(data, size);
        return object;
    }
};

// The body of a message whose footer begins at `loc`, decompressed when the
// footer holds COMPRESSION (at most `limit` bytes). A held binary body that is
// not text is decompressed into `into` when it is given.
Body message_body(py::handle self, const Incoming& in, py::dict footer, py::handle loc, bool skip,
                  py::handle footer_cls, ByteBuf* into, size_t limit) {
    py::object compression_key = tc::attr(footer_cls, "COMPRESSION");
    size_t end = loc.cast<size_t>();
    if (!footer.contains(compression_key)) {
        if (!in.object) return Body{py::object(), in.data, std::min(end, in.size)};
        return Body{in.object[py::slice(py::none(), py::reinterpret_borrow<py::object>(loc), py::none())]};
    }
    tc::host_assert(py::str("lz4").equal(footer[compression_key]));
    py::object text_key = tc::attr(footer_cls, "IS_STR_BEFORE_COMPRESSION");
    bool as_text = footer.contains(text_key) && tc::truthy(footer[text_key]);
    Body body;
    if (!in.object) {
        size_t n = std::min(end, in.size);
        if (into && !as_text) {
            body.size = lz4_decompress_into(in.data, n, *into, limit);
            body.data = into->data();
        } else {
            body.object = lz4_decompress(in.data, n, as_text, limit);
        }
    } else if (PyBytes_Check(in.object.ptr()) || PyByteArray_Check(in.object.ptr())) {
        BufferView view(in.object);
        body.object = lz4_decompress(view.data(), std::min(end, view.size()), as_text, limit);
    } else {
        py::object part = in.object[py::slice(py::none(), py::reinterpret_borrow<py::object>(loc), py::none())];
        part = part.attr("encode")("utf-8", "surrogateescape");
        BufferView view(part);
        body.object = lz4_decompress(view.data(), view.size(), as_text, limit);
    }
    if (!skip && debug_on(self)) debug(self, "Decompressed to " + std::to_string(body.length()) + " bytes.");
    return body;
}

// APIFooter.locate of a message; a held message is shown to it as a
// read-only memoryview, released afterwards.
py::tuple locate_footer(py::handle locate, const Incoming& in) {
    if (in.object) return call(locate, {in.object});
    PyObject* mv = PyMemoryView_FromMemory(const_cast<char*>(in.data), static_cast<Py_ssize_t>(in.size), PyBUF_READ);
    if (!mv) throw py::error_already_set();
    py::object view = py::reinterpret_steal<py::object>(mv);
    py::object located;
    try {
        located = call(locate, {view});
    } catch (py::error_already_set&) {
        call_method(view, "release", {});
        throw;
    }
    call_method(view, "release", {});
    return located;
}

py::object api_primitive(py::handle self, py::handle request, py::handle reconnect, py::handle compress,
                         py::handle start_app_to_node, py::handle start_node_to_app, py::handle retry_connecting) {
    bool to_node = tc::truthy(start_app_to_node), to_app = tc::truthy(start_node_to_app);
    tc::host_assert(!(to_node && to_app), "Cannot start a multi-part send and receive in the same communication");
    py::object name = tc::attr(request, "name");
    py::object core = tc::lookup("tarvenacore.basekinds", "CoreDef");
    bool skip = tc::attr(core, "REQUESTS_TO_SKIP_LOGGING").contains(name);
    py::object custom = py::none();

    py::object webs = tc::attr(self, "webs");
    if (tc::truthy(reconnect) || webs.is_none() || !tc::truthy(tc::attr(webs, "connected"))) {
        connect_with_retries(self, tc::truthy(retry_connecting), skip);
    }

    py::dict req_footer;
    if (to_node) {
        self.attr("multi_part_app_to_node") = py::bool_(true);
        req_footer[footer_key("START_MULTI_PART_APP_TO_NODE")] = py::bool_(true);
        debug(self, "Starting multi-part app to node");
    }
    if (to_app) {
        self.attr("multi_part_node_to_app") = py::bool_(true);
        req_footer[footer_key("START_MULTI_PART_NODE_TO_APP")] = py::bool_(true);
        debug(self, "Starting multi-part Worker to app");
    }

    py::object text = call_method(request, "to_json", {});
    bool do_compress = compress.is_none() ? py::len(text) > tc::attr(core, "API_AUTO_COMPRESS_SIZE").cast<size_t>()
                                          : tc::truthy(compress);
    if (!skip && debug_on(self)) {
        debug(self, concat({py::str("Sending request: "), name, py::str(do_compress ? " (will compress)." : ".")}));
    }
    call_method(self, "_send_message", {},
                {{"message", text}, {"footer_dict", req_footer}, {"compress", do_compress ? Py_True : Py_False}});

    py::object footer_cls = tc::lookup("tarvenacore.socketwire", "APIFooter");
    py::object locate = tc::attr(footer_cls, "locate");
    py::object no_body = tc::attr(footer_cls, "NO_BODY");
    py::object result_key = tc::attr(footer_cls, "OP_RESULT"), msg_key = tc::attr(footer_cls, "OP_RESULT_MSG"),
               details_key = tc::attr(footer_cls, "OP_RESULT_DETAILS"),
               stop_key = tc::attr(footer_cls, "STOP_MULTI_PART_NODE_TO_APP"),
               custom_key = tc::attr(footer_cls, "CUSTOM_RESPONSE_DICT");
    // Received messages and decompressed file chunks are held in buffers that
    // every message of the exchange reuses.
    ByteBuf received, decompressed;
    // the bound of each message, as received and decompressed
    size_t limit = max_decompressed_reply(self);
    for (;;) {
        webs = tc::attr(self, "webs");
        tc::host_assert(!webs.is_none());
        // What the handshake carried never comes back in a result or a log line.
        py::object secrets = py::getattr(webs, kSecretsAttr, py::none());
        Incoming in = receive_message(webs, received, limit);
        if (!skip && debug_on(self)) {
            size_t n = in.object ? static_cast<size_t>(py::len(in.object)) : in.size;
            debug(self, concat({py::str("Received for "), name, py::str(", message of "), py::int_(n),
                                py::str(" bytes.")}));
        }
        py::tuple located = locate_footer(locate, in);
        py::object footer = located[0];
        py::object op_result = py::none();
        Body body;
        if (PyDict_Check(footer.ptr()) && py::len(footer) > 0) {
            py::dict f = py::reinterpret_borrow<py::dict>(footer);
            // A file chunk for this client's own download handler stays in the
            // buffers on its way to the file.
            ByteBuf* into = nullptr;
            if (!in.object && !(f.contains(stop_key) && tc::truthy(f[stop_key])) &&
                tc::truthy(tc::attr(self, "multi_part_node_to_app")) &&
                is_own_download_handler(self, tc::attr(self, "multi_part_node_to_app_receive_handler"))) {
                into = &decompressed;
            }
            body = message_body(self, in, f, located[1], skip, footer_cls, into, limit);
            if (f.contains(result_key)) {
                py::object m = f.contains(msg_key) ? py::object(f[msg_key]) : py::object(py::none());
                py::object d = f.contains(details_key) ? py::object(f[details_key]) : py::object(py::none());
                if (!secrets.is_none()) {
                    m = tc::scrub(m, secrets);
                    d = tc::scrub(d, secrets);
                }
                py::object status = f[result_key];
                op_result = call(opresult_cls(), {}, {{"status", status}, {"msg", m}, {"details", d}});
            }
            if (f.contains(stop_key) && tc::truthy(f[stop_key])) self.attr("reset_multi_part_state")();
            if (f.contains(custom_key)) {
                py::object value = f[custom_key];
                if (!value.is_none() && !PyDict_Check(value.ptr())) {
                    tc::raise(PyExc_TypeError, std::string("Expected CUSTOM_RESPONSE_DICT of type dict, got ") +
                                                   Py_TYPE(value.ptr())->tp_name);
                }
                custom = secrets.is_none() || value.is_none() ? value : tc::scrub_deep(value, secrets);
                if (!skip && debug_on(self)) {
                    debug(self, concat({py::str("Received for "), name, py::str(", message: \n"), custom}));
                }
            }
        } else if (in.object) {
            body.object = in.object;
        } else {
            body.data = in.data;
            body.size = in.size;
        }
        if (!body.held() && PyUnicode_Check(body.object.ptr()) && body.object.equal(no_body)) {
            body.object = py::str("");
        }

        if (tc::truthy(tc::attr(self, "multi_part_node_to_app"))) {
            if (body.length() == 0) {
                if (op_result.is_none()) op_result = success_result();
                return py::make_tuple(body.take(), custom, op_result);
            }
            py::object handler = self.attr("multi_part_node_to_app_receive_handler");
            tc::host_assert(!handler.is_none(), "Started multi_part_receive but not provided handler in init()");
            if (body.held() && is_own_download_handler(self, handler)) {
                write_download_chunk(self, body.data, body.size, footer);
            } else {
                handler(body.take(), op_result, footer);
            }
            continue;
        }
        if (op_result.is_none()) op_result = success_result();
        return py::make_tuple(body.take(), custom, op_result);
    }
}

}  // namespace

void add_exchange_ops(tc::ClassBuilder& b) {
    b.method("_api_primitive",
             {"request", {"reconnect", tc::Bool, py::bool_(true)}, tc::opt("compress", tc::Bool),
              {"start_multi_part_app_to_node", tc::Bool, py::bool_(false)},
              {"start_multi_part_node_to_app", tc::Bool, py::bool_(false)},
              {"retry_connecting", tc::Bool, py::bool_(true)}},
             api_primitive,
             "Sends the request and reads its reply: (body, custom response dict or None, OPResult). "
             "Every failure is raised.");
}

}  // namespace socketline
