// Websocket frames read from and written to the connection's socket here.
//
// websocket-client reads a message through several Python layers, 16 KiB at
// a time, joins the pieces into a new bytes object and hands it on; its send
// builds and masks the frame in Python. For a websocket-client connection
// over a plain socket the client reads a whole message itself (its fragments
// joined in place, pings answered, pongs passed over), without the GIL, into
// a buffer that the exchange reuses for every message, and writes frames
// built and masked without the GIL. What is unusual (TLS, a close, masked or
// reserved frame, a frame the library has begun to read, its trace logging
// on) goes through the library as before: every byte read here is first
// handed back into the library's read-ahead buffer, which it reads before the
// socket. Either way a message is bounded as one reply: no frame is given
// memory before its announced length is checked against what the message may
// still take. A failure leaves the same trace behind: the bytes read of an
// unfinished message go back there too, a lost connection closes the socket
// and marks the connection closed, and the errors are the library's
// (time-out, lost connection, the socket's OSError).
#include "socketline.hpp"

#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>

#include <cerrno>
#include <cmath>
#include <cstdint>
#include <vector>

namespace socketline {

namespace {

constexpr int kOpText = 1;
constexpr int kOpBinary = 2;
constexpr size_t kFirstRead = 64 * 1024;  // the first read of a message (header and a small body)

// The socket of a websocket-client connection this file may read or write
// itself: a plain socket (not TLS) with a time-out other than 0.
struct Socket {
    py::object sock;
    int fd = -1;
    double timeout = -1;  // seconds; negative: blocking
};

bool exact_type(py::handle obj, const char* module, const char* name) {
    py::object cls = tc::lookup(module, name);
    return Py_TYPE(obj.ptr()) == reinterpret_cast<PyTypeObject*>(cls.ptr());
}

// A connection of websocket-client itself, or of this module's class that
// differs from it in its opening handshake alone.
bool library_connection(py::handle webs) {
    return exact_type(webs, "websocket", "WebSocket") ||
           exact_type(webs, "tarvenacore.socketline", "_BoundedHandshakeWebSocket");
}

// Whether the connection object has its own (patched) version of one of the
// library's methods this file stands in for.
bool patched(py::handle webs) {
    PyObject** dict = _PyObject_GetDictPtr(webs.ptr());
    if (!dict || !*dict) return false;
    for (const char* name : {"recv", "recv_data", "recv_data_frame", "recv_frame", "send", "send_frame", "_recv",
                             "_send"}) {
        if (PyDict_GetItemWithError(*dict, tc::interned(name))) return true;
        if (PyErr_Occurred()) throw py::error_already_set();
    }
    return false;
}

bool plain_socket(py::handle webs, Socket& s) {
    if (!library_connection(webs) || patched(webs)) return false;
    s.sock = tc::attr(webs, "sock");
    if (s.sock.is_none() || !exact_type(s.sock, "socket", "socket")) return false;
    if (tc::truthy(tc::attr(webs, "dispatcher"))) return false;
    if (tc::truthy(call(tc::lookup("websocket._logging", "isEnabledForTrace"), {}))) return false;
    py::object timeout = call_method(s.sock, "gettimeout", {});
    if (!timeout.is_none()) {
        s.timeout = timeout.cast<double>();
        if (s.timeout <= 0) return false;  // a non-blocking socket: the library's way
    }
    s.fd = call_method(s.sock, "fileno", {}).cast<int>();
    return s.fd >= 0;
}

double monotonic() {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

enum class Got { Data, Closed, Timeout, Error, Interrupted };

struct ReadOut {
    Got got;
    size_t n;
    int err;
};

// Waits until the socket is ready for `events` or the deadline passes.
Got wait_ready(const Socket& s, short events, double deadline, int& err) {
    int wait_ms = -1;
    if (s.timeout >= 0) {
        double left = deadline - monotonic();
        if (left <= 0) return Got::Timeout;
        wait_ms = static_cast<int>(std::min(std::ceil(left * 1000.0), 2147483647.0));
    }
    struct pollfd p;
    p.fd = s.fd;
    p.events = events;
    p.revents = 0;
    int pr = ::poll(&p, 1, wait_ms);
    if (pr > 0) return Got::Data;
    if (pr == 0) return Got::Timeout;
    err = errno;
    return err == EINTR ? Got::Interrupted : Got::Error;
}

// One read of up to `want` bytes, waiting at most the time-out for data.
// `wait_first`: data is not expected yet (the start of a reply), so wait
// before reading rather than after a read that finds nothing. Runs without
// the GIL.
ReadOut read_some(const Socket& s, char* dst, size_t want, double deadline, bool wait_first) {
    for (;;) {
        int err = 0;
        if (wait_first && s.timeout >= 0) {
            Got w = wait_ready(s, POLLIN, deadline, err);
            if (w != Got::Data) return {w, 0, err};
        }
        ssize_t r = ::recv(s.fd, dst, want, 0);
        if (r > 0) return {Got::Data, static_cast<size_t>(r), 0};
        if (r == 0) return {Got::Closed, 0, 0};
        if (errno == EINTR) return {Got::Interrupted, 0, EINTR};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Got::Error, 0, errno};
        if (!wait_first) {
            Got w = wait_ready(s, POLLIN, deadline, err);
            if (w != Got::Data) return {w, 0, err};
        }
    }
}

// The library's read-ahead buffer (frame_buffer.recv_buffer): bytes read from
// the socket that belong to the frames after.
// Nothing to hand back leaves it as it is (emptied when it was read).
void hand_back(py::handle frame_buffer, const char* data, size_t n) {
    if (n == 0) return;
    PyObject* piece = PyBytes_FromStringAndSize(data, static_cast<Py_ssize_t>(n));
    if (!piece) throw py::error_already_set();
    py::list pieces;
    pieces.append(py::reinterpret_steal<py::object>(piece));
    set_attr(frame_buffer, "recv_buffer", pieces);
}

// The connection given up, as the library gives up one whose peer is gone:
// its socket closed, the connection marked closed.
void drop_connection(py::handle webs) {
    py::object sock = tc::attr(webs, "sock");
    if (!sock.is_none()) call_method(sock, "close", {});
    set_attr(webs, "sock", py::none());
    set_attr(webs, "connected", Py_False);
}

// What the frames of a message may take beyond the bound of its payload:
// their headers, and control frames between them.
constexpr size_t kFramingAllowance = 64 * 1024;

size_t wire_limit(size_t limit) {
    return limit > SIZE_MAX - kFramingAllowance ? SIZE_MAX : limit + kFramingAllowance;
}

// A message beyond the bound: the connection is given up (what is left of the
// message would be read as frames), and ValueError raised.
[[noreturn]] void refuse(py::handle webs, size_t limit) {
    drop_connection(webs);
    tc::raise(PyExc_ValueError, "The worker's reply is larger than " + std::to_string(limit) + " bytes");
}

// While it lives, every read the library asks of the connection's frame
// buffer (a frame's header, length, mask and payload) is checked against
// what the message may still take before its memory is taken: a data frame's
// payload and the payload joined so far together within `limit`, all bytes
// read within the framing allowance beyond it.
class LibraryBound {
public:
    LibraryBound(py::handle webs, size_t limit) {
        frame_buffer_ = py::getattr(webs, "frame_buffer", py::none());
        if (frame_buffer_.is_none() || !py::hasattr(frame_buffer_, "recv_strict")) return;
        py::object own = tc::attr(frame_buffer_, "recv_strict");
        py::object conn = py::reinterpret_borrow<py::object>(webs), frames = frame_buffer_;
        auto counted = std::make_shared<size_t>(0);
        py::object bounded = tc::make_function(
            "tarvenacore.socketline", "_bounded_recv_strict", "recv_strict", {"bufsize"},
            [own, conn, frames, counted, limit](py::handle bufsize) -> py::object {
                if (PyLong_Check(bufsize.ptr())) {
                    size_t n = PyLong_AsSize_t(bufsize.ptr());
                    if (n == static_cast<size_t>(-1) && PyErr_Occurred()) throw py::error_already_set();
                    if (n > wire_limit(limit) - *counted || n > room(conn, frames, limit)) {
                        refuse(conn, limit);
                    }
                    *counted += n;
                }
                return own(bufsize);
            },
            "The library's read of `bufsize` bytes, within the reply bound.");
        set_attr(frame_buffer_, "recv_strict", bounded);
        set_ = true;
    }
    ~LibraryBound() {
        if (!set_) return;
        tc::cleanup_python([this] {
            if (PyObject_DelAttr(frame_buffer_.ptr(), tc::interned("recv_strict")) < 0) PyErr_Clear();
        });
    }
    LibraryBound(const LibraryBound&) = delete;
    LibraryBound& operator=(const LibraryBound&) = delete;

private:
    // What a data frame's payload may take when the library reads one (its
    // header and mask read: the mask is "" or bytes then): `limit` less the
    // payload the message has joined so far. No bound for any other read.
    static size_t room(py::handle conn, py::handle frames, size_t limit) {
        py::object header = tc::attr(frames, "header");
        if (header.is_none() || tc::attr(frames, "mask_value").is_none()) return SIZE_MAX;
        if (py::int_(header[py::int_(4)]).cast<long>() > 2) return SIZE_MAX;  // a control frame
        py::object cont = tc::attr(tc::attr(conn, "cont_frame"), "cont_data");
        size_t joined = cont.is_none() ? 0 : static_cast<size_t>(py::len(cont[py::int_(1)]));
        return limit - std::min(joined, limit);
    }

