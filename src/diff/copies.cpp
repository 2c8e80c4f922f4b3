#include "diff/copies.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cmath>
#include <cstring>

#include "delta_format.h"
#include "diff/scratch.h"

namespace vornish::diff::detail {
namespace {

// The writer's limits: what it costs is what the delta will hold.
constexpr u64 kMaxCopy = delta::kMaxCopyWrite;
constexpr u64 kMaxInsert = delta::kMaxInsert;
constexpr u64 kOffsetLimit = delta::kCopyOffsetLimit;

u64 piece_end(const Piece& p) noexcept { return p.target_start + p.length; }

Piece literal(u64 start, u64 len) noexcept { return Piece{start, len, 0, false}; }

// Whether s[0, len) repeats with a period of at most 8 bytes: a run of one
// value or a short pattern, whose bytes stand at many offsets of a base
// that holds them.
bool has_short_period(const u8* s, u64 len) noexcept {
    constexpr u64 kPeriodAtMost = 8;
    // A period p needs s[p] == s[0]: where the first byte stands nowhere in
    // the next 8, one word tells that no period holds.
    if (len > kPeriodAtMost) {
        constexpr u64 kOnes = 0x0101010101010101ULL;
        const u64 x = load64(s + 1) ^ (s[0] * kOnes);
        if (((x - kOnes) & ~x & (kOnes << 7)) == 0) return false;
    }
    for (u64 period = 1; period <= kPeriodAtMost && period < len; ++period) {
        // Most bytes differ from those a period on at once, and one word
        // tells: on the copies of densely edited text the walk alone took
        // twice as long.
        if (len - period >= 8 && load64(s) != load64(s + period)) continue;
        if (match_fwd(s, s + period, len - period) == len - period) return true;
    }
    return false;
}

} // namespace

void overlay(Scratch<Piece>& plan, std::span<const Match> moved) {
    if (plan.empty() || moved.empty()) return;
    // Written from the front while read further up: the input is moved up by
    // the most the matches can add, two pieces each, so what is written never
    // reaches a piece still to be read.
    const std::size_t count = plan.size(), room = 2 * moved.size();
    // Exactly that: growing by doubling could take twice the plan's room.
    plan.reserve(count + room);
    plan.resize(count + room);
    std::move_backward(plan.begin(), plan.begin() + static_cast<std::ptrdiff_t>(count), plan.end());
    const std::span<const Piece> in(plan.data() + room, count);
    std::size_t written = 0;
    auto emit = [&](const Piece& p) { plan[written++] = p; };
    std::size_t i = 0;
    Piece cur = in[0];  // in[i], less what an earlier match took of it
    bool has = true;
    auto at = [&](std::size_t k) -> const Piece& { return k == i ? cur : in[k]; };
    auto advance = [&] {
        emit(cur);
        if (++i < in.size()) cur = in[i];
        else has = false;
    };
    // The first `len` bytes of p, or its last `len` bytes.
    auto head = [](const Piece& p, u64 len) { return Piece{p.target_start, len, p.base_start, p.copy}; };
    auto tail = [](const Piece& p, u64 len) {
        const u64 cut = p.length - len;
        return p.copy ? copy_piece(p.target_start + cut, len, p.base_start + cut) : literal(p.target_start + cut, len);
    };
    auto cost_of = [](const Piece& p) { return p.length == 0 ? 0 : piece_cost(p); };
    for (const Match& mv : moved) {
        while (has && piece_end(cur) <= mv.b) advance();
        if (!has) break;
        const u64 mv_end = mv.b + mv.len;
        const std::size_t k0 = i;
        std::size_t k1 = k0;
        while (k1 + 1 < in.size() && in[k1 + 1].target_start < mv_end) ++k1;
        count_work(4 * (k1 - k0 + 1));
        // Pieces ka..kb give way to the match, trimmed to [mb, me). A copy
        // the match only overlaps at either end may instead stay whole and
        // trim the match: whichever costs least.
        struct Choice {
            std::size_t ka, kb;
            u64 mb, me, gain;
        } best{0, 0, 0, 0, 0};
        // Ties keep the in-order copies whole.
        for (const bool keep_first : {true, false}) {
            for (const bool keep_last : {true, false}) {
                const Piece& first = at(k0);
                const Piece& last = at(k1);
                if (keep_first && !(first.copy && first.target_start < mv.b)) continue;
                if (keep_last && !(last.copy && piece_end(last) > mv_end)) continue;
                if (keep_last && k1 == k0) continue;
                const std::size_t ka = keep_first ? k0 + 1 : k0;
                const std::size_t kb = keep_last ? k1 - 1 : k1;
                const u64 mb = keep_first ? piece_end(first) : mv.b;
                const u64 me = keep_last ? last.target_start : mv_end;
                if (ka > kb || mb >= me) continue;
                u64 before = 0;
                for (std::size_t k = ka; k <= kb; ++k) before += piece_cost(at(k));
                const Piece copy = copy_piece(mb, me - mb, mv.a + (mb - mv.b));
                const u64 after = cost_of(head(at(ka), mb - at(ka).target_start)) + piece_cost(copy) +
                                  cost_of(tail(at(kb), piece_end(at(kb)) - me));
                if (after < before && before - after > best.gain) best = Choice{ka, kb, mb, me, before - after};
            }
        }
        if (best.gain == 0) continue;
        const Piece left = head(at(best.ka), best.mb - at(best.ka).target_start);
        const Piece right = tail(at(best.kb), piece_end(at(best.kb)) - best.me);
        while (i < best.ka) advance();
        if (left.length != 0) emit(left);
        emit(copy_piece(best.mb, best.me - best.mb, mv.a + (best.mb - mv.b)));
        if (right.length != 0) {
            i = best.kb;
            cur = right;
        } else if ((i = best.kb + 1) < in.size()) {
            cur = in[i];
        } else {
            has = false;
        }
    }
    while (has) advance();
    plan.resize(written);
}

u64 copy_cost_in_parts(u64 offset, u64 len) noexcept {
    u64 cost = 0;
    while (len != 0) {
        count_work(1);
        if (offset >= kOffsetLimit) return cost + literal_cost(len);
        const u64 n = std::min(len, kMaxCopy);
        cost += single_copy_cost(offset, n);
        offset += n;
        len -= n;
    }
    return cost;
}

std::optional<Piece> piece_of(const EditOp& op) noexcept {
    if (op.kind == EditKind::Delete || op.target_len == 0) return std::nullopt;
    if (op.kind == EditKind::Equal) return copy_piece(op.target_start, op.target_len, op.base_start);
    return literal(op.target_start, op.target_len);
}

void pieces_of(std::span<const EditOp> script, Scratch<Piece>& pieces) {
    pieces.clear();
    pieces.reserve(script.size());
    for (const EditOp& op : script)
        if (const auto piece = piece_of(op)) pieces.push_back(*piece);
}

void finish_plan(Scratch<Piece>& plan) noexcept {
    // plan[0, n) is settled; each piece read adds at most one to it, so it
    // never reaches the pieces still to be read.
    std::size_t n = 0;
    // After each piece the plan's tail is settled: x, y and z are its last
    // three pieces. Only y is ever carried as literal bytes, so a copy at
    // either end of the target stays a copy. Every step removes a piece or
    // turns a copy into literal bytes, so the work stays linear.
    auto settle = [&] {
        for (;;) {
            count_work(1);
            if (n < 2) return;
            Piece& y = plan[n - 2];
            Piece& z = plan[n - 1];
            if (!y.copy && !z.copy) {
                y.length += z.length;
                --n;
                continue;
            }
            if (!y.copy) return;
            const u64 y_cost = copy_cost(y.base_start, y.length);
            if (z.copy && y.base_start + y.length == z.base_start &&
                copy_cost(y.base_start, y.length + z.length) <= y_cost + piece_cost(z)) {
                y.length += z.length;
                --n;
                continue;
            }
            // Literal bytes joined by y's cost at least y's bytes, less the
            // one opcode that joining them can save: a copy longer than its
            // cost, as most are, joins none, and the three rules below that
            // would carry it as literal bytes never hold.
            if (y.length > y_cost) return;
            if (n >= 3 && !plan[n - 3].copy) {
                // Literal bytes, then the copy y: y may join them, with z too
                // where z is literal bytes.
                Piece& x = plan[n - 3];
                if (!z.copy && literal_cost(x.length + y.length + z.length) <
                                   literal_cost(x.length) + y_cost + literal_cost(z.length)) {
                    x.length += y.length + z.length;
                    n -= 2;
                    continue;
                }
                if (literal_cost(x.length + y.length) < literal_cost(x.length) + y_cost) {
                    x.length += y.length;
                    y = z;
                    --n;
                    continue;
                }
            }
            // The copy y, then literal bytes: y may join them, unless it
            // starts the target.
            if (!z.copy && n >= 3 && literal_cost(y.length + z.length) < y_cost + literal_cost(z.length)) {
                y = literal(y.target_start, y.length + z.length);
                --n;
                continue;
            }
            // Between two copies, y may be cheaper as literal bytes of its own.
            if (z.copy && n >= 3 && plan[n - 3].copy && literal_cost(y.length) < y_cost) {
                y = literal(y.target_start, y.length);
                continue;
            }
            return;
        }
    };
    for (std::size_t k = 0; k < plan.size(); ++k) {
        const Piece p = plan[k];
        if (p.length == 0) continue;
        if (n != k) plan[n] = p;  // as in the fold, a piece in place is not written back
        ++n;
        settle();
    }
    plan.resize(n);
}

bool grow_copies(Scratch<Piece>& plan, const u8* base, u64 n, const u8* target) noexcept {
    bool emptied = false;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        Piece& c = plan[i];
        if (!c.copy) continue;
        if (i > 0 && !plan[i - 1].copy && plan[i - 1].length != 0) {
            Piece& lit = plan[i - 1];
            const u64 k = match_bwd(base + c.base_start, target + c.target_start, std::min(c.base_start, lit.length));
            if (k != 0 && copy_cost(c.base_start - k, c.length + k) + literal_cost(lit.length - k) <
                              piece_cost(c) + literal_cost(lit.length)) {
                c.base_start = (c.base_start - k) & kBaseBits;
                c.target_start -= k;
                c.length += k;
                lit.length -= k;
                emptied |= lit.length == 0;
            }
        }
        if (i + 1 < plan.size() && !plan[i + 1].copy) {
            Piece& lit = plan[i + 1];
            const u64 end = c.base_start + c.length;
            const u64 k = match_fwd(base + end, target + c.target_start + c.length, std::min(n - end, lit.length));
            if (k != 0 && copy_cost(c.base_start, c.length + k) + literal_cost(lit.length - k) <
                              piece_cost(c) + literal_cost(lit.length)) {
                c.length += k;
                lit.target_start += k;
                lit.length -= k;
                emptied |= lit.length == 0;
            }
        }
    }
    return emptied;
}

