// How the modelled encoder takes matches: greedily, or lazily with zlib's
// good_length and max_lazy.
#pragma once

#include <cstdint>

namespace kovrin::estimator::kovrin_parse_config {

struct MatchingType {
    enum class Tag : uint16_t { Greedy = 0, Lazy = 1 };
    Tag tag = Tag::Greedy;
    uint16_t good_length = 0;  // Lazy only
    uint16_t max_lazy = 0;     // Lazy only

    static constexpr MatchingType greedy() { return MatchingType{}; }
    static constexpr MatchingType lazy(uint16_t good_length, uint16_t max_lazy) {
        return MatchingType{Tag::Lazy, good_length, max_lazy};
    }
    bool operator==(const MatchingType&) const = default;
};

}  // namespace kovrin::estimator::kovrin_parse_config
