#include "diff/literal_matches.h"

#include "diff/copies.h"
#include "diff/hash_filter.h"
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
// Times one window is grown from a base position: a window common in the
// base has found its match among the first few as well as among all. In
// densely edited text, where a stretch has a window at every third
// position, twice: once each stored 0.5% more on 4 MiB of text with a few
// bytes changed every 7 to 26, three times 0.2% less, for 2.5% more
// instructions in the call.
constexpr std::uint8_t kTriesCap = 4;
constexpr std::uint8_t kDenseTriesCap = 2;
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
// Batches of windows searched against one pass over the base each, at most,
// and the fewest windows a batch is given. Fuzzing builds make small batches,
// so that their small inputs are searched in several too.
constexpr u64 kBatches = 32;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr u64 kLeastBatch = 16;
#else
constexpr u64 kLeastBatch = u64{1} << 14;
#endif
// The fewest base positions held before they are matched. Fuzzing builds
// match after a few, so that their small inputs are matched in several
// rounds too.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr u64 kLeastHeld = 4;
#else
constexpr u64 kLeastHeld = u64{1} << 14;
#endif
// What a batch's tables take a window: its entry, its best match, its
// tries and its share of the stretches. The base positions held for
// matching add at most half a position a window.
constexpr u64 kBytesPerWindow = 21;
// Every batch reads the whole base, however few windows there are, and the
// most it can save is the literal bytes it searches for. With fewer windows
// than one for this many base bytes, as in a few edits between large
// similar inputs, the search is not made: it took a quarter of the call on
// the 4 MiB pair of text beside zero padding, for 180 of the 18,606 bytes
// its delta stores, and of the standard-library corpus's 508,582 it saves 23.
constexpr u64 kBaseBytesPerWindow = 4096;

// Its top bits choose a gram's group, the bits below them its chain.
u64 gram_hash(u64 gram) noexcept { return gram * 0x9E3779B97F4A7C15ULL; }
std::uint32_t check_of(u64 h) noexcept { return static_cast<std::uint32_t>(h >> 32); }

// A stretch of the target searched whole; window k of it starts at
// start + k * step, the search's window step.
struct Span {
    u64 start, end, first;  // first: the index of its first window in its batch
};

// Calls add(start, end) for each stretch of literal pieces, with the short
// copies between them: a longer match across such a copy may well cost less
// than the copy. No more than `max_grams` windows in all.
template <class Add>
void searched_spans(std::span<const Piece> pieces, u64 max_grams, Add&& add) {
    u64 windows = 0;
    // A stretch beyond what is left of max_grams is searched as far as that
    // goes: its first part may well hold matches, and the rest stays literal.
    auto take = [&](u64 start, u64 end, bool has_literal) {
        if (!has_literal || end - start < kGram || windows == max_grams) return;
        const u64 count = std::min(end - start - kGram + 1, max_grams - windows);
        windows += count;
        add(start, start + count + kGram - 1);
    };
    u64 run_start = 0, run_end = 0;
    bool has_literal = false;
    for (const Piece& p : pieces) {
        const bool soft_piece = !p.copy || p.length < kShortCopy;
        if (!soft_piece) {
            take(run_start, run_end, has_literal);
            has_literal = false;
            run_start = run_end = p.target_start + p.length;
            continue;
        }
        if (run_end != p.target_start) {
            take(run_start, run_end, has_literal);
            has_literal = false;
            run_start = p.target_start;
        }
        run_end = p.target_start + p.length;
        has_literal |= !p.copy;
    }
    take(run_start, run_end, has_literal);
}

// The number of windows searched_spans gives.
u64 searched_windows(std::span<const Piece> pieces, u64 max_grams) {
    u64 windows = 0;
    searched_spans(pieces, max_grams, [&](u64 start, u64 end) { windows += end - start - kGram + 1; });
    return windows;
}

