// The block loop that whole-stream and chunk re-creation share, and the
// output budget that bounds it.
#pragma once

#include <cstdint>
#include <span>

#include "deflate/deflate_writer.h"
#include "kovrin_error.h"
#include "kovrin_input.h"
#include "statistical_codec.h"
#include "token_predictor.h"

namespace kovrin::stream_processor {

// The most deflate bytes a stream (or chunk) of `plain_length` plain bytes
// may take. Damaged corrections can ask for empty blocks without end, so
// re-creation stops once its output passes this; analysis refuses streams
// beyond it, so every record it writes restores.
inline uint64_t output_budget(uint64_t plain_length) { return 16 * plain_length + (uint64_t{1} << 20); }

// What a block costs against the budget beyond its own bytes. An empty
// block takes ten bits, but re-creating it decodes its corrections and a
// dynamic one builds its code tables all the same, so without a charge a
// damaged record could ask for some 800 000 of them within the budget.
// Encoders send no tiny dynamic blocks (a fixed one costs less), so those
// are charged most.
inline uint64_t block_charge(deflate::DeflateTokenBlockType type) {
    return type == deflate::DeflateTokenBlockType::DynamicHuffman ? 256 : 64;
}

// The budget's measure of `bytes` of deflate output made as `blocks`.
inline uint64_t budget_charge(uint64_t bytes, std::span<const deflate::DeflateTokenBlock> blocks) {
    for (const auto& b : blocks) bytes += block_charge(b.type);
    return bytes;
}

// Re-creates and writes blocks until the EndOfBlocks corrections end the
// run; fails once the writer's bytes and the blocks made so far charge more
// than `budget`. No list of the blocks is kept: only their count is returned.
kovrin_error::Result<uint64_t> recreate_blocks(token_predictor::TokenPredictor& predictor,
                                               statistical_codec::PredictionDecoder& decoder,
                                               deflate::DeflateWriter& writer, kovrin_input::KovrinInput& input,
                                               uint64_t budget);

}  // namespace kovrin::stream_processor
