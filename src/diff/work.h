// A count of the diff's inner steps, for tests and fuzzing: candidates
// visited, words of bytes or bits compared, slide steps. Tests bound it by a
// constant times the input's size, so a stage whose work grows faster than
// its input fails on small inputs, with no clock involved.
//
// It is compiled in only where PACK_COUNT_WORK or the fuzzing macro is
// defined; elsewhere count_work is empty and the count stays 0.
#pragma once

#include <cstdint>

namespace vornish::diff {

#if defined(PACK_COUNT_WORK) || defined(FUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION)
inline constexpr bool kCountsWork = true;
#else
inline constexpr bool kCountsWork = false;
#endif

namespace detail {
inline thread_local std::uint64_t work_done = 0;
} // namespace detail

inline void count_work(std::uint64_t steps) noexcept {
    if constexpr (kCountsWork) detail::work_done += steps;
}

// What tests and fuzz targets allow one diff of `input_bytes` (base and
// target together).
inline constexpr std::uint64_t kWorkPerByte = 24;
inline constexpr std::uint64_t kWorkBase = std::uint64_t{1} << 16;
inline constexpr std::uint64_t work_bound(std::uint64_t input_bytes) noexcept {
    return kWorkPerByte * input_bytes + kWorkBase;
}

// The steps counted on this thread since the last reset.
inline std::uint64_t work_count() noexcept { return detail::work_done; }
inline void reset_work_count() noexcept { detail::work_done = 0; }

} // namespace vornish::diff
