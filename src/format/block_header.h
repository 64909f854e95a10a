// Block headers of the block stream: the 36-byte "DMIS" form and the compact
// form, and the one set of rules every reader applies to a header.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>

#include "../bytes.h"
#include "../error.h"

namespace zarn::format {

// Raw bytes one block restores at most.
inline constexpr uint32_t MAX_BLOCK_SIZE = 262144;

inline constexpr size_t HEADER_LEN = 36;
inline constexpr uint8_t MAGIC[4] = {'D', 'M', 'I', 'S'};
inline constexpr uint8_t COMPACT_LEAD = 0x5A;
// A stream walk looks at a block only when this many bytes remain.
inline constexpr size_t MIN_HEADER_LEN = 8;

inline constexpr uint16_t VERSION_TOKENS = 6;
inline constexpr uint16_t VERSION_CODED = 9;

inline constexpr uint16_t FLAG_STORED = 0x01;
inline constexpr uint16_t FLAG_STREAM_START = 0x02;
inline constexpr uint16_t FLAG_HUFFMAN_TOKENS = 0x04;
inline constexpr uint16_t FLAG_DENSE_TABLE = 0x08;
inline constexpr uint16_t FLAG_TURBO_TABLE = 0x10;
inline constexpr uint16_t FLAG_CRC32C = 0x20;
inline constexpr uint16_t FLAG_REPEAT_ROTATION = 0x40;

inline constexpr const char* kTruncatedHeader = "Truncated block header";
inline constexpr const char* kImplausibleHeader = "Implausible block header";
inline constexpr const char* kTruncatedPayload = "Truncated compressed block payload";
inline constexpr const char* kTrailingHeader = "Trailing unparsed bytes or truncated block header";
inline constexpr const char* kTrailingBlock = "Trailing unparsed bytes or truncated block";

struct BlockHeader {
    uint16_t version = 0;
    uint16_t flags = 0;
    uint32_t checksum = 0;
    uint32_t raw_len = 0;
    uint32_t item_count = 0;
    uint32_t section_len = 0;
    uint32_t offsets_len = 0;
    uint32_t extras_len = 0;
    uint32_t literals_len = 0;

    bool stored() const { return (flags & FLAG_STORED) != 0; }
    bool stream_start() const { return (flags & FLAG_STREAM_START) != 0; }

    // Appends the 36-byte form.
    void write(Bytes& out) const;
    // Reads the 36-byte fields at `p` (which must hold HEADER_LEN bytes); no
    // checks beyond layout.
    static BlockHeader read_fixed(const uint8_t* p);

    // Appends the compact form (lead byte, low flags byte, varints, checksum).
    void write_compact(Bytes& out) const;
    // Reads a compact header at the start of `p`; none when fewer than 8 bytes
    // are given, a varint is malformed, or a field runs past `len`. Gives the
    // header (version 9) and its length.
    static std::optional<std::pair<BlockHeader, size_t>> read_compact(const uint8_t* p, size_t len);

    // Payload bytes behind the header, from the header's own fields.
    uint64_t payload_len() const;
};

// One header read and checked at a position of a block stream.
struct BlockAt {
    BlockHeader header;
    size_t header_len;  // 36, or the compact form's length
    size_t payload;     // offset of the payload in the input
    size_t payload_len;
    size_t next;        // offset of the following block
};

// The reader rules every decoder and walker applies at position `pos`:
// header form, version, plausibility and payload bounds, with their errors.
Result<BlockAt> read_block(const uint8_t* data, size_t len, size_t pos);

// Plausibility of the fields against the raw length, per version.
bool plausible(const BlockHeader& h);

}  // namespace zarn::format
