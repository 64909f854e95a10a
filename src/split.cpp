/*
 * Picks the length of the next block by comparing the estimated order-0 cost of a stretch coded
 * whole with the cost of cutting it at a chunk boundary into a prefix and a suffix. block_len
 * samples SAMPLE_RUN of every SAMPLE_STEP bytes into one histogram per chunk, sums them, then
 * scores each allowed cut with histogram_cost, keeping the cheapest only when it beats the whole
 * by more than MIN_SAVING_Q16.
 */
#include "split.h"

#include <algorithm>
#include <bit>

#include "error.h"
#include "fixlog.h"

namespace zarn::split {

namespace {

uint32_t bit_len(uint32_t x) { return 32 - static_cast<uint32_t>(std::countl_zero(x)); }

}  // namespace

uint64_t histogram_cost(const Histogram& h) {
    uint32_t total = 0;
    uint32_t distinct = 0;
    for (uint32_t c : h) {
        total += c;
        distinct += c != 0;
    }
    if (total == 0) return 0;
    // log2_fast_q16 is monotone, so log N >= log h and no term is negative.
    const uint64_t log_total = fixlog::log2_fast_q16(total);
    uint64_t bits = 0;
    for (uint32_t c : h) {
        if (c != 0) bits += (log_total - fixlog::log2_fast_q16(c)) * c;
    }
    // The charge is half of bit_len(total) bits in Q16: for a total of 1000, bit_len is 10, so
    // each symbol after the first costs 5 bits.
    if (distinct > 1) bits += uint64_t{distinct - 1} * bit_len(total) * 32768;
    return bits;
}

size_t block_len(std::span<const uint8_t> data, size_t end, size_t pos, size_t max) {
    if (pos >= end) return 0;
    const size_t n = std::min(max, end - pos);
    ZARN_ASSERT(n <= data.size() - std::min(pos, data.size()), "split: stretch past the buffer");
    if (n < MIN_SPLIT) return n;
    const size_t chunks = n / CHUNK;
    ZARN_ASSERT(chunks <= MAX_CHUNKS, "split: too many chunks");

    // Only the chunks in use are cleared.
    std::array<Histogram, MAX_CHUNKS> hist;
    Histogram total{};
    const uint8_t* base = data.data() + pos;
    for (size_t i = 0; i < chunks; ++i) {
        const size_t start = i * CHUNK;
        const size_t stop = i + 1 == chunks ? n : start + CHUNK;
        Histogram& h = hist[i];
        h.fill(0);
        // Runs that would cross the chunk's end are not sampled; the last chunk also takes the n %
        // CHUNK remainder.
        for (size_t o = start; o + SAMPLE_RUN <= stop; o += SAMPLE_STEP) {
            for (size_t b = 0; b < SAMPLE_RUN; ++b) ++h[base[o + b]];
        }
        for (size_t s = 0; s < 256; ++s) total[s] += h[s];
    }

    const uint64_t whole = histogram_cost(total);
    uint64_t best = whole >= MIN_SAVING_Q16 ? whole - MIN_SAVING_Q16 : 0;
    size_t cut = 0;

    // The prefix grows one chunk per candidate; the suffix is what is left.
    Histogram prefix = hist[0];
    Histogram suffix{};
    // k starts at 2 so the prefix is at least MIN_SIDE. For n = 100 KiB there are 6 chunks; the
    // cut at k = 5 leaves 20 KiB and is skipped.
    for (size_t k = 2; k < chunks; ++k) {
        for (size_t s = 0; s < 256; ++s) prefix[s] += hist[k - 1][s];
        if (n - k * CHUNK < MIN_SIDE) continue;
        for (size_t s = 0; s < 256; ++s) suffix[s] = total[s] - prefix[s];
        const uint64_t split_cost = histogram_cost(prefix) + histogram_cost(suffix);
        if (split_cost < best) {
            best = split_cost;
            cut = k * CHUNK;
        }
    }
    return cut != 0 ? cut : n;
}

}  // namespace zarn::split
