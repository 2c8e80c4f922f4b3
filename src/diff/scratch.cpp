#include "diff/scratch.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <bit>
#include <cstdint>

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define PACK_ADDRESS_SANITIZER 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(PACK_ADDRESS_SANITIZER)
#include <sanitizer/asan_interface.h>
#endif

namespace vornish::diff {
namespace {

// Under AddressSanitizer a kept array, and the room past what its holder
// asked for, read as freed: they are, as far as the code using them knows.
void poison(void* p, std::size_t bytes) noexcept {
#if defined(ASAN_POISON_MEMORY_REGION)
    ASAN_POISON_MEMORY_REGION(p, bytes);
#else
    static_cast<void>(p), static_cast<void>(bytes);
#endif
}

void unpoison(void* p, std::size_t bytes) noexcept {
#if defined(ASAN_UNPOISON_MEMORY_REGION)
    ASAN_UNPOISON_MEMORY_REGION(p, bytes);
#else
    static_cast<void>(p), static_cast<void>(bytes);
#endif
}

std::atomic<ScratchObserver> scratch_observer{nullptr};

void report(std::ptrdiff_t bytes) noexcept {
    if (const ScratchObserver observer = scratch_observer.load(std::memory_order_relaxed)) observer(bytes);
}

#if defined(__linux__)

void* map_array(std::size_t bytes) {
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

void unmap_array(void* p, std::size_t bytes) noexcept {
    munmap(p, bytes);
    report(-static_cast<std::ptrdiff_t>(bytes));
}

#endif

// The room a kept-size array of `bytes` is given: one of eight sizes to
// each doubling, so that arrays of nearly the same size, as successive
// calls make them, fit the same kept array, for at most an eighth more.
std::size_t room_for(std::size_t bytes) noexcept {
    const std::size_t unit = std::size_t{1} << (static_cast<unsigned>(std::bit_width(bytes)) - 4);
    return (bytes + unit - 1) & ~(unit - 1);
}

// Set as the thread's kept arrays are destroyed: an array freed after that,
// by some other object's destructor at the thread's end, is given back.
thread_local bool kept_arrays_gone = false;

// A thread's freed arrays, oldest first, kept for the arrays it makes next.
class KeptArrays {
public:
    KeptArrays() noexcept = default;
    KeptArrays(const KeptArrays&) = delete;
    KeptArrays& operator=(const KeptArrays&) = delete;
    ~KeptArrays() {
        release();
        kept_arrays_gone = true;
    }

    std::size_t bytes() const noexcept { return bytes_; }

    // A kept array of this room, the newest (the likeliest still in cache),
    // or nullptr.
    void* take(std::size_t room) noexcept {
        for (std::size_t k = count_; k-- > 0;) {
            if (arrays_[k].room != room) continue;
            void* const p = arrays_[k].p;
            remove(k);
            report(static_cast<std::ptrdiff_t>(room));
            return p;
        }
        return nullptr;
    }

    // Keeps the array, giving back the oldest ones it displaces: a slot's,
    // and as many as keep at most `most` bytes kept with it (room or more).
    void keep(void* p, std::size_t room, std::size_t most) noexcept {
        if (count_ == arrays_.size()) {
            give_back(arrays_[0]);
            remove(0);
        }
        keep_at_most(most - room);
        poison(p, room);
        report(-static_cast<std::ptrdiff_t>(room));
        arrays_[count_++] = Array{p, room};
        bytes_ += room;
    }

    // Gives back the oldest until at most `bytes` are kept.
    void keep_at_most(std::size_t bytes) noexcept {
        while (bytes_ > bytes) {
            give_back(arrays_[0]);
            remove(0);
        }
    }

    void release() noexcept {
        for (std::size_t k = 0; k < count_; ++k) give_back(arrays_[k]);
        count_ = 0;
        bytes_ = 0;
    }

private:
    struct Array {
        void* p;
        std::size_t room;
    };
    static void give_back(const Array& a) noexcept {
        unpoison(a.p, a.room);
        report(static_cast<std::ptrdiff_t>(a.room));  // operator delete counts it off
        ::operator delete(a.p);
    }
    void remove(std::size_t k) noexcept {
        bytes_ -= arrays_[k].room;
        const auto at = arrays_.begin() + static_cast<std::ptrdiff_t>(k);
        std::copy(at + 1, arrays_.begin() + static_cast<std::ptrdiff_t>(count_), at);
        --count_;
    }

    std::array<Array, 16> arrays_{};
    std::size_t count_ = 0, bytes_ = 0;
};
static_assert(kMappedBytes <= kMostKept, "every array of a kept size can be kept");

thread_local KeptArrays kept_arrays;
// The bytes of the arrays of kKeptFrom bytes or more, mapped ones included,
// that the thread holds (signed: an array may be freed by another thread
// than the one that made it).
thread_local std::ptrdiff_t held_bytes = 0;

std::size_t held() noexcept { return held_bytes > 0 ? static_cast<std::size_t>(held_bytes) : 0; }

// Before a fresh array of `room` bytes is made: kept arrays never take the
// thread's arrays, kept and held, past kMostKept, nor past what it holds
// of them itself. So a call whose arrays come to more than that has none
// kept at its peak: kept through the call regardless, they took the 4 MiB
// dense-edits pair's resident peak from 2.69 bytes an input byte to 2.97.
void make_room(std::size_t room) noexcept {
    if (kept_arrays_gone) return;
    kept_arrays.keep_at_most(held() + room >= kMostKept ? 0 : kMostKept - held() - room);
}

bool kept_size(std::size_t bytes) noexcept { return bytes >= kKeptFrom && bytes < kMappedBytes; }

} // namespace

void observe_scratch(ScratchObserver observer) noexcept { scratch_observer.store(observer, std::memory_order_relaxed); }

std::size_t kept_scratch_bytes() noexcept { return kept_arrays_gone ? 0 : kept_arrays.bytes(); }

void release_kept_scratch() noexcept {
    if (!kept_arrays_gone) kept_arrays.release();
}

void* allocate_scratch(std::size_t bytes) {
#if defined(__linux__)
    if (bytes >= kMappedBytes) {
        make_room(bytes);
        void* const p = map_array(bytes);
        held_bytes += static_cast<std::ptrdiff_t>(bytes);
        return p;
    }
#endif
    if (!kept_size(bytes)) return ::operator new(bytes);
    const std::size_t room = room_for(bytes);
    void* p = kept_arrays_gone ? nullptr : kept_arrays.take(room);
    if (p == nullptr) {
        make_room(room);
        try {
            p = ::operator new(room);
        } catch (const std::bad_alloc&) {
            if (kept_arrays_gone || kept_arrays.bytes() == 0) throw;
            // What is kept may be just what the array needs.
            kept_arrays.release();
            p = ::operator new(room);
        }
    }
    held_bytes += static_cast<std::ptrdiff_t>(room);
    unpoison(p, bytes);
    poison(static_cast<char*>(p) + bytes, room - bytes);
    return p;
}

void free_scratch(void* p, std::size_t bytes) noexcept {
#if defined(__linux__)
    if (bytes >= kMappedBytes) {
        unmap_array(p, bytes);
        held_bytes -= static_cast<std::ptrdiff_t>(bytes);
        return;
    }
#endif
    if (!kept_size(bytes)) {
        ::operator delete(p);
        return;
    }
    const std::size_t room = room_for(bytes);
    held_bytes -= static_cast<std::ptrdiff_t>(room);
    // Kept beside more than the bound's worth of held arrays, it would only
    // stand in the way of the heap's reuse of it within the call: kept so,
    // freed arrays took the 4 MiB unrelated pair's resident peak from 1.10
    // bytes an input byte to 1.35.
    if (kept_arrays_gone || held() + room > kMostKept) {
        unpoison(p, room);
        ::operator delete(p);
    } else {
        kept_arrays.keep(p, room, kMostKept - held());
    }
}

} // namespace vornish::diff
