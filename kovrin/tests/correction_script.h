// Corrections as lists for the predictors' tests: an encoder that records
// each (kind, value) in order, and a decoder that answers from such a list,
// kind by kind, with 0 once a kind's values are used up (as an unused kind
// reads).
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <utility>
#include <vector>

#include "estimator/kovrin_parameter_estimator.h"
#include "statistical_codec.h"

namespace kovrin::test {

using statistical_codec::CorrectionType;
using Corrections = std::vector<std::pair<CorrectionType, uint32_t>>;

class RecordingEncoder final : public statistical_codec::PredictionEncoder {
public:
    void encode_correction(CorrectionType type, uint32_t value) override { recorded.emplace_back(type, value); }
    void finish() override {}

    // The values of one kind, in order.
    std::vector<uint32_t> of(CorrectionType type) const {
        std::vector<uint32_t> out;
        for (const auto& [t, v] : recorded)
            if (t == type) out.push_back(v);
        return out;
    }
    Corrections recorded;
};

class ScriptDecoder final : public statistical_codec::PredictionDecoder {
public:
    explicit ScriptDecoder(const Corrections& script = {}) {
        for (const auto& [t, v] : script) queues_[static_cast<size_t>(t)].push_back(v);
    }
    kovrin_error::Result<uint32_t> decode_correction(CorrectionType type) override {
        auto& q = queues_[static_cast<size_t>(type)];
        if (q.empty()) return 0u;
        const uint32_t v = q.front();
        q.pop_front();
        return v;
    }
    bool used_up() const {
        for (const auto& q : queues_)
            if (!q.empty()) return false;
        return true;
    }

private:
    std::array<std::deque<uint32_t>, statistical_codec::kCorrectionTypes> queues_;
};

// A zlib-like model: its 5/32767 hash, every position entered, greedy,
// chains of 128, a 32 KiB window, dynamic blocks of up to 16383 tokens.
inline estimator::kovrin_parameter_estimator::TokenPredictorParameters model_params() {
    estimator::kovrin_parameter_estimator::TokenPredictorParameters p;
    p.window_bits = 15;
    p.nice_length = 258;
    p.max_tokens_per_block = 16383;
    p.zlib_compatible = true;
    p.max_distance_len3 = 32768;
    p.max_chain = 128;
    p.min_match_len = 3;
    p.hash_algorithm = hash_algorithm::HashAlgorithm::zlib_rotating(32767, 5);
    return p;
}

// Correction bytes whose one used kind is EndOfBlocks: past their end every
// correction of it reads 1, so each block, the empty ones after the plain
// text included, is followed by another, up to the output budget.
inline std::vector<uint8_t> endless_blocks() {
    std::vector<uint8_t> bytes;
    statistical_codec::PredictionEncoderCabac encoder(bytes);
    encoder.encode_correction(CorrectionType::EndOfBlocks, 1);
    encoder.finish();
    return bytes;
}

}  // namespace kovrin::test
