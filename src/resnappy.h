// Snappy blocks: a decoder, the reference compressor's output reproduced under five variants, and the search for the variant that made a block.
//
// A snappy block is stored as its content plus a recipe byte, the index of a
// RECIPES row; compress(content, row) makes the block again byte for byte.
// Everything here is a pure function; any number of threads may call it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <optional>

#include "bytes.h"

namespace zarn::resnappy {

struct Recipe {
    uint32_t table_bits;  // log2 of the largest hash table
    uint8_t hash;         // 0 multiply, largest table's shift; 1 CRC-32C; 2 multiply, actual table's shift
};

// The recipe byte is the row index; rows are tried in this order.
inline constexpr std::array<Recipe, 5> RECIPES = {{{14, 0}, {15, 0}, {14, 1}, {15, 1}, {14, 2}}};

// CRC-32C byte table (Castagnoli, reflected), the compressor's CRC hash.
extern const std::array<uint32_t, 256> CRC;

// The content of a raw snappy block; nothing when it is damaged or would
// produce more than `limit` bytes.
std::optional<Bytes> decompress(const uint8_t* block, size_t len,
                                size_t limit = std::numeric_limits<size_t>::max());

// The block the reference compressor writes for the content under one variant.
Bytes compress(const uint8_t* content, size_t len, uint32_t table_bits, uint8_t hash);
// compress appended to `out`.
void compress_into(const uint8_t* content, size_t len, uint32_t table_bits, uint8_t hash, Bytes& out);

// Appends one literal element of n >= 1 bytes.
void emit_literal(Bytes& out, const uint8_t* p, size_t n);

// Appends the copy elements of one match (len >= 4) as the reference
// compressor splits them; never a 4-byte offset.
void emit_copy(Bytes& out, size_t offset, size_t len);

// The block of a stored recipe byte (a RECIPES row); nothing for a byte of
// 5 or more, which only a damaged record holds.
std::optional<Bytes> recreate(const uint8_t* content, size_t len, uint8_t recipe);
// recreate appended to `out`; false (with `out` as it was) for a damaged byte.
bool recreate_into(const uint8_t* content, size_t len, uint8_t recipe, Bytes& out);

struct Reproduced {
    Bytes content;
    uint32_t table_bits;
    uint8_t hash;
    uint8_t recipe;  // the RECIPES row, the byte to store
};

// The first RECIPES row whose output equals the block; nothing when the block
// is damaged or no row makes it.
std::optional<Reproduced> reproduce(const uint8_t* block, size_t len,
                                    size_t limit = std::numeric_limits<size_t>::max());

}  // namespace zarn::resnappy
