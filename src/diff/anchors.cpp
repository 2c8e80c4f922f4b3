#include "diff/anchors.h"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

namespace vornish::diff::detail {
namespace {

constexpr u64 W = BaseIndex::kBlock;
// A candidate this long ends the search at a position: a longer one would
// save at most one copy instruction.
constexpr u64 kLongEnough = 1024;
constexpr unsigned kNoGainCap = 8;
// The in-order continuation wins over a candidate at most this much longer,
// which keeps the chain of anchors whole through repeated text.
constexpr u64 kInOrderBonus = W / 2;
// Matches shorter than this are checked for a longer one nearby, with at
// most one lookup for every kLazyPerLookup target bytes, each trying the
// first kLazyCandidates blocks of its bucket: in text with many edits,
// where such checks seldom find anything, they stay cheap.
constexpr u64 kLazyBelow = 64;
constexpr u64 kLazyPerLookup = 8;
constexpr unsigned kLazyCandidates = 4;

bool block_equal(const u8* p, const u8* q) noexcept {
    return load64(p) == load64(q) && load64(p + 8) == load64(q + 8);
}

// Sorts (start, match) pairs by start, ties in the order given: a radix
// sort by 11-bit digits of the start where there are many, since on pairs
// of 64 MiB the comparison sort was over half of the chain's time.
void sort_by_start(Scratch<std::pair<u64, std::uint32_t>>& starts) {
    constexpr std::size_t kRadixFrom = std::size_t{1} << 14;
    constexpr unsigned kDigitBits = 11;
    constexpr std::size_t kDigits = std::size_t{1} << kDigitBits;
    if (starts.size() < kRadixFrom) {
        std::sort(starts.begin(), starts.end());
        return;
    }
    u64 largest = 0;
    for (const auto& s : starts) largest = std::max(largest, s.first);
    Scratch<std::pair<u64, std::uint32_t>> spare(starts.size());
    for (unsigned shift = 0; shift < 64 && (largest >> shift) != 0; shift += kDigitBits) {
        std::array<std::size_t, kDigits> next{};
        for (const auto& s : starts) ++next[(s.first >> shift) & (kDigits - 1)];
        std::size_t total = 0;
        for (std::size_t& n : next) total += std::exchange(n, total);
        for (const auto& s : starts) spare[next[(s.first >> shift) & (kDigits - 1)]++] = s;
        starts.swap(spare);
    }
}

// The heaviest chain of `clipped` (target order; empty matches are never
// in it): best[i] = len[i] + max best[k] over earlier k that start lower in
// the base. A Fenwick tree over the sorted base starts answers that prefix
// maximum. Overlaps in the base are left to the caller.
std::vector<bool> heaviest_chain(const Scratch<Match>& clipped) {
    const std::size_t k = clipped.size();
    std::vector<bool> in_chain(k, false);
    // Base starts that rise in target order, as where nothing moved, make
    // one chain of every match.
    count_work(k);
    bool rising = true;
    for (std::size_t i = 0, last = k; i < k && rising; ++i) {
        if (clipped[i].len == 0) continue;
        rising = last == k || clipped[last].a < clipped[i].a;
        last = i;
    }
    if (rising) {
        for (std::size_t i = 0; i < k; ++i) in_chain[i] = clipped[i].len != 0;
        return in_chain;
    }
    // The sort and the tree take log k steps a match.
    count_work(k * (log2_ceil(k) + 1));
    // rank[i]: how many distinct base starts lie below match i's, found by
    // one sort rather than a search per match.
    Scratch<std::uint32_t> rank(k, 0);
    std::size_t distinct = 0;
    {
        Scratch<std::pair<u64, std::uint32_t>> starts;
        starts.reserve(k);
        for (std::size_t i = 0; i < k; ++i)
            if (clipped[i].len != 0) starts.emplace_back(clipped[i].a, static_cast<std::uint32_t>(i));
        sort_by_start(starts);
        for (std::size_t s = 0; s < starts.size(); ++s) {
            if (s != 0 && starts[s].first != starts[s - 1].first) ++distinct;
            rank[starts[s].second] = static_cast<std::uint32_t>(distinct);
        }
        if (!starts.empty()) ++distinct;
    }
    struct Best {
        u64 weight;
        std::uint32_t index;
    };
    constexpr std::uint32_t kNone = std::numeric_limits<std::uint32_t>::max();
    Scratch<Best> tree(distinct + 1, Best{0, kNone});
    Scratch<std::uint32_t> link(k, kNone);
    Best top{0, kNone};
    for (std::size_t i = 0; i < k; ++i) {
        const Match& m = clipped[i];
        if (m.len == 0) continue;
        Best q{0, kNone};
        for (std::size_t r = rank[i]; r > 0; r -= r & (~r + 1)) {  // starts below m.a: ranks [1, rank]
            if (tree[r].weight > q.weight) q = tree[r];
        }
        link[i] = q.index;
        const Best mine{q.weight + m.len, static_cast<std::uint32_t>(i)};
        if (mine.weight > top.weight) top = mine;
        for (std::size_t r = std::size_t{rank[i]} + 1; r < tree.size(); r += r & (~r + 1)) {
            if (mine.weight > tree[r].weight) tree[r] = mine;
        }
    }
    for (std::uint32_t i = top.index; i != kNone; i = link[i]) in_chain[i] = true;
    return in_chain;
}

// The target's bytes that the base lacks, looked at once each, in order.
class MissingBytes {
public:
    MissingBytes(const BaseIndex& index, const u8* target, u64 from) noexcept
        : index_(index), target_(target), checked_(from) {}

