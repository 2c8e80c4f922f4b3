// How the stages fit together:
//
//  1. The common prefix and suffix are taken off; what is left is the core.
//  2. base_index: the whole base is indexed by hashes of fixed-size blocks.
//  3. anchors: the target's core is matched greedily against that index, and
//     the heaviest chain of matches in order in both inputs becomes the
//     anchors; the other matches are content that moved.
//  4. gaps: each small gap between consecutive anchors gets a minimal script,
//     a longest common subsequence found by bit vectors, where that script is
//     short for the gap's size. Its matches are the fine-grained ones,
//     shorter than any block the index can see; larger gaps are left to the
//     copy stages.
//  5. compact: edits slide along runs of equal bytes so that neighbours merge.
//     The two bitmaps of matched bytes then read as the in-order edit script.
//  6. copies: the moved matches replace the script's pieces where they cost
//     fewer bytes in the delta, and copies not worth their instruction become
//     literal bytes.
//  7. literal_matches: what is still literal is searched for shorter matches
//     anywhere in the base, which go through the same choice as in 6; not
//     in new text, whose short matches would store more.
//  8. copies again: each copy grows into the literal bytes beside it that
//     the base holds there too, then moves to a place in the base with the
//     same bytes where its offset costs less.
//  9. fold_for_deflate, on the finished plan: copies between literal bytes
//     that deflate would store in fewer bytes as literal bytes become
//     literal bytes.
//
// diff_bytes stops after 5; plan_delta runs 1 to 8, and create_delta then
// 9. Exact mode replaces 2-4 with one unbounded Myers search, and still
// looks for moved content. A base that repeats one short pattern is
// planned in one pass instead of 1 to 8 (periodic.h).
#include "diff/diff.h"

#include <algorithm>
#include <limits>
#include <new>

#include "diff/anchors.h"
#include "diff/base_index.h"
#include "diff/bitmap.h"
#include "diff/compact.h"
#include "diff/copies.h"
#include "diff/gaps.h"
#include "diff/literal_matches.h"
#include "diff/myers.h"
#include "diff/periodic.h"
#include "diff/scratch.h"
#include "diff/stage_timer.h"

