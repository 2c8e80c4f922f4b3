// Myers' O(ND) difference algorithm in its linear-space form, over one
// region of base and target at a time, marking what it matches in the two
// bitmaps. I is the signed index type of the diagonal arrays; int32_t halves
// their footprint whenever the input allows it.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "diff/bitmap.h"
#include "diff/bytes.h"

namespace vornish::diff::detail {

template <class I>
class Myers {
public:
    Myers(const u8* a, const u8* t, Bitmap& am, Bitmap& tm) noexcept : A_(a), T_(t), am_(am), tm_(tm) {}

    // Room for searches of regions up to `cap` - 3 bytes in all, and of
    // (cap - 3) / 2 steps on any region.
    void reserve(u64 cap);

    const u8* base() const noexcept { return A_; }
    const u8* target() const noexcept { return T_; }

    void mark(u64 a, u64 b, u64 len) noexcept {
        if (len == 0) return;
        am_.fill(a, len, true);
        tm_.fill(b, len, true);
    }

    // Takes off the common prefix and suffix, marking them matched.
    void strip(Region& r) noexcept;

    // Divide and conquer over middle snakes, for a minimal script. Returns
    // false, leaving partial marks, when the arrays (see reserve) cannot
    // hold the search.
    bool solve(Region r);

private:
    struct Snake {
        u64 x0, y0, x1, y1;  // relative to the region; x1 - x0 == y1 - y0
    };

    static I as_i(u64 v) noexcept { return static_cast<I>(v); }
    static u64 as_u(I v) noexcept { return static_cast<u64>(v); }

    // False when the arrays cannot hold the search.
    bool middle_snake(const Region& r, Snake& out) noexcept;

    const u8* A_;
    const u8* T_;
    Bitmap& am_;
    Bitmap& tm_;
    std::unique_ptr<I[]> vf_, vb_;
    u64 cap_ = 0;
    std::vector<Region> stack_;
};

extern template class Myers<std::int32_t>;
extern template class Myers<std::int64_t>;

} // namespace vornish::diff::detail