    // The first position from j on whose block holds no such byte, as far as
    // the bytes up to its block's end tell.
    u64 next_clear_block(u64 j) noexcept {
        checked_ = std::max(checked_, j);
        count_work((j + W - checked_) / 8 + 1);
        for (; checked_ < j + W; ++checked_) {
            if (index_.missing(target_[checked_])) {
                last_ = checked_;
                seen_ = true;
            }
        }
        return seen_ && last_ >= j ? last_ + 1 : j;
    }

    bool at(u64 pos) const noexcept { return index_.missing(target_[pos]); }

private:
    const BaseIndex& index_;
    const u8* target_;
    u64 checked_, last_ = 0;
    bool seen_ = false;
};

// A match that goes on backwards over the last matches whole replaces them,
// one copy for several, and trims the one it reaches into. Reads at most
// `budget` bytes in all, which it lowers.
void replace_backwards(const u8* base, const u8* target, u64 b0, Match& best, Scratch<Match>& out, u64& budget) {
    const u64 back = match_bwd(base + best.a, target + best.b, std::min({best.a, best.b - b0, budget}));
    budget -= back;
    if (back == 0 || best.b - back > out.back().b) return;
    const u64 start = best.b - back;
    while (!out.empty() && out.back().b >= start) out.pop_back();
    if (!out.empty() && out.back().b + out.back().len > start) out.back().len = start - out.back().b;
    best = Match{best.a - back, start, best.len + back};
}

// On an index larger than the shared cache a lookup waits on memory twice:
// for the filter's word, then for the bucket's bounds. The positions ahead
// of the scan are hashed once each, and both loads started early, each
// when the one before it has had time to arrive. On 64 MiB pairs this
// takes over a quarter off the scan; on 16 MiB ones, whose index the
// shared cache mostly holds, it gained nothing.
class LookAhead {
public:
    LookAhead(const BaseIndex& index, const u8* target, u64 from, u64 end) noexcept
        : index_(index), target_(target), end_(end), hashed_(from), bucketed_(from) {}

    // The hash of the block at j; j never goes back.
    u64 hash_at(u64 j) noexcept {
        hashed_ = std::max(hashed_, j);
        for (const u64 until = std::min(j + kHashAhead, end_); hashed_ < until; ++hashed_) {
            const u64 h = BaseIndex::hash(target_ + hashed_);
            hashes_[hashed_ % kHashAhead] = h;
            index_.prefetch_filter(h);
        }
        bucketed_ = std::max(bucketed_, j);
        for (const u64 until = std::min(j + kBucketAhead, end_); bucketed_ < until; ++bucketed_)
            index_.prefetch(hashes_[bucketed_ % kHashAhead]);
        return hashes_[j % kHashAhead];
    }

private:
    static constexpr u64 kHashAhead = 32, kBucketAhead = 16;

