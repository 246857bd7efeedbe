#include "loopback.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>

namespace tc {

LoopbackAnswer probe_loopback(py::handle port, double limit, bool socket_errors) {
    long long p;
    {
        int overflow = 0;
        p = PyLong_AsLongLongAndOverflow(port.ptr(), &overflow);
        // -1 is also a valid conversion result, so only a pending exception marks an error. An
        // integer too large for long long sets `overflow` instead and raises nothing.
        if (p == -1 && PyErr_Occurred()) throw py::error_already_set();
        // Must precede the cast to uint16_t below, which would turn 65536 into port 0.
        if (overflow != 0 || p < 0 || p > 65535) return LoopbackAnswer::Refused;
    }
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    if (fd < 0) {
        if (socket_errors) {
            errno = errno ? errno : EMFILE;
            PyErr_SetFromErrno(PyExc_OSError);
            throw py::error_already_set();
        }
        return LoopbackAnswer::Refused;
    }
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(p));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    LoopbackAnswer answer = LoopbackAnswer::Refused;
    // The lambda runs without the GIL, so it must touch no Python object; it uses only the socket,
    // the address, the limit and `answer`.
    without_gil([&] {
        int rc = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr));
        if (rc == 0) {
            answer = LoopbackAnswer::Accepted;
        } else if (errno == EINPROGRESS || errno == EINTR) {
            // the answer within the limit, else the port is held by something
            // that does not answer
            auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(limit);
            answer = LoopbackAnswer::NoAnswer;
            while (true) {
                // Recomputed each turn, so an interrupted poll does not restart the limit. The
                // cast drops fractions: with less than 1 ms left the wait ends as NoAnswer.
                auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline -
                                                                                  std::chrono::steady_clock::now());
                if (left.count() <= 0) break;
                pollfd pfd{fd, POLLOUT, 0};
                int n = ::poll(&pfd, 1, static_cast<int>(left.count()));
                if (n < 0 && errno == EINTR) continue;
                if (n <= 0) break;
                int err = 0;
                socklen_t len = sizeof(err);
                // Writable only means that the attempt has ended; SO_ERROR tells how, with 0 for a
                // connection made.
                if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
                answer = err == 0 ? LoopbackAnswer::Accepted : LoopbackAnswer::Refused;
                break;
            }
        }
        ::close(fd);
    });
    return answer;
}

}  // namespace tc
