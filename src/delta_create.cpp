#include "delta_create.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstring>
#include <optional>

#include "delta_format.h"
#include "diff/bytes.h"
#include "diff/copies.h"
#include "diff/stage_timer.h"

namespace vornish::delta {
namespace {

// The bytes of `value` in shortest-form unsigned LEB128.
std::size_t varint_bytes(std::uint64_t value) noexcept {
    return value == 0 ? 1 : (static_cast<std::size_t>(std::bit_width(value)) + 6) / 7;
}

// Writes instructions into room reserved for all of them beforehand, so
// that a delta of many short pieces is not a byte buffer's checks and calls
// a piece. Every write checks its room first, so a wrong reservation ends
// the writing instead of overrunning.
class InstructionWriter {
public:
    InstructionWriter(std::uint8_t* begin, std::size_t room) noexcept : begin_(begin), at_(begin), end_(begin + room) {}

    std::size_t written() const noexcept { return static_cast<std::size_t>(at_ - begin_); }
    bool full() const noexcept { return at_ == end_; }

    // A size in shortest-form unsigned LEB128.
    bool varint(std::uint64_t value) noexcept {
        do {
            if (at_ == end_) return false;
            auto group = static_cast<std::uint8_t>(value & 0x7F);
            value >>= 7;
            if (value != 0) group |= 0x80;
            *at_++ = group;
        } while (value != 0);
        return true;
    }

    // New bytes, as inserts of at most kMaxInsert bytes.
    bool inserts(std::span<const std::uint8_t> bytes) noexcept {
        while (!bytes.empty()) {
            const std::size_t n = std::min<std::size_t>(bytes.size(), kMaxInsert);
            if (room() < n + 1) return false;
            *at_ = static_cast<std::uint8_t>(n);
            copy_short(at_ + 1, bytes.data(), n);
            at_ += n + 1;
            bytes = bytes.subspan(n);
        }
        return true;
    }

    // A shared run: copies while the offset fits in 32 bits, inserts past that.
    bool shared_run(std::uint64_t base_offset, std::span<const std::uint8_t> run) noexcept {
        while (!run.empty() && base_offset < kCopyOffsetLimit) {
            const std::size_t n = std::min<std::size_t>(run.size(), kMaxCopyWrite);
            if (!copy(static_cast<std::uint32_t>(base_offset), static_cast<std::uint32_t>(n))) return false;
            base_offset += n;
            run = run.subspan(n);
        }
        return inserts(run);
    }

private:
    std::size_t room() const noexcept { return static_cast<std::size_t>(end_ - at_); }

    // One copy: opcode, then the offset's and the size's non-zero bytes, low
    // first; built in a word without a branch a byte.
    bool copy(std::uint32_t offset, std::uint32_t size) noexcept {
        std::uint64_t word = 0;
        unsigned length = 1;
        unsigned opcode = kCopyFlag;
        const std::uint64_t fields = offset | std::uint64_t{size} << 32;
        for (unsigned i = 0; i < 6; ++i) {
            const std::uint64_t byte = (fields >> (8 * i)) & 0xFF;
            word |= byte << (8 * length);
            const unsigned present = byte != 0;
            opcode |= present << i;
            length += present;
        }
        word |= opcode;
        // The instruction's first byte is the word's lowest.
        if constexpr (std::endian::native == std::endian::big) word = __builtin_bswap64(word);
        if (room() >= sizeof word) {
            std::memcpy(at_, &word, sizeof word);
        } else if (room() >= length) {
            std::memcpy(at_, &word, length);
        } else {
            return false;
        }
        at_ += length;
        return true;
    }

    // Copies n bytes in a few fixed-size moves that may overlap: the compiler
    // turns a copy of unknown length into a string move that costs more than
    // an insert's bytes.
    static void copy_short(std::uint8_t* to, const std::uint8_t* from, std::size_t n) noexcept {
        if (n >= 16) {
            for (std::size_t i = 0; i + 16 < n; i += 16) std::memcpy(to + i, from + i, 16);
            std::memcpy(to + n - 16, from + n - 16, 16);
        } else if (n >= 8) {
            std::memcpy(to, from, 8);
            std::memcpy(to + n - 8, from + n - 8, 8);
        } else if (n >= 4) {
            std::memcpy(to, from, 4);
            std::memcpy(to + n - 4, from + n - 4, 4);
        } else if (n != 0) {
            to[0] = from[0];
            to[n / 2] = from[n / 2];
            to[n - 1] = from[n - 1];
        }
    }

