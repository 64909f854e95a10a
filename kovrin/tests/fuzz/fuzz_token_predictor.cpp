// Drives the re-creation loop as damaged reconstruction data would: any
// parameters and any correction bytes over a small fixed plain text, at most
// 64 blocks. Every block must come back (or an error) without touching
// memory outside the text or reserving beyond it; what the writer takes
// must, once parsed, predict into corrections that re-create the same blocks.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "../predictor_harness.h"
#include "deflate/deflate_reader.h"

using namespace kovrin;
using estimator::kovrin_parameter_estimator::TokenPredictorParameters;

namespace {

void require(bool ok, const char* what) {
    if (!ok) {
        std::fprintf(stderr, "fuzz_token_predictor: %s\n", what);
        std::abort();
    }
}

struct Reader {
    const uint8_t* p;
    size_t n;
    uint32_t byte() { return n == 0 ? 0 : (--n, *p++); }
    uint32_t u16() { return byte() | byte() << 8; }
};

// Words, short runs and stray bytes past one 4 KiB tail.
const kovrin_input::PlainText& fixed_text() {
    static const kovrin_input::PlainText text = [] {
        static const char* const words[] = {"deflate ", "stream ", "the ", "block ", "match ", "literal\n", "zz", "a"};
        kovrin_input::PlainText t;
        uint32_t x = 12345;
        while (t.data.size() < 5000) {
            x = x * 1103515245u + 12345u;
            const uint32_t k = (x >> 16) % 11;
            if (k < 8) {
                for (const char* w = words[k]; *w; ++w) t.data.push_back(static_cast<uint8_t>(*w));
            } else if (k == 8) {
                t.data.insert(t.data.end(), 10 + (x >> 8) % 50, 0);
            } else {
                t.data.push_back(static_cast<uint8_t>(x >> 3));
            }
        }
        return t;
    }();
    return text;
}

// The parameters from the first 21 bytes, every field over its whole stored range.
TokenPredictorParameters fuzz_parameters(Reader& r) {
    TokenPredictorParameters p;
    p.hash_algorithm.tag = static_cast<hash_algorithm::HashAlgorithmTag>(r.byte() % 9);
    p.hash_algorithm.mask = static_cast<uint16_t>(r.u16());
    p.hash_algorithm.shift = r.byte();
    p.add_policy.tag = static_cast<estimator::add_policy_estimator::DictionaryAddPolicy::Tag>(r.byte() % 5);
    p.add_policy.limit = static_cast<uint16_t>(r.u16());
    const uint32_t flags = r.byte();
    p.strategy = static_cast<estimator::kovrin_parameter_estimator::CompressionStrategy>(flags & 3);
    p.very_far_matches_detected = flags & 4;
    p.matches_at_stream_start = flags & 8;
    p.zlib_compatible = flags & 16;
    p.matching.tag = (flags & 32) ? estimator::kovrin_parse_config::MatchingType::Tag::Lazy
                                  : estimator::kovrin_parse_config::MatchingType::Tag::Greedy;
    p.huffman_strategy = static_cast<estimator::kovrin_parameter_estimator::HuffmanStrategy>((flags >> 6) & 3);
    p.window_bits = r.byte();
    p.nice_length = r.u16();
    p.max_tokens_per_block = static_cast<uint16_t>(r.u16());
    p.max_distance_len3 = r.u16();
    p.max_chain = r.u16();
    p.matching.good_length = static_cast<uint16_t>(r.u16());
    p.matching.max_lazy = static_cast<uint16_t>(r.u16());
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 21) return 0;
    Reader r{data, size};
    const TokenPredictorParameters p = fuzz_parameters(r);
    const std::span<const uint8_t> corrections(r.p, r.n);
    const kovrin_input::PlainText& text = fixed_text();

    auto blocks = test::recreate_blocks(text, p, corrections, 64);
    if (!blocks.ok()) return 0;
    for (const auto& b : blocks.value()) require(b.tokens.capacity() <= text.data.size(), "reservation beyond the text");
    auto written = test::write_blocks(blocks.value());
    if (!written.ok()) return 0;

    deflate::DeflateParser parser(uint64_t{1} << 20);
    auto parsed = parser.parse(written.value());
    if (!parsed.ok() || !(parser.plain_text().data == text.data)) return 0;
    auto again = test::predict_blocks(parsed.value().blocks, parser.plain_text(), p);
    if (!again.ok()) return 0;
    auto back = test::recreate_blocks(text, p, again.value(), 64);
    require(back.ok(), "predicted corrections do not re-create");
    require(back.value() == parsed.value().blocks, "predicted corrections re-create other blocks");
    return 0;
}
