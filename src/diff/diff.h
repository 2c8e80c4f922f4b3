// The byte-level diff behind create_delta.
#pragma once

#include <cstdint>
#include <span>

#include "diff/edit_script.h"
#include "diff/scratch.h"

namespace vornish::diff {

// Fills `script` (cleared first) with an in-order edit script turning `base`
// into `target`. Exact gives a minimal insert/delete script whatever it
// costs; Bounded is near-linear in time for any input. Never throws.
DiffStatus diff_bytes(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                      Scratch<EditOp>& script, DiffMode mode = DiffMode::Bounded) noexcept;

// Fills `plan` (cleared first) with the pieces of a delta turning `base` into
// `target`: the edit script's shared runs, plus copies of target stretches
// that stand elsewhere in the base, each chosen where it costs fewer bytes
// than the literal bytes it replaces. Never throws.
DiffStatus plan_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                      Scratch<Piece>& plan, DiffMode mode = DiffMode::Bounded) noexcept;

// Lowers what `plan` costs once deflated, as a pack stores it, at a small
// price in raw bytes: copies between literal pieces that deflate would
// store in fewer bytes as literal bytes become literal bytes. The plan
// still tiles `target`. Never throws.
void fold_for_deflate(std::span<const std::uint8_t> target, Scratch<Piece>& plan) noexcept;

} // namespace vornish::diff
