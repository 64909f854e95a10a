// Which positions inside a match the modelled encoder enters into its hash
// chains. The tags are stored, so they are fixed.
#pragma once

#include <cstdint>
#include <span>

#include "../deflate/deflate_token.h"
#include "../parallel_for.h"
#include "replay.h"

namespace kovrin::estimator::add_policy_estimator {

struct DictionaryAddPolicy {
    enum class Tag : uint16_t {
        AddAll = 0,
        AddFirst = 1,          // carries limit
        AddFirstAndLast = 2,   // carries limit
        AddFirstExcept4K = 3,
        AddFirstAndWindowEdge = 4,
    };
    Tag tag = Tag::AddAll;
    uint16_t limit = 0;  // AddFirst and AddFirstAndLast only

    bool operator==(const DictionaryAddPolicy&) const = default;
};

// Which positions the encoder entered, judged from the positions inside
// earlier matches that later matches refer to. For streams with matches.
DictionaryAddPolicy estimate_add_policy(std::span<const deflate::DeflateTokenBlock> blocks);
// `parallel` lends the caller's threads to a long replay; the policy is the
// same without.
DictionaryAddPolicy estimate_add_policy(const replay::Replay& replay, const ParallelFor& parallel = {});

}  // namespace kovrin::estimator::add_policy_estimator
