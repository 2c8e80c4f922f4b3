// Short matches for what is still literal: stretches of the target's literal
// pieces that stand anywhere in the base, too short for the base index.
#pragma once

#include <numeric>
#include <span>

#include "diff/bytes.h"
#include "diff/scratch.h"
#include "diff/edit_script.h"

namespace vornish::diff::detail {

// The literal pieces of `pieces` (target order), with the short copies
// between them, are indexed by kGram-byte windows at every position, up to
// `max_grams` positions in all; the base is then read at every kStride-th
// position and each window it shares with them is grown both ways inside
// its piece. So every shared stretch of kSeenFrom bytes is seen. Where the
// windows are few for the base, fewer than one for every
// kSparseBaseBytesPerWindow of its bytes, and the base is not repetitive,
// it is read at every kSparseStride-th position instead, and every shared
// stretch of kSparseSeenFrom bytes is seen. In densely
// edited text the windows stand at every kDenseWindowStep-th position of a
// stretch and the base is read at every kDenseStride-th: the two steps
// share no factor, so a stretch of kDenseSeenFrom bytes holds a window's
// gram that a base read meets.
// The windows are searched in batches, each against one pass over the base,
// whose tables take about `table_bytes`; batches are made no smaller than a
// fixed share of max_grams, so that there are few. The result is in target
// order, without overlaps. May throw bad_alloc.
inline constexpr unsigned kGram = 8;
// Read at every 8th byte, the corpus of consecutive standard-library
// versions stored 0.15% more than at every 6th, for 5% fewer instructions
// in the call; at every 12th it stored 0.4% more.
inline constexpr unsigned kStride = 8;
// A window at every third position and a read at every fourth see what a
// window at every position and a read at every 12th did, from a third of
// the windows, and since a batch holds as many windows, a third of the
// batches, each reading three times as many base positions.
inline constexpr unsigned kDenseWindowStep = 3;
inline constexpr unsigned kDenseStride = 4;
inline constexpr unsigned kSeenFrom = kGram + kStride - 1;
// Each base read costs the same however few windows it may meet, and the
// most the search can save is their bytes: read at every 16th byte where
// the windows are fewer than one for every 512 base bytes, the
// standard-library corpus stored 104 bytes more of 508,582, and its search
// took 3% to 6% less; at one for every 128 it took a tenth less, and the
// corpus stored 0.14% more. Fuzzing builds read sparsely at a few base
// bytes a window, so that their small inputs are read so too.
inline constexpr unsigned kSparseStride = 16;
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr u64 kSparseBaseBytesPerWindow = 4;
#else
inline constexpr u64 kSparseBaseBytesPerWindow = 512;
#endif
inline constexpr unsigned kSparseSeenFrom = kGram + kSparseStride - 1;
inline constexpr unsigned kDenseSeenFrom = kGram + kDenseWindowStep * kDenseStride - 1;
static_assert(std::gcd(kDenseWindowStep, kDenseStride) == 1, "the dense steps share no factor");
// Whether much of the target is new text, in long literal stretches that
// compress well. What the base holds of such text in short stretches is
// mostly phrases any text of its kind holds, which deflate finds in the
// target's own earlier bytes as well: as copies they store more, not less.
// There the search for short matches is not made, and short copies fold
// into literal bytes more readily.
bool new_text(std::span<const Piece> pieces, const u8* target) noexcept;

// Copies shorter than this are searched through with the literal bytes
// around them, and a stretch of new text goes on across them.
inline constexpr u64 kShortCopy = 16;

// What new_text weighs, tallied a piece at a time, for a pass over the
// plan that works out more than that: on plans of many pieces each pass
// waits on memory. New text: literal bytes are more than a third of the
// target, and more than 1/64 of it lies in stretches of kNewTextRun
// literal bytes or more, a stretch going on across copies under
// kShortCopy bytes as the search's do. Densely edited text has as many
// literal bytes, but in short stretches between copies, and there the
// matches pay: they are the bytes the edits left.
class NewTextTally {
public:
    void add(const Piece& p) noexcept {
        if (!p.copy) {
            literal_ += p.length;
            run_ += p.length;
            return;
        }
        copied_ += p.length;
        if (p.length >= kShortCopy) end_run();
    }
    // Whether `pieces`, all of them tallied, are new text.
    bool new_text(std::span<const Piece> pieces, const u8* target) const noexcept;

private:
    static constexpr u64 kNewTextRun = 256;
    void end_run() noexcept {
        if (run_ >= kNewTextRun) in_runs_ += run_;
        run_ = 0;
    }
    u64 literal_ = 0, copied_ = 0, in_runs_ = 0, run_ = 0;
};

// Whether the target is densely edited: the windows to search are more than
// an eighth of it, in literal pieces of a few bytes each between copies.
// There the search is made sparser: it took a third of the call's time on
// 4 MiB of text with a few bytes changed every 7 to 26.
bool densely_edited(std::span<const Piece> pieces) noexcept;

void find_literal_matches(const u8* base, u64 n, const u8* target, std::span<const Piece> pieces, u64 max_grams,
                          u64 table_bytes, bool repetitive_base, Scratch<Match>& out);

} // namespace vornish::diff::detail