void cheaper_sources(Scratch<Piece>& plan, const BaseIndex& index, const u8* base, u64 n, const u8* target) noexcept {
    constexpr unsigned kTries = 4;
    constexpr u64 W = BaseIndex::kBlock;
    // On an index larger than the caches each lookup waits on memory: those
    // of the copies a few pieces on are started early, so that their waits
    // overlap.
    const std::size_t ahead_by = index.outgrows_caches() ? 8 : 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        if (ahead_by != 0 && i + ahead_by < plan.size()) {
            const Piece& ahead = plan[i + ahead_by];
            if (ahead.copy && ahead.length >= W && has_short_period(target + ahead.target_start, W))
                index.prefetch(BaseIndex::hash(target + ahead.target_start));
        }
        Piece& p = plan[i];
        // Bytes that do not repeat seldom stand anywhere cheaper: in densely
        // edited text, looking for such places took 5% of the time and
        // saved 0.1% of the stored bytes.
        if (!p.copy || p.length < W || !has_short_period(target + p.target_start, W)) continue;
        const u64 cost = copy_cost(p.base_start, p.length);
        unsigned tries = 0;
        // The copy's target bytes at offset k are looked up as a block;
        // whether a candidate c holds them is checked at c - k. True once
        // the copy has moved or its tries are spent.
        auto look_up_at = [&](u64 k) {
            bool moved = false;
            index.for_each_candidate(BaseIndex::hash(target + p.target_start + k), [&](std::uint32_t c) {
                // Before the base's first block, the one after it, which in
                // a pattern of a period dividing a block holds the same.
                const u64 q = c >= k ? c - k : c + W - k;
                if (copy_cost(q, p.length) >= cost) return true;
                count_work(p.length / 8 + 1);
                if (q + p.length <= n && std::memcmp(base + q, target + p.target_start, static_cast<std::size_t>(p.length)) == 0) {
                    p.base_start = q & kBaseBits;
                    moved = true;
                    return false;
                }
                return ++tries < kTries;
            });
            return moved || tries == kTries;
        };
        // Looked up where the copy starts, then where its source meets a
        // block of the index: a place that holds its bytes at either
        // alignment is found, and in a short pattern one of every phase.
        const u64 skew = (W - p.base_start % W) % W;
        if (!look_up_at(0) && skew != 0 && p.length >= skew + W) look_up_at(skew);
    }
}

