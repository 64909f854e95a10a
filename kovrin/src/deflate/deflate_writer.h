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

// A block's codes packed for the token loop: the code in the low 24 bits,
// its length above them; a match length's entry holds the length symbol's
// code followed by the length's extra bits.
struct PackedCodes {
    std::array<uint32_t, 256> literal;
    std::array<uint32_t, 256> length;  // by length minus 3
    std::array<uint32_t, 30> distance;
    uint32_t end;
    // Every code of at most 15 bits, so that a match (at most 48 bits with
    // its extra bits) and the 7 bits left from before fit the 64-bit buffer.
    // Only damaged headers give longer codes.
    bool short_codes;

    static PackedCodes of(const HuffmanWriter& table);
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
    kovrin_error::Result<void> encode_huffman(const HuffmanWriter& table, const PackedCodes& packed,
                                              std::span<const DeflateToken> tokens);
    // The same bit by bit, for damaged headers whose codes pass 15 bits.
    kovrin_error::Result<void> encode_huffman_long_codes(const HuffmanWriter& table, std::span<const DeflateToken> tokens);

    BitWriter bits_;
    // The last dynamic block's code lengths and its codes, which a block of
    // the same lengths takes as they are: a real stream's headers seldom
    // repeat (a comparison is all they cost), but a damaged record can ask
    // for thousands of identical empty blocks, each of which would build
    // its tables anew.
    std::vector<uint8_t> dynamic_lit_;
    std::vector<uint8_t> dynamic_dist_;
    HuffmanWriter dynamic_table_;
    PackedCodes dynamic_packed_{};
    bool has_dynamic_ = false;
};

}  // namespace kovrin::deflate
