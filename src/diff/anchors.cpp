#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <cstdint>
#include <limits>
#include <vector>

#include "diff/internal.h"

namespace vornish::diff::detail {
namespace {

constexpr u64 splitmix(u64& s) noexcept {
    u64 z = (s += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
}

// Random per-byte values keep the polynomial hash well spread even for
// inputs drawn from a few byte values.
constexpr std::array<u64, 256> make_byte_table() {
    std::array<u64, 256> t{};
    u64 s = 0x5EEDF00DULL;
    for (auto& v : t) v = splitmix(s);
    return t;
}
constexpr std::array<u64, 256> kByte = make_byte_table();
constexpr u64 kMul = 0x100000001B3ULL * 2 + 1;

// The byte table already spreads the sum; one multiply mixes it into the top bits.
inline u64 finish(u64 h) noexcept { return h * 0xBF58476D1CE4E5B9ULL; }

inline u64 block_hash(const u8* p, unsigned K) noexcept {
    u64 h = 0;
    for (unsigned i = 0; i < K; ++i) h = h * kMul + kByte[p[i]];
    return h;
}

struct Slot {
    std::uint32_t tag;
    std::uint32_t block; // first base block with this hash, or kEmpty
};
constexpr std::uint32_t kEmpty = 0xFFFFFFFFU;
constexpr std::uint32_t kPositionLimit = 0xFFFFFFFEU;  // positions and block indices are 32-bit
// Per-block count of target occurrences: 0, 1, 2 (or more), or repeated in the base.
constexpr std::uint8_t kRepeatedInBase = 0xFF;

unsigned log2_ceil(u64 v) {
    unsigned r = 0;
    while ((u64{1} << r) < v) ++r;
    return r;
}

} // namespace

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

std::vector<Match> find_anchors(const u8* a, u64 n, const u8* b, u64 m, unsigned K, bool& any_hit) {
    std::vector<Match> out;
    any_hit = false;
    // Positions are stored in 32 bits; bigger regions just get no anchors.
    if (K == 0 || n < K || m < K || n >= kPositionLimit || m >= kPositionLimit) return out;
    const u64 nb = n / K;

    const unsigned tbits = std::max(4U, log2_ceil(nb + nb / 3 + 1));
    const u64 tmask = (u64{1} << tbits) - 1;
    std::vector<Slot> table(static_cast<std::size_t>(u64{1} << tbits), Slot{0, kEmpty});
    // Counts live per block, not in the table, so that walking consecutive
    // blocks touches memory in order.
    std::vector<std::uint8_t> tcount(static_cast<std::size_t>(nb), 0);
    std::vector<std::uint32_t> tpos(static_cast<std::size_t>(nb), 0);
    // A small presence filter in front of the table: most target positions
    // match no block, and this answers them from cache.
    const unsigned fbits = std::max(6U, log2_ceil(nb * 8));
    std::vector<u64> filter(static_cast<std::size_t>((u64{1} << fbits) / 64), 0);

    auto slot_of = [&](u64 g) -> u64 { return (g >> 24) & tmask; };
    auto fidx = [&](u64 g) -> u64 { return g >> (64 - fbits); };

    for (u64 i = 0; i < nb; ++i) {
        const u64 g = finish(block_hash(a + i * K, K));
        const u64 f = fidx(g);
        filter[f >> 6] |= u64{1} << (f & 63);
        const auto tag = static_cast<std::uint32_t>(g);
        for (u64 s = slot_of(g);; s = (s + 1) & tmask) {
            Slot& sl = table[s];
            if (sl.block == kEmpty) {
                sl = Slot{tag, static_cast<std::uint32_t>(i)};
                break;
            }
            if (sl.tag == tag) {
                tcount[sl.block] = kRepeatedInBase;
                tcount[i] = kRepeatedInBase;
                break;
            }
        }
    }

    auto block_at = [&](u64 g) -> std::uint32_t {
        const auto tag = static_cast<std::uint32_t>(g);
        for (u64 s = slot_of(g);; s = (s + 1) & tmask) {
            const Slot& sl = table[s];
            if (sl.block == kEmpty || sl.tag == tag) return sl.block;
        }
    };
    auto seen_at = [&](u64 block, u64 j) {
        std::uint8_t& count = tcount[block];
        if (count == kRepeatedInBase) return;
        if (count == 0) tpos[block] = static_cast<std::uint32_t>(j);
        if (count < 2) ++count;
    };

    // Count where each block shows up in the target. Once a block's bytes
    // really match, the following blocks are checked in place, and the
    // positions inside that stretch are not hashed: in similar inputs that is
    // most of the target. A block repeated inside such a stretch may then
    // count as unique; anchors are verified matches either way.
    u64 top = 1;
    for (unsigned i = 1; i < K; ++i) top *= kMul;
    u64 h = block_hash(b, K);
    for (u64 j = 0;;) {
        const u64 g = finish(h);
        const u64 f = fidx(g);
        u64 resume = j + 1;
        if ((filter[f >> 6] >> (f & 63)) & 1U) {
            u64 i = block_at(g);
            if (i != kEmpty) {
                any_hit = true;
                seen_at(i, j);
                if (match_fwd(a + i * K, b + j, K) == K) {
                    resume = j + K;
                    while (i + 1 < nb && resume + K <= m && match_fwd(a + (i + 1) * K, b + resume, K) == K) {
                        seen_at(++i, resume);
                        resume += K;
                    }
                }
            }
        }
        if (resume + K > m) break;
        if (resume == j + 1) {
            h = (h - kByte[b[j]] * top) * kMul + kByte[b[j + K]];
        } else {
            h = block_hash(b + resume, K);
        }
        j = resume;
    }

    // Candidates: blocks unique on both sides whose bytes really match, in base order.
    std::vector<std::uint32_t> cand_b, cand_t;
    for (u64 i = 0; i < nb; ++i) {
        if (tcount[i] == 1 && match_fwd(a + i * K, b + tpos[i], K) == K) {
            cand_b.push_back(static_cast<std::uint32_t>(i * K));
            cand_t.push_back(tpos[i]);
        }
    }
    std::vector<Slot>().swap(table);
    std::vector<std::uint8_t>().swap(tcount);
    std::vector<std::uint32_t>().swap(tpos);
    std::vector<u64>().swap(filter);
    if (cand_b.empty()) return out;

    // Longest chain with increasing target positions (patience method).
    const std::size_t c = cand_b.size();
    std::vector<std::uint32_t> tails, prev(c);
    for (std::size_t i = 0; i < c; ++i) {
        auto it = std::lower_bound(tails.begin(), tails.end(), cand_t[i],
                                   [&](std::uint32_t idx, std::uint32_t v) { return cand_t[idx] < v; });
        prev[i] = it == tails.begin() ? kEmpty : *(it - 1);
        if (it == tails.end()) tails.push_back(static_cast<std::uint32_t>(i));
        else *it = static_cast<std::uint32_t>(i);
    }
    std::vector<std::uint32_t> chain;
    chain.reserve(tails.size());
    for (std::uint32_t i = tails.back(); i != kEmpty; i = prev[i]) chain.push_back(i);
    std::reverse(chain.begin(), chain.end());
    std::vector<std::uint32_t>().swap(tails);
    std::vector<std::uint32_t>().swap(prev);

    // Grow each anchor both ways; later anchors give way to earlier growth.
    out.reserve(chain.size());
    u64 pa = 0, pb = 0;
    for (const std::uint32_t idx : chain) {
        u64 x = cand_b[idx], y = cand_t[idx], len = K;
        const u64 shift = std::max(pa > x ? pa - x : 0, pb > y ? pb - y : 0);
        if (shift >= len) continue;
        x += shift;
        y += shift;
        len -= shift;
        const u64 back = match_bwd(a + x, b + y, std::min(x - pa, y - pb));
        x -= back;
        y -= back;
        len += back;
        len += match_fwd(a + x + len, b + y + len, std::min(n - x - len, m - y - len));
        out.push_back(Match{x, y, len});
        pa = x + len;
        pb = y + len;
    }
    return out;
}

} // namespace vornish::diff::detail
