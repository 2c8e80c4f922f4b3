// Counts the memory a program's C++ code holds: what operator new hands out,
// and the codec's mapped scratch arrays, with the peak of the two together.
// Include it in one source file of a program: it replaces operator new and
// delete for the whole program.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>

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

void* operator new(std::size_t size) {
    // A header in front of each block remembers its size for delete.
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) throw std::bad_alloc();
    *block = size;
    counted_heap::add(size);
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    counted_heap::in_use -= *block;
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }
