// Plans against a base that repeats one short pattern: its period is found
// exactly, and every stretch of the target the pattern holds is copied.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "counted_heap.h"
#include "diff/copies.h"
#include "diff/periodic.h"
#include "plans.h"
#include "repetitive_inputs.h"

namespace {

using vornish::diff::Piece;
using vornish::diff::Scratch;
using vornish::testing::Bytes;
using vornish::testing::copies;
using vornish::testing::expect_valid_plan;
using vornish::testing::random_unit;
using vornish::testing::repeat;
using vornish::testing::repetitive_families;

TEST(Periodic, DivisorGivesExactQuotients) {
    // Where the reciprocal's product falls short, and at the ends of both
    // ranges: a quotient one too large would let a match read past the base.
    std::mt19937_64 rng(11);
    constexpr std::uint64_t kMax = ~std::uint64_t{0};
    for (const std::uint64_t d : {std::uint64_t{1}, std::uint64_t{2}, std::uint64_t{3}, std::uint64_t{7},
                                  std::uint64_t{48}, std::uint64_t{65535}, std::uint64_t{65536}, kMax / 3, kMax}) {
        const vornish::diff::detail::Divisor by(d);
        std::vector<std::uint64_t> xs = {0, 1, d - 1, d, d + 1, 2 * d - 1, kMax, kMax - 1, kMax - d, kMax / d * d,
                                         kMax / d * d - 1};
        for (int i = 0; i < 2000; ++i) xs.push_back(rng() >> (rng() % 64));
        for (const std::uint64_t x : xs) {
            ASSERT_EQ(by.quotient(x), x / d) << x << " / " << d;
            ASSERT_EQ(by.remainder(x), x % d) << x << " % " << d;
        }
    }
}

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
        SCOPED_TRACE(family.name);
        expect_valid_plan(pair.base, pair.target, plan);
        for (const Piece& p : plan) {
            const std::uint8_t* bytes = pair.target.data() + p.target_start;
            if (p.copy) {
                EXPECT_LT(p.base_start, period);
                EXPECT_GE(p.length, kShortestCopy);
            } else {
                for (std::uint64_t x = 0; x + kLongCopy <= p.length; ++x)
                    ASSERT_FALSE(pattern_holds(pair.base, period, bytes + x, kLongCopy))
                        << "a stretch at " << p.target_start + x << " is left literal";
            }
        }
    }
}

TEST(Periodic, PlansAreFinishedAsMade) {
    // plan_delta does not tidy a periodic plan: tidying must find nothing
    // to merge or carry as literal bytes, on every family, on a target
    // longer than the base, and on a long period whose copies are shorter
    // than it.
    std::vector<std::pair<std::string, vornish::testing::InputPair>> pairs;
    for (const auto& family : repetitive_families())
        for (const std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{2}})
            for (const std::size_t n : {std::size_t{1} << 14, std::size_t{1} << 17})
                pairs.emplace_back(family.name, family.make(n, seed));
    pairs.emplace_back("a target longer than the base",
                       vornish::testing::InputPair{repeat({1, 2, 3}, 3000), repeat({2, 3, 1}, 10000)});
    std::mt19937_64 rng(21);
    const Bytes unit = random_unit(rng, 4000);
    Bytes cut_up = repeat(unit, 40);
    for (std::size_t at = 0; at + 60 < cut_up.size(); at += 97) cut_up[at] ^= 0x5A;
    pairs.emplace_back("a 4000-byte unit, a byte changed every 97",
                       vornish::testing::InputPair{repeat(unit, 80), cut_up});
    std::size_t periodic = 0;
    for (const auto& [name, pair] : pairs) {
        SCOPED_TRACE(name);
        const std::uint64_t period = vornish::diff::detail::base_period(pair.base.data(), pair.base.size());
        if (period == 0) continue;
        ++periodic;
        Scratch<Piece> plan;
        vornish::diff::detail::periodic_plan(pair.base.data(), pair.base.size(), period, pair.target.data(),
                                             pair.target.size(), plan);
        Scratch<Piece> tidied = plan;
        vornish::diff::detail::finish_plan(tidied);
        ASSERT_EQ(tidied.size(), plan.size());
        for (std::size_t i = 0; i < plan.size(); ++i) {
            EXPECT_EQ(tidied[i].target_start, plan[i].target_start) << i;
            EXPECT_EQ(tidied[i].length, plan[i].length) << i;
            EXPECT_EQ(tidied[i].copy != 0, plan[i].copy != 0) << i;
            EXPECT_EQ(std::uint64_t{tidied[i].base_start}, std::uint64_t{plan[i].base_start}) << i;
        }
    }
    EXPECT_GE(periodic, pairs.size() / 2);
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
    auto plan_of = [&](const Bytes& target) {
        Scratch<Piece> plan;
        vornish::diff::detail::periodic_plan(base.data(), base.size(), 1, target.data(), target.size(), plan);
        return plan;
    };
    EXPECT_EQ(copies(plan_of(same)), base.size() / 21 - 1);
    EXPECT_LT(copies(plan_of(varied)), base.size() / 20 / 4);
}

TEST(Periodic, TargetRunLongerThanTheBaseTakesSeveralCopies) {
    const Bytes base = repeat({1, 2, 3}, 3000);
    const Bytes target = repeat({2, 3, 1}, 10000);
    Scratch<Piece> plan;
    vornish::diff::detail::periodic_plan(base.data(), base.size(), 3, target.data(), target.size(), plan);
    expect_valid_plan(base, target, plan);
    EXPECT_GE(plan.size(), 4U);
    EXPECT_EQ(copies(plan), plan.size());
}

TEST(Periodic, PlanOfManyPiecesIsWrittenIntoOneArray) {
    // A 16-byte unit against a 32-byte one that starts with it: a copy and
    // a literal piece every 32 bytes. Grown by doubling, the plan's array
    // would hold half as much again as the plan while it was copied into
    // the next.
    std::mt19937_64 rng(12);
    const Bytes unit = random_unit(rng, 32);
    const Bytes base = repeat(Bytes(unit.begin(), unit.begin() + 16), 1 << 20);
    const Bytes target = repeat(unit, 1 << 20);
    Scratch<Piece> plan;
    const std::size_t before = counted_heap::restart();
    vornish::diff::detail::periodic_plan(base.data(), base.size(), 16, target.data(), target.size(), plan);
    const std::size_t peak = counted_heap::peak - before;
    expect_valid_plan(base, target, plan);
    EXPECT_GE(plan.size(), target.size() / 32);
    EXPECT_LT(peak, plan.size() * sizeof(Piece) * 7 / 5);
}

} // namespace
