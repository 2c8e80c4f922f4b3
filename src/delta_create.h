// Writing deltas: a header, then copy and insert instructions from an edit
// script of the base against the target.
#pragma once

#include <cstdint>
#include <span>

#include "byte_buffer.h"
#include "diff/edit_script.h"
#include "diff/diff.h"

namespace vornish::delta {

enum class CreateStatus : std::uint8_t {
    Ok,
    OutOfMemory,
    BrokenScript,  // an op or piece did not start at its cursor or left its input
};

// Appends the header: both sizes in shortest-form unsigned LEB128.
[[nodiscard]] bool write_header(std::uint64_t source_size, std::uint64_t target_size,
                                ByteBuffer& out) noexcept;

// Appends the instructions for `script`. Shared runs become copies of at most
// 0xFFFF bytes each, except where the base offset no longer fits in 32 bits:
// those bytes travel as inserts. New bytes become inserts of at most 0x7F.
CreateStatus encode_script(std::span<const std::uint8_t> base,
                           std::span<const std::uint8_t> target,
                           std::span<const diff::EditOp> script, ByteBuffer& out) noexcept;

// Appends the instructions for `plan`, whose pieces must tile the target in
// order: copies as for shared runs above, literal pieces as inserts.
CreateStatus encode_plan(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                         std::span<const diff::Piece> plan, ByteBuffer& out) noexcept;

// A delta planned and not yet written, and the bytes it will take, so that
// its room can be made at once by whoever keeps it.
struct PreparedDelta {
    diff::Scratch<diff::Piece> plan;
    std::uint64_t size = 0;
};

// Plans the delta that turns `base` into `target`.
CreateStatus prepare_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                           PreparedDelta& prepared, diff::DiffMode mode = diff::DiffMode::Bounded) noexcept;

// Writes the prepared delta, header and instructions, into `out`, which must
// hold just prepared.size bytes.
CreateStatus write_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                         const PreparedDelta& prepared, std::span<std::uint8_t> out) noexcept;

// Both: the whole delta that turns `base` into `target`, appended to `out`.
CreateStatus create_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                          ByteBuffer& out, diff::DiffMode mode = diff::DiffMode::Bounded) noexcept;

}  // namespace vornish::delta
