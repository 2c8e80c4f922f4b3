// Plans against a base that repeats one short pattern throughout: a run of
// zero bytes, a disk image's padding, a short unit tiled. Every stretch of
// such a base stands again at the pattern's first period, so a copy's best
// source is known from its phase alone, and the target is matched in one
// pass without an index.
#pragma once

#include "diff/bytes.h"
#include "diff/edit_script.h"
#include "diff/scratch.h"

namespace vornish::diff::detail {

// The longest pattern a periodic base may repeat, and the fewest times it
// must: a pattern repeated fewer times is planned through the index.
inline constexpr u64 kMostPeriod = u64{1} << 16;
inline constexpr u64 kFewestRepeats = 64;

// Literal bytes of the base's pattern are stored by deflate in a few bits
// each, as matches of the pattern written before, where a copy instruction
// hardly compresses: copies shorter than kLongCopy do not pay for theirs,
// unless it repeats the one before, which deflate stores as a reference to
// it. None is shorter than kShortestCopy.
inline constexpr u64 kShortestCopy = 16;
inline constexpr u64 kLongCopy = 48;

// The base's shortest period, where it is at most kMostPeriod, the base
// repeats it kFewestRepeats times and is at least kFewestPeriodic bytes; 0
// otherwise. Smaller bases take the general path, which costs little at
// their size. Fuzzing builds take small bases here too, so that their small
// inputs reach this path. May throw bad_alloc.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
inline constexpr u64 kFewestPeriodic = 256;
#else
inline constexpr u64 kFewestPeriodic = 1024;
#endif
u64 base_period(const u8* base, u64 n);

// Division by a number that stays the same through a loop, by a multiply
// with its reciprocal: periodic_plan divides by the period at every phase
// it tries, and a divide by a number only known at run time took a third
// of its time on the long runs. The product, rounded down, falls short of
// the quotient by at most one, which one step corrects. d is at least 1.
class Divisor {
public:
    explicit Divisor(u64 d) noexcept : d_(d), reciprocal_(~u64{0} / d) {}

    u64 quotient(u64 x) const noexcept {
        __extension__ using u128 = unsigned __int128;
        u64 q = static_cast<u64>((static_cast<u128>(x) * reciprocal_) >> 64);
        if (x - q * d_ >= d_) ++q;
        return q;
    }
    u64 remainder(u64 x) const noexcept { return x - quotient(x) * d_; }

private:
    u64 d_, reciprocal_;
};

// Fills `plan` (cleared first) for a base of that period: each stretch of
// the target that the base holds becomes a copy from the base's first
// period, where it is of kLongCopy bytes or more, or of kShortestCopy or
// more and the same length and source as the stretch before it; the rest
// is literal bytes.
// Where stretches of two phases overlap, the longer is taken whole. May
// throw bad_alloc.
void periodic_plan(const u8* base, u64 n, u64 period, const u8* target, u64 T, Scratch<Piece>& plan);

} // namespace vornish::diff::detail
