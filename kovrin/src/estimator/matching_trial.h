// The estimate with the matching chosen on evidence. zlib's lazy levels
// enter every position of a match into their chains, but a stream none of
// whose matches refers into an earlier long match looks like a greedy
// encoder with an insertion limit to the add-policy marks. Both readings are
// predicted over the stream's first blocks, and the one that needs fewer
// correction bytes is kept.
#pragma once

#include <span>

#include "../deflate/deflate_token.h"
#include "../kovrin_error.h"
#include "../kovrin_input.h"
#include "kovrin_parameter_estimator.h"

namespace kovrin::estimator::matching_trial {

// estimate_kovrin_parameters, then, for an estimate with a limited add
// policy over a 3-byte hash, the same stream read as zlib's lazy search
// (every position entered, the level row for its depth) when that predicts the
// first blocks with fewer correction bytes and its chain stays within
// `max_chain_length`.
kovrin_error::Result<kovrin_parameter_estimator::TokenPredictorParameters> estimate_parameters(
    std::span<const deflate::DeflateTokenBlock> blocks, const kovrin_input::PlainText& plain_text,
    uint32_t max_chain_length, const ParallelFor& parallel = {});

}  // namespace kovrin::estimator::matching_trial
