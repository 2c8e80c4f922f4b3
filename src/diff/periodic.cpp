#include "diff/periodic.h"

#include <algorithm>
#include <cstring>

namespace vornish::diff::detail {

u64 base_period(const u8* base, u64 n) {
    if (n < kFewestPeriodic) return 0;
    const u64 most = std::min(kMostPeriod, n / kFewestRepeats);
    // A period p has base[p, p + 8) equal to base's first word: the word's
    // places up to `most` are the candidates, and a check of their next
    // bytes rejects nearly all of them in other input.
    constexpr u64 kChecked = 64;
    const u64 first = load64(base);
    u64 q = 1;
    count_work(most / 8 + 1);
    while (q <= most && !(load64(base + q) == first && std::memcmp(base, base + q, std::min(kChecked, n - q)) == 0))
        ++q;
    if (q > most) return 0;
    // No period is shorter than q: every period passes the check q passed
    // first. So where q holds on the first 2 * most bytes it is their
    // shortest, and then the whole base's if it holds there, or else none.
    const u64 held = match_fwd_far(base, base + q, n - q);
    if (held == n - q) return q;
    if (q + held >= std::min(n, 2 * most)) return 0;
    // The shortest period of the first 2 * most bytes, from their longest
    // border. A period of the whole base up to `most` is a multiple of it,
    // since both hold on more than the two together; and where it fails on
    // the whole base, so does every such multiple, since it failed past
    // them.
    const u64 len = std::min(n, 2 * most);
    Scratch<std::uint32_t> border(static_cast<std::size_t>(len) + 1);
    count_work(len);
    border[0] = 0;
    border[1] = 0;
    for (u64 i = 1; i < len; ++i) {
        std::uint32_t b = border[i];
        while (b != 0 && base[i] != base[b]) b = border[b];
        border[i + 1] = base[i] == base[b] ? b + 1 : 0;
    }
    const u64 p = len - border[len];
    if (p > most) return 0;
    return match_fwd_far(base, base + p, n - p) == n - p ? p : 0;
}

namespace {

// Matches against a base of period p, read mostly from the target: past p
// bytes matched, the base's next byte is the one p before it, which the
// target has just matched. So the base is read only within its first
// bytes, and the target where it is read anyway.
u64 periodic_match_fwd(const u8* base_at, const u8* target_at, u64 p, u64 limit) {
    const u64 head = std::min(p, limit);
    const u64 matched = match_fwd(base_at, target_at, head);
    return matched < head ? matched : head + match_fwd_far(target_at, target_at + head, limit - head);
}

u64 periodic_match_bwd(const u8* base_end, const u8* target_end, u64 p, u64 limit) {
    const u64 head = std::min(p, limit);
    const u64 matched = match_bwd(base_end, target_end, head);
    return matched < head ? matched : head + match_bwd(target_end - head, target_end, limit - head);
}

} // namespace

void periodic_plan(const u8* base, u64 n, u64 period, const u8* target, u64 T, Scratch<Piece>& plan) {
    plan.clear();
    // Every match of kShortestCopy bytes holds a whole word read at every
    // kWord-th target position from any start, so the target is read a word
    // at a time, and a word the pattern holds grows both ways from there.
    constexpr u64 kWord = 8;
    static_assert(kShortestCopy >= 2 * kWord - 1);
    // The phases by a hash of the word each starts, chained: heads[b] is
    // the first phase of bucket b plus one, next[f] the one after f plus one.
    const unsigned bucket_bits = log2_ceil(period) + 1;
    auto bucket = [&](u64 w) { return static_cast<std::size_t>((w * 0x9E3779B97F4A7C15ULL) >> (64 - bucket_bits)); };
    Scratch<std::uint32_t> heads(std::size_t{1} << bucket_bits, 0), next(static_cast<std::size_t>(period));
    count_work(heads.size() + period);
    for (u64 f = period; f-- > 0;) {
        std::uint32_t& head = heads[bucket(load64(base + f))];
        next[f] = head;
        head = static_cast<std::uint32_t>(f + 1);
    }
    // The plan's room, reserved once its first stretch is planned, from the
    // pieces that took: grown by doubling, a plan of many pieces would be
    // copied through several arrays, each faulted in anew. At most it needs
    // a copy every kShortestCopy bytes and a literal piece before each.
    const u64 sampled = std::max(T / 32, u64{1} << 16);
    bool reserved = T <= sampled;
    auto reserve_plan = [&](u64 j) {
        reserved = true;
        const auto expected = static_cast<u64>(1.25 * static_cast<double>(plan.size()) * static_cast<double>(T) /
                                                static_cast<double>(j)) + 16;
        plan.reserve(static_cast<std::size_t>(std::min(expected, 2 * (T / kShortestCopy) + 1)));
    };
    const Divisor by_period(period);
    u64 covered = 0;                  // the end of the last copy
    u64 last_len = 0, last_source = 0;  // of the last stretch found
    ReadAhead read_ahead(target, T);
    for (u64 j = 0; j + kWord <= T;) {
        count_work(1);
        read_ahead.to(j);
        if (!reserved && j >= sampled) reserve_plan(j);
        const u64 w = load64(target + j);
        u64 best = 0, best_start = 0, best_source = 0;
        for (unsigned e = heads[bucket(w)]; e != 0; e = next[e - 1]) {
            const u64 f = e - 1;
            count_work(1);
            if (load64(base + f) != w) continue;
            // Backwards from the same phase further in, where the base has
            // room for it.
            const u64 behind =
                f + period * std::min(by_period.quotient(j - covered + period - 1), by_period.quotient(n - f));
            const u64 back = periodic_match_bwd(base + behind, target + j, period, std::min(j - covered, behind));
            const u64 back_phase = by_period.remainder(back);
            const u64 source = back_phase <= f ? f - back_phase : f + period - back_phase;
            const u64 len =
                std::min(back + periodic_match_fwd(base + f, target + j, period, std::min(n - f, T - j)), n - source);
            if (len > best) {
                best = len;
                best_start = j - back;
                best_source = source;
            }
        }
        if (best < kShortestCopy) {
            j += kWord;
            continue;
        }
        const bool repeats = best == last_len && best_source == last_source;
        last_len = best;
        last_source = best_source;
        if (best < kLongCopy && !repeats) {
            j = best_start + best;
            continue;
        }
        if (best_start > covered) plan.push_back(Piece{covered, best_start - covered, 0, false});
        plan.push_back(copy_piece(best_start, best, best_source));
        j = covered = best_start + best;
    }
    if (T > covered) plan.push_back(Piece{covered, T - covered, 0, false});
}

} // namespace vornish::diff::detail
