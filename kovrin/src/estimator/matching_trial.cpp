// Greedy or lazy, tried on the first blocks.
#include "matching_trial.h"

#include <bit>
#include <cstdint>
#include <optional>

#include "complevel_estimator.h"
#include "parameter_trials.h"

namespace kovrin::estimator::matching_trial {

namespace {

using add_policy_estimator::DictionaryAddPolicy;
using kovrin_parameter_estimator::TokenPredictorParameters;

// Plain bytes the trial predicts at least (whole blocks, from the first).
constexpr size_t kTrialBytes = size_t{256} << 10;

// Correction bytes of the sample under `params`; SIZE_MAX when the
// predictor fails on it.
size_t trial_size(const TokenPredictorParameters& params, std::span<const deflate::DeflateTokenBlock> sample,
                  bool last, const kovrin_input::PlainText& plain) {
    const auto bytes = parameter_trials::corrections_of(params, sample, last, plain);
    return bytes ? bytes->size() : SIZE_MAX;
}

// `greedy` read as zlib's lazy search over `blocks`, or nothing when no
// candidate explains them so within `max_chain_length`.
std::optional<TokenPredictorParameters> lazy_reading(const TokenPredictorParameters& greedy,
                                                     std::span<const deflate::DeflateTokenBlock> blocks,
                                                     const kovrin_input::PlainText& plain, uint32_t max_chain_length) {
    const DictionaryAddPolicy all{DictionaryAddPolicy::Tag::AddAll, 0};
    const uint32_t k = uint32_t(std::countr_one(uint32_t(greedy.max_tokens_per_block))) - 6;
    auto level =
        complevel_estimator::estimate_kovrin_comp_level(greedy.window_bits, k, greedy.min_match_len, blocks, plain, all);
    if (!level.ok() || level.value().max_chain > max_chain_length) return std::nullopt;
    TokenPredictorParameters lazy = greedy;
    lazy.add_policy = all;
    lazy.hash_algorithm = level.value().hash_algorithm;
    lazy.nice_length = level.value().nice_length;
    lazy.matching = level.value().matching;
    lazy.max_chain = level.value().max_chain;
    lazy.very_far_matches_detected = level.value().very_far_matches_detected;
    lazy.zlib_compatible =
        !lazy.matches_at_stream_start && !lazy.very_far_matches_detected && lazy.max_distance_len3 < 4096;
    return lazy;
}

}  // namespace

kovrin_error::Result<TokenPredictorParameters> estimate_parameters(std::span<const deflate::DeflateTokenBlock> blocks,
                                                                    const kovrin_input::PlainText& plain_text,
                                                                    uint32_t max_chain_length, const ParallelFor& parallel) {
    auto estimated = kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, plain_text, parallel);
    if (!estimated.ok()) return estimated;
    const TokenPredictorParameters& greedy = estimated.value();
    using Tag = DictionaryAddPolicy::Tag;
    if (greedy.min_match_len != 3 ||
        (greedy.add_policy.tag != Tag::AddFirst && greedy.add_policy.tag != Tag::AddFirstAndLast))
        return estimated;

    // Both readings are tried on the sample, the lazy one with its depth
    // over the sample; only when it wins is it measured over the whole
    // stream, so a greedy stream pays for the sample alone.
    const auto sample = parameter_trials::sample_of(blocks, kTrialBytes);
    const bool whole = sample.size() == blocks.size();
    const auto tried = lazy_reading(greedy, sample, plain_text, max_chain_length);
    if (!tried || trial_size(*tried, sample, whole, plain_text) >= trial_size(greedy, sample, whole, plain_text))
        return estimated;
    if (whole) return *tried;
    if (const auto lazy = lazy_reading(greedy, blocks, plain_text, max_chain_length)) return *lazy;
    return estimated;
}

}  // namespace kovrin::estimator::matching_trial
