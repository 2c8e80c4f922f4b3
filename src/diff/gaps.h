// The gaps: the in-order alignment between consecutive anchors.
#pragma once

#include <cstdint>

#include "diff/bytes.h"
#include "diff/scratch.h"
#include "diff/myers.h"

namespace vornish::diff::detail {

// Gaps larger than this are left to the copy stages: what an alignment
// would find in a rewritten stretch that large, the short-match stage finds
// as well, at a lower cost in the delta.
inline constexpr u64 kMaxGap = 256;

// Marks the anchors, then aligns each gap between them (and before the first
// and after the last, inside `core`) by a minimal script, where the gap is at
// most kMaxGap bytes; other gaps stay unmatched. May throw bad_alloc.
template <class I>
void align_gaps(Myers<I>& myers, const Region& core, const Scratch<Match>& anchors);

} // namespace vornish::diff::detail