    std::uint8_t* begin_;
    std::uint8_t* at_;
    std::uint8_t* end_;
};

// Appends `bytes` bytes to `out`, written by `write` into room made for
// them at once; they must be just those bytes. On failure nothing is kept.
template <class Write>
CreateStatus write_reserved(std::uint64_t bytes, ByteBuffer& out, Write&& write) noexcept {
    const std::size_t start = out.size();
    if (bytes == 0) return CreateStatus::Ok;  // checked already: nothing to write
    if (bytes > SIZE_MAX / 2 - start) return CreateStatus::OutOfMemory;
    std::uint8_t* begin = out.append_uninitialized(static_cast<std::size_t>(bytes));
    if (begin == nullptr) return CreateStatus::OutOfMemory;
    InstructionWriter writer(begin, static_cast<std::size_t>(bytes));
    if (write(writer) && writer.full()) return CreateStatus::Ok;
    out.truncate(start);
    return CreateStatus::BrokenScript;
}

bool fits(std::uint64_t start, std::uint64_t length, std::size_t size) noexcept {
    return start <= size && length <= size - start;
}

// The bytes of the instructions for `plan`, or nothing where its pieces do
// not tile the target in order or a copy leaves the base.
std::optional<std::uint64_t> instruction_bytes(std::span<const std::uint8_t> base,
                                               std::span<const std::uint8_t> target,
                                               std::span<const diff::Piece> plan) noexcept {
    std::uint64_t target_pos = 0;
    std::uint64_t bytes = 0;
    const diff::detail::ItemsAhead<diff::Piece> ahead(plan);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        ahead.to(i);
        const diff::Piece& piece = plan[i];
        if (piece.target_start != target_pos || !fits(target_pos, piece.length, target.size()) ||
            (piece.copy && !fits(piece.base_start, piece.length, base.size()))) {
            return std::nullopt;
        }
        bytes += diff::detail::piece_cost(piece);
        target_pos += piece.length;
    }
    if (target_pos != target.size()) return std::nullopt;
    return bytes;
}

// Writes a piece whose target bytes are in `target`. A copy's bytes are the
// same in both inputs; the target's serve where its base offset is too
// large for a copy.
bool write_piece(std::span<const std::uint8_t> target, const diff::Piece& piece, InstructionWriter& writer) noexcept {
    const auto bytes =
        target.subspan(static_cast<std::size_t>(piece.target_start), static_cast<std::size_t>(piece.length));
    return piece.copy ? writer.shared_run(piece.base_start, bytes) : writer.inserts(bytes);
}

// Writes a plan that instruction_bytes has checked.
bool write_plan(std::span<const std::uint8_t> target, std::span<const diff::Piece> plan,
                InstructionWriter& writer) noexcept {
    const diff::detail::ItemsAhead<diff::Piece> ahead(plan);
    for (std::size_t i = 0; i < plan.size(); ++i) {
        ahead.to(i);
        if (!write_piece(target, plan[i], writer)) return false;
    }
    return true;
}

bool write_prepared(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                    const PreparedDelta& prepared, InstructionWriter& writer) noexcept {
    return writer.varint(base.size()) && writer.varint(target.size()) && write_plan(target, prepared.plan, writer);
}

}  // namespace

bool write_header(std::uint64_t source_size, std::uint64_t target_size, ByteBuffer& out) noexcept {
    const std::size_t bytes = varint_bytes(source_size) + varint_bytes(target_size);
    std::uint8_t* room = out.append_uninitialized(bytes);
    if (room == nullptr) return false;
    InstructionWriter writer(room, bytes);
    return writer.varint(source_size) && writer.varint(target_size);
}

CreateStatus encode_script(std::span<const std::uint8_t> base,
                           std::span<const std::uint8_t> target,
                           std::span<const diff::EditOp> script, ByteBuffer& out) noexcept {
    // Checked and sized first, then written in one reserved stretch.
    std::uint64_t base_pos = 0;
    std::uint64_t target_pos = 0;
    std::uint64_t instructions = 0;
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
        switch (op.kind) {
            case diff::EditKind::Equal:
                if (op.base_len != op.target_len || !fits(base_pos, op.base_len, base.size())) {
                    return CreateStatus::BrokenScript;
                }
                instructions += diff::detail::copy_cost(base_pos, op.target_len);
                break;
            case diff::EditKind::Delete: break;
            case diff::EditKind::Insert:
            case diff::EditKind::Replace: instructions += diff::detail::literal_cost(op.target_len); break;
        }
        if (moves_base) base_pos += op.base_len;
        if (moves_target) target_pos += op.target_len;
    }
    return write_reserved(instructions, out, [&](InstructionWriter& writer) {
        for (const diff::EditOp& op : script)
            if (const auto piece = diff::detail::piece_of(op); piece && !write_piece(target, *piece, writer))
                return false;
        return true;
    });
}

CreateStatus encode_plan(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                         std::span<const diff::Piece> plan, ByteBuffer& out) noexcept {
    const std::optional<std::uint64_t> instructions = instruction_bytes(base, target, plan);
    if (!instructions) return CreateStatus::BrokenScript;
    return write_reserved(*instructions, out, [&](InstructionWriter& writer) { return write_plan(target, plan, writer); });
}

CreateStatus prepare_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                           PreparedDelta& prepared, diff::DiffMode mode) noexcept {
    prepared.size = 0;
    if (diff::plan_delta(base, target, prepared.plan, mode) != diff::DiffStatus::Ok) {
        return CreateStatus::OutOfMemory;
    }
    diff::fold_for_deflate(target, prepared.plan);
    const std::optional<std::uint64_t> instructions =
        diff::timed(diff::Stage::Encode, [&] { return instruction_bytes(base, target, prepared.plan); });
    if (!instructions) return CreateStatus::BrokenScript;
    prepared.size = varint_bytes(base.size()) + varint_bytes(target.size()) + *instructions;
    return CreateStatus::Ok;
}

CreateStatus write_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                         const PreparedDelta& prepared, std::span<std::uint8_t> out) noexcept {
    if (out.size() != prepared.size) return CreateStatus::BrokenScript;
    return diff::timed(diff::Stage::Encode, [&] {
        InstructionWriter writer(out.data(), out.size());
        return write_prepared(base, target, prepared, writer) && writer.full() ? CreateStatus::Ok
                                                                                : CreateStatus::BrokenScript;
    });
}

CreateStatus create_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                          ByteBuffer& out, diff::DiffMode mode) noexcept {
    PreparedDelta prepared;
    if (const CreateStatus status = prepare_delta(base, target, prepared, mode); status != CreateStatus::Ok) {
        return status;
    }
    return diff::timed(diff::Stage::Encode, [&] {
        return write_reserved(prepared.size, out,
                              [&](InstructionWriter& writer) { return write_prepared(base, target, prepared, writer); });
    });
}

}  // namespace vornish::delta
