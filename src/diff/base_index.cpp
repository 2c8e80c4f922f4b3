#include "diff/base_index.h"

#include <algorithm>
#include <array>
#include <memory>

#include "diff/scratch.h"

namespace vornish::diff::detail {
namespace {

// Calls use(i, hash) for each block i of [first, first + blocks), in order
// or backwards, and with kAhead, early(hash) that many blocks before: on a
// base whose index outgrows the caches the build's reads and writes land
// all over tables larger than them, and early() starts loading what use()
// will wait on.
template <u64 kAhead, class Early, class Use>
void for_each_block_hash(const u8* base, u64 first, u64 blocks, bool backwards, Early&& early, Use&& use) {
    auto block = [&](u64 k) { return first + (backwards ? blocks - 1 - k : k); };
    // The base itself is read in order, but a page at a time: the hardware's
    // prefetch stops at each page's end, where the read of the next waits on
    // memory. A call's base has mostly left the caches since it was read in,
    // however small: a pack writer's, or the corpus's, one call each. A line
    // every four blocks, a KiB ahead; always inlined, for the reason
    // BaseIndex::prefetch is.
    constexpr u64 kReadAhead = 64;
    auto read_ahead = [&](u64 k) __attribute__((always_inline)) {
        if (k % 4 == 0 && k + kReadAhead < blocks) __builtin_prefetch(base + block(k + kReadAhead) * BaseIndex::kBlock);
    };
    if constexpr (kAhead == 0) {
        for (u64 k = 0; k < blocks; ++k) {
            read_ahead(k);
            use(block(k), BaseIndex::hash(base + block(k) * BaseIndex::kBlock));
        }
    } else {
        std::array<u64, kAhead> ring{};
        // Slot k % kAhead holds block k - kAhead's hash until block k's is put there.
        for (u64 k = 0; k < blocks + kAhead; ++k) {
            if (k >= kAhead) use(block(k - kAhead), ring[k % kAhead]);
            if (k < blocks) {
                read_ahead(k);
                const u64 h = BaseIndex::hash(base + block(k) * BaseIndex::kBlock);
                early(h);
                ring[k % kAhead] = h;
            }
        }
    }
}

// Turns the counts a[0, n) into running totals from `total` on, and
// returns the last. Four at a time where SSE2 allows: one at a time, each
// sum waits on the one before, and a small base has more buckets than
// blocks.
std::uint32_t running_totals(std::uint32_t* a, std::size_t n, std::uint32_t total) noexcept {
    std::size_t s = 0;
#if defined(__SSE2__)
    __m128i carry = _mm_set1_epi32(static_cast<int>(total));
    for (; s + 4 <= n; s += 4) {
        __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(a + s));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 4));
        x = _mm_add_epi32(x, _mm_slli_si128(x, 8));
        x = _mm_add_epi32(x, carry);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(a + s), x);
        carry = _mm_shuffle_epi32(x, _MM_SHUFFLE(3, 3, 3, 3));
    }
    total = static_cast<std::uint32_t>(_mm_cvtsi128_si32(carry));
#endif
    for (; s < n; ++s) a[s] = total += a[s];
    return total;
}

// Blocks past which the build starts its tables' loads early: a base of
// more than 1 MiB and its tables outgrow a core's 2 MiB cache.
constexpr u64 kEarlyLoadBlocks = u64{1} << 16;

// The blocks [first, end) of a base of `blocks` blocks.
template <class Early, class Use>
void for_each_block_hash(const u8* base, u64 blocks, u64 first, u64 end, bool backwards, Early&& early, Use&& use) {
    if (blocks > kEarlyLoadBlocks)
        for_each_block_hash<32>(base, first, end - first, backwards, early, use);
    else
        for_each_block_hash<0>(base, first, end - first, backwards, early, use);
}

