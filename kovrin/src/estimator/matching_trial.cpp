// Greedy or lazy, tried on the first blocks.
#include "matching_trial.h"

#include <array>
#include <bit>
#include <cstdint>
#include <optional>
#include <vector>

#include "../statistical_codec.h"
#include "../token_predictor.h"
#include "complevel_estimator.h"
#include "parameter_trials.h"

namespace kovrin::estimator::matching_trial {

using add_policy_estimator::DictionaryAddPolicy;
using kovrin_parameter_estimator::TokenPredictorParameters;

// Plain bytes the trial predicts at least (whole blocks, from the first).
constexpr size_t kTrialBytes = size_t{256} << 10;

// Each decision narrows the coder's range by at least 1/255 (the range
// stays within 128..255 and either side of a split is at least 1 short of
// the whole), so n decisions shift out at least n*log2(255/254) bits, and
// the coder holds at most 23 of them back from whole bytes. 0.00566 is just
// below log2(255/254).
double CountingEncoder::bytes_at_least() const {
    return (double(decisions_ + statistical_codec::kCorrectionTypes) * 0.00566 - 23.0) / 8.0;
}

void CountingEncoder::encode_correction(statistical_codec::CorrectionType type, uint32_t value) {
    const auto t = static_cast<size_t>(type);
    if (value != 0) {
        decisions_ += 2;
        used_[t] = true;
        in_run_[t] = false;
    } else if (!in_run_[t]) {
        in_run_[t] = true;
        if (used_[t]) decisions_ += 2;
    }
    coder_.encode_correction(type, value);
}

namespace {

// Correction bytes of the sample under `params`; SIZE_MAX when the
// predictor fails on it.
size_t trial_size(const TokenPredictorParameters& params, std::span<const deflate::DeflateTokenBlock> sample,
                  bool last, const kovrin_input::PlainText& plain, parameter_trials::Prelude* keep = nullptr) {
    const auto bytes = parameter_trials::corrections_of(params, sample, last, plain, keep);
    return bytes ? bytes->size() : SIZE_MAX;
}

// Whether the correction bytes of the sample under `params` are fewer than
// `bound`: trial_size(params, ...) < bound, without predicting the rest of
// the sample once the bytes already owed reach the bound.
bool trial_smaller(const TokenPredictorParameters& params, std::span<const deflate::DeflateTokenBlock> sample,
                   bool last, const kovrin_input::PlainText& plain, size_t bound) {
    if (bound == 0) return false;
    std::vector<uint8_t> bytes;
    token_predictor::TokenPredictor predictor(params);
    kovrin_input::KovrinInput input(plain, uint32_t(plain.prefix_length));
    CountingEncoder encoder(bytes);
    for (size_t i = 0; i < sample.size(); ++i) {
        if (!predictor.predict_block(sample[i], encoder, input, last && i + 1 == sample.size()).ok()) return false;
        if (encoder.bytes_at_least() >= double(bound)) return false;
    }
    encoder.finish();
    return bytes.size() < bound;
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
                                                                    uint32_t max_chain_length, const ParallelFor& parallel,
                                                                    parameter_trials::Prelude* prelude,
                                                                    const kovrin_parameter_estimator::TokenFacts* facts) {
    auto estimated = facts ? kovrin_parameter_estimator::estimate_kovrin_parameters(*facts, plain_text, parallel)
                           : kovrin_parameter_estimator::estimate_kovrin_parameters(blocks, plain_text, parallel);
    if (!estimated.ok()) return estimated;
    const TokenPredictorParameters& greedy = estimated.value();
    using Tag = DictionaryAddPolicy::Tag;
    if (greedy.min_match_len != 3 ||
        (greedy.add_policy.tag != Tag::AddFirst && greedy.add_policy.tag != Tag::AddFirstAndLast))
        return estimated;

    // Both readings are tried on the sample, the lazy one with its depth
    // over the sample; only when it wins is it measured over the whole
    // stream, so a greedy stream pays for the sample alone.
    // The greedy reading goes first: no record is smaller than one that is
    // empty, and a lazy reading of a greedy stream searches deep chains,
    // soon owing more bytes than the greedy one needs.
    const auto sample = parameter_trials::sample_of(blocks, kTrialBytes);
    const bool whole = sample.size() == blocks.size();
    const size_t greedy_size = trial_size(greedy, sample, whole, plain_text, prelude);
    if (greedy_size == 0) return estimated;
    const auto tried = lazy_reading(greedy, sample, plain_text, max_chain_length);
    if (!tried || !trial_smaller(*tried, sample, whole, plain_text, greedy_size)) return estimated;
    if (whole) return *tried;
    if (const auto lazy = lazy_reading(greedy, blocks, plain_text, max_chain_length)) return *lazy;
    return estimated;
}

}  // namespace kovrin::estimator::matching_trial
