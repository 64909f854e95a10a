// The block-level harness of the predictors' tests and fuzz target: every
// block of a stream predicted into one correction encoder, and the blocks
// re-created one by one from its bytes over the same plain text. Between
// blocks it records and reads whether the run of blocks goes on, as the
// stream loop does, so that both sides agree on the number of blocks.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "deflate/deflate_writer.h"
#include "statistical_codec.h"
#include "token_predictor.h"

namespace kovrin::test {

using deflate::DeflateTokenBlock;
using kovrin_error::Result;
using token_predictor::TokenPredictorParameters;

inline Result<std::vector<uint8_t>> predict_blocks(std::span<const DeflateTokenBlock> blocks,
                                                   const kovrin_input::PlainText& plain,
                                                   const TokenPredictorParameters& params) {
    using statistical_codec::CorrectionType;
    token_predictor::TokenPredictor predictor(params);
    kovrin_input::KovrinInput input(plain, static_cast<uint32_t>(plain.prefix_length));
    std::vector<uint8_t> out;
    statistical_codec::PredictionEncoderCabac encoder(out);
    for (size_t i = 0; i < blocks.size(); ++i) {
        const bool last = i + 1 == blocks.size();
        KOVRIN_CHECK(predictor.predict_block(blocks[i], encoder, input, last));
        encoder.encode_correction(CorrectionType::EndOfBlocks, last != input.used_up());
    }
    encoder.finish();
    return out;
}

// Damaged corrections can ask for empty blocks without end (past its bytes
// the decoder reads every used kind as a small value), so the run stops
// with an error after `max_blocks`.
inline Result<std::vector<DeflateTokenBlock>> recreate_blocks(const kovrin_input::PlainText& plain,
                                                              const TokenPredictorParameters& params,
                                                              std::span<const uint8_t> corrections,
                                                              size_t max_blocks) {
    using statistical_codec::CorrectionType;
    token_predictor::TokenPredictor predictor(params);
    kovrin_input::KovrinInput input(plain, static_cast<uint32_t>(plain.prefix_length));
    statistical_codec::PredictionDecoderCabac decoder(corrections);
    std::vector<DeflateTokenBlock> blocks;
    for (;;) {
        if (blocks.size() == max_blocks)
            return kovrin_error::err_exit_code(kovrin_error::ExitCode::RecompressFailed, "too many blocks");
        KOVRIN_TRY(block, predictor.recreate_block(decoder, input));
        blocks.push_back(std::move(block));
        const bool exhausted = input.used_up();
        KOVRIN_TRY(more, decoder.decode_correction(CorrectionType::EndOfBlocks));
        if (exhausted != (more != 0)) return blocks;
    }
}

// The deflate bytes of the blocks, the last byte completed with zero bits.
inline Result<std::vector<uint8_t>> write_blocks(std::span<const DeflateTokenBlock> blocks) {
    deflate::DeflateWriter writer;
    for (const auto& b : blocks) KOVRIN_CHECK(writer.encode_block(b));
    return writer.finish().first;
}

}  // namespace kovrin::test
