// The model of a zlib-style encoder's dynamic block header: code lengths
// built from the block's own symbol frequencies, run-length coded the way
// such an encoder does it, and every difference from the header actually
// coded sent as a correction. Analysis and restore walk the header against
// the same predicted lengths, never against the actual ones, so both make
// the same predictions in the same order.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

#include "deflate/huffman_encoding.h"
#include "kovrin_error.h"
#include "statistical_codec.h"

namespace kovrin::tree_predictor {

// Symbol counts of one Huffman block, 16-bit and wrapping; the end-of-block
// symbol is counted once from the start.
struct BlockFrequencies {
    std::array<uint16_t, 316> literal_length{};
    std::array<uint16_t, 30> distance{};

    void start_block() {
        literal_length.fill(0);
        distance.fill(0);
        literal_length[256] = 1;
    }
};

// The code lengths predicted from one block's frequencies, which a
// predictor keeps for its next block: a block of the same frequencies takes
// them as they are. Real blocks seldom repeat (a comparison is all they
// cost), but a damaged record can ask for thousands of identical empty ones.
struct PredictedLengths {
    BlockFrequencies frequencies;
    std::vector<uint8_t> literal_length;
    std::vector<uint8_t> distance;
    bool known = false;
};

// Sends the corrections that turn the predicted header into `actual`.
// `kept`: the lengths predicted for an earlier block, renewed as needed.
kovrin_error::Result<void> predict_tree_for_block(const deflate::HuffmanOriginalEncoding& actual,
                                                  const BlockFrequencies& frequencies,
                                                  statistical_codec::PredictionEncoder& encoder,
                                                  PredictedLengths* kept = nullptr);

// Rebuilds the header from the prediction and the corrections; anything the
// analysis can never have recorded is code 4 "Reconstruction failed".
kovrin_error::Result<deflate::HuffmanOriginalEncoding> recreate_tree_for_block(
    const BlockFrequencies& frequencies, statistical_codec::PredictionDecoder& decoder,
    PredictedLengths* kept = nullptr);

}  // namespace kovrin::tree_predictor
