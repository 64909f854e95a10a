// Parameter estimation: the edge cases of the statistics, the add policy and
// the level estimate, and the estimate of zlib's own streams over its
// levels and memory levels.
#include <gtest/gtest.h>
#include <zlib.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "deflate/deflate_reader.h"
#include "estimator/complevel_estimator.h"
#include "estimator/depth_estimator.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::estimator {
namespace {

using add_policy_estimator::DictionaryAddPolicy;
using deflate::DeflateToken;
using deflate::DeflateTokenBlock;
using deflate::DeflateTokenBlockType;
using deflate::DeflateTokenReference;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;
using kovrin_error::ExitCode;
using kovrin_input::PlainText;
using kovrin_parameter_estimator::CompressionStrategy;
using kovrin_parameter_estimator::HuffmanStrategy;
using kovrin_parameter_estimator::TokenPredictorParameters;
using kovrin_parse_config::MatchingType;
using Policy = DictionaryAddPolicy::Tag;

// Builds a block of n bytes, all 's', and sets only the stored bytes: its type stays at the
// default, which plain_of and the "stored" case below treat as Stored.
DeflateTokenBlock stored(size_t n) {
    DeflateTokenBlock b;
    b.uncompressed.assign(n, 's');
    return b;
}

// fixed picks StaticHuffman, otherwise DynamicHuffman; the "mixed literals" case below needs one
// block of each kind.
DeflateTokenBlock huffman(std::vector<DeflateToken> tokens, bool fixed = false) {
    DeflateTokenBlock b;
    b.type = fixed ? DeflateTokenBlockType::StaticHuffman : DeflateTokenBlockType::DynamicHuffman;
    b.tokens = std::move(tokens);
    return b;
}

std::vector<DeflateToken> literals(const std::string& s) {
    std::vector<DeflateToken> t;
    // The char goes through uint8_t, so a byte above 127 keeps its value as a literal.
    for (char c : s) t.push_back(DeflateToken::literal(uint8_t(c)));
    return t;
}

// A back reference that copies len bytes starting dist bytes behind the current position.
DeflateToken ref(uint32_t len, uint32_t dist) { return DeflateToken::reference(DeflateTokenReference::make(len, dist)); }

// The plain text the blocks decode to.
PlainText plain_of(const std::vector<DeflateTokenBlock>& blocks) {
    // Decodes the tokens directly, so the estimator sees exactly the text these blocks make, with
    // no real stream behind them.
    PlainText t;
    for (const auto& b : blocks) {
        if (b.type == DeflateTokenBlockType::Stored) {
            t.data.insert(t.data.end(), b.uncompressed.begin(), b.uncompressed.end());
            continue;
        }
        for (const auto& k : b.tokens) {
            if (k.is_literal()) {
                t.data.push_back(k.literal_value());
            } else {
                // The copy runs one byte at a time from size() - distance, so an overlapping
                // reference repeats what it has just written: 'a' then ref(10, 1) gives eleven
                // 'a's. Each reference must reach back no further than the text decoded so far.
                for (uint32_t i = 0; i < k.reference().length(); ++i) t.data.push_back(t.data[t.data.size() - k.reference().distance()]);
            }
        }
    }
    return t;
}

TokenPredictorParameters estimate(const std::vector<DeflateTokenBlock>& blocks) {
    const PlainText t = plain_of(blocks);
    // The estimator needs both the blocks and their decoded text; the tests below depend on that
    // pairing.
    auto r = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, t);
    // A failed estimate is reported with its message and yields default parameters, so the
    // caller's comparisons fail instead of reading an empty result.
    EXPECT_TRUE(r.ok()) << r.error().message();
    return r.ok() ? r.value() : TokenPredictorParameters{};
}

// A text long enough for matches: "abcdefgh..." with a repeat.
std::vector<DeflateToken> with_match(size_t literal_count, uint32_t len, uint32_t dist) {
    std::vector<DeflateToken> t;
    // The value is cut to 8 bits: literals 0 to 3 are 0, 7, 14, 21. Only one reference follows, so
    // the stream holds literal_count + 1 tokens.
    for (size_t i = 0; i < literal_count; ++i) t.push_back(DeflateToken::literal(uint8_t(i * 7 + i / 251)));
    t.push_back(ref(len, dist));
    return t;
}

