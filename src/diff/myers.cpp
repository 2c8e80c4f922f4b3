#include "diff/myers.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <memory>
#include <new>
#include <vector>

#include "diff/internal.h"

namespace vornish::diff {
namespace detail {
namespace {

// Work is counted in diagonal steps plus 8-byte words compared.
constexpr u64 kGlobalExactBytesPerUnit = 4;  // first exact attempt over the whole input
constexpr u64 kGlobalExactBase = u64{1} << 18;
constexpr u64 kGapExactPerByte = 32;        // exact attempt on a gap between anchors
constexpr u64 kHeuristicPerByte = 16;
constexpr u64 kHeuristicBase = 4096;
constexpr unsigned kTopBlock = 32;
constexpr unsigned kMinBlock = 8;
// Equal runs this short between two edits cost a delta more than they save.
constexpr u64 kTinyEqual = 4;
// Gaps up to this size get checked for any common substring longer than
// kTinyEqual; without one, every alignment is absorbed into a single Replace.
constexpr u64 kSharedCheckMax = u64{1} << 14;

u64 isqrt(u64 v) {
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

struct Region {
    u64 a0, a1, b0, b1; // base [a0, a1), target [b0, b1)
};

// Myers' linear-space search. I is the signed index type of the diagonal
// arrays; int32_t halves their footprint whenever the input allows it.
template <class I>
class Engine {
public:
    Engine(const u8* a, const u8* t, Bitmap& am, Bitmap& tm) : A_(a), T_(t), am_(am), tm_(tm) {}

    void alloc_v(u64 cap) {
        // Default-initialised on purpose: only touched slots are ever read.
        vf_.reset(new I[static_cast<std::size_t>(cap)]);
        vb_.reset(new I[static_cast<std::size_t>(cap)]);
        cap_ = cap;
    }

    void mark(u64 a, u64 b, u64 len) noexcept {
        if (len == 0) return;
        am_.fill(a, len, true);
        tm_.fill(b, len, true);
    }
    void unmark(const Region& r) noexcept {
        am_.fill(r.a0, r.a1 - r.a0, false);
        tm_.fill(r.b0, r.b1 - r.b0, false);
    }

    // Takes off the common prefix and suffix, marking them matched.
    void strip(Region& r, u64& work) noexcept {
        const u64 p = match_fwd(A_ + r.a0, T_ + r.b0, std::min(r.a1 - r.a0, r.b1 - r.b0));
        mark(r.a0, r.b0, p);
        r.a0 += p;
        r.b0 += p;
        const u64 s = match_bwd(A_ + r.a1, T_ + r.b1, std::min(r.a1 - r.a0, r.b1 - r.b0));
        r.a1 -= s;
        r.b1 -= s;
        mark(r.a1, r.b1, s);
        work += (p + s) / 8 + 1;
    }

    // Divide and conquer over middle snakes. Exact (heuristic == false):
    // returns false, leaving partial marks, once work passes budget.
    // Heuristic: searches stop at max_cost and split at the furthest point;
    // once the budget is spent, remaining regions stay unmatched.
    bool solve(Region r0, u64 budget, bool heuristic, u64 max_cost) {
        u64 work = 0;
        stack_.clear();
        stack_.push_back(r0);
        while (!stack_.empty()) {
            Region r = stack_.back();
            stack_.pop_back();
            strip(r, work);
            if (r.a0 == r.a1 || r.b0 == r.b1) continue;
            if (work > budget) {
                if (!heuristic) return false;
                continue;
            }
            Snake s{};
            const Result res = middle_snake(r, budget, heuristic, max_cost, work, s);
            if (res == Result::Over) return false;
            if (res == Result::GiveUp) continue;
            mark(r.a0 + s.x0, r.b0 + s.y0, s.x1 - s.x0);
            stack_.push_back(Region{r.a0 + s.x1, r.a1, r.b0 + s.y1, r.b1});
            stack_.push_back(Region{r.a0, r.a0 + s.x0, r.b0, r.b0 + s.y0});
        }
        return true;
    }

private:
    struct Snake {
        u64 x0, y0, x1, y1; // relative to the region; x1 - x0 == y1 - y0
    };
    enum class Result { Found, Over, GiveUp };

    static I as_i(u64 v) noexcept { return static_cast<I>(v); }
    static u64 as_u(I v) noexcept { return static_cast<u64>(v); }

    // Region must have both sides non-empty.
    Result middle_snake(const Region& r, u64 budget, bool heuristic, u64 max_cost, u64& work, Snake& out) noexcept {
        const u8* a = A_ + r.a0;
        const u8* b = T_ + r.b0;
        const I n = as_i(r.a1 - r.a0);
        const I m = as_i(r.b1 - r.b0);
        const u64 nm = r.a1 - r.a0 + r.b1 - r.b0;
        // Largest d the arrays can hold for this region.
        const u64 room = nm + 3 <= cap_ ? nm : (cap_ - 3) / 2;
        const I L = as_i(std::min(room, heuristic ? max_cost : nm));
        const I delta = n - m;
        const bool odd = (delta & 1) != 0;
        // F covers diagonals [-min(m,L)-1, min(n,L)+1], R covers
        // [max(-m, delta-L)-1, min(n, delta+L)+1].
        I* F = vf_.get() + (std::min(m, L) + 1);
        I* R = vb_.get() + (1 - std::max(I(-m), I(delta - L)));
        constexpr I kNeg = std::numeric_limits<I>::min() / 2;
        constexpr I kPos = std::numeric_limits<I>::max() / 2;

        I fmin = 0, fmax = 0, bmin = delta, bmax = delta;
        F[0] = as_i(match_fwd(a, b, as_u(std::min(n, m))));
        R[delta] = n - as_i(match_bwd(a + n, b + m, as_u(std::min(n, m))));

        for (I d = 1; d <= L; ++d) {
            if (fmin > -m) F[--fmin - 1] = kNeg; else ++fmin;
            if (fmax < n) F[++fmax + 1] = kNeg; else --fmax;
            for (I k = fmax; k >= fmin; k -= 2) {
                const I lo = F[k - 1], hi = F[k + 1];
                I x = lo >= hi ? lo + 1 : hi;
                // A step off the edge of the grid still reaches the end of
                // this diagonal at no more cost.
                x = std::min(x, std::min(n, I(k + m)));
                const I xs = x;
                const I y = x - k;
                if (x < n && y < m && a[x] == b[y]) {
                    const u64 len = match_fwd(a + x, b + y, as_u(std::min(I(n - x), I(m - y))));
                    x += as_i(len);
                    work += len >> 3;
                }
                F[k] = x;
                if (odd && k >= bmin && k <= bmax && x >= R[k]) {
                    out = Snake{as_u(xs), as_u(xs - k), as_u(x), as_u(x - k)};
                    return Result::Found;
                }
            }
            if (bmin > -m) R[--bmin - 1] = kPos; else ++bmin;
            if (bmax < n) R[++bmax + 1] = kPos; else --bmax;
            for (I k = bmin; k <= bmax; k += 2) {
                const I lo = R[k - 1], hi = R[k + 1];
                I x = hi - 1 <= lo ? hi - 1 : lo;
                x = std::max(x, std::max(I(0), k));
                const I xs = x;
                const I y = x - k;
                if (x > 0 && y > 0 && a[x - 1] == b[y - 1]) {
                    const u64 len = match_bwd(a + x, b + y, as_u(std::min(x, y)));
                    x -= as_i(len);
                    work += len >> 3;
                }
                R[k] = x;
                if (!odd && k >= fmin && k <= fmax && x <= F[k]) {
                    out = Snake{as_u(x), as_u(x - k), as_u(xs), as_u(xs - k)};
                    return Result::Found;
                }
            }
            work += as_u(fmax - fmin) / 2 + as_u(bmax - bmin) / 2 + 2;
            if (work > budget) break;
        }
        if (!heuristic) return Result::Over;

        // Cost limit reached: split at whichever search got further.
        I best_f = kNeg, fx = 0;
        for (I k = fmax; k >= fmin; k -= 2) {
            const I x = std::min(F[k], n), y = x - k;
            if (y <= m && x + y > best_f) { best_f = x + y; fx = x; }
        }
        I best_b = kPos, bx = 0;
        for (I k = bmin; k <= bmax; k += 2) {
            const I x = std::max(R[k], I(0)), y = x - k;
            if (y >= 0 && x + y < best_b) { best_b = x + y; bx = x; }
        }
        const I total = n + m;
        I sx, ssum;
        if (best_f >= total - best_b) { sx = fx; ssum = best_f; } else { sx = bx; ssum = best_b; }
        if (ssum <= 0 || ssum >= total) return Result::GiveUp;
        const I sy = ssum - sx;
        out = Snake{as_u(sx), as_u(sy), as_u(sx), as_u(sy)};
        return Result::Found;
    }

    const u8* A_;
    const u8* T_;
    Bitmap& am_;
    Bitmap& tm_;
    std::unique_ptr<I[]> vf_, vb_;
    u64 cap_ = 0;
    std::vector<Region> stack_;
};

// Bounded driver: exact attempts within budgets, anchors on long unique
// matches when they fail, cost-limited search where no anchors are left.
template <class I>
class Bounded {
public:
    Bounded(Engine<I>& e, const u8* a, const u8* t) : e_(e), A_(a), T_(t) {}

    void run(Region r, unsigned K, bool try_exact) {
        u64 w = 0;
        e_.strip(r, w);
        const u64 n = r.a1 - r.a0, m = r.b1 - r.b0;
        if (n == 0 || m == 0) return;
        if (shares_nothing(r)) return;
        if (try_exact) {
            if (e_.solve(r, kGapExactPerByte * (n + m), false, 0)) return;
            e_.unmark(r);
        }
        if (K >= kMinBlock && n >= K && m >= K) {
            bool any_hit = false;
            const std::vector<Match> anchors = find_anchors(A_ + r.a0, n, T_ + r.b0, m, K, any_hit);
            if (anchors.empty()) {
                // Not one block seen in the target: go straight to the
                // smallest blocks, and below those call the region unrelated.
                if (!any_hit && K <= kMinBlock) return;
                run(r, any_hit ? K / 2 : kMinBlock, false);
                return;
            }
            u64 pa = 0, pb = 0;
            for (const Match& mt : anchors) {
                e_.mark(r.a0 + mt.a, r.b0 + mt.b, mt.len);
                run(Region{r.a0 + pa, r.a0 + mt.a, r.b0 + pb, r.b0 + mt.b}, K / 2, true);
                pa = mt.a + mt.len;
                pb = mt.b + mt.len;
            }
            run(Region{r.a0 + pa, r.a1, r.b0 + pb, r.b1}, K / 2, true);
            return;
        }
        const u64 cost = std::clamp<u64>(isqrt(n + m), 32, 512);
        e_.solve(r, kHeuristicPerByte * (n + m) + kHeuristicBase, true, cost);
    }

    // A small region that shares no substring longer than an equal run the
    // script would absorb ends as one replacement, whatever the search finds.
    bool shares_nothing(const Region& r) {
        const u64 n = r.a1 - r.a0, m = r.b1 - r.b0;
        return n > 0 && m > 0 && n + m <= kSharedCheckMax &&
               !shares_substring(A_ + r.a0, n, T_ + r.b0, m, static_cast<unsigned>(kTinyEqual + 1), scratch_);
    }

private:
    Engine<I>& e_;
    const u8* A_;
    const u8* T_;
    std::vector<std::uint16_t> scratch_;
};

// Returns true when the bounded fallback ran (the script is not exact).
template <class I>
bool align(const u8* a, u64 B, const u8* t, u64 T, Bitmap& am, Bitmap& tm, DiffMode mode) {
    Engine<I> e(a, t, am, tm);
    const Region whole{0, B, 0, T};
    if (mode == DiffMode::Exact) {
        e.alloc_v(B + T + 3);
        e.solve(whole, std::numeric_limits<u64>::max(), false, 0);
        return false;
    }
    const u64 lmax = 4 * isqrt(B + T) + 1024;
    e.alloc_v(std::min(B + T, 2 * lmax) + 3);
    Bounded<I> bd(e, a, t);
    Region core = whole;
    u64 work = 0;
    e.strip(core, work);
    // Unrelated small inputs would spend the whole exact budget for nothing;
    // tiny ones, whose exact search costs less than the check, still get it.
    const u64 budget = (B + T) / kGlobalExactBytesPerUnit + kGlobalExactBase;
    const u64 core_size = (core.a1 - core.a0) + (core.b1 - core.b0);
    const bool hopeless = core_size > budget / std::max<u64>(core_size, 1) && bd.shares_nothing(core);
    // The common prefix and suffix stay marked; only the core is searched.
    if (!hopeless && e.solve(core, budget - work, false, 0)) return false;
    e.unmark(core);
    bd.run(core, kTopBlock, false);
    return true;
}

// Turns the two bitmaps into ops. Count mode (out == nullptr) only counts,
// so the script can be reserved exactly once.
class Builder {
public:
    Builder(std::vector<EditOp>* out, bool absorb) : out_(out), absorb_(absorb) {}

    void edit(u64 a0, u64 al, u64 b0, u64 bl) {
        if (has_pend_) {
            cur_.al += pend_.al + al;
            cur_.bl += pend_.bl + bl;
            has_pend_ = false;
            return;
        }
        if (has_cur_ && !cur_.eq) {
            cur_.al += al;
            cur_.bl += bl;
            return;
        }
        flush();
        cur_ = Op{false, a0, al, b0, bl};
        has_cur_ = true;
    }
    void equal(u64 a0, u64 b0, u64 len) {
        if (absorb_ && has_cur_ && !cur_.eq && !has_pend_ && len <= kTinyEqual) {
            pend_ = Op{true, a0, len, b0, len};
            has_pend_ = true;
            return;
        }
        flush();
        cur_ = Op{true, a0, len, b0, len};
        has_cur_ = true;
    }
    void finish() {
        flush();
        if (has_pend_) {
            emit(pend_);
            has_pend_ = false;
        }
    }
    u64 count() const noexcept { return count_; }

private:
    struct Op {
        bool eq;
        u64 a0, al, b0, bl;
    };
    void flush() {
        if (has_pend_) {
            emit(cur_);
            cur_ = pend_;
            has_pend_ = false;
        }
        if (has_cur_) emit(cur_);
        has_cur_ = false;
    }
    void emit(const Op& o) {
        ++count_;
        if (out_ == nullptr) return;
        EditKind k = EditKind::Equal;
        if (!o.eq) k = o.al == 0 ? EditKind::Insert : (o.bl == 0 ? EditKind::Delete : EditKind::Replace);
        out_->push_back(EditOp{k, o.a0, o.al, o.b0, o.bl});
    }

    std::vector<EditOp>* out_;
    bool absorb_;
    Op cur_{}, pend_{};
    bool has_cur_ = false, has_pend_ = false;
    u64 count_ = 0;
};

void walk(const Bitmap& am, const Bitmap& tm, Builder& bld) {
    const u64 B = am.size(), T = tm.size();
    u64 i = 0, j = 0;
    while (i < B || j < T) {
        const u64 del = am.run(i, B, false);
        const u64 ins = tm.run(j, T, false);
        if (del != 0 || ins != 0) {
            bld.edit(i, del, j, ins);
            i += del;
            j += ins;
            continue;
        }
        // Both sides matched here; equal counts of matched bits keep this non-zero.
        const u64 eq = std::min(am.run(i, B, true), tm.run(j, T, true));
        if (eq == 0) break;
        bld.equal(i, j, eq);
        i += eq;
        j += eq;
    }
    bld.finish();
}

} // namespace
} // namespace detail

DiffStatus diff_bytes(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                      std::vector<EditOp>& script, DiffMode mode) noexcept {
    using namespace detail;
    script.clear();
    try {
        const u64 B = base.size(), T = target.size();
        if (B == 0 && T == 0) return DiffStatus::Ok;
        Bitmap am, tm;
        am.reset(B);
        tm.reset(T);
        bool absorb = false;
        if (B != 0 && T != 0) {
            if (B + T + 3 < static_cast<u64>(std::numeric_limits<std::int32_t>::max()))
                absorb = align<std::int32_t>(base.data(), B, target.data(), T, am, tm, mode);
            else
                absorb = align<std::int64_t>(base.data(), B, target.data(), T, am, tm, mode);
            const u64 steps = mode == DiffMode::Exact ? std::numeric_limits<u64>::max() : 4 * (B + T) + 1024;
            compact(base.data(), am, target.data(), tm, steps);
        }
        Builder counter(nullptr, absorb);
        walk(am, tm, counter);
        script.reserve(static_cast<std::size_t>(counter.count()));
        Builder filler(&script, absorb);
        walk(am, tm, filler);
        return DiffStatus::Ok;
    } catch (...) {
        // Only allocation can fail in here (bad_alloc, or length_error for absurd sizes).
        script.clear();
        return DiffStatus::OutOfMemory;
    }
}

} // namespace vornish::diff
