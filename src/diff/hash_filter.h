// A set of hashes that answers "not held" for most hashes it was not given,
// in a table small enough to stay in cache, at about eight bits an item:
// each item sets kBitsPerItem bits of one word, so a lookup reads one word.
// One bit lets about one hash in nine through wrongly, two one in eighteen
// for a few more instructions a lookup: worth it where a hash let through
// costs a wait on memory.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>

#include "diff/bytes.h"
#include "diff/scratch.h"

namespace vornish::diff::detail {

template <unsigned kBitsPerItem>
class HashFilter {
    static_assert(kBitsPerItem == 1 || kBitsPerItem == 2);

public:
    // The hash's low bits choose the bits, those from bit 12 up the word.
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
    // The bits an item sets in its word, by the hash's low bits, read from a
    // table: making them takes a shift by a variable count each, several
    // instructions on x86-64 without BMI2. Two bits from 10 of the hash's
    // bits, not 12, keep the table in 8 KiB; at eight bits an item they let
    // 5.7% of other hashes through instead of 5.3%.
    static constexpr std::size_t kPatterns = kBitsPerItem == 1 ? 64 : 1024;
    static constexpr std::array<u64, kPatterns> kPatternBits = [] {
        std::array<u64, kPatterns> table{};
        for (std::size_t i = 0; i < kPatterns; ++i)
            table[i] = (u64{1} << (i & 63)) | (kBitsPerItem == 1 ? 0 : u64{1} << ((i >> 4) & 63));
        return table;
    }();
    static u64 bits(u64 h) noexcept { return kPatternBits[h & (kPatterns - 1)]; }

    Scratch<u64> words_;
    u64 mask_ = 0;
};

} // namespace vornish::diff::detail
