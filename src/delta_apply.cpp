/*
 * Decodes a delta against a source buffer in two steps. The header reader yields the source size,
 * the target size and the offset of the first instruction; the caller then passes the remaining
 * bytes, with a target span of the declared size, to the instruction loop, which copies ranges
 * from the source or literal bytes from the delta. Failures come back as ApplyError values, with
 * an empty optional for success, and the message function turns them into text.
 */
#include "delta_apply.h"

#include <cstring>
#include <limits>

#include "delta_format.h"

namespace vornish::delta {
namespace {

// Unsigned LEB128 of any length: redundant zero groups are accepted, and only
// a group that would set a bit beyond 64 is an overflow.
std::optional<ApplyError> read_size(std::span<const std::uint8_t> delta, std::size_t& pos,
                                    std::uint64_t& value) noexcept {
    // Seven bits are taken per byte, lowest group first: 0xAC 0x02 gives 0x2C + (2 << 7) = 44 +
    // 256 = 300.
    value = 0;
    unsigned shift = 0;
    for (;;) {
        if (pos >= delta.size()) return ApplyError::TruncatedHeader;
        const std::uint8_t byte = delta[pos++];
        const std::uint64_t group = byte & 0x7Fu;
        if (group != 0) {
            // The shift test comes first because shifting a 64-bit value by 64 or more is
            // undefined. At shift 63 the limit is 1, so only the top bit can still be set.
            if (shift >= 64 || group > (std::numeric_limits<std::uint64_t>::max() >> shift)) {
                return ApplyError::HeaderOverflow;
            }
            value |= group << shift;
        }
        if ((byte & 0x80u) == 0) return std::nullopt;
        // Past 64 only zero groups are legal; saturating keeps the test above exact.
        if (shift < 64) shift += 7;
    }
}

}  // namespace

std::optional<ApplyError> read_delta_header(std::span<const std::uint8_t> delta,
                                            std::uint64_t source_length,
                                            DeltaHeader& header) noexcept {
    std::size_t pos = 0;
    if (auto error = read_size(delta, pos, header.source_size)) return error;
    // `header.source_size` is already stored at this point, so the caller can quote the declared
    // size in the mismatch message.
    if (header.source_size != source_length) return ApplyError::SourceSizeMismatch;
    if (auto error = read_size(delta, pos, header.target_size)) return error;
    header.instructions_offset = pos;
    return std::nullopt;
}

std::optional<ApplyError> apply_instructions(std::span<const std::uint8_t> source,
                                             std::span<const std::uint8_t> instructions,
                                             std::span<std::uint8_t> target) noexcept {
    const std::uint8_t* in = instructions.data();
    const std::size_t in_size = instructions.size();
    std::uint8_t* out = target.data();
    const std::size_t out_size = target.size();
    std::size_t pos = 0;
    std::size_t written = 0;

    while (pos < in_size) {
        const std::uint8_t opcode = in[pos++];
        if (opcode & kCopyFlag) {
            std::uint64_t offset = 0;
            std::uint64_t size = 0;
            for (unsigned i = 0; i < 4; ++i) {
                // Only bytes whose flag bit is set are present in the stream; the others count as
                // zero. With bits 0 and 2 set, the bytes 0x34 0x12 give offset 0x120034.
                if (opcode & (1u << i)) {
                    if (pos >= in_size) return ApplyError::DeltaNotEmpty;
                    offset |= std::uint64_t{in[pos++]} << (8 * i);
                }
            }
            for (unsigned i = 0; i < 3; ++i) {
                if (opcode & (0x10u << i)) {
                    if (pos >= in_size) return ApplyError::DeltaNotEmpty;
                    size |= std::uint64_t{in[pos++]} << (8 * i);
                }
            }
            if (size == 0) size = kCopyZeroSize;
            // A copy that does not fit ends the stream; the final tests judge it.
            if (offset + size > source.size() || size > out_size - written) break;
            std::memcpy(out + written, source.data() + offset, size);
            written += size;
        } else if (opcode == 0) {
            return ApplyError::InvalidOpcode;
        } else {
            const std::size_t n = opcode;
            // A literal longer than the whole target leaves the loop for the final tests, while
            // one that merely exceeds the remaining room is NotEnoughSpace. With a 5-byte target
            // and 2 bytes written, 10 takes the first path and 4 the second.
            if (n > out_size) break;
            if (n > out_size - written) return ApplyError::NotEnoughSpace;
            if (n > in_size - pos) return ApplyError::DeltaNotEmpty;
            std::memcpy(out + written, in + pos, n);
            written += n;
            pos += n;
        }
    }

    // Unread input is tested before the output size, so when both are wrong DeltaNotEmpty is
    // reported.
    if (pos != in_size) return ApplyError::DeltaNotEmpty;
    if (written != out_size) return ApplyError::DestSizeIncorrect;
    return std::nullopt;
}

std::string apply_error_message(ApplyError error, std::uint64_t declared_source_size,
                                std::uint64_t actual_source_size) {
    switch (error) {
        case ApplyError::TruncatedHeader: return "delta truncated in size header";
        case ApplyError::HeaderOverflow: return "delta size header overflows";
        case ApplyError::SourceSizeMismatch:
            return "Unexpected source buffer size: " + std::to_string(declared_source_size) +
                   " vs " + std::to_string(actual_source_size);
        case ApplyError::InvalidOpcode: return "Invalid opcode 0";
        case ApplyError::NotEnoughSpace: return "Not enough space to copy";
        case ApplyError::DeltaNotEmpty: return "delta not empty";
        case ApplyError::DestSizeIncorrect: return "dest size incorrect";
    }
    // Reached only for a value outside the enumerators.
    return "delta is invalid";
}

}  // namespace vornish::delta
