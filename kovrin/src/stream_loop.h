// The block loop that whole-stream and chunk re-creation share, and the
// output budget that bounds it.
#pragma once

#include <cstdint>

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

// Re-creates and writes blocks until the EndOfBlocks corrections end the
// run; fails once the writer holds more than `budget` bytes. No list of the
// blocks is kept: only their count is returned.
kovrin_error::Result<uint64_t> recreate_blocks(token_predictor::TokenPredictor& predictor,
                                               statistical_codec::PredictionDecoder& decoder,
                                               deflate::DeflateWriter& writer, kovrin_input::KovrinInput& input,
                                               uint64_t budget);

}  // namespace kovrin::stream_processor
