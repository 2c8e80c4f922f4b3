#include "diff/gaps.h"

#include <algorithm>
#include <array>
#include <bit>

namespace vornish::diff::detail {
namespace {

constexpr std::size_t kScriptBoundPerByte = 16, kScriptBoundBase = 1024;

// The clear bits of row v below column j: the subsequence's length for
// the row's base prefix against target[0, j).
inline std::size_t clear_below(const u64* v, std::size_t j) noexcept {
    std::size_t ones = 0, w = 0;
    for (; (w + 1) * 64 <= j; ++w) ones += static_cast<std::size_t>(std::popcount(v[w]));
    if (j & 63) ones += static_cast<std::size_t>(std::popcount(v[w] & ((u64{1} << (j & 63)) - 1)));
    return j - ones;
}

// A stretch the walk back pairs: base[i, i + len) with target[j, j + len),
// offsets in the gap.
struct Pairing {
    std::size_t i, j, len;
};

// x86-64 processors without POPCNT are rare, but its baseline has none, and
// the walk back counts bits at every step: it gets a build of its own that
// uses the instruction, chosen when the module loads.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && defined(__linux__)
#define PACK_WITH_POPCNT __attribute__((target_clones("popcnt", "default")))
#else
#define PACK_WITH_POPCNT
#endif

// Back from the end of a gap whose rows are filled: a byte pair that is
// equal is always part of some longest subsequence; otherwise drop the base
// byte where that keeps the length, else the target byte, which then keeps
// it. So the length at (i, j) is known at every step, and only the one
// without the base byte is counted. Writes the pairings to `out`, last
// first; returns how many.
PACK_WITH_POPCNT
std::size_t walk_back(const u64* rows, std::size_t words, const u8* x, const u8* y, std::size_t n, std::size_t m,
                      std::size_t common, Pairing* out) noexcept {
    std::size_t i = n, j = m, run = 0, here = common, count = 0;
    auto flush = [&] {
        if (run != 0) out[count++] = Pairing{i, j, run};
        run = 0;
    };
    while (i > 0 && j > 0) {
        if (x[i - 1] == y[j - 1]) {
            --i, --j, --here, ++run;
            continue;
        }
        flush();
        if (clear_below(rows + (i - 1) * words, j) == here) --i; else --j;
    }
    flush();
    return count;
}

// A longest common subsequence of a gap by bit vectors, one row per base
// byte and one bit per target byte: a gap is too small for the diagonal
// search to pay for its bookkeeping, and any longest common subsequence
// gives a minimal script. Bit j of row i is clear where the subsequence of
// base[0, i) against target[0, j + 1) is one longer than against target[0, j).
class GapAligner {
    // A gap's base and target sides: their sizes and their bytes.
    struct Sides {
        std::size_t n, m;
        const u8 *x, *y;
    };
    template <class I>
    static Sides sides(const Myers<I>& myers, const Region& r) noexcept {
        return Sides{static_cast<std::size_t>(r.a1 - r.a0), static_cast<std::size_t>(r.b1 - r.b0),
                     myers.base() + r.a0, myers.target() + r.b0};
    }

public:
    template <class I>
    void align(Myers<I>& myers, const Region& r) {
        const auto [n, m, x, y] = sides(myers, r);
        if (match_fwd(x, x + 1, n - 1) == n - 1) return align_run(myers, r);
        const std::size_t words = (m + 63) / 64;
        if (words == 1) return align_one_word(myers, r);
        count_work(n * words + m + 1);
        std::size_t masks = 1;
        for (std::size_t j = 0; j < m; ++j)
            if (slot_[y[j]] == 0) slot_[y[j]] = static_cast<std::uint16_t>(masks++);
        make_room(n, words, masks);
        for (std::size_t j = 0; j < m; ++j) mask(y[j], words)[j >> 6] |= u64{1} << (j & 63);
        u64* const rows = rows_.data();
        std::fill_n(rows, words, ~u64{0});
        for (std::size_t i = 0; i < n; ++i) {
            const u64* v = rows + i * words;
            const u64* eq = mask(x[i], words);
            u64* next = rows + (i + 1) * words;
            // next = (v + (v & eq)) | (v & ~eq), the sum carried across words.
            unsigned carry = 0;
            for (std::size_t w = 0; w < words; ++w) {
                const u64 u = v[w] & eq[w];
                const u64 sum = v[w] + u;
                const u64 total = sum + carry;
                carry = (sum < v[w]) | (total < sum);
                next[w] = total | (v[w] & ~eq[w]);
            }
        }
        for (std::size_t j = 0; j < m; ++j) mask(y[j], words)[j >> 6] = 0;
        for (std::size_t j = 0; j < m; ++j) slot_[y[j]] = 0;
        mark_pairings(myers, r, words);
    }

private:
    // A gap whose target side fits one word, as most do: a row is a word,
    // and each byte value's mask a word of a table of all 256, with no
    // slots to give out (the gaps of densely edited text took a third
    // longer through the general rows).
    template <class I>
    void align_one_word(Myers<I>& myers, const Region& r) {
        const auto [n, m, x, y] = sides(myers, r);
        count_work(n + m + 1);
        for (std::size_t j = 0; j < m; ++j) byte_masks_[y[j]] |= u64{1} << j;
        make_room(n, 1, 0);
        u64* const rows = rows_.data();
        rows[0] = ~u64{0};
        for (std::size_t i = 0; i < n; ++i) {
            // next = (v + (v & eq)) | (v & ~eq), as in align: v - u is
            // v & ~eq, since u holds only bits of v.
            const u64 v = rows[i], u = v & byte_masks_[x[i]];
            rows[i + 1] = (v + u) | (v - u);
        }
        for (std::size_t j = 0; j < m; ++j) byte_masks_[y[j]] = 0;
        mark_pairings(myers, r, 1);
    }

