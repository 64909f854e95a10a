// The reconstruction record: the layout's worked examples byte for byte,
// round trips, the header forms the writer never uses, and refusals.
#include <gtest/gtest.h>

#include <random>

#include "reconstruction_data.h"

namespace kovrin::reconstruction_data {
namespace {

using namespace estimator::kovrin_parameter_estimator;
using hash_algorithm::HashAlgorithmTag;
using Bytes = std::vector<uint8_t>;

// Parameters for a record of stored blocks; every field not set here keeps its default. Most tests
// below start from it and change only what they check.
TokenPredictorParameters stored_defaults() {
    TokenPredictorParameters p;
    p.strategy = CompressionStrategy::Store;
    p.max_tokens_per_block = 16386;
    p.zlib_compatible = true;
    p.huffman_strategy = HuffmanStrategy::Stored;
    return p;
}

// Parameters of the second worked example, a lazy matcher over zlib's rotating hash. The fields
// not set keep their defaults, so the expected bytes depend on those defaults too.
TokenPredictorParameters zlib_level9() {
    TokenPredictorParameters p;
    p.window_bits = 15;
    p.nice_length = 258;
    p.max_tokens_per_block = 16383;
    p.zlib_compatible = true;
    p.max_distance_len3 = 4096;
    p.matching = MatchingType::lazy(32, 258);
    p.max_chain = 4096;
    p.min_match_len = 3;
    p.hash_algorithm = HashAlgorithm::zlib_rotating(32767, 5);
    return p;
}

// The last `n` bytes of `b`. `n` must not exceed `b.size()`, or the start iterator falls before
// `begin()`.
Bytes tail_of(const Bytes& b, size_t n) { return Bytes(b.end() - static_cast<long>(n), b.end()); }

// Both directions for each example: `encode` must give the listed bytes exactly, and `read` of
// those bytes must give back an equal record.
TEST(ReconstructionData, WorkedExamples) {
    const ReconstructionData one{stored_defaults(), {0x3A, 0x00, 0xC7, 0x10, 0xFF}};
    const Bytes one_bytes = {0x00, 0x00, 0x04, 0x00, 0x03, 0x04, 0x00, 0x00, 0x02, 0x40, 0x01, 0x04, 0x00, 0x00,
                             0x04, 0x00, 0x04, 0x00, 0x00, 0x03, 0x05, 0x00, 0x3A, 0x00, 0xC7, 0x10, 0xFF};
    const ReconstructionData two{zlib_level9(), {0x01, 0x00, 0x01, 0x01}};
    const Bytes two_bytes = {0x00, 0x00, 0x04, 0x0F, 0x00, 0x02, 0x02, 0x01, 0x00, 0xFF, 0x3F, 0x01,
                             0x02, 0x00, 0x10, 0x01, 0x20, 0x00, 0x02, 0x01, 0x02, 0x00, 0x10, 0x04,
                             0x03, 0x01, 0xFF, 0x7F, 0x04, 0x05, 0x00, 0x04, 0x0A, 0x0D};
    for (const auto& [record, bytes] : {std::pair{one, one_bytes}, std::pair{two, two_bytes}}) {
        EXPECT_EQ(record.encode(), bytes);
        auto back = ReconstructionData::read(bytes);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(back.value(), record);
    }

    // The add policy's payloads, after the 5-variant byte.
    ReconstructionData r{stored_defaults(), {}};
    // The tag byte is followed by the limit in two little-endian bytes: 258 becomes 02 01, and 4
    // in the next case becomes 04 00.
    r.parameters.add_policy = {DictionaryAddPolicy::Tag::AddFirst, 258};
    Bytes b = r.encode();
    EXPECT_EQ(Bytes(b.begin() + 7, b.begin() + 10), (Bytes{0x01, 0x02, 0x01}));
    r.parameters.add_policy = {DictionaryAddPolicy::Tag::AddFirstAndLast, 4};
    b = r.encode();
    EXPECT_EQ(Bytes(b.begin() + 7, b.begin() + 10), (Bytes{0x02, 0x04, 0x00}));
}

// Only the tail of each encoding is compared, so the parameter columns before it do not matter
// here. `read` must still return the same corrections.
TEST(ReconstructionData, CorrectionLengthsAndRuns) {
    struct Case {
        Bytes corrections;
        Bytes tail;  // the length column and the run
    };
    const Case cases[] = {
        {{}, {0x00}},
        {{0xC8, 0xC9, 0xC8, 0xCA, 0xC8, 0xC9}, {0x06, 0x07, 0xC8, 0x39, 0x01}},
        {{0xFF, 0x00}, {0x02, 0xFF, 0x00}},
        {{0, 0, 0}, {0x03, 0x0A, 0x00}},
        {{1, 2, 0, 2, 1, 1, 0}, {0x07, 0x08, 1 + 3 * 2 + 27 * 2 + 81 * 1, 1 + 3 * 0}},
        {{5, 4, 0, 3}, {0x04, 0x04, 5 + 6 * 4, 3}},
        {{15, 1, 7}, {0x03, 0x02, 0x1F, 0x07}},
    };
    // Each case's tail is the corrections' length followed by the run. The expected run bytes are
    // written as the sums of the packed values, so the packing can be read from the table.
    for (const auto& c : cases) {
        const ReconstructionData r{stored_defaults(), c.corrections};
        const Bytes bytes = r.encode();
        EXPECT_EQ(tail_of(bytes, c.tail.size()), c.tail);
        auto back = ReconstructionData::read(bytes);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->corrections, c.corrections);
    }
    // 254 bytes: FE; 255 bytes: FF and the 64-bit column 06 FF; 300 bytes: FF 04 2C 01.
    for (const auto& [n, length] : {std::pair<size_t, Bytes>{254, {0xFE, 0x00}}, {255, {0xFF, 0x06, 0xFF, 0x00}},
                                    {300, {0xFF, 0x04, 0x2C, 0x01, 0x00}}}) {
        // Multiplying by 7 spreads the bytes over the byte range, so the run cannot use a narrow
        // packing and the length column is tested on its own.
        Bytes corrections(n);
        for (size_t i = 0; i < n; ++i) corrections[i] = static_cast<uint8_t>(i * 7);
        const Bytes bytes = ReconstructionData{stored_defaults(), corrections}.encode();
        // Offset 20 is where the length column starts in a record built from `stored_defaults`.
        // `with` below uses the same offset.
        EXPECT_EQ(Bytes(bytes.begin() + 20, bytes.begin() + 20 + static_cast<long>(length.size())), length) << n;
        auto back = ReconstructionData::read(bytes);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back->corrections, corrections);
    }
}

