// create_delta then apply: the target must come back exactly, and the delta
// must be written in the form the writer promises (shortest header, copies of
// at most 0xFFFF bytes without zero operand bytes, inserts of at most 127).
//
// Input: a control byte, two bytes of base length, the base, then the rest.
// With bit 0 of the control byte clear the rest is the target; with it set the
// rest is a recipe that builds the target out of base pieces and literals,
// so that targets share long stretches with their base.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <vector>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "pair_input.h"

namespace {

using vornish::ByteBuffer;
using vornish::diff::DiffMode;
using Bytes = std::vector<std::uint8_t>;

// A recipe could repeat base pieces into a large target; past this the diff's
// cost, not new behaviour, would dominate the run.
constexpr std::size_t kMaxRecipeTarget = 2048;
// Exact mode has no time bound; keep it to inputs where O(ND) stays cheap.
constexpr std::size_t kExactLimit = 512;

std::size_t read_leb128(std::span<const std::uint8_t> delta, std::size_t& pos, std::uint64_t& value) {
    const std::size_t start = pos;
    value = 0;
    unsigned shift = 0;
    for (;;) {
        if (pos >= delta.size() || shift > 63) std::abort();
        const std::uint8_t byte = delta[pos++];
        value |= std::uint64_t{byte & 0x7Fu} << shift;
        shift += 7;
        if ((byte & 0x80) == 0) break;
    }
    return pos - start;
}

std::size_t leb128_length(std::uint64_t value) {
    std::size_t length = 1;
    while (value >>= 7) ++length;
    return length;
}

// Checks the writer's form, independently of the reader under test.
void check_form(std::span<const std::uint8_t> delta, std::size_t base_size, std::size_t target_size) {
    std::size_t pos = 0;
    std::uint64_t declared_base = 0;
    std::uint64_t declared_target = 0;
    if (read_leb128(delta, pos, declared_base) != leb128_length(base_size)) std::abort();
    if (read_leb128(delta, pos, declared_target) != leb128_length(target_size)) std::abort();
    if (declared_base != base_size || declared_target != target_size) std::abort();
    while (pos < delta.size()) {
        const std::uint8_t opcode = delta[pos++];
        if (opcode == 0) std::abort();
        if ((opcode & 0x80) == 0) {
            if (opcode > delta.size() - pos) std::abort();
            pos += opcode;
            continue;
        }
        if ((opcode & 0x40) != 0) std::abort();  // a third size byte: over 0xFFFF
        if ((opcode & 0x30) == 0) std::abort();  // no size byte: 0x10000
        for (unsigned bit = 0; bit < 6; ++bit) {
            const unsigned mask = bit < 4 ? 1u << bit : 0x10u << (bit - 4);
            if ((opcode & mask) == 0) continue;
            if (pos >= delta.size() || delta[pos] == 0) std::abort();  // zero bytes are left out
            ++pos;
        }
    }
}

void round_trip(std::span<const std::uint8_t> base, std::span<const std::uint8_t> target,
                DiffMode mode) {
    ByteBuffer delta;
    if (vornish::delta::create_delta(base, target, delta, mode) != vornish::delta::CreateStatus::Ok) {
        std::abort();
    }
    // Exact-size copy: the reader must not look past the delta's end.
    auto owned = std::make_unique<std::uint8_t[]>(delta.size());
    if (delta.size() != 0) std::memcpy(owned.get(), delta.data(), delta.size());
    const std::span<const std::uint8_t> bytes{owned.get(), delta.size()};
    check_form(bytes, base.size(), target.size());

    vornish::delta::DeltaHeader header;
    if (vornish::delta::read_delta_header(bytes, base.size(), header)) std::abort();
    if (header.target_size != target.size()) std::abort();
    auto rebuilt = std::make_unique<std::uint8_t[]>(target.size());
    if (vornish::delta::apply_instructions(base, bytes.subspan(header.instructions_offset),
                                           {rebuilt.get(), target.size()})) {
        std::abort();
    }
    if (!target.empty() && std::memcmp(rebuilt.get(), target.data(), target.size()) != 0) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairInput input;
    if (!split_pair(data, size, input)) return 0;
    const Bytes base(input.base.begin(), input.base.end());
    const Bytes target = (input.control & 1) != 0 ? build_target(base, input.rest, kMaxRecipeTarget)
                                                  : Bytes(input.rest.begin(), input.rest.end());

    round_trip(base, target, DiffMode::Bounded);
    if (base.size() + target.size() <= kExactLimit) round_trip(base, target, DiffMode::Exact);
    return 0;
}
