// The estimated settings of the encoder that made a stream: the predictor is
// built from them and they head the reconstruction data, in this field order.
#pragma once

#include <cstdint>
#include <span>

#include "../deflate/deflate_token.h"
#include "../hash_algorithm.h"
#include "../kovrin_error.h"
#include "../kovrin_input.h"
#include "../parallel_for.h"
#include "add_policy_estimator.h"
#include "kovrin_parse_config.h"
#include "replay.h"

namespace kovrin::estimator::kovrin_parameter_estimator {

using add_policy_estimator::DictionaryAddPolicy;
using hash_algorithm::HashAlgorithm;
using kovrin_parse_config::MatchingType;

enum class CompressionStrategy : uint8_t { Default = 0, RunLength = 1, LiteralsOnly = 2, Store = 3 };

enum class HuffmanStrategy : uint8_t { Dynamic = 0, Mixed = 1, Static = 2, Stored = 3 };

struct TokenPredictorParameters {
    bool matches_at_stream_start = false;
    bool very_far_matches_detected = false;
    uint32_t window_bits = 0;
    CompressionStrategy strategy = CompressionStrategy::Default;
    uint32_t nice_length = 0;
    DictionaryAddPolicy add_policy;
    uint16_t max_tokens_per_block = 0;
    bool zlib_compatible = false;
    uint32_t max_distance_len3 = 0;
    MatchingType matching;
    uint32_t max_chain = 0;
    uint32_t min_match_len = 0;
    HashAlgorithm hash_algorithm;
    HuffmanStrategy huffman_strategy = HuffmanStrategy::Dynamic;

    bool operator==(const TokenPredictorParameters&) const = default;
};

// The settings of the encoder that made the blocks, estimated from them and
// their plain text; code 22 when no candidate hash explains the matches.
// `parallel` lends the caller's threads; the estimate is the same without.
kovrin_error::Result<TokenPredictorParameters> estimate_kovrin_parameters(
    std::span<const deflate::DeflateTokenBlock> blocks, const kovrin_input::PlainText& plain_text,
    const ParallelFor& parallel = {});

// What the estimate learns from the tokens alone: the replay, and every
// setting but the level's. A caller still making the plain text can learn
// it meanwhile.
struct TokenFacts {
    replay::Replay replay;
    TokenPredictorParameters params;
    uint32_t k = 0;          // the token count's scale
    bool matchless = false;  // nothing to match: params are the estimate
};

TokenFacts token_facts(std::span<const deflate::DeflateTokenBlock> blocks, const ParallelFor& parallel = {});

// estimate_kovrin_parameters from the facts its blocks gave.
kovrin_error::Result<TokenPredictorParameters> estimate_kovrin_parameters(const TokenFacts& facts,
                                                                          const kovrin_input::PlainText& plain_text,
                                                                          const ParallelFor& parallel = {});

}  // namespace kovrin::estimator::kovrin_parameter_estimator
