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
// the base anywhere.
struct Piece {
    std::uint64_t target_start, length;
    std::uint64_t base_start;  // copies only
    bool copy;
};

enum class DiffMode : std::uint8_t { Bounded, Exact };
enum class DiffStatus : std::uint8_t { Ok, OutOfMemory };

} // namespace vornish::diff
