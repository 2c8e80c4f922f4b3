// Anchoring: matches of the target against the base index, and the chain of
// them that keeps both inputs in order.
#pragma once


#include "diff/base_index.h"
#include "diff/bytes.h"
#include "diff/scratch.h"

namespace vornish::diff::detail {

// Greedy matches of target[b0, b1) against the indexed base[0, n): at each
// position, the longest stretch through an indexed block, grown both ways
// (backwards over target bytes no earlier match took, or over the last
// matches whole, which it then replaces). The place that
// would continue the previous match in order is tried first and wins ties;
// where it is short, the next positions of its first block are looked up as
// well, and a longer stretch that begins there wins. Matches come in target
// order and do not overlap there. May throw bad_alloc.
void scan_target(const BaseIndex& index, const u8* base, u64 n, const u8* target, u64 b0, u64 b1,
                 Scratch<Match>& out);

// Splits `matches` (target order) into anchors, the heaviest chain by bytes
// that increases in both inputs without overlap and stays inside `core`
// (clipped to it), and `moved`, the rest. May throw bad_alloc.
void choose_anchors(const Scratch<Match>& matches, const Region& core, Scratch<Match>& anchors,
                    Scratch<Match>& moved);

} // namespace vornish::diff::detail
