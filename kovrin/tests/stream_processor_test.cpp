// Whole-stream analysis and re-creation: the edge cases, the damaged records
// that must end in an error rather than a hang, and the limits.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <iterator>
#include <span>
#include <string>

#include "deflate/deflate_reader.h"
#include "estimator/parameter_trials.h"
#include "kovrin.h"
#include "real_text.h"
#include "reconstruction_data.h"
#include "stream_loop.h"
#include "correction_script.h"
#include "test_util.h"

namespace kovrin::stream_processor {
namespace {

using kovrin_error::ExitCode;
using test::Bytes;

AnalyzeConfig config(uint32_t max_chain = 4096) { return AnalyzeConfig{uint64_t{1} << 28, max_chain, true}; }

struct Analysed {
    KovrinStreamChunkResult result;
    Bytes plain;
};

Analysed analyse_ok(const Bytes& stream, const AnalyzeConfig& c = config()) {
    auto r = kovrin_whole_deflate_stream(stream, c);
    EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().message());
    if (!r.ok()) return {};
    const auto text = r.value().second.text();
    return {std::move(r.value().first), Bytes(text.begin(), text.end())};
}

TEST(WholeStream, EdgeCases) {
    const Bytes text = test::real_text(200000);
    ASSERT_EQ(text.size(), 200000u);

    // One stored block with the final flag.
    {
        const Bytes stored = {0x01, 0x03, 0x00, 0xFC, 0xFF, 'a', 'b', 'c'};
        const auto a = analyse_ok(stored);
        EXPECT_EQ(a.result.compressed_size, stored.size());
        EXPECT_EQ(a.plain, test::bytes_of("abc"));
        auto back = recreate_whole_deflate_stream(a.plain, a.result.corrections);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), stored);
    }
    // A stream followed by unrelated bytes: only the stream's own are consumed and compared.
    {
        const Bytes stream = test::zlib_deflate(text);
        Bytes padded = stream;
        padded.insert(padded.end(), {0xDE, 0xAD, 0xBE, 0xEF, 0x00});
        const auto a = analyse_ok(padded);
        EXPECT_EQ(a.result.compressed_size, stream.size());
        EXPECT_EQ(a.plain, text);
        EXPECT_LT(a.result.corrections.size(), stream.size() / 100);
        auto back = recreate_whole_deflate_stream(a.plain, a.result.corrections);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), stream);

        // Extra plain bytes do not reproduce it: the final flag and the
        // number of blocks are decided against the end of the plain text.
        Bytes longer = text;
        longer.push_back('x');
        auto other = recreate_whole_deflate_stream(longer, a.result.corrections);
        EXPECT_TRUE(!other.ok() || other.value() != stream);
    }
    // Cut inside its second block: the first block alone, re-created exactly.
    {
        const Bytes stream = test::zlib_blocks(text, {50000});
        deflate::DeflateParser parser(uint64_t{1} << 28);
        auto whole = parser.parse(stream);
        ASSERT_TRUE(whole.ok());
        ASSERT_GE(whole.value().blocks.size(), 2u);
        const uint64_t second = whole.value().block_start_bits[1];
        const Bytes cut(stream.begin(), stream.begin() + static_cast<long>(second / 8 + 40));
        const auto a = analyse_ok(cut);
        EXPECT_EQ(a.result.compressed_size, second / 8);
        EXPECT_EQ(a.plain, Bytes(text.begin(), text.begin() + 50000));
        auto back = recreate_whole_deflate_stream(a.plain, a.result.corrections);
        ASSERT_TRUE(back.ok());
        EXPECT_EQ(back.value(), Bytes(cut.begin(), cut.begin() + static_cast<long>(second / 8)));
    }
    // A limit below the estimated depth, with both figures in the message.
    {
        const Bytes stream = test::zlib_deflate(text, 9);
        auto r = kovrin_whole_deflate_stream(stream, config(8));
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::NoCompressionCandidates);
        const auto ok = analyse_ok(stream);
        EXPECT_EQ(r.error().message(), "max_chain " + std::to_string(ok.result.parameters.max_chain) +
                                           " is larger than configured max_chain_length 8");
    }
    // Nothing to parse.
    {
        auto r = kovrin_whole_deflate_stream({}, config());
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::ShortRead);
    }
}

