// Scratch arrays: large ones are mapped from the system each on its own, so
// that freeing one gives its memory back at once, but for the few a thread
// keeps for its next arrays.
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
// A fresh mapping costs a page fault per 4 KiB when it is first written,
// more than the writing itself; on Linux, mappings are offered transparent
// huge pages, which take one fault per 2 MiB. That is advice only: where it
// is refused, nothing changes. Every mapped array asks for them, not just the
// tables read at random: on a VM that hands freed memory back to its host,
// a huge page's first touch costs more than its small pages', and one call
// on pairs of 64 MiB in a fresh process was 3% to 9% faster with small pages
// for the arrays read in order; but call after call in one process, as a
// pack writer makes them, the huge pages just freed come back at little
// cost, and pairs of 4 MiB of long runs took 11% longer with small pages.
//
// Pages the system has taken back are faulted in again, and it takes back
// most of what a call frees from the heap too: glibc trims the heap's top
// once some hundreds of KiB there are free, and gives back each block it
// mapped for itself. On pairs of 1 and 4 MiB of text beside zero padding
// those faults were a fifth of the call, call after call in one process.
// So each thread keeps the arrays from kKeptFrom bytes up to kMappedBytes
// that it frees, for the next arrays of their size class, as long as they
// and the arrays it holds come to at most kMostKept bytes: an array freed
// beside more is given back at once, and a call of larger arrays gives the
// kept ones back as it makes its own. It gives them back too when it ends,
// or when an array cannot be had otherwise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <vector>

namespace vornish::diff {

// Arrays of at least this many bytes are mapped.
inline constexpr std::size_t kMappedBytes = std::size_t{2} << 20;
// Freed arrays from this many bytes up to mapped ones are kept, this many
// bytes a thread at most, held arrays included.
inline constexpr std::size_t kKeptFrom = std::size_t{16} << 10;
inline constexpr std::size_t kMostKept = std::size_t{4} << 20;

// allocate_scratch throws std::bad_alloc, as operator new does.
void* allocate_scratch(std::size_t bytes);
void free_scratch(void* p, std::size_t bytes) noexcept;

// Tools that count the codec's memory through operator new see the rest
// through this: it is called with a mapping's size as it is made and with
// minus that as it is freed, and with minus a kept array's size as it is
// kept and that size as it is taken again or given back. What operator new
// and the mappings hold, counted together, is then what the calls hold,
// without what is kept for later ones. Set it before any call runs, and to
// nullptr to stop.
using ScratchObserver = void (*)(std::ptrdiff_t bytes);
void observe_scratch(ScratchObserver observer) noexcept;

// The bytes of freed arrays the calling thread keeps.
std::size_t kept_scratch_bytes() noexcept;
// Gives back the freed arrays the calling thread keeps.
void release_kept_scratch() noexcept;

template <class T>
struct ScratchAllocator {
    using value_type = T;

    ScratchAllocator() noexcept = default;
    template <class U>
    ScratchAllocator(const ScratchAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_scratch(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_scratch(p, n * sizeof(T)); }

    template <class U>
    bool operator==(const ScratchAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using Scratch = std::vector<T, ScratchAllocator<T>>;

} // namespace vornish::diff
