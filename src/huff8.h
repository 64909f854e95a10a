// Huffman-coded literal sections of coded blocks: the literal table in the
// payload, the encoder's codes, the decoder's 11-bit lookup table and the
// interleaved literal streams.
//
// Literal i of a block travels in stream i mod 8 (or all in stream 0 when the
// section is a single stream). Codes enter each stream first bit first from
// bit 0 of its first byte, so one 11-bit peek at the stream's bit position
// indexes the decoder's table directly.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

#include "bits.h"
#include "bytes.h"
#include "error.h"
#include "huffman.h"

namespace zarn::huff8 {

using huffman::Lengths;

inline constexpr unsigned TABLE_BITS = huffman::MAX_BITS;
inline constexpr size_t TABLE_SIZE = size_t{1} << TABLE_BITS;
// The fixed literal table of version 7: two lengths a byte.
inline constexpr size_t V7_TABLE_LEN = 128;

inline constexpr const char* kRawLiteralLength = "v7: raw literal length";
inline constexpr const char* kV7TableTruncated = "v7: literal table truncated";
inline constexpr const char* kV8TableTruncated = "v8: literal table truncated";
inline constexpr const char* kCodeLengths = "v7: literal code lengths";
inline constexpr const char* kReuseWithoutTable = "v7: literal table reuse without a table";
inline constexpr const char* kStreamOverrun = "v7: literal stream overrun";

// Encoder side: per byte value its code with the first bit in bit 0, and
// the code's length (0 for a value that never occurs).
struct Codes {
    std::array<uint32_t, 256> code{};
    std::array<uint32_t, 256> len{};

    // The canonical codes of `lengths` (each 0..11), bit-reversed.
    static Codes from_lengths(const Lengths& lengths);
};

// Decoder side: indexed by the next 11 bits of a stream (first bit in bit 0);
// entry = symbol | length << 8. Indices no code reaches hold 0.
class Table {
public:
    // None when a length exceeds 11 or the lengths over-fill the 11-bit code
    // space; an incomplete code is accepted.
    static std::optional<Table> build(const Lengths& lengths);

    const uint16_t* entries() const { return entries_.data(); }
    uint16_t operator[](size_t i) const { return entries_[i]; }

private:
    Table() : entries_(TABLE_SIZE, 0) {}
    std::vector<uint16_t> entries_;
};

// Appends the streams of `literals` with their sub-stream table in `layout`
// (bits::LAYOUT_V8, LAYOUT_V9 or LAYOUT_V9_SINGLE). Every literal must have
// a code.
void encode_with(std::span<const uint8_t> literals, const Codes& codes, bits::Layout layout, Bytes& out);

// The stream layout of a section of `n` literals in a block of `version`.
inline bits::Layout layout_for(unsigned version, size_t n) {
    return version >= 9 ? bits::compact_layout(n) : bits::LAYOUT_V8;
}

// Decodes `n` literals into out[0, n) from `streams` (only stream 0 with
// `one_stream`). Returns true when some stream consumed more bits than its
// data holds; the output is then meaningless. Streams must keep their
// padding guarantee (bits::Stream); out must hold n bytes.
bool decode_with(const Table& table, const bits::Streams& streams, size_t n, bool one_stream,
                 std::span<uint8_t> out);

// The literal table at the start of a Huffman literal section: the lengths
// and the bytes the table occupies. `v8` selects the nibble form (versions 8
// and 9) over the fixed 128-byte form of version 7.
Result<std::pair<Lengths, size_t>> read_lengths(const uint8_t* section, size_t size, bool v8);

// read_lengths, then the decoder's table from the lengths.
Result<std::pair<Table, size_t>> read_table(const uint8_t* section, size_t size, bool v8);

// A whole Huffman literal section of a block of `version` (7, 8 or 9):
// `readable` bytes are readable from `section` (the section's own size in
// versions 7 and 8, up to the end of the padded payload in version 9). Reads
// the table unless `reuse`, in which case `saved` must hold one; a freshly
// read table replaces `saved`. Decodes `n` literals into out[0, n).
Result<void> decode_section(const uint8_t* section, size_t readable, size_t size, unsigned version, bool reuse,
                            std::optional<Table>& saved, size_t n, std::span<uint8_t> out);

}  // namespace zarn::huff8