TEST(ParameterEstimation, DefaultRecords) {
    struct Case {
        const char* name;
        std::vector<DeflateTokenBlock> blocks;
        CompressionStrategy strategy;
        HuffmanStrategy huffman;
    };
    // Only the strategy and the Huffman strategy change between cases. Every other field must
    // equal the default record, apart from the two fixed values set below. An empty Huffman block
    // beside a literal block still counts as dynamic.
    const Case cases[] = {
        {"no blocks", {}, CompressionStrategy::Store, HuffmanStrategy::Static},
        {"stored", {stored(10), stored(0)}, CompressionStrategy::Store, HuffmanStrategy::Stored},
        {"literals", {huffman(literals("abc")), huffman({})}, CompressionStrategy::LiteralsOnly, HuffmanStrategy::Dynamic},
        {"fixed literals", {huffman(literals("abc"), true)}, CompressionStrategy::LiteralsOnly, HuffmanStrategy::Static},
        {"mixed literals", {huffman(literals("abc"), true), huffman(literals("d"))}, CompressionStrategy::LiteralsOnly,
         HuffmanStrategy::Mixed},
    };
    for (const Case& c : cases) {
        const TokenPredictorParameters p = estimate(c.blocks);
        TokenPredictorParameters want;
        want.strategy = c.strategy;
        want.huffman_strategy = c.huffman;
        want.max_tokens_per_block = 16386;
        want.zlib_compatible = true;
        EXPECT_EQ(p, want) << c.name;
    }
}

TEST(ParameterEstimation, Statistics) {
    struct Case {
        size_t literal_count;
        uint32_t len;
        uint32_t dist;
        uint16_t max_tokens;
        uint32_t window_bits;
    };
    // Each case holds literal_count literals and then one match. The token counts sit on either
    // side of 16384: 16383 tokens give 16383, and 16384 tokens give 32767. The third case reaches
    // back exactly 32768 bytes, to the first literal.
    const Case cases[] = {
        {16382, 5, 1000, 16383, 11},   // 16383 tokens
        {16383, 5, 1000, 32767, 11},   // 16384 tokens
        {32768, 4, 32768, 32767, 15},  // the farthest distance
        {0, 3, 1, 127, 9},             // one token, at distance 1
    };
    for (const Case& c : cases) {
        std::vector<DeflateTokenBlock> blocks;
        // With no literals the distance-1 reference would have nothing to copy, so a one-literal
        // block goes in front of it.
        if (c.literal_count == 0) blocks.push_back(huffman(literals("z")));
        blocks.push_back(huffman(with_match(c.literal_count, c.len, c.dist)));
        const TokenPredictorParameters p = estimate(blocks);
        EXPECT_EQ(p.max_tokens_per_block, c.max_tokens) << c.literal_count;
        EXPECT_EQ(p.window_bits, c.window_bits) << c.literal_count;
        // With only one match in the stream, the minimum match length is that match's length.
        EXPECT_EQ(p.min_match_len, c.len);
    }
    // A match reaching back to the first byte; run-length blocks.
    const TokenPredictorParameters start = estimate({huffman({DeflateToken::literal('a'), ref(10, 1)})});
    EXPECT_TRUE(start.matches_at_stream_start);
    EXPECT_EQ(start.strategy, CompressionStrategy::RunLength);
    EXPECT_FALSE(start.zlib_compatible);
    EXPECT_EQ(start.max_distance_len3, 0u);
    // Length-3 matches at distance 1, across two Huffman blocks and a stored block, give the
    // default strategy, and 1 is the largest distance of a 3-byte match.
    const TokenPredictorParameters runs = estimate({huffman({DeflateToken::literal('a'), DeflateToken::literal('b'), ref(3, 1)}),
                                                    huffman({ref(3, 1)}), stored(3)});
    EXPECT_EQ(runs.strategy, CompressionStrategy::Default);
    EXPECT_EQ(runs.max_distance_len3, 1u);
}

// Stored bytes mixed with match-free Huffman blocks take the full path: no
// match at all, so the 4-byte candidates run and the first wins at depth 0.
TEST(ParameterEstimation, StoredAndMatchFree) {
    const TokenPredictorParameters p = estimate({stored(100), huffman(literals("hello world"))});
    // With no match at all, the minimum length stays at its all-ones value.
    EXPECT_EQ(p.min_match_len, 0xFFFFFFFFu);
    EXPECT_EQ(p.hash_algorithm, HashAlgorithm::make(HashAlgorithmTag::Libdeflate4Fast));
    EXPECT_EQ(p.add_policy, (DictionaryAddPolicy{Policy::AddFirstExcept4K, 0}));
    EXPECT_EQ(p.nice_length, 8u);
    EXPECT_EQ(p.matching, MatchingType::greedy());
    EXPECT_EQ(p.max_chain, 1u);
    EXPECT_EQ(p.strategy, CompressionStrategy::Default);
}

