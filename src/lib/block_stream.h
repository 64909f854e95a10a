// The block stream: blocks back to back with no stream header or end marker.
// Writers for token, stored and coded blocks, and the two whole-stream walks.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "../bytes.h"
#include "../error.h"
#include "../format/block_header.h"

namespace zarn {

using format::MAX_BLOCK_SIZE;

inline constexpr const char* kDictionaryStream = "dictionary streams are sequential-only";

// One block of a stream, as found by scan_units.
struct BlockInfo {
    uint64_t start;       // offset of the header in the input
    uint64_t size;        // header plus payload
    uint64_t out_offset;  // offset of its raw bytes in the output
    uint64_t raw_len;
};

// A maximal run of blocks starting at the first block or at a stream-start
// block; units decode independently of each other.
struct ParallelUnit {
    uint64_t first_block;
    uint64_t block_count;
    uint64_t out_offset;
    uint64_t out_len;
};

struct StreamScan {
    std::vector<BlockInfo> blocks;
    std::vector<ParallelUnit> units;
    uint64_t total = 0;
};

// Appends one version-6 block: `table_flags` 0, FLAG_DENSE_TABLE or
// FLAG_TURBO_TABLE for a token block, FLAG_STORED for a stored block (the
// sections are then ignored); `start_flag` is FLAG_STREAM_START or 0.
void write_block(const uint8_t* raw, size_t raw_len, uint16_t table_flags, uint16_t start_flag,
                 std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                 std::span<const uint8_t> extras, std::span<const uint8_t> literals, Bytes& out);

// Appends a stored block (36-byte header, version 6).
inline void write_stored_block(const uint8_t* raw, size_t raw_len, uint16_t start_flag, Bytes& out) {
    write_block(raw, raw_len, format::FLAG_STORED, start_flag, {}, {}, {}, {}, out);
}

// Appends one coded block with the compact header (version 9).
void write_coded_block(const uint8_t* raw, size_t raw_len, uint32_t sequences, uint32_t literals,
                       uint16_t start_flag, std::span<const uint8_t> payload, Bytes& out);

// Sum of the raw lengths of all blocks, checking every header.
Result<uint64_t> total_uncompressed_len(const uint8_t* data, size_t len);

// Blocks and independent units of a stream, and its total raw length.
Result<StreamScan> scan_units(const uint8_t* data, size_t len);

}  // namespace zarn
