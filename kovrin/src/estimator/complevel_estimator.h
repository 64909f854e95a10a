// The level estimate: every candidate hash replayed over the stream, the
// shallowest one taken, and zlib's level row for its depth.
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

namespace kovrin::estimator::complevel_estimator {

struct CompLevelInfo {
    hash_algorithm::HashAlgorithm hash_algorithm;
    uint32_t nice_length = 0;
    uint32_t max_chain = 0;
    kovrin_parse_config::MatchingType matching;
    bool very_far_matches_detected = false;
};

// The estimate for a winning candidate of the given depth: zlib's level
// row for it, or code 22 when the depth is 4096 or more.
kovrin_error::Result<CompLevelInfo> comp_level_for_depth(hash_algorithm::HashAlgorithm hash, uint32_t depth,
                                                        bool very_far_matches_detected,
                                                        add_policy_estimator::DictionaryAddPolicy add_policy);

// `mem_level` is the k of the token-count estimate; it picks zlib's hash
// for that memory level as one candidate. Code 22 when no candidate can
// find every match within 4096 hops.
kovrin_error::Result<CompLevelInfo> estimate_kovrin_comp_level(uint32_t window_bits, uint32_t mem_level,
                                                               uint32_t min_match_len,
                                                               std::span<const deflate::DeflateTokenBlock> blocks,
                                                               const kovrin_input::PlainText& plain_text,
                                                               add_policy_estimator::DictionaryAddPolicy add_policy);
// The same over the blocks' replay; with `parallel`, the candidates replay
// at once, each to its end, and the same one wins.
kovrin_error::Result<CompLevelInfo> estimate_kovrin_comp_level(uint32_t window_bits, uint32_t mem_level,
                                                               uint32_t min_match_len, const replay::Replay& replay,
                                                               const kovrin_input::PlainText& plain_text,
                                                               add_policy_estimator::DictionaryAddPolicy add_policy,
                                                               const ParallelFor& parallel = {});

}  // namespace kovrin::estimator::complevel_estimator
