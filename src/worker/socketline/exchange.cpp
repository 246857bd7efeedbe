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

// One whole message: text for a text frame, bytes for a binary one. A close
// frame from the worker is a closed connection, not an empty reply.
py::object receive(py::handle webs) {
    PyObject* recv_data = PyObject_GetAttr(webs.ptr(), tc::interned("recv_data"));
    if (!recv_data) {
        PyErr_Clear();
        return call_method(webs, "recv", {});  // a connection of another kind
    }
    py::tuple got = call(py::reinterpret_steal<py::object>(recv_data), {});
    py::object abnf = tc::attr(tc::module("websocket"), "ABNF");
    py::object opcode = got[0], data = got[1];
    if (opcode.equal(tc::attr(abnf, "OPCODE_TEXT"))) {
        if (PyBytes_Check(data.ptr())) return data.attr("decode")("utf-8");
        return data;
    }
    if (opcode.equal(tc::attr(abnf, "OPCODE_BINARY"))) return data;
    tc::raise_object(tc::module("websocket").attr("WebSocketConnectionClosedException")(
        py::str("The worker closed the connection")));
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

// The body of a message whose footer begins at `loc`, decompressed when the
// footer holds COMPRESSION (at most max_decompressed_reply bytes).
py::object message_body(py::handle self, py::handle message, py::dict footer, py::handle loc, bool skip,
                        py::handle footer_cls) {
    py::object compression_key = tc::attr(footer_cls, "COMPRESSION");
    if (!footer.contains(compression_key)) {
        return message[py::slice(py::none(), py::reinterpret_borrow<py::object>(loc), py::none())];
    }
    tc::host_assert(py::str("lz4").equal(footer[compression_key]));
    py::object text_key = tc::attr(footer_cls, "IS_STR_BEFORE_COMPRESSION");
    bool as_text = footer.contains(text_key) && tc::truthy(footer[text_key]);
    size_t end = loc.cast<size_t>();
    size_t limit = max_decompressed_reply(self);
    py::object body;
    if (PyBytes_Check(message.ptr()) || PyByteArray_Check(message.ptr())) {
        BufferView view(message);
        body = lz4_decompress(view.data(), std::min(end, view.size()), as_text, limit);
    } else {
        py::object part = message[py::slice(py::none(), py::reinterpret_borrow<py::object>(loc), py::none())];
        part = part.attr("encode")("utf-8", "surrogateescape");
        BufferView view(part);
        body = lz4_decompress(view.data(), view.size(), as_text, limit);
    }
    if (!skip && debug_on(self)) debug(self, "Decompressed to " + std::to_string(py::len(body)) + " bytes.");
    return body;
}

py::object api_primitive(py::handle self, py::handle request, py::handle reconnect, py::handle compress,
                         py::handle start_app_to_node, py::handle start_node_to_app, py::handle retry_connecting) {
    bool to_node = tc::truthy(start_app_to_node), to_app = tc::truthy(start_node_to_app);
    tc::host_assert(!(to_node && to_app), "Cannot start a multi-part send and receive in the same communication");
    py::object name = tc::attr(request, "name");
    bool skip = coredef("REQUESTS_TO_SKIP_LOGGING").contains(name);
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
    bool do_compress = compress.is_none() ? py::len(text) > coredef("API_AUTO_COMPRESS_SIZE").cast<size_t>()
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
    for (;;) {
        webs = tc::attr(self, "webs");
        tc::host_assert(!webs.is_none());
        py::object message = receive(webs);
        if (!skip && debug_on(self)) {
            debug(self, concat({py::str("Received for "), name, py::str(", message of "), py::int_(py::len(message)),
                                py::str(" bytes.")}));
        }
        py::tuple located = locate(message);
        py::object footer = located[0];
        py::object op_result = py::none();
        py::object body;
        if (PyDict_Check(footer.ptr()) && py::len(footer) > 0) {
            py::dict f = py::reinterpret_borrow<py::dict>(footer);
            body = message_body(self, message, f, located[1], skip, footer_cls);
            if (f.contains(result_key)) {
                py::object m = f.contains(msg_key) ? py::object(f[msg_key]) : py::object(py::none());
                py::object d = f.contains(details_key) ? py::object(f[details_key]) : py::object(py::none());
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
                custom = value;
                if (!skip && debug_on(self)) {
                    debug(self, concat({py::str("Received for "), name, py::str(", message: \n"), value}));
                }
            }
        } else {
            body = message;
        }
        if (PyUnicode_Check(body.ptr()) && body.equal(no_body)) body = py::str("");

        if (tc::truthy(tc::attr(self, "multi_part_node_to_app"))) {
            if (py::len(body) == 0) {
                if (op_result.is_none()) op_result = success_result();
                return py::make_tuple(body, custom, op_result);
            }
            py::object handler = self.attr("multi_part_node_to_app_receive_handler");
            tc::host_assert(!handler.is_none(), "Started multi_part_receive but not provided handler in init()");
            handler(body, op_result, footer);
            continue;
        }
        if (op_result.is_none()) op_result = success_result();
        return py::make_tuple(body, custom, op_result);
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
