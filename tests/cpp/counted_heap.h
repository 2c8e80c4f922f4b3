// Counts the memory a program's C++ code holds: what operator new hands out,
// and the codec's mapped scratch arrays, with the peak of the two together.
// A program that uses it links counted_heap.cpp, which replaces operator new
// and delete.
#pragma once

#include <atomic>
#include <cstddef>

#include "diff/scratch.h"

namespace counted_heap {

inline std::atomic<std::size_t> in_use{0}, peak{0};

inline void add(std::size_t bytes) noexcept {
    const std::size_t now = in_use += bytes;
    for (std::size_t seen = peak; now > seen && !peak.compare_exchange_weak(seen, now);) {
    }
}

inline void on_mapping(std::ptrdiff_t bytes) noexcept {
    if (bytes >= 0)
        add(static_cast<std::size_t>(bytes));
    else
        in_use -= static_cast<std::size_t>(-bytes);
}

// Starts counting the mapped arrays, and the peak afresh from what is held
// now, which it returns.
inline std::size_t restart() noexcept {
    vornish::diff::observe_mappings(on_mapping);
    const std::size_t now = in_use;
    peak = now;
    return now;
}

} // namespace counted_heap