// The analysis goes on from the greedy trial's prediction of the first
// blocks where it records the same parameters: its record is the one a
// predictor started afresh makes over every block, from streams the sample
// covers whole to streams of many blocks past it, greedy and lazy (the
// first two under the sanitizers).
TEST(WholeStream, RecordAsAFreshPredictorMakesIt) {
    const Bytes text = test::real_text(1200000);
    ASSERT_GE(text.size(), 1000000u);
    struct Case {
        size_t plain;
        int level, mem_level;
    };
    const Case cases[] = {Case{200000, 1, 8}, Case{1000000, 1, 8}, Case{1000000, 2, 1}, Case{1000000, 3, 9},
                          Case{1000000, 6, 8}};
    for (const Case c : std::span(cases).first(test::kSanitized ? 2 : std::size(cases))) {
        SCOPED_TRACE(std::to_string(c.plain) + " at level " + std::to_string(c.level));
        const Bytes plain(text.begin(), text.begin() + long(c.plain));
        const Bytes stream = test::zlib_deflate(plain, c.level, Z_DEFAULT_STRATEGY, 15, c.mem_level);
        const Analysed a = analyse_ok(stream);
        ASSERT_FALSE(a.result.corrections.empty());
        deflate::DeflateParser parser(uint64_t{1} << 28);
        auto parsed = parser.parse(stream);
        ASSERT_TRUE(parsed.ok());
        const auto& blocks = parsed.value().blocks;
        auto params = estimator::parameter_trials::estimate_parameters(blocks, parser.plain_text(), 4096);
        ASSERT_TRUE(params.ok());
        EXPECT_EQ(params.value(), a.result.parameters);
        std::vector<uint8_t> bytes;
        token_predictor::TokenPredictor predictor(params.value());
        kovrin_input::KovrinInput input(parser.plain_text(), 0);
        statistical_codec::PredictionEncoderCabac encoder(bytes);
        for (size_t i = 0; i < blocks.size(); ++i) {
            const bool last = i + 1 == blocks.size();
            ASSERT_TRUE(predictor.predict_block(blocks[i], encoder, input, last).ok());
            encoder.encode_correction(statistical_codec::CorrectionType::EndOfBlocks, last != input.used_up());
        }
        encoder.finish();
        EXPECT_EQ(a.result.corrections, (reconstruction_data::ReconstructionData{params.value(), bytes}.encode()));
        EXPECT_EQ(recreate_whole_deflate_stream(a.plain, a.result.corrections).value(), stream);
    }
}

// A record that asks for empty blocks without end ends in an error, not a hang.
TEST(WholeStream, DamagedRecordsStopAtTheBudget) {
    const Bytes text = test::real_text(5000);
    {
        const Bytes endless = reconstruction_data::ReconstructionData{test::model_params(), test::endless_blocks()}.encode();
        auto r = recreate_whole_deflate_stream(text, endless);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed) << r.error().message();
    }
    // Over no plain text a record without corrections is one empty final block.
    const Bytes none_record = reconstruction_data::ReconstructionData{test::model_params(), {}}.encode();
    auto empty = recreate_whole_deflate_stream({}, none_record);
    ASSERT_TRUE(empty.ok());
    const auto inflated = test::zlib_inflate(empty.value().data(), empty.value().size());
    EXPECT_TRUE(inflated.ok && inflated.plain.empty() && inflated.consumed == empty.value().size());
    // A real record, cut anywhere, or over a longer plain text: an error or
    // other bytes, never the analysed stream from other input.
    const Bytes stream = test::zlib_deflate(text);
    const auto a = analyse_ok(stream);
    for (size_t len = 0; len < a.result.corrections.size(); len += 1 + a.result.corrections.size() / 16) {
        const std::span<const uint8_t> cut(a.result.corrections.data(), len);
        auto r = recreate_whole_deflate_stream(a.plain, cut);
        if (r.ok()) {
            EXPECT_LE(r.value().size(), output_budget(a.plain.size()));
        }
    }
}

