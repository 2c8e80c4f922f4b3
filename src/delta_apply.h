// Reading and applying deltas, over plain byte spans.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace vornish::delta {

enum class ApplyError : std::uint8_t {
    TruncatedHeader,
    HeaderOverflow,
    SourceSizeMismatch,
    InvalidOpcode,
    NotEnoughSpace,
    DeltaNotEmpty,
    DestSizeIncorrect,
};

struct DeltaHeader {
    std::uint64_t source_size = 0;
    std::uint64_t target_size = 0;
    std::size_t instructions_offset = 0;  // first byte after the header
};

// Reads both header sizes. The declared source size is checked against
// `source_length` before the target size is read, so a mismatch is reported
// even when the rest of the header is missing.
std::optional<ApplyError> read_delta_header(std::span<const std::uint8_t> delta,
                                            std::uint64_t source_length,
                                            DeltaHeader& header) noexcept;

// Runs the instruction stream into `target`, whose size is the header's target
// size. Every write stays within `target`; on failure its contents are
// unspecified.
std::optional<ApplyError> apply_instructions(std::span<const std::uint8_t> source,
                                             std::span<const std::uint8_t> instructions,
                                             std::span<std::uint8_t> target) noexcept;

// The message that the caller sees for `error`; the sizes are used only for
// SourceSizeMismatch.
std::string apply_error_message(ApplyError error, std::uint64_t declared_source_size,
                                std::uint64_t actual_source_size);

}  // namespace vornish::delta
