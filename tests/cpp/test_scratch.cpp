// Large scratch arrays give their memory back to the system as they are
// freed, whatever the heap has done before.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <vector>

#include "counted_heap.h"
#include "diff/scratch.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <unistd.h>
#endif

namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

#if defined(__linux__)
std::size_t resident_bytes() {
    std::FILE* statm = std::fopen("/proc/self/statm", "r");
    if (statm == nullptr) return 0;
    unsigned long size = 0, resident = 0;
    const int read = std::fscanf(statm, "%lu %lu", &size, &resident);
    std::fclose(statm);
    return read == 2 ? resident * static_cast<std::size_t>(sysconf(_SC_PAGESIZE)) : 0;
}

TEST(Scratch, LargeArrayGivesItsPagesBackWhenFreed) {
    // A freed 16 MiB block raises glibc's threshold for mapping a block on
    // its own past 8 MiB, and a small block made after the array pins the
    // heap's top: an 8 MiB array from the heap would stay resident.
    { const std::vector<std::uint8_t> raises_the_threshold(16 * kMiB, 1); }
    const std::size_t before = resident_bytes();
    ASSERT_NE(before, 0U);
    auto array = std::make_unique<vornish::diff::Scratch<std::uint8_t>>(8 * kMiB, 1);
    const auto pin = std::make_unique<std::vector<std::uint8_t>>(4096, 1);
    EXPECT_GE(resident_bytes(), before + 7 * kMiB);
    array.reset();
    EXPECT_LT(resident_bytes(), before + kMiB);
}

#if defined(MADV_HUGEPAGE)
TEST(Scratch, MappedArraysStartOnAHugePage) {
    // Then every whole 2 MiB of the array can be a huge page; the array
    // still holds all its bytes, up to one past a page's end.
    for (const std::size_t bytes : {2 * kMiB, 6 * kMiB + 12345, 9 * kMiB - 1}) {
        vornish::diff::Scratch<std::uint8_t> array(bytes, 7);
        EXPECT_EQ(reinterpret_cast<std::uintptr_t>(array.data()) % (2 * kMiB), 0U) << bytes;
        array.back() = 9;
        EXPECT_EQ(array.front() + array.back(), 16) << bytes;
    }
}
#endif
#endif

TEST(Scratch, CountersSeeMappedArraysWhileTheyAreHeld) {
    const std::size_t before = counted_heap::restart();
    {
        vornish::diff::Scratch<std::uint64_t> array(kMiB);  // 8 MiB
        EXPECT_GE(counted_heap::in_use - before, 8 * kMiB);
    }
    EXPECT_EQ(counted_heap::in_use, before);
    EXPECT_GE(counted_heap::peak - before, 8 * kMiB);
}

} // namespace
