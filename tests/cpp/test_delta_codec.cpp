// The delta writer over hand-made edit scripts, checked byte for byte and by
// applying what it wrote.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <algorithm>
#include <cstdint>
#include <span>
#include <vector>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"

namespace vornish::delta {
namespace {

using diff::EditKind;
using diff::EditOp;
using diff::Scratch;
using Bytes = std::vector<std::uint8_t>;

// Pointers don't convert to bytes, so the braces choose the iterator-range constructor. The result
// is a copy that outlives the buffer.
Bytes written(const ByteBuffer& buffer) { return {buffer.data(), buffer.data() + buffer.size()}; }

// Returns instructions without a header. A failed status is reported but doesn't stop the test, so
// scripts meant to be refused call `encode_script` directly instead.
Bytes encode(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
             const Scratch<EditOp>& script) {
    ByteBuffer out;
    EXPECT_EQ(encode_script(base, target, script, out), CreateStatus::Ok);
    return written(out);
}

// Applies instructions alone, with the target size given.
Bytes apply(std::span<const std::uint8_t> source, const Bytes& instructions, std::size_t target_size) {
    Bytes target(target_size);
    // An empty optional means success; a value would be the error.
    EXPECT_FALSE(apply_instructions(source, instructions, target).has_value());
    return target;
}

TEST(DeltaHeader, ShortestLeb128) {
    // Each byte carries seven bits, lowest first, with the high bit set while more follow. 127 is
    // the last value to fit one byte, and 65536 is 4 times 2^14, hence two empty groups and then
    // 0x04. The largest value fills nine groups and leaves one bit for a tenth byte.
    const struct {
        std::uint64_t value;
        Bytes encoded;
    } cases[] = {
        {0, {0x00}},
        {127, {0x7F}},
        {128, {0x80, 0x01}},
        {65536, {0x80, 0x80, 0x04}},
        {UINT64_MAX, {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x01}},
    };
    for (const auto& c : cases) {
        ByteBuffer out;
        ASSERT_TRUE(write_header(c.value, 1, out));
        Bytes expected = c.encoded;
        // The target size of 1 passed to `write_header` follows the source size as one byte.
        expected.push_back(0x01);
        EXPECT_EQ(written(out), expected) << c.value;

        DeltaHeader header;
        // The largest value is checked only as written, not read back.
        if (c.value < UINT64_MAX) {
            ASSERT_FALSE(read_delta_header(out.bytes(), c.value, header).has_value());
            EXPECT_EQ(header.source_size, c.value);
            EXPECT_EQ(header.target_size, 1u);
            // Nothing follows the header here, so the instructions would begin at the buffer's
            // end.
            EXPECT_EQ(header.instructions_offset, out.size());
        }
    }
}

TEST(DeltaWriter, SharedRunsSplitAt65535WithZeroBytesLeftOut) {
    const Bytes data(131071, 0x5A);
    const Bytes instructions = encode(data, data, {{EditKind::Equal, 0, 131071, 0, 131071}});
    // 131071 is 65535 + 65535 + 1, so the copies start at 0, 0xFFFF and 0x1FFFE. The low four bits
    // of each first byte tell which offset bytes follow, the next three which length bytes. Offset
    // 0 therefore needs none, and 0xB0 is followed by the length alone.
    const Bytes expected = {0xB0, 0xFF, 0xFF, 0xB3, 0xFF, 0xFF, 0xFF, 0xFF,
                            0x97, 0xFE, 0xFF, 0x01, 0x01};
    EXPECT_EQ(instructions, expected);
    EXPECT_EQ(apply(data, instructions, data.size()), data);
}

TEST(DeltaWriter, InsertsSplitAt127) {
    Bytes target(300);
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = static_cast<std::uint8_t>(i + 1);
    const Bytes instructions = encode({}, target, {{EditKind::Insert, 0, 0, 0, 300}});
    // 300 splits into 127, 127 and 46, each piece behind its own length byte, at positions 0, 128
    // and 256.
    ASSERT_EQ(instructions.size(), 300u + 3);
    EXPECT_EQ(instructions[0], 127);
    EXPECT_EQ(instructions[128], 127);
    EXPECT_EQ(instructions[256], 300 - 254);
    EXPECT_EQ(apply({}, instructions, target.size()), target);
}

TEST(DeltaWriter, InsertsOfEveryLengthKeepTheirBytes) {
    // Short inserts are moved in overlapping pieces; every length up to two
    // whole inserts and more must still land each byte in its place.
    for (std::size_t n = 1; n <= 300; ++n) {
        Bytes target(n);
        // Seven is odd, so any 256 neighbouring bytes all differ, and a piece moved to the wrong
        // place shows up.
        for (std::size_t i = 0; i < n; ++i) target[i] = static_cast<std::uint8_t>(7 * i + n);
        const Bytes instructions = encode({}, target, {{EditKind::Insert, 0, 0, 0, n}});
        // One length byte per started group of 127: 127 bytes need one, 128 need two.
        ASSERT_EQ(instructions.size(), n + (n + 126) / 127) << n;
        EXPECT_EQ(apply({}, instructions, n), target) << n;
    }
}

TEST(DeltaWriter, PreparedDeltaFillsJustItsRoom) {
    Bytes base(20000), target;
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>((i * 2654435761u) >> 13);
    const std::span<const std::uint8_t> whole_base(base);
    // Every step keeps up to 600 base bytes, drops the next 100 and adds four new ones. The last
    // step, at 19600, has only 400 left to keep.
    for (std::size_t at = 0; at < base.size(); at += 700) {
        const auto kept = whole_base.subspan(at, std::min<std::size_t>(600, base.size() - at));
        target.insert(target.end(), kept.begin(), kept.end());
        target.insert(target.end(), {'n', 'e', 'w', static_cast<std::uint8_t>(at)});
    }
    PreparedDelta prepared;
    ASSERT_EQ(prepare_delta(base, target, prepared), CreateStatus::Ok);
    ByteBuffer whole;
    ASSERT_EQ(create_delta(base, target, whole), CreateStatus::Ok);
    ASSERT_EQ(prepared.size, whole.size());

    // The room is exactly the size `prepare_delta` announced, and the result must equal what
    // `create_delta` writes in one go.
    Bytes room(prepared.size);
    ASSERT_EQ(write_delta(base, target, prepared, room), CreateStatus::Ok);
    EXPECT_EQ(room, written(whole));
    DeltaHeader header;
    ASSERT_FALSE(read_delta_header(room, base.size(), header).has_value());
    // `apply` takes instructions alone, so the header is cut off first.
    const auto instructions = std::span<const std::uint8_t>(room).subspan(header.instructions_offset);
    EXPECT_EQ(apply(base, Bytes(instructions.begin(), instructions.end()), target.size()), target);

    // The room must fit exactly: one byte too many is refused just like one too few.
    for (const std::size_t wrong : {prepared.size - 1, prepared.size + 1}) {
        Bytes other(wrong);
        EXPECT_EQ(write_delta(base, target, prepared, other), CreateStatus::BrokenScript) << wrong;
    }
}

TEST(DeltaWriter, DeleteAndReplace) {
    const Bytes base = {'a', 'b', 'c', 'd', 'e', 'f'};
    const Bytes target = {'a', 'X', 'Y', 'f'};
    // Fields are kind, base start, base length, target start, target length. Each op starts where
    // the previous one left both cursors; the delete moves only the base's, from 3 to 5.
    const Scratch<EditOp> script = {
        {EditKind::Equal, 0, 1, 0, 1},
        {EditKind::Replace, 1, 2, 1, 2},   // bc -> XY
        {EditKind::Delete, 3, 2, 3, 0},    // de
        {EditKind::Equal, 5, 1, 3, 1},
    };
    const Bytes instructions = encode(base, target, script);
    // The first copy starts at offset 0, so just its length follows 0x90. The replacement travels
    // as a two-byte insert, the delete writes nothing, and the last copy reads one byte from
    // offset 5.
    const Bytes expected = {0x90, 0x01, 0x02, 'X', 'Y', 0x91, 0x05, 0x01};
    EXPECT_EQ(instructions, expected);
    EXPECT_EQ(apply(base, instructions, target.size()), target);
}

TEST(DeltaWriter, BrokenScriptsAreRefused) {
    const Bytes base = {'a', 'b', 'c'};
    const Bytes target = {'a', 'b', 'c', 'd'};
    // In the last script the delete moves the base cursor to 1, so the replace starting at 0 goes
    // back over consumed bytes.
    const std::vector<Scratch<EditOp>> scripts = {
        {{EditKind::Equal, 1, 2, 0, 2}},                                  // base start off its cursor
        {{EditKind::Equal, 0, 2, 1, 2}},                                  // target start off its cursor
        {{EditKind::Equal, 0, 3, 0, 3}, {EditKind::Insert, 3, 0, 3, 2}},  // past the target's end
        {{EditKind::Equal, 0, 4, 0, 4}},                                  // past the base's end
        {{EditKind::Equal, 0, 2, 0, 3}},                                  // unequal spans
        {{EditKind::Insert, 0, 0, 0, UINT64_MAX}},                        // wraps
        {{EditKind::Delete, 0, 1, 0, 0}, {EditKind::Replace, 0, 1, 0, 1}},
    };
    for (const auto& script : scripts) {
        ByteBuffer out;
        // Only the status is checked; what `out` holds after a refusal is left open.
        EXPECT_EQ(encode_script(base, target, script, out), CreateStatus::BrokenScript);
    }
}

TEST(DeltaWriter, EmptyOpsWriteNothing) {
    const Bytes base = {'a'};
    const Scratch<EditOp> script = {{EditKind::Insert, 0, 0, 0, 0}, {EditKind::Delete, 0, 1, 0, 0}};
    EXPECT_TRUE(encode(base, {}, script).empty());
}

// A base past 4 GiB, mapped but never touched: its pages read as zeros
// without taking memory.
class HugeZeroBase : public ::testing::Test {
protected:
    // The 256 KiB past 4 GiB leave room for a run that starts below the 2^32 mark and ends above
    // it.
    static constexpr std::size_t kSize = (std::size_t{1} << 32) + (std::size_t{1} << 18);
    void SetUp() override {
        void* mapping = mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
        // Skipping here keeps the test body from running, but `TearDown` still runs.
        if (mapping == MAP_FAILED) GTEST_SKIP() << "cannot map a 4 GiB base";
        base_ = {static_cast<const std::uint8_t*>(mapping), kSize};
    }
    void TearDown() override {
        // The span stays empty when mapping failed, and then there is nothing to unmap.
        if (!base_.empty()) munmap(const_cast<std::uint8_t*>(base_.data()), kSize);
    }
    std::span<const std::uint8_t> base_;
};

TEST_F(HugeZeroBase, RunsPastOffset2To32TravelAsInserts) {
    // The run is 131072 bytes long, so half of it lies below 2^32 and half above.
    const std::uint64_t start = (std::uint64_t{1} << 32) - 65536;
    const Bytes target(1 << 17, 0);
    // The two deletes cover the rest of the base, the second one its last 196608 bytes, so the
    // script accounts for every base byte.
    const Scratch<EditOp> script = {
        {EditKind::Delete, 0, start, 0, 0},
        {EditKind::Equal, start, target.size(), 0, target.size()},
        {EditKind::Delete, start + target.size(), base_.size() - start - target.size(), target.size(), 0},
    };
    const Bytes instructions = encode(base_, target, script);
    // Two copies start below 2^32 (at 0xFFFF0000, whose two zero low bytes
    // are left out, and at 0xFFFFFFFF); the last two bytes start above it
    // and are carried literally.
    const Bytes expected = {0xBC, 0xFF, 0xFF, 0xFF, 0xFF,
                            0xBF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                            0x02, 0x00, 0x00};
    EXPECT_EQ(instructions, expected);
    EXPECT_EQ(apply(base_, instructions, target.size()), target);
}

}  // namespace
}  // namespace vornish::delta
