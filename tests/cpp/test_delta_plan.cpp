// The delta engine past the in-order script: the base index, copies of
// content that moved, the literal-match stage, and the cost of each choice.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "byte_buffer.h"
#include "counted_heap.h"
#include "delta_apply.h"
#include "delta_create.h"
#include "diff/anchors.h"
#include "diff/base_index.h"
#include "diff/copies.h"
#include "diff/diff.h"
#include "diff/literal_matches.h"
#include "plans.h"
#include "repetitive_inputs.h"

namespace {

using vornish::diff::copy_piece;
using vornish::diff::Piece;
using vornish::diff::Scratch;
using vornish::diff::detail::Match;
using vornish::testing::expect_valid_plan;
using vornish::testing::repetitive_families;
using Bytes = std::vector<std::uint8_t>;

Bytes random_text(std::mt19937_64& rng, std::size_t n) {
    static const std::string words[] = {"def ", "return ", "self.", "value", " = ", "(x)", ":\n    ", "if ", "None", "\n"};
    Bytes out;
    while (out.size() < n) {
        const std::string& w = words[rng() % std::size(words)];
        out.insert(out.end(), w.begin(), w.end());
        if (rng() % 4 == 0) out.push_back(static_cast<std::uint8_t>('a' + rng() % 26));
    }
    out.resize(n);
    return out;
}

Bytes random_bytes(std::mt19937_64& rng, std::size_t n) {
    Bytes out(n);
    for (auto& b : out) b = static_cast<std::uint8_t>(rng());
    return out;
}

struct Made {
    Bytes delta;
    std::uint64_t copied = 0, literal = 0;
};

Made make(const Bytes& base, const Bytes& target) {
    Scratch<Piece> plan;
    EXPECT_EQ(vornish::diff::plan_delta(base, target, plan), vornish::diff::DiffStatus::Ok);
    expect_valid_plan(base, target, plan);
    Made m;
    for (const Piece& p : plan) {
        (p.copy ? m.copied : m.literal) += p.length;
    }
    vornish::ByteBuffer out;
    EXPECT_EQ(vornish::delta::create_delta(base, target, out), vornish::delta::CreateStatus::Ok);
    m.delta.assign(out.data(), out.data() + out.size());
    vornish::delta::DeltaHeader header;
    EXPECT_FALSE(vornish::delta::read_delta_header(m.delta, base.size(), header).has_value());
    Bytes rebuilt(static_cast<std::size_t>(header.target_size));
    const std::span<const std::uint8_t> instructions(m.delta.data() + header.instructions_offset,
                                                     m.delta.size() - header.instructions_offset);
    EXPECT_FALSE(vornish::delta::apply_instructions(base, instructions, rebuilt).has_value());
    EXPECT_EQ(rebuilt, target) << "delta does not rebuild the target";
    return m;
}

Bytes shuffled_blocks(std::mt19937_64& rng, const Bytes& base) {
    std::vector<std::size_t> order(base.size() / 4096);
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::shuffle(order.begin(), order.end(), rng);
    Bytes target;
    for (const std::size_t b : order)
        target.insert(target.end(), base.begin() + static_cast<std::ptrdiff_t>(b * 4096),
                      base.begin() + static_cast<std::ptrdiff_t>((b + 1) * 4096));
    return target;
}

TEST(DeltaPlan, RepetitiveFamiliesRebuildTheirTargets) {
    // Most of them have a periodic base, planned without the index.
    for (const auto& family : repetitive_families()) {
        for (const std::size_t n : {std::size_t{1024}, std::size_t{1} << 17}) {
            SCOPED_TRACE(std::string(family.name) + " at " + std::to_string(n));
            const auto pair = family.make(n, 11);
            make(pair.base, pair.target);
        }
    }
}

TEST(DeltaPlan, ReorderedBlocksBecomeCopies) {
    std::mt19937_64 rng(11);
    const Bytes base = random_bytes(rng, 64 * 4096);
    const Made m = make(base, shuffled_blocks(rng, base));
    EXPECT_EQ(m.literal, 0U);
    EXPECT_LT(m.delta.size(), 64U * 8);
    // In repetitive text a block's edge can land on another occurrence of
    // its first bytes; a byte or two left literal is then the cheaper choice.
    const Bytes text = random_text(rng, 64 * 4096);
    const Made t = make(text, shuffled_blocks(rng, text));
    EXPECT_LE(t.literal, 64U * 2);
    EXPECT_LT(t.delta.size(), 64U * 10);
}

TEST(DeltaPlan, MovedAndDuplicatedContentIsCopied) {
    std::mt19937_64 rng(12);
    const Bytes base = random_bytes(rng, 200000);
    struct Case {
        const char* name;
        Bytes target;
    };
    Bytes moved(base.begin() + 150000, base.end());  // the tail moved to the front
    moved.insert(moved.end(), base.begin(), base.begin() + 150000);
    Bytes duplicated = base;  // a block copied again further on
    duplicated.insert(duplicated.begin() + 180000, base.begin() + 1000, base.begin() + 21000);
    Bytes spliced(base.begin(), base.begin() + 50000);  // pieces of the base around new bytes
    const Bytes fresh = random_bytes(rng, 300);
    spliced.insert(spliced.end(), fresh.begin(), fresh.end());
    spliced.insert(spliced.end(), base.begin() + 120000, base.begin() + 130000);
    spliced.insert(spliced.end(), base.begin() + 10000, base.begin() + 20000);
    const Case cases[] = {{"moved", moved}, {"duplicated", duplicated}, {"spliced", spliced}};
    for (const Case& c : cases) {
        const Made m = make(base, c.target);
        EXPECT_LE(m.literal, 300U) << c.name;
        EXPECT_LT(m.delta.size(), 400U) << c.name;
    }
}

// Repetitive inputs fill one bucket with every block; the work stays bounded
// and the delta small.
// The scan's matches of the whole target against the indexed base.
Scratch<Match> scanned(const Bytes& base, const Bytes& target) {
    vornish::diff::detail::BaseIndex index;
    index.build(base.data(), base.size());
    Scratch<Match> found;
    vornish::diff::detail::scan_target(index, base.data(), base.size(), target.data(), 0, target.size(), found);
    return found;
}

TEST(Anchors, ShortMatchInOrderGivesWayToALongerOneNearby) {
    // After the in-order part and a changed byte, the target goes on with 20
    // bytes that also follow it in the base, but they begin a 220-byte
    // stretch that stands elsewhere, off the index's 16-byte grid: the scan
    // must take that one stretch, not the 20 bytes in order.
    std::mt19937_64 rng(21);
    Bytes base = random_bytes(rng, 3000);
    const Bytes phrase(base.begin() + 1000, base.begin() + 1020);
    const Bytes tail = random_bytes(rng, 200);
    std::copy(phrase.begin(), phrase.end(), base.begin() + 1525);
    std::copy(tail.begin(), tail.end(), base.begin() + 1545);
    Bytes target(base.begin(), base.begin() + 1000);
    target[999] ^= 0xFF;
    target.insert(target.end(), base.begin() + 1525, base.begin() + 1745);
    const Scratch<Match> found = scanned(base, target);
    ASSERT_EQ(found.size(), 2U);
    EXPECT_EQ(found[0].len, 999U);
    EXPECT_EQ(found[1].a, 1525U);
    EXPECT_EQ(found[1].b, 1000U);
    EXPECT_EQ(found[1].len, 220U);
}

TEST(Anchors, ShortMatchFromElsewhereGivesWayToALongerOne) {
    // New text, then a 48-byte line that stands in the base off the index's
    // grid, whose bytes 3 to 23 and 23 to 48 also stand elsewhere, each at a
    // block's start: the scan meets those pieces first, and must take the
    // whole line, which no piece grows back into.
    std::mt19937_64 rng(22);
    Bytes base = random_bytes(rng, 3000);
    const Bytes line = random_bytes(rng, 48);
    std::copy(line.begin(), line.end(), base.begin() + 2001);
    std::copy(line.begin() + 3, line.begin() + 23, base.begin() + 512);
    std::copy(line.begin() + 23, line.end(), base.begin() + 1024);
    Bytes target = random_bytes(rng, 500);
    target.insert(target.end(), line.begin(), line.end());
    const Bytes after = random_bytes(rng, 500);
    target.insert(target.end(), after.begin(), after.end());
    const Scratch<Match> found = scanned(base, target);
    ASSERT_FALSE(found.empty());
    const bool whole = std::any_of(found.begin(), found.end(), [](const Match& m) {
        return m.b <= 500 && m.b + m.len >= 548 && m.a + (500 - m.b) == 2001;
    });
    EXPECT_TRUE(whole) << found.size() << " matches, the first at " << found[0].b << " of " << found[0].len;
}

TEST(Anchors, LongerStretchReplacesTheMatchesItCoversBackwards) {
    // The target's first 40 bytes stand twice in the base: alone on the
    // index's grid, and off it as the start of the 440 bytes the target
    // holds. The scan meets the first copy first, then the long stretch,
    // which grown backwards covers it: one match must remain.
    std::mt19937_64 rng(22);
    Bytes base = random_bytes(rng, 8000);
    std::copy_n(base.begin() + 5003, 40, base.begin() + 1024);
    const Bytes target(base.begin() + 5003, base.begin() + 5443);
    const Scratch<Match> found = scanned(base, target);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].a, 5003U);
    EXPECT_EQ(found[0].b, 0U);
    EXPECT_EQ(found[0].len, 440U);
}

