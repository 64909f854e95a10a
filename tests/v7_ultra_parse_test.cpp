// The ultra level's optimal parser and segment split points: prices and
// statistics, the parse's fixed decisions on small inputs, exact rebuilding
// and decoding of real data (with history and far matches), and the cuts.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <random>
#include <string>

#include "fixlog.h"
#include "ldm.h"
#include "lib/block_stream.h"
#include "lib/decompress.h"
#include "support.h"
#include "v7_encode.h"
#include "v7_ultra.h"

namespace zarn::v7_ultra {
namespace {

using test::Buf;
using v7_encode::FIRST_REPS;
using v7_encode::Sequence;
using Seqs = std::vector<Sequence>;

constexpr uint64_t MiB = uint64_t{1} << 20;
constexpr uint64_t BLOCK = v7_format::MAX_BLOCK_SIZE;
const std::span<const ldm::Far> NO_FAR;

// Applies a block's parse to the bytes before it; the block's bytes.
Buf rebuild(const Buf& src, uint64_t from, const Seqs& seqs, const Bytes& lits) {
    Buf out(src.begin(), src.begin() + static_cast<std::ptrdiff_t>(from));
    size_t li = 0;
    for (size_t i = 0; i < seqs.size(); ++i) {
        const Sequence& s = seqs[i];
        EXPECT_LE(li + s.ll, lits.size());
        if (li + s.ll > lits.size()) break;
        out.insert(out.end(), lits.begin() + static_cast<std::ptrdiff_t>(li),
                   lits.begin() + static_cast<std::ptrdiff_t>(li + s.ll));
        li += s.ll;
        if (i + 1 == seqs.size()) {
            EXPECT_EQ(s.ml, 0u);
            EXPECT_EQ(s.off, 0u);
            break;
        }
        EXPECT_GE(s.ml, 3u) << i;
        EXPECT_GE(s.off, 1u) << i;
        EXPECT_LE(s.off, out.size()) << i;
        if (s.off == 0 || s.off > out.size()) break;
        for (uint32_t k = 0; k < s.ml; ++k) out.push_back(out[out.size() - s.off]);
    }
    EXPECT_EQ(li, lits.size());
    return Buf(out.begin() + static_cast<std::ptrdiff_t>(std::min<uint64_t>(from, out.size())), out.end());
}

// What the parser promises the encoder, under the block's own repeat
// offsets: far new offsets only with short matches, every row within the
// extra-bit bound.
void check_rows(const Seqs& seqs) {
    v7_encode::Reps reps = FIRST_REPS;
    for (const Sequence& s : seqs) {
        const v7_encode::Row r = v7_encode::make_row(s.ll, s.ml, s.off, reps);
        EXPECT_LE(r.extra_bits(), v7_encode::MAX_EXTRA_BITS);
        EXPECT_LT(s.off, uint32_t{1} << 27);
        if (r.of >= 3 && s.off >= FAR_OFFSET) {
            EXPECT_LE(s.ml, FAR_MATCH_CAP);
        }
    }
}

// The ultra path of the block driver over src[from, n): history written as
// stored blocks, then 256 KiB blocks parsed, cut into segments and coded.
// Checks every block's parse on the way; fills `all` with the parses.
// `history` caps the history inserted into the match state (the driver's
// 8 MiB by default).
Bytes ultra_stream(const Buf& src, uint64_t from, std::span<const ldm::Far> far, std::vector<Seqs>* all = nullptr,
                   uint64_t history = MAX_HISTORY, size_t* segments = nullptr) {
    Bytes stream;
    uint16_t flag = format::FLAG_STREAM_START;
    for (uint64_t p = 0; p < from; p += BLOCK) {
        write_stored_block(src.data() + p, std::min(BLOCK, from - p), flag, stream);
        flag = 0;
    }
    auto state = UltraState::create();
    state->clear(src.size());
    state->mark = from > history ? from - history : 0;
    v7_encode::Tables tables;
    v7_encode::EncScratch scratch;
    Seqs seqs, seg;
    Bytes lits, payload;
    for (uint64_t p = from; p < src.size(); p += BLOCK) {
        const uint64_t len = std::min(BLOCK, src.size() - p);
        find_sequences_ultra_far(src.data(), src.size(), p, len, *state, FIRST_REPS, far, seqs, lits);
        const Buf back = rebuild(src, p, seqs, lits);
        EXPECT_TRUE(std::equal(back.begin(), back.end(), src.begin() + static_cast<std::ptrdiff_t>(p),
                               src.begin() + static_cast<std::ptrdiff_t>(p + len)) &&
                    back.size() == len)
            << "block at " << p;
        check_rows(seqs);
        if (all) all->push_back(seqs);

        std::vector<uint64_t> ends = split_points(seqs, lits);
        ends.push_back(seqs.size());
        uint64_t first = 0, lit_at = 0, raw_at = p;
        for (uint64_t e : ends) {
            seg.assign(seqs.begin() + static_cast<std::ptrdiff_t>(first), seqs.begin() + static_cast<std::ptrdiff_t>(e));
            uint64_t nl = 0, raw = 0;
            for (const Sequence& s : seg) {
                nl += s.ll;
                raw += uint64_t{s.ll} + s.ml;
            }
            if (seg.empty() || seg.back().ml != 0) seg.push_back({0, 0, 0});
            payload.clear();
            v7_encode::encode_block_with(seg, std::span<const uint8_t>(lits).subspan(lit_at, nl), 0, tables, scratch,
                                         true, payload);
            write_coded_block(src.data() + raw_at, raw, static_cast<uint32_t>(seg.size()), static_cast<uint32_t>(nl),
                              flag, payload, stream);
            flag = 0;
            first = e;
            lit_at += nl;
            raw_at += raw;
            if (segments) ++*segments;
        }
        EXPECT_EQ(raw_at, p + len);
        if (::testing::Test::HasFailure()) break;
    }
    return stream;
}

void expect_restores(const Bytes& stream, const Buf& src) {
    auto r = decompress(stream.data(), stream.size());
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_TRUE(*r == src);
}

Seqs parse_first(const Buf& src, uint64_t from, uint64_t len, Bytes& lits) {
    auto state = UltraState::create();
    state->clear(src.size());
    Seqs seqs;
    find_sequences_ultra_far(src.data(), src.size(), from, len, *state, FIRST_REPS, NO_FAR, seqs, lits);
    return seqs;
}

// ---------------------------------------------------------------- prices

TEST(UltraPrices, FollowCountsAndPriors) {
    const std::array<uint32_t, 256> none{};
    const Prices empty = Prices::of(Stats{}, none);
    // Nothing known about literals: 8 bits each, plus the half bit of every literal.
    for (unsigned b = 0; b < 256; ++b) ASSERT_EQ(empty.literal(static_cast<uint8_t>(b)), 2176u) << b;

    // Codes from the priors alone: -log2 of the smoothed share, in 1/256 bit.
    auto check_group = [&](const Prices& pr, const auto& prior, auto price_of, const char* name) {
        double total = 0;
        for (uint32_t c : prior) total += c + 1.0;
        for (size_t i = 0; i < prior.size(); ++i) {
            const double want = std::max(256.0, 256.0 * std::log2(total / (prior[i] + 1.0)));
            EXPECT_NEAR(price_of(pr, static_cast<unsigned>(i)), want, 1.01) << name << " " << i;
        }
    };
    check_group(empty, LL_PRIOR, [](const Prices& p, unsigned c) { return p.ll(c); }, "LL");
    check_group(empty, ML_PRIOR, [](const Prices& p, unsigned c) { return p.ml(c); }, "ML");
    check_group(empty, OF_PRIOR, [](const Prices& p, unsigned c) { return p.of(c); }, "OF");
    uint64_t ll_sum = 0;
    for (uint32_t c : LL_PRIOR) ll_sum += c + 1;
    EXPECT_EQ(empty.ll(0), (fixlog::log2_q16(ll_sum) - fixlog::log2_q16(3727) + 128) >> 8);

    // The literal prior counts only while the statistics hold no literal;
    // a dominant symbol still costs one bit.
    std::array<uint32_t, 256> prior{};
    prior['a'] = 1000000;
    const Prices skewed = Prices::of(Stats{}, prior);
    EXPECT_EQ(skewed.literal('a'), 256u + 128u);
    EXPECT_GT(skewed.literal('b'), 2176u);
    Stats one;
    one.counts['b'] = 1;
    const Prices own = Prices::of(one, prior);
    EXPECT_LT(own.literal('b'), own.literal('a'));
    EXPECT_EQ(own.literal('a'), own.literal('c'));

    // Statistics add to the priors of the codes.
    Stats ml;
    ml.counts[Stats::ML_AT + 53] = 100000;
    EXPECT_LT(Prices::of(ml, none).ml(53), empty.ml(53));
    EXPECT_EQ(Prices::of(ml, none).ll(0), empty.ll(0));
}

TEST(UltraStats, FollowRepeatOffsetsUnrotated) {
    const Seqs seqs = {{2, 5, 4},     // rep1: OF 1, repeats (4, 1, 8)
                       {0, 3, 4},     // rep0 at no literal: still OF 0
                       {1, 6, 100},   // new: OF 3 + 6, repeats (100, 4, 1)
                       {0, 40, 1},    // rep2: OF 2
                       {70, 200, 9},  // new: OF 6; LL 19 + 6, ML 36 + 7
                       {3, 0, 0}};
    const Bytes lits = {'x', 'y', 'z', 'x', 'x', 'x'};
    Bytes all(76, 'q');
    std::copy(lits.begin(), lits.end(), all.begin());
    const Stats s = Stats::of(seqs, all, FIRST_REPS);
    Stats want;
    want.counts['x'] = 4;
    want.counts['y'] = 1;
    want.counts['z'] = 1;
    want.counts['q'] = 70;
    for (unsigned ll : {2u, 0u, 1u, 0u, 19u + 6u, 3u}) ++want.counts[Stats::LL_AT + ll];
    // ML codes: lengths 3..34 are codes 0..31, 39 and 40 code 34 (one extra bit).
    for (unsigned ml : {2u, 0u, 3u, 34u, 36u + 7u}) ++want.counts[Stats::ML_AT + ml];
    for (unsigned of : {1u, 0u, 9u, 2u, 6u}) ++want.counts[Stats::OF_AT + of];
    EXPECT_EQ(s, want);

    // split_points' counting sees every offset as new.
    Stats flat;
    add_stats(flat, seqs, all);
    for (size_t i = 0; i < Stats::OF_AT; ++i) EXPECT_EQ(flat.counts[i], want.counts[i]);
    Stats flat_of;
    for (unsigned of : {5u, 5u, 9u, 3u, 6u}) ++flat_of.counts[Stats::OF_AT + of];
    EXPECT_TRUE(std::equal(flat.counts.begin() + Stats::OF_AT, flat.counts.end(), flat_of.counts.begin() + Stats::OF_AT));
}

// ---------------------------------------------------------------- parse

TEST(UltraParse, ShortBlocksAreLiterals) {
    const Buf src = test::from_string("abcabcabcab");
    for (uint64_t from : {0u, 6u, 9u}) {
        for (uint64_t len = 0; len < 3 && from + len <= src.size(); ++len) {
            Bytes lits;
            const Seqs seqs = parse_first(src, from, len, lits);
            ASSERT_EQ(seqs, (Seqs{{static_cast<uint32_t>(len), 0, 0}})) << from << "+" << len;
            EXPECT_EQ(lits, Buf(src.begin() + from, src.begin() + from + len));
        }
    }
}

TEST(UltraParse, RunOfOneByteIsOneForcedRepeat) {
    for (uint64_t len : {300u, 5000u, 262144u}) {
        const Buf src(len, 'x');
        Bytes lits;
        EXPECT_EQ(parse_first(src, 0, len, lits), (Seqs{{1, static_cast<uint32_t>(len - 1), 1}, {0, 0, 0}})) << len;
        EXPECT_EQ(lits, Bytes{'x'});
    }
    // A short run is priced, not forced, and still ends in a match.
    const Buf src = test::concat({test::from_string("0123456789"), Buf(40, 'x')});
    Bytes lits;
    const Seqs seqs = parse_first(src, 0, src.size(), lits);
    EXPECT_EQ(seqs.back(), (Sequence{0, 0, 0}));
    EXPECT_EQ(rebuild(src, 0, seqs, lits), src);
}

TEST(UltraParse, BlockWithoutLiteralsLeavesLiteralsUnpriced) {
    // The first block copies its history whole: no literal is counted, and
    // the next block prices every literal at 8.5 bits.
    const Buf text = test::random_bytes(3000, 7);
    const Buf src = test::concat({text, text, test::random_bytes(1000, 8)});
    auto state = UltraState::create();
    state->clear(src.size());
    Seqs seqs;
    Bytes lits;
    find_sequences_ultra_far(src.data(), src.size(), 3000, 3000, *state, FIRST_REPS, NO_FAR, seqs, lits);
    EXPECT_EQ(seqs, (Seqs{{0, 3000, 3000}, {0, 0, 0}}));
    EXPECT_TRUE(lits.empty());
    ASSERT_TRUE(state->has_saved_stats);
    EXPECT_TRUE(std::all_of(state->saved_stats.counts.begin(), state->saved_stats.counts.begin() + 256,
                            [](uint32_t c) { return c == 0; }));
    const Prices next = Prices::of(state->saved_stats, std::array<uint32_t, 256>{});
    for (unsigned b = 0; b < 256; ++b) EXPECT_EQ(next.literal(static_cast<uint8_t>(b)), 2176u);

    // The statistics carry on halved: the next block's counts plus half of these.
    const Stats before = state->saved_stats;
    find_sequences_ultra_far(src.data(), src.size(), 6000, 1000, *state, FIRST_REPS, NO_FAR, seqs, lits);
    const Stats own = Stats::of(seqs, lits, FIRST_REPS);
    for (size_t i = 0; i < Stats::SIZE; ++i) {
        ASSERT_EQ(state->saved_stats.counts[i], own.counts[i] + before.counts[i] / 2) << i;
    }
    EXPECT_EQ(rebuild(src, 6000, seqs, lits), Buf(src.begin() + 6000, src.end()));
}

TEST(UltraParse, RealDataRebuildsDecodesAndRepeats) {
    struct Source {
        const char* dir;
        uint64_t history, coded;
        bool twice;
    };
    // A full block and a short one after text history; one block of binary.
    for (const Source& s : {Source{"/usr/include/linux", 100000, 270000, false}, Source{"/usr/bin", 100000, 120000, true}}) {
        const Buf src = test::corpus(s.dir, s.history + s.coded);
        if (src.size() < s.history + 1000) continue;
        std::vector<Seqs> first, second;
        const Bytes stream = ultra_stream(src, s.history, NO_FAR, &first);
        if (HasFailure()) return;
        expect_restores(stream, src);
        if (s.twice) {
            // The same input gives the same parse with a fresh state.
            EXPECT_EQ(ultra_stream(src, s.history, NO_FAR, &second), stream) << s.dir;
            EXPECT_EQ(first, second);
        }
        // Matches reach into the history.
        bool into_history = false;
        uint64_t p = s.history;
        for (const Sequence& q : first[0]) {
            p += q.ll;
            into_history |= q.ml && p - q.off < s.history;
            p += q.ml;
        }
        EXPECT_TRUE(into_history) << s.dir;
    }
}

TEST(UltraParse, FarMatchesRoundTrip) {
    // Text, filler past the tree's window, then the text again with
    // changes: the second copy can only be found through far matches, which
    // are new offsets of at most 130 bytes and then long repeats.
    Buf text = test::corpus("/usr/include/linux", 60000);
    if (text.size() < 60000) text = test::random_bytes(60000, 5);
    Buf src = test::concat({text, Buf(9 * MiB - text.size(), 0), text});
    for (size_t i = 9 * MiB + 777; i < src.size(); i += 4099) src[i] ^= 0x5A;
    const ldm::Matches far = ldm::Matches::find(src.data(), src.size(), false);
    ASSERT_FALSE(far.empty());
    std::vector<Seqs> parses;
    // Little history in the tree: the far matches are what this tests.
    const uint64_t from = 9 * MiB - 3000;
    const Bytes stream = ultra_stream(src, from, far.list, &parses, 65536);
    if (HasFailure()) return;
    expect_restores(stream, src);
    uint64_t far_new = 0, long_rep = 0, covered = 0;
    for (const Seqs& b : parses) {
        v7_encode::Reps reps = FIRST_REPS;
        for (const Sequence& q : b) {
            const bool rep = q.off == reps[0] || q.off == reps[1] || q.off == reps[2];
            v7_encode::make_row(q.ll, q.ml, q.off, reps);
            if (!q.ml || q.off < FAR_OFFSET) continue;
            covered += q.ml;
            if (!rep) ++far_new;
            if (rep && q.ml > FAR_MATCH_CAP) ++long_rep;
        }
    }
    EXPECT_GE(far_new, 1u);
    EXPECT_GT(long_rep, 5u);
    EXPECT_GT(covered, text.size() * 9 / 10);
}

// ---------------------------------------------------------------- segments

// A block's worth of sequences: `count` matches of (ll, ml) at offsets
// cycling through `offs`, literal bytes drawn from [lo, lo + span).
struct Piece {
    size_t count;
    uint32_t ll, ml;
    std::vector<uint32_t> offs;
    uint8_t lo, span;
};

void append(Seqs& seqs, Bytes& lits, const Piece& p, std::mt19937& rng) {
    for (size_t i = 0; i < p.count; ++i) {
        seqs.push_back({p.ll, p.ml, p.offs[i % p.offs.size()]});
        for (uint32_t k = 0; k < p.ll; ++k) lits.push_back(static_cast<uint8_t>(p.lo + rng() % p.span));
    }
}

void close(Seqs& seqs, Bytes& lits, uint32_t ll) {
    seqs.push_back({ll, 0, 0});
    lits.insert(lits.end(), ll, 'c');
}

uint64_t raw_between(const Seqs& seqs, uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (uint64_t i = a; i < b; ++i) r += uint64_t{seqs[i].ll} + seqs[i].ml;
    return r;
}

TEST(SplitPoints, SmallOrUniformBlocksStayWhole) {
    std::mt19937 rng(1);
    struct Case {
        Piece a, b;
    } cases[] = {
        // 511 sequences: too few whatever the statistics.
        {{300, 200, 100, {17, 33}, 'a', 26}, {210, 200, 100, {17, 33}, 0x80, 128}},
        // 2000 sequences, under 96 KiB of raw bytes.
        {{1000, 20, 20, {17, 33}, 'a', 26}, {1000, 20, 20, {9}, 0x80, 128}},
        // Plenty of both, one set of statistics throughout.
        {{1000, 60, 40, {17, 33, 2000}, 'a', 26}, {1000, 60, 40, {17, 33, 2000}, 'a', 26}},
    };
    for (const Case& c : cases) {
        Seqs seqs;
        Bytes lits;
        append(seqs, lits, c.a, rng);
        append(seqs, lits, c.b, rng);
        close(seqs, lits, 0);
        EXPECT_TRUE(split_points(seqs, lits).empty()) << seqs.size() << " " << raw_between(seqs, 0, seqs.size());
    }
    Bytes none;
    EXPECT_TRUE(split_points(Seqs{{0, 0, 0}}, none).empty());
}

TEST(SplitPoints, CutWhereStatisticsChange) {
    std::mt19937 rng(2);
    // Three kinds of data: text-like, binary-like, long matches; each part
    // comfortably above the minimum piece.
    const Piece text{700, 90, 20, {30, 31, 32}, 'a', 26};
    const Piece bin{900, 80, 8, {4, 8, 1000}, 0x80, 128};
    const Piece runs{600, 20, 100, {5000, 6000, 7000}, '0', 10};
    Seqs seqs;
    Bytes lits;
    append(seqs, lits, text, rng);
    append(seqs, lits, bin, rng);
    append(seqs, lits, runs, rng);
    close(seqs, lits, 5);
    const std::vector<uint64_t> cuts = split_points(seqs, lits);
    ASSERT_FALSE(cuts.empty());
    EXPECT_TRUE(std::is_sorted(cuts.begin(), cuts.end()));
    EXPECT_EQ(std::adjacent_find(cuts.begin(), cuts.end()), cuts.end());
    std::vector<uint64_t> ends = {0};
    ends.insert(ends.end(), cuts.begin(), cuts.end());
    ends.push_back(seqs.size());
    for (size_t i = 1; i < ends.size(); ++i) {
        EXPECT_GE(ends[i] - ends[i - 1], 256u);
        EXPECT_GE(raw_between(seqs, ends[i - 1], ends[i]), 0xC000u);
    }
    // The candidates lie every 256 sequences from the range start: 768 is
    // the nearest to the text/binary border at 700, 1536 to the next at 1600.
    EXPECT_EQ(cuts, (std::vector<uint64_t>{768, 1536}));
    EXPECT_EQ(entropy_cuts(seqs, lits), cuts);

    // Four pieces of four alphabets: the middle cut first, then the right
    // half's and the left half's; returned in order.
    Seqs quarters;
    Bytes quarter_lits;
    for (uint8_t lo : {0x00, 0x10, 0x20, 0x30}) append(quarters, quarter_lits, {256, 180, 40, {64}, lo, 16}, rng);
    close(quarters, quarter_lits, 0);
    EXPECT_EQ(split_points(quarters, quarter_lits), (std::vector<uint64_t>{256, 512, 768}));

    // Saving less than the allowance: a small change of literals only.
    Seqs flat;
    Bytes flat_lits;
    append(flat, flat_lits, {700, 90, 20, {30}, 'a', 26}, rng);
    append(flat, flat_lits, {700, 90, 20, {30}, 'a', 27}, rng);
    close(flat, flat_lits, 0);
    EXPECT_TRUE(split_points(flat, flat_lits).empty());
}

// A block whose best cut would start a segment with a long match that was a
// repeat block-wide but is a far new offset in the segment: 16 + 17 + 25
// extra bits. `lead` small new-offset matches come before it in the
// segment, pushing the far offset back among the repeats.
void far_repeat_block(uint32_t far_off, size_t lead, Seqs& seqs, Bytes& lits) {
    std::mt19937 rng(3);
    append(seqs, lits, {255, 100, 92, {30, 31, 32}, 'a', 26}, rng);
    append(seqs, lits, {1, 100, 92, {far_off}, 'a', 26}, rng);  // new offset, short
    append(seqs, lits, {lead, 4, 10, {7, 9}, 0x80, 128}, rng);
    append(seqs, lits, {1, 65536, 131075, {far_off}, 0x80, 128}, rng);
    append(seqs, lits, {298 - lead, 4, 10, {7}, 0x80, 128}, rng);
    close(seqs, lits, 0);
}

TEST(SplitPoints, KeepsEverySegmentCodable) {
    for (size_t lead : {0u, 1u, 2u}) {
        for (uint32_t far_off : {(1u << 25) + 12345, (1u << 24) - 1}) {
            Seqs seqs;
            Bytes lits;
            far_repeat_block(far_off, lead, seqs, lits);
            ASSERT_LE(raw_between(seqs, 0, seqs.size()), BLOCK);
            EXPECT_LE(widest_row(seqs), v7_encode::MAX_EXTRA_BITS);
            // Statistics alone cut where the far repeat starts a segment.
            ASSERT_EQ(entropy_cuts(seqs, lits), (std::vector<uint64_t>{256}));
            const std::vector<uint64_t> cuts = split_points(seqs, lits);
            const std::span<const Sequence> tail = std::span<const Sequence>(seqs).subspan(256);
            // Fits below 2^24 as a new offset; 25 offset bits do not.
            // With three leading matches the far offset is no repeat even
            // block-wide, so it could not be long: covered by lead <= 2.
            if (far_off < (1u << 24)) {
                EXPECT_EQ(cuts, (std::vector<uint64_t>{256}));
                EXPECT_EQ(widest_row(tail), 16u + 17u + 23u);
            } else {
                EXPECT_GT(widest_row(tail), v7_encode::MAX_EXTRA_BITS);
                EXPECT_TRUE(cuts.empty()) << lead;
            }
            // Every segment produced codes.
            v7_encode::Tables tables;
            v7_encode::EncScratch scratch;
            Bytes payload;
            uint64_t a = 0, la = 0;
            std::vector<uint64_t> ends = cuts;
            ends.push_back(seqs.size());
            for (uint64_t e : ends) {
                Seqs seg(seqs.begin() + static_cast<std::ptrdiff_t>(a), seqs.begin() + static_cast<std::ptrdiff_t>(e));
                uint64_t nl = 0;
                for (const Sequence& s : seg) nl += s.ll;
                if (seg.back().ml) seg.push_back({0, 0, 0});
                payload.clear();
                v7_encode::encode_block_with(seg, std::span<const uint8_t>(lits).subspan(la, nl), 0, tables, scratch,
                                             true, payload);
                EXPECT_FALSE(payload.empty());
                a = e;
                la += nl;
            }
        }
    }
}

TEST(SafeCuts, DropsExactlyTheCutsThatCannotCode) {
    // Random lists where long far repeats follow their offset's first,
    // short use; random cuts. Every kept segment fits, and every dropped
    // cut would start a segment that does not.
    std::mt19937_64 rng(11);
    for (int round = 0; round < 200; ++round) {
        Seqs seqs;
        v7_encode::Reps reps = FIRST_REPS;
        const size_t n = 20 + rng() % 60;
        for (size_t i = 0; i < n; ++i) {
            Sequence s;
            const unsigned kind = static_cast<unsigned>(rng() % 6);
            if (kind == 0) {
                s = {static_cast<uint32_t>(rng() % 100), 3 + static_cast<uint32_t>(rng() % 128),
                     (1u << 23) + static_cast<uint32_t>(rng() % (1u << 26))};
            } else if (kind == 1) {
                // A long repeat of a far offset, when one is among the repeats.
                const uint32_t r = reps[rng() % 3];
                s = {65536 + static_cast<uint32_t>(rng() % 60000), 131075 + static_cast<uint32_t>(rng() % 1000), r};
            } else {
                s = {static_cast<uint32_t>(rng() % 20), 3 + static_cast<uint32_t>(rng() % 30),
                     1 + static_cast<uint32_t>(rng() % 64)};
            }
            v7_encode::Reps probe = reps;
            if (v7_encode::make_row(s.ll, s.ml, s.off, probe).extra_bits() > v7_encode::MAX_EXTRA_BITS) continue;
            reps = probe;
            seqs.push_back(s);
        }
        seqs.push_back({3, 0, 0});
        std::vector<uint64_t> cuts;
        for (uint64_t i = 1; i < seqs.size(); ++i) {
            if (rng() % 4 == 0) cuts.push_back(i);
        }
        const std::vector<uint64_t> kept = safe_cuts(seqs, cuts);
        ASSERT_TRUE(std::includes(cuts.begin(), cuts.end(), kept.begin(), kept.end()));
        std::vector<uint64_t> ends = {0};
        ends.insert(ends.end(), kept.begin(), kept.end());
        ends.push_back(seqs.size());
        auto segment = [&](uint64_t a, uint64_t b) { return std::span<const Sequence>(seqs).subspan(a, b - a); };
        for (size_t i = 1; i < ends.size(); ++i) {
            ASSERT_LE(widest_row(segment(ends[i - 1], ends[i])), v7_encode::MAX_EXTRA_BITS);
        }
        for (uint64_t c : cuts) {
            if (std::binary_search(kept.begin(), kept.end(), c)) continue;
            const uint64_t next = *std::upper_bound(ends.begin(), ends.end(), c);
            EXPECT_GT(widest_row(segment(c, next)), v7_encode::MAX_EXTRA_BITS) << round << " cut " << c;
        }
    }
}

}  // namespace
}  // namespace zarn::v7_ultra

