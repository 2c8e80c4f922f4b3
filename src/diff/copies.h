// The cost-based choice of copies: pieces of an in-order edit script, and
// matches that stand elsewhere in the base, weighed by what each costs in
// the delta. Every step only keeps or lowers the plan's cost.
#pragma once

#include <optional>
#include <span>

#include "delta_format.h"
#include "diff/base_index.h"
#include "diff/bytes.h"
#include "diff/edit_script.h"
#include "diff/literal_matches.h"
#include "diff/scratch.h"
#include "diff/work.h"

namespace vornish::diff::detail {

// Bytes that one copy instruction of `len` (1 to 0xFFFF) base bytes from
// `offset` (below 4 GiB) takes: its opcode, then the offset's and the
// length's nonzero bytes, counted at once. The top bit of each byte of
// `high` is set where that byte of `both` is nonzero.
inline u64 single_copy_cost(u64 offset, u64 len) noexcept {
    const u64 both = offset | len << 32;
    constexpr u64 kLow7 = 0x7F7F7F7F7F7F7F7FULL;
    const u64 high = (((both & kLow7) + kLow7) | both) & ~kLow7;
    return 1 + (((high >> 7) * 0x0101010101010101ULL) >> 56);
}
// Bytes that copies of `len` base bytes from `offset` take in a delta: one
// instruction where the bytes fit one, as nearly all do, and costs are
// weighed at every piece of every stage.
u64 copy_cost_in_parts(u64 offset, u64 len) noexcept;
inline u64 copy_cost(u64 offset, u64 len) noexcept {
    if (len == 0 || len > delta::kMaxCopyWrite || offset >= delta::kCopyOffsetLimit)
        return copy_cost_in_parts(offset, len);
    count_work(1);
    return single_copy_cost(offset, len);
}
// Bytes that `len` literal bytes take, opcodes included.
inline u64 literal_cost(u64 len) noexcept { return len + (len + delta::kMaxInsert - 1) / delta::kMaxInsert; }
// Bytes that a piece of a plan takes in the delta.
inline u64 piece_cost(const Piece& p) noexcept {
    return p.copy ? copy_cost(p.base_start, p.length) : literal_cost(p.length);
}

// The piece an op of the script becomes: an Equal run a copy, new bytes a
// literal piece; deletions and empty ops none.
std::optional<Piece> piece_of(const EditOp& op) noexcept;

// The script's pieces.
void pieces_of(std::span<const EditOp> script, Scratch<Piece>& pieces);

// Lets each of `matches` (target order, not overlapping) replace the pieces
// of `plan` under it, where that costs fewer bytes; a piece the match only
// overlaps is cut, or else, if it is a copy, stays whole and trims the
// match, whichever costs less. Works in place, in room for two more pieces
// a match: reserved beforehand, it needs no second array. May throw
// bad_alloc.
void overlay(Scratch<Piece>& plan, std::span<const Match> matches);

// Merges neighbours that are one instruction stream, and carries a copy
// next to literal bytes as literal bytes where that is cheaper. Copies at
// either end of the target stay copies; empty pieces are dropped. In place.
void finish_plan(Scratch<Piece>& plan) noexcept;

// Grows each copy into the literal bytes on either side of it that the base
// holds there too, where that is cheaper. Returns whether a literal piece
// was used up, leaving an empty piece for finish_plan to drop.
bool grow_copies(Scratch<Piece>& plan, const u8* base, u64 n, const u8* target) noexcept;

// Moves copies to another place in the base that holds the same bytes where
// its offset takes fewer bytes: in runs of one value or of a short pattern
// the same bytes stand at many offsets, and the first ones are the cheapest.
// Only copies whose first 16 bytes repeat with a period of at most 8 move.
void cheaper_sources(Scratch<Piece>& plan, const BaseIndex& index, const u8* base, u64 n, const u8* target) noexcept;

// The number of the plan's literal bytes, at most `most` of them taken in
// target order, and the order-0 entropy of their values in bits a byte.
struct LiteralBytes {
    u64 count;
    double bits;
};
LiteralBytes literal_bytes(std::span<const Piece> plan, const u8* target, u64 most) noexcept;

// What a literal byte of `plan` is taken to cost once deflated, as a share of
// what a byte of an instruction costs: from the entropy of the byte values
// of its literal pieces, scaled by how much better than that deflate does
// on text, against how rare its instructions' bytes are among its bytes;
// near 1 where the literal bytes are few. With `tally`, every piece is
// added to it in the same pass.
double deflated_literal_share(std::span<const Piece> plan, const u8* target, NewTextTally* tally = nullptr) noexcept;

// Turns copies beside a literal piece into literal bytes, merged with their
// neighbours, where the literal bytes would cost less deflated: a pack
// stores deltas deflated, and a copy instruction hardly compresses. That is
// so for short copies of bytes that repeat with a short period (a run of
// one value, a small pattern), which deflate stores in next to nothing, and
// for copies whose bytes cost less than the instruction at `literal_share`
// a byte, and the literal opcode it adds where it stands between two
// literal pieces; but not for copies at either end of the target, nor for a
// copy of such a run or pattern whose instruction repeats the copy's
// before or after it, which deflate stores as a short reference. In
// `new_text` (literal_matches.h), the bytes of a copy under 24 bytes are
// taken at 0.7 of literal_share: they are a phrase common to texts of the
// kind, which deflate finds earlier in the target too. This raises the raw
// size a little to lower the stored one.
void fold_copies_for_deflate(Scratch<Piece>& plan, const u8* target, double literal_share, bool new_text) noexcept;
// Whether fold_copies_for_deflate may fold any copy of `plan`: one that is
// not at either end, stands beside literal bytes and is shorter than an
// insert. Where none is, what it weighs them by need not be worked out: on
// plans of nearly all literal bytes that reads every literal byte for
// nothing.
bool may_fold(std::span<const Piece> plan) noexcept;

} // namespace vornish::diff::detail
