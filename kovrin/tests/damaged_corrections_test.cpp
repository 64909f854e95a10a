// Damaged corrections over real records (flipped bits, cut or lengthened
// bytes, parameters that are not the ones estimated) end in a KovrinError or
// in a stream other than the analysed one: never a crash, a hang or a
// reservation beyond the plain text.
#include <gtest/gtest.h>

#include <cstdio>
#include <map>

#include "deflate/deflate_reader.h"
#include "estimator/kovrin_parameter_estimator.h"
#include "predictor_harness.h"
#include "real_text.h"
#include "test_util.h"

namespace kovrin::test {
namespace {

using estimator::add_policy_estimator::DictionaryAddPolicy;
using estimator::kovrin_parameter_estimator::HuffmanStrategy;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;

// One analysed stream and what it takes to re-create it; `stream` is the writer's output for the
// parsed blocks, so any re-created blocks are compared through the same writer.
struct Record {
    std::string name;
    Bytes stream;  // as written back from the parsed blocks
    kovrin_input::PlainText plain;
    TokenPredictorParameters params;
    Bytes corrections;
    size_t blocks = 0;
};

// Parses, estimates parameters, predicts corrections, then writes the blocks back, in that order.
// On any failure the EXPECT marks the test and the record is returned with the fields filled so
// far, which makes the later `out.same == 1` check fail.
Record record_of(const std::string& name, const Bytes& stream) {
    Record r{name, {}, {}, {}, {}, 0};
    deflate::DeflateParser parser(uint64_t{1} << 30);
    auto parsed = parser.parse(stream);
    EXPECT_TRUE(parsed.ok());
    if (!parsed.ok()) return r;
    r.blocks = parsed.value().blocks.size();
    r.plain = parser.take_plain_text();
    auto params = estimator::kovrin_parameter_estimator::estimate_kovrin_parameters(parsed.value().blocks, r.plain);
    EXPECT_TRUE(params.ok());
    if (!params.ok()) return r;
    r.params = params.value();
    auto corrections = predict_blocks(parsed.value().blocks, r.plain, r.params);
    EXPECT_TRUE(corrections.ok());
    if (!corrections.ok()) return r;
    r.corrections = corrections.value();
    r.stream = write_blocks(parsed.value().blocks).value();
    return r;
}

// Tallies of one record's trials: errors counted per exit code, then written streams that differ
// from the analysed one (`other`) or match it (`same`).
struct Outcomes {
    std::map<int, size_t> errors;  // by exit code
    size_t other = 0, same = 0;
};

void recreate(const Record& r, const TokenPredictorParameters& params, const Bytes& corrections, Outcomes& out) {
    // The block count passed here, 2 * r.blocks + 16 (22 for a 3-block record), bounds
    // re-creation, so corrections that keep asking for blocks stop instead of running on.
    auto blocks = recreate_blocks(r.plain, params, corrections, 2 * r.blocks + 16);
    if (!blocks.ok()) {
        ++out.errors[int(blocks.error().exit_code())];
        return;
    }
    size_t tokens = 0, capacity = 0;
    for (const auto& b : blocks.value()) {
        tokens += b.tokens.size();
        capacity += b.tokens.capacity();
    }
    // The capacity reserved across all blocks may exceed the tokens actually held by at most the
    // plain text's length, so damage cannot make re-creation reserve far past it.
    EXPECT_LE(capacity, r.plain.data.size() + tokens);
    auto written = write_blocks(blocks.value());
    if (!written.ok()) {
        ++out.errors[int(written.error().exit_code())];
        return;
    }
    // A stream that writes without error counts as `same` only if it matches the analysed stream
    // byte for byte.
    ++(written.value() == r.stream ? out.same : out.other);
}

TEST(DamagedCorrections, EndInErrorOrOtherStream) {
    const Bytes text = real_text(30000);
    ASSERT_EQ(text.size(), 30000u);
    std::vector<Record> records;
    records.push_back(record_of("zlib 6", zlib_deflate(text, 6)));
    records.push_back(record_of("zlib 1", zlib_deflate(text, 1)));
    records.push_back(record_of("zlib 9 fixed", zlib_deflate(text, 9, Z_FIXED)));
    records.push_back(record_of("zlib 6 RLE", zlib_deflate(text, 6, Z_RLE)));

    for (const Record& r : records) {
        SCOPED_TRACE(r.name);
        Outcomes out;
        // Intact, it rebuilds the stream.
        recreate(r, r.params, r.corrections, out);
        // Intact corrections must rebuild the stream exactly once before any damage is tried; the
        // counters are then cleared.
        ASSERT_EQ(out.same, 1u);
        out = {};

        const size_t bits = r.corrections.size() * 8;
        // One bit is flipped every `step` bits. For 2000 correction bytes (16000 bits) the step is
        // 251 in sanitized builds (about 64 flips) and 16 otherwise (1000 flips).
        const size_t step = kSanitized ? 1 + bits / 64 : 1 + bits / 1024;
        for (size_t bit = 0; bit < bits; bit += step) {
            Bytes c = r.corrections;
            c[bit / 8] ^= static_cast<uint8_t>(1u << (bit % 8));
            recreate(r, r.params, c, out);
        }
        // Cut prefixes from length 0 upward, about 16 or 128 of them; the full length is never
        // tried here.
        for (size_t len = 0; len < r.corrections.size(); len += 1 + r.corrections.size() / (kSanitized ? 16 : 128))
            recreate(r, r.params, Bytes(r.corrections.begin(), r.corrections.begin() + static_cast<long>(len)), out);
        for (const Bytes& tail : {Bytes{0}, Bytes{0xFF}, Bytes(64, 0xFF), Bytes(64, 0x55)}) {
            Bytes c = r.corrections;
            c.insert(c.end(), tail.begin(), tail.end());
            recreate(r, r.params, c, out);
        }
        // Ten parameter sets, each differing from the estimate in one field, run with the intact
        // corrections, including extremes such as window_bits 9 or 31 and blocks of at most 7
        // tokens.
        for (int k = 0; k < 10; ++k) {
            TokenPredictorParameters p = r.params;
            switch (k) {
                case 0: p.hash_algorithm = HashAlgorithm::make(HashAlgorithmTag::Crc32c); break;
                case 1: p.hash_algorithm = HashAlgorithm::zlib_rotating(2047, 4); break;
                case 2: p.hash_algorithm = HashAlgorithm::make(HashAlgorithmTag::None); break;
                case 3: p.add_policy = {DictionaryAddPolicy::Tag::AddFirstExcept4K, 0}; break;
                case 4: p.max_chain = 1; break;
                case 5: p.window_bits = 9; break;
                case 6: p.max_tokens_per_block = 7; break;
                case 7: p.huffman_strategy = HuffmanStrategy::Stored; break;
                case 8: p.window_bits = 31; break;
                default: p.nice_length = 3; break;
            }
            recreate(r, p, r.corrections, out);
        }
        // Only printed, never asserted: the test requires no particular split between errors,
        // other streams and matches.
        std::printf("%s (%zu correction bytes): %zu other streams, %zu the same", r.name.c_str(), r.corrections.size(),
                    out.other, out.same);
        for (const auto& [code, k] : out.errors) std::printf(", %zu x code %d", k, code);
        std::printf("\n");
    }
}

}  // namespace
}  // namespace kovrin::test