// Matches alternate between a rising run through the base and a falling
// one, 40,000 in all over 40 MB of base: the chain in order takes every
// rising match and no falling one, however many there are and however far
// apart their starts lie.
TEST(Anchors, HeaviestChainOfManyMatchesTakesTheRisingRun) {
    constexpr std::uint64_t kMatches = 40000;
    Scratch<Match> matches, anchors, moved;
    for (std::uint64_t i = 0; i < kMatches; ++i) {
        if (i % 2 == 0)
            matches.push_back({i * 1000, i * 100, 50});
        else
            matches.push_back({(kMatches - i) * 1000 + 500, i * 100, 40});
    }
    const vornish::diff::detail::Region core{0, kMatches * 1000 + 1000, 0, kMatches * 100};
    vornish::diff::detail::choose_anchors(matches, core, anchors, moved);
    ASSERT_EQ(anchors.size(), kMatches / 2);
    ASSERT_EQ(moved.size(), kMatches / 2);
    for (std::uint64_t k = 0; k < kMatches / 2; ++k) {
        EXPECT_EQ(anchors[k].b, 2 * k * 100) << "anchor " << k;
        EXPECT_EQ(moved[k].b, (2 * k + 1) * 100) << "moved " << k;
    }
}

// A base of one value with a stretch of other bytes lacks most byte values.
// The scan passes over the target's blocks that hold one unread, and still
// finds every stretch the base holds, however near such a byte it starts.
TEST(Anchors, ScanPassesOverBlocksWithBytesTheBaseLacks) {
    std::mt19937_64 rng(23);
    Bytes base(1 << 16, 0);
    for (std::size_t i = 0; i < 400; ++i) base[30000 + i] = static_cast<std::uint8_t>(1 + rng() % 50);
    Bytes target;
    auto lacking = [&](std::size_t count) {
        for (std::size_t i = 0; i < count; ++i) target.push_back(static_cast<std::uint8_t>(101 + rng() % 155));
    };
    Scratch<Match> expected;
    for (int k = 0; k < 20; ++k) {
        lacking(1 + rng() % 40);
        const std::size_t at = 30000 + rng() % 200, len = 32 + rng() % 150;
        expected.push_back({at, target.size(), len});
        const auto from = base.begin() + static_cast<std::ptrdiff_t>(at);
        target.insert(target.end(), from, from + static_cast<std::ptrdiff_t>(len));
    }
    lacking(5);
    const Scratch<Match> found = scanned(base, target);
    ASSERT_EQ(found.size(), expected.size());
    for (std::size_t k = 0; k < found.size(); ++k) {
        EXPECT_EQ(found[k].a, expected[k].a) << "stretch " << k;
        EXPECT_EQ(found[k].b, expected[k].b) << "stretch " << k;
        EXPECT_EQ(found[k].len, expected[k].len) << "stretch " << k;
    }
    // A target of such bytes alone: far fewer steps than one lookup a position.
    if constexpr (vornish::diff::kCountsWork) {
        target.clear();
        lacking(1 << 16);
        vornish::diff::reset_work_count();
        EXPECT_TRUE(scanned(base, target).empty());
        EXPECT_LT(vornish::diff::work_count(), target.size() / 2);
        // Runs of zeros between such bytes: the first place found for each
        // run covers it whole, and no other is tried.
        target.clear();
        std::size_t runs = 0;
        while (target.size() < (1 << 16)) {
            target.insert(target.end(), 16 + rng() % 32, 0);
            lacking(1 + rng() % 3);
            ++runs;
        }
        vornish::diff::reset_work_count();
        EXPECT_EQ(scanned(base, target).size(), runs);
        // Trying the other places for every run would take some 70 steps a run.
        EXPECT_LT(vornish::diff::work_count(), 32 * runs);
    }
}