    py::object frame_buffer_;
    bool set_ = false;
};

}  // namespace

// ---- the library's receive --------------------------------------------------------

py::object library_receive(py::handle webs, size_t limit) {
    PyObject* recv_data = PyObject_GetAttr(webs.ptr(), tc::interned("recv_data"));
    if (!recv_data) {
        PyErr_Clear();
        return call_method(webs, "recv", {});  // a connection of another kind
    }
    py::tuple got;
    {
        LibraryBound bound(webs, limit);
        got = call(py::reinterpret_steal<py::object>(recv_data), {});
    }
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

namespace {

// One frame's header, read from the bytes at hand.
struct Head {
    bool fin = false;
    bool odd = false;  // reserved bits or a mask: not a frame of a worker's reply
    int opcode = 0;
    size_t size = 0;      // of the header
    uint64_t length = 0;  // of the payload, as announced
};

// The header at `b` (`avail` bytes); false while more bytes are needed.
bool parse_head(const unsigned char* b, size_t avail, Head& h) {
    if (avail < 2) return false;
    h.fin = b[0] & 0x80;
    h.odd = (b[0] & 0x70) || (b[1] & 0x80);
    h.opcode = b[0] & 0x0f;
    unsigned len7 = b[1] & 0x7f;
    h.size = len7 == 126 ? 4 : len7 == 127 ? 10 : 2;
    if (avail < h.size) return false;
    h.length = len7;
    if (len7 >= 126) {
        h.length = 0;
        for (size_t i = 2; i < h.size; ++i) h.length = (h.length << 8) | b[i];
    }
    return true;
}

// Reads the frames of one message on a plain socket into one buffer: the
// bytes as they came (frames between the message's fragments included) stay
// there until the message is whole, so a failure hands all of them back.
class MessageReader {
public:
    MessageReader(py::handle webs, const Socket& s, py::handle frame_buffer, ByteBuf& buf, size_t limit)
        : webs_(webs), s_(s), frame_buffer_(frame_buffer), buf_(buf), limit_(limit), wire_limit_(wire_limit(limit)) {}

    // Reads one message; false (every byte read handed back) when a frame
    // is not one read here: then the library reads it. `start` and `length`:
    // where the message's payload lies in the buffer.
    bool read(int& opcode, size_t& start, size_t& length) {
        take_read_ahead();
        size_t pos = 0;       // where the frame being read begins
        int message_op = -1;  // the opcode of the message's first frame; -1 before it
        size_t first = 0, first_length = 0;  // the first frame's payload
        size_t payload = 0;                  // payload bytes of the message so far
        std::vector<std::pair<size_t, size_t>> more;  // later fragments' payloads: (offset, length)
        for (;;) {
            Head h;
            read_head(pos, h);
            bool data = h.opcode == kOpText || h.opcode == kOpBinary, cont = h.opcode == kOpCont;
            bool control = h.opcode == kOpPing || h.opcode == kOpPong;
            bool ours = !h.odd && ((data && message_op < 0) || (cont && message_op >= 0) ||
                                   (control && h.fin && h.length <= kMaxControl));
            // what a frame takes is checked before its memory is taken, also
            // for a frame the library reads: a fragment's payload joins the
            // message's
            if (h.length > ((data || cont) ? limit_ - payload : limit_) || pos + h.size > wire_limit_ ||
                h.length > wire_limit_ - pos - h.size) {
                refuse(webs_, limit_);
            }
            if (!ours) {
                hand_back(frame_buffer_, buf_.data() + pos, used_ - pos);
                return false;
            }
            size_t end = pos + h.size + static_cast<size_t>(h.length);
            fill(end);
            if (control) {
                if (h.opcode == kOpPing) {
                    call_method(webs_, "pong", {py::bytes(buf_.data() + pos + h.size, h.length)});
                }
                pos = end;
                continue;
            }
            if (data) {
                message_op = h.opcode;
                first = pos + h.size;
                first_length = static_cast<size_t>(h.length);
            } else {
                more.emplace_back(pos + h.size, static_cast<size_t>(h.length));
            }
            payload += static_cast<size_t>(h.length);
            pos = end;
            if (h.fin) break;
        }
        // Bytes of the next frames read with this message.
        hand_back(frame_buffer_, buf_.data() + pos, used_ - pos);
        // later fragments joined to the first one
        size_t joined = first + first_length;
        for (const auto& [offset, n] : more) {
            std::memmove(buf_.data() + joined, buf_.data() + offset, n);
            joined += n;
        }
        opcode = message_op;
        start = first;
        length = payload;
        return true;
    }

private:
    static constexpr int kOpCont = 0;
    static constexpr int kOpPing = 9;
    static constexpr int kOpPong = 10;
    static constexpr uint64_t kMaxControl = 125;
    static constexpr size_t kMaxHead = 14;

    const unsigned char* bytes() { return reinterpret_cast<const unsigned char*>(buf_.data()); }

    // What the library has read ahead comes first.
    void take_read_ahead() {
        py::object ahead = tc::attr(frame_buffer_, "recv_buffer");
        if (py::len(ahead) > 0) {
            py::bytes joined = py::bytes("").attr("join")(ahead);
            size_t n = static_cast<size_t>(PyBytes_GET_SIZE(joined.ptr()));
            reserve(std::max(n, kFirstRead));
            std::memcpy(buf_.data(), PyBytes_AS_STRING(joined.ptr()), n);
            used_ = n;
            set_attr(frame_buffer_, "recv_buffer", py::list());
        } else {
            reserve(kFirstRead);
        }
    }

    // Room for `n` bytes, or MemoryError: a message that memory cannot hold
    // is never read to its end, so the connection is given up.
    void reserve(size_t n) {
        if (buf_.reserve(n)) return;
        drop_connection(webs_);
        PyErr_NoMemory();
        throw py::error_already_set();
    }

    // Reads until the header of the frame at `pos` is at hand.
    void read_head(size_t pos, Head& h) {
        while (!parse_head(bytes() + pos, used_ - pos, h)) {
            if (buf_.capacity() < pos + kMaxHead) reserve(pos + kMaxHead);
            read_once(buf_.capacity() - used_);
        }
    }

    // Reads until at least `needed` bytes are at hand. Memory is taken in
    // steps as the bytes come, never as a header announces it: the buffer
    // grows once what it holds fills it.
    void fill(size_t needed) {
        while (used_ < needed) {
            if (buf_.capacity() == used_) {
                reserve(std::min(needed, std::max(buf_.capacity() * 2, kFirstRead)));
            }
            read_once(std::min(needed, buf_.capacity()) - used_);
        }
    }

    void read_once(size_t want) {
        ReadOut r;
        double deadline = s_.timeout >= 0 ? monotonic() + s_.timeout : 0;
        for (;;) {
            tc::without_gil([&] {
                r = read_some(s_, buf_.data() + used_, want, deadline, used_ == 0);
            });
            if (r.got != Got::Interrupted) break;
            if (PyErr_CheckSignals() != 0) {  // a signal handler raised
                py::error_already_set e;
                hand_back(frame_buffer_, buf_.data(), used_);
                throw e;
            }
        }
        if (r.got == Got::Data) {
            used_ += r.n;
            return;
        }
        hand_back(frame_buffer_, buf_.data(), used_);
        py::object ws = tc::module("websocket");
        if (r.got == Got::Closed) {
            drop_connection(webs_);  // as the library does when the peer is gone
            tc::raise_object(tc::attr(ws, "WebSocketConnectionClosedException")(
                py::str("Connection to remote host was lost.")));
        }
        if (r.got == Got::Timeout) {
            tc::raise_object(tc::attr(ws, "WebSocketTimeoutException")(py::str("Connection timed out")));
        }
        errno = r.err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }

    py::handle webs_;
    const Socket& s_;
    py::handle frame_buffer_;
    ByteBuf& buf_;
    size_t limit_;
    size_t wire_limit_;
    size_t used_ = 0;
};

}  // namespace

Incoming receive_message(py::handle webs, ByteBuf& buf, size_t limit) {
    Socket s;
    if (!plain_socket(webs, s)) return {library_receive(webs, limit)};
    py::object frame_buffer = tc::attr(webs, "frame_buffer");
    int opcode = 0;
    size_t start = 0, length = 0;
    bool ours;
    {
        // The message is read under the library's frame lock, as its own
        // reader does, so a reader in another thread never takes part of it;
        // released whatever ends the read.
        tc::TimedLock lock(tc::attr(frame_buffer, "lock"), "", -1);
        // a frame or message the library has begun is left to it
        ours = tc::attr(frame_buffer, "header").is_none() &&
               tc::attr(tc::attr(webs, "cont_frame"), "cont_data").is_none() &&
               MessageReader(webs, s, frame_buffer, buf, limit).read(opcode, start, length);
    }
    if (!ours) return {library_receive(webs, limit)};
    const char* payload = buf.data() + start;
    if (opcode == kOpText) {
        PyObject* text = PyUnicode_DecodeUTF8(payload, static_cast<Py_ssize_t>(length), "strict");
        if (!text) throw py::error_already_set();
        return {py::reinterpret_steal<py::object>(text)};
    }
    Incoming in;
    in.data = payload;
    in.size = length;
    return in;
}

// ---- sending ----------------------------------------------------------------------

namespace {

// Messages from this size on are framed here for any connection object that
// has the library's socket and send lock; smaller ones only for the library's
// own connection class.
constexpr size_t kDirectFrameMin = 64 * 1024;
// A frame written straight to a plain socket is masked and sent in pieces of
// this size (a multiple of 4, so each piece starts at the key's first byte).
constexpr size_t kSendPiece = 256 * 1024;
// Frames up to this size are offered to the socket while the GIL is held.
constexpr size_t kSmallSend = 16 * 1024;

// A fresh mask key from the system's random source, taken in batches.
void mask_key(unsigned char key[4]) {
    thread_local unsigned char pool[256];
    thread_local size_t left = 0;
    if (left < 4) {
        if (::getrandom(pool, sizeof pool, 0) != static_cast<ssize_t>(sizeof pool)) {
            py::bytes k = tc::module("os").attr("urandom")(sizeof pool);
            std::memcpy(pool, PyBytes_AS_STRING(k.ptr()), sizeof pool);
        }
        left = sizeof pool;
    }
    std::memcpy(key, pool + sizeof pool - left, 4);
    left -= 4;
}

// The frame header (FIN, opcode, mask bit, length); its length.
size_t frame_header(unsigned char* header, int op, size_t n) {
    size_t h = 0;
    header[h++] = static_cast<unsigned char>(0x80 | op);
    if (n < 126) {
        header[h++] = static_cast<unsigned char>(0x80 | n);
    } else if (n < 65536) {
        header[h++] = 0x80 | 126;
        header[h++] = static_cast<unsigned char>(n >> 8);
        header[h++] = static_cast<unsigned char>(n);
    } else {
        header[h++] = 0x80 | 127;
        for (int i = 7; i >= 0; --i) header[h++] = static_cast<unsigned char>(n >> (8 * i));
    }
    return h;
}

// dst[i] = src[i] ^ key[i % 4]
void mask_into(unsigned char* dst, const unsigned char* src, size_t n, const unsigned char key[4]) {
    uint64_t k8;
    unsigned char pattern[8] = {key[0], key[1], key[2], key[3], key[0], key[1], key[2], key[3]};
    std::memcpy(&k8, pattern, 8);
    size_t i = 0;
    for (; i + 8 <= n; i += 8) {
        uint64_t w;
        std::memcpy(&w, src + i, 8);
        w ^= k8;
        std::memcpy(dst + i, &w, 8);
    }
    for (; i < n; ++i) dst[i] = src[i] ^ key[i & 3];
}

struct SendOut {
    Got got = Got::Data;
    int err = 0;
};

// Writes all `n` bytes, each wait for room bounded by the time-out. Runs
// without the GIL; stops at a signal (Interrupted) with `sent` telling how far
// it came.
SendOut send_all(const Socket& s, const unsigned char* data, size_t n, size_t& sent) {
    while (sent < n) {
        ssize_t w = ::send(s.fd, data + sent, n - sent, MSG_NOSIGNAL);
        if (w >= 0) {
            sent += static_cast<size_t>(w);
            continue;
        }
        if (errno == EINTR) return {Got::Interrupted, EINTR};
        if (errno != EAGAIN && errno != EWOULDBLOCK) return {Got::Error, errno};
        int err = 0;
        Got g = wait_ready(s, POLLOUT, s.timeout >= 0 ? monotonic() + s.timeout : 0, err);
        if (g != Got::Data) return {g, err};
    }
    return {};
}

// Writes one buffer; a signal handler's error, a time-out or a socket error
// is raised as the library's send raises it.
void write_or_raise(const Socket& s, const unsigned char* data, size_t n) {
    size_t sent = 0;
    // A small frame on a socket with a time-out (not blocking) is first
    // offered without giving up the GIL: it nearly always fits the socket's
    // buffer at once. The GIL is let go only to wait for room.
    if (s.timeout >= 0 && n <= kSmallSend) {
        ssize_t w = ::send(s.fd, data, n, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (w > 0) sent = static_cast<size_t>(w);
        if (sent == n) return;
    }
    for (;;) {
        SendOut r;
        tc::without_gil([&] {
            r = send_all(s, data, n, sent);
        });
        if (r.got == Got::Data) return;
        if (r.got == Got::Interrupted) {
            if (PyErr_CheckSignals() != 0) throw py::error_already_set();
            continue;
        }
        if (r.got == Got::Timeout) {
            tc::raise_object(tc::module("websocket").attr("WebSocketTimeoutException")(py::str("timed out")));
        }
        errno = r.err;
        PyErr_SetFromErrno(PyExc_OSError);
        throw py::error_already_set();
    }
}

// The frame written straight to the plain socket, masked piece by piece
// (no copy of the whole message is made).
void send_direct(const Socket& s, const unsigned char* header, size_t h, const unsigned char key[4],
                 const unsigned char* data, size_t n) {
    size_t first = std::min(n, kSendPiece);
    std::vector<unsigned char> piece(h + 4 + first);
    std::memcpy(piece.data(), header, h);
    std::memcpy(piece.data() + h, key, 4);
    mask_into(piece.data() + h + 4, data, first, key);
    write_or_raise(s, piece.data(), piece.size());
    for (size_t off = first; off < n; off += kSendPiece) {
        size_t len = std::min(n - off, kSendPiece);
        tc::without_gil([&] {
            mask_into(piece.data(), data + off, len, key);
        });
        write_or_raise(s, piece.data(), len);
    }
}

// The frame built whole in a bytes object and given to the socket's sendall.
void send_through_socket(py::handle sock, const unsigned char* header, size_t h, const unsigned char key[4],
                         const unsigned char* data, size_t n) {
    PyObject* frame = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(h + 4 + n));
    if (!frame) throw py::error_already_set();
    py::object frame_obj = py::reinterpret_steal<py::object>(frame);
    auto* out = reinterpret_cast<unsigned char*>(PyBytes_AS_STRING(frame));
    std::memcpy(out, header, h);
    std::memcpy(out + h, key, 4);
    tc::without_gil([&] {
        mask_into(out + h + 4, data, n, key);
    });
    try {
        call_method(sock, "sendall", {frame_obj});
    } catch (py::error_already_set& e) {
        if (e.matches(PyExc_TimeoutError)) {
            tc::raise_object(tc::module("websocket").attr("WebSocketTimeoutException")(py::str(e.value())));
        }
        throw;
    }
}

// The connection's send lock (a context manager: a real lock, or the
// library's no-op lock for connections made without thread support), held
// while it lives: left whatever ends the send.
class SendLock {
public:
    explicit SendLock(py::object lock) : lock_(std::move(lock)) { call_method(lock_, "__enter__", {}); }
    ~SendLock() {
        tc::cleanup_python([this] {
            PyObject* r = PyObject_CallMethod(lock_.ptr(), "__exit__", "OOO", Py_None, Py_None, Py_None);
            if (!r) PyErr_WriteUnraisable(lock_.ptr());
            Py_XDECREF(r);
        });
    }
    SendLock(const SendLock&) = delete;
    SendLock& operator=(const SendLock&) = delete;

private:
    py::object lock_;
};

}  // namespace

bool send_frame(py::handle webs, py::handle payload, int op) {
    const char* data;
    size_t n;
    if (PyUnicode_Check(payload.ptr())) {
        Py_ssize_t len = 0;
        data = PyUnicode_AsUTF8AndSize(payload.ptr(), &len);
        if (!data) throw py::error_already_set();
        n = static_cast<size_t>(len);
    } else if (PyBytes_Check(payload.ptr())) {
        data = PyBytes_AS_STRING(payload.ptr());
        n = static_cast<size_t>(PyBytes_GET_SIZE(payload.ptr()));
    } else {
        return false;
    }
    bool library_conn = library_connection(webs) && !tc::truthy(tc::attr(webs, "dispatcher"));
    if (library_conn && patched(webs)) return false;  // its own send is used
    if (!library_conn && (n < kDirectFrameMin || !PyBytes_Check(payload.ptr()) || !py::hasattr(webs, "sock") ||
                          !py::hasattr(webs, "lock"))) {
        return false;
    }
    if (library_conn && tc::truthy(call(tc::lookup("websocket._logging", "isEnabledForTrace"), {}))) return false;
    py::object sock = tc::attr(webs, "sock");
    if (sock.is_none()) {
        tc::raise_object(tc::module("websocket").attr("WebSocketConnectionClosedException")(
            py::str("socket is already closed.")));
    }
    Socket plain;
    bool direct = library_conn && plain_socket(webs, plain);
    unsigned char header[14], key[4];
    size_t h = frame_header(header, op, n);
    mask_key(key);
    const auto* src = reinterpret_cast<const unsigned char*>(data);
    SendLock held(tc::attr(webs, "lock"));
    if (direct) {
        send_direct(plain, header, h, key, src, n);
    } else {
        send_through_socket(sock, header, h, key, src, n);
    }
    return true;
}

}  // namespace socketline