TEST(ParameterEstimation, AddPolicy) {
    // Literal positions 0-9, then a match of 6 at 10 copying 0-5 (marks 11-15);
    // a later match's source decides.
    auto blocks_with = [](std::vector<DeflateToken> tail) {
        std::vector<DeflateToken> t = literals("0123456789");
        t.push_back(ref(6, 10));
        t.insert(t.end(), tail.begin(), tail.end());
        return std::vector<DeflateTokenBlock>{huffman(t)};
    };
    struct Case {
        const char* name;
        std::vector<DeflateToken> tail;
        DictionaryAddPolicy want;
    };
    // After 10 literals and the 6-byte match at 10, the tail starts at 16. ref(3,16) copies from
    // 0, a first position. ref(3,3) copies from 13, inside the match, and gives AddFirst with
    // limit 6, the length of that match. ref(3,1) copies from 15, the match's last byte.
    const Case cases[] = {
        {"only first positions", {ref(3, 16)}, {Policy::AddFirstExcept4K, 0}},
        {"inside an earlier match", {ref(3, 3)}, {Policy::AddFirst, 6}},  // source 13: inside
        {"the last of a match", {ref(3, 1)}, {Policy::AddFirstAndLast, 0}},  // source 15: the last
    };
    for (const Case& c : cases) {
        const auto blocks = blocks_with(c.tail);
        EXPECT_EQ(add_policy_estimator::estimate_add_policy(blocks), c.want) << c.name;
    }
    // A 258-byte match referred into gives AddAll.
    std::vector<DeflateToken> t = literals("ab");
    t.push_back(ref(258, 2));
    t.push_back(ref(10, 100));
    EXPECT_EQ(add_policy_estimator::estimate_add_policy(std::vector<DeflateTokenBlock>{huffman(t)}),
              (DictionaryAddPolicy{Policy::AddAll, 0}));
}

TEST(ParameterEstimation, LevelRows) {
    const HashAlgorithm h = HashAlgorithm::zlib_rotating(32767, 5);
    const DictionaryAddPolicy first{Policy::AddFirst, 10}, all{Policy::AddAll, 0};
    struct Case {
        DictionaryAddPolicy policy;
        uint32_t depth;
        uint32_t nice;
        MatchingType matching;
    };
    // The rows come in pairs on either side of a boundary. With AddFirst, depth 31 gives nice 32
    // and depth 32 gives 258. With AddAll, depth 15 gives lazy(4,4) and depth 16 gives lazy(8,16).
    // The policy changes which row a depth falls in.
    const Case cases[] = {
        {first, 31, 32, MatchingType::greedy()},     {first, 32, 258, MatchingType::greedy()},
        {first, 3, 8, MatchingType::greedy()},       {first, 4, 16, MatchingType::greedy()},
        {all, 15, 16, MatchingType::lazy(4, 4)},     {all, 16, 32, MatchingType::lazy(8, 16)},
        {all, 127, 128, MatchingType::lazy(8, 16)},  {all, 128, 128, MatchingType::lazy(8, 32)},
        {all, 1023, 258, MatchingType::lazy(32, 128)}, {all, 4095, 258, MatchingType::lazy(32, 258)},
    };
    for (const Case& c : cases) {
        auto r = complevel_estimator::comp_level_for_depth(h, c.depth, false, c.policy);
        ASSERT_TRUE(r.ok());
        EXPECT_EQ(r.value().nice_length, c.nice) << c.depth;
        EXPECT_EQ(r.value().matching, c.matching) << c.depth;
        // Depth counts hops beyond the chain's head, so the chain a row needs is always one more.
        EXPECT_EQ(r.value().max_chain, c.depth + 1);
    }
    // Depth 4096 and anything above it are refused with the same exit code but different messages.
    // Only the message's first line is compared.
    for (auto [depth, text] : {std::pair<uint32_t, std::string>{4096, "max_chain_found too large: 4096"},
                               {4097, "no candidate found with reasonable chain length"},
                               {0xFFFFFFFF, "no candidate found with reasonable chain length"}}) {
        auto r = complevel_estimator::comp_level_for_depth(h, depth, false, first);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::NoCompressionCandidates);
        EXPECT_EQ(r.error().message().substr(0, r.error().message().find('\n')), text);
    }
}