template <class Early, class Use>
void for_each_block_hash(const u8* base, u64 blocks, bool backwards, Early&& early, Use&& use) {
    for_each_block_hash(base, blocks, 0, blocks, backwards, early, use);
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
    // Text beside padding shows more values within some hundreds of bytes
    // of wherever it stands: stretches spread over the base tell most such
    // bases before the padding is read through.
    constexpr u64 kSamples = 8, kSampled = 1024;
    if (n >= kSamples * kSampled) {
        count_work(kSamples * kSampled / 8);
        for (u64 k = 0; k < kSamples && values <= kMostValues; ++k)
            for (u64 j = n / kSamples * k; j < n / kSamples * k + kSampled; ++j) see(base[j]);
        if (values > kMostValues) return;
    }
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

// Bucket bits past which the index is built by partitions: with more, it
// outgrows the shared cache, and counting blocks into buckets at random
// would wait on memory at every block. Below, the direct sort is faster.
// And bucket bits of one partition, at least: its buckets' bounds fit in
// the core's own cache. Fuzzing builds partition small bases, so that
// their small inputs are built that way too.
#ifdef FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION
constexpr unsigned kDirectBucketBits = 6, kLeastPartBucketBits = 2;
#else
constexpr unsigned kDirectBucketBits = 21, kLeastPartBucketBits = 14;
#endif
// Partitions of the partitioned build, as a power of two: few enough that
// each has a stream of writes of its own that the caches keep open.
constexpr unsigned kMostPartitionBits = 8;

namespace {
bool built_by_partitions(unsigned bucket_bits) noexcept { return bucket_bits > kDirectBucketBits; }
} // namespace

bool BaseIndex::outgrows_shared_cache() const noexcept { return !empty() && built_by_partitions(64 - shift_); }

void BaseIndex::build(const u8* base, u64 n) {
    heads_.clear();
    positions_.clear();
    filter_.release();
    missing_.clear();
    repetitive_ = false;
    const u64 reach = std::min<u64>(n, u64{1} << 32);
    const u64 blocks = reach / kBlock;
    if (blocks == 0) return;
    const unsigned bits = std::max(4U, log2_ceil(blocks));
    shift_ = 64 - bits;
    filter_.reset(bits, 9, 26);
    if (built_by_partitions(bits))
        sort_by_partitions(base, blocks, bits);
    else if (blocks <= kEarlyLoadBlocks)
        sort_directly<true>(base, blocks, bits);
    else
        sort_directly<false>(base, blocks, bits);
    if (blocks >= kFewestForRepetitive) {
        for (const u64 i : {u64{0}, blocks / 2, blocks - 1}) {
            const std::size_t s = bucket(hash(base + i * kBlock));
            repetitive_ = repetitive_ || 2 * u64{heads_[s + 1] - heads_[s]} >= blocks;
        }
        if (repetitive_) note_missing_bytes(base, n);
    }
}

// A counting sort by bucket. On a base whose index stays in a core's cache
// the build waits on its instructions: each block's bucket is kept from the
// count to the placing, where hashed again the standard-library corpus's
// bases took a fifth longer to index. On larger ones it waits on memory,
// and each block is hashed twice rather than its bucket kept, which keeps
// the build's peak memory low and needs no array faulted in afresh: at 4
// MiB a side, kept buckets took the index a fifth to a half longer.
template <bool kKeepBuckets>
void BaseIndex::sort_directly(const u8* base, u64 blocks, unsigned bits) {
    count_work(2 * blocks);
    const std::size_t buckets = std::size_t{1} << bits;
    heads_.assign(buckets + 1, 0);
    // A base of so few blocks has at most as many buckets: each is kept in
    // two bytes, written before it is read.
    static_assert(kEarlyLoadBlocks <= u64{1} << 16);
    std::unique_ptr<std::uint16_t[]> kept;
    if constexpr (kKeepBuckets) kept = std::make_unique_for_overwrite<std::uint16_t[]>(static_cast<std::size_t>(blocks));
    // A run of equal blocks, padding say, meets one bucket block after
    // block: its count is kept aside while the run lasts, since each update
    // of the same word in memory waits on the one before it. Runs of
    // kLongRun blocks or more are noted, and the second pass places their
    // blocks without reading them again: on 4 MiB of text beside as much
    // padding, that pass read the whole base from memory once more. Kept
    // buckets are read instead.
    struct Run {
        u64 first, count, hash;
    };
    constexpr u64 kLongRun = 64;
    std::array<Run, 256> long_runs;  // the first ones; later ones are read again
    std::size_t long_run_count = 0;
    u64 run_hash = 0;
    std::size_t run_bucket = buckets;  // none yet
    std::uint32_t run_count = 0;
    auto end_count = [&](u64 next) {
        heads_[run_bucket] += run_count;  // heads_[buckets] takes the first run's nothing
        if (!kKeepBuckets && run_count >= kLongRun && long_run_count < long_runs.size())
            long_runs[long_run_count++] = Run{next - run_count, run_count, run_hash};
    };
    for_each_block_hash(base, blocks, false, [&](u64 h) {
        __builtin_prefetch(&heads_[bucket(h)], 1);
        filter_.prefetch(h);
    }, [&](u64 i, u64 h) {
        if (run_bucket == buckets || h != run_hash) {
            end_count(i);
            run_hash = h;
            run_bucket = bucket(h);
            run_count = 0;
            filter_.add(h);
        }
        ++run_count;
        if constexpr (kKeepBuckets) kept[static_cast<std::size_t>(i)] = static_cast<std::uint16_t>(run_bucket);
    });
    end_count(blocks);
    heads_[buckets] = running_totals(heads_.data(), buckets, 0);  // heads_[s]: the end of bucket s, for now
    positions_.resize(static_cast<std::size_t>(blocks));
    // Filled from the back, so that each bucket ends up in base order and
    // heads_[s] at its start; a run's place is kept aside as its count was.
    run_bucket = buckets;
    std::uint32_t run_end = heads_[buckets];  // written back unchanged at the first run
    if constexpr (kKeepBuckets) {
        for (std::size_t i = static_cast<std::size_t>(blocks); i-- > 0;) {
            if (const std::size_t s = kept[i]; s != run_bucket) {
                heads_[run_bucket] = run_end;
                run_bucket = s;
                run_end = heads_[s];
            }
            positions_[--run_end] = static_cast<std::uint32_t>(i * kBlock);
        }
    } else {
        auto enter = [&](u64 h) {
            if (run_bucket != buckets && h == run_hash) return;
            heads_[run_bucket] = run_end;
            run_hash = h;
            run_bucket = bucket(h);
            run_end = heads_[run_bucket];
        };
        // The stretches between the long runs, last first, each followed by
        // the run before it; one call site, so that the pass is inlined and
        // its locals stay in registers (with two, it took text bases a third
        // longer).
        for (std::size_t r = long_run_count, end = blocks;; --r) {
            const u64 first = r == 0 ? 0 : long_runs[r - 1].first + long_runs[r - 1].count;
            for_each_block_hash(base, blocks, first, end, true,
                                [&](u64 h) { __builtin_prefetch(&heads_[bucket(h)], 1); }, [&](u64 i, u64 h) {
                                    enter(h);
                                    positions_[--run_end] = static_cast<std::uint32_t>(i * kBlock);
                                });
            if (r == 0) break;
            const Run& run = long_runs[r - 1];
            enter(run.hash);
            for (u64 i = first; i-- > run.first;) positions_[--run_end] = static_cast<std::uint32_t>(i * kBlock);
            end = run.first;
        }
    }
    heads_[run_bucket] = run_end;
}

// The same sort in two steps that each write in few places at once: the
// blocks go to partitions of consecutive buckets by the top bits of their
// bucket, in base order, then each partition is sorted by its buckets,
// whose bounds fit in cache. Each block is hashed once. Its bucket waits in
// heads_, as long as the blocks at least and not yet needed, until the
// blocks are partitioned; then a block keeps only its bucket's place in its
// partition, in 16 bits. Kept whole beside its position, the bucket took an
// array of twice the positions' size: 0.37 bytes more per base byte at the
// build's peak.
void BaseIndex::sort_by_partitions(const u8* base, u64 blocks, unsigned bits) {
    constexpr unsigned kPlaceBits = 16;
    const unsigned part_bits =
        std::max(std::min(kMostPartitionBits, bits - kLeastPartBucketBits), bits > kPlaceBits ? bits - kPlaceBits : 0);
    const unsigned in_part_bits = bits - part_bits;
    const std::size_t buckets = std::size_t{1} << bits, parts = std::size_t{1} << part_bits;
    const std::uint32_t in_part_mask = (std::uint32_t{1} << in_part_bits) - 1;
    count_work(3 * blocks);
    heads_.assign(buckets + 1, 0);
    std::vector<std::uint32_t> part_ends(parts + 1, 0);
    // The filter is the one table written at random.
    for_each_block_hash(base, blocks, false, [&](u64 h) { filter_.prefetch(h); }, [&](u64 i, u64 h) {
        const auto s = static_cast<std::uint32_t>(bucket(h));
        heads_[static_cast<std::size_t>(i)] = s;
        ++part_ends[(s >> in_part_bits) + 1];
        filter_.add(h);
    });
    std::uint32_t largest = 0;
    for (std::size_t p = 1; p <= parts; ++p) {
        largest = std::max(largest, part_ends[p]);
        part_ends[p] += part_ends[p - 1];
    }
    positions_.resize(static_cast<std::size_t>(blocks));
    Scratch<std::uint16_t> places(static_cast<std::size_t>(blocks));
    {
        std::vector<std::uint32_t> fill(part_ends.begin(), part_ends.end() - 1);
        for (std::size_t i = 0; i < blocks; ++i) {
            const std::uint32_t s = heads_[i];
            const std::uint32_t at = fill[s >> in_part_bits]++;
            positions_[at] = static_cast<std::uint32_t>(i * kBlock);
            places[at] = static_cast<std::uint16_t>(s & in_part_mask);
        }
    }
    std::fill(heads_.begin(), heads_.end(), 0);
    // Each partition as the direct sort does the whole base: bounds first
    // at the ends of the buckets, then filled from the back to their starts,
    // from a copy of the partition's blocks.
    Scratch<std::uint32_t> held(largest);
    for (std::size_t p = 0; p < parts; ++p) {
        const std::uint32_t first = part_ends[p], end = part_ends[p + 1];
        std::uint32_t* const part_heads = heads_.data() + (p << in_part_bits);
        for (std::uint32_t k = first; k < end; ++k) ++part_heads[places[k]];
        running_totals(part_heads, std::size_t{in_part_mask} + 1, first);
        std::copy(positions_.begin() + first, positions_.begin() + end, held.begin());
        for (std::uint32_t k = end; k-- > first;) positions_[--part_heads[places[k]]] = held[k - first];
    }
    heads_[buckets] = static_cast<std::uint32_t>(blocks);
}

} // namespace vornish::diff::detail