namespace zarn::v7_ultra {
namespace {

// Long copies that do not overlap themselves: remembered agreements must
// give exactly what comparing the bytes gives, so the parses are the same.
TEST(UltraParse, RememberedAgreementsChangeNothing) {
    Buf text = test::corpus("/usr/include", 60000);
    Buf edited = text;
    for (size_t i = 1000; i < edited.size(); i += 9973) edited[i] ^= 0x20;
    Buf in = test::concat({text, edited, text, Buf(5000, 'x'), text});
    std::vector<Seqs> parses[2];
    for (int remember = 0; remember < 2; ++remember) {
        auto state = UltraState::create();
        state->clear(in.size());
        if (!remember) state->agreement_min = UINT64_MAX;
        Seqs seqs;
        Bytes lits;
        for (uint64_t p = 0; p < in.size(); p += 262144) {
            const uint64_t len = std::min<uint64_t>(262144, in.size() - p);
            find_sequences_ultra_far(in.data(), in.size(), p, len, *state, v7_encode::FIRST_REPS,
                                     std::span<const ldm::Far>(), seqs, lits);
            parses[remember].push_back(seqs);
        }
    }
    EXPECT_TRUE(parses[0] == parses[1]);
}

}  // namespace
}  // namespace zarn::v7_ultra
