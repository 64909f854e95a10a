// The estimate with the matching chosen on evidence. zlib's lazy levels
// enter every position of a match into their chains, but a stream none of
// whose matches refers into an earlier long match looks like a greedy
// encoder with an insertion limit to the add-policy marks. Both readings are
// predicted over the stream's first blocks, and the one that needs fewer
// correction bytes is kept.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "../deflate/deflate_token.h"
#include "../kovrin_error.h"
#include "../kovrin_input.h"
#include "../statistical_codec.h"
#include "kovrin_parameter_estimator.h"

namespace kovrin::estimator::parameter_trials {
struct Prelude;
}

namespace kovrin::estimator::matching_trial {

// Passes the corrections on to the record's coder and counts the boolean
// decisions that coder is bound to write for them when it finishes: the used
// flag of every type, and at least two for each value and for each zero run
// of a type already used (the decision, then at least the unary code's end).
// Runs of a type that is used only later are written too; leaving them out
// keeps the count a lower bound. A trial stops once the bytes it owes reach
// the size it has to stay below.
class CountingEncoder final : public statistical_codec::PredictionEncoder {
public:
    explicit CountingEncoder(std::vector<uint8_t>& output) : coder_(output) {}

    void encode_correction(statistical_codec::CorrectionType type, uint32_t value) override;
    void finish() override { coder_.finish(); }

    // At most the bytes the coder will have written after finish().
    double bytes_at_least() const;

private:
    statistical_codec::PredictionEncoderCabac coder_;
    uint64_t decisions_ = 0;
    std::array<bool, statistical_codec::kCorrectionTypes> used_{};
    std::array<bool, statistical_codec::kCorrectionTypes> in_run_{};
};

// estimate_kovrin_parameters, then, for an estimate with a limited add
// policy over a 3-byte hash, the same stream read as zlib's lazy search
// (every position entered, the level row for its depth) when that predicts the
// first blocks with fewer correction bytes and its chain stays within
// `max_chain_length`. With `prelude`, the greedy reading's prediction of the
// first blocks is kept there.
kovrin_error::Result<kovrin_parameter_estimator::TokenPredictorParameters> estimate_parameters(
    std::span<const deflate::DeflateTokenBlock> blocks, const kovrin_input::PlainText& plain_text,
    uint32_t max_chain_length, const ParallelFor& parallel = {}, parameter_trials::Prelude* prelude = nullptr,
    const kovrin_parameter_estimator::TokenFacts* facts = nullptr);

}  // namespace kovrin::estimator::matching_trial
