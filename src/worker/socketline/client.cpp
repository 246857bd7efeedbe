// WebSocketClient: construction, the multi-part state, the CA bundle, framing
// and sending one message, and disconnect.
//
// A message leaves as its body (the LZ4 frame of it when compressed), then the
// footer text when the footer holds any key: "<)(>" JSON "<)(>". A compressed
// body is framed straight into the bytes object that is sent, with the footer
// written behind it in the same buffer; the websocket frame around it is made
// and written by wsio.cpp.
#include "socketline.hpp"

#include <cstdint>

namespace socketline {

// Sets the attribute through the C API with an interned name; a failed set leaves a Python error
// pending, which is rethrown here as the C++ exception.
void set_attr(py::handle obj, const char* name, py::handle value) {
    if (PyObject_SetAttr(obj.ptr(), tc::interned(name), value.ptr()) != 0) throw py::error_already_set();
}

namespace {

// Calls `fn` with the positional arguments of `args` after `self` (when
// given) and the keyword arguments of `kwargs`; a method by name when `name`
// is given.
py::object vector_call(PyObject* fn, const char* name, PyObject* self, std::initializer_list<py::handle> args,
                       std::initializer_list<Kw> kwargs) {
    // Room for the free slot 0, one self and seven arguments, positional and keyword together. The
    // check counts self even when there is none, so the limit is seven for plain calls too.
    constexpr size_t kMax = 9;
    tc::host_assert(2 + args.size() + kwargs.size() <= kMax);
    PyObject* stack[kMax];
    size_t n = 1;  // stack[0] is free for the callee (PY_VECTORCALL_ARGUMENTS_OFFSET)
    stack[0] = nullptr;
    if (self) stack[n++] = self;
    for (py::handle a : args) stack[n++] = a.ptr();
    // Taken before the keyword values are pushed, since those must not be counted; self is. For
    // send(out, op) n is 4 here, giving 3 positional arguments.
    size_t positional = n - 1;
    // Owns the name tuple until the call has returned. The values on the stack are borrowed, so
    // the caller's handles must stay alive for the whole call.
    py::object kwnames;
    if (kwargs.size() > 0) {
        PyObject* names = PyTuple_New(static_cast<Py_ssize_t>(kwargs.size()));
        if (!names) throw py::error_already_set();
        kwnames = py::reinterpret_steal<py::object>(names);
        Py_ssize_t i = 0;
        for (const Kw& k : kwargs) {
            PyObject* key = tc::interned(k.name);
            // PyTuple_SET_ITEM steals a reference, so the tuple is given one of its own.
            Py_INCREF(key);
            PyTuple_SET_ITEM(names, i++, key);
            // Values follow the positional arguments in the order of the names, because the callee
            // pairs the two by index.
            stack[n++] = k.value.ptr();
        }
    }
    PyObject* names = kwnames ? kwnames.ptr() : nullptr;
    // With a name, stack[1] is the receiver whose method is looked up, and fn is not used.
    PyObject* r = name ? PyObject_VectorcallMethod(tc::interned(name), stack + 1,
                                                   positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names)
                       : PyObject_Vectorcall(fn, stack + 1, positional | PY_VECTORCALL_ARGUMENTS_OFFSET, names);
    if (!r) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(r);
}

}  // namespace

py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                       std::initializer_list<Kw> kwargs) {
    return vector_call(nullptr, name, obj.ptr(), args, kwargs);
}

// Without self the first argument lands in stack[1]. success_result passes no positional argument,
// so there the count is 0 and stack[1] holds the value of the keyword "success".
py::object call(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs) {
    return vector_call(fn.ptr(), nullptr, nullptr, args, kwargs);
}

// A logger whose type is not exactly logging.Logger, a subclass included, counts as on without
// being asked; only the plain type has its level checked.
bool debug_on(py::handle self) {
    py::object logger = tc::attr(self, "logger");
    py::object plain = tc::lookup("logging", "Logger");
    if (!Py_IS_TYPE(logger.ptr(), reinterpret_cast<PyTypeObject*>(plain.ptr()))) return true;
    return tc::truthy(call_method(logger, "isEnabledFor", {py::int_(10)}));
}

py::object coredef(const char* name) { return tc::attr(tc::lookup("tarvenacore.basekinds", "CoreDef"), name); }
py::object footer_key(const char* name) { return tc::attr(tc::lookup("tarvenacore.socketwire", "APIFooter"), name); }
py::object opresult_cls() { return tc::lookup("tarvenacore.basekinds", "OPResult"); }

py::object success_result() { return call(opresult_cls(), {}, {{"success", Py_True}}); }

