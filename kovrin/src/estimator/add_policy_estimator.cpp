// The add policy from the marks that earlier matches leave on their
// positions, in a circular table of one 32 KiB window.
#include "add_policy_estimator.h"

#include <algorithm>
#include <vector>

namespace kovrin::estimator::add_policy_estimator {

DictionaryAddPolicy estimate_add_policy(std::span<const deflate::DeflateTokenBlock> blocks) {
    return estimate_add_policy(replay::replay_of(blocks));
}

namespace {

// What the marks show over some of the steps; joined by max and or.
struct Seen {
    uint32_t longest = 0, inner = 0;
    bool tail_touched = false, inner_referred = false;

    void join(const Seen& o) {
        longest = std::max(longest, o.longest);
        inner = std::max(inner, o.inner);
        tail_touched |= o.tail_touched;
        inner_referred |= o.inner_referred;
    }
};

// Steps per piece when the replay is cut: far more than the ones a piece
// replays first to fill its table.
constexpr size_t kPieceSteps = size_t{1} << 18;

// The marks of steps[begin, end) with the table as the steps before `begin`
// left it. A mark is set by the step that covers its position, and a step
// reads only the 32 KiB before it, so replaying, unseen, the steps that
// cover those bytes (from `warm`, where position `pos` starts) fills the
// table as the whole replay would.
Seen seen_over(std::span<const replay::ReplayStep> steps, size_t warm, size_t begin, size_t end, uint32_t pos) {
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
    Seen s;
    // Literals and stored bytes leave no mark; the tail after the last
    // match is never referred to.
    for (size_t i = warm; i < end; ++i) {
        const replay::ReplayStep& step = steps[i];
        fill(pos, step.run, 0);
        pos += step.run;
        const uint32_t d = step.match().distance();
        const uint32_t len = step.match().length();
        const uint16_t m = marks[(pos - d) & 0x7FFF];
        marks[pos & 0x7FFF] = 0;
        fill(pos + 1, len - 2, uint16_t(len));
        const bool edge = ((pos + len) & 0x7FFE) > 32505 && (pos & 0x7FFF) < 32507;
        marks[(pos + len - 1) & 0x7FFF] = uint16_t(len | (edge ? 0xC000 : 0x8000));
        if (i >= begin) {
            if ((pos & 0xFFF) >= 4093 || ((pos - d) & 0xFFF) >= 4093) s.tail_touched = true;
            const uint32_t inside = m & 0xFFF;
            s.longest = std::max(s.longest, inside);
            if (!(m & 0x8000)) s.inner = std::max(s.inner, inside);
            if (inside != 0 && !(m & 0x4000)) s.inner_referred = true;
        }
        pos += len;
    }
    return s;
}

uint32_t span_of(const replay::ReplayStep& step) { return step.run + step.match().length(); }

}  // namespace

DictionaryAddPolicy estimate_add_policy(const replay::Replay& replay, const ParallelFor& parallel) {
    const std::span<const replay::ReplayStep> steps = replay.steps;
    const size_t pieces = parallel ? (steps.size() + kPieceSteps - 1) / kPieceSteps : 1;
    Seen seen;
    if (pieces < 2) {
        seen = seen_over(steps, 0, 0, steps.size(), 0);
    } else {
        // Where each piece starts in the plain text, then each piece with
        // the steps that cover the 32 KiB before it.
        std::vector<uint32_t> starts(pieces + 1, 0);
        parallel(pieces, [&](size_t k) {
            uint32_t n = 0;
            for (size_t i = k * kPieceSteps; i < std::min(steps.size(), (k + 1) * kPieceSteps); ++i) n += span_of(steps[i]);
            starts[k + 1] = n;
        });
        for (size_t k = 0; k < pieces; ++k) starts[k + 1] += starts[k];
        std::vector<Seen> parts(pieces);
        parallel(pieces, [&](size_t k) {
            const size_t from = k * kPieceSteps;
            size_t warm = from;
            uint32_t pos = starts[k], covered = 0;
            while (warm > 0 && covered < 32768) {
                --warm;
                covered += span_of(steps[warm]);
            }
            pos -= covered;
            parts[k] = seen_over(steps, warm, from, std::min(steps.size(), from + kPieceSteps), pos);
        });
        for (const Seen& p : parts) seen.join(p);
    }
    const uint32_t longest = seen.longest, inner = seen.inner;
    const bool tail_touched = seen.tail_touched, inner_referred = seen.inner_referred;
    using Tag = DictionaryAddPolicy::Tag;
    if (longest == 0 && !tail_touched) return {Tag::AddFirstExcept4K, 0};
    if (!inner_referred) return {Tag::AddFirstAndWindowEdge, 0};
    if (inner >= longest) return longest < 258 ? DictionaryAddPolicy{Tag::AddFirst, uint16_t(longest)} : DictionaryAddPolicy{Tag::AddAll, 0};
    return {Tag::AddFirstAndLast, uint16_t(inner)};
}

}  // namespace kovrin::estimator::add_policy_estimator