// Items grouped by the top bits of their check, each group in the order the
// items were placed. With more than one group this is a counting sort: every
// item is counted before any is placed.
template <class Item>
class Groups {
public:
    // Empties it for at most `most_items` items grouped by `bits` bits,
    // keeping its room. A single group is given its room at once: grown
    // item by item, it took the stage on the corpus 8% longer.
    void reset(unsigned bits, std::size_t most_items) {
        bits_ = bits;
        starts_.assign((std::size_t{1} << bits) + 1, 0);
        items_.clear();
        if (bits == 0) items_.reserve(most_items);
    }

    bool counted() const noexcept { return bits_ != 0; }
    std::size_t group(std::uint32_t check) const noexcept { return bits_ == 0 ? 0 : check >> (32 - bits_); }
    void count(const Item& item) noexcept { ++starts_[group(item.check) + 1]; }

    // Between counting and placing.
    void allocate() {
        if (!counted()) return;
        for (std::size_t g = 1; g < starts_.size(); ++g) starts_[g] += starts_[g - 1];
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
    std::size_t start(std::size_t g) const noexcept { return starts_[g]; }
    std::span<const Item> operator[](std::size_t g) const noexcept {
        return std::span<const Item>(items_).subspan(starts_[g], starts_[g + 1] - starts_[g]);
    }

private:
    unsigned bits_ = 0;
    Scratch<std::size_t> starts_, fill_;
    Scratch<Item> items_;
};

// A window and a base position carry the top half of their gram's hash:
// inside a group it tells their grams apart.
struct Window {
    std::uint32_t check, index, span;  // index: its number in target order; span: its stretch
};

struct Probe {
    std::uint32_t pos, check;
};

// The longest match found that starts at a window, or, with windows some
// bytes apart, fewer than that many bytes before it: `lead` of them. Both
// share one word, the length in its top 30 bits: far beyond what a stretch
// left literal holds in practice, and a shorter match is still valid.
struct Best {
    std::uint32_t a, packed;

