// Canonical codes from code lengths, and the code-length builder that the
// tree predictor runs to model a zlib-style encoder's choice of lengths.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "../kovrin_error.h"

namespace kovrin::deflate {

// One code per length, already bit-reversed for least-significant-bit-first
// writing; 0 for length 0. Lengths 0-31 are accepted (damaged records reach
// here); 32 or more is "Invalid Huffman code lengths".
// The same into `codes` (as many entries as `lengths`), without allocating.
kovrin_error::Result<void> calc_huffman_codes(std::span<const uint8_t> lengths, std::span<uint16_t> codes);
kovrin_error::Result<std::vector<uint16_t>> calc_huffman_codes(std::span<const uint8_t> lengths);

// Code lengths for `frequencies` limited to `max_bits`, with the heap order,
// tie-breaks, lone-symbol pairing and leaves-only overflow fix-up that stored
// corrections were made against: the result may describe an over-full code.
std::vector<uint8_t> calc_bit_lengths(std::span<const uint16_t> frequencies, uint32_t max_bits);

}  // namespace kovrin::deflate
