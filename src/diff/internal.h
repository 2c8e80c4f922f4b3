#pragma once

// Shared pieces of the diff engine; not part of the public interface.

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cstring>
#include <vector>

namespace vornish::diff::detail {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

inline u64 load64(const u8* p) noexcept {
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

// Number of equal leading bytes of a[0..n) and b[0..n).
inline u64 match_fwd(const u8* a, const u8* b, u64 n) noexcept {
    u64 i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            const u64 z = load64(a + i) ^ load64(b + i);
            if (z != 0) return i + static_cast<u64>(std::countr_zero(z) >> 3);
            i += 8;
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    return i;
}

// Number of equal trailing bytes of the n bytes ending just before a_end and b_end.
inline u64 match_bwd(const u8* a_end, const u8* b_end, u64 n) noexcept {
    u64 i = 0;
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            const u64 z = load64(a_end - i - 8) ^ load64(b_end - i - 8);
            if (z != 0) return i + static_cast<u64>(std::countl_zero(z) >> 3);
            i += 8;
        }
    }
    while (i < n && a_end[-1 - static_cast<std::ptrdiff_t>(i)] == b_end[-1 - static_cast<std::ptrdiff_t>(i)]) ++i;
    return i;
}

// One bit per input byte: set means the byte is part of an Equal pairing.
// Matched base bytes pair with matched target bytes in order, so two of these
// describe a whole alignment in 2 bits per byte, and results can be written
// in any order.
class Bitmap {
public:
    void reset(u64 nbits) {
        words_.assign(static_cast<std::size_t>((nbits + 63) / 64), 0);
        n_ = nbits;
    }
    u64 size() const noexcept { return n_; }
    bool test(u64 i) const noexcept { return ((words_[i >> 6] >> (i & 63)) & 1U) != 0; }
    void set(u64 i) noexcept { words_[i >> 6] |= u64{1} << (i & 63); }
    void clear(u64 i) noexcept { words_[i >> 6] &= ~(u64{1} << (i & 63)); }

    void fill(u64 pos, u64 len, bool v) noexcept {
        u64 end = pos + len;
        while (pos < end) {
            const u64 off = pos & 63;
            const u64 take = std::min<u64>(64 - off, end - pos);
            const u64 mask = (take == 64 ? ~u64{0} : ((u64{1} << take) - 1)) << off;
            u64& w = words_[pos >> 6];
            w = v ? (w | mask) : (w & ~mask);
            pos += take;
        }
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
            if (c < avail) break;
        }
        return end - std::max(i, floor);
    }

    std::size_t bytes() const noexcept { return words_.capacity() * sizeof(u64); }

private:
    std::vector<u64> words_;
    u64 n_ = 0;
};

// A stretch of equal bytes: base[a, a+len) == target[b, b+len).
struct Match {
    u64 a, b, len;
};

// Anchors for base a[0..n) and target b[0..m): maximal matches grown from
// K-byte base blocks (at multiples of K) that occur exactly once in each input,
// chained so both coordinates increase, non-overlapping. May throw bad_alloc.
// any_hit tells whether any block showed up in the target at all.
std::vector<Match> find_anchors(const u8* a, u64 n, const u8* b, u64 m, unsigned K, bool& any_hit);

// Whether a[0..n) and b[0..m) have a common substring of g bytes (g <= 8).
// `scratch` is reused between calls.
bool shares_substring(const u8* a, u64 n, const u8* b, u64 m, unsigned g, std::vector<std::uint16_t>& scratch);

// Slides runs of unmatched bytes along runs of identical bytes so that runs on
// the same side merge and runs on opposite sides line up (fewer ops). Keeps
// the number of matched bytes. `steps` caps the total slide distance.
void compact(const u8* a, Bitmap& am, const u8* t, Bitmap& tm, u64 steps);

} // namespace vornish::diff::detail
