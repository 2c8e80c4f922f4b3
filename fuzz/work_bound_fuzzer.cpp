// Repetitive inputs of up to 8 KiB a side, where the diff's work has grown
// faster than its input: long runs of one value, short periods, sparse
// edits. The counted work must stay within the bound the tests use, and the
// delta must rebuild the target.
//
// Input: base size (2 bytes), target size (2 bytes), base period (1 byte),
// target period (1 byte), the two units, then edits of 3 bytes each (a
// position in 2 bytes, then a value; its top bit of the position's high
// byte picks the base instead of the target).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "diff/work.h"

namespace {

using Bytes = std::vector<std::uint8_t>;

// Large enough that a quadratic stage overruns the bound, small enough for
// hundreds of inputs a second under the sanitizers.
constexpr std::size_t kMaxSide = 8 * 1024;

Bytes periodic(const std::uint8_t* unit, std::size_t period, std::size_t n) {
    Bytes out(n);
    for (std::size_t i = 0; i < n; ++i) out[i] = unit[i % period];
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 6) return 0;
    const std::size_t base_size = static_cast<std::size_t>(data[0] | (data[1] << 8)) % (kMaxSide + 1);
    const std::size_t target_size = static_cast<std::size_t>(data[2] | (data[3] << 8)) % (kMaxSide + 1);
    const std::size_t base_period = data[4] % 64 + 1, target_period = data[5] % 64 + 1;
    data += 6;
    size -= 6;
    if (size < base_period + target_period) return 0;
    Bytes base = periodic(data, base_period, base_size);
    Bytes target = periodic(data + base_period, target_period, target_size);
    data += base_period + target_period;
    size -= base_period + target_period;
    for (; size >= 3; data += 3, size -= 3) {
        Bytes& side = (data[1] & 0x80) != 0 ? base : target;
        if (side.empty()) continue;
        side[static_cast<std::size_t>(data[0] | ((data[1] & 0x7F) << 8)) % side.size()] = data[2];
    }

    vornish::ByteBuffer delta;
    vornish::diff::reset_work_count();
    if (vornish::delta::create_delta(base, target, delta) != vornish::delta::CreateStatus::Ok) std::abort();
    if (vornish::diff::work_count() > vornish::diff::work_bound(base.size() + target.size())) std::abort();
    vornish::delta::DeltaHeader header;
    if (vornish::delta::read_delta_header(delta.bytes(), base.size(), header)) std::abort();
    Bytes rebuilt(target.size());
    if (vornish::delta::apply_instructions(base, delta.bytes().subspan(header.instructions_offset), rebuilt)) std::abort();
    if (rebuilt != target) std::abort();
    return 0;
}
