// The token model: its predictions at the edges (the first position, the
// 4 KiB tail, far length-3 matches, lazy look-ahead with and without zlib's
// carry-over), the corrections of block kinds and sizes, the texts its
// errors carry, and a damaged token count that must not size a reservation.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "correction_script.h"
#include "token_predictor.h"

namespace kovrin::token_predictor {
namespace {

using deflate::DeflateToken;
using deflate::DeflateTokenBlockType;
using estimator::add_policy_estimator::DictionaryAddPolicy;
using estimator::kovrin_parameter_estimator::HuffmanStrategy;
using estimator::kovrin_parse_config::MatchingType;
using kovrin_error::ExitCode;
using kovrin_input::KovrinInput;
using kovrin_input::PlainText;
using statistical_codec::signed_correction;
using test::Corrections;
using test::RecordingEncoder;
using test::ScriptDecoder;
using CT = statistical_codec::CorrectionType;
using Bytes = std::vector<uint8_t>;

// Bytes in which no three-byte string occurs twice, so that the only
// matches are the ones a test copies in.
Bytes unique_trigrams(size_t n, uint32_t seed) {
    std::mt19937 rng(seed);
    Bytes out;
    std::set<uint32_t> seen;
    while (out.size() < n) {
        const uint8_t b = static_cast<uint8_t>(rng());
        if (out.size() >= 2) {
            const uint32_t t = uint32_t{out[out.size() - 2]} << 16 | uint32_t{out.back()} << 8 | b;
            if (!seen.insert(t).second) continue;
        }
        out.push_back(b);
    }
    return out;
}

void copy_within(Bytes& b, size_t from, size_t to, size_t n) {
    for (size_t i = 0; i < n; ++i) b[to + i] = b[from + i];
}

// One byte, then 50 bytes twice: the model's match at 51 is (50, 50); the
// stream start itself is no match source.
Bytes twice_50(uint32_t seed) {
    Bytes b = unique_trigrams(51, seed);
    b.insert(b.end(), b.begin() + 1, b.end());
    return b;
}

PlainText text_of(Bytes b) {
    PlainText t;
    t.data = std::move(b);
    return t;
}

DeflateToken literal(uint8_t b) { return DeflateToken::literal(b); }
DeflateToken match(uint32_t length, uint32_t distance) {
    return DeflateToken::reference(deflate::DeflateTokenReference::make(length, distance));
}

// What the model does by itself: one block re-created with no corrections,
// as the stream position each token starts at.
std::map<uint32_t, DeflateToken> model_tokens(const TokenPredictorParameters& p, const PlainText& text) {
    TokenPredictor predictor(p);
    KovrinInput in(text, 0);
    ScriptDecoder none;
    auto block = predictor.recreate_block(none, in);
    EXPECT_TRUE(block.ok());
    std::map<uint32_t, DeflateToken> at;
    uint32_t pos = 0;
    for (const DeflateToken& t : block.value().tokens) {
        at.emplace(pos, t);
        pos += t.is_literal() ? 1 : t.reference().length();
    }
    EXPECT_EQ(pos, text.data.size());
    return at;
}

// A block of literals for `text` from `from` to `to`.
deflate::DeflateTokenBlock literal_block(const PlainText& text, size_t from, size_t to, bool last,
                                         DeflateTokenBlockType type = DeflateTokenBlockType::StaticHuffman) {
    deflate::DeflateTokenBlock b;
    b.type = type;
    b.last = last;
    for (size_t i = from; i < to; ++i) b.tokens.push_back(literal(text.data[i]));
    return b;
}

TEST(TokenPredictor, FourKTailPredictsLiterals) {
    Bytes b = unique_trigrams(8192, 1);
    copy_within(b, 100, 4093, 40);
    const PlainText text = text_of(b);
    TokenPredictorParameters p = test::model_params();
    auto all = model_tokens(p, text);
    ASSERT_TRUE(all.count(4093));
    EXPECT_TRUE(all.at(4093) == match(40, 3993));

    p.add_policy.tag = DictionaryAddPolicy::Tag::AddFirstExcept4K;
    auto except = model_tokens(p, text);
    for (uint32_t pos : {4093u, 4094u, 4095u}) EXPECT_TRUE(except.at(pos) == literal(b[pos])) << pos;
    EXPECT_TRUE(except.at(4096) == match(37, 3993));
}

TEST(TokenPredictor, FarLengthThreeMatch) {
    Bytes b = unique_trigrams(6000, 2);
    copy_within(b, 10, 5000, 3);
    const PlainText text = text_of(b);
    TokenPredictorParameters p = test::model_params();
    p.max_distance_len3 = 4990;
    EXPECT_TRUE(model_tokens(p, text).at(5000) == match(3, 4990));
    p.max_distance_len3 = 4989;
    EXPECT_TRUE(model_tokens(p, text).at(5000) == literal(b[5000]));

    // The stream's match is then a correction; re-predicting ignores the limit.
    deflate::DeflateTokenBlock block = literal_block(text, 0, 5000, false);
    block.tokens.push_back(match(3, 4990));
    p.huffman_strategy = HuffmanStrategy::Static;
    TokenPredictor predictor(p);
    KovrinInput in(text, 0);
    RecordingEncoder enc;
    ASSERT_TRUE(predictor.predict_block(block, enc, in, false).ok());
    EXPECT_EQ(enc.of(CT::MatchInsteadOfLiteral).back(), 1u);
    EXPECT_EQ(enc.of(CT::MatchLength), std::vector<uint32_t>{0});
    EXPECT_EQ(enc.of(CT::DistanceHops), std::vector<uint32_t>{0});
}

// At 4092 a 4-byte match, one byte ahead a 20-byte one: lazy matching takes
// a literal. zlib carries the look-ahead match over, and it stays pending
// through the three tail positions that predict literals without asking;
// without zlib compatibility the model searches again at 4096.
TEST(TokenPredictor, LazyLookAheadCarriedOnlyWhenZlibCompatible) {
    Bytes b = unique_trigrams(8192, 3);
    copy_within(b, 101, 1000, 3);
    b[4092] = b[100];
    copy_within(b, 1000, 4093, 20);
    ASSERT_NE(b[104], b[1003]);
    ASSERT_NE(b[999], b[100]);
    const PlainText text = text_of(b);
    TokenPredictorParameters p = test::model_params();
    p.add_policy.tag = DictionaryAddPolicy::Tag::AddFirstExcept4K;
    p.matching = MatchingType::lazy(8, 258);

    auto zlib = model_tokens(p, text);
    EXPECT_TRUE(zlib.at(4092) == literal(b[4092]));
    EXPECT_TRUE(zlib.at(4096) == match(20, 3093));
    p.zlib_compatible = false;
    auto other = model_tokens(p, text);
    EXPECT_TRUE(other.at(4092) == literal(b[4092]));
    EXPECT_TRUE(other.at(4096) == match(17, 3093));

    p.matching = MatchingType::greedy();
    EXPECT_TRUE(model_tokens(p, text).at(4092) == match(4, 3992));
}

TEST(TokenPredictor, MatchAtFirstPositionCannotBeReached) {
    const PlainText text = text_of(Bytes(6, uint8_t{97}));
    deflate::DeflateTokenBlock block;
    block.type = DeflateTokenBlockType::DynamicHuffman;
    block.last = true;
    block.tokens = {match(6, 1)};  // possible only with a preset dictionary
    TokenPredictor predictor(test::model_params());
    KovrinInput in(text, 0);
    RecordingEncoder enc;
    auto r = predictor.predict_block(block, enc, in, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::PredictionFailure);
    const std::string& m = r.error().message();
    EXPECT_EQ(m.rfind("Not enough space left to find a reference\n at ", 0), 0u) << m;
    EXPECT_NE(m.find("repredict_reference target=DeflateTokenReference { len: 6, dist: 1 } index=0\n at "),
              std::string::npos)
        << m;
    EXPECT_EQ(enc.recorded, (Corrections{{CT::BlockType, 0}, {CT::TokenCount, 0}, {CT::MatchInsteadOfLiteral, 1}}));
}

TEST(TokenPredictor, BlockKindsAndSizes) {
    const PlainText text = text_of(unique_trigrams(70000, 4));
    struct Case {
        const char* name;
        deflate::DeflateTokenBlock block;
        bool last_block;
        uint16_t max_tokens;
        HuffmanStrategy strategy;
        Corrections expected;  // the corrections of these kinds, in order
    };
    auto stored = [&](size_t n, bool last) {
        deflate::DeflateTokenBlock b;
        b.last = last;
        b.uncompressed.assign(text.data.begin(), text.data.begin() + static_cast<long>(n));
        return b;
    };
    const Case cases[] = {
        {"short last block", literal_block(text, 0, 5, true), true, 16383, HuffmanStrategy::Static, {{CT::TokenCount, 0}}},
        {"long last block", literal_block(text, 0, 5, true), true, 4, HuffmanStrategy::Static, {{CT::TokenCount, 6}}},
        {"full block, not last", literal_block(text, 0, 5, false), false, 5, HuffmanStrategy::Static, {{CT::TokenCount, 0}}},
        {"short block, not last", literal_block(text, 0, 3, false), false, 5, HuffmanStrategy::Static, {{CT::TokenCount, 4}}},
        {"empty middle block", literal_block(text, 0, 0, false), false, 5, HuffmanStrategy::Static, {{CT::TokenCount, 1}}},
        {"fixed block, dynamic predicted", literal_block(text, 0, 5, false), false, 5, HuffmanStrategy::Mixed,
         {{CT::BlockType, signed_correction(2, 0)}}},
        {"stored 65535", stored(65535, false), false, 5, HuffmanStrategy::Stored,
         {{CT::BlockType, 0}, {CT::StoredLength, 0}, {CT::FinalBlockFlag, 0}}},
        {"stored empty, final", stored(0, true), true, 5, HuffmanStrategy::Dynamic,
         {{CT::BlockType, 3}, {CT::StoredLength, 131070}, {CT::FinalBlockFlag, 0}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenPredictorParameters p = test::model_params();
        p.max_tokens_per_block = c.max_tokens;
        p.huffman_strategy = c.strategy;
        // A text that ends with the block when it is the last: a last block
        // coded 0 is re-created up to the end of the text.
        const size_t plain = c.block.uncompressed.size() + c.block.tokens.size() + (c.last_block ? 0 : 1);
        const PlainText own = text_of(Bytes(text.data.begin(), text.data.begin() + static_cast<long>(plain)));
        TokenPredictor predictor(p);
        KovrinInput in(own, 0);
        RecordingEncoder enc;
        ASSERT_TRUE(predictor.predict_block(c.block, enc, in, c.last_block).ok());
        Corrections got;
        for (const auto& [t, v] : enc.recorded)
            for (const auto& [et, ev] : c.expected)
                if (t == et) {
                    got.emplace_back(t, v);
                    break;
                }
        EXPECT_EQ(got, c.expected);

        // The same corrections rebuild the block over the same text.
        TokenPredictor again(p);
        KovrinInput in2(own, 0);
        ScriptDecoder dec(enc.recorded);
        auto back = again.recreate_block(dec, in2);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_TRUE(back.value() == c.block);
        EXPECT_EQ(in2.pos(), in.pos());
    }
}

TEST(TokenPredictor, RightMatchCodesThreeZeros) {
    const PlainText text = text_of(twice_50(5));
    deflate::DeflateTokenBlock block = literal_block(text, 0, 51, true);
    block.tokens.push_back(match(50, 50));
    TokenPredictorParameters p = test::model_params();
    p.huffman_strategy = HuffmanStrategy::Static;
    TokenPredictor predictor(p);
    KovrinInput in(text, 0);
    RecordingEncoder enc;
    ASSERT_TRUE(predictor.predict_block(block, enc, in, true).ok());
    const Corrections tail(enc.recorded.end() - 4, enc.recorded.end());
    EXPECT_EQ(tail, (Corrections{{CT::LiteralInsteadOfMatch, 0}, {CT::MatchLength, 0}, {CT::DistanceHops, 0},
                                 {CT::FinalBlockFlag, 0}}));
    for (const auto& [t, v] : enc.recorded) EXPECT_EQ(v, 0u);
}

// A stream that ends in a match of 3 with 3 bytes left: a chain over 3
// bytes finds it, one over 4 bytes cannot search there (too few bytes for
// its hash) and the analysis ends as a failed re-prediction; hops are
// never counted at such a position.
TEST(TokenPredictor, StreamEndingInShortMatch) {
    using hash_algorithm::HashAlgorithm;
    using hash_algorithm::HashAlgorithmTag;
    Bytes b = unique_trigrams(40, 9);
    b.insert(b.end(), b.begin() + 5, b.begin() + 8);
    const PlainText text = text_of(b);
    deflate::DeflateTokenBlock block = literal_block(text, 0, 40, true);
    block.tokens.push_back(match(3, 35));
    for (uint16_t tag = 1; tag <= 7; ++tag) {
        SCOPED_TRACE(tag);
        TokenPredictorParameters p = test::model_params();
        p.hash_algorithm = tag == 1 ? HashAlgorithm::zlib_rotating(32767, 5)
                                    : HashAlgorithm::make(static_cast<HashAlgorithmTag>(tag));
        p.huffman_strategy = HuffmanStrategy::Static;
        const bool four = tag == 3 || tag == 4 || tag == 5 || tag == 7;
        TokenPredictor predictor(p);
        KovrinInput in(text, 0);
        RecordingEncoder enc;
        auto r = predictor.predict_block(block, enc, in, true);
        if (!four) {
            ASSERT_TRUE(r.ok()) << r.error().message();
            TokenPredictor again(p);
            KovrinInput in2(text, 0);
            ScriptDecoder dec(enc.recorded);
            auto back = again.recreate_block(dec, in2);
            ASSERT_TRUE(back.ok()) << back.error().message();
            EXPECT_TRUE(back.value() == block);
            continue;
        }
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::PredictionFailure);
        EXPECT_EQ(r.error().message().rfind("Didnt find a match NoInput\n at ", 0), 0u) << r.error().message();
        // The holder itself, asked anyway: the target is not among its candidates.
        TokenPredictor fed(p);
        KovrinInput at(text, 0);
        for (uint32_t i = 0; i < 40; ++i) {
            fed.holder().update_hash(at, 1);
            at.advance(1);
        }
        EXPECT_EQ(fed.holder().calculate_hops(at, deflate::DeflateTokenReference::make(3, 35)).error().exit_code(),
                  ExitCode::MatchNotFound);
        EXPECT_EQ(fed.holder().hop_match(at, 3, 1).error().exit_code(), ExitCode::RecompressFailed);
    }
}

// Texts that the re-creation's errors carry, each followed by a location.
TEST(TokenPredictor, RestoreErrorTexts) {
    const PlainText text = text_of(twice_50(6));
    struct Case {
        const char* name;
        Corrections script;
        ExitCode code;
        std::string first, appended;
    };
    const Case cases[] = {
        {"match at the first position", {{CT::MatchInsteadOfLiteral, 1}}, ExitCode::PredictionFailure,
         "Not enough space left to find a reference", "repredict_reference token_count=0"},
        {"hops past the chain", {{CT::DistanceHops, 7}}, ExitCode::RecompressFailed, "no match found",
         "recalculate_distance token 51"},
        {"length past the text", {{CT::MatchLength, signed_correction(51, 50)}}, ExitCode::RecompressFailed,
         "not enough data left to match", "hop_match l=51 DeflateTokenReference { len: 50, dist: 50 }"},
        {"stored past the text", {{CT::BlockType, signed_correction(1, 2)}}, ExitCode::InvalidDeflate,
         "Invalid stored block len", ""},
        {"block type 3", {{CT::BlockType, signed_correction(3, 2)}}, ExitCode::InvalidDeflate, "Invalid block type", ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TokenPredictorParameters p = test::model_params();
        p.huffman_strategy = HuffmanStrategy::Static;
        TokenPredictor predictor(p);
        KovrinInput in(text, 0);
        ScriptDecoder dec(c.script);
        auto r = predictor.recreate_block(dec, in);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), c.code);
        const std::string& m = r.error().message();
        EXPECT_EQ(m.rfind(c.first + "\n at ", 0), 0u) << m;
        if (!c.appended.empty()) {
            const size_t at = m.find(c.appended + "\n at ");
            EXPECT_NE(at, std::string::npos) << m;
            EXPECT_EQ(m[at - 1] == '\n', false) << "appended directly after a location: " << m;
        }
    }
}

TEST(TokenPredictor, AnalysisHopErrorText) {
    // A window of 32 bytes: the search reaches 50 back (its limits wrap
    // below 262), hop counting does not.
    const PlainText text = text_of(twice_50(7));
    deflate::DeflateTokenBlock block = literal_block(text, 0, 51, true);
    block.tokens.push_back(match(49, 50));
    block.tokens.push_back(literal(text.data[100]));
    TokenPredictorParameters p = test::model_params();
    p.window_bits = 5;
    p.huffman_strategy = HuffmanStrategy::Static;
    TokenPredictor predictor(p);
    KovrinInput in(text, 0);
    RecordingEncoder enc;
    auto r = predictor.predict_block(block, enc, in, true);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::MatchNotFound);
    EXPECT_NE(r.error().message().find(
                  "calculate_hops p=DeflateTokenReference { len: 50, dist: 50 }, t=DeflateTokenReference { len: 49, "
                  "dist: 50 }\n at "),
              std::string::npos)
        << r.error().message();
}

// A damaged token count near 2^32 reserves no more than the plain bytes
// left (a reservation of tens of GB fails or kills the process) and the
// block ends with the plain text.
TEST(TokenPredictor, DamagedTokenCountBoundedByPlainText) {
    const PlainText text = text_of(unique_trigrams(1000, 8));
    for (uint32_t count : {0xFFFFFFFFu, 0x80000000u, 1001u}) {
        TokenPredictor predictor(test::model_params());
        KovrinInput in(text, 0);
        ScriptDecoder dec({{CT::TokenCount, count}});
        auto r = predictor.recreate_block(dec, in);
        ASSERT_TRUE(r.ok()) << r.error().message();
        EXPECT_EQ(r.value().tokens.size(), 1000u);
        EXPECT_LE(r.value().tokens.capacity(), 1000u);
        EXPECT_TRUE(in.used_up());
    }
}

}  // namespace
}  // namespace kovrin::token_predictor
