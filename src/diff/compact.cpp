#include <algorithm>
#include <cstdint>

#include "diff/compact.h"

namespace vornish::diff::detail {
namespace {

// How far one run of edits may slide. Far slides only happen in periodic
// text, where they would carry matches away from where the copy stage
// expects them, for no gain.
constexpr u64 kMaxSlide = 256;

// Per side: move every run of unmatched bytes up as far as identical bytes
// allow, then down, swallowing any run it touches on the way. Runs end at the
// lowest position they can reach (their "latest" place).
void merge_side(const u8* s, Bitmap& mk, u64& steps) {
    const u64 L = mk.size();
    u64 pos = 0;
    // The last run settled: a run that slides up into it takes it whole,
    // without reading its bits again.
    u64 prev_st = 0, prev_en = 0;
    for (;;) {
        u64 st = pos + mk.run(pos, L, true);
        if (st >= L) break;
        u64 en = st + mk.run(st, L, false);
        u64 up = 0, down = 0;
        // A run moves by as many places at once as the matched bytes beside
        // it and the equal bytes at its two ends allow.
        for (;;) {
            u64 k = std::min({steps, kMaxSlide - up, st});
            k = std::min(k, mk.run_back(st, st - k, true));
            k = match_bwd(s + st, s + en, k);
            if (k != 0) {
                // Only the bytes that change sides are written: a long run
                // costs no more to move than a short one.
                const u64 free_end = std::min(st, en - k), taken = std::max(st, en - k);
                mk.fill(st - k, free_end - (st - k), false);
                mk.fill(taken, en - taken, true);
                st -= k;
                en -= k;
                steps -= k;
                up += k;
            }
            if (st > 0 && !mk.test(st - 1)) {
                st = st == prev_en ? prev_st : st - mk.run_back(st, 0, false);
                continue;
            }
            break;
        }
        for (;;) {
            u64 k = std::min({steps, up + kMaxSlide - down, L - en});
            k = std::min(k, mk.run(en, en + k, true));
            k = match_fwd(s + st, s + en, k);
            if (k != 0) {
                const u64 taken_end = std::min(en, st + k), free = std::max(en, st + k);
                mk.fill(st, taken_end - st, true);
                mk.fill(free, en + k - free, false);
                st += k;
                en += k;
                steps -= k;
                down += k;
            }
            if (en < L && !mk.test(en)) {
                en += mk.run(en, L, false);
                continue;
            }
            break;
        }
        prev_st = st;
        prev_en = pos = en;
    }
}

// Walks the runs of one side in order, tracking how many matched bytes come
// before each (its rank: where it stands in the other side's coordinates).
struct Cursor {
    const u8* s;
    Bitmap* mk;
    u64 pos = 0, rank = 0, prev_end = 0;
    bool has = false;
    u64 st = 0, en = 0, hi = 0;

    void next() {
        const u64 L = mk->size();
        const u64 ones = mk->run(pos, L, true);
        rank += ones;
        st = pos + ones;
        has = st < L;
        if (!has) return;
        en = st + mk->run(st, L, false);
        hi = rank;
    }
    // Moves the current run up by q places if the bytes allow it.
    bool try_lift(u64 q, u64& steps) {
        if (st < prev_end + q || steps < q || q > kMaxSlide) return false;
        count_work(q);
        for (u64 t = 1; t <= q; ++t)
            if (s[st - t] != s[en - t]) return false;
        steps -= q;
        mk->fill(st - q, en - (st - q), true);
        mk->fill(st - q, en - st, false);
        st -= q;
        en -= q;
        hi -= q;
        return true;
    }
    void done() {
        prev_end = en;
        pos = en;
        rank = hi;
        next();
    }
};

} // namespace

void compact(const u8* a, Bitmap& am, const u8* t, Bitmap& tm, u64 steps) {
    merge_side(a, am, steps);
    merge_side(t, tm, steps);

    // Each run can stand at any rank in [lowest reachable, hi]. Taking runs by
    // hi and reusing the last chosen rank whenever a run can reach it puts the
    // fewest distinct ranks in use, i.e. the fewest non-Equal ops.
    Cursor ca{a, &am}, ct{t, &tm};
    ca.next();
    ct.next();
    bool have_p = false;
    u64 p = 0;
    while (ca.has || ct.has) {
        Cursor& c = (!ct.has || (ca.has && ca.hi <= ct.hi)) ? ca : ct;
        if (!have_p) {
            have_p = true;
            p = c.hi;
        } else if (c.hi > p && !c.try_lift(c.hi - p, steps)) {
            p = c.hi;
        }
        c.done();
    }

    // A leading Equal is one more op; drop it when every edit at the first
    // edited rank can move to the very start.
    const u64 ra = am.run(0, am.size(), true), rt = tm.run(0, tm.size(), true);
    const bool ha = ra < am.size(), ht = rt < tm.size();
    if (!ha && !ht) return;
    const u64 r = std::min(ha ? ra : ~u64{0}, ht ? rt : ~u64{0});
    if (r == 0 || steps < 2 * r) return;
    Cursor fa{a, &am}, ft{t, &tm};
    fa.next();
    ft.next();
    const bool lift_a = ha && ra == r, lift_t = ht && rt == r;
    auto can = [r](const Cursor& c) {
        count_work(r);
        for (u64 k = 1; k <= r; ++k)
            if (c.s[c.st - k] != c.s[c.en - k]) return false;
        return true;
    };
    if ((lift_a && !can(fa)) || (lift_t && !can(ft))) return;
    if (lift_a) fa.try_lift(r, steps);
    if (lift_t) ft.try_lift(r, steps);
}

} // namespace vornish::diff::detail
