// Replaying the candidate hashes side by side over the token blocks.
#include "complevel_estimator.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "depth_estimator.h"

namespace kovrin::estimator::complevel_estimator {

namespace {

using depth_estimator::HashTableDepthEstimator;
using depth_estimator::ReplayEnd;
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

// Matches per piece when a candidate's replay is cut, and the stream bytes
// each piece enters before its own (two windows: a match reaches one back).
constexpr size_t kPieceSteps = size_t{1} << 18;
constexpr uint64_t kWarmBytes = uint64_t{1} << 16;

// A piece of the steps: [warm, from) enter their positions, [from, to) are
// measured; `at` is where step `warm` begins in the stream.
struct Piece {
    size_t warm = 0;
    size_t from = 0;
    size_t to = 0;
    uint32_t at = 0;
};

uint64_t step_bytes(const replay::ReplayStep& s) { return uint64_t{s.run} + s.match().length(); }

// The steps cut into pieces of kPieceSteps matches, each with the steps
// before it that cover kWarmBytes (all of them near the start).
std::vector<Piece> pieces_of(std::span<const replay::ReplayStep> steps, const ParallelFor& parallel) {
    const size_t n = steps.size() / kPieceSteps;
    if (n < 2) return {};
    std::vector<Piece> pieces(n);
    std::vector<uint64_t> bytes(n, 0);
    for (size_t k = 0; k < n; ++k) {
        pieces[k].from = k * kPieceSteps;
        pieces[k].to = k + 1 == n ? steps.size() : (k + 1) * kPieceSteps;
    }
    parallel(n, [&](size_t k) {
        uint64_t b = 0;
        for (size_t i = pieces[k].from; i < pieces[k].to; ++i) b += step_bytes(steps[i]);
        bytes[k] = b;
    });
    uint64_t at = 0;
    for (size_t k = 0; k < n; ++k) {
        Piece& p = pieces[k];
        uint64_t back = 0;
        p.warm = p.from;
        while (p.warm > 0 && back < kWarmBytes) back += step_bytes(steps[--p.warm]);
        p.at = uint32_t(at - back);
        at += bytes[k];
    }
    return pieces;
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
    const std::vector<Piece> pieces = parallel ? pieces_of(replay.steps, parallel) : std::vector<Piece>{};
    if (!pieces.empty()) {
        // A long stream's candidates replay in pieces, every piece of every
        // candidate at once: the longest replay no longer sets the pace. A
        // candidate's pieces together find what its whole replay finds,
        // unless one is unsure; those candidates then replay whole, each
        // stopped once it cannot beat a candidate that the pieces settled.
        // A piece that drops its candidate out settles it: its other pieces
        // stop (the pieces go out in stream order, all candidates side by side).
        const size_t m = pieces.size(), n = candidates.size();
        std::vector<std::unique_ptr<HashTableDepthEstimator>> joined(n);
        std::vector<ReplayEnd> ends(n, ReplayEnd::Finished);
        std::vector<std::mutex> locks(n);
        std::vector<std::atomic<bool>> dropped(n);
        parallel(n * m, [&](size_t item) {
            const size_t i = item % n;
            const Piece& p = pieces[item / n];
            if (dropped[i].load(std::memory_order_relaxed)) return;
            auto c = depth_estimator::new_piece_estimator(candidates[i]);
            const ReplayEnd end =
                c->replay_piece(add_policy, plain_text, replay.steps, p.warm, p.from, p.to, p.at, dropped[i]);
            if (end == ReplayEnd::DroppedOut) dropped[i].store(true, std::memory_order_relaxed);
            // Depths join as maxima and counts as sums: the order in which
            // the pieces end does not matter.
            std::lock_guard<std::mutex> hold(locks[i]);
            if (end == ReplayEnd::DroppedOut || end == ReplayEnd::Beaten || ends[i] == ReplayEnd::DroppedOut) {
                ends[i] = ReplayEnd::DroppedOut;
                joined[i].reset();
            } else if (end == ReplayEnd::Unsure || ends[i] == ReplayEnd::Unsure) {
                ends[i] = ReplayEnd::Unsure;
                joined[i].reset();
            } else if (joined[i]) {
                joined[i]->absorb(*c);
            } else {
                joined[i] = std::move(c);
            }
        });
        for (size_t i = 0; i < n; ++i)
            if (dropped[i].load(std::memory_order_relaxed)) ends[i] = ReplayEnd::DroppedOut;
        std::vector<size_t> unsure;
        for (size_t i = 0; i < n; ++i) {
            if (ends[i] == ReplayEnd::Finished) finished[i] = std::move(joined[i]);
            if (ends[i] == ReplayEnd::Unsure) unsure.push_back(i);
        }
        joined.clear();
        // Candidate i beats the settled j only below its depth, and below its
        // depth plus one when j comes after i (the earlier one wins a tie).
        auto bound = [&](size_t i) {
            uint64_t b = 0xFFFFFFFF;
            for (size_t j = 0; j < candidates.size(); ++j)
                if (finished[j]) b = std::min<uint64_t>(b, uint64_t{finished[j]->max_chain_found()} + (j > i ? 1 : 0));
            return uint32_t(b);
        };
        std::vector<uint32_t> bounds(unsure.size());
        for (size_t k = 0; k < unsure.size(); ++k) bounds[k] = bound(unsure[k]);
        if (!unsure.empty()) parallel(unsure.size(), [&](size_t k) { run(unsure[k], bounds[k]); });
    } else if (parallel) {
        parallel(candidates.size(), [&](size_t i) { run(i, 0xFFFFFFFF); });
    }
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
