// The refinement trials: streams of fast encoders whose estimate reads a
// deep lazy search, and zlib streams whose estimate took the wrong hash, are
// recorded with far fewer bytes and still restore; zlib's usual streams keep
// their estimate; a start unlike the rest of the stream does not mislead
// them; no chain deeper than the caller's limit is tried.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "deflate/deflate_reader.h"
#include "deflate/producer_corpus.h"
#include "estimator/matching_trial.h"
#include "estimator/parameter_trials.h"
#include "kovrin.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::estimator {
namespace {

using test::Bytes;

// Two real threads taking the items last first: the sets measured ahead
// come back in any order.
const ParallelFor two_threads = [](size_t n, const std::function<void(size_t)>& work) {
    std::atomic<size_t> left{n};
    auto take = [&] {
        for (size_t k; (k = left.fetch_sub(1)) > 0 && k <= n;) work(k - 1);
    };
    std::thread other(take);
    take();
    other.join();
};

// The corrections made with the estimate alone (before the refinement) and
// with the parameters the analysis records; its record restores.
struct Records {
    size_t estimated = 0, refined = 0;
    kovrin_parameter_estimator::TokenPredictorParameters before, after;
};

Records records_of(const Bytes& stream) {
    Records r;
    deflate::DeflateParser parser(uint64_t{1} << 30);
    auto parsed = parser.parse(stream);
    EXPECT_TRUE(parsed.ok());
    if (!parsed.ok()) return r;
    const auto& blocks = parsed.value().blocks;
    auto before = matching_trial::estimate_parameters(blocks, parser.plain_text(), 4096);
    EXPECT_TRUE(before.ok());
    if (!before.ok()) return r;
    r.before = before.value();
    r.after = parameter_trials::refine(r.before, blocks, parser.plain_text(), 4096);
    // The same choice every time, with lent threads too.
    EXPECT_EQ(parameter_trials::refine(r.before, blocks, parser.plain_text(), 4096, two_threads), r.after);
    const auto whole = parameter_trials::corrections_of(r.before, blocks, true, parser.plain_text());
    EXPECT_TRUE(whole.has_value());
    r.estimated = whole ? whole->size() : 0;

    auto a = stream_processor::kovrin_whole_deflate_stream(stream, {uint64_t{1} << 30, 4096, true});
    EXPECT_TRUE(a.ok());
    if (!a.ok()) return r;
    EXPECT_EQ(a.value().first.parameters, r.after);
    auto back = stream_processor::recreate_whole_deflate_stream(a.value().second.text(), a.value().first.corrections);
    EXPECT_TRUE(back.ok() && back.value() == Bytes(stream.begin(), stream.begin() + long(a.value().first.compressed_size)));
    const auto refined = parameter_trials::corrections_of(r.after, blocks, true, parser.plain_text());
    r.refined = refined ? refined->size() : SIZE_MAX;
    return r;
}

TEST(ParameterTrials, FewerBytesWhereTheEstimateMisreads) {
    // (stream, the most its record may keep of the estimate's corrections, per cent)
    struct Case {
        std::string what;
        Bytes stream;
        size_t percent;
    };
    const Bytes text = test::read_file(test::corpus::corpus_dir() + "/inputs/text");
    ASSERT_GE(text.size(), 65536u) << "run tests/reflate/fixtures.sh";
    const Case cases[] = {
        {"7z-1.text.gz", test::corpus::tool_stream("7z-1.text.gz"), 20},
        {"fflate-1.text.deflate", test::corpus::tool_stream("fflate-1.text.deflate"), 25},
        {"igzip-3.text.gz", test::corpus::tool_stream("igzip-3.text.gz"), 50},
        {"go1.text.deflate", test::corpus::tool_stream("go1.text.deflate"), 30},
        // zlib's hash for a small memory level collides more than a wider
        // one, which the depth estimate therefore prefers.
        {"zlib -1, window 1 KiB, memory level 2", test::zlib_deflate(text, 1, Z_DEFAULT_STRATEGY, 10, 2), 50},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const Records r = records_of(c.stream);
        EXPECT_NE(r.after, r.before);
        EXPECT_LE(r.refined * 100, r.estimated * c.percent) << r.refined << " of " << r.estimated;
    }
}

TEST(ParameterTrials, ZlibUsualStreamsKeepTheirEstimate) {
    const Bytes text = test::real_text(200000);
    for (int level : {1, 6, 9}) {
        SCOPED_TRACE(level);
        const Records r = records_of(test::zlib_deflate(text, level));
        EXPECT_EQ(r.after, r.before);
    }
}

// A stream whose first blocks are unlike the rest: the trials, which see
// only the first, must not keep a set that the rest of the stream pays for.
// Here 40 KiB of one short phrase repeated (its matches all found at once,
// so the shallowest search predicts them as well and is written shorter)
// come before text that zlib -9 searched deeply, in blocks of 127 tokens
// (memory level 1), so that the trials see the phrase alone: chain 1 and
// nice length 8 would make a record of some 19 000 bytes instead of 78.
TEST(ParameterTrials, ALaterSampleOverrulesAnUnrepresentativeStart) {
    Bytes data;
    const std::string phrase = "the start is nothing like the rest; ";
    while (data.size() < (40 << 10)) data.insert(data.end(), phrase.begin(), phrase.end());
    const Bytes text = test::real_text(400000);
    data.insert(data.end(), text.begin(), text.end());
    const Records r = records_of(test::zlib_deflate(data, 9, Z_DEFAULT_STRATEGY, 15, 1));
    EXPECT_EQ(r.after, r.before);
    EXPECT_LE(r.refined, r.estimated);
    EXPECT_LT(r.estimated, 200u);
}

TEST(ParameterTrials, NoChainBeyondTheLimit) {
    for (const char* name : {"7z-1.text.gz", "fflate-4.text.deflate"}) {
        SCOPED_TRACE(name);
        const Bytes stream = test::corpus::tool_stream(name);
        deflate::DeflateParser parser(uint64_t{1} << 30);
        auto parsed = parser.parse(stream);
        ASSERT_TRUE(parsed.ok());
        const auto& blocks = parsed.value().blocks;
        auto before = matching_trial::estimate_parameters(blocks, parser.plain_text(), 4096);
        ASSERT_TRUE(before.ok());
        for (uint32_t limit : {1u, 20u}) {
            const auto after = parameter_trials::refine(before.value(), blocks, parser.plain_text(), limit);
            EXPECT_EQ(parameter_trials::refine(before.value(), blocks, parser.plain_text(), limit, two_threads), after);
            if (after.max_chain != before.value().max_chain) {
                EXPECT_LE(after.max_chain, limit);
            }
        }
    }
}

}  // namespace
}  // namespace kovrin::estimator

