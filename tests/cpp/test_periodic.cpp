// Plans against a base that repeats one short pattern: its period is found
// exactly, and every stretch of the target the pattern holds is copied.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "diff/periodic.h"
#include "repetitive_inputs.h"

namespace {

using vornish::diff::Piece;
using vornish::diff::Scratch;
using vornish::testing::Bytes;
using vornish::testing::random_unit;
using vornish::testing::repeat;
using vornish::testing::repetitive_families;

TEST(Periodic, BasePeriodIsTheShortestRepeatedOften) {
    std::mt19937_64 rng(3);
    const Bytes unit128 = random_unit(rng, 128);
    Bytes mostly_zero_unit(128, 0);
    mostly_zero_unit[127] = 7;  // its first bytes repeat with period 1
    Bytes broken_at_end = repeat(unit128, 1 << 16);
    broken_at_end.back() ^= 1;
    Bytes zeros_then_pattern(1 << 16, 0);
    for (std::size_t i = 1 << 15; i < zeros_then_pattern.size(); ++i) zeros_then_pattern[i] = unit128[i % 128];
    const struct {
        const char* name;
        Bytes base;
        std::uint64_t period;
    } cases[] = {
        {"zeros", Bytes(1 << 16, 0), 1},
        {"a 4-byte unit", repeat(random_unit(rng, 4), 1 << 16), 4},
        {"a 4-byte unit made of two 2-byte ones", repeat({1, 2, 1, 2}, 1 << 16), 2},
        {"a 128-byte unit", repeat(unit128, 1 << 16), 128},
        {"a 128-byte unit of zeros and one byte", repeat(mostly_zero_unit, 1 << 16), 128},
        {"a 1024-byte unit, 64 times", repeat(random_unit(rng, 1024), 1 << 16), 1024},
        {"a 1025-byte unit, fewer times", repeat(random_unit(rng, 1025), 1 << 16), 0},
        {"random bytes", random_unit(rng, 1 << 16), 0},
        {"a 128-byte unit, its last byte changed", broken_at_end, 0},
        {"zeros, then a 128-byte unit", zeros_then_pattern, 0},
        {"zeros, too few", Bytes(vornish::diff::detail::kFewestPeriodic - 1, 0), 0},
        {"a 4-byte unit, just enough", repeat({9, 8, 7, 6}, vornish::diff::detail::kFewestPeriodic), 4},
    };
    for (const auto& c : cases)
        EXPECT_EQ(vornish::diff::detail::base_period(c.base.data(), c.base.size()), c.period) << c.name;
}

// Whether the pattern holds target[x, x + len) at some phase.
bool pattern_holds(const Bytes& base, std::uint64_t period, const std::uint8_t* bytes, std::size_t len) {
    for (std::uint64_t f = 0; f < period; ++f)
        if (std::memcmp(base.data() + f, bytes, len) == 0) return true;
    return false;
}

using vornish::diff::detail::kLongCopy;
using vornish::diff::detail::kShortestCopy;

TEST(Periodic, PlanCopiesEveryLongStretchThePatternHolds) {
    for (const auto& family : repetitive_families()) {
        const auto pair = family.make(1 << 16, 5);
        const std::uint64_t period = vornish::diff::detail::base_period(pair.base.data(), pair.base.size());
        if (period == 0) continue;
        Scratch<Piece> plan;
        vornish::diff::detail::periodic_plan(pair.base.data(), pair.base.size(), period, pair.target.data(),
                                             pair.target.size(), plan);
        std::uint64_t at = 0;
        for (const Piece& p : plan) {
            ASSERT_EQ(p.target_start, at) << family.name;
            ASSERT_NE(p.length, 0U) << family.name;
            const std::uint8_t* bytes = pair.target.data() + p.target_start;
            if (p.copy) {
                EXPECT_LT(p.base_start, period) << family.name;
                EXPECT_GE(p.length, kShortestCopy) << family.name;
                ASSERT_LE(p.base_start + p.length, pair.base.size()) << family.name;
                EXPECT_EQ(std::memcmp(pair.base.data() + p.base_start, bytes, p.length), 0) << family.name;
            } else {
                for (std::uint64_t x = 0; x + kLongCopy <= p.length; ++x)
                    ASSERT_FALSE(pattern_holds(pair.base, period, bytes + x, kLongCopy))
                        << family.name << ": a stretch at " << p.target_start + x << " is left literal";
            }
            at += p.length;
        }
        EXPECT_EQ(at, pair.target.size()) << family.name;
    }
}

TEST(Periodic, ShortStretchesAreCopiedWhereTheyRepeat) {
    // Zero runs of 20 bytes between other bytes: each copy but the first
    // repeats the one before. Runs of 17 to 23 bytes at random seldom do.
    std::mt19937_64 rng(8);
    const Bytes base(1 << 16, 0);
    const Bytes same = vornish::testing::runs_between_bytes(rng, base.size(), 20, 0);
    Bytes varied;
    while (varied.size() < base.size()) {
        varied.insert(varied.end(), 17 + rng() % 7, 0);
        varied.push_back(vornish::testing::nonzero(rng));
    }
    varied.resize(base.size());
    auto copies = [&](const Bytes& target) {
        Scratch<Piece> plan;
        vornish::diff::detail::periodic_plan(base.data(), base.size(), 1, target.data(), target.size(), plan);
        std::size_t n = 0;
        for (const Piece& p : plan) n += p.copy;
        return n;
    };
    EXPECT_EQ(copies(same), base.size() / 21 - 1);
    EXPECT_LT(copies(varied), base.size() / 20 / 4);
}

TEST(Periodic, TargetRunLongerThanTheBaseTakesSeveralCopies) {
    const Bytes base = repeat({1, 2, 3}, 3000);
    const Bytes target = repeat({2, 3, 1}, 10000);
    Scratch<Piece> plan;
    vornish::diff::detail::periodic_plan(base.data(), base.size(), 3, target.data(), target.size(), plan);
    ASSERT_GE(plan.size(), 4U);
    std::uint64_t at = 0;
    for (const Piece& p : plan) {
        ASSERT_TRUE(p.copy);
        ASSERT_EQ(p.target_start, at);
        ASSERT_LE(p.base_start + p.length, base.size());
        EXPECT_EQ(std::memcmp(base.data() + p.base_start, target.data() + at, p.length), 0);
        at += p.length;
    }
    EXPECT_EQ(at, target.size());
}

Bytes rebuilt(const Bytes& base, const vornish::ByteBuffer& delta) {
    vornish::delta::DeltaHeader header;
    EXPECT_FALSE(vornish::delta::read_delta_header(delta.bytes(), base.size(), header));
    Bytes out(header.target_size);
    EXPECT_FALSE(vornish::delta::apply_instructions(base, delta.bytes().subspan(header.instructions_offset), out));
    return out;
}

TEST(Periodic, DeltasAgainstAPeriodicBaseRebuildTheirTargets) {
    for (const auto& family : repetitive_families()) {
        for (const std::size_t n : {std::size_t{1024}, std::size_t{1} << 17}) {
            const auto pair = family.make(n, 11);
            vornish::ByteBuffer delta;
            ASSERT_EQ(vornish::delta::create_delta(pair.base, pair.target, delta), vornish::delta::CreateStatus::Ok)
                << family.name;
            EXPECT_EQ(rebuilt(pair.base, delta), pair.target) << family.name << " at " << n;
        }
    }
}

} // namespace