    static constexpr unsigned kLeadBits = 2;
    static constexpr u64 kLongest = (u64{1} << (32 - kLeadBits)) - 1;
    static Best of(u64 a, u64 len, u64 lead) noexcept {
        const u64 packed = std::min(len, kLongest) << kLeadBits | lead;
        return Best{static_cast<std::uint32_t>(a), static_cast<std::uint32_t>(packed)};
    }
    u64 len() const noexcept { return packed >> kLeadBits; }
    u64 lead() const noexcept { return packed & ((1U << kLeadBits) - 1); }
};
static_assert(kDenseWindowStep <= 1U << Best::kLeadBits);
// A base position and a window that share a gram, to be grown.
struct Pair {
    u64 p;
    std::uint32_t index, span;
};

// A batch's tables, kept from one batch to the next: made afresh, the
// arrays of every batch would fault in their pages again.
struct BatchTables {
    Groups<Window> windows;
    // The windows' hashes, two bits each: with one, the reads let through
    // wrongly took the corpus's calls 1.5% more instructions.
    HashFilter<2> filter;
    Scratch<Best> best;
    Scratch<std::uint32_t> head, next;  // one group's chains
    Scratch<std::uint8_t> tries;        // the batch's windows'
    Scratch<Pair> pairs;
};

// The last few grams a base read has taken on. In a run of one value, or a
// short repeated pattern, the base positions come round to the same grams,
// while in text a gram met again within a few dozen bytes is seldom the
// better place to copy from (on the standard-library corpus the deltas grow
// by 0.07%, and deflated they shrink by 0.01%), so such a read is passed
// over.
class RecentGrams {
public:
    // False where the gram is one of the last kRecent taken; otherwise takes it.
    bool take(u64 gram) noexcept {
        if (none_yet_) {
            grams_.fill(gram);
            none_yet_ = false;
        } else if (std::find(grams_.begin(), grams_.end(), gram) != grams_.end()) {
            return false;
        }
        grams_[oldest_] = gram;
        oldest_ = (oldest_ + 1) % kRecent;
        return true;
    }

private:
    static constexpr unsigned kRecent = 4;
    std::array<u64, kRecent> grams_{};
    unsigned oldest_ = 0;
    bool none_yet_ = true;
};

// Calls f(p, gram) for the base positions p read, every stride-th one,
// whose gram is `wanted` and not recent, until f returns false. The reads
// are tested a block at a time and only those that pass are taken on: in
// text a fifth or so pass, and a branch on each read would go the wrong way
// about that often.
template <class Wanted, class F>
void for_each_base_gram(const u8* base, u64 reach, unsigned stride, Wanted&& wanted, F&& f) {
    constexpr u64 kBlock = 64;
    if (reach < kGram) return;
    const u64 reads = (reach - kGram) / stride + 1;
    std::array<std::uint32_t, kBlock> passed;
    RecentGrams recent;
    for (u64 first = 0; first < reads; first += kBlock) {
        const u64 block = std::min(kBlock, reads - first);
        unsigned count = 0;
        for (u64 p = first * stride; p < (first + block) * stride; p += stride) {
            passed[count] = static_cast<std::uint32_t>(p);  // the base is read below 4 GiB
            count += wanted(load64(base + p)) ? 1U : 0U;
        }
        for (unsigned k = 0; k < count; ++k) {
            const u64 p = passed[k];
            const u64 gram = load64(base + p);
            if (recent.take(gram) && !f(p, gram)) return;
        }
    }
}

// The same for a base read more than once, or a repetitive one: a stretch
// that repeats with a period dividing kCycle holds only grams read before
// it, kCycle bytes back. Every kCheckEvery-th read looks there; once those
// of kCycle bytes in a row have found their gram, the bytes are compared,
// and the stretch that repeats is passed over at once.
template <class Wanted, class F>
void for_each_base_gram_skipping_cycles(const u8* base, u64 reach, unsigned stride, Wanted&& wanted, F&& f) {
    constexpr u64 kCycle = 96;  // every period up to 16, and 24, 32 and 48
    constexpr unsigned kCheckEvery = 4;
    static_assert(kCycle % (kCheckEvery * kStride) == 0 && kCycle % (kCheckEvery * kDenseStride) == 0);
    const auto checks = static_cast<unsigned>(kCycle / (kCheckEvery * stride));
    RecentGrams recent;
    unsigned until_check = kCheckEvery, repeated = 0;
    for (u64 p = 0; p + kGram <= reach; p += stride) {
        const u64 gram = load64(base + p);
        if (--until_check == 0) {
            until_check = kCheckEvery;
            if (p < kCycle || gram != load64(base + p - kCycle)) {
                repeated = 0;
            } else if (++repeated == checks) {
                repeated = 0;
                const u64 same = match_fwd(base + p - kCycle, base + p, reach - p);
                if (same >= kGram) {
                    p += (same - kGram) / stride * stride;
                    continue;
                }
            }
        }
        if (wanted(gram) && recent.take(gram) && !f(p, gram)) return;
    }
}

// How the batches read the base. Where the base is repetitive, its reads
// skip the stretches that repeat; other bases are read a block of reads at
// a time, by every batch (reading densely edited text as a repetitive base
// took the stage a tenth longer, for deltas within 30 bytes of these on
// pairs of 4 and 16 MiB). Where there are
// several and the base gives few grams against the windows to search (a
// repetitive base, or a small one), the positions read are kept, with one
// bit per hash class of their grams: every batch then walks the list rather
// than the base, and a window whose class is clear, which can match nothing,
// is never placed in a batch's tables. The list is given up once it holds
// more than a quarter of the windows, so that it costs at most that many
// reads and takes at most a byte a window.
class BaseReads {
public:
    // `may_list`: whether the reads may be kept for several batches.
    BaseReads(const u8* base, u64 reach, unsigned stride, u64 windows, bool may_list, bool repetitive_base)
        : base_(base), reach_(reach), stride_(stride), skip_cycles_(repetitive_base) {
        const u64 most = windows / 4;
        if (!may_list || most == 0) return;
        filter_.reset(log2_ceil(most), 10, 23);
        bool few = true;
        for_each_base_gram_skipping_cycles(base, reach, stride, [](u64) { return true; }, [&](u64 p, u64 gram) {
            count_work(1);
            if (positions_.size() == most) return few = false;
            positions_.push_back(static_cast<std::uint32_t>(p));
            filter_.add(check_of(gram_hash(gram)));
            return true;
        });
        if (!few) {
            filter_.release();
            Scratch<std::uint32_t>().swap(positions_);
        }
    }

