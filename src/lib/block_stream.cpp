/*
 * Writes blocks and walks whole streams. write_block emits version-6 token or stored blocks, and
 * write_coded_block emits version-9 blocks with the compact header; both checksum the raw bytes
 * with crc32c. total_uncompressed_len and scan_units read headers back to back with read_block,
 * each moving to that block's next offset. Both reject input that does not end on a block
 * boundary. scan_units also records every block and groups the blocks into independently decodable
 * units.
 */
#include "block_stream.h"

#include "../format/checksum.h"

namespace zarn {

using namespace format;

void write_block(const uint8_t* raw, size_t raw_len, uint16_t table_flags, uint16_t start_flag,
                 std::span<const uint8_t> tokens, std::span<const uint8_t> offsets,
                 std::span<const uint8_t> extras, std::span<const uint8_t> literals, Bytes& out) {
    ZARN_ASSERT(raw_len <= MAX_BLOCK_SIZE, "block larger than MAX_BLOCK_SIZE");
    BlockHeader h;
    h.version = VERSION_TOKENS;
    h.checksum = crc32c(raw, raw_len);
    h.raw_len = static_cast<uint32_t>(raw_len);
    // A stored block's payload is the raw bytes verbatim, with literals_len set to raw_len; the
    // section spans are ignored.
    if (table_flags == FLAG_STORED) {
        h.flags = static_cast<uint16_t>(start_flag | FLAG_STORED | FLAG_CRC32C);
        h.literals_len = h.raw_len;
        h.write(out);
        append(out, raw, raw_len);
        return;
    }
    h.flags = static_cast<uint16_t>(table_flags | start_flag | FLAG_CRC32C);
    // item_count and section_len both equal the token count; the decoder rejects a token block
    // where they differ.
    h.item_count = static_cast<uint32_t>(tokens.size());
    h.section_len = static_cast<uint32_t>(tokens.size());
    h.offsets_len = static_cast<uint32_t>(offsets.size());
    h.extras_len = static_cast<uint32_t>(extras.size());
    h.literals_len = static_cast<uint32_t>(literals.size());
    h.write(out);
    // The sections follow the header in this order: tokens, offsets, extras, literals.
    append(out, tokens.data(), tokens.size());
    append(out, offsets.data(), offsets.size());
    append(out, extras.data(), extras.size());
    append(out, literals.data(), literals.size());
}

void write_coded_block(const uint8_t* raw, size_t raw_len, uint32_t sequences, uint32_t literals,
                       uint16_t start_flag, std::span<const uint8_t> payload, Bytes& out) {
    ZARN_ASSERT(raw_len <= MAX_BLOCK_SIZE, "coded block larger than MAX_BLOCK_SIZE");
    BlockHeader h;
    h.version = VERSION_CODED;
    // Every coded block carries FLAG_REPEAT_ROTATION along with CRC32C.
    h.flags = static_cast<uint16_t>(start_flag | FLAG_CRC32C | FLAG_REPEAT_ROTATION);
    h.checksum = crc32c(raw, raw_len);
    h.raw_len = static_cast<uint32_t>(raw_len);
    h.section_len = static_cast<uint32_t>(payload.size());
    h.item_count = sequences;
    h.literals_len = literals;
    h.write_compact(out);
    append(out, payload.data(), payload.size());
}

Result<uint64_t> total_uncompressed_len(const uint8_t* data, size_t len) {
    uint64_t total = 0;
    size_t pos = 0;
    // Fewer than MIN_HEADER_LEN leftover bytes end the loop; they are then reported below, so 3
    // stray bytes after the last block give kTrailingHeader.
    while (len - pos >= MIN_HEADER_LEN) {
        ZARN_TRY(BlockAt at, read_block(data, len, pos));
        total += at.header.raw_len;
        pos = at.next;
    }
    if (pos != len) return CodecError::corrupted(kTrailingHeader);
    return total;
}

namespace {

// Dictionary-bearing payloads cannot be split into independent units.
bool names_dictionary(const BlockHeader& h, const uint8_t* payload, size_t payload_len) {
    if (h.stored()) return false;
    // Version 9 counts as naming a dictionary when bit 0x80 of the first byte is set and the u32
    // at bytes 1 to 4 is nonzero; versions 7 and 8 need 26 bytes and a nonzero u32 at bytes 2 to
    // 5.
    if (h.version == 9) return payload_len >= 5 && (payload[0] & 0x80) && load_u32le(payload + 1) != 0;
    if (h.version == 7 || h.version == 8) return payload_len >= 26 && load_u32le(payload + 2) != 0;
    return false;
}

}  // namespace

Result<StreamScan> scan_units(const uint8_t* data, size_t len) {
    StreamScan scan;
    size_t pos = 0;
    while (len - pos >= MIN_HEADER_LEN) {
        ZARN_TRY(BlockAt at, read_block(data, len, pos));
        const BlockHeader& h = at.header;
        // A single such block fails the whole scan, because units must decode without one another.
        if (names_dictionary(h, data + at.payload, at.payload_len)) return CodecError::corrupted(kDictionaryStream);
        // out_offset is the sum of the raw lengths of the blocks before this one.
        scan.blocks.push_back(BlockInfo{pos, at.next - pos, scan.total, h.raw_len});
        // The first block opens a unit even without the flag: blocks flagged S,-,-,S,- give two
        // units, of 3 and 2 blocks.
        if (h.stream_start() || scan.units.empty()) {
            scan.units.push_back(ParallelUnit{scan.blocks.size() - 1, 1, scan.total, h.raw_len});
        } else {
            ParallelUnit& u = scan.units.back();
            u.block_count += 1;
            u.out_len += h.raw_len;
        }
        scan.total += h.raw_len;
        pos = at.next;
    }
    if (pos != len) return CodecError::corrupted(kTrailingBlock);
    return scan;
}

}  // namespace zarn
