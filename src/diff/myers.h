#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diff/edit_script.h"

namespace vornish::diff {

// Fills `script` (cleared first) with an edit script turning `base` into
// `target`. Exact gives a minimal insert/delete script whatever it costs;
// Bounded is exact for short scripts and near-linear in time for any input.
// Never throws.
DiffStatus diff_bytes(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                      std::vector<EditOp>& script, DiffMode mode = DiffMode::Bounded) noexcept;

} // namespace vornish::diff