    // The reads for_each counts as its work: at least as many as it visits.
    u64 most_visited() const noexcept { return filter_.empty() ? reach_ / stride_ + 1 : positions_.size(); }

    // False only where no base gram read has this check's class.
    bool may_match(std::uint32_t check) const noexcept { return filter_.empty() || filter_.may_hold(check); }

    // f(p, gram) for each base position read whose gram is `wanted`, in
    // base order.
    template <class Wanted, class F>
    void for_each(Wanted&& wanted, F&& f) const {
        auto each = [&](u64 p, u64 gram) {
            f(p, gram);
            return true;
        };
        count_work(most_visited());
        if (!filter_.empty()) {
            for (const std::uint32_t p : positions_) {
                const u64 gram = load64(base_ + p);
                if (wanted(gram)) f(u64{p}, gram);
            }
            return;
        }
        if (skip_cycles_)
            for_each_base_gram_skipping_cycles(base_, reach_, stride_, wanted, each);
        else
            for_each_base_gram(base_, reach_, stride_, wanted, each);
    }

private:
    const u8* base_;
    u64 reach_;
    unsigned stride_;
    bool skip_cycles_;
    HashFilter<1> filter_;  // empty where no list is kept
    Scratch<std::uint32_t> positions_;
};

// What the batches of one call share.
struct Search {
    const u8 *base, *target;
    u64 n;
    std::uint8_t tries_cap;  // times a window is grown
    unsigned window_step;    // bytes from one window of a stretch to the next
    u64 budget;   // words left to compare while growing matches
    u64 covered;  // the end of the last match in `out`
    const BaseReads& reads;
    Scratch<Match>& out;
};

// One batch of stretches, `windows` windows in all, against one pass over
// the base; its matches are appended to search.out in target order.
class BatchSearch {
public:
    BatchSearch(Search& search, const Scratch<Span>& spans, u64 windows, BatchTables& tables)
        : search_(search), spans_(spans), windows_(windows), window_bits_(log2_ceil(windows)),
          group_bits_(std::min(16U, window_bits_ > kGroupLog ? window_bits_ - kGroupLog : 0U)),
          tables_(tables) {}

    void run() {
        Groups<Window>& wins = tables_.windows;
        group_windows(wins);
        tables_.best.assign(static_cast<std::size_t>(windows_), Best{0, 0});
        tables_.tries.assign(static_cast<std::size_t>(windows_), 0);
        match_base(wins);
        append_matches();
    }

private:
    // Growing reads the base and the target far apart: the reads of a few
    // pairs ahead are started early so that their misses overlap, and their
    // stretches' before them. Pairs are grown some thousands at a time,
    // which keeps their array small.
    static constexpr std::size_t kAhead = 8;
    static constexpr std::size_t kPairsAtOnce = std::size_t{1} << 14;
    // Base reads for each one whose gram a window may hold, in text.
    static constexpr u64 kReadsPerProbe = 4;

    // Windows are grouped by hash, and base positions below by the same
    // groups, so that each group is matched with tables that fit in cache:
    // a window table as large as the target would cost a cache miss at
    // every step.
    void group_windows(Groups<Window>& wins) const {
        wins.reset(group_bits_, static_cast<std::size_t>(windows_));
        const u8* const target = search_.target;
        const BaseReads& reads = search_.reads;
        auto each_window = [&](auto&& f) {
            const unsigned step = search_.window_step;
            for (std::size_t s = 0; s < spans_.size(); ++s) {
                std::uint32_t index = static_cast<std::uint32_t>(spans_[s].first);
                for (u64 p = spans_[s].start; p + kGram <= spans_[s].end; p += step, ++index) {
                    const std::uint32_t check = check_of(gram_hash(load64(target + p)));
                    if (!reads.may_match(check)) continue;
                    f(Window{check, index, static_cast<std::uint32_t>(s)});
                }
            }
        };
        count_work(2 * windows_);
        if (wins.counted()) each_window([&](const Window& w) { wins.count(w); });
        wins.allocate();
        each_window([&](const Window& w) { wins.place(w); });
    }

