// What a pack stores is each delta deflated: the plan's last step trades a
// few raw bytes for a smaller deflated delta where that pays.
#include <gtest/gtest.h>
#include <zlib.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "diff/copies.h"
#include "diff/diff.h"
#include "plans.h"

namespace {

using vornish::diff::Piece;
using vornish::diff::Scratch;
using vornish::testing::copies;
using Bytes = std::vector<std::uint8_t>;

std::size_t deflated(std::span<const std::uint8_t> data) {
    uLongf size = compressBound(static_cast<uLong>(data.size()));
    Bytes out(size);
    EXPECT_EQ(compress2(out.data(), &size, data.data(), static_cast<uLong>(data.size()), 6), Z_OK);
    return size;
}

Bytes encoded(const Bytes& base, const Bytes& target, const Scratch<Piece>& plan) {
    vornish::ByteBuffer out;
    EXPECT_TRUE(vornish::delta::write_header(base.size(), target.size(), out));
    const std::size_t header = out.size();
    EXPECT_EQ(vornish::delta::encode_plan(base, target, plan, out), vornish::delta::CreateStatus::Ok);
    Bytes rebuilt(target.size());
    EXPECT_FALSE(vornish::delta::apply_instructions(base, out.bytes().subspan(header), rebuilt));
    EXPECT_EQ(rebuilt, target);
    return Bytes(out.bytes().begin(), out.bytes().end());
}

Scratch<Piece> folded(const Bytes& target, Scratch<Piece> plan) {
    vornish::diff::fold_for_deflate(target, plan);
    return plan;
}

// Zeros with a tenth of the bytes set, and a 4-byte pattern likewise: the
// raw-cost plan copies the short runs between the edits, which deflate
// compresses far worse than the same bytes left literal. The base's last
// byte breaks its pattern, so that the plan is made as for any base, with
// the index.
TEST(StoredSize, RepetitiveCopiesBetweenLiteralsBecomeLiteral) {
    for (const std::size_t period : {std::size_t{1}, std::size_t{4}}) {
        std::mt19937_64 rng(period);
        Bytes base(1 << 16);
        for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(period == 1 ? 0 : 1 + i % period);
        base.back() = 0xFF;
        Bytes target = base;
        for (std::size_t k = 0; k < target.size() / 10; ++k) target[rng() % target.size()] ^= static_cast<std::uint8_t>(1 + rng() % 255);
        Scratch<Piece> plan;
        ASSERT_EQ(vornish::diff::plan_delta(base, target, plan), vornish::diff::DiffStatus::Ok);
        const Scratch<Piece> fold = folded(target, plan);
        const Bytes raw_choice = encoded(base, target, plan), stored_choice = encoded(base, target, fold);
        EXPECT_GT(stored_choice.size(), raw_choice.size()) << "period " << period;
        EXPECT_LT(deflated(stored_choice), deflated(raw_choice) * 95 / 100) << "period " << period;
        EXPECT_LT(copies(fold), copies(plan) / 2) << "period " << period;
    }
}

TEST(StoredSize, OtherCopiesStay) {
    const Bytes target(200, 'z');
    const Scratch<Piece> cases[] = {
        // Not repetitive: 40 bytes of a period longer than 8.
        {{0, 10, 0, false}, {10, 40, 0, true}, {50, 10, 0, false}},
        // Repetitive but long enough to pay for its instruction deflated.
        {{0, 10, 0, false}, {10, 64, 0, true}, {74, 10, 0, false}},
        // At either end of the target, or with copies on both sides.
        {{0, 30, 0, true}, {30, 10, 0, false}},
        {{0, 10, 0, false}, {10, 30, 0, true}},
        {{0, 30, 0, true}, {30, 30, 40, true}, {60, 30, 80, true}},
        // A run's copy with the same instruction as the next copy, or as the one before.
        {{0, 10, 0, false}, {10, 20, 0, true}, {30, 1, 0, false}, {31, 20, 0, true}, {51, 9, 0, false}},
    };
    Bytes aperiodic = target;
    for (std::size_t i = 10; i < 50; ++i) aperiodic[i] = static_cast<std::uint8_t>(i * 37 % 11);
    for (std::size_t c = 0; c < std::size(cases); ++c) {
        const Bytes& t = c == 0 ? aperiodic : target;
        EXPECT_EQ(copies(folded(t, cases[c])), copies(cases[c])) << "case " << c;
    }
    // The same pair of runs apart, with an instruction of its own each: both fold.
    const Scratch<Piece> distinct = {
        {0, 10, 0, false}, {10, 20, 0, true}, {30, 1, 0, false}, {31, 21, 0, true}, {52, 8, 0, false}};
    EXPECT_EQ(copies(folded(target, distinct)), 0U);
    // Copies of other bytes fold by their cost whether or not they repeat an
    // instruction: deflate stores their bytes as a match as well. Here two
    // copies of 8 distinct bytes from offset 300 between stretches of four
    // letters, which deflate stores in about 2 bits a byte.
    std::mt19937_64 rng(7);
    Bytes letters(3016);
    for (auto& b : letters) b = static_cast<std::uint8_t>('a' + rng() % 4);
    for (const std::size_t at : {std::size_t{1000}, std::size_t{2008}})
        for (std::size_t k = 0; k < 8; ++k) letters[at + k] = static_cast<std::uint8_t>('A' + k);
    const Scratch<Piece> repeated = {
        {0, 1000, 0, false}, {1000, 8, 300, true}, {1008, 1000, 0, false}, {2008, 8, 300, true}, {2016, 1000, 0, false}};
    EXPECT_EQ(copies(folded(letters, repeated)), 0U);
    // Two copies in a row between literal stretches: the first folds into
    // the stretch before it, the second then joins the two.
    const Scratch<Piece> in_a_row = {{0, 10, 0, false}, {10, 30, 0, true}, {40, 30, 40, true}, {70, 10, 0, false}};
    EXPECT_EQ(copies(folded(target, in_a_row)), 0U);
}

Bytes words_text(std::uint64_t seed, std::size_t n) {
    static const char* const words[] = {"def ", "return ", "self.", "value", " = ", "(x)", ":\n    ", "if ", "None", "\n",
                                        "import ", "for ", " in ", "range(", "len(", "print(", "while ", "class "};
    std::mt19937_64 rng(seed);
    Bytes out;
    while (out.size() < n) {
        const std::string w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
        if (rng() % 3 == 0) out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    }
    out.resize(n);
    return out;
}

// Two unrelated texts of the same words: the raw-cost plan copies the short
// phrases the base happens to hold too, which deflate stores in fewer bytes
// left literal.
TEST(StoredSize, ShortCopiesOfTextBetweenLiteralsBecomeLiteral) {
    const Bytes base = words_text(1, 1 << 15), target = words_text(2, 1 << 15);
    Scratch<Piece> plan;
    ASSERT_EQ(vornish::diff::plan_delta(base, target, plan), vornish::diff::DiffStatus::Ok);
    const Scratch<Piece> fold = folded(target, plan);
    EXPECT_LT(copies(fold), copies(plan));
    EXPECT_LT(deflated(encoded(base, target, fold)), deflated(encoded(base, target, plan)));
}

TEST(StoredSize, LiteralShareFollowsTheBytes) {
    using vornish::diff::detail::deflated_literal_share;
    std::mt19937_64 rng(3);
    Bytes random(1 << 14);
    for (auto& b : random) b = static_cast<std::uint8_t>(rng());
    const Bytes zeros(1 << 14), text = words_text(4, 1 << 14);
    auto share_of = [](const Bytes& bytes) {
        const Scratch<Piece> literal = {{0, bytes.size(), 0, false}};
        return deflated_literal_share(literal, bytes.data());
    };
    const double random_share = share_of(random), text_share = share_of(text);
    EXPECT_GT(random_share, 0.3);
    EXPECT_GT(text_share, 0.1);
    EXPECT_LT(text_share, random_share / 1.5);
    EXPECT_LT(share_of(zeros), 0.02);
    // A few literal bytes are stored with deflate's fixed codes, a byte or
    // so each whatever they are: three of one value have no entropy, but
    // cost as much as an instruction's bytes.
    EXPECT_GT(share_of(Bytes(3, '_')), 0.95);
    EXPECT_LT(share_of(Bytes(1 << 14, '_')), 0.02);
    // Copies do not count among the literal bytes, but their instructions
    // make such bytes common in the delta, and cheaper: text copied after
    // random literal bytes.
    Scratch<Piece> mixed = {{0, 4096, 0, false}};
    for (std::uint64_t at = 4096; at < text.size(); at += 16) mixed.push_back(vornish::diff::copy_piece(at, 16, at));
    Bytes random_then_text(random.begin(), random.begin() + 4096);
    random_then_text.insert(random_then_text.end(), text.begin() + 4096, text.end());
    EXPECT_GT(deflated_literal_share(mixed, random_then_text.data()),
              share_of(Bytes(random.begin(), random.begin() + 4096)) + 0.1);
}

// Past a MiB of target the literal bytes are counted in a sample of its
// stretches. Spread evenly, they give about the share of all of them; held
// only where the sample does not look, they are all counted, and give it
// as all of them do: a sample of none would tell nothing.
TEST(StoredSize, LiteralShareOfLargeTargetsFromASample) {
    using vornish::diff::detail::deflated_literal_share;
    constexpr std::uint64_t kMiB = 1 << 20, kStretch = 4096;
    const Bytes text = words_text(6, 4 * kMiB);
    // 64 literal bytes every 256, copies between them.
    auto spread = [](std::uint64_t size) {
        Scratch<Piece> plan;
        for (std::uint64_t at = 0; at < size; at += 256) {
            plan.push_back({at, 64, 0, false});
            plan.push_back(vornish::diff::copy_piece(at + 64, 192, at + 64));
        }
        return plan;
    };
    const double small = deflated_literal_share(spread(kMiB), text.data());
    const double large = deflated_literal_share(spread(4 * kMiB), text.data());
    EXPECT_NEAR(large, small, 0.01 * small);
    // The same literal bytes and instructions in the first MiB's odd
    // stretches: of a 1 MiB target, counted whole; of a 4 MiB target, where
    // the sample of every fourth stretch passes over all of them.
    auto odd_stretches = [](std::uint64_t size) {
        Scratch<Piece> plan;
        std::uint64_t at = 0;
        for (std::uint64_t s = 1; s < kMiB / kStretch; s += 2) {
            plan.push_back(vornish::diff::copy_piece(at, s * kStretch - at, 0));
            plan.push_back({s * kStretch, kStretch, 0, false});
            at = (s + 1) * kStretch;
        }
        plan.push_back(vornish::diff::copy_piece(at, size - at, 0));
        return plan;
    };
    const double exact = deflated_literal_share(odd_stretches(kMiB), text.data());
    EXPECT_GT(exact, 0.05);
    EXPECT_NEAR(deflated_literal_share(odd_stretches(4 * kMiB), text.data()), exact, 0.01 * exact);
}

// A name changed by one byte in three places of a short text: the plan's
// only literal bytes are those three, and the copies between them, of some
// dozens of bytes each, stay (taken at those bytes' entropy, none, they
// were all folded, and the delta stored more bytes than without the fold).
TEST(StoredSize, FewLiteralBytesKeepTheirCopies) {
    const Bytes base = words_text(5, 300);
    Bytes target = base;
    for (const std::size_t at : {std::size_t{233}, std::size_t{118}, std::size_t{25}})
        target.insert(target.begin() + static_cast<std::ptrdiff_t>(at), '_');
    Scratch<Piece> plan;
    ASSERT_EQ(vornish::diff::plan_delta(base, target, plan), vornish::diff::DiffStatus::Ok);
    ASSERT_EQ(copies(plan), 4U);
    const Scratch<Piece> fold = folded(target, plan);
    EXPECT_EQ(copies(fold), 4U);
    EXPECT_LE(deflated(encoded(base, target, fold)), deflated(encoded(base, target, plan)));
}

// A copy between literals goes where its bytes, at the share given, cost
// less than its instruction and the opcode it adds; in new text a copy
// under 24 bytes is taken at 0.7 of the share.
TEST(StoredSize, CopiesFoldByTheirShare) {
    Bytes target(200);  // no period anywhere
    for (std::size_t i = 0; i < target.size(); ++i) target[i] = static_cast<std::uint8_t>(i);
    struct Case {
        std::uint64_t length, offset;
        double share;
        bool between_literals, folds;
        bool new_text = false;
    } cases[] = {
        {8, 1000, 0.4, true, true},    // 3.2 literal bytes against a 4-byte copy and an opcode
        {20, 1000, 0.4, true, false},  // 8 against 5
        {8, 1000, 1.0, true, false},   // bytes that do not compress
        {4, 1000, 0.0, true, true},    // a match's few bytes against 5
        {4, 0, 0.0, true, false},      // a match's few bytes against 3
        // Beside one literal stretch, followed by a long copy: folding
        // saves the instruction alone.
        {8, 1000, 0.45, false, true},   // 3.6 against 4
        {8, 1000, 0.55, false, false},  // 4.4 against 4; between literals, 4.4 against 5 would fold
        {20, 1000, 0.25, true, false},        // 5 against 5
        {20, 1000, 0.25, true, true, true},   // 3.5 against 5 in new text
        {24, 1000, 0.21, true, false, true},  // 5.04 against 5: 24 bytes are no short phrase
    };
    for (const Case& c : cases) {
        Scratch<Piece> plan = {{0, 10, 0, false}, vornish::diff::copy_piece(10, c.length, c.offset)};
        const std::uint64_t end = 10 + c.length;
        if (c.between_literals) {
            plan.push_back({end, 10, 0, false});
        } else {
            plan.push_back(vornish::diff::copy_piece(end, 100, 5000));
            plan.push_back({end + 100, 10, 0, false});
        }
        vornish::diff::detail::fold_copies_for_deflate(plan, target.data(), c.share, c.new_text);
        const std::size_t stay = c.between_literals ? 0U : 1U;
        EXPECT_EQ(copies(plan), c.folds ? stay : stay + 1)
            << c.length << " bytes from " << c.offset << " at share " << c.share << (c.new_text ? " in new text" : "");
    }
}

// Where may_fold finds no copy the fold could take, the fold, even at a
// share that folds nearly anything, leaves the plan as it is: the call
// skips it and the share's reading of every literal byte.
TEST(StoredSize, PlansWithNoCopyToFoldAreLeftAlone) {
    std::mt19937_64 rng(23);
    Bytes target(1 << 14);
    for (std::uint8_t& b : target) b = static_cast<std::uint8_t>(rng());
    auto same = [](const Piece& p, const Piece& q) {
        return p.target_start == q.target_start && p.length == q.length && p.copy == q.copy &&
               (!p.copy || p.base_start == q.base_start);
    };
    unsigned folded_some = 0, not_foldable = 0;
    for (int round = 0; round < 4000; ++round) {
        // Literal pieces never two in a row, as the plans the fold is given.
        Scratch<Piece> plan;
        std::uint64_t at = 0;
        bool after_literal = true;
        for (unsigned k = 1 + static_cast<unsigned>(rng() % 6); k-- > 0;) {
            const bool copy = after_literal || rng() % 2 == 0;
            const std::uint64_t length = 1 + rng() % (copy ? 300 : 40);
            if (at + length > target.size()) break;
            plan.push_back(copy ? vornish::diff::copy_piece(at, length, rng() % 100000) : Piece{at, length, 0, false});
            at += length;
            after_literal = !copy;
        }
        const Scratch<Piece> before = plan;
        vornish::diff::detail::fold_copies_for_deflate(plan, target.data(), 0.0, true);
        const bool changed =
            plan.size() != before.size() || !std::equal(plan.begin(), plan.end(), before.begin(), same);
        if (!vornish::diff::detail::may_fold(before)) {
            ++not_foldable;
            EXPECT_FALSE(changed) << "round " << round;
        }
        folded_some += changed;
    }
    EXPECT_GT(not_foldable, 400U);
    EXPECT_GT(folded_some, 400U);
}

} // namespace
