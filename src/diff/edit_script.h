#pragma once

#include <cstdint>

namespace vornish::diff {

enum class EditKind : std::uint8_t { Equal, Delete, Insert, Replace };

struct EditOp {
    EditKind kind;
    std::uint64_t base_start, base_len;     // span of the base the op covers
    std::uint64_t target_start, target_len; // span of the target the op covers
};

// One stretch of a delta plan: target[target_start, target_start + length)
// is copied from base[base_start, base_start + length), or else carried as
// literal bytes. A plan's pieces tile the target in order; copies may read
// the base anywhere. The flag shares a word with the base offset: plans of
// many edits are among the largest arrays of a call.
struct Piece {
    std::uint64_t target_start, length;
    std::uint64_t base_start : 63;  // copies only
    std::uint64_t copy : 1;         // read as a bool
};

// Base offsets are far below 2^63: the mask only tells the compiler so.
inline constexpr std::uint64_t kBaseBits = ~(std::uint64_t{1} << 63);
inline constexpr Piece copy_piece(std::uint64_t target_start, std::uint64_t length, std::uint64_t base_start) noexcept {
    return Piece{target_start, length, base_start & kBaseBits, true};
}

enum class DiffMode : std::uint8_t { Bounded, Exact };
enum class DiffStatus : std::uint8_t { Ok, OutOfMemory };

} // namespace vornish::diff
