#include "diff/copies.h"

#include <algorithm>
#include <cstring>

namespace vornish::diff::detail {
namespace {

constexpr u64 kMaxCopy = 0xFFFF;
constexpr u64 kMaxInsert = 0x7F;
constexpr u64 kOffsetLimit = u64{1} << 32;

unsigned nonzero_bytes(u64 v, unsigned width) noexcept {
    unsigned c = 0;
    for (unsigned i = 0; i < width; ++i) c += ((v >> (8 * i)) & 0xFF) != 0;
    return c;
}

u64 piece_cost(const Piece& p) noexcept {
    return p.copy ? copy_cost(p.base_start, p.length) : literal_cost(p.length);
}

u64 piece_end(const Piece& p) noexcept { return p.target_start + p.length; }

Piece literal(u64 start, u64 len) noexcept { return Piece{start, len, 0, false}; }

} // namespace

void overlay(std::span<const Piece> in, std::span<const Match> moved, std::vector<Piece>& out) {
    out.clear();
    out.reserve(in.size() + 2 * moved.size());
    std::size_t i = 0;
    if (in.empty()) return;
    Piece cur = in[0];  // in[i], less what an earlier match took of it
    bool has = true;
    auto at = [&](std::size_t k) -> const Piece& { return k == i ? cur : in[k]; };
    auto advance = [&] {
        out.push_back(cur);
        if (++i < in.size()) cur = in[i];
        else has = false;
    };
    for (const Match& mv : moved) {
        while (has && piece_end(cur) <= mv.b) advance();
        if (!has) break;
        u64 mb = mv.b, me = mv.b + mv.len;
        std::size_t k0 = i;
        // An in-order copy the match only overlaps stays whole.
        if (cur.copy && cur.target_start < mb) {
            mb = piece_end(cur);
            ++k0;
        }
        if (k0 >= in.size() || mb >= me) continue;
        std::size_t k1 = k0;
        while (k1 + 1 < in.size() && in[k1 + 1].target_start < me) ++k1;
        if (at(k1).copy && piece_end(at(k1)) > me) {
            me = at(k1).target_start;
            if (k1 == k0) continue;
            --k1;
        }
        if (mb >= me) continue;
        u64 before = 0;
        for (std::size_t k = k0; k <= k1; ++k) before += piece_cost(at(k));
        const u64 left = mb - at(k0).target_start;
        const u64 right = piece_end(at(k1)) - me;
        const Piece copy{mb, me - mb, mv.a + (mb - mv.b), true};
        const u64 after = (left ? literal_cost(left) : 0) + piece_cost(copy) + (right ? literal_cost(right) : 0);
        if (after >= before) continue;
        while (i < k0) advance();
        if (left != 0) out.push_back(literal(at(k0).target_start, left));
        out.push_back(copy);
        if (right != 0) {
            i = k1;
            cur = literal(me, right);
        } else if ((i = k1 + 1) < in.size()) {
            cur = in[i];
        } else {
            has = false;
        }
    }
    while (has) advance();
}

u64 copy_cost(u64 offset, u64 len) noexcept {
    u64 cost = 0;
    while (len != 0) {
        if (offset >= kOffsetLimit) return cost + literal_cost(len);
        const u64 n = std::min(len, kMaxCopy);
        cost += 1 + nonzero_bytes(offset, 4) + nonzero_bytes(n, 2);
        offset += n;
        len -= n;
    }
    return cost;
}

u64 literal_cost(u64 len) noexcept { return len + (len + kMaxInsert - 1) / kMaxInsert; }

void pieces_of(std::span<const EditOp> script, std::vector<Piece>& pieces) {
    pieces.clear();
    pieces.reserve(script.size());
    for (const EditOp& op : script) {
        if (op.kind == EditKind::Delete || op.target_len == 0) continue;
        if (op.kind == EditKind::Equal) pieces.push_back(Piece{op.target_start, op.target_len, op.base_start, true});
        else pieces.push_back(literal(op.target_start, op.target_len));
    }
}

void finish_plan(std::span<const Piece> pieces, std::vector<Piece>& plan) {
    plan.clear();
    plan.reserve(pieces.size());
    for (const Piece& p : pieces) {
        if (!plan.empty()) {
            Piece& last = plan.back();
            if (p.copy && last.copy && last.base_start + last.length == p.base_start &&
                copy_cost(last.base_start, last.length + p.length) <= piece_cost(last) + piece_cost(p)) {
                last.length += p.length;
                continue;
            }
            if (!p.copy && !last.copy) {
                last.length += p.length;
                continue;
            }
            if (!p.copy && plan.size() >= 2 && last.copy && !plan[plan.size() - 2].copy) {
                Piece& lit = plan[plan.size() - 2];
                const u64 keep = literal_cost(lit.length) + piece_cost(last) + literal_cost(p.length);
                const u64 merged = literal_cost(lit.length + last.length + p.length);
                if (merged < keep) {
                    lit.length += last.length + p.length;
                    plan.pop_back();
                    continue;
                }
            }
        }
        plan.push_back(p);
    }
}

void cheaper_sources(std::vector<Piece>& plan, const BaseIndex& index, const u8* base, u64 n, const u8* target) noexcept {
    constexpr unsigned kTries = 4;
    for (Piece& p : plan) {
        if (!p.copy || p.length < BaseIndex::kBlock) continue;
        const u64 cost = copy_cost(p.base_start, p.length);
        unsigned tries = 0;
        for (const std::uint32_t q : index.lookup(BaseIndex::hash(target + p.target_start))) {
            if (copy_cost(q, p.length) >= cost) continue;
            if (q + p.length <= n && std::memcmp(base + q, target + p.target_start, static_cast<std::size_t>(p.length)) == 0) {
                p.base_start = q;
                break;
            }
            if (++tries == kTries) break;
        }
    }
}

} // namespace vornish::diff::detail