namespace kovrin::estimator {
namespace {

// A first block of 600 thousand tokens is predicted whole by the trial, but
// its corrections are not kept: they would take tens of MiB beside a
// stream's own tokens. A block of the usual size is kept.
TEST(ParameterTrials, APredictionIsKeptForUsualBlocksOnly) {
    for (const size_t n : {size_t{20000}, size_t{600000}}) {
        SCOPED_TRACE(n);
        deflate::DeflateTokenBlock block;
        block.type = deflate::DeflateTokenBlockType::StaticHuffman;
        block.last = true;
        kovrin_input::PlainText plain;
        uint32_t x = 7;
        while (block.tokens.size() < n) {
            x = x * 1103515245u + 12345u;
            const uint32_t r = x >> 16;
            if (plain.data.size() < 16 || r % 5 < 3) {
                plain.data.push_back(uint8_t('a' + r % 4));
                block.tokens.push_back(deflate::DeflateToken::literal(plain.data.back()));
            } else {
                const uint32_t length = 3 + r % 8, distance = 1 + (r >> 3) % 4;
                for (uint32_t i = 0; i < length; ++i) plain.data.push_back(plain.data[plain.data.size() - distance]);
                block.tokens.push_back(
                    deflate::DeflateToken::reference(deflate::DeflateTokenReference::make(length, distance)));
            }
        }
        parameter_trials::TokenPredictorParameters params;
        params.window_bits = 15;
        params.nice_length = 258;
        params.max_chain = 128;
        params.min_match_len = 3;
        params.max_tokens_per_block = 16383;
        params.add_policy = add_policy_estimator::DictionaryAddPolicy{add_policy_estimator::DictionaryAddPolicy::Tag::AddAll, 0};
        params.hash_algorithm = hash_algorithm::HashAlgorithm::zlib_rotating(32767, 5);
        parameter_trials::Prelude keep;
        const std::span<const deflate::DeflateTokenBlock> sample(&block, 1);
        const auto bytes = parameter_trials::corrections_of(params, sample, true, plain, &keep);
        ASSERT_TRUE(bytes.has_value());
        if (n < 100000) {
            EXPECT_TRUE(keep.predictor.has_value());
        } else {
            EXPECT_FALSE(keep.predictor.has_value());
            EXPECT_EQ(keep.corrections.capacity(), 0u);
        }
    }
}

}  // namespace
}  // namespace kovrin::estimator
