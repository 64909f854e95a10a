// Greedy or lazy chosen on evidence: zlib's lazy streams whose matches never
// refer into a long earlier match come out as a greedy encoder with an
// insertion limit from the estimator, and the trial takes the lazy reading
// when it predicts them better, within the caller's chain limit; a greedy
// stream keeps its estimate.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "deflate/deflate_reader.h"
#include "deflate/producer_corpus.h"
#include "estimator/matching_trial.h"
#include "kovrin.h"
#include "test_util.h"

namespace kovrin::estimator {
namespace {

using add_policy_estimator::DictionaryAddPolicy;
using kovrin_parse_config::MatchingType;
using test::Bytes;

size_t record_size(const Bytes& stream) {
    auto r = stream_processor::kovrin_whole_deflate_stream(stream, {uint64_t{1} << 30, 4096, true});
    EXPECT_TRUE(r.ok());
    return r.ok() ? r.value().first.corrections.size() : 0;
}

TEST(MatchingTrial, LazyReadingWhereItPredictsBetter) {
    struct Case {
        const char* file;
        bool lazy;  // the trial switches to zlib's lazy search
    };
    for (const Case c : {Case{"gzip-6.binary.gz", true}, Case{"gzip-9.binary.gz", true}, Case{"gzip-1.binary.gz", false},
                         Case{"gzip-6.text.gz", false}}) {
        SCOPED_TRACE(c.file);
        const Bytes stream = test::corpus::tool_stream(c.file);
        deflate::DeflateParser parser(uint64_t{1} << 30);
        auto parsed = parser.parse(stream);
        ASSERT_TRUE(parsed.ok());
        const auto& blocks = parsed.value().blocks;
        auto base = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, parser.plain_text());
        auto tried = matching_trial::estimate_parameters(blocks, parser.plain_text(), 4096);
        ASSERT_TRUE(base.ok());
        ASSERT_TRUE(tried.ok());
        if (!c.lazy) {
            EXPECT_EQ(tried.value(), base.value());
            continue;
        }
        // The weakness: a lazy encoder's stream estimated greedy.
        EXPECT_EQ(base.value().add_policy.tag, DictionaryAddPolicy::Tag::AddFirst);
        EXPECT_EQ(base.value().matching.tag, MatchingType::Tag::Greedy);
        EXPECT_EQ(tried.value().add_policy.tag, DictionaryAddPolicy::Tag::AddAll);
        EXPECT_EQ(tried.value().matching.tag, MatchingType::Tag::Lazy);
        // A caller's limit below the lazy reading's chain keeps the estimate.
        auto limited = matching_trial::estimate_parameters(blocks, parser.plain_text(), tried.value().max_chain - 1);
        ASSERT_TRUE(limited.ok());
        EXPECT_EQ(limited.value(), base.value());
        // What it buys: the whole analysis, verified, with the lazy reading.
        EXPECT_LT(record_size(stream) * 100, stream.size()) << "the record is under 1 % of the stream";
    }
}

// The trial of the lazy reading stops once the bytes the record's coder
// owes reach the greedy reading's size, so the count it keeps must never
// pass the bytes that coder writes, after any prefix of the corrections:
// from corrections nearly all zero (the coder's cheapest decisions, where
// the bound is tightest) to dense large values.
TEST(MatchingTrial, OwedBytesNeverPassTheCodersBytes) {
    using statistical_codec::CorrectionType;
    struct Case {
        const char* name;
        uint32_t nonzero_per_million;
        uint32_t largest;
        size_t count;
    };
    for (const Case c : {Case{"all zero", 0, 0, 100000}, Case{"one in 100 000", 10, 1, 1000000},
                         Case{"one in 1000, small", 1000, 3, 300000}, Case{"one in 10, large", 100000, 1u << 20, 100000},
                         Case{"every one", 1000000, 255, 30000}}) {
        SCOPED_TRACE(c.name);
        std::mt19937 rng(7);
        std::vector<std::pair<CorrectionType, uint32_t>> corrections;
        for (size_t i = 0; i < c.count; ++i) {
            const auto type = static_cast<CorrectionType>(rng() % statistical_codec::kCorrectionTypes);
            const bool nonzero = rng() % 1000000 < c.nonzero_per_million;
            corrections.emplace_back(type, nonzero ? 1 + rng() % c.largest : 0);
        }
        std::vector<uint8_t> whole;
        matching_trial::CountingEncoder counting(whole);
        std::vector<double> owed;
        for (const auto& [type, value] : corrections) {
            counting.encode_correction(type, value);
            owed.push_back(counting.bytes_at_least());
        }
        counting.finish();
        // The same bytes as the record's own coder.
        std::vector<uint8_t> plain;
        statistical_codec::PredictionEncoderCabac coder(plain);
        for (const auto& [type, value] : corrections) coder.encode_correction(type, value);
        coder.finish();
        EXPECT_EQ(whole, plain);
        EXPECT_LE(owed.back(), double(whole.size()));
        // Every prefix, finished on its own, and the bound it had then.
        for (size_t cut : {c.count / 7, c.count / 2, c.count - 1}) {
            std::vector<uint8_t> prefix;
            statistical_codec::PredictionEncoderCabac p(prefix);
            for (size_t i = 0; i < cut; ++i) p.encode_correction(corrections[i].first, corrections[i].second);
            p.finish();
            EXPECT_LE(owed[cut - 1], double(prefix.size())) << cut;
        }
        if (c.nonzero_per_million >= 100000) {
            EXPECT_GT(owed.back(), 0.0) << "the bound tells something";
        }
    }
}

}  // namespace
}  // namespace kovrin::estimator
