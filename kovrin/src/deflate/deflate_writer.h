// Writes token blocks back into deflate bits. The writer makes no choice of
// its own: block kind, flag, stored bytes, tokens and the whole dynamic
// header come from the block, every code from its lengths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../kovrin_error.h"
#include "bit_writer.h"
#include "deflate_token.h"

namespace kovrin::deflate {

// The encoding tables of one block: 287 literal/length and 30 distance
// symbols, codes bit-reversed; entries beyond the given lengths are 0.
struct HuffmanWriter {
    std::array<uint16_t, 287> lit_codes{};
    std::array<uint8_t, 287> lit_lengths{};
    std::array<uint16_t, 30> dist_codes{};
    std::array<uint8_t, 30> dist_lengths{};

    static const HuffmanWriter& start_fixed_huffman_table();
    static kovrin_error::Result<HuffmanWriter> from_lengths(std::span<const uint8_t> lit, std::span<const uint8_t> dist);
};

class DeflateWriter {
public:
    DeflateWriter() = default;
    // A writer whose first block starts `zero_bits` (below 8) into its first byte.
    explicit DeflateWriter(uint32_t zero_bits) : bits_(zero_bits) {}

    kovrin_error::Result<void> encode_block(const DeflateTokenBlock& block);

    // The bytes, the last completed with zero bits, and the number of its
    // bits that belong to the stream (1-7), or 0 on a byte boundary.
    std::pair<std::vector<uint8_t>, uint32_t> finish() { return bits_.finish(); }

    BitWriter& bit_writer() { return bits_; }

private:
    kovrin_error::Result<void> encode_huffman(const HuffmanWriter& table, std::span<const DeflateToken> tokens);
    // The same bit by bit, for damaged headers whose codes pass 15 bits.
    kovrin_error::Result<void> encode_huffman_long_codes(const HuffmanWriter& table, std::span<const DeflateToken> tokens);

    BitWriter bits_;
};

}  // namespace kovrin::deflate