TEST(DeltaPlan, RepetitiveInputs) {
    std::mt19937_64 rng(13);
    for (const unsigned period : {1U, 3U, 8U, 16U}) {
        Bytes base(1 << 20);
        for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(0x41 + i % period);
        Bytes target = base;
        for (int e = 0; e < 50; ++e) target[rng() % target.size()] ^= 0x20;
        const Made m = make(base, target);
        EXPECT_LT(m.delta.size(), 50U * 24) << "period " << period;
    }
}

// A run of one value in the base serves a run of that value in the target
// at any offset and of any length, also where the common prefix or suffix
// takes the whole base and leaves no base to align in order.
TEST(DeltaPlan, RunInTheBaseServesAnyRunInTheTarget) {
    std::mt19937_64 rng(17);
    const Bytes head = random_bytes(rng, 1000), tail = random_bytes(rng, 1000);
    const Bytes zeros(1 << 16);
    auto joined = [](std::initializer_list<const Bytes*> parts) {
        Bytes out;
        for (const Bytes* p : parts) out.insert(out.end(), p->begin(), p->end());
        return out;
    };
    const Bytes longer(3 << 16);
    const struct {
        const char* name;
        Bytes base, target;
    } cases[] = {
        {"suffix takes the whole base", zeros, joined({&head, &longer})},
        {"prefix takes the whole base", zeros, joined({&longer, &tail})},
        {"run inside the base, longer run elsewhere in the target", joined({&head, &zeros, &tail}),
         joined({&tail, &longer, &head})},
    };
    for (const auto& c : cases) {
        const Made m = make(c.base, c.target);
        EXPECT_GE(m.copied, longer.size()) << c.name;
        EXPECT_LT(m.delta.size(), 2 * (head.size() + tail.size()) + 200) << c.name;
    }
}

TEST(DeltaPlan, ShortMatchesFromAnywhereInTheBase) {
    // New text made of phrases, each standing once somewhere in the base but
    // too short for the block index.
    std::mt19937_64 rng(14);
    const Bytes base = random_bytes(rng, 50000);
    Bytes target(base.begin(), base.begin() + 20000);
    for (int k = 0; k < 40; ++k) {
        const std::size_t at = 25000 + rng() % 20000;
        target.insert(target.end(), base.begin() + static_cast<std::ptrdiff_t>(at),
                      base.begin() + static_cast<std::ptrdiff_t>(at + 20));
        target.push_back(static_cast<std::uint8_t>(rng()));
    }
    const Made m = make(base, target);
    EXPECT_LE(m.literal, 40U * 6) << "most of each 20-byte phrase must be copied";
}

