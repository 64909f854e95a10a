// The add policy from the marks that earlier matches leave on their
// positions, in a circular table of one 32 KiB window.
#include "add_policy_estimator.h"

#include <algorithm>
#include <vector>

namespace kovrin::estimator::add_policy_estimator {

DictionaryAddPolicy estimate_add_policy(std::span<const deflate::DeflateTokenBlock> blocks) {
    return estimate_add_policy(replay::replay_of(blocks));
}

DictionaryAddPolicy estimate_add_policy(const replay::Replay& replay) {
    // Per position: 0, or the length of the match it lies inside; the last
    // position of a match has 0x8000, and 0x4000 too when the match crosses
    // offset 32506 of its window.
    std::vector<uint16_t> marks(32768, 0);
    // marks[from .. from + count - 1] = v, around the circle.
    auto fill = [&marks](uint32_t from, size_t count, uint16_t v) {
        if (count >= marks.size()) {
            std::fill(marks.begin(), marks.end(), v);
            return;
        }
        const uint32_t at = from & 0x7FFF;
        const size_t first = std::min<size_t>(count, marks.size() - at);
        std::fill_n(marks.begin() + at, first, v);
        std::fill_n(marks.begin(), count - first, v);
    };
    uint32_t pos = 0;
    uint32_t longest = 0, inner = 0;
    bool tail_touched = false, inner_referred = false;
    // Literals and stored bytes leave no mark; the tail after the last
    // match is never referred to.
    for (const replay::ReplayStep& step : replay.steps) {
        fill(pos, step.run, 0);
        pos += step.run;
        const uint32_t d = step.match().distance();
        const uint32_t len = step.match().length();
        const uint16_t m = marks[(pos - d) & 0x7FFF];
        marks[pos & 0x7FFF] = 0;
        fill(pos + 1, len - 2, uint16_t(len));
        const bool edge = ((pos + len) & 0x7FFE) > 32505 && (pos & 0x7FFF) < 32507;
        marks[(pos + len - 1) & 0x7FFF] = uint16_t(len | (edge ? 0xC000 : 0x8000));
        if ((pos & 0xFFF) >= 4093 || ((pos - d) & 0xFFF) >= 4093) tail_touched = true;
        const uint32_t inside = m & 0xFFF;
        longest = std::max(longest, inside);
        if (!(m & 0x8000)) inner = std::max(inner, inside);
        if (inside != 0 && !(m & 0x4000)) inner_referred = true;
        pos += len;
    }
    using Tag = DictionaryAddPolicy::Tag;
    if (longest == 0 && !tail_touched) return {Tag::AddFirstExcept4K, 0};
    if (!inner_referred) return {Tag::AddFirstAndWindowEdge, 0};
    if (inner >= longest) return longest < 258 ? DictionaryAddPolicy{Tag::AddFirst, uint16_t(longest)} : DictionaryAddPolicy{Tag::AddAll, 0};
    return {Tag::AddFirstAndLast, uint16_t(inner)};
}

}  // namespace kovrin::estimator::add_policy_estimator
