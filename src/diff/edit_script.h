#pragma once

#include <cstdint>

namespace vornish::diff {

enum class EditKind : std::uint8_t { Equal, Delete, Insert, Replace };

struct EditOp {
    EditKind kind;
    std::uint64_t base_start, base_len;     // span of the base the op covers
    std::uint64_t target_start, target_len; // span of the target the op covers
};

enum class DiffMode : std::uint8_t { Bounded, Exact };
enum class DiffStatus : std::uint8_t { Ok, OutOfMemory };

} // namespace vornish::diff
