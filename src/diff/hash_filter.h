// A set of hashes that answers "not held" for most hashes it was not given,
// in a table small enough to stay in cache, at about eight bits an item:
// each item sets kBitsPerItem bits of one word, so a lookup reads one word.
// One bit lets about one hash in nine through wrongly, two one in twenty
// for a few more instructions a lookup: worth it where a hash let through
// costs a wait on memory.
#pragma once

#include <algorithm>
#include <cstdint>

#include "diff/bytes.h"
#include "diff/scratch.h"

namespace vornish::diff::detail {

template <unsigned kBitsPerItem>
class HashFilter {
    static_assert(kBitsPerItem == 1 || kBitsPerItem == 2);

public:
    // The hash's low 12 bits choose the bits, those above them the word.
    static constexpr unsigned kMostWordBits = 20;

    // Room for about 2^item_bits items at eight bits each, within
    // [2^least_bits, 2^most_bits] bits.
    void reset(unsigned item_bits, unsigned least_bits, unsigned most_bits) {
        const unsigned word_bits = std::clamp(item_bits + 3, least_bits, std::min(most_bits, kMostWordBits + 6)) - 6;
        mask_ = (u64{1} << word_bits) - 1;
        words_.assign(static_cast<std::size_t>(mask_ + 1), 0);
    }
    void release() noexcept {
        Scratch<u64>().swap(words_);
        mask_ = 0;
    }
    bool empty() const noexcept { return words_.empty(); }

    void add(u64 h) noexcept { word(h) |= bits(h); }
    bool may_hold(u64 h) const noexcept { return (words_[index(h)] & bits(h)) == bits(h); }
    // Starts loading the word that add(h) or may_hold(h) reads; inlined
    // for the reason BaseIndex::prefetch is.
    [[gnu::always_inline]] void prefetch(u64 h) const noexcept { __builtin_prefetch(&words_[index(h)]); }

private:
    std::size_t index(u64 h) const noexcept { return static_cast<std::size_t>((h >> 12) & mask_); }
    u64& word(u64 h) noexcept { return words_[index(h)]; }
    static u64 bits(u64 h) noexcept {
        const u64 first = u64{1} << (h & 63);
        return kBitsPerItem == 1 ? first : first | (u64{1} << ((h >> 6) & 63));
    }

    Scratch<u64> words_;
    u64 mask_ = 0;
};

} // namespace vornish::diff::detail
