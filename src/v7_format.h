// Payload of a coded block (versions 7, 8 and 9): the sub-header, the five
// sections that follow it, the literal-length, match-length and offset codes
// with their extra bits, and the repeat offsets.
//
// Sections, in order and without gaps: literals (raw or Huffman), LL codes,
// ML codes, OF codes (each raw, one byte per sequence, or tANS), extras (the
// sequences' extra bits, interleaved). A version 9 payload is read as if PAD
// zero bytes followed it; versions 7 and 8 carry their padding inside.
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "bits.h"
#include "bytes.h"
#include "error.h"

namespace zarn::v7_format {

inline constexpr uint32_t MAX_BLOCK_SIZE = 262144;
inline constexpr uint32_t MAX_LITERALS = 262144;
inline constexpr uint32_t MAX_SEQUENCES = MAX_BLOCK_SIZE / 3 + 1;
inline constexpr unsigned MAX_EXTRA_BITS = 57;
inline constexpr size_t PAD = bits::PAD;
inline constexpr size_t FIXED_HEADER_LEN = 26;
// The longest compact sub-header of a block within the limits: lead byte,
// tag, four sizes of at most three LEB128 bytes.
inline constexpr size_t MAX_COMPACT_HEADER_LEN = 17;

// Mode bits: the section is entropy-coded (else raw).
inline constexpr uint8_t MODE_HUFFMAN_LITERALS = 1;
inline constexpr uint8_t MODE_TANS_LL = 2;
inline constexpr uint8_t MODE_TANS_ML = 4;
inline constexpr uint8_t MODE_TANS_OF = 8;
inline constexpr uint8_t MODE_TANS_ALL = MODE_TANS_LL | MODE_TANS_ML | MODE_TANS_OF;
// Reuse bits: the section brings no table and uses the previous block's.
inline constexpr uint8_t REUSE_LITERALS = 1;
inline constexpr uint8_t REUSE_CODES = 2;

inline constexpr const char* kPayloadLayout = "v7: payload layout";

struct SubHeader {
    uint32_t tag = 0;  // dictionary id; 0 in every block written
    uint32_t literals_size = 0;
    uint32_t ll_size = 0;
    uint32_t ml_size = 0;
    uint32_t of_size = 0;
    uint32_t rest = 0;  // the extras section
    uint8_t mode = 0;
    uint8_t reuse = 0;

    // Appends the 26-byte form of versions 7 and 8.
    void write(Bytes& out) const;
    // Appends the compact form of version 9 (`rest` is implied there).
    void write_compact(Bytes& out) const;

    // Reads a compact sub-header from a payload of `len` bytes, `pad` padding
    // bytes included; gives the header and its length, or none.
    static std::optional<std::pair<SubHeader, size_t>> parse_compact(const uint8_t* p, size_t len, size_t pad);
    // Reads the 26-byte form; none when the payload is shorter or its sizes
    // do not add up to `len` exactly.
    static std::optional<SubHeader> parse_fixed(const uint8_t* p, size_t len);
};

// A section as the decoders take it: `readable` bytes from `data` on, of
// which the first `size` are the section.
struct Section {
    const uint8_t* data = nullptr;
    size_t readable = 0;
    size_t size = 0;
};

struct Sections {
    SubHeader header;
    size_t header_len = 0;
    Section literals, ll, ml, of, extras;
};

// Reads the sub-header of a payload of `version` (7, 8 or 9) and places the
// five sections. For version 9, `len` counts the PAD bytes that follow the
// stored payload.
Result<Sections> place_sections(const uint8_t* payload, size_t len, unsigned version);

// A code: value = baseline + the value of `extra` extra bits.
struct Code {
    uint32_t baseline;
    uint8_t extra;
};

struct CodeTable {
    const Code* codes;
    uint32_t size;  // the alphabet
};

// The code alphabets of a payload version (7, 8 or 9).
CodeTable ll_table(unsigned version);
CodeTable ml_table(unsigned version);
CodeTable of_table(unsigned version);

// The codes a version 8 or 9 writer gives a literal length (below 2^19), a
// match length (3 up to 262146) and a new offset (1 up to 2^27 - 1).
uint8_t ll_code(uint32_t ll);
uint8_t ml_code(uint32_t ml);
inline uint8_t of_code(uint32_t off) { return static_cast<uint8_t>(2 + std::bit_width(off)); }

// The three repeat offsets of a block, fresh at every block.
struct Repeats {
    uint32_t rep0 = 1, rep1 = 4, rep2 = 8;

    // The offset of a sequence with OF code `code` (`extra` its extra-bit
    // value; used for new offsets only) and literal length `ll`, updating the
    // repeats. With `rotation` (block flag 0x40), a repeat code after no
    // literals means the next repeat: rep1, rep2, rep0 for codes 0, 1, 2.
    uint32_t resolve(uint32_t code, uint32_t extra, uint32_t ll, bool rotation) {
        uint32_t c = code;
        if (rotation && c <= 2 && ll == 0) c = (c + 1) % 3;
        uint32_t off;
        switch (c) {
            case 0:
                return rep0;
            case 1:
                off = rep1;
                rep1 = rep0;
                rep0 = off;
                return off;
            case 2:
                off = rep2;
                break;
            default:
                off = (uint32_t{1} << (c - 3)) + extra;
                break;
        }
        rep2 = rep1;
        rep1 = rep0;
        rep0 = off;
        return off;
    }
};

}  // namespace zarn::v7_format

namespace zarn::v7_decode {

struct SubStreams {
    bits::Streams streams;
    bool one_stream = false;
};

// Splits an interleaved section of `symbols` symbols into its sub-streams by
// the payload version (`v8`: version 8 or later; `v9`: version 9, where up to
// 1024 symbols make one stream). `readable` runs from the section's start to
// the end of the padded payload in version 9, and is the section's size in
// versions 7 and 8.
Result<SubStreams> substreams(const uint8_t* section, size_t readable, size_t size, bool v8, bool v9, size_t symbols);

}  // namespace zarn::v7_decode
