#include "diff/base_index.h"

#include <algorithm>
#include <array>

#include "diff/scratch.h"

namespace vornish::diff::detail {
namespace {

// Calls use(i, hash) for each of the first `blocks` blocks of the base, in
// order or backwards, and with kAhead, early(hash) that many blocks before:
// on a base whose index outgrows the caches the build's reads and writes
// land all over tables larger than them, and early() starts loading what
// use() will wait on.
template <u64 kAhead, class Early, class Use>
void for_each_block_hash(const u8* base, u64 blocks, bool backwards, Early&& early, Use&& use) {
    auto block = [&](u64 k) { return backwards ? blocks - 1 - k : k; };
    if constexpr (kAhead == 0) {
        for (u64 k = 0; k < blocks; ++k) use(block(k), BaseIndex::hash(base + block(k) * BaseIndex::kBlock));
    } else {
        std::array<u64, kAhead> ring{};
        // Slot k % kAhead holds block k - kAhead's hash until block k's is put there.
        for (u64 k = 0; k < blocks + kAhead; ++k) {
            if (k >= kAhead) use(block(k - kAhead), ring[k % kAhead]);
            if (k < blocks) {
                const u64 h = BaseIndex::hash(base + block(k) * BaseIndex::kBlock);
                early(h);
                ring[k % kAhead] = h;
            }
        }
    }
}

template <class Early, class Use>
void for_each_block_hash(const u8* base, u64 blocks, bool backwards, Early&& early, Use&& use) {
    if (blocks > BaseIndex::kCachedBlocks)
        for_each_block_hash<32>(base, blocks, backwards, early, use);
    else
        for_each_block_hash<0>(base, blocks, backwards, early, use);
}

} // namespace

void BaseIndex::note_missing_bytes(const u8* base, u64 n) {
    // A base of more byte values than this leaves too few missing for the
    // scan to meet them often: text, say, beside its padding.
    constexpr unsigned kMostValues = 64;
    count_work(n / 8 + 1);
    std::array<u8, 256> seen{};
    unsigned values = 0;
    auto see = [&](u8 b) {
        values += seen[b] == 0;
        seen[b] = 1;
    };
    // A repetitive base repeats its words: one equal to either of the two
    // before it adds no byte value.
    u64 i = 0, last = 0, before_last = 0;
    for (; i + 8 <= n && values <= kMostValues; i += 8) {
        const u64 w = load64(base + i);
        if (i >= 16 && (w == last || w == before_last)) continue;
        for (unsigned k = 0; k < 8; ++k) see(static_cast<u8>(w >> (8 * k)));
        before_last = last;
        last = w;
    }
    if (values <= kMostValues)
        for (; i < n; ++i) see(base[i]);
    if (values > kMostValues) return;
    missing_.resize(256);
    for (std::size_t b = 0; b < 256; ++b) missing_[b] = seen[b] == 0;
}

void BaseIndex::build(const u8* base, u64 n) {
    heads_.clear();
    positions_.clear();
    filter_.release();
    missing_.clear();
    repetitive_ = false;
    const u64 reach = std::min<u64>(n, u64{1} << 32);
    const u64 blocks = reach / kBlock;
    if (blocks == 0) return;
    count_work(2 * blocks);
    const unsigned bits = std::max(4U, log2_ceil(blocks));
    shift_ = 64 - bits;
    const std::size_t buckets = std::size_t{1} << bits;
    filter_.reset(bits, 9, 26);

    // Counting sort by bucket; each block is hashed twice rather than its
    // hash kept, which keeps the build's peak memory low.
    heads_.assign(buckets + 1, 0);
    for_each_block_hash(base, blocks, false, [&](u64 h) {
        __builtin_prefetch(&heads_[bucket(h)], 1);
        filter_.prefetch(h);
    }, [&](u64, u64 h) {
        ++heads_[bucket(h)];
        filter_.add(h);
    });
    if (blocks >= kFewestForRepetitive) {
        for (const u64 i : {u64{0}, blocks / 2, blocks - 1})
            repetitive_ = repetitive_ || 2 * u64{heads_[bucket(hash(base + i * kBlock))]} >= blocks;
        if (repetitive_) note_missing_bytes(base, n);
    }
    std::uint32_t total = 0;
    for (std::size_t s = 0; s < buckets; ++s) {
        heads_[s] = total += heads_[s];  // the end of bucket s, for now
    }
    heads_[buckets] = total;
    positions_.resize(static_cast<std::size_t>(blocks));
    // Filled from the back, so that each bucket ends up in base order and
    // heads_[s] at its start.
    for_each_block_hash(base, blocks, true, [&](u64 h) { __builtin_prefetch(&heads_[bucket(h)], 1); },
                        [&](u64 i, u64 h) { positions_[--heads_[bucket(h)]] = static_cast<std::uint32_t>(i * kBlock); });
}

} // namespace vornish::diff::detail
