#include "diff/gaps.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace vornish::diff::detail {
namespace {

// Work is counted in diagonal steps plus 8-byte words compared.
constexpr u64 kTinyGap = 64;
constexpr u64 kTinyExactPerByte = 16;
constexpr u64 kHeuristicPerByte = 1;
constexpr u64 kHeuristicBase = 128;
constexpr u64 kTotalPerByte = 24;
constexpr u64 kTotalBase = u64{1} << 16;
// Gaps up to this size are checked for a common substring of kSharedGram
// bytes; without one, no alignment of them is worth a copy.
constexpr u64 kSharedCheckMax = u64{1} << 14;
constexpr unsigned kSharedGram = 5;
// Gaps past this size whose target side is mostly moved content are not
// aligned: what Myers would find there is noise next to the moved copies.
constexpr u64 kSmallGap = u64{1} << 12;

unsigned log2_ceil(u64 v) {
    unsigned r = 0;
    while ((u64{1} << r) < v) ++r;
    return r;
}

} // namespace

u64 isqrt(u64 v) noexcept {
    u64 r = 0;
    for (u64 bit = u64{1} << 62; bit != 0; bit >>= 2) {
        if (v >= r + bit) {
            v -= r + bit;
            r = (r >> 1) + bit;
        } else {
            r >>= 1;
        }
    }
    return r;
}

template <class I>
void align_gaps(Myers<I>& myers, const u8* a, const u8* t, const Region& core, const std::vector<Match>& anchors,
                const std::vector<Match>& moved) {
    const u64 size = (core.a1 - core.a0) + (core.b1 - core.b0);
    const u64 total = kTotalPerByte * size + kTotalBase;
    u64 work = 0;
    std::vector<std::uint16_t> scratch;
    std::size_t next_moved = 0;

    auto moved_bytes = [&](u64 b0, u64 b1) {
        while (next_moved < moved.size() && moved[next_moved].b + moved[next_moved].len <= b0) ++next_moved;
        u64 covered = 0;
        for (std::size_t i = next_moved; i < moved.size() && moved[i].b < b1; ++i) {
            covered += std::min(b1, moved[i].b + moved[i].len) - std::max(b0, moved[i].b);
        }
        return covered;
    };

    auto gap = [&](Region r) {
        myers.strip(r, work);
        const u64 n = r.a1 - r.a0, m = r.b1 - r.b0;
        if (n == 0 || m == 0 || work >= total) return;
        // Tiny gaps are searched exactly at once: cheaper than any check.
        if (n + m <= kTinyGap) {
            if (myers.solve(r, std::min(total, work + kTinyExactPerByte * (n + m)), false, 0, work)) return;
            myers.unmark(r);
        }
        if (n + m <= kSharedCheckMax && !shares_substring(a + r.a0, n, t + r.b0, m, kSharedGram, scratch)) return;
        if (n + m > kSmallGap) {
            // Mostly moved content, or a large gap where the index saw
            // nothing shared at all: the copy stages serve it better.
            const u64 covered = moved_bytes(r.b0, r.b1);
            if ((m - covered) * 4 < m || (covered == 0 && n + m > kSharedCheckMax)) return;
        }
        // Elsewhere a cost-limited search: what it misses, the short-match
        // stage mostly finds at a lower cost than an exact search.
        const u64 budget = std::min(total, work + kHeuristicPerByte * (n + m) + kHeuristicBase);
        const u64 cost = std::clamp<u64>(isqrt(n + m), 32, 512);
        myers.solve(r, budget, true, cost, work);
    };

    u64 pa = core.a0, pb = core.b0;
    for (const Match& m : anchors) {
        myers.mark(m.a, m.b, m.len);
        gap(Region{pa, m.a, pb, m.b});
        pa = m.a + m.len;
        pb = m.b + m.len;
    }
    gap(Region{pa, core.a1, pb, core.b1});
}

template void align_gaps(Myers<std::int32_t>&, const u8*, const u8*, const Region&, const std::vector<Match>&,
                         const std::vector<Match>&);
template void align_gaps(Myers<std::int64_t>&, const u8*, const u8*, const Region&, const std::vector<Match>&,
                         const std::vector<Match>&);

bool shares_substring(const u8* a, u64 n, const u8* b, u64 m, unsigned g, std::vector<std::uint16_t>& scratch) {
    if (n < g || m < g) return false;
    if (n > 0xFFFF) return true; // positions are kept in 16 bits; callers only ask about small gaps
    const u64 mask = g >= 8 ? ~u64{0} : (u64{1} << (8 * g)) - 1;
    // A whole-word load where one fits: a memcpy of g bytes is a library call.
    auto gram = [mask, g](const u8* p, const u8* end) {
        u64 v = 0;
        if (std::endian::native == std::endian::little && end - p >= 8) {
            std::memcpy(&v, p, 8);
        } else {
            for (unsigned i = 0; i < g; ++i) v |= u64{p[i]} << (8 * i);
        }
        return v & mask;
    };
    const u8* a_end = a + n;
    const u8* b_end = b + m;
    const u64 grams = n - g + 1;
    const unsigned bits = std::max(6U, log2_ceil(grams + grams / 4 + 1));
    auto slot = [bits](u64 v) { return static_cast<std::size_t>((v * 0x9E3779B97F4A7C15ULL) >> (64 - bits)); };
    // Slots hold base position + 1, zero is empty: 2 bytes per slot keeps
    // this well under the per-byte memory bound.
    scratch.assign(std::size_t{1} << bits, 0);
    const std::size_t smask = scratch.size() - 1;
    for (u64 i = 0; i < grams; ++i) {
        const u64 v = gram(a + i, a_end);
        for (std::size_t s = slot(v);; s = (s + 1) & smask) {
            if (scratch[s] == 0) {
                scratch[s] = static_cast<std::uint16_t>(i + 1);
                break;
            }
            if (gram(a + scratch[s] - 1, a_end) == v) break;
        }
    }
    for (u64 j = 0; j + g <= m; ++j) {
        const u64 v = gram(b + j, b_end);
        for (std::size_t s = slot(v);; s = (s + 1) & smask) {
            if (scratch[s] == 0) break;
            if (gram(a + scratch[s] - 1, a_end) == v) return true;
        }
    }
    return false;
}

} // namespace vornish::diff::detail
