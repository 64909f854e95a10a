// The estimate over the corpus of real producers that tests/reflate/fixtures.sh
// makes: every stream the parser takes gets an estimate or a code 22 refusal
// with one of the estimator's texts; an estimate never claims a window larger
// than the producer's nor a chain deeper than the estimator's own cap. The
// table (KOVRIN_PRINT_TABLES=1) shows what each producer's streams come out
// as, with every field of the estimate.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>

#include "deflate/deflate_reader.h"
#include "deflate/producer_corpus.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "test_util.h"

namespace kovrin::estimator {
namespace {

namespace fs = std::filesystem;
using namespace test::corpus;
using add_policy_estimator::DictionaryAddPolicy;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;
using kovrin_error::ExitCode;
using kovrin_parameter_estimator::TokenPredictorParameters;
using kovrin_parse_config::MatchingType;
using test::Bytes;

// The deepest chain the level rows hold; a deeper need is refused.
constexpr uint32_t kChainCap = 4096;

std::string hash_name(const HashAlgorithm& h) {
    switch (h.tag) {
        case HashAlgorithmTag::ZlibRotating: return "zlib " + std::to_string(h.shift) + "/" + std::to_string(h.mask);
        case HashAlgorithmTag::MiniZ: return "miniz";
        case HashAlgorithmTag::Libdeflate4Fast: return "libdeflate4fast";
        case HashAlgorithmTag::Libdeflate4: return "libdeflate4";
        case HashAlgorithmTag::ZlibNG: return "zlibng";
        case HashAlgorithmTag::RandomVector: return "random";
        case HashAlgorithmTag::Crc32c: return "crc32c";
        case HashAlgorithmTag::None: break;
    }
    return "none";
}

std::string policy_name(const DictionaryAddPolicy& p) {
    switch (p.tag) {
        case DictionaryAddPolicy::Tag::AddAll: return "all";
        case DictionaryAddPolicy::Tag::AddFirst: return "first " + std::to_string(p.limit);
        case DictionaryAddPolicy::Tag::AddFirstAndLast: return "first+last " + std::to_string(p.limit);
        case DictionaryAddPolicy::Tag::AddFirstExcept4K: return "first-except-4K";
        case DictionaryAddPolicy::Tag::AddFirstAndWindowEdge: return "first+edge";
    }
    return "?";
}

std::string row_name(const TokenPredictorParameters& p) {
    std::string s = p.matching.tag == MatchingType::Tag::Lazy ? "lazy " + std::to_string(p.matching.good_length) + "/" +
                                                                    std::to_string(p.matching.max_lazy)
                                                              : std::string("greedy");
    return s + " nice " + std::to_string(p.nice_length);
}

struct Outcome {
    size_t estimated = 0;
    std::map<std::string, size_t> refused;
};

// Estimates one stream's parameters and checks them against the producer's window.
void check_stream(const std::string& what, const Bytes& stream, uint32_t producer_window_bits, Outcome& out) {
    SCOPED_TRACE(what);
    deflate::DeflateParser parser(uint64_t{1} << 34);
    auto parsed = parser.parse(stream);
    if (!parsed.ok()) return;  // the parser's refusals are the parser tests' business
    auto r = kovrin_parameter_estimator::estimate_kovrin_parameters(parsed.value().blocks, parser.plain_text());
    const bool print = std::getenv("KOVRIN_PRINT_TABLES") != nullptr;
    if (!r.ok()) {
        EXPECT_EQ(r.error().exit_code(), ExitCode::NoCompressionCandidates);
        const std::string& m = r.error().message();
        const std::string why = m.substr(0, m.find('\n'));
        EXPECT_TRUE(why == "no candidate found with reasonable chain length" || why.rfind("max_chain_found too large: ", 0) == 0)
            << why;
        ++out.refused[why];
        if (print) std::printf("| %s | refused: %s |\n", what.c_str(), why.c_str());
        return;
    }
    const TokenPredictorParameters& p = r.value();
    ++out.estimated;
    EXPECT_LE(p.window_bits, producer_window_bits);
    EXPECT_LE(p.max_chain, kChainCap);
    if (print)
        std::printf("| %s | %s | %s | %s | %u | window %u, tokens %u, len3 %u, min %u, strategy %u/%u, start %d, far %d, "
                    "zlib %d |\n",
                    what.c_str(), hash_name(p.hash_algorithm).c_str(), policy_name(p.add_policy).c_str(),
                    row_name(p).c_str(), p.max_chain, p.window_bits, unsigned(p.max_tokens_per_block),
                    p.max_distance_len3, p.min_match_len, unsigned(p.strategy), unsigned(p.huffman_strategy),
                    int(p.matches_at_stream_start), int(p.very_far_matches_detected), int(p.zlib_compatible));
}

TEST(ProducerEstimates, OtherProducers) {
    std::map<std::string, Outcome> outcomes;
    for_each_producer_stream([&](const std::string& name, const std::string& producer, const Bytes& stream) {
        check_stream(name, stream, 15, outcomes[producer]);
    });
    for (const auto& [producer, o] : outcomes) {
        std::printf("%s: %zu estimated", producer.c_str(), o.estimated);
        for (const auto& [why, k] : o.refused) std::printf("; %zu x %s", k, why.c_str());
        std::printf("\n");
    }
    if (!test::kSanitized) {
        for (const char* p : {"7z", "advdef", "busybox", "fflate", "go", "gzip", "igzip", "imagemagick", "libdeflate", "man",
                              "pigz", "zip", "zopfli"})
            EXPECT_GT(outcomes[p].estimated + outcomes[p].refused.size(), 0u) << p;
    }
}

// zlib's own streams over window bits, memory levels and strategies: the
// window claimed never exceeds the one the stream was made with.
TEST(ProducerEstimates, ZlibWindows) {
    Outcome outcome;
    // zlib makes a 9-bit window of a request for 8. Release takes every
    // third stream, the sanitizers every 39th (all in the long set).
    for_each_zlib_stream(
        [&](const ZlibPackStream& z) { check_stream(z.name, z.stream, std::max<uint32_t>(z.window_bits, 9), outcome); },
        39, 3);
    std::printf("zlib: %zu estimated", outcome.estimated);
    for (const auto& [why, k] : outcome.refused) std::printf("; %zu x %s", k, why.c_str());
    std::printf("\n");
    EXPECT_GT(outcome.estimated, 0u);
}

}  // namespace
}  // namespace kovrin::estimator
