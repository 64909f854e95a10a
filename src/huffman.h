// Length-limited Huffman code construction for the literal coder: code
// lengths of at most 11 bits from a byte histogram, canonical codes from the
// lengths, and the nibble form of the lengths that coded blocks carry.
//
// Every decision here (sort order, tie breaks, the fallback to package-merge)
// shapes the written bytes, so the rules are fixed and deterministic.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "bytes.h"

namespace zarn::huffman {

// Longest code the literal coder uses; the decoder's table has 2^11 entries.
inline constexpr unsigned MAX_BITS = 11;

using Counts = std::array<uint64_t, 256>;
using Lengths = std::array<uint8_t, 256>;
using CanonicalCodes = std::array<uint16_t, 256>;

// Code lengths 0..11 for the byte values with nonzero counts (0 = absent).
// One present value gets length 1; otherwise an optimal prefix code, cut
// down to 11 bits by package-merge when the optimal one is deeper.
Lengths build_lengths(const Counts& counts);

// Canonical codes in deflate order: shorter codes first, equal lengths by
// increasing byte value. The code's first bit is its highest bit. Lengths
// above 11 are a caller fault.
CanonicalCodes build_codes(const Lengths& lengths);

// Appends the nibble form of the lengths (a length per nibble, runs of absent
// values as 0 and run-1, low nibble first) and returns the bytes appended.
size_t pack_lengths_v8(const Lengths& lengths, Bytes& out);

// The unrestricted two-queue Huffman construction.
namespace huffman_lengths {

struct State {
    uint16_t leaves[256];   // leaf numbers sorted by (count up, byte value down)
    uint16_t queue[256];    // internal nodes in creation order
    unsigned cursor = 0;    // next unused leaf in `leaves`
    unsigned head = 0;      // first live entry of `queue`
    unsigned tail = 0;      // one past the last entry of `queue`
    unsigned n = 0;         // number of leaves
    uint64_t weight[511];   // leaves 0..n-1, internal nodes n..2n-2
    uint16_t child[255][2]; // children of internal node n+i
};

// Removes and returns the next node to join: the lightest, a leaf only when
// it is strictly lighter than every queued internal node, and among equally
// light internal nodes the most recently created one.
uint16_t take(State& s);

// Lengths of the optimal code for the present values (n >= 2 of them); the
// returned depth is the longest code, possibly above 11.
unsigned run(const Counts& counts, Lengths& lengths);

}  // namespace huffman_lengths

// Package-merge over 11 levels: an optimal code among those no longer than
// 11 bits.
namespace package_merge {

inline constexpr uint16_t PACKAGE = 0xFFFF;

struct Item {
    uint64_t weight;
    uint16_t symbol;  // byte value, or PACKAGE
    uint16_t left;    // for a package: positions of its pair in the list below
    uint16_t right;
};

// Adds one to the length of every byte value inside entry `pos` of list
// `level` (lists[0] holds the leaves).
void count(const std::vector<std::vector<Item>>& lists, unsigned level, uint16_t pos, Lengths& lengths);

// Lengths limited to `MAX_BITS` for the present values (n >= 2 of them).
Lengths run(const Counts& counts);

}  // namespace package_merge

}  // namespace zarn::huffman
