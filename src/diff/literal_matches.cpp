#include "diff/literal_matches.h"

#include <algorithm>
#include <cstdint>
#include <limits>

namespace vornish::diff::detail {
namespace {

// Windows of one hash followed per base position: bounds the work on
// repetitive literal text.
constexpr unsigned kChainCap = 8;
// Copies shorter than this are searched through with the literal bytes
// around them.
constexpr u64 kShortCopy = 16;
// Times one window is grown from a base position: a window common in the
// base has found its match among the first few as well as among all.
constexpr std::uint8_t kTriesCap = 4;
// Words compared while growing matches, per byte of base and window.
constexpr u64 kGrowPerByte = 4;
constexpr u64 kGrowBase = u64{1} << 16;
constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

u64 gram_hash(const u8* p) noexcept { return load64(p) * 0x9E3779B97F4A7C15ULL; }

} // namespace

void find_literal_matches(const u8* base, u64 n, const u8* target, std::span<const Piece> pieces, u64 max_grams,
                          std::vector<Match>& out) {
    out.clear();
    // Windows, piece by piece: window k of a piece starts at its start + k.
    struct Span {
        u64 start, end, first;  // the piece, and the index of its first window
    };
    std::vector<Span> spans;
    u64 windows = 0;
    auto add = [&](u64 start, u64 end, bool has_literal) {
        if (!has_literal || end - start < kGram) return;
        const u64 count = end - start - kGram + 1;
        if (windows + count > max_grams) return;
        spans.push_back(Span{start, end, windows});
        windows += count;
    };
    // Stretches of literal pieces, with the short copies between them: a
    // longer match across such a copy may well cost less than the copy.
    u64 run_start = 0, run_end = 0;
    bool has_literal = false;
    for (const Piece& p : pieces) {
        const bool soft_piece = !p.copy || p.length < kShortCopy;
        if (!soft_piece) {
            add(run_start, run_end, has_literal);
            has_literal = false;
            run_start = run_end = p.target_start + p.length;
            continue;
        }
        if (run_end != p.target_start) {
            add(run_start, run_end, has_literal);
            has_literal = false;
            run_start = p.target_start;
        }
        run_end = p.target_start + p.length;
        has_literal |= !p.copy;
    }
    add(run_start, run_end, has_literal);
    if (windows == 0 || n < kGram || windows >= kEnd) return;
    // What a chain step reads sits together, one cache line at most.
    struct Window {
        u64 gram;  // the window's bytes
        std::uint32_t next, span;
        std::uint8_t tries;
    };
    std::vector<Window> win(static_cast<std::size_t>(windows));
    const unsigned bits = std::max(6U, log2_ceil(windows) + 1);
    const unsigned shift = 64 - bits;
    std::vector<std::uint32_t> head(std::size_t{1} << bits, kEnd);
    // Later windows first in each chain, so that the earliest of a repeated
    // window is the last one dropped by the cap.
    for (std::size_t s = spans.size(); s-- > 0;) {
        for (u64 k = spans[s].end - spans[s].start - kGram + 1; k-- > 0;) {
            const auto i = static_cast<std::uint32_t>(spans[s].first + k);
            const u8* w = target + spans[s].start + k;
            std::uint32_t& h = head[static_cast<std::size_t>(gram_hash(w) >> shift)];
            win[i] = Window{load64(w), h, static_cast<std::uint32_t>(s), 0};
            h = i;
        }
    }
    auto window_pos = [&](std::uint32_t i) { const Span& sp = spans[win[i].span]; return sp.start + (i - sp.first); };

    // The longest match found that starts at each window.
    struct Best {
        std::uint32_t a, len;
    };
    std::vector<Best> best(static_cast<std::size_t>(windows), Best{0, 0});
    const u64 reach = std::min<u64>(n, u64{1} << 32);
    // Growing matches is bounded in all, for periodic literal text.
    u64 budget = kGrowPerByte * (n + max_grams) + kGrowBase;
    u64 previous = 0;
    for (u64 p = 0; p + kGram <= reach && budget != 0; p += kStride) {
        const u64 word = load64(base + p);
        // Inside a run of one repeated window (indentation, padding) the
        // windows after the first find only what growing backwards from
        // the run's end finds.
        if (p != 0 && word == previous) continue;
        previous = word;
        unsigned followed = 0;
        std::uint32_t* link = &head[static_cast<std::size_t>(gram_hash(base + p) >> shift)];
        while (*link != kEnd && followed < kChainCap) {
            const std::uint32_t i = *link;
            Window& w = win[i];
            if (w.tries == kTriesCap) {
                *link = w.next;  // spent for good: out of the chain
                continue;
            }
            link = &w.next;
            ++followed;
            if (w.gram != word) continue;
            ++w.tries;
            const Span& sp = spans[w.span];
            const u64 pos = sp.start + (i - sp.first);
            // A window whose best match runs to the end of its piece is done.
            if (best[i].len != 0 && pos + best[i].len == sp.end) continue;
            const u64 back = match_bwd(base + p, target + pos, std::min(p, pos - sp.start));
            // Lengths are kept in 32 bits: far beyond what a stretch left
            // literal holds in practice, and a shorter match is still valid.
            const u64 len = std::min<u64>(kEnd, back + match_fwd(base + p, target + pos, std::min(n - p, sp.end - pos)));
            budget -= std::min(budget, len / 8 + 1);
            Best& b = best[i - back];
            if (len > b.len) b = Best{static_cast<std::uint32_t>(p - back), static_cast<std::uint32_t>(len)};
        }
    }
    std::vector<std::uint32_t>().swap(head);

    // In target order, each match loses what an earlier one already covers.
    u64 covered = 0;
    for (u64 i = 0; i < windows; ++i) {
        const Best& b = best[static_cast<std::size_t>(i)];
        if (b.len == 0) continue;
        const u64 pos = window_pos(static_cast<std::uint32_t>(i));
        Match m{b.a, pos, b.len};
        const u64 end = m.b + m.len;
        if (end <= covered) continue;
        if (m.b < covered) {
            const u64 cut = covered - m.b;
            m.a += cut;
            m.b += cut;
            m.len -= cut;
        }
        if (m.len < kGram) continue;
        out.push_back(m);
        covered = end;
    }
}

} // namespace vornish::diff::detail