// Empty blocks (of at most 0 tokens, or ended by corrections cut short)
// are charged against the budget as well as their bytes (a dynamic one 256
// bytes, others 64): re-creation stops after a fraction of the output the
// bytes alone allowed (the fuzzers' timeouts were ~200 000 empty dynamic
// blocks).
TEST(WholeStream, EmptyBlocksAreChargedAgainstTheBudget) {
    const Bytes text = test::real_text(3000);
    PlainText plain;
    plain.data = text;
    for (const auto strategy : {estimator::kovrin_parameter_estimator::HuffmanStrategy::Dynamic,
                                estimator::kovrin_parameter_estimator::HuffmanStrategy::Static}) {
        auto params = test::model_params();
        params.max_tokens_per_block = 0;
        params.huffman_strategy = strategy;
        token_predictor::TokenPredictor predictor(params);
        kovrin_input::KovrinInput input(plain, 0);
        statistical_codec::PredictionDecoderCabac decoder({});
        deflate::DeflateWriter writer;
        const uint64_t budget = output_budget(text.size());
        auto r = recreate_blocks(predictor, decoder, writer, input, budget);
        ASSERT_FALSE(r.ok());
        EXPECT_EQ(r.error().exit_code(), ExitCode::RecompressFailed) << r.error().message();
        const uint64_t bytes = writer.bit_writer().output().size();
        EXPECT_GT(bytes, 0u);
        EXPECT_LT(bytes, budget / 4);
    }
}

