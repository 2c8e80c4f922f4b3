// An index of the base: where each fixed-size block of it stands, by hash.
//
// Blocks of kBlock bytes start at every kBlock-th base position, so a
// stretch shared with the target is seen once it spans 2 * kBlock - 1 bytes.
// A bucket keeps at most kBucketCap positions, spread evenly over the ones it
// could hold, which bounds the work per lookup on repetitive bases (a run of
// one byte value puts all its blocks in one bucket).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diff/bytes.h"

namespace vornish::diff::detail {

class BaseIndex {
public:
    static constexpr unsigned kBlock = 16;
    static constexpr unsigned kBucketCap = 32;

    // Indexes base[0, n); only blocks below 4 GiB, the reach of a copy.
    // May throw bad_alloc.
    void build(const u8* base, u64 n);

    bool empty() const noexcept { return positions_.empty(); }

    static u64 hash(const u8* p) noexcept {
        const u64 h = (load64(p) * 0x9E3779B97F4A7C15ULL) ^ (load64(p + 8) * 0xC2B2AE3D27D4EB4FULL);
        return h ^ (h >> 29);
    }

    // Base positions of the blocks whose hash is h, in increasing order; the
    // caller checks the bytes.
    std::span<const std::uint32_t> lookup(u64 h) const noexcept {
        const u64 f = h & filter_mask_;
        if (filter_.empty() || ((filter_[f >> 6] >> (f & 63)) & 1U) == 0) return {};
        const std::size_t s = bucket(h);
        return {positions_.data() + heads_[s], positions_.data() + heads_[s + 1]};
    }

private:
    std::size_t bucket(u64 h) const noexcept { return static_cast<std::size_t>((h * 0xFF51AFD7ED558CCDULL) >> shift_); }

    std::vector<std::uint32_t> heads_;      // bucket s holds positions_[heads_[s], heads_[s+1])
    std::vector<std::uint32_t> positions_;
    // One bit per hash class, small enough to stay in cache: most target
    // positions match no block and are answered here.
    std::vector<u64> filter_;
    u64 filter_mask_ = 0;
    unsigned shift_ = 64;
};

} // namespace vornish::diff::detail