namespace vornish::diff {
namespace {

// Input bytes per window the literal index may hold: bounds its work.
constexpr std::uint64_t kInputPerGram = 4;
// Bytes per two input bytes that the plan and the literal index's tables
// take together, where the plan leaves room for them to be that small: with
// the base index, the base positions looked up and the delta, that stays
// under 3 bytes per input byte.
constexpr std::uint64_t kPlanAndTablesPer2Bytes = 3;

} // namespace

namespace detail {
namespace {

struct Alignment {
    Bitmap am, tm;             // matched bytes of base and target, in order
    Scratch<Match> moved;      // target order
    BaseIndex index;           // empty where the inputs needed none
};

template <class I>
void align_core(const u8* a, u64 B, const u8* t, u64 T, DiffMode mode, bool want_moved, Alignment& out) {
    Myers<I> myers(a, t, out.am, out.tm);
    Region core{0, B, 0, T};
    timed(Stage::Strip, [&] { myers.strip(core); });
    // With the base's core used up nothing is left to align in order, but
    // the target's core may still copy from anywhere in the base: a long
    // run of one value in the target that outlasts the base's run, whose
    // rest the suffix took, say.
    const bool base_left = core.a0 != core.a1;
    if (core.b0 == core.b1 || (!base_left && !want_moved)) return;

    Scratch<Match> anchors;
    if (mode == DiffMode::Bounded || want_moved) {
        timed(Stage::BaseIndex, [&] { out.index.build(a, B); });
        Scratch<Match> matches;
        timed(Stage::Scan, [&] { scan_target(out.index, a, B, t, core.b0, core.b1, matches); });
        if (mode == DiffMode::Bounded) {
            timed(Stage::Anchors, [&] { choose_anchors(matches, core, anchors, out.moved); });
        } else {
            // Without anchors every match that is not the script's own may have moved.
            out.moved = std::move(matches);
        }
    }
    if (!base_left) return;
    const u64 size = (core.a1 - core.a0) + (core.b1 - core.b0);
    if (mode == DiffMode::Exact) {
        myers.reserve(size + 3);
        timed(Stage::Exact, [&] { myers.solve(core); });
        return;
    }
    timed(Stage::Gaps, [&] { align_gaps(myers, core, anchors); });
}

void align(std::span<const u8> base, std::span<const u8> target, DiffMode mode, bool want_moved, Alignment& out) {
    const u64 B = base.size(), T = target.size();
    out.am.reset(B);
    out.tm.reset(T);
    out.moved.clear();
    if (B == 0 || T == 0) return;
    if (B + T + 3 < static_cast<u64>(std::numeric_limits<std::int32_t>::max()))
        align_core<std::int32_t>(base.data(), B, target.data(), T, mode, want_moved, out);
    else
        align_core<std::int64_t>(base.data(), B, target.data(), T, mode, want_moved, out);
    const u64 steps = mode == DiffMode::Exact ? std::numeric_limits<u64>::max() : 4 * (B + T) + 1024;
    timed(Stage::Compact, [&] { compact(base.data(), out.am, target.data(), out.tm, steps); });
}

// Length of the run of set bits that starts at i in am and at j in tm alike.
// Both are read in stretches that double in length, and the walk stops in
// the stretch where the shorter run ends: measuring each run whole would
// read a long run of one side again for every short run of the other, and
// stretches of one word would make a long run on both sides slow.
inline u64 common_run(const Bitmap& am, u64 i, const Bitmap& tm, u64 j) noexcept {
    const u64 B = am.size(), T = tm.size();
    u64 len = 0;
    for (u64 stretch = 64;; stretch *= 2) {
        const u64 step = std::min(stretch, std::min(B - i - len, T - j - len));
        const u64 c = std::min(am.run(i + len, i + len + step, true), tm.run(j + len, j + len + step, true));
        len += c;
        if (c < step || step == 0) return len;
    }
}

// Reads the two bitmaps as ops: maximal Equal runs alternating with single
// Delete, Insert or Replace ops.
template <class Emit>
void walk(const Bitmap& am, const Bitmap& tm, Emit&& emit) {
    const u64 B = am.size(), T = tm.size();
    u64 i = 0, j = 0;
    while (i < B || j < T) {
        const u64 del = am.run(i, B, false);
        const u64 ins = tm.run(j, T, false);
        if (del != 0 || ins != 0) {
            const EditKind k = del == 0 ? EditKind::Insert : ins == 0 ? EditKind::Delete : EditKind::Replace;
            emit(EditOp{k, i, del, j, ins});
            i += del;
            j += ins;
            continue;
        }
        // Both sides matched here; equal counts of matched bits keep this non-zero.
        const u64 eq = common_run(am, i, tm, j);
        if (eq == 0) break;
        emit(EditOp{EditKind::Equal, i, eq, j, eq});
        i += eq;
        j += eq;
    }
}

// Bounds on the script's size, from its runs of unmatched bytes: each edit
// takes in such a run of either side (an insert or a replace one of the
// target's), and Equal runs stand between edits. A script of many edits is
// large, and growing it by doubling would fill several arrays in turn; room
// reserved but never written costs no memory.
struct ScriptBound {
    u64 base_runs, target_runs;
    explicit ScriptBound(const Alignment& al) noexcept
        : base_runs(al.am.clear_runs()), target_runs(al.tm.clear_runs()) {}
    std::size_t ops() const noexcept { return static_cast<std::size_t>(2 * (base_runs + target_runs) + 1); }
    // Deletions make no piece.
    std::size_t pieces() const noexcept { return static_cast<std::size_t>(base_runs + 2 * target_runs + 1); }
};

void script_of(const Alignment& al, Scratch<EditOp>& script) {
    script.reserve(ScriptBound(al).ops());
    walk(al.am, al.tm, [&](const EditOp& op) { script.push_back(op); });
}

// The script's pieces straight from the bitmaps, without the script itself:
// with many edits it would be the largest array of the call. Room is kept
// for the moved matches to be laid over them in place.
void pieces_of_alignment(const Alignment& al, Scratch<Piece>& pieces) {
    pieces.reserve(ScriptBound(al).pieces() + 2 * al.moved.size());
    walk(al.am, al.tm, [&](const EditOp& op) {
        if (const auto piece = piece_of(op)) pieces.push_back(*piece);
    });
}

} // namespace
} // namespace detail

namespace {

// Runs `body`; only allocation can fail in there (bad_alloc, or length_error
// for absurd sizes), and then `out` is left empty.
template <class T, class Body>
DiffStatus guarded(Scratch<T>& out, Body&& body) noexcept {
    out.clear();
    try {
        body();
        return DiffStatus::Ok;
    } catch (...) {
        out.clear();
        return DiffStatus::OutOfMemory;
    }
}

} // namespace

DiffStatus diff_bytes(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                      Scratch<EditOp>& script, DiffMode mode) noexcept {
    return guarded(script, [&] {
        detail::Alignment al;
        detail::align(base, target, mode, false, al);
        timed(Stage::Script, [&] { detail::script_of(al, script); });
    });
}

DiffStatus plan_delta(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                      Scratch<Piece>& plan, DiffMode mode) noexcept {
    return guarded(plan, [&] {
        if (mode == DiffMode::Bounded) {
            if (const std::uint64_t period = detail::base_period(base.data(), base.size())) {
                // Its plan is finished as made, and finish_plan would only
                // read it once more: its pieces tile the target, no two
                // literal pieces stand together, every copy is longer than
                // its instruction, and none goes on in the base where the
                // copy before it ends, since that one would have gone on.
                timed(Stage::Periodic, [&] {
                    detail::periodic_plan(base.data(), base.size(), period, target.data(), target.size(), plan);
                });
                return;
            }
        }
        detail::Alignment al;
        detail::align(base, target, mode, true, al);
        // One plan, rewritten in place by every stage, and each other array
        // freed once read: plans of many edits are the call's largest arrays.
        timed(Stage::Script, [&] { detail::pieces_of_alignment(al, plan); });
        al.am.release();
        al.tm.release();
        // The plan's room is reserved generously; what holds memory is what
        // the overlay writes.
        const std::uint64_t plan_bytes = (plan.size() + 2 * al.moved.size()) * sizeof(Piece);
        timed(Stage::Overlay, [&] { detail::overlay(plan, al.moved); });
        Scratch<detail::Match>().swap(al.moved);
        // Merged first, so that literal stretches the script cut into
        // pieces too short to copy are searched whole.
        timed(Stage::Overlay, [&] { detail::finish_plan(plan); });
        Scratch<detail::Match> short_matches;
        const std::uint64_t input = base.size() + target.size();
        const std::uint64_t table_bytes = std::max(kPlanAndTablesPer2Bytes * input / 2, plan_bytes) - plan_bytes;
        const bool new_text = detail::new_text(plan, target.data());
        if (!new_text) {
            timed(Stage::LiteralMatches, [&] {
                detail::find_literal_matches(base.data(), base.size(), target.data(), plan, input / kInputPerGram,
                                             table_bytes, al.index.repetitive(), short_matches);
            });
        }
        timed(Stage::Overlay, [&] { detail::overlay(plan, short_matches); });
        Scratch<detail::Match>().swap(short_matches);
        timed(Stage::Overlay, [&] { detail::finish_plan(plan); });
        if (timed(Stage::GrowCopies, [&] { return detail::grow_copies(plan, base.data(), base.size(), target.data()); }))
            timed(Stage::GrowCopies, [&] { detail::finish_plan(plan); });
        // In new text the copies left are mostly short phrases, which the
        // fold turns into literal bytes: moving them gained nothing (the
        // unrelated standard-library pairs stored 0.01% more without), for a
        // tenth of the time of unrelated pairs of 16 and 64 MiB.
        if (!new_text)
            timed(Stage::CheaperSources,
                  [&] { detail::cheaper_sources(plan, al.index, base.data(), base.size(), target.data()); });
    });
}

void fold_for_deflate(std::span<const std::uint8_t> target, Scratch<Piece>& plan) noexcept {
    timed(Stage::Fold, [&] {
        if (!detail::may_fold(plan)) return;
        detail::NewTextTally tally;
        const double share = detail::deflated_literal_share(plan, target.data(), &tally);
        detail::fold_copies_for_deflate(plan, target.data(), share, tally.new_text(plan, target.data()));
    });
}

} // namespace vornish::diff
