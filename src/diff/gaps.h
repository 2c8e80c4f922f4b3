// Myers on the gaps: the in-order alignment between consecutive anchors.
#pragma once

#include <cstdint>
#include <vector>

#include "diff/bytes.h"
#include "diff/myers.h"

namespace vornish::diff::detail {

// Marks the anchors, then aligns each gap between them (and before the first
// and after the last, inside `core`) with Myers: exactly where the gap is
// tiny, else with a cost-limited search. All gaps together get a work budget
// linear in the core's size. Gaps whose target side is mostly covered by
// `moved` (target order) are left to the copy stage. May throw bad_alloc.
template <class I>
void align_gaps(Myers<I>& myers, const u8* a, const u8* t, const Region& core, const std::vector<Match>& anchors,
                const std::vector<Match>& moved);

// Whether a[0..n) and b[0..m) have a common substring of g bytes (g <= 8).
// `scratch` is reused between calls.
bool shares_substring(const u8* a, u64 n, const u8* b, u64 m, unsigned g, std::vector<std::uint16_t>& scratch);

u64 isqrt(u64 v) noexcept;

} // namespace vornish::diff::detail