    // One pass over the base: the positions read whose gram some window may
    // hold go to their group's list, in base order, and no room is held for
    // positions that match nothing. A filter of the windows' hashes tells
    // them. In text most positions read pass, so the lists are matched
    // against the windows, and emptied, whenever they hold half as many
    // positions as there are windows: that bounds their room whatever the
    // base's size.
    void match_base(const Groups<Window>& wins) {
        HashFilter<2>& filter = tables_.filter;
        filter.reset(window_bits_, 10, 23);
        for (std::size_t g = 0; g < wins.size(); ++g)
            for (const Window& w : wins[g]) filter.add(w.check);
        const u64 most_held = std::max<u64>(windows_ / 2, kLeastHeld);
        std::vector<Scratch<Probe>> probes(wins.size());
        // A batch of one group, as small calls make, gives its list room at
        // once for the share of the reads that text lets through: grown from
        // nothing, the list took the stage on the standard-library corpus
        // and this repository's history 2% to 3% longer. The many lists of
        // larger batches grow as they fill.
        if (probes.size() == 1) {
            const u64 expected = std::min(most_held, search_.reads.most_visited() / kReadsPerProbe);
            probes[0].reserve(static_cast<std::size_t>(expected));
        }
        u64 held = 0;
        auto match_held = [&] {
            for (std::size_t g = 0; g < wins.size() && search_.budget != 0; ++g)
                if (!wins[g].empty() && !probes[g].empty()) match_group(wins[g], wins.start(g), probes[g]);
            for (Scratch<Probe>& list : probes) list.clear();
            held = 0;
        };
        auto windows_hold = [&](u64 gram) { return filter.may_hold(check_of(gram_hash(gram))); };
        search_.reads.for_each(windows_hold, [&](u64 p, u64 gram) {
            const std::uint32_t check = check_of(gram_hash(gram));
            probes[wins.group(check)].push_back(Probe{static_cast<std::uint32_t>(p), check});
            if (++held == most_held) match_held();
        });
        match_held();
    }

    // Chains the group's windows by hash, earliest window first, and pairs
    // each base position with the windows of its chain that share its gram.
    // A window's tries are kept for the batch (`first` is the group's first
    // window there), and one that has spent them is left out of the chains.
    void match_group(std::span<const Window> ws, std::size_t first, const Scratch<Probe>& probes) {
        const unsigned bits = std::min(32 - group_bits_, std::max(4U, log2_ceil(ws.size()) + 1));
        const unsigned shift = 32 - group_bits_ - bits;
        auto bucket = [&](std::uint32_t check) {
            return static_cast<std::size_t>((check >> shift) & ((u64{1} << bits) - 1));
        };
        count_work((std::size_t{1} << bits) + ws.size() + probes.size());
        Scratch<std::uint32_t>& head = tables_.head;
        Scratch<std::uint32_t>& next = tables_.next;
        head.assign(std::size_t{1} << bits, kEnd);
        next.resize(ws.size());
        std::uint8_t* const tries = tables_.tries.data() + first;
        for (std::size_t k = ws.size(); k-- > 0;) {
            if (tries[k] == search_.tries_cap) continue;
            std::uint32_t& h = head[bucket(ws[k].check)];
            next[k] = h;
            h = static_cast<std::uint32_t>(k);
        }
        for (const Probe& pr : probes) {
            unsigned followed = 0;
            std::uint32_t* link = &head[bucket(pr.check)];
            while (*link != kEnd && followed < kChainCap) {
                const std::uint32_t k = *link;
                count_work(1);
                if (tries[k] == search_.tries_cap) {
                    *link = next[k];  // spent for good: out of the chain
                    continue;
                }
                link = &next[k];
                ++followed;
                // Unequal grams that pass this waste one growth, no more.
                if (ws[k].check != pr.check) continue;
                ++tries[k];
                tables_.pairs.push_back(Pair{pr.pos, ws[k].index, ws[k].span});
                if (tables_.pairs.size() == kPairsAtOnce) grow_pairs();
            }
        }
        grow_pairs();
    }

