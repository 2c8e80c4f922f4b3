// Counts the memory a program's C++ code holds: what operator new hands out,
// and the codec's mapped scratch arrays, with the peak of the two together.
// A program that uses it links counted_heap.cpp, which replaces operator new
// and delete.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

#include "diff/scratch.h"

namespace counted_heap {

inline std::atomic<std::size_t> in_use{0}, peak{0};
// operator new refuses a block that would take in_use past this.
inline std::atomic<std::size_t> limit{SIZE_MAX};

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
// now, which it returns: what the code measured holds at its peak is then
// peak minus that. The arrays the codec keeps from earlier calls, which it
// may use as its own, are counted as its: they are held, but not in what is
// returned.
inline std::size_t restart() noexcept {
    vornish::diff::observe_mappings(on_mapping);
    const std::size_t now = in_use;
    peak = now;
    return now - vornish::diff::kept_scratch_bytes();
}

// The same, with nothing kept from earlier calls: what the code measured
// holds is all its own.
inline std::size_t restart_afresh() noexcept {
    vornish::diff::release_kept_scratch();
    return restart();
}

} // namespace counted_heap