// Without a match every 3-byte candidate has depth 0 and the first, MiniZ's
// (no hits, no misses), wins the tie.
TEST(ParameterEstimation, EarlierCandidateWinsTies) {
    const std::vector<DeflateTokenBlock> blocks{huffman(literals("some literal text here"))};
    const PlainText t = plain_of(blocks);
    // With no match, every candidate measures depth 0, so the result's chain is 0 + 1.
    auto r = complevel_estimator::estimate_kovrin_comp_level(15, 8, 3, blocks, t, {Policy::AddAll, 0});
    ASSERT_TRUE(r.ok());
    EXPECT_EQ(r.value().hash_algorithm, HashAlgorithm::make(HashAlgorithmTag::MiniZ));
    EXPECT_EQ(r.value().max_chain, 1u);
}

// A match W - 262 back is very far only when it is not at its chain's head.
TEST(ParameterEstimation, VeryFarAtHeadAndDeeper) {
    // d = 32768 - 262 = 32506. The filler bytes run from 1 to 251, so the pattern 0,0,0,252,253
    // occurs only where it is copied: at 10 and at 10 + d.
    const uint32_t W = 32768, d = W - 262;
    for (bool deeper : {false, true}) {
        PlainText t;
        t.data.assign(d + 100, 0);
        for (uint32_t i = 0; i < t.data.size(); ++i) t.data[i] = uint8_t(i % 251 + 1);  // no repeats of 3 bytes
        const uint8_t m[5] = {0, 0, 0, 252, 253};
        std::copy(m, m + 5, t.data.begin() + 10);
        std::copy(m, m + 5, t.data.begin() + 10 + d);
        // A copy of 0,0,0 halfway puts one more entry with the same 3-byte hash between the match
        // and its source, so the source sits one hop deep.
        if (deeper) std::copy(m, m + 3, t.data.begin() + 10 + d / 2);
        auto e = depth_estimator::new_depth_estimator(HashAlgorithm::zlib_rotating(32767, 5));
        kovrin_input::KovrinInput in(t, 0);
        // Enters positions 0 up to 10 + d - 1, one at a time, before measuring the reference at 10
        // + d, which copies from 10.
        for (uint32_t i = 0; i < 10 + d; ++i) {
            e->update_hash({Policy::AddAll, 0}, in, 1);
            in.advance(1);
        }
        EXPECT_TRUE(e->match_depth(DeflateTokenReference::make(5, d), in));
        EXPECT_EQ(e->max_chain_found(), deeper ? 1u : 0u);
        // Under the test's name, a match this far away counts as very far only when it is not at
        // the head of its chain.
        EXPECT_EQ(e->very_far_matches_detected(W), deeper);
    }
}

std::vector<uint8_t> zlib_raw(const std::vector<uint8_t>& in, int level, int mem_level, int strategy) {
    z_stream s{};
    // windowBits -15 gives a raw deflate stream with no zlib header. deflateBound sizes the buffer
    // so that a single Z_FINISH call can write the whole stream.
    deflateInit2(&s, level, Z_DEFLATED, -15, mem_level, strategy);
    std::vector<uint8_t> out(deflateBound(&s, in.size()));
    s.next_in = const_cast<Bytef*>(in.data());
    s.avail_in = uInt(in.size());
    s.next_out = out.data();
    s.avail_out = uInt(out.size());
    ::deflate(&s, Z_FINISH);
    // total_out trims the bound-sized buffer down to the bytes zlib wrote.
    out.resize(s.total_out);
    deflateEnd(&s);
    return out;
}

// The depth one candidate needs over the blocks (no drop-outs).
uint32_t depth_of(const HashAlgorithm& h, const std::vector<DeflateTokenBlock>& blocks, const PlainText& t,
                  DictionaryAddPolicy policy) {
    auto e = depth_estimator::new_depth_estimator(h);
    kovrin_input::KovrinInput in(t, 0);
    for (const auto& b : blocks) {
        for (const auto& k : b.tokens) {
            // A reference is measured before its own bytes are entered, so the search sees only
            // positions behind it.
            if (!k.is_literal()) e->match_depth(k.reference(), in);
            const uint32_t n = k.is_literal() ? 1 : k.reference().length();
            // Every token, literal or match, then enters its n positions under the policy and
            // moves the input past them.
            e->update_hash(policy, in, n);
            in.advance(n);
        }
    }
    return e->max_chain_found();
}