namespace {

// Counts of byte values, in four tables, so that a run of one value does
// not make every count wait for the one before it.
class ByteCounts {
public:
    void add(const u8* s, u64 len) noexcept {
        u64 i = 0;
        for (; i + 4 <= len; i += 4) {
            ++tables_[0][s[i]];
            ++tables_[1][s[i + 1]];
            ++tables_[2][s[i + 2]];
            ++tables_[3][s[i + 3]];
        }
        for (; i < len; ++i) ++tables_[0][s[i]];
        n_ += len;
        count_work(len / 8 + 1);
    }
    u64 count() const noexcept { return n_; }
    // The order-0 entropy of the values counted, in bits a byte.
    double bits() const noexcept {
        double bits = 0;
        for (std::size_t v = 0; v < 256; ++v) {
            const u64 c = tables_[0][v] + tables_[1][v] + tables_[2][v] + tables_[3][v];
            if (c == 0) continue;
            const double p = static_cast<double>(c) / static_cast<double>(n_);
            bits -= p * std::log2(p);
        }
        return bits;
    }

private:
    std::array<std::array<u64, 256>, 4> tables_{};
    u64 n_ = 0;
};

} // namespace

LiteralBytes literal_bytes(std::span<const Piece> plan, const u8* target, u64 most) noexcept {
    ByteCounts counts;
    for (const Piece& p : plan) {
        if (p.copy) continue;
        if (counts.count() == most) break;
        counts.add(target + p.target_start, std::min(p.length, most - counts.count()));
    }
    return LiteralBytes{counts.count(), counts.bits()};
}

