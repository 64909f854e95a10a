// Re-creates from arbitrary records over a small fixed plain text, whole
// and as a chunk with an arbitrary range and start bit: an error or some
// bytes, never a hang, a crash or output beyond the budget.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "kovrin.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace kovrin;
    static const std::vector<uint8_t> plain = [] {
        std::vector<uint8_t> p;
        const char* words[] = {"deflate ", "stream ", "chunk ", "record ", "the ", "of ", "\n", "0123456789 "};
        for (uint32_t i = 0; p.size() < 3000; i = i * 1103515245u + 12345u)
            p.insert(p.end(), words[(i >> 16) % 8], words[(i >> 16) % 8] + std::strlen(words[(i >> 16) % 8]));
        return p;
    }();
    if (size < 6) return 0;
    // Bytes 0-5: flags and start bit, chunk range; the rest is the blob.
    const bool first = data[0] & 1;
    const uint64_t start_bit = data[1];
    const uint64_t plain_start = (uint64_t{data[2]} << 8 | data[3]) % 4000;
    const uint64_t plain_end = plain_start + (uint64_t{data[4]} << 8 | data[5]) % 4000;
    const std::span<const uint8_t> blob(data + 6, size - 6);
    auto whole = stream_processor::recreate_whole_deflate_stream(plain, blob);
    if (whole.ok() && whole.value().size() > 16 * plain.size() + (1 << 20)) std::abort();
    // A blob that is no record is read as bare corrections under zlib's
    // settings for level 6, which analysis writes for zlib's own streams.
    static const auto level6 = [] {
        estimator::kovrin_parameter_estimator::TokenPredictorParameters q;
        q.window_bits = 15;
        q.nice_length = 128;
        q.max_tokens_per_block = 16383;
        q.zlib_compatible = true;
        q.max_distance_len3 = 4096;
        q.matching = estimator::kovrin_parse_config::MatchingType::lazy(8, 16);
        q.max_chain = 128;
        q.min_match_len = 3;
        q.hash_algorithm = hash_algorithm::HashAlgorithm::zlib_rotating(32767, 5);
        return q;
    }();
    auto params = chunked::parameters(blob);
    const auto p = params.ok() ? params.value() : level6;
    auto piece = chunked::recreate(p, plain, plain_start, plain_end, blob, first, start_bit);
    if (piece.ok() && piece.value().first.size() > 16 * (plain_end - plain_start) + (1 << 20) + 1) std::abort();
    return 0;
}