// The fixed seed makes failures repeat. Each record must read back equal and then re-encode to the
// same bytes, so that a record has only one encoding.
TEST(ReconstructionData, RandomRecordsRoundTrip) {
    std::mt19937_64 rng(7111);
    auto pick = [&](uint64_t n) { return static_cast<uint32_t>(rng() % n); };
    // Draws a bit width from 0 to 32 and keeps that many top bits of a random value, so that
    // values of every width appear. For example, width 5 gives 0 to 31. Width 0 is handled on its
    // own because shifting a 64-bit value by 64 is undefined.
    auto wide = [&] {
        const uint32_t bits = pick(33);
        return bits == 0 ? 0u : static_cast<uint32_t>(rng() >> (64 - bits));
    };
    for (int i = 0; i < 2000; ++i) {
        ReconstructionData r;
        TokenPredictorParameters& p = r.parameters;
        p.matches_at_stream_start = pick(2);
        p.very_far_matches_detected = pick(2);
        p.window_bits = wide();
        p.strategy = static_cast<CompressionStrategy>(pick(4));
        p.nice_length = wide();
        // Only `AddFirst` and `AddFirstAndLast` get a random limit. The other tags keep 0 so that
        // the `==` comparison after reading holds.
        p.add_policy = {static_cast<DictionaryAddPolicy::Tag>(pick(5)), 0};
        if (p.add_policy.tag == DictionaryAddPolicy::Tag::AddFirst || p.add_policy.tag == DictionaryAddPolicy::Tag::AddFirstAndLast)
            p.add_policy.limit = static_cast<uint16_t>(rng());
        p.max_tokens_per_block = static_cast<uint16_t>(rng());
        p.zlib_compatible = pick(2);
        p.max_distance_len3 = wide();
        if (pick(2)) p.matching = MatchingType::lazy(static_cast<uint16_t>(rng()), static_cast<uint16_t>(rng()));
        p.max_chain = wide();
        p.min_match_len = wide();
        // Tags 0 to 7 are drawn. The rotating hash is then rebuilt with a random size and shift in
        // place of the default ones made by `make`.
        p.hash_algorithm = HashAlgorithm::make(static_cast<HashAlgorithmTag>(pick(8)));
        if (p.hash_algorithm.tag == HashAlgorithmTag::ZlibRotating)
            p.hash_algorithm = HashAlgorithm::zlib_rotating(static_cast<uint16_t>(rng()), wide());
        p.huffman_strategy = static_cast<HuffmanStrategy>(pick(4));
        // One record in four holds up to 699 correction bytes, which crosses the 254 and 255
        // length forms. The others hold fewer than 12.
        const size_t n = pick(4) == 0 ? pick(700) : pick(12);
        // Values fall in [base, base + top − 1], and since base ≤ 256 − top they never pass 255.
        // With top = 1 every byte equals base; small tops test the minimum and the narrow run
        // forms.
        const uint32_t top = 1 + pick(256), base = pick(256 - top + 1);
        for (size_t j = 0; j < n; ++j) r.corrections.push_back(static_cast<uint8_t>(base + pick(top)));
        const Bytes bytes = r.encode();
        auto back = ReconstructionData::read(bytes);
        ASSERT_TRUE(back.ok()) << i;
        ASSERT_EQ(back.value(), r) << i;
        ASSERT_EQ(back->encode(), bytes) << i;
    }
}

