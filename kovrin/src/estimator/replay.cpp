// Matches with the literal runs before them, without a branch per token.
#include "replay.h"

#include <algorithm>

namespace kovrin::estimator::replay {

namespace {

// Tokens per group of blocks when the walk is cut.
constexpr size_t kGroupTokens = size_t{1} << 20;

size_t token_count(const deflate::DeflateTokenBlock& block) {
    return block.type == deflate::DeflateTokenBlockType::Stored ? 0 : block.tokens.size();
}

// Writes the steps of blocks[from, to) at `out`, the first run starting
// at `run`, and their ends (counted from `first`) into `ends`; returns the
// one-byte pieces after the last match. Slots from `stop` on belong to
// others: a token that would write there writes aside.
uint32_t walk(std::span<const deflate::DeflateTokenBlock> blocks, size_t from, size_t to, ReplayStep* first,
              ReplayStep* out, ReplayStep* stop, uint32_t run, size_t* ends) {
    ReplayStep aside;
    for (size_t b = from; b < to; ++b) {
        const auto& block = blocks[b];
        if (block.type == deflate::DeflateTokenBlockType::Stored) {
            run += uint32_t(block.uncompressed.size());
        } else {
            for (const auto& token : block.tokens) {
                const bool match = !token.is_literal();
                const deflate::DeflateTokenReference ref = token.reference();
                *(out == stop ? &aside : out) = {run, ref.dist, ref.len};
                out += match;
                run = match ? 0 : run + 1;
            }
        }
        ends[b] = size_t(out - first);
    }
    return run;
}

}  // namespace

Replay replay_of(std::span<const deflate::DeflateTokenBlock> blocks, const ParallelFor& parallel) {
    size_t tokens = 0;
    for (const auto& block : blocks) tokens += token_count(block);
    Replay r;
    // Every token writes its slot; only a match keeps it.
    r.room = std::make_unique_for_overwrite<ReplayStep[]>(tokens + 1);
    r.block_ends.resize(blocks.size());
    ReplayStep* const first = r.room.get();

    // Groups of whole blocks; one unless the caller lends threads to a long walk.
    std::vector<size_t> group_from{0};
    if (parallel && tokens >= 2 * kGroupTokens) {
        size_t held = 0;
        for (size_t b = 0; b < blocks.size(); ++b) {
            held += token_count(blocks[b]);
            if (held >= kGroupTokens && b + 1 < blocks.size()) {
                group_from.push_back(b + 1);
                held = 0;
            }
        }
    }
    group_from.push_back(blocks.size());
    const size_t groups = group_from.size() - 1;
    if (groups == 1) {
        r.tail = walk(blocks, 0, blocks.size(), first, first, first + tokens + 1, 0, r.block_ends.data());
        r.steps = std::span<const ReplayStep>(first, blocks.empty() ? 0 : r.block_ends.back());
        return r;
    }

    // Each group's matches and the pieces after its last one (all of its
    // pieces when it has none) place every group's steps and first run.
    struct Count {
        size_t matches = 0;
        uint32_t after = 0;
    };
    std::vector<Count> counts(groups);
    parallel(groups, [&](size_t g) {
        Count c;
        for (size_t b = group_from[g]; b < group_from[g + 1]; ++b) {
            const auto& block = blocks[b];
            if (block.type == deflate::DeflateTokenBlockType::Stored) {
                c.after += uint32_t(block.uncompressed.size());
                continue;
            }
            for (const auto& token : block.tokens) {
                const bool match = !token.is_literal();
                c.matches += match;
                c.after = match ? 0 : c.after + 1;
            }
        }
        counts[g] = c;
    });
    std::vector<size_t> at(groups + 1, 0);
    std::vector<uint32_t> run_in(groups, 0);
    for (size_t g = 0; g < groups; ++g) {
        at[g + 1] = at[g] + counts[g].matches;
        if (g + 1 < groups) run_in[g + 1] = counts[g].matches ? counts[g].after : run_in[g] + counts[g].after;
    }
    std::vector<uint32_t> tails(groups, 0);
    parallel(groups, [&](size_t g) {
        tails[g] = walk(blocks, group_from[g], group_from[g + 1], first, first + at[g], first + at[g + 1], run_in[g],
                        r.block_ends.data());
    });
    r.steps = std::span<const ReplayStep>(first, at[groups]);
    r.tail = tails.back();
    return r;
}

}  // namespace kovrin::estimator::replay
