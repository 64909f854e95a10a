// A dynamic block's Huffman header exactly as it was coded, and the
// decoding trees built from code lengths.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <utility>
#include <vector>

#include "../kovrin_error.h"

namespace kovrin::deflate {

class BitReader;
class BitWriter;

// The operation of one entry of the code-length list.
enum class TreeCodeType : uint8_t {
    Code = 0,       // an explicit code length 0-15
    Repeat = 16,    // the length before it, 3-6 times
    ZeroShort = 17, // 3-10 zeros
    ZeroLong = 18,  // 11-138 zeros
};

struct HuffmanOriginalEncoding {
    // For Code the length; for the runs the repeat count itself, not its extra bits.
    std::vector<std::pair<TreeCodeType, uint8_t>> lengths;
    uint32_t num_literals = 257;    // HLIT + 257
    uint32_t num_dist = 1;          // HDIST + 1
    uint32_t num_code_lengths = 4;  // HCLEN + 4
    // Indexed by code-length symbol, not by transmission order.
    std::array<uint8_t, 19> code_lengths{};

    bool operator==(const HuffmanOriginalEncoding&) const = default;

    // The header as the stream holds it, read after BTYPE.
    static kovrin_error::Result<HuffmanOriginalEncoding> read(BitReader& bits);

    // Writes HLIT, HDIST, HCLEN, the code-length code and the list.
    kovrin_error::Result<void> write(BitWriter& bits) const;

    // The expanded list cut into the literal/length lengths (the first
    // num_literals) and the distance lengths (the rest). A Repeat repeats the
    // length before it, 0 right after a zero run, as inflate reads it (0 too
    // when it comes first). Where that leaves a code that is not complete
    // but repeating the last explicit length instead (as the engine once read
    // every such Repeat) makes both codes complete, the list is read that
    // way: records were made of streams read so. No list gives complete codes
    // both ways, since the second only gives lengths to symbols the first
    // leaves without. Both sides of the engine expand this way.
    std::pair<std::vector<uint8_t>, std::vector<uint8_t>> get_literal_distance_lengths() const;

    // The fixed code: 288 literal/length lengths and 32 distance lengths.
    static std::pair<std::vector<uint8_t>, std::vector<uint8_t>> get_fixed_distance_lengths();
};

// A canonical decoding tree. nodes: negative entries are leaves (~symbol),
// others the index of an inner node's first child; the last two entries are
// the root's children. lookup: the next 8 bits (first bit lowest) to the
// bits used and the leaf, or 8 and the inner node to go on from.
struct HuffmanTree {
    struct Entry {
        uint8_t bits;
        int16_t value;
    };
    std::vector<int16_t> nodes;
    std::array<Entry, 256> lookup{};

    int root() const { return static_cast<int>(nodes.size()) - 2; }
};

// Whether the lengths make a complete code, every bit pattern a symbol's:
// not an empty list, any length above 15, a lone symbol, all zeros, nor code
// space left free or taken twice.
bool complete_code(std::span<const uint8_t> lengths);

// Whether deflate allows the code: a complete one, or one of the two the
// format lets leave space free, no symbol at all or a single symbol of
// length 1.
bool deflate_allows_code(std::span<const uint8_t> lengths);

// Refuses every code that is not complete: the writer could not reproduce
// the bits of any other.
kovrin_error::Result<HuffmanTree> calculate_huffman_code_tree(std::span<const uint8_t> lengths);

struct HuffmanReader {
    HuffmanTree lit_len;
    HuffmanTree dist;

    static kovrin_error::Result<HuffmanReader> create(std::span<const uint8_t> lit_len_lengths,
                                                       std::span<const uint8_t> dist_lengths);
    static const HuffmanReader& create_fixed();
};

// One symbol through the lookup table, then bit by bit.
kovrin_error::Result<uint32_t> decode_symbol(BitReader& bits, const HuffmanTree& tree);
// One symbol bit by bit from the root.
kovrin_error::Result<uint32_t> decode_symbol_slow(BitReader& bits, const HuffmanTree& tree);

}  // namespace kovrin::deflate