TEST(DeltaPlan, ShortMatchesInMostlyNewTextStayLiteral) {
    // Phrases of 15 bytes from the base, too short for the block index, in
    // a target of new bytes. In new text deflate finds such phrases in the
    // target's own bytes, and copies of them would store more; in random
    // bytes it finds nothing, and the copies pay. The text is of letters
    // and spaces, so that it shares no longer stretches with the base.
    auto letters = [](std::mt19937_64& rng, std::size_t n) {
        Bytes out(n);
        for (auto& b : out) b = static_cast<std::uint8_t>(rng() % 27 == 0 ? ' ' : 'a' + rng() % 26);
        return out;
    };
    struct Case {
        const char* name;
        bool text, copied;
    };
    for (const Case c : {Case{"text", true, false}, Case{"random bytes", false, true}}) {
        SCOPED_TRACE(c.name);
        std::mt19937_64 rng(16);
        auto fresh = [&](std::size_t n) { return c.text ? letters(rng, n) : random_bytes(rng, n); };
        const Bytes base = fresh(200000);
        Bytes target = fresh(20000);
        std::vector<std::size_t> phrases;
        for (int k = 0; k < 40; ++k) {
            const std::size_t from = rng() % (base.size() - 15);
            phrases.push_back(target.size());
            target.insert(target.end(), base.begin() + static_cast<std::ptrdiff_t>(from),
                          base.begin() + static_cast<std::ptrdiff_t>(from + 15));
            const Bytes filler = fresh(200);
            target.insert(target.end(), filler.begin(), filler.end());
        }
        Scratch<Piece> plan;
        ASSERT_EQ(vornish::diff::plan_delta(base, target, plan), vornish::diff::DiffStatus::Ok);
        expect_valid_plan(base, target, plan);
        std::size_t copied = 0;
        for (const std::size_t at : phrases) {
            copied += static_cast<std::size_t>(std::any_of(plan.begin(), plan.end(), [&](const Piece& p) {
                return p.copy && p.target_start <= at + 2 && p.target_start + p.length >= at + 12;
            }));
        }
        if (c.copied) {
            EXPECT_GE(copied, 36U);
        } else {
            EXPECT_LE(copied, 4U);
        }
    }
}

TEST(LiteralMatches, PayExceptInNewText) {
    // New text: over a third of the target literal, and over 1/64 of it in
    // literal stretches of 256 bytes or more.
    std::mt19937_64 rng(17);
    const Bytes text = random_text(rng, 100000), noise = random_bytes(rng, 100000);
    // `stretches` literal stretches of `literal` bytes, each followed by a
    // copy of `copied`, then one more literal stretch of `last` bytes.
    struct Case {
        const char* name;
        std::uint64_t stretches, literal, copied, last;
        bool text, pay;
    };
    const Case cases[] = {
        {"a third literal", 1, 33000, 66000, 0, true, true},
        {"over a third literal", 1, 34000, 66000, 0, true, false},
        {"all literal", 0, 0, 0, 100000, true, false},
        {"densely edited: stretches of 60 between copies of 20", 1000, 60, 20, 0, true, true},
        {"the same and 1% of the target in a long stretch", 1000, 60, 20, 800, true, true},
        {"the same and 2% of the target in a long stretch", 1000, 60, 20, 1700, true, false},
        {"copies under 16 bytes join stretches of 200", 300, 200, 15, 0, true, false},
        {"over a third literal, random bytes", 1, 34000, 66000, 0, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch<Piece> plan;
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < c.stretches; ++k) {
            plan.push_back(Piece{at, c.literal, 0, false});
            plan.push_back(Piece{at + c.literal, c.copied, 0, true});
            at += c.literal + c.copied;
        }
        if (c.last != 0) plan.push_back(Piece{at, c.last, 0, false});
        ASSERT_LE(at + c.last, text.size());
        EXPECT_EQ(!vornish::diff::detail::new_text(plan, c.text ? text.data() : noise.data()), c.pay);
    }
}

