// Myers on the gaps: the in-order alignment between consecutive anchors.
#pragma once

#include <cstdint>
#include <vector>

#include "diff/bytes.h"
#include "diff/myers.h"

namespace vornish::diff::detail {

// Gaps larger than this are left to the copy stages: a rewritten stretch
// costs Myers time in proportion to its size squared, and what it would find
// there the short-match stage finds as well, at a lower cost in the delta.
inline constexpr u64 kMaxGap = 256;

// Marks the anchors, then aligns each gap between them (and before the first
// and after the last, inside `core`) with exact Myers, where the gap is at
// most kMaxGap bytes and its script short enough for a budget linear in its
// size; other gaps stay unmatched. `myers` must have room for kMaxGap.
template <class I>
void align_gaps(Myers<I>& myers, const Region& core, const std::vector<Match>& anchors);

} // namespace vornish::diff::detail