// Analysis refuses exactly the streams whose bytes and blocks the budget
// does not cover, whole and as one chunk; the largest stream it accepts
// restores. Here: empty stored blocks before a final one of one byte.
TEST(WholeStream, AcceptsExactlyWhatTheBudgetCovers) {
    const auto stream_of = [](uint64_t empty_blocks) {
        Bytes s;
        for (uint64_t i = 0; i < empty_blocks; ++i) s.insert(s.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
        s.insert(s.end(), {0x01, 0x01, 0x00, 0xFE, 0xFF, 'z'});
        return s;
    };
    const uint64_t budget = output_budget(1);
    // Each empty stored block is 5 bytes, charged 64 more; the final one 6 and 64.
    const uint64_t most = (budget - 70) / 69;
    ASSERT_EQ(stream_of(most).size() + 64 * (most + 1), 69 * most + 70);
    for (const uint64_t k : {most, most + 1}) {
        SCOPED_TRACE(k);
        const Bytes stream = stream_of(k);
        auto whole = kovrin_whole_deflate_stream(stream, config());
        auto parsed = chunked::parse(stream, config());
        ASSERT_TRUE(parsed.ok()) << parsed.error().message();
        const auto chunks = chunked::plan(parsed.value(), uint64_t{1} << 30);
        ASSERT_EQ(chunks.size(), 1u);
        auto blob = chunked::predict(parsed.value(), chunks[0]);
        if (k > most) {
            ASSERT_FALSE(whole.ok());
            EXPECT_EQ(whole.error().exit_code(), ExitCode::AnalyzeFailed) << whole.error().message();
            ASSERT_FALSE(blob.ok());
            EXPECT_EQ(blob.error().exit_code(), ExitCode::AnalyzeFailed) << blob.error().message();
            continue;
        }
        ASSERT_TRUE(whole.ok()) << whole.error().message();
        auto back = recreate_whole_deflate_stream(test::bytes_of("z"), whole.value().first.corrections);
        ASSERT_TRUE(back.ok()) << back.error().message();
        EXPECT_EQ(back.value(), stream);
        ASSERT_TRUE(blob.ok()) << blob.error().message();
        auto piece = chunked::recreate(parsed.value().parameters, test::bytes_of("z"), 0, 1, blob.value(), true, 0);
        ASSERT_TRUE(piece.ok()) << piece.error().message();
        EXPECT_EQ(piece.value().first, stream);
    }
}

// Re-creation reads only records whose parameters analysis can write: it
// refuses the others (code 12, as an unreadable record) whole, as a first
// chunk's blob and as a chunk's given parameters, before any search. The
// work of a search is set by them: a depth of 0 sets no limit and a hash
// mask of 0 puts every position in one chain, so that the 31 bytes of the
// first refusal below took 7 s over 415 KB of random bytes; analysis writes
// depths of 1 to 4096 over zlib's hashes of 2^8 to 2^16 values and the
// other hashes, which all restore. Every record here has no corrections:
// the model's own stream, when it restores.
TEST(WholeStream, RestoresOnlyWhatAnalysisWrites) {
    using estimator::kovrin_parameter_estimator::TokenPredictorParameters;
    using estimator::kovrin_parse_config::MatchingType;
    using hash_algorithm::HashAlgorithm;
    using hash_algorithm::HashAlgorithmTag;
    using Tag = estimator::add_policy_estimator::DictionaryAddPolicy::Tag;
    const Bytes text = test::real_text(20000);
    struct Case {
        const char* name;
        void (*change)(TokenPredictorParameters&);
        bool restores;
    };
    const Case cases[] = {
        {"depth 0 over a hash of one value", [](auto& p) { p.max_chain = 0, p.hash_algorithm = HashAlgorithm::zlib_rotating(0, 5); }, false},
        {"depth 0", [](auto& p) { p.max_chain = 0; }, false},
        {"depth 4097", [](auto& p) { p.max_chain = 4097; }, false},
        {"hash mask 0", [](auto& p) { p.hash_algorithm = HashAlgorithm::zlib_rotating(0, 5); }, false},
        {"hash mask of 7 bits", [](auto& p) { p.hash_algorithm = HashAlgorithm::zlib_rotating(127, 3); }, false},
        {"hash mask with a gap", [](auto& p) { p.hash_algorithm = HashAlgorithm::zlib_rotating(0x7FFE, 5); }, false},
        {"hash shift 21 (acts as 5)", [](auto& p) { p.hash_algorithm = HashAlgorithm::zlib_rotating(32767, 21); }, false},
        {"window of 64 KiB", [](auto& p) { p.window_bits = 16; }, false},
        {"nice length 259", [](auto& p) { p.nice_length = 259; }, false},
        {"lazy good length 259", [](auto& p) { p.matching = MatchingType::lazy(259, 258); }, false},
        {"lazy max 300", [](auto& p) { p.matching = MatchingType::lazy(32, 300); }, false},
        {"add-first limit 259", [](auto& p) { p.add_policy = {Tag::AddFirst, 259}; }, false},
        {"blocks of 0 tokens", [](auto& p) { p.max_tokens_per_block = 0; }, false},
        {"blocks of 16384 tokens", [](auto& p) { p.max_tokens_per_block = 16384; }, false},
        {"zlib level 1", [](auto& p) { p.max_chain = 4, p.nice_length = 8, p.add_policy = {Tag::AddFirst, 8}; }, true},
        {"zlib level 9", [](auto& p) { p.max_chain = 4096, p.matching = MatchingType::lazy(32, 258); }, true},
        {"depth 1, lazy", [](auto& p) { p.max_chain = 1, p.matching = MatchingType::lazy(4, 32); }, true},
        {"blocks of 127 tokens", [](auto& p) { p.max_tokens_per_block = 127; }, true},
        {"blocks of 32767 tokens", [](auto& p) { p.max_tokens_per_block = 32767; }, true},
        {"window of 512 bytes", [](auto& p) { p.window_bits = 9; }, true},
        {"add-first-and-last limit 257", [](auto& p) { p.add_policy = {Tag::AddFirstAndLast, 257}; }, true},
        {"libdeflate", [](auto& p) { p.hash_algorithm = HashAlgorithm::make(HashAlgorithmTag::Libdeflate4); }, true},
        {"crc32c", [](auto& p) { p.hash_algorithm = HashAlgorithm::make(HashAlgorithmTag::Crc32c); }, true},
        {"no matches (the record of a stream without any)",
         [](auto& p) {
             p = TokenPredictorParameters{};
             p.max_tokens_per_block = 16386, p.zlib_compatible = true;
         },
         true},
    };
    auto check = [&](const std::string& name, const TokenPredictorParameters& params, bool restores) {
        SCOPED_TRACE(name);
        const Bytes record = reconstruction_data::ReconstructionData{params, {}}.encode();
        auto whole = recreate_whole_deflate_stream(text, record);
        auto first = chunked::parameters(record);
        auto chunk = chunked::recreate(params, text, 8000, text.size(), {}, false, 3);
        if (restores) {
            ASSERT_TRUE(whole.ok()) << whole.error().message();
            const auto inflated = test::zlib_inflate(whole.value().data(), whole.value().size());
            EXPECT_TRUE(inflated.ok && inflated.plain == text);
            ASSERT_TRUE(first.ok()) << first.error().message();
            EXPECT_EQ(first.value(), params);
            EXPECT_TRUE(chunk.ok()) << chunk.error().message();
            return;
        }
        ASSERT_FALSE(whole.ok() || first.ok() || chunk.ok());
        for (const auto* e : {&whole.error(), &first.error(), &chunk.error()}) {
            EXPECT_EQ(e->exit_code(), ExitCode::InvalidCompressedWrapper) << e->message();
            EXPECT_EQ(e->message().rfind("reconstruction data cannot be decoded\n at ", 0), 0u) << e->message();
        }
    };
    for (const Case& c : cases) {
        TokenPredictorParameters p = test::model_params();
        c.change(p);
        check(c.name, p, c.restores);
    }
    // zlib's hash for each memory level, and its neighbours in mask or shift.
    for (uint32_t level = 1; level <= 9; ++level) {
        const uint32_t m = level + 7;
        TokenPredictorParameters p = test::model_params();
        p.hash_algorithm = HashAlgorithm::zlib_rotating(uint16_t((uint32_t{1} << m) - 1), (m + 2) / 3);
        check("memory level " + std::to_string(level), p, true);
        p.hash_algorithm.shift += 1;
        check("memory level " + std::to_string(level) + ", shift one more", p, false);
        p.hash_algorithm = HashAlgorithm::zlib_rotating(uint16_t((uint32_t{1} << m) - 1) >> 1 << 1, (m + 2) / 3);
        check("memory level " + std::to_string(level) + ", mask's low bit clear", p, false);
    }
    // A hash tag beyond the last, which no record carries, given to a chunk.
    TokenPredictorParameters p = test::model_params();
    p.hash_algorithm = HashAlgorithm::make(static_cast<HashAlgorithmTag>(8));
    auto chunk = chunked::recreate(p, text, 0, text.size(), {}, false, 0);
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().exit_code(), ExitCode::InvalidCompressedWrapper);
}

