// The delta plan on small inputs, fast enough to reach depth under the
// sanitizers: the base index, the anchors, the moved and short matches and
// the cost-based choice. The plan must tile the target with copies that hold
// the target's bytes, encode to a delta that rebuilds it, and cost no more
// than the in-order script it starts from (against a periodic base, than its
// literal bytes, with no long stretch of the pattern left literal, and
// finished as made), and its counted work stays within the bound the tests
// use.
//
// Input: a control byte, two bytes of base length, the base (at most 4 KiB
// used), then the rest: with bit 0 of the control byte set, a recipe of base
// pieces in any order and literals; else the target itself.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "diff/copies.h"
#include "diff/diff.h"
#include "diff/periodic.h"
#include "diff/work.h"
#include "pair_input.h"

namespace {

using vornish::diff::Piece;
using vornish::diff::Scratch;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxSide = 4096;

std::uint64_t plan_cost(const Scratch<Piece>& plan) {
    std::uint64_t cost = 0;
    for (const Piece& p : plan) {
        cost += p.copy ? vornish::diff::detail::copy_cost(p.base_start, p.length)
                       : vornish::diff::detail::literal_cost(p.length);
    }
    return cost;
}

// Whether some kLongCopy bytes of bytes[0, len) stand in the base's first
// period and after it.
bool holds_pattern_stretch(const Bytes& base, std::uint64_t period, const std::uint8_t* bytes, std::uint64_t len) {
    constexpr std::uint64_t kLong = vornish::diff::detail::kLongCopy;
    for (std::uint64_t x = 0; x + kLong <= len; ++x)
        for (std::uint64_t f = 0; f < period; ++f)
            if (base[f] == bytes[x] && std::memcmp(base.data() + f, bytes + x, kLong) == 0) return true;
    return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairInput input;
    if (!split_pair(data, size, input)) return 0;
    const Bytes base(input.base.begin(), input.base.begin() + static_cast<std::ptrdiff_t>(std::min(input.base.size(), kMaxSide)));
    Bytes target = (input.control & 1) != 0 ? build_target(base, input.rest, kMaxSide)
                                            : Bytes(input.rest.begin(), input.rest.end());
    if (target.size() > kMaxSide) target.resize(kMaxSide);

    Scratch<Piece> plan;
    vornish::diff::reset_work_count();
    if (vornish::diff::plan_delta(base, target, plan) != vornish::diff::DiffStatus::Ok) std::abort();
    if (vornish::diff::work_count() > vornish::diff::work_bound(base.size() + target.size())) std::abort();
    std::uint64_t pos = 0;
    for (std::size_t i = 0; i < plan.size(); ++i) {
        const Piece& p = plan[i];
        if (p.target_start != pos || p.length == 0 || p.length > target.size() - pos) std::abort();
        if (p.copy) {
            if (p.base_start > base.size() || p.length > base.size() - p.base_start) std::abort();
            for (std::uint64_t k = 0; k < p.length; ++k)
                if (base[p.base_start + k] != target[pos + k]) std::abort();
        }
        if (i > 0 && !p.copy && !plan[i - 1].copy) std::abort();  // literals merge
        pos += p.length;
    }
    if (pos != target.size()) std::abort();

    if (const std::uint64_t period = vornish::diff::detail::base_period(base.data(), base.size())) {
        // Against a periodic base, no literal piece holds a long stretch of
        // the pattern, and the copies cost less than their bytes. The plan is
        // finished as made: tidying it changes nothing.
        for (const Piece& p : plan)
            if (!p.copy && holds_pattern_stretch(base, period, target.data() + p.target_start, p.length)) std::abort();
        if (plan_cost(plan) > vornish::diff::detail::literal_cost(target.size())) std::abort();
        Scratch<Piece> tidied = plan;
        vornish::diff::detail::finish_plan(tidied);
        if (tidied.size() != plan.size()) std::abort();
        for (std::size_t i = 0; i < plan.size(); ++i)
            if (tidied[i].target_start != plan[i].target_start || tidied[i].length != plan[i].length ||
                tidied[i].copy != plan[i].copy || tidied[i].base_start != plan[i].base_start)
                std::abort();
    } else {
        // The in-order script is where the plan starts; every later step
        // only lowers the cost.
        vornish::diff::Scratch<vornish::diff::EditOp> script;
        if (vornish::diff::diff_bytes(base, target, script) != vornish::diff::DiffStatus::Ok) std::abort();
        Scratch<Piece> in_order;
        vornish::diff::detail::pieces_of(script, in_order);
        if (plan_cost(plan) > plan_cost(in_order)) std::abort();
    }

    vornish::ByteBuffer delta;
    if (!vornish::delta::write_header(base.size(), target.size(), delta)) std::abort();
    const std::size_t header = delta.size();
    if (vornish::delta::encode_plan(base, target, plan, delta) != vornish::delta::CreateStatus::Ok) std::abort();
    if (delta.size() - header != plan_cost(plan)) std::abort();  // the cost model is the writer's
    Bytes rebuilt(target.size());
    if (vornish::delta::apply_instructions(base, delta.bytes().subspan(header), rebuilt)) std::abort();
    if (rebuilt != target) std::abort();
    return 0;
}