double deflated_literal_share(std::span<const Piece> plan, const u8* target, NewTextTally* tally) noexcept {
    // Deflate's matches take Python source to about 0.7 of what its order-0
    // entropy alone would; measured on the standard-library pairs.
    constexpr double kMatchGain = 0.7;
    // One pass for both: on plans of many pieces each pass waits on memory.
    // Past a MiB of target the values are counted in an even sample of its
    // 4 KiB stretches, every `every`-th: a MiB of them tells their entropy
    // as well, and counting all of them took a twentieth to a tenth of the
    // call on 4 MiB of short periods. Where the literal bytes are too uneven
    // for the sample, fewer than half the share of them it should hold, all
    // count.
    constexpr u64 kStretch = 4096;
    constexpr u64 kSampled = u64{1} << 20;
    const u64 size = plan.empty() ? 0 : plan.back().target_start + plan.back().length;
    const u64 every = std::bit_ceil((size + kSampled - 1) / kSampled);
    u64 instruction_bytes = 0, n = 0;
    ByteCounts counts;
    auto count_sampled = [&](u64 start, u64 len) {
        while (len != 0) {
            count_work(1);
            const u64 take = std::min(len, kStretch - start % kStretch);
            if (((start / kStretch) & (every - 1)) == 0) counts.add(target + start, take);
            start += take;
            len -= take;
        }
    };
    const ItemsAhead<Piece> ahead(plan);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        ahead.to(i);
        const Piece& p = plan[i];
        if (tally != nullptr) tally->add(p);
        if (p.copy) {
            instruction_bytes += piece_cost(p);
            continue;
        }
        instruction_bytes += piece_cost(p) - p.length;
        n += p.length;
        if (every <= 1)
            counts.add(target + p.target_start, p.length);
        else
            count_sampled(p.target_start, p.length);
    }
    if (n == 0) return 1.0;
    const double bits = 2 * counts.count() * every < n ? literal_bytes(plan, target, n).bits : counts.bits();
    // An instruction's bytes (its opcode, offset and size) are values the
    // literal bytes seldom hold, spread over all 256, and deflate's codes for
    // them are the longer the fewer of the delta's bytes they are: taken as
    // 9.5 bits and the log of the delta's bytes per instruction byte, within
    // deflate's 8 to 15 (fitted to stored sizes on the standard-library
    // pairs, unrelated modules and densely edited text).
    const double literal_bits = std::min(8.0, kMatchGain * bits);
    const double bytes_per_instruction_byte =
        static_cast<double>(n + instruction_bytes) / static_cast<double>(instruction_bytes);
    const double instruction_bits = std::clamp(9.5 + std::log2(bytes_per_instruction_byte), 8.0, 15.0);
    // Deflate stores a delta of a few literal bytes with its fixed codes,
    // every byte alike, and a few bytes tell little of their entropy (three
    // of one value have none): the estimate leans to 1 until the literal
    // bytes number some hundreds.
    constexpr double kFixedCodeWeight = 256;
    const double weight = static_cast<double>(n);
    return (weight * literal_bits / instruction_bits + kFixedCodeWeight) / (weight + kFixedCodeWeight);
}

