// Compaction of an in-order alignment held in two bitmaps.
#pragma once

#include "diff/bitmap.h"
#include "diff/bytes.h"

namespace vornish::diff::detail {

// Slides runs of unmatched bytes along runs of identical bytes so that runs on
// the same side merge and runs on opposite sides line up (fewer ops). Keeps
// the number of matched bytes. `steps` caps the total slide distance.
void compact(const u8* a, Bitmap& am, const u8* t, Bitmap& tm, u64 steps);

} // namespace vornish::diff::detail
