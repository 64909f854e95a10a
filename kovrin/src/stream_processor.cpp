// Whole-stream analysis and re-creation.
#include <algorithm>
#include <optional>
#include <string>

#include "deflate/deflate_reader.h"
#include "estimator/parameter_trials.h"
#include "kovrin.h"
#include "reconstruction_data.h"
#include "stream_loop.h"

namespace kovrin::stream_processor {

using kovrin_error::err_exit_code;
using kovrin_error::ExitCode;
using kovrin_input::KovrinInput;
using reconstruction_data::ReconstructionData;
using statistical_codec::CorrectionType;

// Re-creates blocks one after another and writes each at once, handing its token room back to the
// predictor for the next block. Returns the number of blocks written. It fails when a block cannot
// be rebuilt or written, or when the bytes written so far plus the per-type charges of all blocks
// so far pass `budget`.
Result<uint64_t> recreate_blocks(token_predictor::TokenPredictor& predictor,
                                 statistical_codec::PredictionDecoder& decoder, deflate::DeflateWriter& writer,
                                 KovrinInput& input, uint64_t budget) {
    uint64_t count = 0;
    uint64_t charged = 0;
    for (;;) {
        KOVRIN_TRY(block, predictor.recreate_block(decoder, input));
        KOVRIN_CHECK(writer.encode_block(block));
        predictor.reuse_tokens(std::move(block.tokens));
        ++count;
        charged += block_charge(block.type);
        if (writer.bit_writer().whole_bytes() + charged > budget)
            return err_exit_code(ExitCode::RecompressFailed, "re-created stream is larger than its plain text allows");
        const bool exhausted = input.used_up();
        KOVRIN_TRY(more, decoder.decode_correction(CorrectionType::EndOfBlocks));
        // The EndOfBlocks correction was sent as last != used_up, so used_up XOR the decoded flag
        // gives back whether this block was the last, and the loop ends exactly then. A stream
        // whose last block ends with the plain text costs a zero flag for every block.
        if (exhausted != (more != 0)) return count;
    }
}

namespace {

// Plain texts of 2^32 bytes or more would wrap the 32-bit cursor.
constexpr uint64_t kPlainLimit = uint64_t{1} << 32;

Result<std::vector<uint8_t>> recompress(std::span<const uint8_t> plain_bytes, std::span<const uint8_t> record) {
    // The size is refused before the record is read at all.
    if (plain_bytes.size() >= kPlainLimit)
        return err_exit_code(ExitCode::RecompressFailed, "plain text of 4 GiB or more");
    // A record that does not read as parameters plus corrections ends the re-creation here.
    KOVRIN_TRY(data, ReconstructionData::read_restorable(record));
    token_predictor::TokenPredictor predictor(data.parameters);
    // The cursor walks the caller's bytes: a copy of a plain text of tens of
    // MiB costs its writing and the first touch of every page.
    KovrinInput input(plain_bytes, 0, 0, 0);
    statistical_codec::PredictionDecoderCabac decoder(data.corrections);
    deflate::DeflateWriter writer;
    // Room for the stream at a modest ratio, as for a chunk.
    kovrin_input::reserve_large(writer.bit_writer().output(), plain_bytes.size() / 2 + 4096);
    // The budget is output_budget of the plain length, the same bound analysis compares its stream
    // against before sending any corrections.
    KOVRIN_CHECK_CONTEXT(recreate_blocks(predictor, decoder, writer, input, output_budget(plain_bytes.size())));
    // Bits of an incomplete last byte are not part of the result: a stream
    // whose last block is final always ends on a byte boundary.
    writer.bit_writer().flush_whole_bytes();
    return std::move(writer.bit_writer().output());
}

}  // namespace

// Parses the stream, estimates encoder parameters, sends every block's corrections and packs them
// with the parameters into the record. With config.verify, the record is re-created from the plain
// text and must match the consumed stream byte for byte. Returns the record with the parsed
// blocks, the parameters and the plain text.
Result<std::pair<KovrinStreamChunkResult, PlainText>> kovrin_whole_deflate_stream(
    std::span<const uint8_t> compressed, const AnalyzeConfig& config) {
    deflate::DeflateParser parser(config.plain_text_limit);
    KOVRIN_TRY(contents, parser.parse(compressed));
    PlainText plain = parser.take_plain_text();
    const uint64_t plain_length = plain.data.size();

    estimator::parameter_trials::Prelude prelude;
    // The trial may leave in `prelude` a predictor already run over the first blocks, together
    // with its corrections, which the encoding below replays instead of predicting those blocks
    // again.
    auto estimated =
        estimator::parameter_trials::estimate_parameters(contents.blocks, plain, config.max_chain_length, {}, &prelude);
    if (!estimated.ok()) {
        auto e = std::move(estimated).error();
        e.add_context();
        return e;
    }
    const TokenPredictorParameters params = estimated.value();
    // An estimate needing deeper chain searches than configured is refused rather than run.
    if (params.max_chain > config.max_chain_length)
        return KovrinError::create(ExitCode::NoCompressionCandidates,
                                   "max_chain " + std::to_string(params.max_chain) +
                                       " is larger than configured max_chain_length " +
                                       std::to_string(config.max_chain_length));
    // A stream its own re-creation could not write within the budget is refused here.
    if (budget_charge(contents.compressed_size, contents.blocks) > output_budget(plain_length))
        return err_exit_code(ExitCode::AnalyzeFailed, "deflate stream is larger than its plain text allows");

    std::vector<uint8_t> correction_bytes;
    {
        // The encoder lives in this scope so that finish has written all its bytes before
        // correction_bytes is moved into the record.
        statistical_codec::PredictionEncoderCabac encoder(correction_bytes);
        std::optional<token_predictor::TokenPredictor> predictor;
        KovrinInput input(plain, 0);
        size_t first = 0;
        // The trial's work is reused only when it was made with the final parameters and the plain
        // text has no prefix. Otherwise prediction starts from a fresh predictor at byte zero.
        if (prelude.predictor && prelude.params == params && plain.prefix_length == 0) {
            // The trial predicted the first blocks with these parameters.
            size_t c = 0;
            for (size_t i = 0; i < prelude.block_ends.size(); ++i) {
                // block_ends holds cumulative correction counts, so c runs on across blocks: block
                // i owns the corrections from the previous end up to block_ends[i].
                for (; c < prelude.block_ends[i]; ++c)
                    encoder.encode_correction(prelude.corrections[c].first, prelude.corrections[c].second);
                const bool last = i + 1 == contents.blocks.size();
                // This is the same flag the loop below sends, taken from the cursor state recorded
                // when block i ended.
                encoder.encode_correction(CorrectionType::EndOfBlocks, last != prelude.used_up[i]);
            }
            first = prelude.block_ends.size();
            predictor = std::move(prelude.predictor);
            // Prediction continues with the trial's predictor and cursor, which stand just after
            // the replayed blocks.
            input = *prelude.input;
        } else {
            predictor.emplace(params);
        }
        for (size_t i = first; i < contents.blocks.size(); ++i) {
            const bool last = i + 1 == contents.blocks.size();
            KOVRIN_CHECK(predictor->predict_block(contents.blocks[i], encoder, input, last));
            encoder.encode_correction(CorrectionType::EndOfBlocks, last != input.used_up());
        }
        encoder.finish();
    }
    KovrinStreamChunkResult result;
    result.corrections = ReconstructionData{params, std::move(correction_bytes)}.encode();

    if (config.verify) {
        KOVRIN_TRY(rebuilt, recompress(plain.text(), result.corrections));
        // Only the bytes the parser consumed are compared; bytes after the deflate stream take no
        // part.
        const auto consumed = compressed.first(static_cast<size_t>(contents.compressed_size));
        if (!std::equal(rebuilt.begin(), rebuilt.end(), consumed.begin(), consumed.end()))
            return KovrinError::create(ExitCode::RoundtripMismatch, "recompressed data does not match original");
    }
    result.blocks = std::move(contents.blocks);
    result.parameters = params;
    result.compressed_size = contents.compressed_size;
    return std::make_pair(std::move(result), std::move(plain));
}

Result<std::vector<uint8_t>> recreate_whole_deflate_stream(std::span<const uint8_t> plain,
                                                           std::span<const uint8_t> corrections) {
    return recompress(plain, corrections);
}

}  // namespace kovrin::stream_processor
