// Helper threads of native work: the cores this process may use, and a start
// that fails softly (the caller then does that work itself, never an abort).
#pragma once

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

}  // namespace tc
