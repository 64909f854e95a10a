// The statistics pass over the tokens, then the add policy and the level
// estimate, joined into the predictor's parameters.
#include "kovrin_parameter_estimator.h"

#include <algorithm>
#include <bit>
#include <optional>

#include "complevel_estimator.h"

namespace kovrin::estimator::kovrin_parameter_estimator {

namespace {

using deflate::DeflateTokenBlockType;

// Tallies taken over all blocks; min_len starts at the largest value, so it keeps that value when
// no block has a match.
struct Statistics {
    size_t blocks = 0;
    size_t stored = 0;
    size_t fixed = 0;
    size_t match_free = 0;
    size_t run_length = 0;
    size_t max_tokens = 0;
    uint32_t max_distance = 0;
    uint32_t max_distance_len3 = 0;
    uint32_t min_len = 0xFFFFFFFF;
    bool matches_at_stream_start = false;
};

// Walks the replay's steps in block order with one shared cursor: block b owns steps up to
// replay.block_ends[b]. pos sums each step's run and match length, so it stands at the start of
// each match.
Statistics gather(std::span<const deflate::DeflateTokenBlock> blocks, const replay::Replay& replay) {
    Statistics s;
    uint64_t pos = 0;
    size_t step = 0;
    for (size_t b = 0; b < blocks.size(); ++b) {
        const auto& block = blocks[b];
        ++s.blocks;
        const size_t end = replay.block_ends[b];
        // A stored block advances neither the step cursor nor pos.
        if (block.type == DeflateTokenBlockType::Stored) {
            ++s.stored;
            continue;
        }
        if (block.type == DeflateTokenBlockType::StaticHuffman) ++s.fixed;
        s.max_tokens = std::max(s.max_tokens, block.tokens.size());
        uint32_t block_max_distance = 0;
        // A block whose end equals the cursor has no steps, so it holds no match.
        if (step == end) ++s.match_free;
        for (; step < end; ++step) {
            const replay::ReplayStep& m = replay.steps[step];
            pos += m.run;
            const uint32_t d = m.match().distance();
            const uint32_t len = m.match().length();
            // A distance equal to the bytes counted so far reaches back to the first counted byte.
            if (d == pos) s.matches_at_stream_start = true;
            s.max_distance = std::max(s.max_distance, d);
            block_max_distance = std::max(block_max_distance, d);
            s.min_len = std::min(s.min_len, len);
            if (len == 3) s.max_distance_len3 = std::max(s.max_distance_len3, d);
            pos += len;
        }
        // Only a block whose every match has distance 1 counts; a match-free block has 0 and never
        // counts.
        if (block_max_distance == 1) ++s.run_length;
    }
    return s;
}

// The order matters when there are no blocks: fixed == blocks == 0, so the result is Static. With
// 3 blocks, 1 of them fixed, the result is Mixed.
HuffmanStrategy huffman_strategy(const Statistics& s) {
    if (s.fixed == s.blocks) return HuffmanStrategy::Static;
    if (s.stored == s.blocks) return HuffmanStrategy::Stored;
    return s.fixed > 0 ? HuffmanStrategy::Mixed : HuffmanStrategy::Dynamic;
}

}  // namespace

TokenFacts token_facts(std::span<const deflate::DeflateTokenBlock> blocks, const ParallelFor& parallel) {
    TokenFacts f;
    f.replay = replay::replay_of(blocks, parallel);
    const Statistics s = gather(blocks, f.replay);
    // The smallest power of two covering the farthest distance plus 261, capped at 15 bits:
    // distance 1000 gives 1261, so 11 bits; distance 32768 gives 33029, so 16 bits, capped to 15.
    const uint32_t window_bits = std::min<uint32_t>(std::bit_width(uint64_t(s.max_distance) + 261), 15);

    TokenPredictorParameters& p = f.params;
    p.huffman_strategy = huffman_strategy(s);
    // With no blocks, stored == blocks, so the strategy is Store.
    if (s.blocks == 0 || s.stored == s.blocks || s.match_free == s.blocks) {
        // Nothing to match: the predictor predicts literals only.
        p.strategy = s.blocks == s.stored ? CompressionStrategy::Store : CompressionStrategy::LiteralsOnly;
        p.max_tokens_per_block = 16386;
        p.zlib_compatible = true;
        f.matchless = true;
        return f;
    }

    // k runs from 1 to 9. For example, 100 tokens give a bit width of 7, so k = 1 and the limit is
    // 127; 16384 tokens give k = 9 and a limit of 32767. The limit always has 6 + k low one bits.
    f.k = s.max_tokens == 0 ? 1 : std::clamp<uint32_t>(uint32_t(std::bit_width(s.max_tokens)), 7, 15) - 6;
    p.matches_at_stream_start = s.matches_at_stream_start;
    p.window_bits = window_bits;
    p.strategy = s.run_length == s.blocks ? CompressionStrategy::RunLength : CompressionStrategy::Default;
    p.max_tokens_per_block = uint16_t((64u << f.k) - 1);
    p.max_distance_len3 = s.max_distance_len3;
    p.min_match_len = s.min_len;
    p.add_policy = add_policy_estimator::estimate_add_policy(f.replay, parallel);
    return f;
}

kovrin_error::Result<TokenPredictorParameters> estimate_kovrin_parameters(const TokenFacts& facts,
                                                                          const kovrin_input::PlainText& plain_text,
                                                                          const ParallelFor& parallel) {
    TokenPredictorParameters p = facts.params;
    // Matchless facts already hold the whole estimate, so no level search is run.
    if (facts.matchless) return p;
    auto level = complevel_estimator::estimate_kovrin_comp_level(p.window_bits, facts.k, p.min_match_len, facts.replay,
                                                                 plain_text, p.add_policy, parallel);
    if (!level.ok()) return std::move(level).error();
    const complevel_estimator::CompLevelInfo& info = level.value();
    p.very_far_matches_detected = info.very_far_matches_detected;
    p.nice_length = info.nice_length;
    p.matching = info.matching;
    p.max_chain = info.max_chain;
    p.hash_algorithm = info.hash_algorithm;
    // A stream counts as zlib-compatible only without matches at the stream start and without very
    // far matches. In addition, its length-3 matches must all be nearer than 4096, or its add
    // policy must be other than AddAll.
    p.zlib_compatible = !p.matches_at_stream_start && !p.very_far_matches_detected &&
                        (p.max_distance_len3 < 4096 || p.add_policy.tag != DictionaryAddPolicy::Tag::AddAll);
    return p;
}

kovrin_error::Result<TokenPredictorParameters> estimate_kovrin_parameters(
    std::span<const deflate::DeflateTokenBlock> blocks, const kovrin_input::PlainText& plain_text,
    const ParallelFor& parallel) {
    return estimate_kovrin_parameters(token_facts(blocks, parallel), plain_text, parallel);
}

}  // namespace kovrin::estimator::kovrin_parameter_estimator
