// One bit per input byte: set means the byte is part of an Equal pairing.
// Matched base bytes pair with matched target bytes in order, so two of these
// describe a whole in-order alignment in 2 bits per byte, and the stages can
// mark matches in any order.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>

#include "diff/scratch.h"
#include "diff/work.h"

namespace vornish::diff::detail {

class Bitmap {
public:
    using u64 = std::uint64_t;

    void reset(u64 nbits) {
        words_.assign(static_cast<std::size_t>((nbits + 63) / 64), 0);
        n_ = nbits;
    }
    void release() noexcept {
        Scratch<u64>().swap(words_);
        n_ = 0;
    }
    u64 size() const noexcept { return n_; }
    bool test(u64 i) const noexcept { return ((words_[i >> 6] >> (i & 63)) & 1U) != 0; }
    void set(u64 i) noexcept { words_[i >> 6] |= u64{1} << (i & 63); }
    void clear(u64 i) noexcept { words_[i >> 6] &= ~(u64{1} << (i & 63)); }

    void fill(u64 pos, u64 len, bool v) noexcept {
        count_work(len / 64 + 1);
        if (len == 0) return;
        const u64 end = pos + len;
        const std::size_t first = static_cast<std::size_t>(pos >> 6), last = static_cast<std::size_t>((end - 1) >> 6);
        const u64 head = ~u64{0} << (pos & 63), tail = ~u64{0} >> (63 - ((end - 1) & 63));
        auto put = [&](std::size_t k, u64 mask) { words_[k] = v ? (words_[k] | mask) : (words_[k] & ~mask); };
        if (first == last) {
            put(first, head & tail);
            return;
        }
        put(first, head);
        const auto inner = words_.begin() + static_cast<std::ptrdiff_t>(first) + 1;
        std::fill(inner, inner + static_cast<std::ptrdiff_t>(last - first - 1), v ? ~u64{0} : u64{0});
        put(last, tail);
    }

    // Number of maximal runs of clear bits: a word at a time, a clear bit
    // counted where the bit below it is set or there is none.
    u64 clear_runs() const noexcept {
        u64 runs = 0, below = 1;  // as if a set bit stood below position 0
        for (std::size_t w = 0; w < words_.size(); ++w) {
            u64 clear = ~words_[w];
            if (w + 1 == words_.size() && (n_ & 63) != 0) clear &= (u64{1} << (n_ & 63)) - 1;
            const u64 starts = clear & ~((clear << 1) | (below ^ 1));
            // Most words of similar inputs start no run; on the baseline
            // x86-64 a popcount is a library call.
            if (starts != 0) runs += static_cast<u64>(std::popcount(starts));
            below = (words_[w] >> 63) & 1U;
        }
        count_work(words_.size() + 1);
        return runs;
    }

    // Length of the run of bits equal to v starting at pos, stopping at limit.
    // Whole words of v are passed over in a loop of their own: between
    // similar inputs most runs span many words.
    u64 run(u64 pos, u64 limit, bool v) const noexcept {
        if (pos >= limit) return 0;
        const u64 flip = v ? 0 : ~u64{0};
        const std::size_t first = static_cast<std::size_t>(pos >> 6), last = static_cast<std::size_t>((limit - 1) >> 6);
        const u64 off = pos & 63;
        const auto head = static_cast<u64>(std::countr_one((words_[first] ^ flip) >> off));
        if (head < 64 - off) {
            count_work(1);
            return std::min(pos + head, limit) - pos;
        }
        std::size_t k = first + 1;
        while (k + 3 <= last && whole4(k, flip)) k += 4;
        while (k <= last && (words_[k] ^ flip) == ~u64{0}) ++k;
        u64 i = static_cast<u64>(k) << 6;
        if (k <= last) i += static_cast<u64>(std::countr_one(words_[k] ^ flip));
        count_work(std::min(k, last) - first + 1);
        return std::min(i, limit) - pos;
    }

    // Length of the run of bits equal to v ending just before end, not below floor.
    u64 run_back(u64 end, u64 floor, bool v) const noexcept {
        if (end <= floor) return 0;
        const u64 flip = v ? 0 : ~u64{0};
        const u64 top = end - 1;
        const std::size_t last = static_cast<std::size_t>(top >> 6), lowest = static_cast<std::size_t>(floor >> 6);
        const auto tail = static_cast<u64>(std::countl_one((words_[last] ^ flip) << (63 - (top & 63))));
        if (tail <= (top & 63)) {
            count_work(1);
            return std::min(tail, end - floor);
        }
        // Bits below word k are left to read: word k - 1 while k > lowest.
        std::size_t k = last;
        while (k >= lowest + 4 && whole4(k - 4, flip)) k -= 4;
        while (k > lowest && (words_[k - 1] ^ flip) == ~u64{0}) --k;
        u64 i = static_cast<u64>(k) << 6;
        if (k > lowest) i -= static_cast<u64>(std::countl_one(words_[k - 1] ^ flip));
        count_work(last - k + 1 + (k > lowest ? 1 : 0));
        return end - std::max(i, floor);
    }

private:
    // Whether words k to k + 3 all hold the run's value: four words a test,
    // for runs of thousands of bits.
    bool whole4(std::size_t k, u64 flip) const noexcept {
        const u64 all = (words_[k] ^ flip) & (words_[k + 1] ^ flip) & (words_[k + 2] ^ flip) & (words_[k + 3] ^ flip);
        return all == ~u64{0};
    }

    Scratch<u64> words_;
    u64 n_ = 0;
};

} // namespace vornish::diff::detail
