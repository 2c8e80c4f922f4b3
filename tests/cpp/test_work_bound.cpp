// The diff's work is bounded by a constant times the input's size, whatever
// the input: counted in steps, not timed, so a stage that grows faster than
// its input fails here at small sizes.
#include <gtest/gtest.h>

#include <cstdint>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "diff/work.h"
#include "repetitive_inputs.h"

namespace {

using vornish::testing::Bytes;
using vornish::testing::repetitive_families;

std::uint64_t counted_create(const Bytes& base, const Bytes& target, vornish::ByteBuffer& delta) {
    vornish::diff::reset_work_count();
    EXPECT_EQ(vornish::delta::create_delta(base, target, delta), vornish::delta::CreateStatus::Ok);
    return vornish::diff::work_count();
}

TEST(WorkBound, CountingIsCompiledIntoTests) {
    ASSERT_TRUE(vornish::diff::kCountsWork);
    vornish::ByteBuffer delta;
    EXPECT_GT(counted_create(Bytes(4096, 1), Bytes(4096, 2), delta), 0U);
}

TEST(WorkBound, RepetitiveFamiliesStayLinear) {
    for (const auto& family : repetitive_families()) {
        for (const std::size_t n : {std::size_t{1} << 12, std::size_t{1} << 15, std::size_t{1} << 18}) {
            const auto pair = family.make(n, 1);
            vornish::ByteBuffer delta;
            const std::uint64_t work = counted_create(pair.base, pair.target, delta);
            const std::uint64_t size = pair.base.size() + pair.target.size();
            EXPECT_LE(work, vornish::diff::work_bound(size))
                << family.name << " at " << n << " bytes: " << static_cast<double>(work) / static_cast<double>(size)
                << " steps a byte";
        }
    }
}

} // namespace
