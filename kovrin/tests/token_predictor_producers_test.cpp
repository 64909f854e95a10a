// The predictors over the corpus of real producers that
// tests/reflate/fixtures.sh makes: every stream that parses and gets an
// estimate is predicted block by block into one correction coder, re-created
// from the coded bytes alone over its plain text into identical blocks, and
// written back into the stream's own bytes. The correction bytes per
// producer are printed as a first look at how well the model fits.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>
#include <string>

#include "deflate/deflate_reader.h"
#include "deflate/producer_corpus.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "predictor_harness.h"
#include "test_util.h"

namespace kovrin::token_predictor {
namespace {

using namespace test::corpus;
using test::Bytes;

struct Tally {
    size_t streams = 0;
    size_t rebuilt = 0;
    uint64_t compressed = 0;
    uint64_t corrections = 0;
    std::map<std::string, size_t> refused;
};

void check_stream(const std::string& what, const Bytes& stream, Tally& tally) {
    SCOPED_TRACE(what);
    deflate::DeflateParser parser(uint64_t{1} << 34);
    auto parsed = parser.parse(stream);
    if (!parsed.ok()) return;
    const auto& blocks = parsed.value().blocks;
    const kovrin_input::PlainText& plain = parser.plain_text();
    auto params = estimator::kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, plain);
    if (!params.ok()) return;
    ++tally.streams;
    auto corrections = test::predict_blocks(blocks, plain, params.value());
    if (!corrections.ok()) {
        const std::string& m = corrections.error().message();
        ++tally.refused[std::to_string(int(corrections.error().exit_code())) + " " + m.substr(0, m.find('\n'))];
        return;
    }
    auto rebuilt = test::recreate_blocks(plain, params.value(), corrections.value(), blocks.size() + 1);
    ASSERT_TRUE(rebuilt.ok()) << rebuilt.error().message();
    ASSERT_EQ(rebuilt.value().size(), blocks.size());
    for (size_t i = 0; i < blocks.size(); ++i) ASSERT_TRUE(rebuilt.value()[i] == blocks[i]) << "block " << i;
    auto written = test::write_blocks(rebuilt.value());
    ASSERT_TRUE(written.ok()) << written.error().message();
    const size_t size = parsed.value().compressed_size;
    ASSERT_GE(written.value().size(), size);
    ASSERT_TRUE(std::equal(stream.begin(), stream.begin() + static_cast<long>(size), written.value().begin()));
    if (parser.final_block_read()) {
        EXPECT_EQ(written.value().size(), size);
    }
    ++tally.rebuilt;
    tally.compressed += size;
    tally.corrections += corrections.value().size();
}

void print(const std::map<std::string, Tally>& tallies) {
    std::printf("| producer | streams | rebuilt | deflate bytes | correction bytes | per 1000 |\n");
    for (const auto& [producer, t] : tallies) {
        std::printf("| %s | %zu | %zu | %llu | %llu | %.2f |\n", producer.c_str(), t.streams, t.rebuilt,
                    static_cast<unsigned long long>(t.compressed), static_cast<unsigned long long>(t.corrections),
                    t.compressed ? 1000.0 * double(t.corrections) / double(t.compressed) : 0.0);
        for (const auto& [why, k] : t.refused) std::printf("|   refused | %zu x %s |\n", k, why.c_str());
    }
}

TEST(TokenPredictorProducers, OtherProducers) {
    std::map<std::string, Tally> tallies;
    for_each_producer_stream([&](const std::string& name, const std::string& producer, const Bytes& stream) {
        check_stream(name, stream, tallies[producer]);
    });
    print(tallies);
    for (const auto& [producer, t] : tallies) EXPECT_GT(t.rebuilt, 0u) << producer;
}

TEST(TokenPredictorProducers, Zlib) {
    std::map<std::string, Tally> tallies;
    // Under the sanitizers every 39th stream: analysis and re-creation cost
    // about twice what the estimate alone does; in Release every third (all
    // in the long set).
    for_each_zlib_stream(
        [&](const ZlibPackStream& z) { check_stream(z.name, z.stream, tallies["zlib level " + std::to_string(z.level)]); },
        39, 3);
    print(tallies);
    for (const auto& [level, t] : tallies) EXPECT_GT(t.rebuilt, 0u) << level;
}

}  // namespace
}  // namespace kovrin::token_predictor
