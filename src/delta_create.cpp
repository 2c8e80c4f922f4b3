#include "delta_create.h"

#include <algorithm>
#include <array>

#include "delta_format.h"
#include "diff/stage_timer.h"

namespace vornish::delta {
namespace {

bool write_size(std::uint64_t value, ByteBuffer& out) noexcept {
    std::array<std::uint8_t, 10> encoded{};
    std::size_t length = 0;
    do {
        std::uint8_t group = value & 0x7F;
        value >>= 7;
        if (value != 0) group |= 0x80;
        encoded[length++] = group;
    } while (value != 0);
    return out.append({encoded.data(), length});
}

bool write_inserts(std::span<const std::uint8_t> bytes, ByteBuffer& out) noexcept {
    while (!bytes.empty()) {
        const std::size_t n = std::min<std::size_t>(bytes.size(), kMaxInsert);
        if (!out.push_back(static_cast<std::uint8_t>(n)) || !out.append(bytes.first(n))) {
            return false;
        }
        bytes = bytes.subspan(n);
    }
    return true;
}

// One copy: opcode, then the offset's and the size's non-zero bytes, low first.
bool write_copy(std::uint64_t offset, std::uint32_t size, ByteBuffer& out) noexcept {
    std::array<std::uint8_t, 7> instruction{};
    std::uint8_t opcode = kCopyFlag;
    std::size_t length = 1;
    for (unsigned i = 0; i < 4; ++i) {
        const auto byte = static_cast<std::uint8_t>(offset >> (8 * i));
        if (byte != 0) {
            opcode |= static_cast<std::uint8_t>(1u << i);
            instruction[length++] = byte;
        }
    }
    for (unsigned i = 0; i < 2; ++i) {
        const auto byte = static_cast<std::uint8_t>(size >> (8 * i));
        if (byte != 0) {
            opcode |= static_cast<std::uint8_t>(0x10u << i);
            instruction[length++] = byte;
        }
    }
    instruction[0] = opcode;
    return out.append({instruction.data(), length});
}

// A shared run: copies while the offset fits in 32 bits, inserts past that.
bool write_shared_run(std::uint64_t base_offset, std::span<const std::uint8_t> run,
                      ByteBuffer& out) noexcept {
    while (!run.empty() && base_offset < kCopyOffsetLimit) {
        const std::size_t n = std::min<std::size_t>(run.size(), kMaxCopyWrite);
        if (!write_copy(base_offset, static_cast<std::uint32_t>(n), out)) return false;
        base_offset += n;
        run = run.subspan(n);
    }
    return write_inserts(run, out);
}

bool fits(std::uint64_t start, std::uint64_t length, std::size_t size) noexcept {
    return start <= size && length <= size - start;
}

}  // namespace

bool write_header(std::uint64_t source_size, std::uint64_t target_size, ByteBuffer& out) noexcept {
    return write_size(source_size, out) && write_size(target_size, out);
}

CreateStatus encode_script(std::span<const std::uint8_t> base,
                           std::span<const std::uint8_t> target,
                           std::span<const diff::EditOp> script, ByteBuffer& out) noexcept {
    std::uint64_t base_pos = 0;
    std::uint64_t target_pos = 0;
    for (const diff::EditOp& op : script) {
        const bool moves_base = op.kind != diff::EditKind::Insert;
        const bool moves_target = op.kind != diff::EditKind::Delete;
        if ((moves_base && op.base_start != base_pos) ||
            (moves_target && op.target_start != target_pos)) {
            return CreateStatus::BrokenScript;
        }
        if (moves_target && !fits(target_pos, op.target_len, target.size())) {
            return CreateStatus::BrokenScript;
        }
        const auto target_span = moves_target
                                     ? target.subspan(static_cast<std::size_t>(target_pos),
                                                      static_cast<std::size_t>(op.target_len))
                                     : std::span<const std::uint8_t>();
        bool written = true;
        switch (op.kind) {
            case diff::EditKind::Equal:
                if (op.base_len != op.target_len || !fits(base_pos, op.base_len, base.size())) {
                    return CreateStatus::BrokenScript;
                }
                // The run's bytes are the same in both; the target's serve
                // when the base offset is too large for a copy.
                written = write_shared_run(base_pos, target_span, out);
                break;
            case diff::EditKind::Delete: break;
            case diff::EditKind::Insert:
            case diff::EditKind::Replace: written = write_inserts(target_span, out); break;
        }
        if (!written) return CreateStatus::OutOfMemory;
        if (moves_base) base_pos += op.base_len;
        if (moves_target) target_pos += op.target_len;
    }
    return CreateStatus::Ok;
}

CreateStatus encode_plan(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                         std::span<const diff::Piece> plan, ByteBuffer& out) noexcept {
    std::uint64_t target_pos = 0;
    for (const diff::Piece& piece : plan) {
        if (piece.target_start != target_pos || !fits(target_pos, piece.length, target.size()) ||
            (piece.copy && !fits(piece.base_start, piece.length, base.size()))) {
            return CreateStatus::BrokenScript;
        }
        const auto bytes = target.subspan(static_cast<std::size_t>(target_pos), static_cast<std::size_t>(piece.length));
        const bool written = piece.copy ? write_shared_run(piece.base_start, bytes, out) : write_inserts(bytes, out);
        if (!written) return CreateStatus::OutOfMemory;
        target_pos += piece.length;
    }
    return target_pos == target.size() ? CreateStatus::Ok : CreateStatus::BrokenScript;
}

CreateStatus create_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                          ByteBuffer& out, diff::DiffMode mode) noexcept {
    if (!write_header(base.size(), target.size(), out)) return CreateStatus::OutOfMemory;
    diff::Scratch<diff::Piece> plan;
    if (diff::plan_delta(base, target, plan, mode) != diff::DiffStatus::Ok) {
        return CreateStatus::OutOfMemory;
    }
    diff::fold_for_deflate(target, plan);
    return diff::timed(diff::Stage::Encode, [&] { return encode_plan(base, target, plan, out); });
}

}  // namespace vornish::delta
