#include "diff/scratch.h"

#include <atomic>

#if defined(__linux__)
#include <sys/mman.h>
#endif

namespace vornish::diff {
namespace {

std::atomic<MappingObserver> mapping_observer{nullptr};

void report(std::ptrdiff_t bytes) noexcept {
    if (const MappingObserver observer = mapping_observer.load(std::memory_order_relaxed)) observer(bytes);
}

} // namespace

void observe_mappings(MappingObserver observer) noexcept { mapping_observer.store(observer, std::memory_order_relaxed); }

#if defined(__linux__)

void* allocate_scratch(std::size_t bytes) {
    if (bytes < kMappedBytes) return ::operator new(bytes);
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
#if defined(MADV_HUGEPAGE)
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    const auto start = reinterpret_cast<std::uintptr_t>(p);
    const std::uintptr_t lo = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t hi = (start + bytes) & ~(kHuge - 1);
    if (hi > lo) madvise(reinterpret_cast<void*>(lo), hi - lo, MADV_HUGEPAGE);
#endif
    report(static_cast<std::ptrdiff_t>(bytes));
    return p;
}

void free_scratch(void* p, std::size_t bytes) noexcept {
    if (bytes < kMappedBytes) {
        ::operator delete(p);
        return;
    }
    munmap(p, bytes);
    report(-static_cast<std::ptrdiff_t>(bytes));
}

#else

void* allocate_scratch(std::size_t bytes) { return ::operator new(bytes); }
void free_scratch(void* p, std::size_t) noexcept { ::operator delete(p); }

#endif

} // namespace vornish::diff
