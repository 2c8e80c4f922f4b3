#include "diff/literal_matches.h"

#include "diff/scratch.h"

#include <algorithm>
#include <array>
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
// Windows per group, as a power of two: a group's chains stay in the core's
// own cache while the base positions of its hashes walk them. Fuzzing builds
// make groups of a few windows, so that their small inputs are split into
// many groups too.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr unsigned kGroupLog = 2;
#else
constexpr unsigned kGroupLog = 12;
#endif
constexpr std::uint32_t kEnd = std::numeric_limits<std::uint32_t>::max();

// Its top bits choose a gram's group, the bits below them its chain.
u64 gram_hash(u64 gram) noexcept { return gram * 0x9E3779B97F4A7C15ULL; }
std::uint32_t check_of(u64 h) noexcept { return static_cast<std::uint32_t>(h >> 32); }

// A stretch of the target searched whole; window k of it starts at start + k.
struct Span {
    u64 start, end, first;  // first: the index of its first window
};

// Stretches of literal pieces, with the short copies between them: a longer
// match across such a copy may well cost less than the copy. Returns the
// number of windows.
u64 searched_spans(std::span<const Piece> pieces, u64 max_grams, std::vector<Span>& spans) {
    u64 windows = 0;
    // A stretch beyond what is left of max_grams is searched as far as that
    // goes: its first part may well hold matches, and the rest stays literal.
    auto add = [&](u64 start, u64 end, bool has_literal) {
        if (!has_literal || end - start < kGram || windows == max_grams) return;
        const u64 count = std::min(end - start - kGram + 1, max_grams - windows);
        spans.push_back(Span{start, start + count + kGram - 1, windows});
        windows += count;
    };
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
    return windows;
}

// Items grouped by the top bits of their check, each group in the order the
// items were placed. With more than one group this is a counting sort: every
// item is counted before any is placed.
template <class Item>
class Groups {
public:
    explicit Groups(unsigned bits) : bits_(bits), starts_((std::size_t{1} << bits) + 1, 0) {}

    bool counted() const noexcept { return bits_ != 0; }
    std::size_t group(std::uint32_t check) const noexcept { return bits_ == 0 ? 0 : check >> (32 - bits_); }
    void count(const Item& item) noexcept { ++starts_[group(item.check) + 1]; }

    // Between counting and placing.
    void allocate() {
        if (!counted()) return;
        for (std::size_t g = 1; g < starts_.size(); ++g) starts_[g] += starts_[g - 1];
        reserve_scratch(items_, starts_.back());
        items_.resize(starts_.back());
        fill_ = starts_;
    }

    void place(const Item& item) {
        if (counted()) {
            items_[fill_[group(item.check)]++] = item;
        } else {
            items_.push_back(item);
            starts_[1] = items_.size();
        }
    }

    std::size_t size() const noexcept { return starts_.size() - 1; }
    std::span<const Item> operator[](std::size_t g) const noexcept {
        return std::span<const Item>(items_).subspan(starts_[g], starts_[g + 1] - starts_[g]);
    }

private:
    unsigned bits_;
    std::vector<std::size_t> starts_, fill_;
    std::vector<Item> items_;
};

// A window and a base position carry the top half of their gram's hash:
// inside a group it tells their grams apart.
struct Window {
    std::uint32_t check, index, span;  // index: its number in target order; span: its stretch
};

struct Probe {
    std::uint32_t pos, check;
};

} // namespace

