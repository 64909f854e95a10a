// Literal Huffman coding as the reference zstd library does it: the sort, the depth-limited tree, canonical codes, the table description and the streams.
//
// Equal frames need equal code lengths, tie-breaks and description forms, so
// every step follows the library's choices. Fixed arrays, no globals.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>

#include "../bytes.h"

namespace zarn::rezstd::huf {

// The element that quick_sort orders.
struct Node {
    uint32_t count;
    uint16_t parent;
    uint8_t symbol;
    uint8_t nb_bits;
};

// Sorts nodes[low..=high] by decreasing count with the library's bucket
// quicksort (insertion sort below 8 positions).
void quick_sort(Node* nodes, int low, int high);

// Code value and length per byte value; length 0: the value does not occur.
struct CodeTable {
    std::array<uint16_t, 256> value{};
    std::array<uint8_t, 256> length{};
    uint32_t max_bits = 0;  // L, the longest code
};

// The table for a block's literal counts: n >= 64 literals, max_symbol >= 1
// the largest byte value that occurs.
CodeTable build_table(const uint32_t* counts, size_t n, unsigned max_symbol);

// The tree description (FSE-compressed or 4-bit weights) in at most `room`
// bytes; nothing when neither form can be written, and the literals are then
// stored raw.
std::optional<Bytes> describe(const CodeTable& table, unsigned max_symbol, size_t room);

// Bytes that the literals would take under the table.
size_t estimate(const CodeTable& table, const uint32_t* counts, unsigned max_symbol);

// One stream of the literals, coded from the last to the first.
std::optional<Bytes> compress_1x(size_t capacity, const uint8_t* literals, size_t n, const CodeTable& table);

// Appends one stream, or a jump table and four, to `out`, which already holds
// the tree description; nothing when a stream does not fit or the section
// would not be shorter than n - 1 bytes.
std::optional<Bytes> compress_streams(Bytes out, size_t capacity, const uint8_t* literals, size_t n, bool four,
                                      const CodeTable& table);

}  // namespace zarn::rezstd::huf