// The bytes of the first example with one column replaced.
Bytes with(size_t at, size_t len, const Bytes& column) {
    // The same bytes as the first worked example. `at` and `len` pick the span that `column`
    // replaces, so an empty `column` with `len` 0 leaves the example unchanged.
    Bytes b = {0x00, 0x00, 0x04, 0x00, 0x03, 0x04, 0x00, 0x00, 0x02, 0x40, 0x01, 0x04, 0x00, 0x00,
               0x04, 0x00, 0x04, 0x00, 0x00, 0x03, 0x05, 0x00, 0x3A, 0x00, 0xC7, 0x10, 0xFF};
    b.erase(b.begin() + static_cast<long>(at), b.begin() + static_cast<long>(at + len));
    b.insert(b.begin() + static_cast<long>(at), column.begin(), column.end());
    return b;
}

// `read` must accept forms that `encode` never produces and decode them to the listed window bits
// and corrections. Spans starting at offset 2 replace the window-bits column, and spans starting
// at 20 or 21 replace the corrections' length or run.
TEST(ReconstructionData, HeaderFormsTheWriterDoesNotUse) {
    struct Case {
        const char* name;
        Bytes bytes;
        uint32_t window_bits;
        Bytes corrections;
    };
    const Bytes five = {0x3A, 0x00, 0xC7, 0x10, 0xFF};
    const Case cases[] = {
        {"32-bit as 4 bytes", with(2, 2, {0x00, 0x0F, 0x00, 0x00, 0x00}), 15, five},
        {"32-bit as 2 bytes", with(2, 2, {0x02, 0x0F, 0x00}), 15, five},
        {"32-bit minimum and 2 bytes", with(2, 2, {0x01, 0x00, 0x00, 0x01, 0x00, 0x05, 0x00}), 65541, five},
        {"32-bit minimum and a byte run", with(2, 2, {0x03, 0x10, 0x00, 0x00, 0x00, 0x02}), 18, five},
        {"short run in bits", with(20, 7, {0x03, 0x0A, 0x05}), 0, {1, 0, 1}},
        {"long length, wide", with(20, 1, {0xFF, 0x00, 5, 0, 0, 0, 0, 0, 0, 0}), 0, five},
        {"long length, minimum and a byte run", with(20, 1, {0xFF, 0x05, 2, 0, 0, 0, 0, 0, 0, 0, 3}), 0, five},
        {"long length, minimum and 4 bytes", with(20, 1, {0xFF, 0x01, 1, 0, 0, 0, 0, 0, 0, 0, 4, 0, 0, 0}), 0, five},
        {"run with a minimum for few values", with(21, 6, {0x01, 0x10, 0x21, 0x43, 0x05}), 0, {0x11, 0x12, 0x13, 0x14, 0x15}},
        {"run packed wider than needed", with(21, 6, {0x00, 0, 1, 0, 1, 1}), 0, {0, 1, 0, 1, 1}},
    };
    for (const auto& c : cases) {
        auto r = ReconstructionData::read(c.bytes);
        ASSERT_TRUE(r.ok()) << c.name;
        EXPECT_EQ(r->parameters.window_bits, c.window_bits) << c.name;
        EXPECT_EQ(r->corrections, c.corrections) << c.name;
    }
}

