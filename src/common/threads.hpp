// Helper threads of native work: the cores this process may use, and a start
// that fails softly (the caller then does that work itself, never an abort).
#pragma once

#include <algorithm>
#include <cstddef>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace tc {

// The cores this process may run on (its affinity), at least one.
unsigned usable_cores();

// Starts a thread running fn; false when the system cannot start one.
template <class F>
bool start_helper(std::vector<std::thread>& threads, F&& fn) {
    try {
        threads.emplace_back(std::forward<F>(fn));
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

// How many parts n rows make for work worth a helper thread from `per_part`
// rows on: one for each `per_part` rows begun, at most one a usable core and
// at most `cap`, at least one.
size_t parts_of(size_t n, size_t per_part, size_t cap = 64);

// Runs body(part, begin, end) over `parts` equal parts of [0, n): the first on
// the calling thread, each other on a helper thread (a part no thread can be
// started for is done by the caller), and returns when every part is done.
// The body must not throw, and runs without the GIL where the caller holds
// none.
template <class Body>
void in_parts(size_t n, size_t parts, const Body& body) {
    if (parts <= 1 || n == 0) {
        body(size_t{0}, size_t{0}, n);
        return;
    }
    const size_t step = (n + parts - 1) / parts;
    std::vector<std::thread> threads;
    threads.reserve(parts - 1);
    for (size_t p = 1; p < parts; ++p) {
        const size_t b = std::min(n, p * step), e = std::min(n, b + step);
        if (!start_helper(threads, [&body, p, b, e] { body(p, b, e); })) body(p, b, e);
    }
    body(size_t{0}, size_t{0}, std::min(n, step));
    for (auto& t : threads) t.join();
}

}  // namespace tc
