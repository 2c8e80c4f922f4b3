// apply_delta's core on arbitrary source and delta bytes.
//
// Input: two bytes of source length (little endian, clamped), the source, then
// the delta. Source and delta are copied into allocations of their exact size
// so that ASan sees any read past either, and the target gets one of its own.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <optional>
#include <span>

#include "delta_apply.h"

namespace {

using vornish::delta::ApplyError;

constexpr std::uint64_t kMaxTarget = std::uint64_t{1} << 20;

bool listed(ApplyError error) {
    switch (error) {
        case ApplyError::TruncatedHeader:
        case ApplyError::HeaderOverflow:
        case ApplyError::SourceSizeMismatch:
        case ApplyError::InvalidOpcode:
        case ApplyError::NotEnoughSpace:
        case ApplyError::DeltaNotEmpty:
        case ApplyError::DestSizeIncorrect: return true;
    }
    return false;
}

std::unique_ptr<std::uint8_t[]> exact_copy(const std::uint8_t* data, std::size_t size) {
    // new[0] still yields a distinct pointer, and ASan flags any access to it.
    auto copy = std::make_unique<std::uint8_t[]>(size);
    if (size != 0) std::memcpy(copy.get(), data, size);
    return copy;
}

// Applies into a fresh target pre-filled with `fill`.
std::optional<ApplyError> run(std::span<const std::uint8_t> source,
                              std::span<const std::uint8_t> instructions,
                              std::uint8_t* target, std::size_t target_size, std::uint8_t fill) {
    if (target_size != 0) std::memset(target, fill, target_size);
    return vornish::delta::apply_instructions(source, instructions, {target, target_size});
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2) return 0;
    std::size_t source_size = static_cast<std::size_t>(data[0] | (data[1] << 8));
    data += 2;
    size -= 2;
    if (source_size > size) source_size = size;
    const auto source_owned = exact_copy(data, source_size);
    const auto delta_owned = exact_copy(data + source_size, size - source_size);
    const std::span<const std::uint8_t> source{source_owned.get(), source_size};
    const std::span<const std::uint8_t> delta{delta_owned.get(), size - source_size};

    vornish::delta::DeltaHeader header;
    if (auto error = vornish::delta::read_delta_header(delta, source.size(), header)) {
        if (!listed(*error)) std::abort();
        // Header errors come only from the header's own three kinds.
        if (*error != ApplyError::TruncatedHeader && *error != ApplyError::HeaderOverflow &&
            *error != ApplyError::SourceSizeMismatch) {
            std::abort();
        }
        if (*error == ApplyError::SourceSizeMismatch && header.source_size == source.size()) {
            std::abort();
        }
        return 0;
    }
    if (header.source_size != source.size()) std::abort();
    if (header.instructions_offset == 0 || header.instructions_offset > delta.size()) std::abort();
    if (header.target_size > kMaxTarget) return 0;

    const auto target_size = static_cast<std::size_t>(header.target_size);
    const auto instructions = delta.subspan(header.instructions_offset);
    auto first = std::make_unique<std::uint8_t[]>(target_size);
    auto second = std::make_unique<std::uint8_t[]>(target_size);
    const auto error = run(source, instructions, first.get(), target_size, 0x00);
    const auto again = run(source, instructions, second.get(), target_size, 0xFF);

    if (error != again) std::abort();  // the outcome depends only on the input
    if (error) {
        if (!listed(*error)) std::abort();
        if (*error == ApplyError::TruncatedHeader || *error == ApplyError::HeaderOverflow ||
            *error == ApplyError::SourceSizeMismatch) {
            std::abort();
        }
        return 0;
    }
    // Success means every target byte was written: two different fills agree.
    if (target_size != 0 && std::memcmp(first.get(), second.get(), target_size) != 0) std::abort();
    // Only inserts and copies fill a target: one from nothing needs literal bytes.
    if (target_size > instructions.size() && source.empty()) std::abort();
    return 0;
}
