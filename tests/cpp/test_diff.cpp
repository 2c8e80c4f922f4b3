/*
 * Checks byte-level diffs between a base and a target by comparing them with slow reference
 * computations. Random or hand-made inputs go through diff_bytes in exact or bounded mode, and
 * valid_script replays the resulting ops to prove they cover both sides and rebuild the target.
 * Its Stats then meet lcs_dp, a table-based reference, or fixed op counts. Further tests drive the
 * lower layers directly: compaction and gap alignment, whose marks in a pair of bitmaps say which
 * bytes match, then the match-length and bitmap primitives. Generators have fixed seeds, so the
 * draws within a test must keep their order for its inputs to stay the same.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "counted_heap.h"
#include "diff/bytes.h"
#include "diff/compact.h"
#include "delta_create.h"
#include "diff/diff.h"
#include "diff/gaps.h"

namespace {

using vornish::diff::DiffMode;
using vornish::diff::DiffStatus;
using vornish::diff::EditKind;
using vornish::diff::EditOp;
using vornish::diff::Scratch;
using Bytes = std::vector<std::uint8_t>;

Bytes bytes(std::string_view s) { return Bytes(s.begin(), s.end()); }

// Filled by valid_script and compared with expected values by the tests. A Replace counts both its
// sides, so turning "abc" into "xyz" with one op has distance 6 and ops 1.
struct Stats {
    std::uint64_t distance = 0; // deleted + inserted bytes
    std::uint64_t ops = 0;
    std::uint64_t equal_runs = 0;
};

// Verifies everything the delta encoder relies on and that the script
// rebuilds the target.
::testing::AssertionResult valid_script(const Bytes& base, const Bytes& target, const Scratch<EditOp>& script,
                                        Stats* stats = nullptr) {
    const std::uint64_t B = base.size(), T = target.size();
    // i and j are where the next op must start in base and target. They move only by the lengths
    // of ops already checked.
    std::uint64_t i = 0, j = 0;
    Stats st;
    Bytes rebuilt;
    for (std::size_t n = 0; n < script.size(); ++n) {
        const EditOp& op = script[n];
        const auto where = [&] { return " at op " + std::to_string(n); };
        // Each op must begin exactly where the previous one ended on both sides, also on the side
        // where it has length zero. An Insert still has to carry the current base position.
        if (op.base_start != i || op.target_start != j) return ::testing::AssertionFailure() << "gap or overlap" << where();
        // Tested for every kind before any target bytes are read, since both the Equal comparison
        // and the copy for other ops slice the target with these numbers.
        if (op.target_start + op.target_len > T) return ::testing::AssertionFailure() << "target span past end" << where();
        // Equal and non-Equal ops must alternate. Two Equals in a row should have been one, and a
        // Delete next to an Insert should have been a Replace, so both pairs are rejected.
        if (n > 0 && (script[n - 1].kind == EditKind::Equal) == (op.kind == EditKind::Equal))
            return ::testing::AssertionFailure() << "runs not maximal" << where();
        switch (op.kind) {
        case EditKind::Equal:
            if (op.base_len == 0 || op.base_len != op.target_len) return ::testing::AssertionFailure() << "bad Equal lengths" << where();
            // Has to come before the comparison below, which would otherwise read past the base.
            // Delete and Replace need no such check here: they read no base bytes, and an overlong
            // one leaves i beyond B for the final coverage test.
            if (op.base_start + op.base_len > B) return ::testing::AssertionFailure() << "Equal past base end" << where();
            if (!std::equal(base.begin() + static_cast<std::ptrdiff_t>(op.base_start),
                            base.begin() + static_cast<std::ptrdiff_t>(op.base_start + op.base_len),
                            target.begin() + static_cast<std::ptrdiff_t>(op.target_start)))
                return ::testing::AssertionFailure() << "Equal bytes differ" << where();
            // Equal bytes are taken from the base, not the target, as someone applying the script
            // would have to do.
            rebuilt.insert(rebuilt.end(), base.begin() + static_cast<std::ptrdiff_t>(op.base_start),
                           base.begin() + static_cast<std::ptrdiff_t>(op.base_start + op.base_len));
            ++st.equal_runs;
            break;
        case EditKind::Delete:
            if (op.base_len == 0 || op.target_len != 0) return ::testing::AssertionFailure() << "bad Delete lengths" << where();
            break;
        case EditKind::Insert:
            if (op.base_len != 0 || op.target_len == 0) return ::testing::AssertionFailure() << "bad Insert lengths" << where();
            break;
        case EditKind::Replace:
            if (op.base_len == 0 || op.target_len == 0) return ::testing::AssertionFailure() << "bad Replace lengths" << where();
            break;
        default:
            return ::testing::AssertionFailure() << "unknown kind" << where();
        }
        // Covers three kinds at once: a Delete has target_len 0, so it adds to the distance but
        // appends an empty range.
        if (op.kind != EditKind::Equal) {
            st.distance += op.base_len + op.target_len;
            rebuilt.insert(rebuilt.end(), target.begin() + static_cast<std::ptrdiff_t>(op.target_start),
                           target.begin() + static_cast<std::ptrdiff_t>(op.target_start + op.target_len));
        }
        i += op.base_len;
        j += op.target_len;
    }
    // The loop proves there are no gaps between ops; this proves the last one reaches both ends.
    // An empty script passes only when base and target are both empty.
    if (i != B || j != T) return ::testing::AssertionFailure() << "script covers " << i << "/" << B << " base, " << j << "/" << T << " target";
    if (rebuilt != target) return ::testing::AssertionFailure() << "script does not rebuild the target";
    st.ops = script.size();
    // Written only on success, so after a failure the caller's Stats keep their old values.
    if (stats != nullptr) *stats = st;
    return ::testing::AssertionSuccess();
}

// Runs one diff and validates it, reporting the mode and sizes on failure. It uses EXPECT because
// gtest's ASSERT macros need a void function; after a failure it returns zeroed Stats, and the
// caller's own checks still run.
Stats run_checked(const Bytes& base, const Bytes& target, DiffMode mode) {
    // A leftover op would start at 7 instead of 0 and fail the first continuity check in
    // valid_script.
    Scratch<EditOp> script{EditOp{EditKind::Insert, 7, 7, 7, 7}}; // must be cleared
    EXPECT_EQ(vornish::diff::diff_bytes(base, target, script, mode), DiffStatus::Ok);
    Stats st;
    EXPECT_TRUE(valid_script(base, target, script, &st)) << "mode " << (mode == DiffMode::Exact ? "exact" : "bounded")
                                                         << ", sizes " << base.size() << "/" << target.size();
    return st;
}

// Length of the longest common subsequence, by the classic table reduced to two rows. The smallest
// possible distance follows as a.size() + b.size() - 2 * LCS: for "caaab" and "cab" the LCS is 3,
// giving 5 + 3 - 6 = 2. Time grows with the product of the sizes, so it suits only small inputs.
std::uint64_t lcs_dp(const Bytes& a, const Bytes& b) {
    std::vector<std::uint64_t> prev(b.size() + 1, 0), cur(b.size() + 1, 0);
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j)
            cur[j] = a[i - 1] == b[j - 1] ? prev[j - 1] + 1 : std::max(prev[j], cur[j - 1]);
        // The finished row becomes prev and the older one is overwritten next. Column 0 is never
        // written and stays 0 in both, which is the value for an empty prefix of b.
        std::swap(prev, cur);
    }
    // After the last swap the newest row is in prev, not cur. With an empty a the loop never runs
    // and this is 0.
    return prev[b.size()];
}

// Draws n bytes from `alphabet` consecutive values starting at 'a'. An alphabet of 1 gives a run
// of 'a', and 256 gives every byte value because the cast wraps past 255. Zero is not allowed:
// alphabet - 1 would wrap to the largest unsigned value.
Bytes random_bytes(std::mt19937_64& rng, std::size_t n, unsigned alphabet) {
    Bytes v(n);
    std::uniform_int_distribution<unsigned> d(0, alphabet - 1);
    for (auto& c : v) c = static_cast<std::uint8_t>('a' + d(rng));
    return v;
}

// A copy of `base` with `edits` random deletions, insertions and replacements
// of up to `max_len` bytes each.
Bytes mutate(std::mt19937_64& rng, Bytes base, unsigned edits, std::size_t max_len, unsigned alphabet) {
    for (unsigned e = 0; e < edits; ++e) {
        // The position may equal the size, which appends, and keeps the range valid when earlier
        // edits have emptied the buffer.
        const std::size_t pos = std::uniform_int_distribution<std::size_t>(0, base.size())(rng);
        const std::size_t len = std::uniform_int_distribution<std::size_t>(1, max_len)(rng);
        // Clipped to what is left, so near the end a deletion may be shorter than len, or empty.
        // `edits` is therefore an upper bound on the changes; random bytes may also happen to
        // equal those they replace.
        const std::size_t del = std::min(len, base.size() - pos);
        const auto at = base.begin() + static_cast<std::ptrdiff_t>(pos);
        switch (rng() % 3) {
        case 0: base.erase(at, at + static_cast<std::ptrdiff_t>(del)); break;
        case 1: { Bytes ins = random_bytes(rng, len, alphabet); base.insert(at, ins.begin(), ins.end()); break; }
        default: {
            Bytes ins = random_bytes(rng, len, alphabet);
            base.erase(at, at + static_cast<std::ptrdiff_t>(del));
            // The position is computed again because erase invalidates iterators from the erased
            // point on, `at` included.
            base.insert(base.begin() + static_cast<std::ptrdiff_t>(pos), ins.begin(), ins.end());
        }
        }
    }
    return base;
}

// Lines of words; `rewrite_every` > 0 replaces every such line with a fresh one.
Bytes text_lines(std::uint64_t seed, std::size_t size, std::size_t rewrite_every, std::uint64_t rewrite_seed) {
    // Two independent generators: the first yields the shared text and the second only the
    // rewritten lines.
    std::mt19937_64 rng(seed), rw(rewrite_seed);
    auto line = [](std::mt19937_64& r) {
        std::string s;
        const unsigned words = 3 + static_cast<unsigned>(r() % 9);
        for (unsigned w = 0; w < words; ++w) {
            if (w) s += ' ';
            const unsigned len = 2 + static_cast<unsigned>(r() % 8);
            for (unsigned c = 0; c < len; ++c) s += static_cast<char>('a' + r() % 26);
        }
        return s + '\n';
    };
    Bytes out;
    for (std::size_t n = 0; out.size() < size; ++n) {
        // Drawn even when the line is about to be replaced, so that the first generator stays in
        // step. Two calls with the same seed then agree on every line that is not rewritten,
        // whatever rewrite_every is.
        std::string l = line(rng);
        if (rewrite_every != 0 && n % rewrite_every == 0) l = line(rw);
        out.insert(out.end(), l.begin(), l.end());
    }
    return out;
}

// Delta cost: copies 1 + nonzero offset/size bytes per 64 KiB chunk, new
// bytes 1 header byte per 127 plus the bytes.
// What the delta writer really emits for `script` (instructions only).
std::uint64_t delta_cost(const Bytes& base, const Bytes& target, const Scratch<EditOp>& script) {
    vornish::ByteBuffer out;
    // The function returns a plain number that has no value to spare for failure, so an encoding
    // error ends the test program.
    if (vornish::delta::encode_script(base, target, script, out) != vornish::delta::CreateStatus::Ok) {
        std::abort();
    }
    return out.size();
}

constexpr DiffMode kModes[] = {DiffMode::Exact, DiffMode::Bounded};

// Pins the exact sequence of kinds for the smallest inputs. valid_script alone would not be
// enough: it also accepts "abc" to "abc" as a single Replace of three bytes by three.
TEST(DiffBytes, EdgeShapes) {
    struct Case {
        const char *base, *target;
        std::vector<EditKind> kinds;
    };
    const Case cases[] = {
        {"", "", {}},
        {"", "abc", {EditKind::Insert}},
        {"abc", "", {EditKind::Delete}},
        {"abc", "abc", {EditKind::Equal}},
        {"abc", "xyz", {EditKind::Replace}},
        {"abc", "abcd", {EditKind::Equal, EditKind::Insert}},
        {"xabc", "abc", {EditKind::Delete, EditKind::Equal}},
        {"abXcd", "abYcd", {EditKind::Equal, EditKind::Replace, EditKind::Equal}},
    };
    for (const DiffMode mode : kModes) {
        for (const Case& c : cases) {
            const Bytes a = bytes(c.base), b = bytes(c.target);
            Scratch<EditOp> script;
            ASSERT_EQ(vornish::diff::diff_bytes(a, b, script, mode), DiffStatus::Ok);
            ASSERT_TRUE(valid_script(a, b, script)) << c.base << " -> " << c.target;
            std::vector<EditKind> kinds;
            // Only the kinds are compared; valid_script has already tied the offsets and lengths
            // to the inputs.
            for (const EditOp& op : script) kinds.push_back(op.kind);
            EXPECT_EQ(kinds, c.kinds) << c.base << " -> " << c.target;
        }
    }
}

// Compares the exact mode with lcs_dp on inputs short enough for it. Alphabets of 2 to 4 values
// create many equally good alignments, where a search is most likely to settle on a longer script.
TEST(DiffBytes, ExactIsMinimalOnSmallAlphabets) {
    std::mt19937_64 rng(12345);
    for (int iter = 0; iter < 3000; ++iter) {
        const unsigned alphabet = 2 + static_cast<unsigned>(iter % 3);
        const Bytes a = random_bytes(rng, rng() % 61, alphabet);
        // Odd iterations derive b from a by 1 to 4 edits of at most 5 bytes, so the distance is at
        // most 4 * (5 + 5) = 40. Even ones draw b independently.
        const Bytes b = (iter % 2) ? mutate(rng, a, 1 + static_cast<unsigned>(rng() % 4), 5, alphabet)
                                   : random_bytes(rng, rng() % 61, alphabet);
        const std::uint64_t want = a.size() + b.size() - 2 * lcs_dp(a, b);
        const Stats ex = run_checked(a, b, DiffMode::Exact);
        ASSERT_EQ(ex.distance, want) << "iteration " << iter;
        // A few edits make a short script, which bounded must find exactly;
        // unrelated inputs may become one replacement instead.
        const Stats bd = run_checked(a, b, DiffMode::Bounded);
        if (iter % 2) {
            ASSERT_EQ(bd.distance, want) << "iteration " << iter;
        }
    }
}

// Larger inputs, where lcs_dp would need billions of table cells for 70000 bytes a side. Both
// scripts are validated instead, and the exact distance serves as a lower bound for the bounded
// one.
TEST(DiffBytes, SharedStretchesBothModes) {
    struct Case {
        std::size_t size;
        unsigned alphabet, edits;
        std::size_t max_len;
    };
    const Case cases[] = {
        {5000, 2, 40, 30}, {20000, 4, 200, 10}, {70000, 256, 30, 200}, {70000, 3, 15, 50}, {3000, 1, 20, 20},
    };
    std::mt19937_64 rng(7);
    for (const Case& c : cases) {
        const Bytes a = random_bytes(rng, c.size, c.alphabet);
        const Bytes b = mutate(rng, a, c.edits, c.max_len, c.alphabet);
        const Stats ex = run_checked(a, b, DiffMode::Exact);
        const Stats bd = run_checked(a, b, DiffMode::Bounded);
        EXPECT_GE(bd.distance, ex.distance) << "exact must be minimal";
    }
}

// Anchors fix where the alignment passes, so bounded is not always minimal,
// but a few edits must stay a few edits.
TEST(DiffBytes, BoundedIsNearMinimalForFewEdits) {
    for (std::uint64_t seed = 1; seed <= 6; ++seed) {
        std::mt19937_64 rng(seed);
        // Odd seeds use all byte values, where long matches are nearly always genuine; even seeds
        // use four, where chance matches are common.
        const unsigned alphabet = seed % 2 ? 256 : 4;
        const Bytes a = random_bytes(rng, 100 * 1024, alphabet);
        const Bytes b = mutate(rng, a, 10, 16, alphabet);
        const Stats ex = run_checked(a, b, DiffMode::Exact);
        const Stats bd = run_checked(a, b, DiffMode::Bounded);
        // Allows one eighth more, rounded down: an exact distance of 160 permits 180, while one
        // below 8 permits no excess.
        EXPECT_LE(bd.distance, ex.distance + ex.distance / 8) << "seed " << seed;
    }
}

TEST(DiffBytes, UnrelatedInputs) {
    std::mt19937_64 rng(99);
    for (const unsigned alphabet : {2U, 16U, 256U}) {
        const Bytes a = random_bytes(rng, 3000, alphabet), b = random_bytes(rng, 2500, alphabet);
        const Stats ex = run_checked(a, b, DiffMode::Exact);
        EXPECT_EQ(ex.distance, a.size() + b.size() - 2 * lcs_dp(a, b));
        const Stats bd = run_checked(a, b, DiffMode::Bounded);
        EXPECT_GE(bd.distance, ex.distance);
    }
    // Large and unrelated: bounded only (exact would take far too long).
    const Bytes a = random_bytes(rng, 1 << 20, 256), b = random_bytes(rng, (1 << 20) + 333, 256);
    const Stats bd = run_checked(a, b, DiffMode::Bounded);
    // With m matched bytes the distance is 2 * 2^20 + 333 - 2m, so this bound allows at most 4262
    // matches in about a million bytes.
    EXPECT_GE(bd.distance, 2 * (1U << 20) - 2 * 4096U) << "random data shares almost nothing";
}

// Bounded mode has no distance to meet here; run_checked only demands a valid script. Each pair
// runs both ways, so insertions in one direction are deletions in the other.
TEST(DiffBytes, BoundedStaysValidOnHardInputs) {
    std::mt19937_64 rng(5);
    std::vector<std::pair<Bytes, Bytes>> pairs;
    const Bytes zeros(300000, 0);
    // mutate takes its base by value, so zeros itself is unchanged. The inserted bytes are 'a' or
    // 'b' and break up the zero run.
    pairs.emplace_back(zeros, mutate(rng, zeros, 3000, 20, 2));            // runs with many edits
    Bytes periodic(300000);
    for (std::size_t i = 0; i < periodic.size(); ++i) periodic[i] = static_cast<std::uint8_t>("abc"[i % 3]);
    pairs.emplace_back(periodic, mutate(rng, periodic, 3000, 7, 3));       // no unique blocks at all
    const Bytes text = text_lines(1, 400000, 0, 0);
    pairs.emplace_back(text, text_lines(1, 400000, 10, 2));                // every tenth line rewritten
    pairs.emplace_back(text, mutate(rng, text, 20000, 3, 26));             // dense small edits
    Bytes shuffled = text;                                                 // blocks moved around
    // Bytes 1000 to 199999 are put in reverse order, while the text before and after them stays
    // equal on both sides.
    std::reverse(shuffled.begin() + 1000, shuffled.begin() + 200000);
    pairs.emplace_back(text, shuffled);
    for (const auto& [a, b] : pairs) {
        run_checked(a, b, DiffMode::Bounded);
        run_checked(b, a, DiffMode::Bounded);
    }
}

TEST(DiffBytes, BoundedFallbackStaysNearMinimal) {
    // Enough rewritten lines that the first exact attempt gives up.
    const Bytes a = text_lines(11, 30000, 0, 0), b = text_lines(11, 30000, 10, 12);
    Scratch<EditOp> ex, bd;
    ASSERT_EQ(vornish::diff::diff_bytes(a, b, ex, DiffMode::Exact), DiffStatus::Ok);
    ASSERT_EQ(vornish::diff::diff_bytes(a, b, bd, DiffMode::Bounded), DiffStatus::Ok);
    ASSERT_TRUE(valid_script(a, b, ex));
    ASSERT_TRUE(valid_script(a, b, bd));
    // Compared by encoded size rather than by distance, because the number and placement of ops
    // also cost bytes. Where exact needs 1000 bytes, bounded may use 1050.
    EXPECT_LE(static_cast<double>(delta_cost(a, b, bd)), 1.05 * static_cast<double>(delta_cost(a, b, ex)));
}

TEST(DiffBytes, CompactionMergesAndAligns) {
    // Minimal op counts worked out by hand: each needs edits slid through a run.
    struct Case {
        const char *base, *target;
        std::uint64_t ops;
    };
    const Case cases[] = {
        {"caaab", "cab", 3},             // two 'a' deletions become one
        {"xaaaaay", "xaaabay", 3},       // the deleted 'a' lines up with the inserted 'b'
        {"qaar", "qbar", 3},
        {"xaaay", "xaaaaay", 3},
        {"abababab", "abab", 2},
        {"zabababz", "zababz", 3},
    };
    for (const DiffMode mode : kModes) {
        for (const Case& c : cases) {
            const Bytes a = bytes(c.base), b = bytes(c.target);
            const Stats st = run_checked(a, b, mode);
            EXPECT_EQ(st.ops, c.ops) << c.base << " -> " << c.target;
            // Sliding edits may change how many ops there are but not how many bytes they touch.
            // For "xaaaaay" and "xaaabay" the LCS is 6, so the distance stays 14 - 12 = 2 while
            // one Replace does the work.
            EXPECT_EQ(st.distance, a.size() + b.size() - 2 * lcs_dp(a, b));
        }
    }
}

// Counts ops the way the encoder would see them for a given alignment.
std::uint64_t ops_of(const vornish::diff::detail::Bitmap& am, const vornish::diff::detail::Bitmap& tm) {
    std::uint64_t i = 0, j = 0, ops = 0;
    bool last_equal = false, any = false;
    while (i < am.size() || j < tm.size()) {
        bool equal;
        if (i < am.size() && !am.test(i)) { ++i; equal = false; }
        else if (j < tm.size() && !tm.test(j)) { ++j; equal = false; }
        else { ++i; ++j; equal = true; }
        // An op begins at the first step and at every switch between matched and unmatched.
        // Deletions followed by insertions do not switch, so they count as one, like a Replace.
        // With marks 10101 and 111 the steps alternate five times, giving 5.
        if (!any || equal != last_equal) ++ops;
        any = true;
        last_equal = equal;
    }
    return ops;
}

// Builds the target with matched bytes read from the base: the n-th set bit of tm takes the byte
// at the n-th set bit of am. The result equals t only if every such pair holds equal bytes. am
// must have at least as many set bits as tm, since the search for the next one has no end check.
Bytes rebuilt_from(const Bytes& a, const vornish::diff::detail::Bitmap& am, const Bytes& t,
                   const vornish::diff::detail::Bitmap& tm) {
    Bytes out;
    std::size_t i = 0;
    for (std::size_t j = 0; j < t.size(); ++j) {
        if (!tm.test(j)) { out.push_back(t[j]); continue; }
        while (!am.test(i)) ++i;
        out.push_back(a[i++]);
    }
    return out;
}

// Tests compact alone on given marks, so the outcome does not depend on which alignment a search
// picks. In "aXaaXa" against "aXa", the deleted "aaX" slides right by one to become "aXa" at the
// end, and three ops become two. In "baaaab" against "bb" nothing can slide, so the count stays 3.
TEST(Compaction, SlidesHandMadeAlignments) {
    using vornish::diff::detail::Bitmap;
    struct Case {
        const char *base, *target, *base_kept, *target_kept; // '1' = matched
        std::uint64_t before, after;
    };
    const Case cases[] = {
        {"caaab", "cab", "10101", "111", 5, 3},
        {"xaaaaay", "xaaabay", "1011111", "1111011", 5, 3},
        {"aXaaXa", "aXa", "110001", "111", 3, 2},
        {"baaaab", "bb", "100001", "11", 3, 3},
        {"abcabcab", "ab", "11000000", "11", 2, 2},
        {"aabaab", "ab", "100001", "11", 3, 2},
        {"abaaba", "aa", "100100", "11", 4, 3},
    };
    for (const Case& c : cases) {
        const Bytes a = bytes(c.base), t = bytes(c.target);
        Bitmap am, tm;
        am.reset(a.size());
        tm.reset(t.size());
        for (std::size_t i = 0; i < a.size(); ++i) if (c.base_kept[i] == '1') am.set(i);
        for (std::size_t j = 0; j < t.size(); ++j) if (c.target_kept[j] == '1') tm.set(j);
        // This and the next assertion test the table entry itself, so a mistyped case is not
        // mistaken for a fault in compact.
        ASSERT_EQ(rebuilt_from(a, am, t, tm), t) << "bad hand-made case " << c.base;
        ASSERT_EQ(ops_of(am, tm), c.before) << c.base;
        vornish::diff::detail::compact(a.data(), am, t.data(), tm, ~std::uint64_t{0});
        // Moving marks must keep every pair equal; a lower op count would mean nothing if the
        // target no longer came out.
        EXPECT_EQ(rebuilt_from(a, am, t, tm), t) << c.base;
        EXPECT_EQ(ops_of(am, tm), c.after) << c.base;
    }
}

// The target bytes that aligning a and b as one gap matches; the marks must
// pair equal bytes.
std::uint64_t gap_matches(const Bytes& a, const Bytes& b) {
    vornish::diff::detail::Bitmap am, tm;
    am.reset(a.size());
    tm.reset(b.size());
    vornish::diff::detail::Myers<std::int32_t> myers(a.data(), b.data(), am, tm);
    // The whole of both inputs forms a single gap, so the result reflects gap alignment alone,
    // without the steps diff_bytes takes around it.
    vornish::diff::detail::align_gaps(myers, {0, a.size(), 0, b.size()}, {});
    EXPECT_EQ(rebuilt_from(a, am, b, tm), b) << "marks pair unequal bytes";
    std::uint64_t matched = 0;
    for (std::size_t j = 0; j < b.size(); ++j) matched += tm.test(j);
    return matched;
}

// A gap holds up to 256 bytes, so its bit rows span one to four words; a
// target side of up to 64 bytes has rows of its own, one word each (the
// 66-byte cases straddle that). Too large a gap, or one whose script is
// long for its size, keeps only its common ends.
TEST(GapAlignment, MinimalInsideTheLimits) {
    struct Case {
        std::size_t size;
        unsigned alphabet, edits;
        bool minimal;  // else unrelated, or too large
    };
    // In the minimal cases a has at most 118 bytes and b at most 118 + 4 * 4 = 134, together 252
    // and within the limit. Among the others, 140 a side exceeds it, while 128 a side fits exactly
    // and is cut short because the inputs are unrelated.
    const Case cases[] = {{20, 2, 3, true},    {60, 4, 4, true},     {66, 4, 3, true},    {66, 256, 4, true},
                          {100, 3, 4, true},   {118, 26, 4, true},   {118, 2, 3, true},   {118, 256, 4, true},
                          {100, 256, 0, false}, {60, 26, 0, false},  {140, 4, 0, false},  {128, 26, 0, false}};
    std::mt19937_64 rng(31);
    for (const Case& c : cases) {
        for (int round = 0; round < 50; ++round) {
            const Bytes a = random_bytes(rng, c.size - (c.minimal ? rng() % 8 : 0), c.alphabet);
            const Bytes b = c.edits == 0 ? random_bytes(rng, c.size, c.alphabet) : mutate(rng, a, c.edits, 4, c.alphabet);
            const std::uint64_t matched = gap_matches(a, b);
            if (c.minimal) {
                // Guards the case table: beyond kMaxGap the minimal result expected next would not
                // apply.
                ASSERT_LE(a.size() + b.size(), vornish::diff::detail::kMaxGap);
                EXPECT_EQ(matched, lcs_dp(a, b)) << c.size << " bytes, alphabet " << c.alphabet;
                continue;
            }
            // Counts the common prefix, then the common suffix. The total is capped at the shorter
            // length so that no byte counts twice: "aba" and "aa" share one byte in front and one
            // behind, which makes 2.
            std::uint64_t ends = 0;
            while (ends < std::min(a.size(), b.size()) && a[ends] == b[ends]) ++ends;
            for (std::size_t k = 1; ends < std::min(a.size(), b.size()) && a[a.size() - k] == b[b.size() - k]; ++k) ++ends;
            EXPECT_EQ(matched, ends) << c.size << " bytes, alphabet " << c.alphabet;
        }
    }
    // A base of one run of a value, against a target mostly of that value,
    // with a few bytes more or fewer.
    for (int round = 0; round < 300; ++round) {
        // n is 40 to 119 and m differs by at most 4, so the subtraction cannot wrap and the two
        // sides total at most 242 bytes.
        const std::size_t n = 40 + rng() % 80, m = n + rng() % 9 - 4;
        const Bytes a(n, 7);
        Bytes b(m);
        // About one byte in ten is 0 to 3, values the base lacks. The best match is thus the
        // smaller of n and the number of 7s in b.
        for (auto& x : b) x = static_cast<std::uint8_t>(rng() % 10 == 0 ? rng() % 4 : 7);
        EXPECT_EQ(gap_matches(a, b), lcs_dp(a, b)) << n << " against " << m;
    }
}

TEST(GapAlignment, TablesTakeWhatTheGapNeeds) {
    // A gap of 120 text bytes a side: its rows take two words each, and
    // only the 26 values its target side holds get a mask. Rows as wide as
    // the largest gap there can be and a mask for every value took twice
    // as much here.
    std::mt19937_64 rng(33);
    const Bytes a = random_bytes(rng, 120, 26);
    const Bytes b = mutate(rng, a, 6, 4, 26);
    // Taken after a and b exist, so that the difference covers what the following check adds and
    // not the inputs themselves.
    const std::size_t before = counted_heap::restart();
    EXPECT_EQ(gap_matches(a, b), lcs_dp(a, b));
    EXPECT_LT(counted_heap::peak - before, std::size_t{7} << 10);
}

TEST(DiffBytes, LongRunsOfOneByte) {
    std::mt19937_64 rng(3);
    for (const DiffMode mode : kModes) {
        for (int iter = 0; iter < 20; ++iter) {
            const std::size_t n = 70000 + rng() % 1000, m = 70000 + rng() % 1000;
            const Bytes a(n, 'a'), b(m, 'a');
            const Stats st = run_checked(a, b, mode);
            // The shorter run matches completely, leaving only the difference in length. Picking
            // the order first avoids wrapping the unsigned subtraction.
            EXPECT_EQ(st.distance, n > m ? n - m : m - n);
            // Equal lengths give one Equal; otherwise the surplus must form a single op beside it
            // instead of being scattered through the run.
            EXPECT_EQ(st.ops, n == m ? 1U : 2U);
        }
        // Runs split by other bytes: each difference must stay one op.
        // b is a with three more a's, which is all there is to inserting
        // them anywhere (vector::insert here trips GCC 16's -Warray-bounds).
        Bytes a(100000, 'a'), b(100003, 'a');
        a[50000] = 'b';
        const Stats st = run_checked(a, b, mode);
        // The 99999 a's of the base all match, so the distance is 100000 + 100003 - 2 * 99999 = 5:
        // the b deleted and four a's inserted.
        EXPECT_EQ(st.distance, 5U);
        EXPECT_EQ(st.ops, 3U); // the inserted a's slide over to replace the b
    }
}

// The script starts with 100 stale ops and must end with exactly one, which shows that diff_bytes
// replaces the contents rather than appending. The call also leaves out the mode, using the
// default.
TEST(DiffBytes, ReusedScriptVectorIsCleared) {
    Scratch<EditOp> script(100, EditOp{EditKind::Replace, 1, 2, 3, 4});
    const Bytes a = bytes("same"), b = bytes("same");
    ASSERT_EQ(vornish::diff::diff_bytes(a, b, script), DiffStatus::Ok);
    ASSERT_EQ(script.size(), 1U);
    EXPECT_EQ(script[0].kind, EditKind::Equal);
}

} // namespace

TEST(Bytes, MatchLengthsAgreeWithAByteByByteCount) {
    using vornish::diff::detail::match_bwd;
    using vornish::diff::detail::match_fwd;
    std::mt19937_64 rng(14);
    // Lengths on both sides of the 8- and 16-byte steps, the first
    // difference anywhere in them or nowhere.
    for (int round = 0; round < 20000; ++round) {
        const std::size_t n = rng() % 70;
        // The 16 bytes past n are the same in a and b, so a forward count that ran on beyond its
        // limit would come out too large.
        Bytes a(n + 16), b;
        for (auto& byte : a) byte = static_cast<std::uint8_t>(rng());
        b = a;
        const std::size_t at = rng() % (n + 1);
        // XOR with 1 to 255 always changes the byte. When at equals n nothing is changed and the
        // whole length must match; that is also the only case for n = 0.
        if (at < n) b[at] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        const std::size_t back = rng() % (n + 1);
        Bytes c = a;
        // Places the difference by its distance from the end: with n = 20 and back = 3 it alters
        // byte 16, and bytes 17 to 19 match.
        if (back < n) c[n - 1 - back] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        std::size_t fwd = 0, bwd = 0;
        while (fwd < n && a[fwd] == b[fwd]) ++fwd;
        while (bwd < n && a[n - 1 - bwd] == c[n - 1 - bwd]) ++bwd;
        ASSERT_EQ(match_fwd(a.data(), b.data(), n), fwd) << n << " bytes, differing at " << at;
        // The backward count takes pointers just past the last byte, the forward one pointers to
        // the first.
        ASSERT_EQ(match_bwd(a.data() + n, c.data() + n, n), bwd)
            << n << " bytes, differing " << back << " from the end";
    }
}

TEST(Bitmap, RunsMatchABitByBitCount) {
    using vornish::diff::detail::Bitmap;
    std::mt19937_64 rng(12);
    // Dense random bits end runs inside words; sparse ones make runs of
    // several words, which are read a word at a time, and in 900 bits runs of
    // more than four, read four words at a time. There every third start and
    // end are taken, which still meet every place in a word.
    for (const std::size_t n : {std::size_t{1}, std::size_t{64}, std::size_t{130}, std::size_t{300},
                                std::size_t{900}}) {
        // Every start is paired with every later end, so the work grows with the square of n. A
        // step of 3 at 900 bits gives 45451 pairs, the same as a step of 1 at 300.
        const std::size_t step = n > 300 ? 3 : 1;
        for (const unsigned flip_one_in : {2U, 40U, 200U, 1000U, 3000U}) {
            Bitmap bits;
            bits.reset(n);
            bool v = rng() % 2 == 0;
            for (std::size_t i = 0; i < n; ++i) {
                // The value flips with a chance of one in flip_one_in, which makes runs about that
                // long on average. At 3000 a map often holds a single run.
                if (rng() % flip_one_in == 0) v = !v;
                if (v) bits.set(i);
            }
            for (std::size_t a = 0; a <= n; a += step) {
                for (std::size_t b = a; b <= n; b += step) {
                    for (const bool value : {false, true}) {
                        std::uint64_t forward = 0, backward = 0;
                        while (a + forward < b && bits.test(a + forward) == value) ++forward;
                        while (b - backward > a && bits.test(b - backward - 1) == value) ++backward;
                        // run counts upward from a and stops at b; run_back starts with bit b - 1
                        // and goes down to a. Where a equals b, both must return 0.
                        ASSERT_EQ(bits.run(a, b, value), forward) << n << " bits, run from " << a << " to " << b;
                        ASSERT_EQ(bits.run_back(b, a, value), backward)
                            << n << " bits, run back from " << b << " to " << a;
                    }
                }
            }
        }
    }
}

TEST(Bitmap, FillChangesExactlyItsRange) {
    using vornish::diff::detail::Bitmap;
    std::mt19937_64 rng(13);
    // Not a multiple of 64, so fills also reach a last word that is only partly used.
    constexpr std::size_t n = 300;
    for (int round = 0; round < 2000; ++round) {
        Bitmap bits;
        bits.reset(n);
        std::vector<bool> expected(n);
        for (std::size_t i = 0; i < n; ++i)
            if (rng() % 2 == 0) {
                bits.set(i);
                expected[i] = true;
            }
        // The length may be 0 and the range may end exactly at n, so empty fills and fills up to
        // the last bit both occur.
        const std::size_t pos = rng() % (n + 1), len = rng() % (n - pos + 1);
        const bool value = rng() % 2 == 0;
        bits.fill(pos, len, value);
        for (std::size_t i = pos; i < pos + len; ++i) expected[i] = value;
        // Looks at every bit, not only the filled range, to catch a fill that spills over either
        // edge.
        for (std::size_t i = 0; i < n; ++i)
            ASSERT_EQ(bits.test(i), expected[i]) << "fill of " << len << " from " << pos << ", bit " << i;
    }
}

TEST(Bitmap, ClearRunsCountsEachRunOfClearBitsOnce) {
    using vornish::diff::detail::Bitmap;
    std::mt19937_64 rng(11);
    // Sizes on both sides of 64 check that a clear run crossing from one word to the next is
    // counted once, not twice.
    for (const std::size_t n : {std::size_t{0}, std::size_t{1}, std::size_t{63}, std::size_t{64}, std::size_t{65},
                                std::size_t{200}, std::size_t{1000}}) {
        for (const unsigned density : {0U, 1U, 2U, 8U, 9U}) {
            Bitmap bits;
            bits.reset(n);
            // Density 0 leaves every bit clear, which is one run, or none when n is 0. Densities 1
            // and 9 set every bit and so give no runs; 2 and 8 set about one bit in that many.
            for (std::size_t i = 0; i < n; ++i)
                if (density == 9 || (density != 0 && rng() % density == 0)) bits.set(i);
            std::uint64_t runs = 0;
            // Counts run starts: a clear bit that is first or follows a set one. Bits 01001 have
            // starts at positions 0 and 2, so two runs.
            for (std::size_t i = 0; i < n; ++i) runs += !bits.test(i) && (i == 0 || bits.test(i - 1));
            EXPECT_EQ(bits.clear_runs(), runs) << n << " bits, density " << density;
        }
    }
}
