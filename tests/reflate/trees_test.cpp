// zlib's tree construction: the small cases that pin its tie-breaks and run
// coding, and every Huffman-coded block of the Python zlib corpus, whose
// header and block type the trees must reproduce exactly.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "reflate/corpus.h"
#include "reflate/trees.h"

namespace zarn::reflate::trees {
namespace {

std::vector<RunPair> scan(std::vector<uint16_t> lengths) {
    std::vector<RunPair> pairs(lengths.size());
    pairs.resize(runs(lengths.data(), static_cast<int>(lengths.size()) - 1, pairs.data()));
    return pairs;
}

TEST(ReflateTrees, RunCoding) {
    struct Case {
        const char* name;
        std::vector<uint16_t> lengths;
        std::vector<RunPair> pairs;
    };
    std::vector<uint16_t> zeros139(139, 0);
    zeros139.push_back(5);
    const Case cases[] = {
        {"139 zeros split", zeros139, {{18, 127}, {0, 0}, {5, 0}}},
        {"7 equal after a different one", {4, 5, 5, 5, 5, 5, 5, 5}, {{4, 0}, {5, 0}, {16, 3}}},
        {"exactly 3 zeros", {0, 0, 0, 6}, {{17, 0}, {6, 0}}},
        {"two equal lengths as themselves", {7, 7}, {{7, 0}, {7, 0}}},
        {"11 zeros", std::vector<uint16_t>(11, 0), {{18, 0}}},
        {"10 zeros", std::vector<uint16_t>(10, 0), {{17, 7}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(scan(c.lengths), c.pairs);
    }
}

// The scan that counts runs of zeros instead of walking them sends the
// pairs of the one that walks every length, on lengths sparse and dense.
TEST(ReflateTrees, RunsCountedAsWalked) {
    std::mt19937 rng(75);
    for (int round = 0; round < 3000; ++round) {
        const size_t n = 1 + rng() % 320;
        const unsigned density = rng() % 100;  // percent of non-zero lengths
        std::vector<uint16_t> lengths(n);
        uint64_t used[5] = {};
        for (size_t i = 0; i < n; ++i) {
            // Runs of one length as often as single ones.
            if (i > 0 && rng() % 2) lengths[i] = lengths[i - 1];
            else lengths[i] = rng() % 100 < density ? static_cast<uint16_t>(1 + rng() % 15) : 0;
            if (lengths[i]) used[i / 64] |= uint64_t{1} << (i % 64);
        }
        std::vector<RunPair> walked(n), counted(n);
        walked.resize(runs(lengths.data(), static_cast<int>(n) - 1, walked.data()));
        counted.resize(runs_used(lengths.data(), static_cast<int>(n) - 1, used, counted.data()));
        ASSERT_EQ(counted, walked) << "round " << round;
    }
}

// The block-type choice without the trees is the choice with them, for
// short blocks of every kind of token (where it may skip the trees) and
// longer ones (where it builds them), and under the fixed strategy.
TEST(ReflateTrees, ChoiceWithoutTheTrees) {
    std::mt19937 rng(76);
    for (int round = 0; round < 20000; ++round) {
        std::vector<Token> tokens(rng() % 13);
        uint64_t len = 0;
        for (Token& t : tokens) {
            if (rng() % 3 == 0) {
                const uint16_t l = rng() % 8 == 0 ? 259 : static_cast<uint16_t>(3 + rng() % 256);
                t = Token::match(l, static_cast<uint16_t>(1 + rng() % (rng() % 2 ? 8 : 32768)));
            } else {
                t = Token::literal(static_cast<uint8_t>(rng() % 2 ? rng() % 144 : rng()));
            }
            len += t.size();
        }
        // Plain lengths about the block's own, where stored can be chosen.
        for (uint64_t plain : {len, uint64_t{0}, uint64_t{65536}}) {
            for (bool fixed : {false, true}) {
                const BlockChoice with = choose(build(tokens), plain, fixed);
                const BlockChoice without = choose_for(tokens.data(), tokens.size(), plain, fixed);
                ASSERT_EQ(without.stored, with.stored) << round;
                ASSERT_EQ(without.dynamic, with.dynamic) << round;
            }
        }
        const Trees t = build(tokens);
        const Trees s = sizes(tokens.data(), tokens.size());
        ASSERT_EQ(s.opt_len, t.opt_len);
        ASSERT_EQ(s.static_len, t.static_len);
        ASSERT_EQ(s.header, Header{});
    }
}

TEST(ReflateTrees, ForcedSymbols) {
    // No tokens: symbol 0 is forced beside the end-of-block code, and two
    // distance codes.
    Trees t = build({});
    EXPECT_EQ(t.header.lcodes, 257);
    EXPECT_EQ(t.header.lit[0], 1);
    EXPECT_EQ(t.header.lit[256], 1);
    EXPECT_EQ(std::count(t.header.lit.begin(), t.header.lit.end(), 0), 255);
    EXPECT_EQ(t.header.dcodes, 2);
    EXPECT_EQ(t.header.dist, (Bytes{1, 1}));

    // All matches on one distance code c: its partner is c + 1 below 2, else 0.
    struct Case {
        uint16_t distance;
        uint8_t dcodes;
        Bytes dist;
    };
    const Case cases[] = {{1, 2, {1, 1}}, {2, 3, {0, 1, 1}}, {5, 5, {1, 0, 0, 0, 1}}};
    for (const Case& c : cases) {
        Trees m = build({Token::literal('a'), Token::literal('a'), Token::match(3, c.distance)});
        EXPECT_EQ(m.header.dcodes, c.dcodes) << c.distance;
        EXPECT_EQ(m.header.dist, c.dist) << c.distance;
    }

    // 258 sent as 284 + 31 counts under symbol 284; a true 258 under 285.
    Trees a = build({Token::literal(1), Token::match(259, 1)});
    Trees b = build({Token::literal(1), Token::match(258, 1)});
    EXPECT_EQ(a.header.lcodes, 285);
    EXPECT_NE(a.header.lit[284], 0);
    EXPECT_EQ(b.header.lcodes, 286);
    EXPECT_NE(b.header.lit[285], 0);
    EXPECT_EQ(b.header.lit[284], 0);
}

TEST(ReflateTrees, LengthLimitRepair) {
    // Doubling counts make every merge take the next symbol: a chain 18
    // deep, which the repair cuts to 15.
    std::vector<Token> tokens;
    for (unsigned s = 0; s < 18; ++s)
        for (uint32_t i = 0; i < (s == 0 ? 1u : 1u << (s - 1)); ++i) tokens.push_back(Token::literal(static_cast<uint8_t>(s)));
    Trees t = build(tokens);
    unsigned longest = 0;
    double kraft = 0;
    uint64_t bits = 0;
    for (size_t s = 0; s < t.header.lit.size(); ++s) {
        const unsigned l = t.header.lit[s];
        longest = std::max(longest, l);
        if (l) kraft += 1.0 / (1u << l);
        bits += static_cast<uint64_t>(std::count(tokens.begin(), tokens.end(), Token::literal(static_cast<uint8_t>(s)))) * l;
    }
    EXPECT_EQ(longest, 15u);
    EXPECT_DOUBLE_EQ(kraft, 1.0);
    // The rarest symbols, which left the heap first, get the longest codes.
    EXPECT_EQ(t.header.lit[256], 15);
    EXPECT_EQ(t.header.lit[0], 15);
    EXPECT_EQ(t.header.lit[1], 15);
    EXPECT_EQ(t.header.lit[17], 1);
    // opt_len follows the repaired lengths: the data bits, the header's
    // counts (14 bits), 3 bits per code-length length and the coded lengths.
    bits += t.header.lit[256];
    EXPECT_GT(t.opt_len, bits + 14);
    EXPECT_LT(t.opt_len, bits + 14 + 19 * 3 + 300 * 7);
    // The fixed-code size does not depend on the repair: 8 bits a literal
    // below 144, 7 for the end of block.
    EXPECT_EQ(t.static_len, tokens.size() * 8 + 7);
}

TEST(ReflateTrees, PythonZlibBlocks) {
    namespace fs = std::filesystem;
    const std::string dir = test::fixtures_dir() + "/zlib";
    ASSERT_TRUE(fs::is_directory(dir)) << "no reflate corpus in " << dir << ": run tests/reflate/fixtures.sh";
    // Every parameter set is covered by some input: the start shifts from
    // input to input.
    const size_t stride = zarn::test::kSanitized ? 7 : 2;
    size_t input = 0;
    size_t blocks = 0, dynamic = 0;
    std::map<int, size_t> stored_misses;
    for (const auto& e : fs::directory_iterator(dir)) {
        auto streams = test::read_pack(e.path().string());
        ASSERT_TRUE(streams) << e.path();
        ++input;
        for (size_t i = input % stride; i < streams->size(); i += stride) {
            const auto& s = (*streams)[i];
            auto p = parse(s.stream.data(), s.stream.size());
            ASSERT_TRUE(p);
            for (size_t k = 0; k < p->blocks.size(); ++k) {
                const Block& b = p->blocks[k];
                if (b.kind == BlockKind::Stored) continue;
                const std::string what = e.path().stem().string() + " level " + std::to_string(s.level) + " wbits " +
                                         std::to_string(s.wbits) + " mem " + std::to_string(s.mem) + " strategy " +
                                         std::to_string(s.strategy) + " block " + std::to_string(k);
                const Trees t = build(b.tokens);
                uint64_t len = 0;
                for (const Token& x : b.tokens) len += x.size();
                const BlockChoice c = choose(t, len, s.strategy == test::Z_FIXED_);
                // zlib sends no stored block once the block's start has left
                // its window buffer; the prediction does not know that.
                if (c.stored) ++stored_misses[s.wbits];
                ASSERT_EQ(c.dynamic, b.kind == BlockKind::Dynamic) << what;
                ++blocks;
                if (b.kind != BlockKind::Dynamic) continue;
                ++dynamic;
                ASSERT_EQ(t.header, b.header) << what;
            }
        }
    }
    std::printf("%zu Huffman-coded blocks, %zu dynamic, all headers rebuilt; predicted stored by window bits:", blocks,
                dynamic);
    for (const auto& [w, n] : stored_misses) std::printf(" %d: %zu", w, n);
    std::printf("\n");
    EXPECT_GT(dynamic, 1000u);
    // Blocks outgrow zlib's window buffer only at small windows.
    for (const auto& [w, n] : stored_misses) EXPECT_LE(w, 11) << n;
}

}  // namespace
}  // namespace zarn::reflate::trees
