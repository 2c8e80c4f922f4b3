// Replaces operator new and delete for the program that links it, so that
// counted_heap sees every block, and observes the codec's scratch arrays.
#include "counted_heap.h"

#include <algorithm>
#include <cstdlib>
#include <new>

void* operator new(std::size_t size) {
    if (size > counted_heap::limit - std::min(counted_heap::limit.load(), counted_heap::from_new.load()))
        throw std::bad_alloc();
    // A header in front of each block remembers its size for delete.
    auto* block = static_cast<std::size_t*>(std::malloc(size + sizeof(std::max_align_t)));
    if (block == nullptr) throw std::bad_alloc();
    *block = size;
    counted_heap::from_new += size;
    counted_heap::add(size);
    return reinterpret_cast<char*>(block) + sizeof(std::max_align_t);
}

void operator delete(void* pointer) noexcept {
    if (pointer == nullptr) return;
    auto* block = reinterpret_cast<std::size_t*>(static_cast<char*>(pointer) - sizeof(std::max_align_t));
    counted_heap::from_new -= *block;
    counted_heap::in_use -= *block;
    std::free(block);
}

void operator delete(void* pointer, std::size_t) noexcept { operator delete(pointer); }

namespace {
// From the program's start, so that an array kept before the first count
// starts is counted off as it is kept, as it is counted on when taken.
[[maybe_unused]] const bool observing = (vornish::diff::observe_scratch(counted_heap::on_scratch), true);
} // namespace