py::str error_text(py::error_already_set& e) { return py::str(e.value()); }

// `msg` stays the caller's own text; what get_ex_details returns for the exception goes into
// `details` alone.
py::object error_result(py::error_already_set& e, py::handle msg) {
    tc::HandledScope scope(e);
    py::object details = tc::lookup("tarvenacore.basekinds", "Err").attr("get_ex_details")(e.value());
    return opresult_cls()(py::arg("error") = true, py::arg("msg") = msg, py::arg("details") = details);
}

bool skip_logging(py::handle request) {
    return coredef("REQUESTS_TO_SKIP_LOGGING").contains(request.attr("name"));
}

void debug(py::handle self, py::handle msg, bool exc_info) { tc::log(tc::attr(self, "logger"), "debug", msg, exc_info); }
void debug(py::handle self, const std::string& msg, bool exc_info) {
    tc::log(tc::attr(self, "logger"), "debug", msg, exc_info);
}

namespace {

// A naive local time, without a time zone; Python refuses to order or subtract it against an aware
// datetime.
py::object now() { return call_method(tc::attr(tc::module("datetime"), "datetime"), "now", {}); }

void init(py::handle self, py::handle node, py::handle process_id, py::handle client_timeout_sec,
          py::handle os_pid) {
    self.attr("uuid") = py::str(tc::module("uuid").attr("uuid4")());
    self.attr("node") = node;
    self.attr("ping_last_result_sec") = py::float_(-1.0);
    self.attr("basesettings") = tc::lookup("tarvenacore.basesettings", "basesettings_glbl");
    self.attr("refresh_system_stat_lock") = tc::new_lock();
    self.attr("_certifi_cert_loc") = self.attr("_get_certifi_cert_loc")();
    // None and 0 both become the integer 0, so connect can add the id to a port and put it in the
    // URL: None with port 50000 gives port 50000 and "w0/".
    bool given = !process_id.is_none() && !py::int_(0).equal(process_id);
    self.attr("process_id") = given ? py::reinterpret_borrow<py::object>(process_id) : py::int_(0);
    self.attr("os_pid") = os_pid;
    // Kept as given, even None or 0; connect puts in the default each time it opens a connection.
    self.attr("client_timeout_sec") = client_timeout_sec;
    self.attr("last_request_time") = now();
    self.attr("webs") = py::none();
    // Called through the object, as _get_certifi_cert_loc is above, so a subclass's override runs
    // during construction.
    self.attr("reset_multi_part_state")();
}

// Leaves a file still being downloaded alone: start_multipart_node_to_app finishes or discards it
// before calling this. Once the local folder is None, write_download_chunk fails its assertion on
// any further chunk.
void reset_multi_part_state(py::handle self) {
    self.attr("multi_part_app_to_node") = py::bool_(false);
    self.attr("multi_part_node_to_app") = py::bool_(false);
    self.attr("multi_part_node_to_app_receive_handler") = py::none();
    self.attr("_local_dir_to_download_files") = py::none();
    self.attr("_node_path_to_cut_for_download") = py::none();
}

py::object get_certifi_cert_loc(py::handle self) {
    try {
        py::object where = tc::module("certifi").attr("where")();
        tc::check_exact(where, &PyUnicode_Type, "certifi.where()", true);
        return where;
    } catch (py::error_already_set& e) {
        // Errors picked out by must_propagate leave the method; the others are logged and end in
        // None, which makes ssl_options leave out "ca_certs".
        if (tc::must_propagate(e)) throw;
        tc::HandledScope scope(e);
        tc::log(self.attr("logger"), "error", "Could not load certifi library", true);
    }
    return py::none();
}

void disconnect(py::handle self) {
    // init sets `webs` near its end, so an object whose construction failed earlier may not have
    // the attribute.
    if (!py::hasattr(self, "webs")) return;
    py::object webs = self.attr("webs");
    if (!webs.is_none()) webs.attr("close")();
}

int opcode(const char* name) { return tc::attr(tc::attr(tc::module("websocket"), "ABNF"), name).cast<int>(); }

void send_message(py::handle self, py::handle message, py::handle footer_dict, py::handle compress) {
    py::object webs = tc::attr(self, "webs");
    // Shows only that connect has stored a connection, not that it is still open: after disconnect
    // the closed object passes as well.
    tc::host_assert(!webs.is_none());
    // The caller's dictionary is never changed: keys are added to a copy.
    py::dict footer;
    if (!footer_dict.is_none()) {
        PyObject* copy = PyDict_Copy(footer_dict.ptr());
        if (!copy) throw py::error_already_set();
        footer = py::reinterpret_steal<py::dict>(copy);
    }
    // Decides both how the body is read and, when it is not compressed, the kind of frame.
    bool is_text = PyUnicode_Check(message.ptr());
    bool do_compress;
    if (compress.is_none()) {
        // The length of a str is counted in characters, not in UTF-8 bytes, and a message of
        // exactly the limit is not compressed. An explicit true or false bypasses this test.
        do_compress = py::len(message) > coredef("API_AUTO_COMPRESS_SIZE").cast<size_t>();
    } else {
        do_compress = tc::truthy(compress);
    }

    py::object out;
    bool binary;
    if (do_compress) {
        // A compressed body travels in a binary frame, so the opcode no longer tells text from
        // bytes; this key does. Both keys must be in before the footer text is generated.
        if (is_text) footer[footer_key("IS_STR_BEFORE_COMPRESSION")] = py::bool_(true);
        footer[footer_key("COMPRESSION")] = py::str("lz4");
        py::object text = tc::lookup("tarvenacore.socketwire", "APIFooter").attr("generate")(footer);
        // A view that owns nothing: `text` has to outlive the compression that copies from it.
        std::string_view suffix = tc::utf8(text);
        if (is_text) {
            Py_ssize_t n = 0;
            // The buffer belongs to the message object and is not freed here; n is its length in
            // bytes. A str with a lone surrogate cannot be encoded and raises.
            const char* data = PyUnicode_AsUTF8AndSize(message.ptr(), &n);
            if (!data) throw py::error_already_set();
            out = lz4_compress(data, static_cast<size_t>(n), suffix);
        } else {
            BufferView body(message);
            out = lz4_compress(body.data(), body.size(), suffix);
        }
        binary = true;
    } else if (py::len(footer) == 0) {
        // With an empty footer no delimiters are added, and the message object itself is sent
        // without a copy.
        out = py::reinterpret_borrow<py::object>(message);
        binary = !is_text;
    } else {
        py::object text = tc::lookup("tarvenacore.socketwire", "APIFooter").attr("generate")(footer);
        if (is_text) {
            out = py::reinterpret_borrow<py::object>(message) + text;
            binary = false;
        } else {
            std::string_view suffix = tc::utf8(text);
            BufferView body(message);
            // The bytes start uninitialised and the two copies fill them exactly: a body of 100
            // bytes and a suffix of 30 make 130, with the suffix at offset 100. Nothing between
            // here and the steal may throw, or the object would leak.
            PyObject* b = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(body.size() + suffix.size()));
            if (!b) throw py::error_already_set();
            char* dst = PyBytes_AS_STRING(b);
            std::memcpy(dst, body.data(), body.size());
            std::memcpy(dst + body.size(), suffix.data(), suffix.size());
            out = py::reinterpret_steal<py::object>(b);
            binary = true;
        }
    }
    int op = opcode(binary ? "OPCODE_BINARY" : "OPCODE_TEXT");
    // False is taken to mean that nothing was sent, since the whole message then goes through the
    // library's own send.
    if (!send_frame(webs, out, op)) call_method(webs, "send", {out, py::int_(op)});
    // Reached only when sending raised nothing; a failed send keeps the earlier time.
    set_attr(self, "last_request_time", now());
}

}  // namespace

