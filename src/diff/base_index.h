// An index of the base: where each fixed-size block of it stands, by hash.
//
// Blocks of kBlock bytes start at every kBlock-th base position, so a
// stretch shared with the target is seen once it spans 2 * kBlock - 1 bytes.
// A lookup visits at most kBucketCap positions of a bucket, spread evenly
// over it, which bounds the work per lookup on repetitive bases (a run of
// one byte value puts all its blocks in one bucket).
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "diff/bytes.h"
#include "diff/hash_filter.h"

namespace vornish::diff::detail {

class BaseIndex {
public:
    static constexpr unsigned kBlock = 16;
    static constexpr unsigned kBucketCap = 32;
    // Blocks a base needs before it is judged repetitive.
    static constexpr u64 kFewestForRepetitive = 64;
    // Blocks of a base of 4 MiB, whose index takes 2 MiB.
    static constexpr u64 kCachedBlocks = u64{1} << 18;

    // Indexes base[0, n); only blocks below 4 GiB, the reach of a copy.
    // May throw bad_alloc.
    void build(const u8* base, u64 n);

    bool empty() const noexcept { return positions_.empty(); }

    // Whether one block pattern fills half the index or more: runs of one
    // value, short periods. Judged from the first, middle and last blocks,
    // one of which such a pattern most likely holds.
    bool repetitive() const noexcept { return repetitive_; }

    // Where the base is repetitive and holds few byte values, those it
    // lacks: a target block holding one can match nothing, and the scan
    // passes over it unread.
    bool knows_missing_bytes() const noexcept { return !missing_.empty(); }
    bool missing(u8 b) const noexcept { return missing_[b] != 0; }

    static u64 hash(const u8* p) noexcept {
        const u64 h = (load64(p) * 0x9E3779B97F4A7C15ULL) ^ (load64(p + 8) * 0xC2B2AE3D27D4EB4FULL);
        return h ^ (h >> 29);
    }

    // Calls f(position) for the base blocks whose hash is h, in increasing
    // order, at most kBucketCap of them, spread evenly over the bucket,
    // until f returns false. The caller checks the bytes.
    // With `base`, the blocks of all of them are loaded first: each is
    // read in turn, but their misses overlap.
    template <class F>
    void for_each_candidate(u64 h, F&& f, const u8* base = nullptr) const {
        count_work(1);
        if (!may_hold(h)) return;
        const std::size_t s = bucket(h);
        const std::uint32_t first = heads_[s], count = heads_[s + 1] - first;
        const std::uint32_t stride = count > kBucketCap ? (count + kBucketCap - 1) / kBucketCap : 1;
        if (base != nullptr && count > 1)
            for (std::uint32_t k = first; k < first + count; k += stride) __builtin_prefetch(base + positions_[k]);
        for (std::uint32_t k = first; k < first + count; k += stride) {
            count_work(1);
            if (!f(positions_[k])) return;
        }
    }

    // Whether some block may have hash h: where not, for_each_candidate(h)
    // visits none.
    bool may_hold(u64 h) const noexcept { return !filter_.empty() && filter_.may_hold(h); }

    // Whether the index is too large for the caches, so that a lookup waits
    // on memory: only then is starting lookups early worth its hashing.
    bool outgrows_caches() const noexcept { return positions_.size() > kCachedBlocks; }
    // Whether it outgrows even the cache the cores share, and was built by
    // partitions.
    bool outgrows_shared_cache() const noexcept;

    // Starts loading the filter's word for h, which prefetch(h) reads.
    [[gnu::always_inline]] void prefetch_filter(u64 h) const noexcept {
        if (!filter_.empty()) filter_.prefetch(h);
    }
    // Starts loading what a lookup of h reads first, where the filter lets
    // it through: the bucket's bounds. Always inlined: GCC judges a call
    // whose only effect is a prefetch free of effects, and drops it.
    [[gnu::always_inline]] void prefetch(u64 h) const noexcept {
        if (!filter_.empty() && filter_.may_hold(h)) __builtin_prefetch(&heads_[bucket(h)]);
    }

private:
    void note_missing_bytes(const u8* base, u64 n);
    template <bool kKeepBuckets>
    void sort_directly(const u8* base, u64 blocks, unsigned bits);
    void sort_by_partitions(const u8* base, u64 blocks, unsigned bits);
    std::size_t bucket(u64 h) const noexcept { return static_cast<std::size_t>((h * 0xFF51AFD7ED558CCDULL) >> shift_); }

    Scratch<std::uint32_t> heads_;  // bucket s holds positions_[heads_[s], heads_[s+1])
    Scratch<std::uint32_t> positions_;
    // The blocks' hashes: most target positions match no block, and are
    // answered here.
    HashFilter<2> filter_;
    std::vector<u8> missing_;  // 256 flags, or empty
    bool repetitive_ = false;
    unsigned shift_ = 64;
};

} // namespace vornish::diff::detail
