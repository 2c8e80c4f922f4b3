// Checks on delta plans that several test files share.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "diff/edit_script.h"
#include "diff/scratch.h"

namespace vornish::testing {

// The plan must tile the target, and every copy must hold the target's bytes.
inline void expect_valid_plan(const std::vector<std::uint8_t>& base, const std::vector<std::uint8_t>& target,
                              const diff::Scratch<diff::Piece>& plan) {
    std::uint64_t pos = 0;
    for (const diff::Piece& p : plan) {
        ASSERT_EQ(p.target_start, pos);
        ASSERT_GT(p.length, 0U);
        if (p.copy) {
            ASSERT_LE(p.base_start + p.length, base.size());
            ASSERT_TRUE(std::equal(target.begin() + static_cast<std::ptrdiff_t>(p.target_start),
                                   target.begin() + static_cast<std::ptrdiff_t>(p.target_start + p.length),
                                   base.begin() + static_cast<std::ptrdiff_t>(p.base_start)));
        }
        pos += p.length;
    }
    ASSERT_EQ(pos, target.size());
}

inline std::size_t copies(const diff::Scratch<diff::Piece>& plan) {
    std::size_t n = 0;
    for (const diff::Piece& p : plan) n += p.copy;
    return n;
}

} // namespace vornish::testing
