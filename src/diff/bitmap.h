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
        u64 end = pos + len;
        count_work(len / 64 + 1);
        while (pos < end) {
            const u64 off = pos & 63;
            const u64 take = std::min<u64>(64 - off, end - pos);
            const u64 mask = (take == 64 ? ~u64{0} : ((u64{1} << take) - 1)) << off;
            u64& w = words_[pos >> 6];
            w = v ? (w | mask) : (w & ~mask);
            pos += take;
        }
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
    u64 run(u64 pos, u64 limit, bool v) const noexcept {
        u64 i = pos;
        while (i < limit) {
            u64 w = words_[i >> 6];
            if (!v) w = ~w;
            const u64 off = i & 63;
            const u64 avail = 64 - off;
            const u64 c = std::min<u64>(static_cast<u64>(std::countr_one(w >> off)), avail);
            i += c;
            count_work(1);
            if (c < avail) break;
        }
        return std::min(i, limit) - pos;
    }

    // Length of the run of bits equal to v ending just before end, not below floor.
    u64 run_back(u64 end, u64 floor, bool v) const noexcept {
        u64 i = end;
        while (i > floor) {
            const u64 last = i - 1;
            u64 w = words_[last >> 6];
            if (!v) w = ~w;
            const u64 sh = 63 - (last & 63);
            const u64 avail = (last & 63) + 1;
            const u64 c = std::min<u64>(static_cast<u64>(std::countl_one(w << sh)), avail);
            i -= c;
            count_work(1);
            if (c < avail) break;
        }
        return end - std::max(i, floor);
    }

private:
    Scratch<u64> words_;
    u64 n_ = 0;
};

} // namespace vornish::diff::detail
