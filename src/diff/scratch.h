// Scratch arrays: large ones are mapped from the system each on its own, so
// that freeing one gives its memory back at once.
//
// Through malloc, a call's large arrays come and go in an order that leaves
// the heap holding what was freed: glibc raises its mapping threshold each
// time a mapped block is freed, so the arrays made after it come from the
// heap, and a later array that outlives them pins the heap's top. A call's
// resident peak then exceeds what it ever holds at once by a third. Arrays
// under 2 MiB stay with operator new: there one call's arrays reuse the
// pages of the call before, which a fresh mapping would fault in again, and
// what the heap keeps of them is small.
//
// Tables read at random, the base index's and the literal search's, ask
// for transparent huge pages: a lookup then misses the TLB far less often
// on a large input. Other arrays, written and read mostly in order, keep
// small pages. A huge page is faulted in 2 MiB at a time, and where the
// machine hands freed memory back to its host, as a VM with free page
// reporting does, the first touch of one costs several times that of its
// 512 small pages (64 MiB faulted in: 150 ms against 25 ms). There, one call
// on pairs of 64 MiB a side in a fresh process took 3% (dense edits) to 8%
// (unrelated text) longer with huge pages for every array. The advice is
// only that: where it is refused, nothing changes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vornish::diff {

// Arrays of at least this many bytes are mapped.
inline constexpr std::size_t kMappedBytes = std::size_t{2} << 20;

// The pages a mapped array asks for.
enum class Pages { Small, Huge };

// allocate_scratch throws std::bad_alloc, as operator new does.
void* allocate_scratch(std::size_t bytes, Pages pages);
void free_scratch(void* p, std::size_t bytes) noexcept;

// Tools that count the codec's memory see mapped arrays through this: it is
// called with a mapping's size as it is made and with minus that as it is
// freed. Set it before any call runs, and to nullptr to stop.
using MappingObserver = void (*)(std::ptrdiff_t bytes);
void observe_mappings(MappingObserver observer) noexcept;

template <class T, Pages P = Pages::Small>
struct ScratchAllocator {
    using value_type = T;
    template <class U>
    struct rebind {
        using other = ScratchAllocator<U, P>;
    };

    ScratchAllocator() noexcept = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U, P>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_scratch(n * sizeof(T), P));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_scratch(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const ScratchAllocator<U, P>&) const noexcept {
        return true;
    }
};

template <class T>
using Scratch = std::vector<T, ScratchAllocator<T>>;
// A table read at random.
template <class T>
using ScratchTable = std::vector<T, ScratchAllocator<T, Pages::Huge>>;

} // namespace vornish::diff