// Every case must fail with `InvalidCompressedWrapper` and a message that starts with the fixed
// prefix. No malformed record may yield a partial result.
TEST(ReconstructionData, Refusals) {
    // `good` is the first worked example unchanged. Every case below is derived from it.
    const Bytes good = with(0, 0, {});
    struct Case {
        const char* name;
        Bytes bytes;
    };
    std::vector<Case> cases = {
        {"one extra byte", [&] { Bytes b = good; b.push_back(0); return b; }()},
        {"bool of 2", with(0, 1, {0x02})},
        {"32-bit header 5", with(2, 2, {0x05, 0x00})},
        {"32-bit offset past 2^32", with(2, 2, {0x01, 0xFF, 0xFF, 0xFF, 0xFF, 0x01, 0x00})},
        {"strategy with bits above", with(4, 1, {0x07})},
        {"add policy tag 5", with(7, 1, {0x05})},
        {"add policy byte out of base 6", with(7, 1, {0xD8})},
        {"matching 2", with(13, 1, {0x02})},
        {"hash tag 8", with(18, 1, {0x08})},
        {"hash tag 15", with(18, 1, {0x0F})},
        {"hash high nibble", with(18, 1, {0x10})},
        {"64-bit header 7", with(20, 1, {0xFF, 0x07, 0x05})},
        {"run factor 6", with(21, 6, {0x0B, 0x00})},
        {"run byte past base 3", with(21, 6, {0x08, 0xF3})},
        {"run byte past base 6", with(20, 7, {0x03, 0x04, 0xD8})},
        {"run digit no value uses", with(20, 7, {0x03, 0x0A, 0x08})},
        {"run above 255 after the minimum", with(20, 7, {0x06, 0x07, 0xFF, 0x01, 0x00})},
        // A dozen bytes that declare a huge run are refused before anything is reserved.
        {"huge declared run", with(20, 7, {0xFF, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x0A})},
        {"run of 2^40 values", with(20, 7, {0xFF, 0x00, 0, 0, 0, 0, 0, 1, 0, 0, 0x0A, 0x00})},
    };
    // Every proper prefix, the empty one included, must be refused. A record cut anywhere is never
    // taken as complete.
    for (size_t n = 0; n < good.size(); ++n) cases.push_back({"truncated", Bytes(good.begin(), good.begin() + static_cast<long>(n))});
    for (const auto& c : cases) {
        auto r = ReconstructionData::read(c.bytes);
        ASSERT_FALSE(r.ok()) << c.name << " " << c.bytes.size();
        EXPECT_EQ(r.error().exit_code(), kovrin_error::ExitCode::InvalidCompressedWrapper) << c.name;
        // `rfind` at position 0 returns 0 only when the message starts with the prefix; the
        // position detail that follows varies by case.
        EXPECT_EQ(r.error().message().rfind("reconstruction data cannot be decoded\n at ", 0), 0u) << c.name;
    }
}

}  // namespace
}  // namespace kovrin::reconstruction_data
