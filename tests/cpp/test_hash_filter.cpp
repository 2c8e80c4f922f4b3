// The hash filters that spare the diff its lookups: a hash added is always
// held, and at eight bits an item few others pass.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <vector>

#include "diff/hash_filter.h"

namespace {

using vornish::diff::detail::HashFilter;

template <unsigned kBitsPerItem>
void expect_holds_added_and_few_others(unsigned item_bits, std::uint64_t hash_mask, double most_passing) {
    SCOPED_TRACE(testing::Message() << kBitsPerItem << " bits an item, 2^" << item_bits << " items");
    std::mt19937_64 rng(item_bits * 7 + kBitsPerItem);
    HashFilter<kBitsPerItem> filter;
    filter.reset(item_bits, 9, 26);
    std::vector<std::uint64_t> added(std::size_t{1} << item_bits);
    for (std::uint64_t& h : added) {
        h = rng() & hash_mask;
        filter.add(h);
    }
    for (const std::uint64_t h : added) ASSERT_TRUE(filter.may_hold(h)) << h;
    constexpr unsigned kOthers = 1 << 18;
    unsigned passing = 0;
    for (unsigned k = 0; k < kOthers; ++k) passing += filter.may_hold(rng() & hash_mask) ? 1U : 0U;
    EXPECT_LT(static_cast<double>(passing) / kOthers, most_passing);
}

TEST(HashFilter, HoldsEveryHashAddedAndFewOthers) {
    // One bit an item lets about one hash in nine through, two about one in
    // eighteen. The literal stage's filters take 32-bit checks, the base
    // index's the whole hash.
    for (const unsigned item_bits : {8U, 12U, 16U}) {
        expect_holds_added_and_few_others<1>(item_bits, 0xFFFFFFFF, 0.13);
        expect_holds_added_and_few_others<2>(item_bits, ~std::uint64_t{0}, 0.065);
    }
}

} // namespace
