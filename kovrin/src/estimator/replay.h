// The token blocks as the estimator walks them: each match with the run of
// one-byte pieces (literals, stored bytes) before it. The passes over it
// branch once per match instead of once per token.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "../deflate/deflate_token.h"
#include "../parallel_for.h"

namespace kovrin::estimator::replay {

// Trivial, so that the room for one per token is not written up front.
struct ReplayStep {
    uint32_t run;       // one-byte pieces before the match
    uint16_t distance;  // of the match
    uint8_t length_3;   // its length minus 3

    deflate::DeflateTokenReference match() const { return {distance, length_3}; }
};

struct Replay {
    std::unique_ptr<ReplayStep[]> room;
    std::span<const ReplayStep> steps;
    std::vector<size_t> block_ends;  // per block, the steps up to its end
    uint32_t tail = 0;               // one-byte pieces after the last match
};

// Plain texts hold fewer than 2^32 bytes, so a run fits in 32 bits. With
// `parallel`, a long walk is cut into groups of blocks; the replay is the same.
Replay replay_of(std::span<const deflate::DeflateTokenBlock> blocks, const ParallelFor& parallel = {});

}  // namespace kovrin::estimator::replay
