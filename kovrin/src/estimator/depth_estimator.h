// Depth estimators: each replays one candidate hash over a stream and
// measures how deep in its hash chain every match of the stream lies, so
// that the shallowest candidate can be taken as the encoder's hash. A
// position's depth is stored with it, so a hop count is a subtraction and no
// chain links are kept.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "../deflate/deflate_token.h"
#include "../hash_algorithm.h"
#include "../kovrin_input.h"
#include "add_policy_estimator.h"
#include "replay.h"

namespace kovrin::estimator::depth_estimator {

using add_policy_estimator::DictionaryAddPolicy;
using deflate::DeflateTokenReference;
using hash_algorithm::HashAlgorithm;
using kovrin_input::KovrinInput;
using replay::ReplayStep;

// How a candidate's replay ended: over the whole stream, dropped out, or
// stopped once its depth reached the bound it had to stay below to win.
// A piece of a replay (replay_piece) may also end unsure: a match whose
// source no position of the piece entered has a depth that hangs on the
// stream before the piece.
enum class ReplayEnd { Finished, DroppedOut, Beaten, Unsure };

class HashTableDepthEstimator {
public:
    virtual ~HashTableDepthEstimator() = default;
    // Enters, as the policy selects, the positions of the next `length`
    // plain bytes from the cursor (which does not move).
    virtual void update_hash(DictionaryAddPolicy policy, const KovrinInput& input, uint32_t length) = 0;
    // As `count` calls of update_hash with length 1, the cursor moving on
    // by one after each: a run of literals or stored bytes in one call.
    virtual void update_hash_each(DictionaryAddPolicy policy, const KovrinInput& input, uint32_t count) = 0;
    // Looks up the match at the cursor before its own positions are entered;
    // false when this candidate drops out.
    virtual bool match_depth(DeflateTokenReference reference, const KovrinInput& input) = 0;
    // The deepest search any match needed.
    virtual uint32_t max_chain_found() const = 0;
    virtual bool very_far_matches_detected(uint32_t window_size) const = 0;
    virtual HashAlgorithm hash_algorithm() const = 0;
    // The steps, then `tail` one-byte pieces, from the plain text's first
    // stream byte: as those calls one by one, but stopping where this
    // candidate drops out or where its depth reaches `beaten_at` (the depth
    // only grows, and an earlier candidate wins a tie). MiniZ's depth is
    // known only at the end: it never stops for `beaten_at`.
    virtual ReplayEnd replay(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                             std::span<const ReplayStep> steps, uint32_t tail, uint32_t beaten_at) = 0;
    // The steps [from, to) as the whole replay meets them, after the steps
    // [warm, from) have entered their positions; `at` is the stream position
    // where step `warm` begins. Positions a window and more before `from`
    // (a match reaches 32 KiB back) leave no trace in a match's depth whose
    // source the piece entered itself, nor in the newest-position tables:
    // any other match makes the piece Unsure. It stops as Beaten soon after
    // `given_up` is set (another piece dropped the candidate). Only for
    // estimators made by new_piece_estimator.
    virtual ReplayEnd replay_piece(DictionaryAddPolicy policy, const kovrin_input::PlainText& plain,
                                   std::span<const ReplayStep> steps, size_t warm, size_t from, size_t to,
                                   uint32_t at, const std::atomic<bool>& given_up) = 0;
    // Takes in what another piece of the same candidate found (made by the
    // same new_piece_estimator): the pieces' depths and distances as one
    // replay over all of them.
    virtual void absorb(const HashTableDepthEstimator& piece) = 0;
};

// Tag 1: the fixed forms for 2047/4 and 32767/5, else the general rotating
// hash; 2 MiniZ; 3 libdeflate's 4-byte hash; 4 libdeflate's two tables;
// 5 zlib-ng; 6 the random vector; 7 and above CRC-32C. Not for tag 0.
std::unique_ptr<HashTableDepthEstimator> new_depth_estimator(const HashAlgorithm& hash);
// As new_depth_estimator, for replay_piece: it keeps which position each
// chain slot holds, to tell the matches it can measure alone.
std::unique_ptr<HashTableDepthEstimator> new_piece_estimator(const HashAlgorithm& hash);

}  // namespace kovrin::estimator::depth_estimator
