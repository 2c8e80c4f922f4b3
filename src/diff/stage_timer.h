// Wall time of each stage of creating a delta, for the stage profile that
// create_delta_bench prints. It is compiled in only where PACK_TIME_STAGES
// is defined; elsewhere a StageTimer is empty and no clock is read.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <utility>

#ifdef PACK_TIME_STAGES
#include <chrono>
#endif

namespace vornish::diff {

enum class Stage : std::uint8_t {
    Strip,  // the common prefix and suffix
    BaseIndex,
    Scan,
    Anchors,
    Gaps,
    Exact,     // exact mode's Myers search, in place of anchors and gaps
    Periodic,  // the one pass against a periodic base, in place of the rest
    Compact,
    Script,   // the in-order pieces, or the edit script, read from the bitmaps
    Overlay,  // matches laid over the pieces, and the plan's neighbours merged
    LiteralMatches,
    GrowCopies,  // and the merge after it
    CheaperSources,
    Fold,  // copies that deflate would store better as literal bytes
    Encode,
    Count,
};

inline constexpr std::size_t kStageCount = static_cast<std::size_t>(Stage::Count);
inline constexpr std::array<const char*, kStageCount> kStageNames{
    "strip", "index", "scan", "anchors", "gaps", "exact", "periodic", "compact",
    "script", "overlay", "literal", "grow", "sources", "fold", "encode",
};

#ifdef PACK_TIME_STAGES
inline constexpr bool kTimesStages = true;
#else
inline constexpr bool kTimesStages = false;
#endif

namespace detail {
inline thread_local std::array<std::uint64_t, kStageCount> stage_nanoseconds{};
} // namespace detail

// Adds the time from its construction to its end to its stage's total.
class StageTimer {
public:
#ifdef PACK_TIME_STAGES
    explicit StageTimer(Stage stage) noexcept : stage_(stage), start_(std::chrono::steady_clock::now()) {}
    ~StageTimer() {
        const auto elapsed = std::chrono::steady_clock::now() - start_;
        detail::stage_nanoseconds[static_cast<std::size_t>(stage_)] +=
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(elapsed).count());
    }
#else
    explicit StageTimer(Stage) noexcept {}
#endif
    StageTimer(const StageTimer&) = delete;
    StageTimer& operator=(const StageTimer&) = delete;

private:
#ifdef PACK_TIME_STAGES
    Stage stage_;
    std::chrono::steady_clock::time_point start_;
#endif
};

// Runs `step` as `stage`, and returns what it returns.
template <class Step>
decltype(auto) timed(Stage stage, Step&& step) {
    const StageTimer timer(stage);
    return std::forward<Step>(step)();
}

// Nanoseconds per stage on this thread since the last reset.
inline const std::array<std::uint64_t, kStageCount>& stage_times() noexcept { return detail::stage_nanoseconds; }
inline void reset_stage_times() noexcept { detail::stage_nanoseconds = {}; }

} // namespace vornish::diff
