// The worker websocket client: one class, WebSocketClient, put together from
// one group of operations per source file.
#pragma once

#include "common.hpp"

#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

namespace socketline {

void register_handshake(py::module_& m);  // _BoundedHandshakeWebSocket (connect.cpp)
void register_client(py::module_& m);     // WebSocketClient

// The groups of WebSocketClient operations, one per source file.
void add_state_ops(tc::ClassBuilder& b);     // construction, sending, disconnect (client.cpp)
void add_connect_ops(tc::ClassBuilder& b);   // connect (connect.cpp)
void add_exchange_ops(tc::ClassBuilder& b);  // _api_primitive (exchange.cpp)
void add_request_ops(tc::ClassBuilder& b);   // api_get_response / op_result / str (requests.cpp)
void add_frame_ops(tc::ClassBuilder& b);     // api_get_df (frames.cpp)
void add_send_ops(tc::ClassBuilder& b);      // multi-part send and upload (upload.cpp)
void add_receive_ops(tc::ClassBuilder& b);   // multi-part receive and download (download.cpp)
void add_stat_ops(tc::ClassBuilder& b);      // refresh_system_stat (sysstat.cpp)

// The attribute of an open connection (`webs`) holding the secrets its
// handshake carried (the bearer token, the proxy password): the worker's
// reply texts are scrubbed of them.
constexpr const char* kSecretsAttr = "_tarvenacore_secrets";

// obj.<name> = value through an interned name.
void set_attr(py::handle obj, const char* name, py::handle value);
// obj.<name>(*args, **kwargs), the keyword names interned: no bound method,
// argument tuple or keyword dictionary is made for the call.
struct Kw {
    const char* name;
    py::handle value;
};
py::object call_method(py::handle obj, const char* name, std::initializer_list<py::handle> args,
                       std::initializer_list<Kw> kwargs = {});
// fn(*args, **kwargs) the same way.
py::object call(py::handle fn, std::initializer_list<py::handle> args, std::initializer_list<Kw> kwargs = {});

// Whether self.logger.debug would emit a record: false only for a plain
// logging.Logger whose debug level is off (its debug() makes the same check),
// so messages for it need not be built.
bool debug_on(py::handle self);

// CoreDef.<name>, APIFooter.<name> and OPResult, read at the moment of use.
py::object coredef(const char* name);
py::object footer_key(const char* name);
py::object opresult_cls();
// OPResult(success=True) and OPResult(error=True, msg=msg, details=Err.get_ex_details(e)),
// the latter while `e` is the handled exception (so the details carry its trace).
py::object success_result();
py::object error_result(py::error_already_set& e, py::handle msg);
// Whether the request's name is in CoreDef.REQUESTS_TO_SKIP_LOGGING.
bool skip_logging(py::handle request);
// self.logger.debug(msg)
void debug(py::handle self, py::handle msg, bool exc_info = false);
void debug(py::handle self, const std::string& msg, bool exc_info = false);
// The text of an error: str(exception).
py::str error_text(py::error_already_set& e);

// LZ4 frames, interchangeable with lz4.frame (default frame settings, content
// size stored). Both release the GIL while they work.
// The frame of `n` bytes at `data`, followed by `suffix`, as one bytes object.
py::bytes lz4_compress(const char* data, size_t n, std::string_view suffix);
// The content of the frame at `data`: bytes, or text decoded as UTF-8.
// Content of more than `limit` bytes (declared or produced) is refused with
// ValueError before the memory for it is taken.
py::object lz4_decompress(const char* data, size_t n, bool as_text, size_t limit);
// A byte buffer whose memory is kept from one use to the next (it only
// grows), so a stream of large messages is received and decompressed without
// taking fresh memory for each. Growing keeps the content.
class ByteBuf {
public:
    ByteBuf() = default;
    ~ByteBuf() { std::free(data_); }
    ByteBuf(const ByteBuf&) = delete;
    ByteBuf& operator=(const ByteBuf&) = delete;
    char* data() { return data_; }
    size_t capacity() const { return cap_; }
    // At least `n` bytes of room; false when the memory cannot be had.
    bool reserve(size_t n) {
        if (n <= cap_) return true;
        void* p = std::realloc(data_, n);
        if (!p) return false;
        data_ = static_cast<char*>(p);
        cap_ = n;
        return true;
    }

private:
    char* data_ = nullptr;
    size_t cap_ = 0;
};

// The content of the frame at `data` decompressed into `out` (reused): its
// length. The same checks and errors as lz4_decompress.
size_t lz4_decompress_into(const char* data, size_t n, ByteBuf& out, size_t limit);

// The most bytes one reply may decompress to: the core setting
// limits__max_decompressed_reply_bytes, read at each use.
size_t max_decompressed_reply(py::handle self);

using tc::BufferView;

// ---- frames on the connection's socket (wsio.cpp) ----------------------------------

// One received message. A binary message read here from the socket stays in
// the exchange's buffer (`data`, `size`, valid until the next receive) and
// `object` is null; any other message is its Python object: text for a text
// frame, bytes for a binary one.
struct Incoming {
    py::object object;
    const char* data = nullptr;
    size_t size = 0;
};
// Reads one whole message from `webs`, its payload (fragments joined) at most
// `limit` bytes. A websocket-client connection over a plain socket is read
// here, into `buf`: its fragments joined, pings answered, pongs passed over;
// anything else (another kind of connection, TLS, a close, masked or reserved
// frames, the library's trace on) through the connection's own receive, its
// reads held to the same bound. Each frame's announced length is checked
// against the bound before memory is taken for it, and memory is taken as
// its bytes come; a message beyond the bound (or whose frames take more than
// 64 KiB beyond it) gives up the connection and raises ValueError. Other
// failures are those of websocket-client.
Incoming receive_message(py::handle webs, ByteBuf& buf, size_t limit);
// The library's receive: text for a text frame, bytes for a binary one; a
// close frame is a closed connection. Its reads are held to `limit` as above.
py::object library_receive(py::handle webs, size_t limit);
// Sends `payload` (bytes, or text sent as UTF-8) as one frame of `opcode`
// straight to the socket of a websocket-client connection (under its send
// lock). False when the connection is of another kind: the caller sends
// through its `send`.
bool send_frame(py::handle webs, py::handle payload, int opcode);

// ---- the download's chunk writer (download.cpp) ----------------------------------

// Writes one received file chunk (`n` bytes at `data`) as the download's
// handler does for a body.
void write_download_chunk(py::handle self, const char* data, size_t n, py::handle footer_dict);
// Whether `handler` is this client's own download handler, not replaced.
bool is_own_download_handler(py::handle self, py::handle handler);

using tc::StatusIndex;

}  // namespace socketline
