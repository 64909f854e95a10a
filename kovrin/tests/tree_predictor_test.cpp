// The dynamic header model: the edge cases of its predictions, each checked
// by the corrections it sends and by re-creating the same header from them,
// and the counts that only damaged corrections give, refused with code 4.
#include <gtest/gtest.h>

#include "correction_script.h"
#include "deflate/huffman_calc.h"
#include "tree_predictor.h"

namespace kovrin::tree_predictor {
namespace {

using deflate::HuffmanOriginalEncoding;
using deflate::TreeCodeType;
using kovrin_error::ExitCode;
using statistical_codec::signed_correction;
using test::Corrections;
using test::RecordingEncoder;
using test::ScriptDecoder;
using CT = statistical_codec::CorrectionType;

// A block of a few literals: 'a' x5, 'b' x3, 'c' x2, 'd', 'e', and no match.
BlockFrequencies literals_only() {
    BlockFrequencies f;
    f.start_block();
    f.literal_length['a'] = 5;
    f.literal_length['b'] = 3;
    f.literal_length['c'] = 2;
    f.literal_length['d'] = 1;
    f.literal_length['e'] = 1;
    return f;
}

std::vector<uint8_t> predicted_literal_lengths(const BlockFrequencies& f) {
    return deflate::calc_bit_lengths(f.literal_length, 15);
}

// A header of plain Code entries for the given lengths.
HuffmanOriginalEncoding plain_header(const std::vector<uint8_t>& lit, const std::vector<uint8_t>& dist) {
    HuffmanOriginalEncoding h;
    h.num_literals = static_cast<uint32_t>(lit.size());
    h.num_dist = static_cast<uint32_t>(dist.size());
    for (uint8_t l : lit) h.lengths.emplace_back(TreeCodeType::Code, l);
    for (uint8_t l : dist) h.lengths.emplace_back(TreeCodeType::Code, l);
    h.num_code_lengths = 19;
    for (const auto& [op, v] : h.lengths) h.code_lengths[v] = 4;
    return h;
}

// Analysis of `h`, then re-creation from what it sent: the same header.
RecordingEncoder round_trip(const HuffmanOriginalEncoding& h, const BlockFrequencies& f) {
    RecordingEncoder enc;
    EXPECT_TRUE(predict_tree_for_block(h, f, enc).ok());
    ScriptDecoder dec(enc.recorded);
    auto back = recreate_tree_for_block(f, dec);
    EXPECT_TRUE(back.ok()) << back.error().message();
    if (back.ok()) {
        EXPECT_TRUE(back.value() == h);
    }
    EXPECT_TRUE(dec.used_up());
    return enc;
}

TEST(TreePredictor, EdgeCases) {
    const BlockFrequencies f = literals_only();
    const std::vector<uint8_t> pl = predicted_literal_lengths(f);
    ASSERT_EQ(pl.size(), 257u);  // the end-of-block symbol is the last used one

    {
        SCOPED_TRACE("no matches: PD is (1, 1); one distance length sent codes -1; 257 literal lengths code 0");
        const RecordingEncoder enc = round_trip(plain_header(pl, {0}), f);
        EXPECT_EQ(enc.recorded[0], std::make_pair(CT::LiteralCodeCount, 0u));
        EXPECT_EQ(enc.recorded[1], std::make_pair(CT::DistanceCodeCount, 2u));
    }
    {
        SCOPED_TRACE("P[0] != 0 predicts a plain Code first: an actual Repeat codes +16");
        BlockFrequencies g = f;
        g.literal_length[0] = 4;
        g.literal_length[1] = 4;
        g.literal_length[2] = 4;
        std::vector<uint8_t> lit = predicted_literal_lengths(g);
        HuffmanOriginalEncoding h = plain_header(lit, {0});
        h.lengths.erase(h.lengths.begin(), h.lengths.begin() + 3);
        h.lengths.insert(h.lengths.begin(), {TreeCodeType::Repeat, 3});
        const RecordingEncoder enc = round_trip(h, g);
        EXPECT_EQ(enc.of(CT::CodeLengthOp)[0], 33u);
        EXPECT_EQ(enc.of(CT::RepeatCount)[0], 0u);  // three equal lengths follow
    }
    {
        SCOPED_TRACE("eleven code-length lengths: the scan starts at 11, takes symbol 11 as 0 and goes down");
        // Lengths 0, 4 and 6-10 only, no runs: the code-length code covers
        // symbols 0-10. Symbol 4 sits at place 12 of the order, beyond the
        // scan, and 5 (place 10) is unused, so the count predicted is 9.
        std::vector<uint8_t> lit(257, 0);
        const uint8_t used[] = {4, 6, 7, 8, 9, 10};
        for (size_t i = 0; i < lit.size(); i += 2) lit[i] = used[(i / 2) % 6];
        HuffmanOriginalEncoding h = plain_header(lit, {4});
        h.num_code_lengths = 12;  // as zlib sends it: through symbol 4
        const RecordingEncoder enc = round_trip(h, f);
        EXPECT_EQ(enc.of(CT::CodeLengthCodes)[0], signed_correction(12, 9));
    }
    {
        SCOPED_TRACE("a zero run of 2 at the end is predicted as plain Codes");
        const RecordingEncoder enc = round_trip(plain_header(pl, {1, 1, 0, 0}), f);
        const auto ops = enc.of(CT::CodeLengthOp);
        const auto lengths = enc.of(CT::CodeLength);
        EXPECT_EQ(std::vector<uint32_t>(ops.end() - 2, ops.end()), (std::vector<uint32_t>{0, 0}));
        EXPECT_EQ(std::vector<uint32_t>(lengths.end() - 2, lengths.end()), (std::vector<uint32_t>{0, 0}));
    }
    {
        SCOPED_TRACE("ZeroLong with exactly 11 positions left predicts 11");
        HuffmanOriginalEncoding h = plain_header(pl, {1, 1});
        h.num_dist = 13;
        h.lengths.emplace_back(TreeCodeType::ZeroLong, 11);
        const RecordingEncoder enc = round_trip(h, f);
        EXPECT_EQ(enc.of(CT::CodeLengthOp).back(), 0u);
        EXPECT_EQ(enc.of(CT::RepeatCount).back(), 0u);
    }
}

// Only damaged corrections give these; each is refused at once.
TEST(TreePredictor, CountsOutOfRangeRefused) {
    const BlockFrequencies f = literals_only();
    // The header as predicted, to learn the predicted code-length count.
    ScriptDecoder none;
    auto predicted = recreate_tree_for_block(f, none);
    ASSERT_TRUE(predicted.ok());
    const uint32_t cc = predicted.value().num_code_lengths;
    // Position 0 has 97 zeros ahead of 'a': ZeroLong, count 97.
    ASSERT_EQ(predicted.value().lengths[0], std::make_pair(TreeCodeType::ZeroLong, uint8_t{97}));

    struct Case {
        const char* name;
        Corrections script;
    };
    // A run at the last position, as predicted with one distance length.
    Corrections past_end{{CT::DistanceCodeCount, signed_correction(1, 2)}};
    {
        ScriptDecoder one_dist(past_end);
        auto h = recreate_tree_for_block(f, one_dist);
        ASSERT_TRUE(h.ok());
        for (size_t i = 0; i + 1 < h.value().lengths.size(); ++i) past_end.emplace_back(CT::CodeLengthOp, 0);
        past_end.emplace_back(CT::CodeLengthOp, signed_correction(18, 0));
    }
    const Case cases[] = {
        {"a run past the end", past_end},
        {"256 literal lengths", {{CT::LiteralCodeCount, signed_correction(256, 257)}}},
        {"289 literal lengths", {{CT::LiteralCodeCount, signed_correction(289, 257)}}},
        {"about 2^31 literal lengths", {{CT::LiteralCodeCount, 0xFFFFFFFFu}}},
        {"no distance lengths", {{CT::DistanceCodeCount, signed_correction(0, 2)}}},
        {"33 distance lengths", {{CT::DistanceCodeCount, signed_correction(33, 2)}}},
        {"instruction 15", {{CT::CodeLengthOp, signed_correction(15, 18)}}},
        {"instruction 500", {{CT::CodeLengthOp, 1000}}},
        {"ZeroLong of 0", {{CT::RepeatCount, signed_correction(0, 97)}}},
        {"ZeroLong of 10", {{CT::RepeatCount, signed_correction(10, 97)}}},
        {"ZeroLong of 139", {{CT::RepeatCount, signed_correction(139, 97)}}},
        {"ZeroShort of 11", {{CT::CodeLengthOp, signed_correction(17, 18)}, {CT::RepeatCount, signed_correction(11, 10)}}},
        {"Repeat of 7", {{CT::CodeLengthOp, signed_correction(16, 18)}, {CT::RepeatCount, signed_correction(7, 6)}}},
        {"Repeat of 2", {{CT::CodeLengthOp, signed_correction(16, 18)}, {CT::RepeatCount, signed_correction(2, 6)}}},
        {"Code length 19", {{CT::CodeLengthOp, signed_correction(0, 18)}, {CT::CodeLength, signed_correction(19, 0)}}},
        {"3 code-length codes", {{CT::CodeLengthCodes, signed_correction(3, cc)}}},
        {"20 code-length codes", {{CT::CodeLengthCodes, signed_correction(20, cc)}}},
    };
    for (const Case& c : cases) {
        ScriptDecoder dec(c.script);
        auto r = recreate_tree_for_block(f, dec);
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed) << c.name;
        EXPECT_EQ(r.error().message().substr(0, r.error().message().find('\n')), "Reconstruction failed") << c.name;
    }

    // Lengths 16-18 and code-length lengths above 7 pass to the writer as they are.
    ScriptDecoder odd({{CT::CodeLengthOp, signed_correction(0, 18)}, {CT::CodeLength, signed_correction(18, 0)},
                       {CT::CodeLengthCodes, 0}, {CT::CodeLengthCodes, signed_correction(9, 0)}});
    auto r = recreate_tree_for_block(f, odd);
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(r.value().lengths[0], std::make_pair(TreeCodeType::Code, uint8_t{18}));
}

}  // namespace
}  // namespace kovrin::tree_predictor
