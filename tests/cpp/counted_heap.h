// Counts the memory a program's C++ code holds: what operator new hands out,
// and the codec's mapped scratch arrays, with the peak of the two together;
// the arrays the codec keeps for its next calls are left out.
// A program that uses it links counted_heap.cpp, which replaces operator new
// and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diff/scratch.h"

namespace counted_heap {

inline std::atomic<std::size_t> in_use{0}, peak{0};
// What operator new alone has handed out and not had back, kept arrays
// included; it refuses a block that would take that past `limit`.
inline std::atomic<std::size_t> from_new{0}, limit{SIZE_MAX};

inline void add(std::size_t bytes) noexcept {
    const std::size_t now = in_use += bytes;
    for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
}

inline void on_scratch(std::ptrdiff_t bytes) noexcept {
    if (bytes >= 0)
        add(static_cast<std::size_t>(bytes));
    else
        in_use -= static_cast<std::size_t>(-bytes);
}

// Starts the peak afresh from what is held now, which it returns. The
// arrays kept for later calls are not held: one taken again counts as the
// call's.
inline std::size_t restart() noexcept {
    const std::size_t now = in_use;
    peak = now;
    return now;
}

} // namespace counted_heap