TEST(ParameterEstimation, ZlibMatrix) {
    const std::vector<uint8_t> text = test::real_text(256 << 10);
    ASSERT_GE(text.size(), size_t(256 << 10)) << "real text from /usr/include/linux";
    // zlib's max_chain for each compression level; index 0 is unused.
    const uint32_t chain_of_level[10] = {0, 4, 8, 32, 16, 32, 128, 256, 1024, 4096};
    for (const int strategy : {Z_DEFAULT_STRATEGY, Z_FILTERED}) {
        for (int level = 1; level <= 9; ++level) {
            for (int mem = 1; mem <= 9; ++mem) {
                // Under the sanitizers only settings whose sum is a multiple of 4 run.
                // Z_DEFAULT_STRATEGY counts as 0 and Z_FILTERED as 1, so default level 1 with
                // memLevel 3 runs.
                if (test::kSanitized && (level + mem + strategy) % 4 != 0) continue;
                deflate::DeflateParser parser(uint64_t(1) << 32);
                auto parsed = parser.parse(zlib_raw(text, level, mem, strategy));
                ASSERT_TRUE(parsed.ok());
                const auto& blocks = parsed.value().blocks;
                const PlainText& t = parser.plain_text();
                auto r = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, t);
                ASSERT_TRUE(r.ok()) << level << "/" << mem << ": " << r.error().message();
                const TokenPredictorParameters& p = r.value();
                const std::string what = std::string(strategy == Z_FILTERED ? "filtered" : "default") + " level " +
                                         std::to_string(level) + " memLevel " + std::to_string(mem);
                EXPECT_LE(p.window_bits, 15u) << what;
                if (level <= 3) {
                    EXPECT_EQ(p.matching, MatchingType::greedy()) << what;
                }
                // zlib's hash for a memory level uses mem + 7 bits, with a shift of (bits + 2) /
                // 3. Memory level 1 gives mask 255 and shift 3; memory level 8 gives 32767 and 5.
                const HashAlgorithm own = mem == 8 ? HashAlgorithm::zlib_rotating(32767, 5)
                                                   : HashAlgorithm::zlib_rotating(uint16_t((1u << (mem + 7)) - 1), uint32_t(mem + 9) / 3);
                // A full block reveals the memory level. Up to level 6 with
                // memory level 8 or 9, zlib's own hash wins, or one earlier in the
                // order at the same depth. Elsewhere the smallest depth may belong
                // to a hash with fewer collisions than zlib's (the random vector
                // at levels 7-9, a finer one below memory level 8), but never to
                // one that needs more hops than zlib's own.
                const bool full_block = p.max_tokens_per_block == uint16_t((64u << mem) - 1);
                // The depth zlib's own hash needs under the estimated add policy: the baseline for
                // the checks below.
                const uint32_t own_depth = depth_of(own, blocks, t, p.add_policy);
                // The table row shows own_depth + 1 beside the level's chain, so the two can be
                // compared.
                if (std::getenv("KOVRIN_PRINT_TABLES")) {
                    std::printf("| %s | %d | %d | %u/%u/%u | %u/%u | %u/%u/%u | %u | %u | %u |\n",
                                strategy == Z_FILTERED ? "filtered" : "default", level, mem,
                                unsigned(p.hash_algorithm.tag), p.hash_algorithm.mask, p.hash_algorithm.shift,
                                unsigned(p.add_policy.tag), p.add_policy.limit, unsigned(p.matching.tag), p.nice_length,
                                p.matching.max_lazy, p.max_chain, own_depth + 1, chain_of_level[level]);
                }
                // The filtered lazy levels emit no match shorter than 6, so
                // only the 4-byte candidates run and zlib's own hash is never
                // tried: the depth of the best 4-byte hash may exceed the
                // level's chain, never the deepest row.
                if (strategy == Z_FILTERED && level >= 4) {
                    EXPECT_GT(p.min_match_len, 3u) << what;
                    EXPECT_NE(p.hash_algorithm.tag, HashAlgorithmTag::ZlibRotating) << what;
                    EXPECT_LE(p.max_chain, 4096u) << what;
                    EXPECT_EQ(p.add_policy, (DictionaryAddPolicy{Policy::AddAll, 0})) << what;
                    continue;
                }
                // Every other setting must need no longer chain than the level allows.
                EXPECT_LE(p.max_chain, chain_of_level[level]) << what;
                // This is checked only when the block size gives away the memory level and a hash
                // other than zlib's own was chosen.
                if (full_block && !(p.hash_algorithm == own)) {
                    if (mem >= 8 && level <= 6) {
                        EXPECT_EQ(own_depth + 1, p.max_chain) << what;
                    } else {
                        EXPECT_LE(p.max_chain, own_depth + 1) << what;
                    }
                }
            }
        }
    }
}

}  // namespace
}  // namespace kovrin::estimator
