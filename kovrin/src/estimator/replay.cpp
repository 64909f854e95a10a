// Matches with the literal runs before them, without a branch per token.
#include "replay.h"

namespace kovrin::estimator::replay {

Replay replay_of(std::span<const deflate::DeflateTokenBlock> blocks) {
    size_t tokens = 0;
    for (const auto& block : blocks) tokens += block.tokens.size();
    Replay r;
    // Every token writes its slot; only a match keeps it.
    r.room = std::make_unique_for_overwrite<ReplayStep[]>(tokens + 1);
    r.block_ends.reserve(blocks.size());
    ReplayStep* const first = r.room.get();
    ReplayStep* out = first;
    uint32_t run = 0;
    for (const auto& block : blocks) {
        if (block.type == deflate::DeflateTokenBlockType::Stored) {
            run += uint32_t(block.uncompressed.size());
        } else {
            for (const auto& token : block.tokens) {
                const bool match = !token.is_literal();
                const deflate::DeflateTokenReference ref = token.reference();
                *out = {run, ref.dist, ref.len};
                out += match;
                run = match ? 0 : run + 1;
            }
        }
        r.block_ends.push_back(size_t(out - first));
    }
    r.steps = std::span<const ReplayStep>(first, size_t(out - first));
    r.tail = run;
    return r;
}

}  // namespace kovrin::estimator::replay
