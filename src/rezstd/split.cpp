// Block pre-splitting by byte statistics: the border method of the fast strategy and the chunk method of double fast.
#include "split.h"

#include <array>
#include <cstdlib>

namespace zarn::rezstd::split {

namespace {

constexpr size_t kBlock = 131072;
constexpr size_t kSegment = 512;
constexpr size_t kChunk = 8192;
constexpr size_t kSampleStep = 43;
// The library counts its samples as if the chunk ended two bytes early.
constexpr uint64_t kChunkTotal = (kChunk - 2 + 1) / kSampleStep;
constexpr uint64_t kThresholdBase = 14;
constexpr uint64_t kPenaltyRate = 16;

struct Fingerprint {
    std::array<uint32_t, 256> counts{};
    uint64_t total = 0;
};

// Compares two distributions without regard to their totals: each count is scaled by the other's
// total, and the differences are summed; equal proportions give 0.
uint64_t distance(const Fingerprint& a, const Fingerprint& b) {
    uint64_t d = 0;
    for (size_t v = 0; v < 256; ++v) {
        const int64_t x = static_cast<int64_t>(a.counts[v]) * static_cast<int64_t>(b.total) -
                          static_cast<int64_t>(b.counts[v]) * static_cast<int64_t>(a.total);
        d += static_cast<uint64_t>(x < 0 ? -x : x);
    }
    return d;
}

Fingerprint segment(const uint8_t* p) {
    Fingerprint f;
    for (size_t i = 0; i < kSegment; ++i) ++f.counts[p[i]];
    f.total = kSegment;
    return f;
}

Fingerprint sampled_chunk(const uint8_t* p) {
    Fingerprint f;
    for (size_t i = 0; i < kChunk - 1; i += kSampleStep) ++f.counts[p[i]];
    f.total = kChunkTotal;
    return f;
}

size_t by_borders(const uint8_t* block) {
    const Fingerprint a = segment(block);
    const Fingerprint b = segment(block + kBlock - kSegment);
    // Threshold 512 * 512 * 14 / 16 = 229376: borders this alike keep the full block.
    if (distance(a, b) < kSegment * kSegment * kThresholdBase / kPenaltyRate) return kBlock;
    const Fingerprint m = segment(block + kBlock / 2 - kSegment / 2);
    const uint64_t from_begin = distance(a, m), from_end = distance(b, m);
    const uint64_t gap = from_begin > from_end ? from_begin - from_end : from_end - from_begin;
    // When the middle is about equally far from both borders (a gap under 87381), the cut falls in
    // the middle.
    if (gap < kSegment * kSegment / 3) return kBlock / 2;
    // A middle closer to the end means the change came early, so the cut is at 32768; otherwise it
    // is at 98304.
    return from_begin > from_end ? kBlock / 4 : kBlock / 4 * 3;
}

size_t by_chunks(const uint8_t* block) {
    Fingerprint past = sampled_chunk(block);
    uint64_t penalty = 3;
    for (size_t pos = kChunk; pos <= kBlock - kChunk; pos += kChunk) {
        const Fingerprint next = sampled_chunk(block + pos);
        // The threshold grows with the bytes already merged, and the penalty starts at 3 and falls
        // to 0. At the first border past.total is 190, giving 190 * 190 * 17 / 16 = 38356.
        const uint64_t threshold = past.total * kChunkTotal * (kThresholdBase + penalty) / kPenaltyRate;
        // The block ends at the first 8 KiB border whose chunk differs enough from everything
        // before it.
        if (distance(past, next) >= threshold) return pos;
        for (size_t v = 0; v < 256; ++v) past.counts[v] += next.counts[v];
        past.total += next.total;
        if (penalty > 0) --penalty;
    }
    return kBlock;
}

}  // namespace

size_t split_block(const uint8_t* block, bool chunks) { return chunks ? by_chunks(block) : by_borders(block); }

}  // namespace zarn::rezstd::split
