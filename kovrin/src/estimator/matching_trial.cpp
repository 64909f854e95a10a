// Greedy or lazy, tried on the first blocks.
#include "matching_trial.h"

#include <bit>
#include <cstdint>

#include "../statistical_codec.h"
#include "../token_predictor.h"
#include "complevel_estimator.h"

namespace kovrin::estimator::matching_trial {

namespace {

using add_policy_estimator::DictionaryAddPolicy;
using kovrin_parameter_estimator::TokenPredictorParameters;

// Plain bytes the trial predicts at least (whole blocks, from the first).
constexpr size_t kTrialBytes = size_t{256} << 10;

// Correction bytes of the first blocks under `params`; SIZE_MAX when the
// predictor fails on them.
size_t trial_size(const TokenPredictorParameters& params, std::span<const deflate::DeflateTokenBlock> blocks,
                  const kovrin_input::PlainText& plain) {
    std::vector<uint8_t> bytes;
    token_predictor::TokenPredictor predictor(params);
    kovrin_input::KovrinInput input(plain, uint32_t(plain.prefix_length));
    statistical_codec::PredictionEncoderCabac encoder(bytes);
    const uint32_t start = input.pos();
    for (size_t i = 0; i < blocks.size() && input.pos() - start < kTrialBytes; ++i) {
        if (!predictor.predict_block(blocks[i], encoder, input, i + 1 == blocks.size()).ok()) return SIZE_MAX;
    }
    encoder.finish();
    return bytes.size();
}

}  // namespace

kovrin_error::Result<TokenPredictorParameters> estimate_parameters(std::span<const deflate::DeflateTokenBlock> blocks,
                                                                    const kovrin_input::PlainText& plain_text,
                                                                    uint32_t max_chain_length) {
    auto estimated = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, plain_text);
    if (!estimated.ok()) return estimated;
    const TokenPredictorParameters& greedy = estimated.value();
    using Tag = DictionaryAddPolicy::Tag;
    if (greedy.min_match_len != 3 ||
        (greedy.add_policy.tag != Tag::AddFirst && greedy.add_policy.tag != Tag::AddFirstAndLast))
        return estimated;

    // The lazy reading: every position entered, the depth measured so.
    const DictionaryAddPolicy all{Tag::AddAll, 0};
    const uint32_t k = uint32_t(std::countr_one(uint32_t(greedy.max_tokens_per_block))) - 6;
    auto level = complevel_estimator::estimate_kovrin_comp_level(greedy.window_bits, k, greedy.min_match_len, blocks,
                                                                 plain_text, all);
    if (!level.ok() || level.value().max_chain > max_chain_length) return estimated;
    TokenPredictorParameters lazy = greedy;
    lazy.add_policy = all;
    lazy.hash_algorithm = level.value().hash_algorithm;
    lazy.nice_length = level.value().nice_length;
    lazy.matching = level.value().matching;
    lazy.max_chain = level.value().max_chain;
    lazy.very_far_matches_detected = level.value().very_far_matches_detected;
    lazy.zlib_compatible =
        !lazy.matches_at_stream_start && !lazy.very_far_matches_detected && lazy.max_distance_len3 < 4096;
    if (trial_size(lazy, blocks, plain_text) < trial_size(greedy, blocks, plain_text)) return lazy;
    return estimated;
}

}  // namespace kovrin::estimator::matching_trial
