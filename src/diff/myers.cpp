/*
 * Marks a longest common subsequence by cutting a region at a run in the middle of a shortest edit
 * path, then treating both remaining sides likewise. Regions wait on an explicit stack, and every
 * search overwrites the same two diagonal arrays, so reserve must come before solve. Bytes left
 * unmarked are those the edit deletes from the base or inserts from the target.
 */
#include "diff/myers.h"

#include <algorithm>
#include <limits>

namespace vornish::diff::detail {

template <class I>
void Myers<I>::reserve(u64 cap) {
    if (cap <= cap_) return;
    // Default-initialised on purpose: only touched slots are ever read.
    vf_.reset(new I[static_cast<std::size_t>(cap)]);
    vb_.reset(new I[static_cast<std::size_t>(cap)]);
    // Set last: if either allocation throws, cap_ still claims no more than both arrays hold.
    cap_ = cap;
}

template <class I>
void Myers<I>::strip(Region& r) noexcept {
    const u64 p = match_fwd(A_ + r.a0, T_ + r.b0, std::min(r.a1 - r.a0, r.b1 - r.b0));
    mark(r.a0, r.b0, p);
    r.a0 += p;
    r.b0 += p;
    // The limit uses the shortened region, so no byte matches twice: "aa" against "aaa" gives a
    // prefix of 2 and no suffix.
    const u64 s = match_bwd(A_ + r.a1, T_ + r.b1, std::min(r.a1 - r.a0, r.b1 - r.b0));
    r.a1 -= s;
    r.b1 -= s;
    mark(r.a1, r.b1, s);
}

template <class I>
bool Myers<I>::solve(Region r0) {
    stack_.clear();
    stack_.push_back(r0);
    while (!stack_.empty()) {
        Region r = stack_.back();
        stack_.pop_back();
        strip(r);
        if (r.a0 == r.a1 || r.b0 == r.b1) continue;
        Snake s{};
        if (!middle_snake(r, s)) return false;
        mark(r.a0 + s.x0, r.b0 + s.y0, s.x1 - s.x0);
        stack_.push_back(Region{r.a0 + s.x1, r.a1, r.b0 + s.y1, r.b1});
        stack_.push_back(Region{r.a0, r.a0 + s.x0, r.b0, r.b0 + s.y0});
    }
    return true;
}

template <class I>
bool Myers<I>::middle_snake(const Region& r, Snake& out) noexcept {
    const u8* a = A_ + r.a0;
    const u8* b = T_ + r.b0;
    const I n = as_i(r.a1 - r.a0);
    const I m = as_i(r.b1 - r.b0);
    const u64 nm = r.a1 - r.a0 + r.b1 - r.b0;
    // Largest d the arrays can hold for this region.
    const u64 room = nm + 3 <= cap_ ? nm : (cap_ - 3) / 2;
    // With cap_ 103 and nm 200, room is 50, and diagonals -51 to 51 take at most 103 slots.
    const I L = as_i(std::min(room, nm));
    const I delta = n - m;
    const bool odd = (delta & 1) != 0;
    // F covers diagonals [-min(m,L)-1, min(n,L)+1], R covers
    // [max(-m, delta-L)-1, min(n, delta+L)+1].
    I* F = vf_.get() + (std::min(m, L) + 1);
    I* R = vb_.get() + (1 - std::max(I(-m), I(delta - L)));
    // Halved so that the +1 and -1 steps on a sentinel cannot overflow.
    constexpr I kNeg = std::numeric_limits<I>::min() / 2;
    constexpr I kPos = std::numeric_limits<I>::max() / 2;

    I fmin = 0, fmax = 0, bmin = delta, bmax = delta;
    F[0] = as_i(match_fwd(a, b, as_u(std::min(n, m))));
    R[delta] = n - as_i(match_bwd(a + n, b + m, as_u(std::min(n, m))));

    for (I d = 1; d <= L; ++d) {
        // At the grid's edge the range shrinks by one instead of growing, which keeps k's parity
        // alternating with d.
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
                x += as_i(match_fwd(a + x, b + y, as_u(std::min(I(n - x), I(m - y)))));
            }
            F[k] = x;
            // The edit distance has delta's parity. An odd one, 2d - 1, shows here against the
            // reverse paths of round d - 1; an even one, 2d, shows in the reverse loop below.
            if (odd && k >= bmin && k <= bmax && x >= R[k]) {
                out = Snake{as_u(xs), as_u(xs - k), as_u(x), as_u(x - k)};
                return true;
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
                x -= as_i(match_bwd(a + x, b + y, as_u(std::min(x, y))));
            }
            R[k] = x;
            if (!odd && k >= fmin && k <= fmax && x <= F[k]) {
                out = Snake{as_u(x), as_u(x - k), as_u(xs), as_u(xs - k)};
                return true;
            }
        }
    }
    // Paths always meet within nm rounds, so this is reached only when room cut L short.
    return false;
}

template class Myers<std::int32_t>;
template class Myers<std::int64_t>;

} // namespace vornish::diff::detail
