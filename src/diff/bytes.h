// Byte-span helpers shared by the stages of the diff.
#pragma once

#include <algorithm>
#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>

#include "diff/work.h"

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace vornish::diff::detail {

using u8 = std::uint8_t;
using u64 = std::uint64_t;

inline u64 load64(const u8* p) noexcept {
    u64 v;
    std::memcpy(&v, p, sizeof v);
    return v;
}

#if defined(__SSE2__)
// Bits set where the 16 bytes at p and q differ. SSE2 is part of every
// x86-64: a long match takes half the steps of one word at a time.
inline unsigned differing16(const u8* p, const u8* q) noexcept {
    const __m128i x = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    const __m128i y = _mm_loadu_si128(reinterpret_cast<const __m128i*>(q));
    return static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(x, y))) ^ 0xFFFFU;
}
#endif

// Number of equal leading bytes of a[0..n) and b[0..n).
inline u64 match_fwd(const u8* a, const u8* b, u64 n) noexcept {
    u64 i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        if (const unsigned d = differing16(a + i, b + i); d != 0) {
            i += static_cast<u64>(std::countr_zero(d));
            count_work(i / 8 + 1);
            return i;
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            const u64 z = load64(a + i) ^ load64(b + i);
            if (z != 0) {
                count_work(i / 8 + 1);
                return i + static_cast<u64>(std::countr_zero(z) >> 3);
            }
            i += 8;
        }
    }
    while (i < n && a[i] == b[i]) ++i;
    count_work(i / 8 + 1);
    return i;
}

// Number of equal trailing bytes of the n bytes ending just before a_end and b_end.
inline u64 match_bwd(const u8* a_end, const u8* b_end, u64 n) noexcept {
    u64 i = 0;
#if defined(__SSE2__)
    for (; i + 16 <= n; i += 16) {
        if (const unsigned d = differing16(a_end - i - 16, b_end - i - 16); d != 0) {
            i += static_cast<u64>(std::countl_zero(static_cast<std::uint16_t>(d)));
            count_work(i / 8 + 1);
            return i;
        }
    }
#endif
    if constexpr (std::endian::native == std::endian::little) {
        while (i + 8 <= n) {
            const u64 z = load64(a_end - i - 8) ^ load64(b_end - i - 8);
            if (z != 0) {
                count_work(i / 8 + 1);
                return i + static_cast<u64>(std::countl_zero(z) >> 3);
            }
            i += 8;
        }
    }
    while (i < n && a_end[-1 - static_cast<std::ptrdiff_t>(i)] == b_end[-1 - static_cast<std::ptrdiff_t>(i)]) ++i;
    count_work(i / 8 + 1);
    return i;
}

// Asks for the lines ahead of a pass that reads `data` in order: the
// hardware's prefetch stops at each page's end, where a pass whose data
// have left the caches would wait on memory. to(i) at each position asks
// once for every line up to kAhead bytes past it.
class ReadAhead {
public:
    static constexpr u64 kAhead = 2048;
    static constexpr u64 kLine = 64;

    ReadAhead(const u8* data, u64 size, u64 from = 0) noexcept : data_(data), size_(size), next_(from) {}

    void to(u64 i) noexcept {
        const u64 until = std::min(i + kAhead, size_);
        for (; next_ < until; next_ += kLine) __builtin_prefetch(data_ + next_);
    }

private:
    const u8* data_;
    u64 size_;
    u64 next_;
};

// The same for a pass in order over an array of T, by index: a plan of
// many pieces, say, whose arrays another process's run has pushed out of
// the caches since they were written. to(i) asks for the item some 2 KiB
// on; asking again for a line already asked for costs less than tracking
// which were.
template <class T>
class ItemsAhead {
public:
    explicit ItemsAhead(std::span<const T> items) noexcept : items_(items) {}

    [[gnu::always_inline]] void to(std::size_t i) const noexcept {
        if (i + kAhead < items_.size()) __builtin_prefetch(items_.data() + i + kAhead);
    }

private:
    static constexpr std::size_t kAhead = (ReadAhead::kAhead + sizeof(T) - 1) / sizeof(T);
    std::span<const T> items_;
};

// match_fwd for runs that may go on for much of the input: past their first
// bytes, the lines of both are asked for ahead of the comparison.
inline u64 match_fwd_far(const u8* a, const u8* b, u64 n) noexcept {
    constexpr u64 kNear = 256, kStep = 1024;
    const u64 near = std::min(n, kNear);
    u64 i = match_fwd(a, b, near);
    if (i < near) return i;
    ReadAhead a_ahead(a, n, i), b_ahead(b, n, i);
    while (i < n) {
        a_ahead.to(i);
        b_ahead.to(i);
        const u64 step = std::min(kStep, n - i);
        const u64 m = match_fwd(a + i, b + i, step);
        i += m;
        if (m < step) break;
    }
    return i;
}

// The least r with 2^r >= v.
inline unsigned log2_ceil(u64 v) noexcept {
    unsigned r = 0;
    while ((u64{1} << r) < v) ++r;
    return r;
}

// A stretch of equal bytes: base[a, a+len) == target[b, b+len).
struct Match {
    u64 a, b, len;
};

// Base [a0, a1) against target [b0, b1).
struct Region {
    u64 a0, a1, b0, b1;
};

} // namespace vornish::diff::detail
