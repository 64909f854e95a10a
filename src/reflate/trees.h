// zlib's Huffman tree construction for one deflate block, step for step, so
// that the code lengths, the header's run-length coding and the block-type
// choice come out exactly as zlib's compressor made them.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "reflate/mod.h"

namespace zarn::reflate::trees {

// Room for every tree: 2 x 286 + 1 nodes.
inline constexpr unsigned NODES = 573;

// Left uninitialised where a tree is made: only the leaves' frequencies
// need zeroing, every other field is written before it is read.
struct Node {
    uint32_t freq;
    uint16_t len;
    uint16_t dad;
};

// The trees of one block. `header` is what a dynamic block sends; the two
// sizes in bits (without the 3 block-type bits) are what zlib compares to
// choose between stored, fixed-code and dynamic blocks.
struct Trees {
    Header header;
    uint64_t opt_len = 0;
    uint64_t static_len = 0;
};

// The working state shared by the three trees of one block: the heap starts
// afresh for each tree, the bit counters run on over all three and wrap
// (forcing a node subtracts before the node's frequency adds back).
// A heap entry holds zlib's order key (frequency, then subtree depth) above
// the node's index, so that a comparison reads no node; `order` is where
// zlib keeps the nodes as they leave the heap, from heap_max up.
struct Builder {
    std::array<uint16_t, 16> bl_count{};
    unsigned heap_len = 0;
    unsigned heap_max = NODES;
    uint64_t opt_len = 0;
    uint64_t static_len = 0;
    std::array<uint64_t, NODES> heap;
    std::array<uint16_t, NODES> order;

    // Gives every symbol of `tree` whose bit is set in `used` (those with a
    // frequency) its code length (at most max_length), sets the bits of the
    // symbols it forces in, and returns the largest symbol with a frequency
    // after forcing (-1 never survives: at least two symbols are forced in).
    // The lengths of the other symbols are not written: they are 0.
    int build_tree(Node* tree, unsigned symbols, uint64_t* used, const uint8_t* fixed_lengths, const uint8_t* extra,
                   unsigned extra_base, unsigned max_length);
    void pqdownheap(unsigned k);
};

// One run-length scan of lengths[0..=max_code]: writes the (code, extra)
// pairs it sends to `pairs` (room for max_code + 1) and returns how many.
size_t runs(const uint16_t* lengths, int max_code, RunPair* pairs);
// runs over lengths whose non-zero entries are those whose bits are set in
// `used` (bit i of used[i / 64]): the runs of zeros are counted, not walked.
size_t runs_used(const uint16_t* lengths, int max_code, const uint64_t* used, RunPair* pairs);

// The trees, header and sizes zlib builds for a block of these tokens.
Trees build(const Token* tokens, size_t n);
inline Trees build(const std::vector<Token>& tokens) { return build(tokens.data(), tokens.size()); }
// build's two sizes alone, its header left empty.
Trees sizes(const Token* tokens, size_t n);

// zlib's block-type decision for a block of `plain_len` bytes with these
// trees: whether it is sent stored, and otherwise whether dynamic.
struct BlockChoice {
    bool stored = false;
    bool dynamic = false;
};
BlockChoice choose(const Trees& t, uint64_t plain_len, bool fixed_strategy);
// choose(build(tokens), plain_len, fixed_strategy) where the trees cannot
// change it, without building them: under the fixed strategy, and for
// blocks so short that no dynamic header could be smaller than the whole
// block sent with the fixed codes. None where only the trees can tell.
std::optional<BlockChoice> choose_without_trees(const Token* tokens, size_t n, uint64_t plain_len,
                                                bool fixed_strategy);
// choose(build(tokens), plain_len, fixed_strategy), the trees built only
// where choose_without_trees cannot tell, and then without their header.
BlockChoice choose_for(const Token* tokens, size_t n, uint64_t plain_len, bool fixed_strategy);

}  // namespace zarn::reflate::trees