TEST(LiteralMatches, SearchIsSparserInDenselyEditedText) {
    // `pieces` literal pieces of `literal` bytes, each followed by a copy of
    // `copied`: the windows searched are those of the literal pieces and of
    // the copies under 16 bytes between them.
    struct Case {
        const char* name;
        std::uint64_t pieces, literal, copied;
        bool dense;
    };
    const Case cases[] = {
        {"a few bytes changed every few bytes", 1000, 4, 12, true},
        {"literal pieces of 23 bytes between short copies", 1000, 23, 10, true},
        {"literal pieces of 24 bytes between short copies", 1000, 24, 10, false},
        {"windows just over an eighth of the target", 1000, 20, 80, true},
        {"windows just under an eighth of the target", 1000, 20, 86, false},
        {"one long literal piece", 1, 30000, 70000, false},
        {"no literal bytes", 1, 0, 1000, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Scratch<Piece> plan;
        std::uint64_t at = 0;
        for (std::uint64_t k = 0; k < c.pieces; ++k) {
            if (c.literal != 0) plan.push_back(Piece{at, c.literal, 0, false});
            plan.push_back(Piece{at + c.literal, c.copied, 0, true});
            at += c.literal + c.copied;
        }
        EXPECT_EQ(vornish::diff::detail::densely_edited(plan), c.dense);
    }
}

TEST(LiteralMatches, FindsEveryLongEnoughStretchInsideLiteralPieces) {
    // A small literal piece is matched in one group; a large one is split
    // into many groups by hash. Densely edited, the first `literal` bytes are
    // literal pieces of 8 bytes between copies of 8, searched as one stretch
    // with the base read more densely. A small piece against a large base
    // has the base read more sparsely.
    struct Case {
        std::size_t base, literal, copied;
        bool dense, sparse;
    };
    for (const Case c : {Case{4096, 300, 300, false, false}, Case{1 << 20, 200000, 1000, false, false},
                         Case{1 << 20, 200000, 1000, true, false}, Case{1 << 20, 1500, 1000, false, true}}) {
        SCOPED_TRACE(c.literal);
        SCOPED_TRACE(c.dense);
        ASSERT_EQ(!c.dense && c.literal - vornish::diff::detail::kGram + 1 <
                                  c.base / vornish::diff::detail::kSparseBaseBytesPerWindow,
                  c.sparse);
        std::mt19937_64 rng(15);
        const Bytes base = random_bytes(rng, c.base);
        Bytes target = random_bytes(rng, c.literal + c.copied);
        // Shared stretches of every length around the guaranteed minimum,
        // spread over the base and over the literal piece and past its end.
        using vornish::diff::detail::kGram;
        const unsigned minimum = c.dense    ? vornish::diff::detail::kDenseSeenFrom
                                 : c.sparse ? vornish::diff::detail::kSparseSeenFrom
                                            : vornish::diff::detail::kSeenFrom;
        const std::size_t step = (c.literal + c.copied / 2) / 8;
        Scratch<Match> planted;
        for (unsigned k = 0; k < 8; ++k) {
            const unsigned len = minimum + k;
            const std::size_t from = 100 + (c.base - 200) / 8 * k, at = 10 + step * k;
            std::copy_n(base.begin() + static_cast<std::ptrdiff_t>(from), len,
                        target.begin() + static_cast<std::ptrdiff_t>(at));
            planted.push_back(Match{from, at, len});
        }
        Scratch<Piece> pieces;
        if (c.dense) {
            for (std::uint64_t at = 0; at < c.literal; at += 16) {
                pieces.push_back(Piece{at, 8, 0, false});
                pieces.push_back(copy_piece(at + 8, 8, at + 8));
            }
        } else {
            pieces.push_back(Piece{0, c.literal, 0, false});
        }
        pieces.push_back(copy_piece(c.literal, c.copied, 0));
        ASSERT_EQ(vornish::diff::detail::densely_edited(pieces), c.dense);
        // With room for every window at once, and with none, which searches
        // the large piece in several batches.
        for (const std::uint64_t table_bytes : {std::uint64_t{1} << 30, std::uint64_t{0}}) {
            SCOPED_TRACE(table_bytes);
            Scratch<Match> found;
            vornish::diff::detail::find_literal_matches(base.data(), base.size(), target.data(), pieces, 1 << 20,
                                                        table_bytes, false, found);
            for (const Match& p : planted) {
                const bool inside = p.b + p.len <= c.literal;
                const bool seen = std::any_of(found.begin(), found.end(), [&](const Match& f) {
                    return f.b <= p.b && f.b + f.len >= p.b + p.len && f.a + (p.b - f.b) == p.a;
                });
                EXPECT_EQ(seen, inside) << "stretch at " << p.b << " of " << p.len;
            }
            for (std::size_t i = 0; i < found.size(); ++i) {
                const Match& f = found[i];
                EXPECT_TRUE(std::equal(base.begin() + static_cast<std::ptrdiff_t>(f.a),
                                       base.begin() + static_cast<std::ptrdiff_t>(f.a + f.len),
                                       target.begin() + static_cast<std::ptrdiff_t>(f.b)));
                if (i > 0) {
                    EXPECT_GE(f.b, found[i - 1].b + found[i - 1].len) << "overlap";
                }
            }
        }
    }
}

TEST(LiteralMatches, AreSearchedForOnlyWhereTheyAreNotTooFewForTheBase) {
    // A literal piece holding 40 bytes of a 1 MiB base: searched with 293
    // windows, one for every 3,579 base bytes; with 193 the base is not read.
    std::mt19937_64 rng(22);
    const Bytes base = random_bytes(rng, 1 << 20);
    for (const auto& [literal, searched] : {std::pair{std::size_t{300}, true}, std::pair{std::size_t{200}, false}}) {
        SCOPED_TRACE(literal);
        Bytes target = random_bytes(rng, literal);
        std::copy_n(base.begin() + 500000, 40, target.begin() + 100);
        const Scratch<Piece> pieces = {{0, literal, 0, false}};
        Scratch<Match> found;
        vornish::diff::detail::find_literal_matches(base.data(), base.size(), target.data(), pieces, 1 << 20,
                                                    std::uint64_t{1} << 30, false, found);
        if (!searched) {
            EXPECT_TRUE(found.empty());
            continue;
        }
        ASSERT_EQ(found.size(), 1U);
        EXPECT_EQ(found[0].a, 500000U);
        EXPECT_EQ(found[0].b, 100U);
        EXPECT_EQ(found[0].len, 40U);
    }
}

TEST(LiteralMatches, HoldsFewBasePositionsAtOnceOnALargeBase) {
    // A base that repeats the literal piece's bytes all over: every base
    // position read holds a gram of some window, and holding all of them
    // before matching would take a byte for every base byte, 8 MiB here.
    std::mt19937_64 rng(21);
    const Bytes block = random_bytes(rng, 1 << 16);
    Bytes base;
    for (int k = 0; k < 128; ++k) base.insert(base.end(), block.begin(), block.end());
    const Scratch<Piece> pieces = {{0, block.size(), 0, false}};
    Scratch<Match> found;
    found.reserve(16);
    const std::size_t before = counted_heap::restart();
    vornish::diff::detail::find_literal_matches(base.data(), base.size(), block.data(), pieces, 1 << 20,
                                                std::uint64_t{1} << 30, false, found);
    EXPECT_LT(counted_heap::peak - before, std::size_t{5} << 20);
    ASSERT_EQ(found.size(), 1U);
    EXPECT_EQ(found[0].b, 0U);
    EXPECT_EQ(found[0].len, block.size());
    EXPECT_TRUE(std::equal(block.begin(), block.end(), base.begin() + static_cast<std::ptrdiff_t>(found[0].a)));
}

TEST(CopyChoice, CopiesGrowIntoLiteralBytesTheBaseHolds) {
    using vornish::diff::detail::grow_copies;
    const std::string base_text = "say hello world", target_text = "hello world";
    const Bytes base(base_text.begin(), base_text.end()), target(target_text.begin(), target_text.end());
    struct Case {
        Scratch<Piece> plan;
        Piece grown;  // the copy afterwards
    };
    const Case cases[] = {
        {{{0, 3, 0, false}, {3, 8, 7, true}}, {0, 11, 4, true}},   // backwards, using up the literal bytes
        {{{0, 5, 4, true}, {5, 6, 0, false}}, {0, 11, 4, true}},   // forwards
        {{{0, 3, 0, false}, {3, 2, 7, true}, {5, 6, 0, false}}, {0, 11, 4, true}},  // both ways
    };
    for (const Case& c : cases) {
        Scratch<Piece> plan = c.plan;
        EXPECT_TRUE(grow_copies(plan, base.data(), base.size(), target.data()));
        const auto copy = std::find_if(plan.begin(), plan.end(), [](const Piece& p) { return p.copy; });
        ASSERT_NE(copy, plan.end());
        EXPECT_EQ(copy->target_start, c.grown.target_start);
        EXPECT_EQ(copy->length, c.grown.length);
        EXPECT_EQ(copy->base_start, c.grown.base_start);
        for (const Piece& p : plan) EXPECT_TRUE(p.copy || p.length == 0) << "literal bytes left";
    }
    // Literal bytes the base does not hold there stay.
    Scratch<Piece> plan = {{0, 3, 0, false}, {3, 8, 7, true}};
    const std::string other_text = "xyzlo world";
    const Bytes other(other_text.begin(), other_text.end());
    EXPECT_FALSE(grow_copies(plan, base.data(), base.size(), other.data()));
    EXPECT_EQ(plan[0].length, 3U);
    EXPECT_EQ(plan[1].length, 8U);
}

// A copy moves to the cheapest place that holds its bytes, at whatever
// phase of a short pattern it starts.
TEST(CopyChoice, CopiesMoveToACheaperPlaceAtAnyPhase) {
    using vornish::diff::detail::BaseIndex;
    for (const unsigned period : {1U, 3U, 8U}) {
        Bytes base(1 << 20);
        for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<std::uint8_t>(0x30 + i % period);
        Bytes target;
        Scratch<Piece> plan;
        for (const std::uint32_t start : {700000U, 700003U, 500005U, 300014U}) {
            plan.push_back({target.size(), 300, start, true});
            const auto from = base.begin() + static_cast<std::ptrdiff_t>(start);
            target.insert(target.end(), from, from + 300);
        }
        BaseIndex index;
        index.build(base.data(), base.size());
        vornish::diff::detail::cheaper_sources(plan, index, base.data(), base.size(), target.data());
        expect_valid_plan(base, target, plan);
        // The index's first block holds every phase of a period dividing
        // its 16 bytes; of a period of 3, the first three blocks do.
        const unsigned within = 16 % period == 0 ? 16 : 16 * period;
        for (const Piece& p : plan)
            EXPECT_LT(p.base_start, within) << "period " << period << ", at " << p.target_start;
    }
}

TEST(CopyCost, CountsTheBytesTheWriterWrites) {
    struct Case {
        std::uint64_t offset, len, cost;
    };
    const Case cases[] = {
        {0, 1, 2},           {0, 256, 2},           {1, 1, 3},           {0x1FFFE, 1, 5},
        {0x01000000, 3, 3},  {0, 65535, 3},         {0, 65536, 3 + 4},   {0xFFFFFFFF, 1, 6},
        {0x00FF00FF, 0x0100, 4},  {0x0000FF00, 0x1001, 4},  {0x80000001, 0x8000, 4},  {0x00010000, 0xFF, 3},
        {0xFFFFFFFF, 0xFFFF, 7},  {0x80808080, 0x8080, 7},  {0x7F00007F, 0x7F00, 4},  {0xFFFFFFFF, 0x10000, 7 + 2},
        {std::uint64_t{1} << 32, 10, 11},  // past 4 GiB the bytes travel as literals
    };
    for (const Case& c : cases) {
        EXPECT_EQ(vornish::diff::detail::copy_cost(c.offset, c.len), c.cost) << c.offset << "+" << c.len;
    }
    EXPECT_EQ(vornish::diff::detail::literal_cost(0), 0U);
    EXPECT_EQ(vornish::diff::detail::literal_cost(127), 128U);
    EXPECT_EQ(vornish::diff::detail::literal_cost(128), 130U);
}

TEST(CopyChoice, CheapestOfCopyAndLiteral) {
    using vornish::diff::detail::finish_plan;
    using vornish::diff::detail::overlay;
    // A 3-byte in-order copy between literals costs more than its bytes.
    Scratch<Piece> plan;
    plan = {{0, 10, 0, false}, {10, 3, 500, true}, {13, 10, 0, false}};
    finish_plan(plan);
    ASSERT_EQ(plan.size(), 1U);
    EXPECT_FALSE(plan[0].copy);
    EXPECT_EQ(plan[0].length, 23U);
    // An 8-byte one from offset 0 pays for itself.
    plan = {{0, 10, 0, false}, {10, 8, 0, true}, {18, 10, 0, false}};
    finish_plan(plan);
    EXPECT_EQ(plan.size(), 3U);
    // Copies at either end stay, and contiguous copies merge.
    plan = {{0, 1, 7, true}, {1, 2, 8, true}, {3, 5, 0, false}};
    finish_plan(plan);
    ASSERT_EQ(plan.size(), 2U);
    EXPECT_TRUE(plan[0].copy);
    EXPECT_EQ(plan[0].length, 3U);
    // Several short copies in a row between literal stretches become literal
    // bytes together; a short copy beside a long one joins the literal bytes
    // on its other side.
    plan = {{0, 9, 0, false}, {9, 1, 20169, true}, {10, 1, 20172, true}, {11, 1, 0, false}};
    finish_plan(plan);
    ASSERT_EQ(plan.size(), 1U);
    EXPECT_EQ(plan[0].length, 12U);
    plan = {{0, 100, 0, true}, {100, 10, 0, false}, {110, 2, 70000, true}, {112, 100, 300, true}};
    finish_plan(plan);
    ASSERT_EQ(plan.size(), 3U);
    EXPECT_FALSE(plan[1].copy);
    EXPECT_EQ(plan[1].length, 12U);
    plan = {{0, 100, 0, true}, {100, 2, 70000, true}, {102, 10, 0, false}, {112, 100, 300, true}};
    finish_plan(plan);
    ASSERT_EQ(plan.size(), 3U);
    EXPECT_FALSE(plan[1].copy);
    EXPECT_EQ(plan[1].target_start, 100U);
    EXPECT_EQ(plan[1].length, 12U);
    // A 1-byte copy between two copies costs more than the byte.
    plan = {{0, 100, 0, true}, {100, 1, 8420, true}, {101, 100, 300, true}};
    finish_plan(plan);
    ASSERT_EQ(plan.size(), 3U);
    EXPECT_FALSE(plan[1].copy);
    EXPECT_TRUE(plan[2].copy);
    // A moved match replaces a literal stretch only where it is cheaper, and
    // never splits an in-order copy it overlaps.
    const Scratch<Piece> in = {{0, 100, 0, true}, {100, 50, 0, false}, {150, 100, 300, true}};
    Scratch<Piece> out = in;
    overlay(out, Scratch<Match>{{5000, 90, 70}});
    ASSERT_EQ(out.size(), 3U);
    EXPECT_TRUE(out[1].copy);
    EXPECT_EQ(out[1].target_start, 100U);
    EXPECT_EQ(out[1].length, 50U);
    EXPECT_EQ(out[1].base_start, 5010U);
    out = in;
    overlay(out, Scratch<Match>{{5000, 100, 3}});
    EXPECT_EQ(out.size(), 3U);
    EXPECT_FALSE(out[1].copy) << "a 3-byte copy costs more than 3 literal bytes";
}

TEST(CopyChoice, MatchesCutOneLiteralStretchInPlace) {
    // Each match cuts the literal stretch into three, the most a match adds:
    // the pieces written in place must not overrun those still to be read.
    Scratch<Piece> plan = {{0, 50, 0, true}, {50, 1000, 0, false}, {1050, 50, 300, true}};
    const Scratch<Match> matches = {{7000, 100, 40}, {8000, 300, 40}, {9000, 600, 40}};
    vornish::diff::detail::overlay(plan, matches);
    ASSERT_EQ(plan.size(), 9U);
    std::uint64_t at = 0;
    for (const Piece& p : plan) {
        EXPECT_EQ(p.target_start, at);
        at += p.length;
    }
    EXPECT_EQ(at, 1100U);
    for (std::size_t k = 0; k < matches.size(); ++k) {
        const Piece& copy = plan[2 + 2 * k];
        EXPECT_TRUE(copy.copy);
        EXPECT_EQ(copy.target_start, matches[k].b);
        EXPECT_EQ(copy.base_start, matches[k].a);
        EXPECT_FALSE(plan[1 + 2 * k].copy);
    }
    EXPECT_TRUE(plan.back().copy);
    EXPECT_EQ(plan.back().base_start, 300U);
}

std::vector<std::uint32_t> candidates(const vornish::diff::detail::BaseIndex& index, const std::uint8_t* block) {
    std::vector<std::uint32_t> out;
    index.for_each_candidate(vornish::diff::detail::BaseIndex::hash(block), [&](std::uint32_t p) {
        out.push_back(p);
        return true;
    });
    return out;
}

TEST(BaseIndex, KeepsLongRunsOfOneBlockInBaseOrder) {
    // 300 runs of a block of their own, 63 blocks long to `longest`, between
    // random blocks and at both ends. With runs of up to 200 blocks the base
    // is under 1 MiB, and its build keeps each block's bucket; with runs of
    // up to 700 it is over, and the build hashes each block twice and notes
    // the runs of 64 blocks or more, so that its second pass places those
    // unread and reads the others. Either way each run's bucket keeps its
    // blocks in base order, spread over the run, and every other block is
    // found.
    using vornish::diff::detail::BaseIndex;
    constexpr std::size_t W = BaseIndex::kBlock;
    for (const std::size_t longest : {std::size_t{200}, std::size_t{700}}) {
        SCOPED_TRACE(longest);
        std::mt19937_64 rng(23);
        const std::array<std::size_t, 4> lengths = {63, 64, 65, longest};
        Bytes base;
        std::vector<std::pair<std::size_t, std::size_t>> runs;  // first byte, blocks
        for (std::size_t k = 0; k < 300; ++k) {
            Bytes block = random_bytes(rng, W);
            runs.emplace_back(base.size(), lengths[k % lengths.size()]);
            for (std::size_t j = 0; j < runs.back().second; ++j) base.insert(base.end(), block.begin(), block.end());
            if (k + 1 < 300) {
                const Bytes between = random_bytes(rng, W);
                base.insert(base.end(), between.begin(), between.end());
            }
        }
        ASSERT_EQ(base.size() > (std::size_t{1} << 20), longest > 200);
        BaseIndex index;
        index.build(base.data(), base.size());
        std::size_t alone = 0;  // runs whose bucket holds no other block
        for (const auto& [first, blocks] : runs) {
            SCOPED_TRACE(first);
            const std::vector<std::uint32_t> all = candidates(index, base.data() + first);
            std::vector<std::uint32_t> found = all;
            std::erase_if(found, [&](std::uint32_t p) {
                return !std::equal(base.begin() + p, base.begin() + p + W,
                                   base.begin() + static_cast<std::ptrdiff_t>(first));
            });
            ASSERT_FALSE(found.empty());
            EXPECT_TRUE(std::is_sorted(found.begin(), found.end()));
            if (found.size() != all.size()) continue;
            ++alone;
            const std::size_t stride = (blocks + BaseIndex::kBucketCap - 1) / BaseIndex::kBucketCap;
            EXPECT_EQ(found.size(), (blocks + stride - 1) / stride);
            for (std::size_t k = 0; k < found.size(); ++k) EXPECT_EQ(found[k], first + k * stride * W);
        }
        EXPECT_GT(alone, 250U);
        std::size_t missed = 0;
        for (std::size_t r = 0; r + 1 < runs.size(); ++r) {
            const std::size_t p = runs[r].first + runs[r].second * W;
            const auto found = candidates(index, base.data() + p);
            missed += std::find(found.begin(), found.end(), p) == found.end();
        }
        EXPECT_EQ(missed, 0U);
    }
}

// Bases past 32 MiB are indexed by partitions of buckets, smaller ones
// directly, keeping each block's bucket up to 1 MiB: all find every block,
// and keep a bucket of one repeated block in base order and spread over the
// base.
TEST(BaseIndex, FindsEveryBlockAndCapsRepetitiveBuckets) {
    using vornish::diff::detail::BaseIndex;
    std::mt19937_64 rng(16);
    for (const std::size_t size : {std::size_t{100003}, (std::size_t{3} << 20) + 7, (std::size_t{33} << 20) + 5}) {
        const Bytes base = random_bytes(rng, size);
        BaseIndex index;
        const std::size_t before = counted_heap::restart();
        index.build(base.data(), base.size());
        // While it is built, the index holds little more than it keeps: each
        // block's bucket waits in the bounds' own array, and then its place
        // within its partition in two bytes.
        const std::size_t kept = counted_heap::in_use - before;
        EXPECT_LT(counted_heap::peak - before - kept, size / 6) << size;
        EXPECT_FALSE(index.repetitive()) << size;
        EXPECT_EQ(index.outgrows_shared_cache(), size > (std::size_t{32} << 20)) << size;
        std::size_t missed = 0;
        for (std::size_t p = 0; p + BaseIndex::kBlock <= base.size(); p += BaseIndex::kBlock) {
            const auto found = candidates(index, base.data() + p);
            missed += std::find(found.begin(), found.end(), p) == found.end();
        }
        EXPECT_EQ(missed, 0U) << size;

        const Bytes zeros(size, 0);
        index.build(zeros.data(), zeros.size());
        EXPECT_TRUE(index.repetitive()) << size;
        const auto positions = candidates(index, zeros.data());
        EXPECT_LE(positions.size(), BaseIndex::kBucketCap) << size;
        EXPECT_GE(positions.size(), BaseIndex::kBucketCap / 2) << size;
        EXPECT_TRUE(std::is_sorted(positions.begin(), positions.end())) << size;
        EXPECT_GT(positions.back() - positions.front(), zeros.size() / 2) << size << ": kept blocks spread over the base";

        // Runs of zero blocks between random stretches: the build counts and
        // places a run's blocks together, and must still find every other
        // block and keep only zero blocks in the run's bucket.
        Bytes padded = random_bytes(rng, size);
        const std::size_t stretch = size / 8;
        for (std::size_t at = stretch / 2; at < size; at += 2 * stretch)
            std::fill(padded.begin() + static_cast<std::ptrdiff_t>(at),
                      padded.begin() + static_cast<std::ptrdiff_t>(std::min(size, at + stretch + 5)), 0);
        index.build(padded.data(), padded.size());
        missed = 0;
        for (std::size_t p = 0; p + BaseIndex::kBlock <= size; p += BaseIndex::kBlock) {
            if (std::all_of(padded.begin() + static_cast<std::ptrdiff_t>(p),
                            padded.begin() + static_cast<std::ptrdiff_t>(p + BaseIndex::kBlock),
                            [](std::uint8_t b) { return b == 0; }))
                continue;
            const auto found = candidates(index, padded.data() + p);
            missed += std::find(found.begin(), found.end(), p) == found.end();
        }
        EXPECT_EQ(missed, 0U) << size;
        const auto zero_blocks = candidates(index, zeros.data());
        EXPECT_GE(zero_blocks.size(), BaseIndex::kBucketCap / 2) << size;
        EXPECT_TRUE(std::is_sorted(zero_blocks.begin(), zero_blocks.end())) << size;
        for (const std::uint32_t p : zero_blocks)
            EXPECT_TRUE(std::all_of(padded.begin() + p, padded.begin() + p + BaseIndex::kBlock,
                                    [](std::uint8_t b) { return b == 0; }))
                << size << ": " << p;
    }
}

}  // namespace