// init looks up reset_multi_part_state and _get_certifi_cert_loc by these names, so a rename here
// must be made there too.
void add_state_ops(tc::ClassBuilder& b) {
    b.init({"node", tc::opt("process_id", tc::Int), tc::opt("client_timeout_sec", tc::Int),
            {"os_pid", tc::Int, py::int_(-1)}},
           init,
           "The client of one worker process of `node`; opens no connection. process_id None or 0 is the "
           "worker's system process; client_timeout_sec None or 0 means CoreDef.API_DEFAULT_TIMEOUT_SEC.");
    b.method("reset_multi_part_state", {}, reset_multi_part_state,
             "Clears both multi-part flags, the receive handler and the download paths.");
    b.method("_get_certifi_cert_loc", {}, get_certifi_cert_loc,
             "The path of certifi's CA bundle, or None (logged) when it cannot be had.");
    b.method("disconnect", {}, disconnect,
             "Closes the connection when there is one; `webs` keeps the closed connection object.");
    b.method("_send_message",
             {"message", tc::opt("footer_dict", tc::Dict), tc::opt("compress", tc::Bool)}, send_message,
             "Sends one message (text or bytes) with its footer over the open connection; compress None "
             "compresses messages longer than CoreDef.API_AUTO_COMPRESS_SIZE.");
}

}  // namespace socketline
