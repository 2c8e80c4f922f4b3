#include "diff/scratch.h"

#include <atomic>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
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
#if defined(MADV_HUGEPAGE)
    // Mapped with a huge page's room more, and the ends cut off, so that the
    // array starts on a huge page: then each of its whole 2 MiB can be one.
    constexpr std::uintptr_t kHuge = std::uintptr_t{2} << 20;
    static const auto page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    if (bytes > SIZE_MAX - kHuge - page) throw std::bad_alloc();
    const std::size_t room = bytes + kHuge;
    void* mapped = mmap(nullptr, room, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) throw std::bad_alloc();
    const auto start = reinterpret_cast<std::uintptr_t>(mapped);
    const std::uintptr_t array = (start + kHuge - 1) & ~(kHuge - 1);
    const std::uintptr_t end = (array + bytes + page - 1) & ~(page - 1);
    if (array > start) munmap(mapped, array - start);
    if (start + room > end) munmap(reinterpret_cast<void*>(end), start + room - end);
    void* p = reinterpret_cast<void*>(array);
    if (const std::size_t huge = bytes & ~(kHuge - 1); huge != 0) madvise(p, huge, MADV_HUGEPAGE);
#else
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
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
