// Greedy or lazy chosen on evidence: zlib's lazy streams whose matches never
// refer into a long earlier match come out as a greedy encoder with an
// insertion limit from the estimator, and the trial takes the lazy reading
// when it predicts them better, within the caller's chain limit; a greedy
// stream keeps its estimate.
#include <gtest/gtest.h>

#include <string>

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

}  // namespace
}  // namespace kovrin::estimator
