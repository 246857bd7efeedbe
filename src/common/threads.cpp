#include "threads.hpp"

#include <sched.h>

#include <algorithm>

namespace tc {

unsigned usable_cores() {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) return static_cast<unsigned>(std::max(1, CPU_COUNT(&set)));
    return std::max(1u, std::thread::hardware_concurrency());
}

size_t parts_of(size_t n, size_t per_part, size_t cap) {
    const size_t begun = per_part == 0 ? n : n / per_part + (n % per_part != 0);
    if (begun <= 1 || cap <= 1) return 1;  // (no look at the cores for work of one part)
    return std::max<size_t>(1, std::min({begun, static_cast<size_t>(usable_cores()), cap}));
}

}  // namespace tc
