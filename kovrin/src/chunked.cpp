// Chunked analysis and re-creation: one parse, independent chunks, a join.
#include <algorithm>
#include <functional>
#include <optional>

#include "deflate/deflate_reader.h"
#include "estimator/parameter_trials.h"
#include "kovrin.h"
#include "reconstruction_data.h"
#include "stream_loop.h"
#include "token_predictor.h"

namespace kovrin::chunked {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_input::KovrinInput;
using reconstruction_data::ReconstructionData;
using statistical_codec::CorrectionType;

namespace {

constexpr uint64_t kPlainLimit = uint64_t{1} << 32;

// Input parsed per piece: several pieces per lent thread for the 8 MiB
// chunks' streams, each far longer than a block.
constexpr uint64_t kParseGroupBytes = uint64_t{1} << 19;

// Blocks whose plain lengths one unit of the caller's threads counts.
constexpr size_t kLengthGroup = 64;

// A fresh predictor that has seen the `prefix_length` dictionary bytes at
// the cursor's start, and the cursor after them.
std::pair<token_predictor::TokenPredictor, KovrinInput> primed(const TokenPredictorParameters& parameters,
                                                               KovrinInput input, int32_t prefix_length) {
    std::pair<token_predictor::TokenPredictor, KovrinInput> out{token_predictor::TokenPredictor(parameters), input};
    auto& [predictor, in] = out;
    predictor.holder().rebase(in);
    for (int32_t i = 0; i < prefix_length; ++i) {
        predictor.holder().update_hash(in, 1);
        in.advance(1);
    }
    return out;
}

// predictor_for over the chunk's plain text in place: up to 32 KiB of
// dictionary before its range, then the range (a copy would cost each chunk
// its own plain size in fresh memory).
std::pair<token_predictor::TokenPredictor, KovrinInput> chunk_predictor(const TokenPredictorParameters& parameters,
                                                                        std::span<const uint8_t> plain,
                                                                        uint64_t plain_start, uint64_t plain_end) {
    const uint64_t d = std::min<uint64_t>(plain_start, 32768);
    const KovrinInput input(plain.subspan(static_cast<size_t>(plain_start - d), static_cast<size_t>(plain_end - plain_start + d)),
                            static_cast<int32_t>(d), static_cast<int32_t>(plain_start), 0);
    return primed(parameters, input, static_cast<int32_t>(d));
}

uint64_t plain_length(const deflate::DeflateTokenBlock& block) {
    if (block.type == deflate::DeflateTokenBlockType::Stored) return block.uncompressed.size();
    uint64_t n = 0;
    for (const auto& t : block.tokens) n += t.is_literal() ? 1 : t.reference().length();
    return n;
}

KovrinError unused_plain_text() {
    return err_exit_code(ExitCode::RoundtripMismatch, "chunk did not use all its plain text");
}

}  // namespace

std::pair<token_predictor::TokenPredictor, KovrinInput> predictor_for(const TokenPredictorParameters& parameters,
                                                                      const PlainText& chunk_plain) {
    return primed(parameters, KovrinInput(chunk_plain, 0), chunk_plain.prefix_length);
}

Result<Parsed> parse(std::span<const uint8_t> compressed, const AnalyzeConfig& config, const ParallelFor& parallel) {
    Parsed parsed;
    deflate::DeflateContents contents;
    // Without lent threads the pieces are parsed one after another: cheaper
    // than one pass whose plain text grows by copies, and the same result.
    const ParallelFor in_turn = [](size_t n, const std::function<void(size_t)>& work) {
        for (size_t i = 0; i < n; ++i) work(i);
    };
    // Each block's length (a walk over all tokens, on the caller's threads
    // when it lends them), then the running sum.
    auto block_ends = [&] {
        const size_t n = contents.blocks.size();
        parsed.plain_ends.resize(n);
        auto lengths = [&](size_t g) {
            for (size_t b = g * kLengthGroup; b < std::min(n, (g + 1) * kLengthGroup); ++b)
                parsed.plain_ends[b] = plain_length(contents.blocks[b]);
        };
        const size_t groups = (n + kLengthGroup - 1) / kLengthGroup;
        if (parallel && groups > 1) {
            parallel(groups, lengths);
        } else {
            for (size_t g = 0; g < groups; ++g) lengths(g);
        }
        uint64_t end = 0;
        for (uint64_t& e : parsed.plain_ends) e = end += e;
    };
    std::optional<estimator::kovrin_parameter_estimator::TokenFacts> facts;
    bool ends_known = false;
    auto grouped =
        deflate::parse_groups(compressed, config.plain_text_limit, parallel ? parallel : in_turn, kParseGroupBytes);
    std::optional<PlainText> text;
    if (grouped) {
        contents = std::move(grouped->first);
        if (parallel) {
            // The plain text is made on one thread; what the tokens alone
            // tell the estimate, and the blocks' lengths, are learnt beside it
            // on the other lent threads.
            parallel(2, [&](size_t i) {
                if (i == 0) {
                    text = deflate::plain_of(contents, grouped->second);
                } else {
                    facts.emplace(estimator::kovrin_parameter_estimator::token_facts(contents.blocks, parallel));
                    block_ends();
                }
            });
            ends_known = true;
        } else {
            text = deflate::plain_of(contents, grouped->second);
        }
    }
    if (text) {
        parsed.plain_text = std::move(*text);
    } else {
        // One pass from the start decides every stream the pieces do not take, errors included.
        facts.reset();
        ends_known = false;
        deflate::DeflateParser parser(config.plain_text_limit);
        KOVRIN_TRY(whole, parser.parse(compressed));
        if (!parser.final_block_read()) return KovrinError::create(ExitCode::ShortRead, "incomplete deflate stream");
        contents = std::move(whole);
        parsed.plain_text = parser.take_plain_text();
    }
    KOVRIN_TRY(params, estimator::parameter_trials::estimate_parameters(contents.blocks, parsed.plain_text,
                                                                      config.max_chain_length, parallel, nullptr,
                                                                      facts ? &*facts : nullptr));
    if (params.max_chain > config.max_chain_length)
        return KovrinError::create(ExitCode::NoCompressionCandidates, "max_chain above the configured limit");
    parsed.parameters = params;
    if (!ends_known) block_ends();
    parsed.blocks = std::move(contents.blocks);
    parsed.block_start_bits = std::move(contents.block_start_bits);
    parsed.compressed_size = contents.compressed_size;
    return parsed;
}

std::vector<Chunk> plan(const Parsed& parsed, uint64_t min_chunk_size) {
    std::vector<Chunk> chunks;
    const size_t n = parsed.blocks.size();
    Chunk cur;
    for (size_t i = 0; i < n && i < parsed.plain_ends.size(); ++i) {
        const uint64_t end = parsed.plain_ends[i];
        if (i + 1 == n || end - cur.plain_start >= min_chunk_size) {
            cur.end_block = i + 1;
            cur.plain_end = end;
            cur.start_bit = cur.first_block < parsed.block_start_bits.size() ? parsed.block_start_bits[cur.first_block] : 0;
            chunks.push_back(cur);
            cur = Chunk{i + 1, 0, end, 0, 0};
        }
    }
    return chunks;
}

Result<std::vector<uint8_t>> predict(const Parsed& parsed, const Chunk& chunk) {
    const std::span<const uint8_t> plain = parsed.plain_text.text();
    if (chunk.first_block > chunk.end_block || chunk.end_block > parsed.blocks.size() ||
        chunk.plain_start > chunk.plain_end || chunk.plain_end > plain.size())
        return unused_plain_text();
    // The chunk's own bits, from the byte holding its first bit to the byte
    // holding its last, and its blocks must fit the budget its re-creation
    // will be given.
    const uint64_t end_bit = chunk.end_block < parsed.block_start_bits.size() ? parsed.block_start_bits[chunk.end_block]
                                                                              : parsed.compressed_size * 8;
    if (end_bit >= chunk.start_bit &&
        stream_processor::budget_charge((end_bit + 7) / 8 - chunk.start_bit / 8,
                                        std::span(parsed.blocks).subspan(chunk.first_block,
                                                                         chunk.end_block - chunk.first_block)) >
            stream_processor::output_budget(chunk.plain_end - chunk.plain_start))
        return err_exit_code(ExitCode::AnalyzeFailed, "deflate chunk is larger than its plain text allows");

    auto [predictor, input] = chunk_predictor(parsed.parameters, plain, chunk.plain_start, chunk.plain_end);
    std::vector<uint8_t> corrections;
    statistical_codec::PredictionEncoderCabac encoder(corrections);
    for (uint64_t i = chunk.first_block; i < chunk.end_block; ++i) {
        const bool last = i + 1 == chunk.end_block;
        KOVRIN_CHECK(predictor.predict_block(parsed.blocks[i], encoder, input, last));
        encoder.encode_correction(CorrectionType::EndOfBlocks, last != input.used_up());
    }
    if (!input.used_up()) return unused_plain_text();
    encoder.finish();
    if (chunk.first_block == 0) return ReconstructionData{parsed.parameters, std::move(corrections)}.encode();
    return corrections;
}

Result<TokenPredictorParameters> parameters(std::span<const uint8_t> first_blob) {
    KOVRIN_TRY(data, ReconstructionData::read_restorable(first_blob));
    return data.parameters;
}

Result<std::pair<std::vector<uint8_t>, uint32_t>> recreate(const TokenPredictorParameters& parameters,
                                                           std::span<const uint8_t> plain, uint64_t plain_start,
                                                           uint64_t plain_end, std::span<const uint8_t> blob,
                                                           bool first_chunk, uint64_t start_bit) {
    if (plain_start > plain_end || plain_end > plain.size()) return unused_plain_text();
    if (plain_end >= kPlainLimit) return err_exit_code(ExitCode::RecompressFailed, "plain text of 4 GiB or more");
    // The chunk at block 0 starts the stream at its first bit: any other
    // start would shift the whole stream.
    if (first_chunk && (start_bit & 7) != 0)
        return err_exit_code(ExitCode::InvalidParameter, "the first chunk starts at bit 0");
    KOVRIN_CHECK(reconstruction_data::restorable(parameters));
    auto [predictor, input] = chunk_predictor(parameters, plain, plain_start, plain_end);
    std::vector<uint8_t> owned;
    std::span<const uint8_t> corrections = blob;
    if (first_chunk) {
        KOVRIN_TRY(data, ReconstructionData::read(blob));
        owned = std::move(data.corrections);
        corrections = owned;
    }
    statistical_codec::PredictionDecoderCabac decoder(corrections);
    deflate::DeflateWriter writer(static_cast<uint32_t>(start_bit & 7));
    // Room for the chunk at a modest ratio, so that its bytes are seldom
    // moved to fresh memory while it grows (room never written costs nothing).
    kovrin_input::reserve_large(writer.bit_writer().output(), static_cast<size_t>((plain_end - plain_start) / 2 + 4096));
    KOVRIN_CHECK(stream_processor::recreate_blocks(predictor, decoder, writer, input,
                                                   stream_processor::output_budget(plain_end - plain_start)));
    if (!input.used_up()) return unused_plain_text();
    return writer.finish();
}

std::vector<uint8_t> join(std::span<const std::pair<std::vector<uint8_t>, uint32_t>> pieces) {
    size_t total = 0;
    for (const auto& p : pieces) total += p.first.size();
    std::vector<uint8_t> out;
    out.reserve(total);
    uint32_t prev_bits = 0;
    for (const auto& [bytes, bits] : pieces) {
        if (prev_bits != 0 && !bytes.empty() && !out.empty()) {
            out.back() |= bytes[0];
            out.insert(out.end(), bytes.begin() + 1, bytes.end());
        } else {
            out.insert(out.end(), bytes.begin(), bytes.end());
        }
        prev_bits = bits;
    }
    return out;
}

}  // namespace kovrin::chunked
