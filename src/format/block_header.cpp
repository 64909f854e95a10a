/*
 * Writes and reads the two block-header forms and vets a header before its payload is used.
 * read_block picks the compact or 36-byte parser from the first byte. It then checks the version,
 * plausible() and the payload bound against the remaining input, in that order.
 */
#include "block_header.h"

#include <cstring>

#include "../record/varint.h"

namespace zarn::format {

void BlockHeader::write(Bytes& out) const {
    // Magic at 0, version at 4, flags at 6, then eight u32 fields at offsets 8 through 32.
    uint8_t b[HEADER_LEN];
    std::memcpy(b, MAGIC, 4);
    store_u16le(b + 4, version);
    store_u16le(b + 6, flags);
    store_u32le(b + 8, checksum);
    store_u32le(b + 12, raw_len);
    store_u32le(b + 16, item_count);
    store_u32le(b + 20, section_len);
    store_u32le(b + 24, offsets_len);
    store_u32le(b + 28, extras_len);
    store_u32le(b + 32, literals_len);
    out.insert(out.end(), b, b + HEADER_LEN);
}

BlockHeader BlockHeader::read_fixed(const uint8_t* p) {
    // The magic bytes at 0-3 are not read; read_block compares them before calling here.
    BlockHeader h;
    h.version = load_u16le(p + 4);
    h.flags = load_u16le(p + 6);
    h.checksum = load_u32le(p + 8);
    h.raw_len = load_u32le(p + 12);
    h.item_count = load_u32le(p + 16);
    h.section_len = load_u32le(p + 20);
    h.offsets_len = load_u32le(p + 24);
    h.extras_len = load_u32le(p + 28);
    h.literals_len = load_u32le(p + 32);
    return h;
}

void BlockHeader::write_compact(Bytes& out) const {
    out.push_back(COMPACT_LEAD);
    // Only the low 8 flag bits survive, and the version is not written; read_compact supplies
    // version 9.
    out.push_back(static_cast<uint8_t>(flags & 0xFF));
    record::put_varint(out, raw_len);
    record::put_varint(out, section_len);
    // Stored blocks omit item_count and literals_len; read_compact skips them on the same flag,
    // leaving them 0.
    if (!stored()) {
        record::put_varint(out, item_count);
        record::put_varint(out, literals_len);
    }
    append_u32le(out, checksum);
}

std::optional<std::pair<BlockHeader, size_t>> BlockHeader::read_compact(const uint8_t* p, size_t len) {
    if (len < MIN_HEADER_LEN || p[0] != COMPACT_LEAD) return std::nullopt;
    BlockHeader h;
    h.version = VERSION_CODED;
    h.flags = p[1];
    size_t cur = 2;
    auto raw = get_varint(p, len, cur);
    if (!raw) return std::nullopt;
    auto section = get_varint(p, len, cur);
    if (!section) return std::nullopt;
    h.raw_len = *raw;
    h.section_len = *section;
    if (!h.stored()) {
        auto items = get_varint(p, len, cur);
        if (!items) return std::nullopt;
        auto lits = get_varint(p, len, cur);
        if (!lits) return std::nullopt;
        h.item_count = *items;
        h.literals_len = *lits;
    }
    if (len - cur < 4) return std::nullopt;
    h.checksum = load_u32le(p + cur);
    cur += 4;
    return std::make_pair(h, cur);
}

uint64_t BlockHeader::payload_len() const {
    if (stored()) return raw_len;
    if (version == VERSION_TOKENS)
        return uint64_t{section_len} + offsets_len + extras_len + literals_len;
    return section_len;
}

bool plausible(const BlockHeader& h) {
    const uint64_t raw = h.raw_len;
    if (raw > MAX_BLOCK_SIZE) return false;
    if (h.version == VERSION_TOKENS) {
        return h.item_count <= raw && h.section_len <= raw && h.literals_len <= raw &&
               h.offsets_len <= 2 * raw && h.extras_len <= 3 * raw;
    }
    // Example: raw_len 300 allows at most 101 items and a section of up to 4696 bytes; offsets and
    // extras must be empty outside version 6.
    return h.item_count <= raw / 3 + 1 && h.literals_len <= raw && h.section_len <= 2 * raw + 4096 &&
           h.offsets_len == 0 && h.extras_len == 0;
}

Result<BlockAt> read_block(const uint8_t* data, size_t len, size_t pos) {
    // left is 0 when pos lies past the input, so every later length test fails instead of
    // wrapping.
    const size_t left = pos <= len ? len - pos : 0;
    const uint8_t* p = data + pos;
    BlockAt at{};
    if (left >= 1 && p[0] == COMPACT_LEAD) {
        auto c = BlockHeader::read_compact(p, left);
        if (!c) return CodecError::corrupted(kTruncatedHeader);
        at.header = c->first;
        at.header_len = c->second;
    } else {
        if (left < HEADER_LEN || std::memcmp(p, MAGIC, 4) != 0) {
            // Fewer than 36 bytes that start with the magic, or fewer than 4 bytes, count as
            // truncation; 4 or more non-matching bytes are an invalid magic.
            if (left < 4 || std::memcmp(p, MAGIC, 4) == 0) return CodecError::corrupted(kTruncatedHeader);
            return CodecError::invalid_magic();
        }
        at.header = BlockHeader::read_fixed(p);
        at.header_len = HEADER_LEN;
    }
    const BlockHeader& h = at.header;
    // Accepted versions are 6 through 9; a compact header is always 9.
    if (h.version < 6 || h.version > 9) return CodecError::unsupported_version(h.version);
    if (!plausible(h)) return CodecError::corrupted(kImplausibleHeader);
    const uint64_t payload = h.payload_len();
    // Checked against the bytes left after the header, so a payload running past the input is
    // rejected.
    if (payload > left - at.header_len) return CodecError::corrupted(kTruncatedPayload);
    at.payload = pos + at.header_len;
    at.payload_len = static_cast<size_t>(payload);
    at.next = at.payload + at.payload_len;
    return at;
}

}  // namespace zarn::format
