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
    for (;;) {
        u64 st = pos + mk.run(pos, L, true);
        if (st >= L) break;
        u64 en = st + mk.run(st, L, false);
        u64 up = 0, down = 0;
        for (;;) {
            while (steps != 0 && up < kMaxSlide && st > 0 && mk.test(st - 1) && s[st - 1] == s[en - 1]) {
                mk.clear(st - 1);
                mk.set(en - 1);
                count_work(1);
                --st;
                --en;
                --steps;
                ++up;
            }
            if (st > 0 && !mk.test(st - 1)) {
                st -= mk.run_back(st, 0, false);
                continue;
            }
            break;
        }
        for (;;) {
            while (steps != 0 && down < up + kMaxSlide && en < L && mk.test(en) && s[st] == s[en]) {
                mk.set(st);
                mk.clear(en);
                count_work(1);
                ++st;
                ++en;
                --steps;
                ++down;
            }
            if (en < L && !mk.test(en)) {
                en += mk.run(en, L, false);
                continue;
            }
            break;
        }
        pos = en;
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