void find_literal_matches(const u8* base, u64 n, const u8* target, std::span<const Piece> pieces, u64 max_grams,
                          std::vector<Match>& out) {
    out.clear();
    std::vector<Span> spans;
    const u64 windows = searched_spans(pieces, max_grams, spans);
    if (windows == 0 || n < kGram || windows >= kEnd) return;

    // Windows and base positions are grouped by hash so that each group is
    // matched with tables that fit in cache; a window table as large as the
    // target would cost a cache miss at every step.
    const unsigned window_bits = log2_ceil(windows);
    const unsigned group_bits = std::min(16U, window_bits > kGroupLog ? window_bits - kGroupLog : 0U);
    Groups<Window> wins(group_bits);
    auto each_window = [&](auto&& f) {
        for (std::size_t s = 0; s < spans.size(); ++s) {
            for (u64 p = spans[s].start; p + kGram <= spans[s].end; ++p) {
                f(Window{check_of(gram_hash(load64(target + p))),
                         static_cast<std::uint32_t>(spans[s].first + (p - spans[s].start)), static_cast<std::uint32_t>(s)});
            }
        }
    };
    count_work(2 * windows);
    if (wins.counted()) each_window([&](const Window& w) { wins.count(w); });
    wins.allocate();
    each_window([&](const Window& w) { wins.place(w); });
    // One bit per hash class of the windows, small enough to stay in cache:
    // it keeps the base positions no window can match out of the groups.
    // Set group by group, its bits are written in order.
    const unsigned filter_bits = std::clamp(window_bits + 3, 10U, 23U);
    std::vector<u64> filter(std::size_t{1} << (filter_bits - 6), 0);
    auto filter_bit = [&](std::uint32_t check) { return check >> (32 - filter_bits); };
    for (std::size_t g = 0; g < wins.size(); ++g)
        for (const Window& w : wins[g]) filter[filter_bit(w.check) >> 6] |= u64{1} << (filter_bit(w.check) & 63);
    // The base is read at every kStride-th position. Inside a run of one
    // repeated window (indentation, padding), or of a short pattern, the
    // positions after the first find only what growing backwards from the
    // run's end finds.
    const u64 reach = std::min<u64>(n, u64{1} << 32);
    // Base positions go straight to their group's list, in base order: one
    // pass over the base, and no room held for positions the filter drops.
    std::vector<std::vector<Probe>> probes(wins.size());
    {
        // The last few grams kept: in a short repeated pattern, or a run
        // of one value, the base positions come round to the same grams,
        // while in text a gram met again within a few dozen bytes is
        // seldom the better place to copy from (on the standard-library
        // corpus, skipping those adds 0.01% to the deltas).
        std::array<u64, 4> recent{};
        std::size_t next_recent = 0;
        count_work(reach / kStride + 1);
        for (u64 p = 0; p + kGram <= reach; p += kStride) {
            const u64 gram = load64(base + p);
            if (p == 0) recent.fill(gram);
            else if (std::find(recent.begin(), recent.end(), gram) != recent.end()) continue;
            recent[next_recent++ % recent.size()] = gram;
            const std::uint32_t check = check_of(gram_hash(gram));
            if ((filter[filter_bit(check) >> 6] >> (filter_bit(check) & 63)) & 1U)
                probes[wins.group(check)].push_back(Probe{static_cast<std::uint32_t>(p), check});
        }
        std::vector<u64>().swap(filter);
    }

    // The longest match found that starts at each window.
    struct Best {
        std::uint32_t a, len;
    };
    std::vector<Best> best;
    reserve_scratch(best, static_cast<std::size_t>(windows));
    best.assign(static_cast<std::size_t>(windows), Best{0, 0});
    // Growing matches is bounded in all, for periodic literal text.
    u64 budget = kGrowPerByte * (n + max_grams) + kGrowBase;
    // One group's chains of windows by hash, earliest window first, and the
    // pairs of base position and window that share a gram, in the order
    // they are grown.
    std::vector<std::uint32_t> head, next;
    std::vector<std::uint8_t> tries;
    struct Pair {
        u64 p;
        std::uint32_t index, span;
    };
    std::vector<Pair> pairs;
    for (std::size_t g = 0; g < wins.size() && budget != 0; ++g) {
        const std::span<const Window> ws = wins[g];
        if (ws.empty()) continue;
        const unsigned bits = std::min(32 - group_bits, std::max(4U, log2_ceil(ws.size()) + 1));
        const unsigned shift = 32 - group_bits - bits;
        auto bucket = [&](std::uint32_t check) {
            return static_cast<std::size_t>((check >> shift) & ((u64{1} << bits) - 1));
        };
        count_work((std::size_t{1} << bits) + ws.size() + probes[g].size());
        head.assign(std::size_t{1} << bits, kEnd);
        next.resize(ws.size());
        tries.assign(ws.size(), 0);
        for (std::size_t k = ws.size(); k-- > 0;) {
            std::uint32_t& h = head[bucket(ws[k].check)];
            next[k] = h;
            h = static_cast<std::uint32_t>(k);
        }
        pairs.clear();
        for (const Probe& pr : probes[g]) {
            unsigned followed = 0;
            std::uint32_t* link = &head[bucket(pr.check)];
            while (*link != kEnd && followed < kChainCap) {
                const std::uint32_t k = *link;
                count_work(1);
                if (tries[k] == kTriesCap) {
                    *link = next[k];  // spent for good: out of the chain
                    continue;
                }
                link = &next[k];
                ++followed;
                // Unequal grams that pass this waste one growth, no more.
                if (ws[k].check != pr.check) continue;
                ++tries[k];
                pairs.push_back(Pair{pr.pos, ws[k].index, ws[k].span});
            }
        }
        std::vector<Probe>().swap(probes[g]);
        // Growing reads the base and the target far apart: the reads of a
        // few pairs ahead are started early so that their misses overlap.
        constexpr std::size_t kAhead = 8;
        auto pos_of = [&](const Pair& q) { const Span& sp = spans[q.span]; return sp.start + (q.index - sp.first); };
        for (std::size_t k = 0; k < pairs.size() && budget != 0; ++k) {
            if (k + kAhead < pairs.size()) {
                const Pair& ahead = pairs[k + kAhead];
                const u64 at = pos_of(ahead);
                __builtin_prefetch(base + ahead.p);
                __builtin_prefetch(target + at - std::min<u64>(at, 8));
                __builtin_prefetch(target + at + 8);
                __builtin_prefetch(&best[ahead.index]);
            }
            const Pair& q = pairs[k];
            const Span& sp = spans[q.span];
            const u64 p = q.p, pos = pos_of(q);
            // A window whose best match runs to the end of its stretch is done.
            if (best[q.index].len != 0 && pos + best[q.index].len == sp.end) continue;
            const u64 back = match_bwd(base + p, target + pos, std::min(p, pos - sp.start));
            // Lengths are kept in 32 bits: far beyond what a stretch left
            // literal holds in practice, and a shorter match is still valid.
            const u64 len = std::min<u64>(kEnd, back + match_fwd(base + p, target + pos, std::min(n - p, sp.end - pos)));
            budget -= std::min(budget, len / 8 + 1);
            Best& b = best[q.index - back];
            if (len > b.len) b = Best{static_cast<std::uint32_t>(p - back), static_cast<std::uint32_t>(len)};
        }
    }

    // In target order, each match loses what an earlier one already covers.
    u64 covered = 0;
    count_work(windows);
    for (const Span& sp : spans) {
        for (u64 pos = sp.start; pos + kGram <= sp.end; ++pos) {
            const Best& b = best[static_cast<std::size_t>(sp.first + (pos - sp.start))];
            if (b.len == 0) continue;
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
}

} // namespace vornish::diff::detail
