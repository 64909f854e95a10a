// Block splitting for the double-hash path of the coded-block engine: the
// length of the next block, chosen from sampled byte statistics so that a
// block boundary falls where the data changes character and each side gets
// entropy tables of its own.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace zarn::split {

// Granularity of the possible cuts.
inline constexpr size_t CHUNK = 16 * 1024;
// Stretches shorter than this are never split.
inline constexpr size_t MIN_SPLIT = 64 * 1024;
// A cut leaves at least this much on either side.
inline constexpr size_t MIN_SIDE = 32 * 1024;
// Histograms live on the stack, so the look-ahead is bounded.
inline constexpr size_t MAX_CHUNKS = 32;
// Sampling: SAMPLE_RUN bytes out of every SAMPLE_STEP.
inline constexpr size_t SAMPLE_STEP = 256;
inline constexpr size_t SAMPLE_RUN = 16;
// A split must save more than this many bits over the whole stretch.
inline constexpr uint64_t MIN_SAVING_Q16 = 500ull << 16;

using Histogram = std::array<uint32_t, 256>;

// Estimated Q16 bits of an order-0 coding of the counted bytes: their code
// lengths plus a table charge of half the bit length of the total for every
// symbol after the first. Empty and single-symbol histograms cost 0.
uint64_t histogram_cost(const Histogram& h);

// Length of the next block starting at `pos`, looking no further than `end`
// (at most data.size()) and no longer than `max`: either
// min(max, end - pos) or a cut at a multiple of CHUNK that leaves at least
// MIN_SIDE on both sides. 0 only when pos >= end. Pure: the same arguments
// always give the same length. At most MAX_CHUNKS chunks are supported.
size_t block_len(std::span<const uint8_t> data, size_t end, size_t pos, size_t max);

}  // namespace zarn::split