    u64 pos_of(const Pair& q) const noexcept {
        const Span& sp = spans_[q.span];
        return sp.start + (q.index - sp.first) * search_.window_step;
    }

    void grow_pairs() {
        const u8* const base = search_.base;
        const u8* const target = search_.target;
        u64& budget = search_.budget;
        Scratch<Pair>& pairs = tables_.pairs;
        Scratch<Best>& best = tables_.best;
        for (std::size_t k = 0; k < pairs.size() && budget != 0; ++k) {
            // A pair's stretch tells where its window stands, so it is loaded first.
            if (k + 2 * kAhead < pairs.size()) __builtin_prefetch(&spans_[pairs[k + 2 * kAhead].span]);
            if (k + kAhead < pairs.size()) {
                const Pair& ahead = pairs[k + kAhead];
                const u64 at = pos_of(ahead);
                __builtin_prefetch(base + ahead.p);
                __builtin_prefetch(target + at - std::min<u64>(at, 8));
                __builtin_prefetch(target + at + 8);
                __builtin_prefetch(&best[ahead.index]);
            }
            const Pair& q = pairs[k];
            const Span& sp = spans_[q.span];
            const u64 p = q.p, pos = pos_of(q);
            // A window whose best match runs to the end of its stretch is done.
            if (const Best& done = best[q.index]; done.len() != 0 && pos - done.lead() + done.len() == sp.end) continue;
            const u64 back = match_bwd(base + p, target + pos, std::min(p, pos - sp.start));
            const u64 len = back + match_fwd(base + p, target + pos, std::min(search_.n - p, sp.end - pos));
            budget -= std::min(budget, len / 8 + 1);
            // Kept at the first window from the match's start on.
            const unsigned step = search_.window_step;
            Best& b = best[q.index - back / step];
            if (len > b.len()) b = Best::of(p - back, len, back % step);
        }
        pairs.clear();
    }

    // In target order, each match loses what an earlier one already covers.
    void append_matches() {
        count_work(windows_);
        const unsigned step = search_.window_step;
        for (const Span& sp : spans_) {
            std::size_t index = static_cast<std::size_t>(sp.first);
            for (u64 pos = sp.start; pos + kGram <= sp.end; pos += step, ++index) {
                const Best& b = tables_.best[index];
                if (b.len() == 0) continue;
                Match m{b.a, pos - b.lead(), b.len()};
                const u64 end = m.b + m.len;
                if (end <= search_.covered) continue;
                if (m.b < search_.covered) {
                    const u64 cut = search_.covered - m.b;
                    m.a += cut;
                    m.b += cut;
                    m.len -= cut;
                }
                if (m.len < kGram) continue;
                search_.out.push_back(m);
                search_.covered = end;
            }
        }
    }

    Search& search_;
    const Scratch<Span>& spans_;
    const u64 windows_;
    const unsigned window_bits_, group_bits_;
    BatchTables& tables_;
};

} // namespace

bool NewTextTally::new_text(std::span<const Piece> pieces, const u8* target) const noexcept {
    // Literal bytes of this entropy or more compress too little for deflate
    // to store their phrases cheaply (compressed or random data); the
    // entropy of their first bytes tells.
    constexpr double kIncompressibleBits = 7.0;
    constexpr u64 kSampled = u64{1} << 16;
    const u64 in_runs = in_runs_ + (run_ >= kNewTextRun ? run_ : 0);
    const u64 size = literal_ + copied_;
    return 3 * literal_ > size && 64 * in_runs > size &&
           literal_bytes(pieces, target, kSampled).bits < kIncompressibleBits;
}

