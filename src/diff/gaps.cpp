#include "diff/gaps.h"

namespace vornish::diff::detail {
namespace {

// Work is counted in diagonal steps plus 8-byte words compared.
constexpr u64 kExactPerByte = 2;
constexpr u64 kExactBase = 256;

} // namespace

template <class I>
void align_gaps(Myers<I>& myers, const Region& core, const std::vector<Match>& anchors) {
    auto gap = [&](Region r) {
        u64 work = 0;
        myers.strip(r, work);
        const u64 n = r.a1 - r.a0, m = r.b1 - r.b0;
        if (n == 0 || m == 0 || n + m > kMaxGap) return;
        work = 0;
        if (!myers.solve(r, kExactPerByte * (n + m) + kExactBase, work)) myers.unmark(r);
    };
    u64 pa = core.a0, pb = core.b0;
    for (const Match& m : anchors) {
        myers.mark(m.a, m.b, m.len);
        gap(Region{pa, m.a, pb, m.b});
        pa = m.a + m.len;
        pb = m.b + m.len;
    }
    gap(Region{pa, core.a1, pb, core.b1});
}

template void align_gaps(Myers<std::int32_t>&, const Region&, const std::vector<Match>&);
template void align_gaps(Myers<std::int64_t>&, const Region&, const std::vector<Match>&);

} // namespace vornish::diff::detail
