// Large scratch arrays give their memory back to the system as they are
// freed, whatever the heap has done before, but for the few each thread
// keeps for its next arrays.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <thread>
#include <vector>

#include "counted_heap.h"
#include "diff/scratch.h"

#if defined(__linux__)
#include <sys/mman.h>
#include <sys/resource.h>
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

long minor_faults() {
    rusage usage{};
    getrusage(RUSAGE_THREAD, &usage);
    return usage.ru_minflt;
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

TEST(Scratch, FreedArraysServeTheNextOnesOfTheirSize) {
    using vornish::diff::Scratch;
    vornish::diff::release_kept_scratch();
    const std::uint8_t* first = nullptr;
    {
        Scratch<std::uint8_t> array(256 << 10, 1);
        first = array.data();
    }
    EXPECT_GE(vornish::diff::kept_scratch_bytes(), std::size_t{256} << 10);
    {
        // A larger array is not given it.
        Scratch<std::uint8_t> larger(512 << 10, 2);
        EXPECT_NE(larger.data(), first);
    }
    {
        // One a little smaller is, and writing it all costs no page faults.
#if defined(__linux__)
        const long faults = minor_faults();
#endif
        Scratch<std::uint8_t> again((256 << 10) - 1000, 3);
        EXPECT_EQ(again.data(), first);
        EXPECT_EQ(again.front() + again.back(), 6);
#if defined(__linux__)
        EXPECT_LT(minor_faults() - faults, 4);
#endif
    }
    // Small arrays are left to the heap.
    vornish::diff::release_kept_scratch();
    { Scratch<std::uint8_t> small(vornish::diff::kKeptFrom - 1, 4); }
    EXPECT_EQ(vornish::diff::kept_scratch_bytes(), 0U);
}

TEST(Scratch, KeptArraysStayWithinTheirBound) {
    using vornish::diff::Scratch;
    vornish::diff::release_kept_scratch();
    const std::size_t before = counted_heap::restart(), heap_before = counted_heap::from_new;
    {
        std::vector<Scratch<std::uint8_t>> arrays;
        for (int k = 0; k < 12; ++k) arrays.emplace_back(kMiB, 1);
    }
    const std::size_t kept = vornish::diff::kept_scratch_bytes();
    EXPECT_GE(kept, 2 * kMiB);
    EXPECT_LE(kept, vornish::diff::kMostKept);
    // Held, but not counted as the calls'.
    EXPECT_EQ(counted_heap::from_new - heap_before, kept);
    EXPECT_EQ(counted_heap::in_use, before);
    // One taken again counts.
    {
        Scratch<std::uint8_t> again(kMiB, 1);
        EXPECT_GE(counted_heap::in_use - before, kMiB);
        EXPECT_EQ(vornish::diff::kept_scratch_bytes(), kept - kMiB);
    }
    vornish::diff::release_kept_scratch();
    EXPECT_EQ(counted_heap::from_new, heap_before);
    EXPECT_EQ(counted_heap::in_use, before);
}

TEST(Scratch, KeptArraysGiveWayToHeldOnes) {
    // Kept arrays and held ones together come to at most the bound, or to
    // what is held where that is more: a fresh array that would take them
    // past it has the oldest kept ones given back first, and an array freed
    // beside more than the bound's worth is not kept.
    using vornish::diff::Scratch;
    vornish::diff::release_kept_scratch();
    { Scratch<std::uint8_t> old(kMiB, 1); }
    { Scratch<std::uint8_t> newer(kMiB / 2, 1); }
    ASSERT_EQ(vornish::diff::kept_scratch_bytes(), 3 * kMiB / 2);
    {
        // 2 MiB held and 1.5 kept: within the bound.
        Scratch<std::uint8_t> held(2 * kMiB, 1);
        EXPECT_EQ(vornish::diff::kept_scratch_bytes(), 3 * kMiB / 2);
        // 1 MiB more would take them to 4.5 MiB: the oldest goes.
        Scratch<std::uint8_t> more(3 * kMiB / 4, 1);
        EXPECT_EQ(vornish::diff::kept_scratch_bytes(), kMiB / 2);
        // Taking a kept one adds nothing, and so gives none back.
        Scratch<std::uint8_t> taken(kMiB / 2, 1);
        EXPECT_EQ(vornish::diff::kept_scratch_bytes(), 0U);
    }
    // Freed, the heap's arrays are kept within the bound, the mapped one not.
    EXPECT_EQ(vornish::diff::kept_scratch_bytes(), 5 * kMiB / 4);
    vornish::diff::release_kept_scratch();
    {
        // One freed beside more than the bound's worth of held arrays is
        // given back at once.
        Scratch<std::uint8_t> held(7 * kMiB / 2, 1);
        { Scratch<std::uint8_t> freed(kMiB, 1); }
        EXPECT_EQ(vornish::diff::kept_scratch_bytes(), 0U);
        { Scratch<std::uint8_t> freed(kMiB / 4, 1); }
        EXPECT_EQ(vornish::diff::kept_scratch_bytes(), kMiB / 4);
    }
    vornish::diff::release_kept_scratch();
}

TEST(Scratch, AThreadGivesBackWhatItKeptWhenItEnds) {
    const std::size_t heap_before = counted_heap::from_new;
    std::size_t kept_there = 0;
    std::thread([&] {
        { vornish::diff::Scratch<std::uint8_t> array(kMiB, 1); }
        { vornish::diff::Scratch<std::uint8_t> other(kMiB / 2, 1); }
        kept_there = vornish::diff::kept_scratch_bytes();
    }).join();
    EXPECT_EQ(kept_there, 3 * kMiB / 2);
    EXPECT_EQ(counted_heap::from_new, heap_before);
}

TEST(Scratch, KeptArraysAreGivenBackWhereAnArrayCannotBeHadOtherwise) {
    using vornish::diff::Scratch;
    vornish::diff::release_kept_scratch();
    // Room for a MiB more than is held, the kept array with it: the new
    // array fits once the kept one is given back.
    { Scratch<std::uint8_t> kept(kMiB, 1); }
    ASSERT_EQ(vornish::diff::kept_scratch_bytes(), kMiB);
    counted_heap::limit = counted_heap::from_new + kMiB;
    bool made = false;
    try {
        Scratch<std::uint8_t> array(3 * kMiB / 2, 2);
        made = array.back() == 2;
    } catch (const std::bad_alloc&) {
    }
    counted_heap::limit = SIZE_MAX;
    EXPECT_TRUE(made);
    // Where even that leaves too little, the caller sees the failure, and
    // nothing stays kept.
    vornish::diff::release_kept_scratch();
    { Scratch<std::uint8_t> kept(kMiB, 1); }
    ASSERT_EQ(vornish::diff::kept_scratch_bytes(), kMiB);
    counted_heap::limit = counted_heap::from_new.load();
    EXPECT_THROW(Scratch<std::uint8_t>(3 * kMiB / 2, 2), std::bad_alloc);
    counted_heap::limit = SIZE_MAX;
    EXPECT_EQ(vornish::diff::kept_scratch_bytes(), 0U);
}

} // namespace