    // With the gap's rows filled: its longest common subsequence, marked in
    // `myers`, where its script is short enough to keep.
    template <class I>
    void mark_pairings(Myers<I>& myers, const Region& r, std::size_t words) {
        const auto [n, m, x, y] = sides(myers, r);
        const u64* rows = rows_.data();
        const std::size_t common = clear_below(rows + n * words, m);
        if (!short_script(n, m, common)) return;
        count_work((n + m) * words);
        const std::size_t pairings = walk_back(rows, words, x, y, n, m, common, pairings_.data());
        for (std::size_t k = 0; k < pairings; ++k)
            myers.mark(r.a0 + pairings_[k].i, r.b0 + pairings_[k].j, pairings_[k].len);
    }

    // A gap rewritten rather than edited, whose script is long for its size,
    // keeps no matches: its few scattered ones would cut its literal bytes
    // into pieces, and the copy stages do better with it whole. The bound is
    // what a work budget linear in the gap's size lets a diagonal search reach.
    static bool short_script(std::size_t n, std::size_t m, std::size_t common) noexcept {
        const std::size_t d = n + m - 2 * common;
        return d * d <= kScriptBoundPerByte * (n + m) + kScriptBoundBase;
    }

    // A gap whose base side is one run of a value, as in the zeroed stretches
    // of sparse files: a longest common subsequence takes that value's first
    // occurrences in the target, as many as the run holds, in one pass.
    template <class I>
    void align_run(Myers<I>& myers, const Region& r) {
        const auto [n, m, x, y] = sides(myers, r);
        const u8 value = x[0];
        count_work(m / 8 + 1);
        const std::size_t common = std::min<std::size_t>(n, static_cast<std::size_t>(std::count(y, y + m, value)));
        if (!short_script(n, m, common)) return;
        for (std::size_t i = 0, j = 0; i < common; ++j) {
            if (y[j] != value) continue;
            std::size_t run = 1;
            while (i + run < common && y[j + run] == value) ++run;
            myers.mark(r.a0 + i, r.b0 + j, run);
            i += run;
            j += run - 1;
        }
    }

    // The tables grow with the largest gap met, so that a small input does
    // not pay for the largest gap there can be; a row takes the words its
    // gap's target side needs.
    void make_room(std::size_t n, std::size_t words, std::size_t masks) {
        if (masks_.size() < masks * words) masks_.resize(masks * words);
        if (rows_.size() < (n + 1) * words) rows_.resize((n + 1) * words);
        if (pairings_.size() < n) pairings_.resize(n);
    }
    u64* mask(u8 c, std::size_t words) noexcept { return masks_.data() + std::size_t{slot_[c]} * words; }

    // Bit j of mask(c): target byte j is c; kept clear between gaps. Only
    // the values the gap's target side holds have a mask of their own, from
    // slot 1 on; slot 0 stays clear for the others.
    std::vector<u64> masks_;
    std::array<std::uint16_t, 256> slot_{};  // zero between gaps
    std::array<u64, 256> byte_masks_{};      // one-word gaps' masks; zero between gaps
    std::vector<u64> rows_;  // n + 1 rows of `words` words each
    std::vector<Pairing> pairings_;  // each pairs a base byte of its own: no more than the gap's base bytes
};

} // namespace

template <class I>
void align_gaps(Myers<I>& myers, const Region& core, const Scratch<Match>& anchors) {
    GapAligner aligner;
    auto gap = [&](Region r) {
        myers.strip(r);
        const u64 n = r.a1 - r.a0, m = r.b1 - r.b0;
        if (n == 0 || m == 0 || n + m > kMaxGap) return;
        aligner.align(myers, r);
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

template void align_gaps(Myers<std::int32_t>&, const Region&, const Scratch<Match>&);
template void align_gaps(Myers<std::int64_t>&, const Region&, const Scratch<Match>&);

} // namespace vornish::diff::detail