bool new_text(std::span<const Piece> pieces, const u8* target) noexcept {
    NewTextTally tally;
    for (const Piece& p : pieces) tally.add(p);
    return tally.new_text(pieces, target);
}

namespace {

// densely_edited, given the windows searched_spans gives: counted up to a
// max_grams of more than an eighth of the target, they tell it as well as
// all of them.
bool densely_edited(std::span<const Piece> pieces, u64 windows) noexcept {
    // Literal pieces shorter than this on average are a few changed bytes
    // each; added or rewritten lines make longer ones. The standard-library
    // corpus and the history of this repository's files, whose pairs are
    // mostly such, store within 0.01% of what the full search gives.
    constexpr u64 kFewBytes = 24;
    constexpr u64 kWindowShare = 8;  // windows more than 1/kWindowShare of the target
    u64 literal = 0, literal_pieces = 0, size = 0;
    for (const Piece& p : pieces) {
        size += p.length;
        if (p.copy) continue;
        literal += p.length;
        ++literal_pieces;
    }
    return kWindowShare * windows > size && literal < kFewBytes * literal_pieces;
}

} // namespace

bool densely_edited(std::span<const Piece> pieces) noexcept {
    return densely_edited(pieces, searched_windows(pieces, std::numeric_limits<u64>::max()));
}

void find_literal_matches(const u8* base, u64 n, const u8* target, std::span<const Piece> pieces, u64 max_grams,
                          u64 table_bytes, bool repetitive_base, Scratch<Match>& out) {
    out.clear();
    if (n < kGram) return;
    // The stretches are searched in batches of at most batch_grams windows,
    // a stretch cut where a batch fills. Each batch reads the base once
    // more, so there are at most kBatches of them however little room the
    // tables are given.
    const u64 batch_grams =
        std::min<u64>(kEnd - 1, std::max({table_bytes / kBytesPerWindow, max_grams / kBatches + 1, kLeastBatch}));
    const u64 all_windows = searched_windows(pieces, max_grams);
    if (all_windows < n / kBaseBytesPerWindow) return;
    // In densely edited text each base position read pairs with windows of
    // many pieces: fewer windows, fewer base positions read in all and
    // fewer tries for each window keep most of what the search finds there.
    // plan_delta gives a max_grams of a quarter of the input, more than an
    // eighth of the target; a smaller one that hides the rule leaves the
    // full search.
    const bool dense = densely_edited(pieces, all_windows);
    // A repetitive base keeps the usual stride: its reads look a cycle of
    // 96 bytes back at every fourth, which reads 16 bytes apart do not divide.
    const bool sparse = !dense && !repetitive_base && all_windows < n / kSparseBaseBytesPerWindow;
    const unsigned stride = dense ? kDenseStride : sparse ? kSparseStride : kStride;
    // Read less often, densely edited text gives few enough grams for
    // the list of base reads, which would then take its room beside tables
    // given all there is: it is not kept there.
    const BaseReads reads(base, std::min<u64>(n, u64{1} << 32), stride, all_windows,
                          all_windows > batch_grams && !dense, repetitive_base);
    // Growing matches is bounded in all, for periodic literal text.
    const unsigned step = dense ? kDenseWindowStep : 1;
    Search search{base, target, n, dense ? kDenseTriesCap : kTriesCap, step,
                  kGrowPerByte * (n + max_grams) + kGrowBase, 0, reads, out};
    Scratch<Span> spans;
    BatchTables tables;
    u64 windows = 0;  // in the batch being filled
    auto flush = [&] {
        if (windows != 0) BatchSearch(search, spans, windows, tables).run();
        spans.clear();
        windows = 0;
    };
    searched_spans(pieces, max_grams, [&](u64 start, u64 end) {
        while (start + kGram <= end) {
            const u64 count = std::min((end - start - kGram) / step + 1, batch_grams - windows);
            const u64 next = start + count * step;
            spans.push_back(Span{start, std::min(end, next + kGram - 1), windows});
            windows += count;
            start = next;
            if (windows == batch_grams) flush();
        }
    });
    flush();
}

} // namespace vornish::diff::detail