// A stream far larger than its plain text (a million empty stored blocks)
// is refused, so no record is written that re-creation would stop.
TEST(WholeStream, RefusesStreamsBeyondTheBudget) {
    Bytes stream;
    for (int i = 0; i < 220000; ++i) stream.insert(stream.end(), {0x00, 0x00, 0x00, 0xFF, 0xFF});
    stream.insert(stream.end(), {0x01, 0x01, 0x00, 0xFE, 0xFF, 'z'});
    auto r = kovrin_whole_deflate_stream(stream, config());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().exit_code(), ExitCode::AnalyzeFailed) << r.error().message();
}

// 4 GiB of address space, never touched: only the length is looked at.
TEST(WholeStream, RefusesPlainTextsOf4GiB) {
    const size_t size = size_t{1} << 32;
    void* p = mmap(nullptr, size, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    ASSERT_NE(p, MAP_FAILED);
    const std::span<const uint8_t> plain(static_cast<const uint8_t*>(p), size);
    const Bytes record = reconstruction_data::ReconstructionData{test::model_params(), {}}.encode();
    auto whole = recreate_whole_deflate_stream(plain, record);
    ASSERT_FALSE(whole.ok());
    EXPECT_EQ(whole.error().exit_code(), ExitCode::RecompressFailed);
    auto chunk = chunked::recreate(test::model_params(), plain, size - 10, size, {}, false, 0);
    ASSERT_FALSE(chunk.ok());
    EXPECT_EQ(chunk.error().exit_code(), ExitCode::RecompressFailed);
    munmap(p, size);
}

}  // namespace
}  // namespace kovrin::stream_processor
