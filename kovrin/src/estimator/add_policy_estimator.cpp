// The add policy from the marks that earlier matches leave on their
// positions, in a circular table of one 32 KiB window.
#include "add_policy_estimator.h"

#include <algorithm>
#include <vector>

namespace kovrin::estimator::add_policy_estimator {

DictionaryAddPolicy estimate_add_policy(std::span<const deflate::DeflateTokenBlock> blocks) {
    using deflate::DeflateTokenBlockType;
    // Per position: 0, or the length of the match it lies inside; the last
    // position of a match has 0x8000, and 0x4000 too when the match crosses
    // offset 32506 of its window.
    std::vector<uint16_t> marks(32768, 0);
    uint32_t pos = 0;
    uint32_t longest = 0, inner = 0;
    bool tail_touched = false, inner_referred = false;
    for (const auto& block : blocks) {
        if (block.type == DeflateTokenBlockType::Stored) {
            for (size_t k = 0; k < block.uncompressed.size(); ++k) marks[(pos + k) & 0x7FFF] = 0;
            pos += uint32_t(block.uncompressed.size());
            continue;
        }
        for (const auto& token : block.tokens) {
            if (token.is_literal()) {
                marks[pos & 0x7FFF] = 0;
                pos += 1;
                continue;
            }
            const uint32_t d = token.reference().distance();
            const uint32_t len = token.reference().length();
            const uint16_t m = marks[(pos - d) & 0x7FFF];
            marks[pos & 0x7FFF] = 0;
            for (uint32_t k = 1; k + 1 < len; ++k) marks[(pos + k) & 0x7FFF] = uint16_t(len);
            const bool edge = ((pos + len) & 0x7FFE) > 32505 && (pos & 0x7FFF) < 32507;
            marks[(pos + len - 1) & 0x7FFF] = uint16_t(len | (edge ? 0xC000 : 0x8000));
            if ((pos & 0xFFF) >= 4093 || ((pos - d) & 0xFFF) >= 4093) tail_touched = true;
            const uint32_t inside = m & 0xFFF;
            longest = std::max(longest, inside);
            if (!(m & 0x8000)) inner = std::max(inner, inside);
            if (inside != 0 && !(m & 0x4000)) inner_referred = true;
            pos += len;
        }
    }
    using Tag = DictionaryAddPolicy::Tag;
    if (longest == 0 && !tail_touched) return {Tag::AddFirstExcept4K, 0};
    if (!inner_referred) return {Tag::AddFirstAndWindowEdge, 0};
    if (inner >= longest) return longest < 258 ? DictionaryAddPolicy{Tag::AddFirst, uint16_t(longest)} : DictionaryAddPolicy{Tag::AddAll, 0};
    return {Tag::AddFirstAndLast, uint16_t(inner)};
}

}  // namespace kovrin::estimator::add_policy_estimator
