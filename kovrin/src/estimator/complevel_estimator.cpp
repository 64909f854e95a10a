// Replaying the candidate hashes side by side over the token blocks.
#include "complevel_estimator.h"

#include <memory>
#include <string>
#include <vector>

#include "depth_estimator.h"

namespace kovrin::estimator::complevel_estimator {

namespace {

using depth_estimator::HashTableDepthEstimator;
using hash_algorithm::HashAlgorithm;
using hash_algorithm::HashAlgorithmTag;
using kovrin_error::ExitCode;
using kovrin_error::err_exit_code;
using kovrin_parse_config::MatchingType;

struct Row {
    uint32_t nice;
    MatchingType matching;
};

// zlib's configuration table for levels 1 to 9, by depth.
Row level_row(bool add_all, uint32_t depth) {
    if (add_all) {
        if (depth < 16) return {16, MatchingType::lazy(4, 4)};
        if (depth < 32) return {32, MatchingType::lazy(8, 16)};
        if (depth < 128) return {128, MatchingType::lazy(8, 16)};
        if (depth < 256) return {128, MatchingType::lazy(8, 32)};
        if (depth < 1024) return {258, MatchingType::lazy(32, 128)};
        return {258, MatchingType::lazy(32, 258)};
    }
    if (depth < 4) return {8, MatchingType::greedy()};
    if (depth < 8) return {16, MatchingType::greedy()};
    if (depth < 32) return {32, MatchingType::greedy()};
    return {258, MatchingType::greedy()};
}

}  // namespace

kovrin_error::Result<CompLevelInfo> estimate_kovrin_comp_level(uint32_t window_bits, uint32_t mem_level,
                                                               uint32_t min_match_len,
                                                               std::span<const deflate::DeflateTokenBlock> blocks,
                                                               const kovrin_input::PlainText& plain_text,
                                                               add_policy_estimator::DictionaryAddPolicy add_policy) {
    return estimate_kovrin_comp_level(window_bits, mem_level, min_match_len, replay::replay_of(blocks), plain_text,
                                      add_policy);
}

kovrin_error::Result<CompLevelInfo> estimate_kovrin_comp_level(uint32_t window_bits, uint32_t mem_level,
                                                               uint32_t min_match_len, const replay::Replay& replay,
                                                               const kovrin_input::PlainText& plain_text,
                                                               add_policy_estimator::DictionaryAddPolicy add_policy,
                                                               const ParallelFor& parallel) {
    std::vector<HashAlgorithm> candidates;
    auto add = [&](HashAlgorithm h) { candidates.push_back(h); };
    if (min_match_len == 3) {
        add(HashAlgorithm::make(HashAlgorithmTag::MiniZ));
        add(HashAlgorithm::zlib_rotating(32767, 5));
        add(HashAlgorithm::zlib_rotating(2047, 4));
        // For memory levels 8 and 4 zlib's hash is one of the two before it:
        // the same replay, and on a tie the earlier one wins anyway.
        const HashAlgorithm zlib_mem =
            HashAlgorithm::zlib_rotating(uint16_t((uint32_t(1) << (mem_level + 7)) - 1), (mem_level + 9) / 3);
        if (zlib_mem != HashAlgorithm::zlib_rotating(32767, 5) && zlib_mem != HashAlgorithm::zlib_rotating(2047, 4))
            add(zlib_mem);
        add(HashAlgorithm::make(HashAlgorithmTag::Libdeflate4));
        add(HashAlgorithm::make(HashAlgorithmTag::RandomVector));
    } else {
        add(HashAlgorithm::make(HashAlgorithmTag::Libdeflate4Fast));
        add(HashAlgorithm::make(HashAlgorithmTag::ZlibNG));
        add(HashAlgorithm::make(HashAlgorithmTag::Crc32c));
    }

    // Each candidate's replay depends on its own tables alone, so the
    // candidates replay one after another, each over the whole stream with
    // its tables in cache. A candidate whose depth reaches the best one
    // before it cannot win (the earlier one wins a tie) and stops there.
    // On the caller's threads they replay side by side, each to its end:
    // the same one wins, the first of the least depth.
    std::vector<std::unique_ptr<HashTableDepthEstimator>> finished(candidates.size());
    auto run = [&](size_t i, uint32_t beaten_at) {
        auto c = depth_estimator::new_depth_estimator(candidates[i]);
        if (c->replay(add_policy, plain_text, replay.steps, replay.tail, beaten_at) == depth_estimator::ReplayEnd::Finished)
            finished[i] = std::move(c);
    };
    std::unique_ptr<HashTableDepthEstimator> winner;
    if (parallel) parallel(candidates.size(), [&](size_t i) { run(i, 0xFFFFFFFF); });
    for (size_t i = 0; i < candidates.size(); ++i) {
        if (!parallel) run(i, winner ? winner->max_chain_found() : 0xFFFFFFFF);
        auto& c = finished[i];
        if (c && (!winner || c->max_chain_found() < winner->max_chain_found())) winner = std::move(c);
    }
    if (!winner) return err_exit_code(ExitCode::NoCompressionCandidates, "no candidates found");
    return comp_level_for_depth(winner->hash_algorithm(), winner->max_chain_found(),
                                winner->very_far_matches_detected(uint32_t(1) << (window_bits % 32)), add_policy);
}

kovrin_error::Result<CompLevelInfo> comp_level_for_depth(HashAlgorithm hash, uint32_t depth, bool very_far,
                                                        add_policy_estimator::DictionaryAddPolicy add_policy) {
    if (depth > 4096) {
        return err_exit_code(ExitCode::NoCompressionCandidates, "no candidate found with reasonable chain length");
    }
    if (depth == 4096) {
        return err_exit_code(ExitCode::NoCompressionCandidates, "max_chain_found too large: " + std::to_string(depth));
    }
    const Row row = level_row(add_policy.tag == add_policy_estimator::DictionaryAddPolicy::Tag::AddAll, depth);
    CompLevelInfo info;
    info.hash_algorithm = hash;
    info.nice_length = row.nice;
    info.matching = row.matching;
    info.max_chain = depth + 1;
    info.very_far_matches_detected = very_far;
    return info;
}

}  // namespace kovrin::estimator::complevel_estimator