bool may_fold(std::span<const Piece> plan) noexcept {
    for (std::size_t i = 1; i + 1 < plan.size(); ++i) {
        const Piece& p = plan[i];
        if (p.copy && p.length < kMaxInsert && (!plan[i - 1].copy || !plan[i + 1].copy)) return true;
    }
    return false;
}

void fold_copies_for_deflate(Scratch<Piece>& plan, const u8* target, double literal_share, bool new_text) noexcept {
    constexpr u64 kRepetitiveBelow = 64;
    auto repetitive = [&](const Piece& p) {
        return p.length < kRepetitiveBelow && has_short_period(target + p.target_start, p.length);
    };
    // Folding it saves the instruction, and the literal opcode after it
    // where it joins two literal pieces. However well its bytes compress, a
    // literal stretch takes deflate a match of a few bytes; past one
    // insert's worth of bytes, the inserts' own opcodes break deflate's
    // matches too.
    constexpr double kLeastLiteral = 3;
    // A short phrase of new text: fitted on unrelated standard-library
    // modules, where these copies store 0.3% less; a share of 0.5, or
    // copies up to 32 bytes, stored 0.2% more of a repository's history.
    constexpr u64 kPhraseBelow = 24;
    constexpr double kPhraseShare = 0.7;
    const double phrase_share = new_text ? kPhraseShare * literal_share : literal_share;
    auto cheaper_literal = [&](const Piece& p, bool joins_literals) {
        const double share = p.length < kPhraseBelow ? phrase_share : literal_share;
        const double literal_bytes = std::max(kLeastLiteral, static_cast<double>(p.length) * share);
        return p.length < kMaxInsert && literal_bytes < static_cast<double>(piece_cost(p) + (joins_literals ? 1 : 0));
    };
    // A copy of a run or a short pattern whose offset and length repeat
    // those of the copy before or after it writes an instruction that
    // deflate stores as a short reference to the other, in fewer bits than
    // the run's own match: it stays. Other copies that repeat an instruction
    // fold by their cost like any other: deflate would store their bytes as
    // a match as well.
    auto same_instruction = [](const Piece& p, const Piece& q) {
        return q.copy && p.base_start == q.base_start && p.length == q.length;
    };
    Piece previous_copy{};
    std::size_t out = 0;
    const ItemsAhead<Piece> ahead(plan);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        ahead.to(i);
        Piece p = plan[i];
        bool changed = false;
        const bool inner = out != 0 && i + 1 < plan.size();  // copies at either end of the target stay
        const bool literal_before = inner && !plan[out - 1].copy;
        const bool literal_after = inner && !plan[i + 1].copy;
        if (p.copy) {
            // Only an inner copy is looked at, so plan[i + 1] is there.
            auto repeats = [&] {
                return same_instruction(p, previous_copy) || same_instruction(p, plan[i + 1]) ||
                       (i + 2 < plan.size() && same_instruction(p, plan[i + 2]));
            };
            // Whether the copy is repetitive is asked last: where both rules
            // agree it does not matter, and in text most short copies hold
            // a byte that recurs within eight, which the quick test of a
            // short period cannot rule out.
            auto folds_by_rule = [&] {
                const bool cheaper = cheaper_literal(p, literal_before && literal_after), unique = !repeats();
                return cheaper == unique ? cheaper : repetitive(p) ? unique : cheaper;
            };
            const bool folds = (literal_before || literal_after) && folds_by_rule();
            previous_copy = p;
            if (folds) p = literal(p.target_start, p.length);
            changed = folds;
        }
        if (!p.copy && out != 0 && !plan[out - 1].copy) {
            plan[out - 1].length += p.length;
            continue;
        }
        // A piece left where it stands is not written: on plans of many
        // pieces, few of which fold, that would write back every line.
        if (changed || out != i) plan[out] = p;
        ++out;
    }
    plan.resize(out);
}

} // namespace vornish::diff::detail
