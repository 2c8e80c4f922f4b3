// The edit script of diff_bytes: ops tile base and target from 0 in order,
// Equal spans really are equal, Equal and non-Equal ops alternate, no op is
// empty, and each kind has the lengths its name says. Exact mode must cost no
// more than Bounded, and on small inputs exactly the minimum that a plain
// longest-common-subsequence table gives.
//
// Input: a control byte, two bytes of base length, the base, then the target.
// Bit 0 of the control byte folds both inputs onto a two-letter alphabet,
// where equal bytes and so diff ambiguity are common.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

#include "diff/diff.h"
#include "pair_input.h"

namespace {

using vornish::diff::DiffMode;
using vornish::diff::EditKind;
using vornish::diff::EditOp;
using vornish::diff::Scratch;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kExactLimit = 1024;
constexpr std::size_t kTableLimit = 256;  // each side, for the LCS table

// Returns the script's cost: bytes deleted plus bytes inserted.
std::uint64_t check_script(const Bytes& base, const Bytes& target, DiffMode mode) {
    Scratch<EditOp> script;
    // Stale contents must be cleared by the call.
    script.push_back(EditOp{EditKind::Insert, 7, 7, 7, 7});
    if (vornish::diff::diff_bytes(base, target, script, mode) != vornish::diff::DiffStatus::Ok) {
        std::abort();
    }
    std::uint64_t i = 0;
    std::uint64_t j = 0;
    std::uint64_t cost = 0;
    for (std::size_t n = 0; n < script.size(); ++n) {
        const EditOp& op = script[n];
        if (op.base_start != i || op.target_start != j) std::abort();
        if (op.base_len > base.size() - i || op.target_len > target.size() - j) std::abort();
        if (n > 0 && (script[n - 1].kind == EditKind::Equal) == (op.kind == EditKind::Equal)) {
            std::abort();
        }
        switch (op.kind) {
            case EditKind::Equal:
                if (op.base_len == 0 || op.base_len != op.target_len) std::abort();
                if (!std::equal(base.begin() + static_cast<std::ptrdiff_t>(i),
                                base.begin() + static_cast<std::ptrdiff_t>(i + op.base_len),
                                target.begin() + static_cast<std::ptrdiff_t>(j))) {
                    std::abort();
                }
                break;
            case EditKind::Delete:
                if (op.base_len == 0 || op.target_len != 0) std::abort();
                break;
            case EditKind::Insert:
                if (op.base_len != 0 || op.target_len == 0) std::abort();
                break;
            case EditKind::Replace:
                if (op.base_len == 0 || op.target_len == 0) std::abort();
                break;
            default: std::abort();
        }
        if (op.kind != EditKind::Equal) cost += op.base_len + op.target_len;
        i += op.base_len;
        j += op.target_len;
    }
    if (i != base.size() || j != target.size()) std::abort();
    if (base.empty() && target.empty() && !script.empty()) std::abort();
    return cost;
}

// B + T - 2 * LCS, the fewest bytes an insert/delete script can touch.
std::uint64_t minimum_cost(const Bytes& base, const Bytes& target) {
    std::vector<std::uint32_t> row(target.size() + 1, 0);
    for (std::size_t a = 0; a < base.size(); ++a) {
        std::uint32_t diagonal = 0;
        for (std::size_t b = 0; b < target.size(); ++b) {
            const std::uint32_t up = row[b + 1];
            row[b + 1] = base[a] == target[b] ? diagonal + 1 : std::max(up, row[b]);
            diagonal = up;
        }
    }
    return base.size() + target.size() - 2 * std::uint64_t{row[target.size()]};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    PairInput input;
    if (!split_pair(data, size, input)) return 0;
    Bytes base(input.base.begin(), input.base.end());
    Bytes target(input.rest.begin(), input.rest.end());
    if ((input.control & 1) != 0) {
        for (auto& byte : base) byte = static_cast<std::uint8_t>('a' + (byte & 1));
        for (auto& byte : target) byte = static_cast<std::uint8_t>('a' + (byte & 1));
    }

    const std::uint64_t bounded = check_script(base, target, DiffMode::Bounded);
    if (base.size() + target.size() > kExactLimit) return 0;
    const std::uint64_t exact = check_script(base, target, DiffMode::Exact);
    if (exact > bounded) std::abort();
    if (base.size() <= kTableLimit && target.size() <= kTableLimit &&
        exact != minimum_cost(base, target)) {
        std::abort();
    }
    return 0;
}
