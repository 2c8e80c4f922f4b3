// Room for large scratch arrays that are filled as soon as they are made.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vornish::diff::detail {

// Reserves room for n items of v. A fresh array of many megabytes costs a
// page fault per 4 KiB when it is first filled, more than the filling itself;
// on Linux the room is offered transparent huge pages first, which take one
// fault per 2 MiB. That is advice only: where it is refused, nothing changes.
template <class T>
void reserve_scratch(std::vector<T>& v, std::size_t n) {
    v.reserve(n);
#if defined(__linux__) && defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(v.data());
    const std::uintptr_t lo = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t hi = (start + n * sizeof(T)) & ~(kHuge - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
}

} // namespace vornish::diff::detail
