// Trials of parameter sets on the first blocks of a stream. The estimate
// reads the encoder's settings from the matches it made, but several
// settings leave no trace there (how far a search went before it stopped,
// how long a match had to be to end it, whether a match was weighed against
// the next position's), and some that do are read wrongly when the stream
// is small or unusual. Each trial predicts the first blocks with one set and
// counts the record it would make; a set is kept only when its record is
// smaller.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "../deflate/deflate_token.h"
#include "../kovrin_error.h"
#include "../kovrin_input.h"
#include "../statistical_codec.h"
#include "../token_predictor.h"
#include "kovrin_parameter_estimator.h"

namespace kovrin::estimator::parameter_trials {

using kovrin_parameter_estimator::TokenPredictorParameters;

// A trial's prediction of the stream's first blocks, kept: the corrections
// it sent, block by block, and the predictor and cursor after them. The
// analysis, when it records the same parameters, sends those corrections
// again and goes on from there instead of predicting the blocks twice: a
// predictor's decisions hang on its parameters and the blocks alone.
struct Prelude {
    TokenPredictorParameters params;
    std::vector<std::pair<statistical_codec::CorrectionType, uint32_t>> corrections;
    std::vector<size_t> block_ends;  // corrections up to each block's end
    std::vector<bool> used_up;       // whether the plain text was used up after each block
    std::optional<token_predictor::TokenPredictor> predictor;  // empty when the trial failed
    std::optional<kovrin_input::KovrinInput> input;
};

// The first blocks that hold `bytes` plain bytes (all when fewer).
std::span<const deflate::DeflateTokenBlock> sample_of(std::span<const deflate::DeflateTokenBlock> blocks,
                                                      size_t bytes);

// The correction bytes of `sample` under `params` (`last`: it ends the
// stream), or nothing when the predictor fails on it. With `keep`, the
// prediction is kept there.
std::optional<std::vector<uint8_t>> corrections_of(const TokenPredictorParameters& params,
                                                   std::span<const deflate::DeflateTokenBlock> sample, bool last,
                                                   const kovrin_input::PlainText& plain, Prelude* keep = nullptr);

// `estimate` with the fields the record is free to choose (hash, chain
// depth, nice length, matching, add policy, zlib compatibility, the
// window's reach) moved one at a time to the value that makes the smallest
// record over the first blocks, where it is smaller than the estimate's; the
// trials stop once those blocks are predicted all but exactly. A hash over 4
// bytes is tried only when the stream has no match shorter than 4, and no
// chain deeper than `max_chain_length` is tried. The set found is kept only
// when two later samples (mid-stream and at the end) do not lose what it
// saved. Deterministic; the caller's threads, when lent, measure several
// sets at once, some of which the trials then never offer.
// `kept`: a trial's prediction of the first blocks, which the estimate's own
// trial reuses where it covers them under the same parameters.
TokenPredictorParameters refine(const TokenPredictorParameters& estimate,
                                std::span<const deflate::DeflateTokenBlock> blocks,
                                const kovrin_input::PlainText& plain, uint32_t max_chain_length,
                                const ParallelFor& parallel = {}, const Prelude* kept = nullptr);

// The parameters the analysis records: the estimate after the greedy-or-lazy
// trial, refined; code 22 as the estimate. With `prelude`, the greedy
// trial's prediction of the first blocks is kept there. With `facts`, the
// blocks' own (kovrin_parameter_estimator::token_facts) are not learnt again.
kovrin_error::Result<TokenPredictorParameters> estimate_parameters(
    std::span<const deflate::DeflateTokenBlock> blocks, const kovrin_input::PlainText& plain_text,
    uint32_t max_chain_length, const ParallelFor& parallel = {}, Prelude* prelude = nullptr,
    const kovrin_parameter_estimator::TokenFacts* facts = nullptr);

}  // namespace kovrin::estimator::parameter_trials
