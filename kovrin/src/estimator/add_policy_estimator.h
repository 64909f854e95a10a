// Which positions inside a match the modelled encoder enters into its hash
// chains. The tags are stored, so they are fixed.
#pragma once

#include <cstdint>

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

}  // namespace kovrin::estimator::add_policy_estimator