    const BaseIndex& index_;
    const u8* target_;
    u64 end_;  // one past the last block position
    u64 hashed_, bucketed_;  // positions before these have had each step
    std::array<u64, kHashAhead> hashes_{};
};

// The candidates of the positions just after a short match. They are
// gathered in steps, each step's loads started for all the positions before
// any is waited on: the filter's words, the buckets' bounds, the base's
// blocks. On a base larger than the caches each is a wait on memory: taken
// one position at a time, the scan of 16 and 64 MiB unrelated pairs took a
// quarter longer.
class LazyCandidates {
public:
    void look_up(const BaseIndex& index, const u8* base, const u8* target, u64 from, u64 until) noexcept {
        from_ = from;
        const auto positions = static_cast<unsigned>(until - from);
        for (unsigned i = 0; i < positions; ++i) {
            hashes_[i] = BaseIndex::hash(target + from + i);
            index.prefetch_filter(hashes_[i]);
        }
        for (unsigned i = 0; i < positions; ++i) index.prefetch(hashes_[i]);
        count_ = 0;
        for (unsigned i = 0; i < positions; ++i) {
            unsigned tried = 0;
            index.for_each_candidate(hashes_[i], [&](std::uint32_t p) {
                __builtin_prefetch(base + p);
                candidates_[count_++] = Candidate{static_cast<std::uint8_t>(i), p};
                return ++tried < kLazyCandidates;
            });
        }
    }

    // f(target position, base position) for each candidate, in target order.
    template <class F>
    void for_each(F&& f) const {
        for (unsigned k = 0; k < count_; ++k) f(from_ + candidates_[k].offset, candidates_[k].p);
    }

private:
    struct Candidate {
        std::uint8_t offset;
        std::uint32_t p;
    };
    static constexpr unsigned kMostPositions = W - 1;  // those before the next block

    u64 from_ = 0;
    unsigned count_ = 0;
    std::array<u64, kMostPositions> hashes_{};
    std::array<Candidate, kMostPositions * kLazyCandidates> candidates_{};
};

// The first position from j, before `end`, whose block could match: it
// stands where the last match, `prev`, would go on, or its hash may be a
// base block's. Elsewhere the scan would find nothing and step on; passed
// over here, in a loop of their own, such positions (most of those after an
// edit) take half the instructions.
template <class HashAt>
u64 first_matchable(const BaseIndex& index, const u8* base, u64 n, const u8* target, u64 j, u64 end,
                    const Match* prev, HashAt&& hash_at) noexcept {
    if (prev == nullptr) {
        for (; j < end && !index.may_hold(hash_at(j)); ++j) count_work(1);
        return j;
    }
    // Where the last match would go on: as far on from prev->a as j is from
    // prev->b (the difference wraps, the sum does not).
    const u64 shift = prev->a - prev->b;
    for (; j < end; ++j) {
        if (index.may_hold(hash_at(j))) break;
        if (const u64 expected = shift + j; expected + W <= n && block_equal(base + expected, target + j)) break;
        count_work(1);
    }
    return j;
}

// The greedy scan; with kSkipMissing, over a base that lacks some byte
// values, blocks of the target that hold one are passed over unread.
template <bool kSkipMissing>
void scan(const BaseIndex& index, const u8* base, u64 n, const u8* target, u64 b0, u64 b1, Scratch<Match>& out) {
    u64 pend = b0;  // target bytes before this are taken
    u64 lazy_lookups = (b1 - b0) / kLazyPerLookup + W;
    // Bytes that growing backwards over earlier matches may read in all: a
    // merged match could otherwise be read again by every match after it.
    u64 replace_budget = 2 * (b1 - b0) + kLongEnough;
    bool have_prev = false;
    Match prev{};
    MissingBytes missing(index, target, b0);
    const bool look_ahead = index.outgrows_shared_cache();
    LookAhead ahead(index, target, b0, b1 - W + 1);
    LazyCandidates lazy;
    auto hash_at = [&](u64 j) { return look_ahead ? ahead.hash_at(j) : BaseIndex::hash(target + j); };
    for (u64 j = b0; j + W <= b1;) {
        if constexpr (kSkipMissing) {
            if (const u64 clear = missing.next_clear_block(j); clear != j) {
                j = clear;
                continue;
            }
        } else {
            // A loop for each way of hashing, so that neither tests which at
            // every position.
            const u64 end = b1 - W + 1;
            j = look_ahead ? first_matchable(index, base, n, target, j, end, have_prev ? &prev : nullptr,
                                             [&](u64 k) { return ahead.hash_at(k); })
                           : first_matchable(index, base, n, target, j, end, have_prev ? &prev : nullptr,
                                             [&](u64 k) { return BaseIndex::hash(target + k); });
            if (j == end) break;
        }
        Match best{0, 0, 0};
        u64 best_score = 0;
        // Over a base that lacks some byte values, whether no other match
        // can outgrow best: at each end it reaches the taken bytes, the
        // target's end or a byte the base lacks.
        bool whole = false;
        // The match of the block at target position at and base position p.
        auto consider = [&](u64 at, u64 p, u64 bonus) {
            const u64 fwd = W + match_fwd(base + p + W, target + at + W, std::min(n - p - W, b1 - at - W));
            const u64 back = match_bwd(base + p, target + at, std::min(p, at - pend));
            const u64 len = fwd + back;
            if (len + bonus > best_score) {
                best = Match{p - back, at - back, len};
                best_score = len + bonus;
                if constexpr (kSkipMissing)
                    whole = (best.b == pend || missing.at(best.b - 1)) && (at + fwd == b1 || missing.at(at + fwd));
            }
        };
        u64 expected = std::numeric_limits<u64>::max();
        if (have_prev) {
            expected = prev.a + prev.len + (j - prev.b - prev.len);
            if (expected + W <= n && block_equal(base + expected, target + j)) consider(j, expected, kInOrderBonus);
        }
        if (best.len < kLongEnough && !whole) {
            unsigned no_gain = 0;
            index.for_each_candidate(hash_at(j), [&](std::uint32_t p) {
                if (p != expected && block_equal(base + p, target + j)) {
                    const u64 before = best_score;
                    consider(j, p, 0);
                    no_gain = best_score > before ? 0 : no_gain + 1;
                }
                return best.len < kLongEnough && no_gain < kNoGainCap && !whole;
            }, base);
        }
        // A short match may hide a longer one that the index meets only a
        // few bytes later, where a block of the base begins inside it, and
        // that grows back over this one: a line moved whole, say, whose
        // first bytes stand at a block's start elsewhere too.
        if (best.len != 0 && best.len < kLazyBelow && !whole) {
            const u64 until = std::min({j + W, b1 - W + 1, best.b + best.len, j + 1 + lazy_lookups});
            if (until > j + 1) {
                lazy_lookups -= until - j - 1;
                lazy.look_up(index, base, target, j + 1, until);
                lazy.for_each([&](u64 at, u64 p) {
                    if (block_equal(base + p, target + at)) consider(at, p, 0);
                });
            }
        }
        if (best.len == 0) {
            ++j;
            continue;
        }
        if (!out.empty() && best.b == pend && replace_budget != 0)
            replace_backwards(base, target, b0, best, out, replace_budget);
        out.push_back(best);
        prev = best;
        have_prev = true;
        j = pend = best.b + best.len;
    }
}

} // namespace

void scan_target(const BaseIndex& index, const u8* base, u64 n, const u8* target, u64 b0, u64 b1,
                 Scratch<Match>& out) {
    out.clear();
    if (index.empty() || b1 - b0 < W) return;
    if (index.knows_missing_bytes())
        scan<true>(index, base, n, target, b0, b1, out);
    else
        scan<false>(index, base, n, target, b0, b1, out);
}

void choose_anchors(const Scratch<Match>& matches, const Region& core, Scratch<Match>& anchors,
                    Scratch<Match>& moved) {
    anchors.clear();
    moved.clear();
    anchors.reserve(matches.size());
    // Matches clipped to the core; those left empty cannot be anchors.
    Scratch<Match> clipped(matches);
    for (Match& m : clipped) {
        const u64 cut_front = m.a < core.a0 ? core.a0 - m.a : 0;
        const u64 end = m.a + m.len;
        const u64 cut_back = end > core.a1 ? end - core.a1 : 0;
        if (cut_front + cut_back >= m.len) {
            m.len = 0;
            continue;
        }
        m.a += cut_front;
        m.b += cut_front;
        m.len -= cut_front + cut_back;
    }

    const std::vector<bool> in_chain = heaviest_chain(clipped);
    const std::size_t k = clipped.size();
    // What clipping takes off an anchor is still a match, just not in order.
    u64 base_end = 0;
    for (std::size_t i = 0; i < k; ++i) {
        const Match& whole = matches[i];
        if (!in_chain[i]) {
            moved.push_back(whole);
            continue;
        }
        Match m = clipped[i];
        const u64 overlap = std::min(m.len, base_end > m.a ? base_end - m.a : 0);
        m.a += overlap;
        m.b += overlap;
        m.len -= overlap;
        if (m.len == 0) {
            moved.push_back(whole);
            continue;
        }
        if (m.b > whole.b) moved.push_back(Match{whole.a, whole.b, m.b - whole.b});
        anchors.push_back(m);
        base_end = m.a + m.len;
        const u64 tail = (whole.b + whole.len) - (m.b + m.len);
        if (tail != 0) moved.push_back(Match{m.a + m.len, m.b + m.len, tail});
    }
}

} // namespace vornish::diff::detail
